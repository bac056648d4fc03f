#include "ipfs/varint.h"

#include <gtest/gtest.h>

#include "bytes.h"

namespace quillcast::varint {
namespace {

using quillcast::testing::Unhex;

TEST(Varint, MinimalFormsTakenAndWritten) {
  const struct {
    const char* hex;
    std::uint64_t value;
  } cases[] = {
      {"00", 0},
      {"01", 1},
      {"7f", 127},
      {"80 01", 128},
      {"ac 02", 300},
      {"ff 7f", 16383},
      {"80 80 01", 16384},
      {"a0 e4 02", 0xb220},                       // blake2b-256's code
      {"80 80 80 80 80 80 80 80 10", 1ull << 60},  // nine bytes: allowed, if too large for a section
      {"ff ff ff ff ff ff ff ff 7f", (1ull << 63) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = Unhex(c.hex);
    const std::string input = bytes + "rest";
    std::string_view in = input;
    std::uint64_t value = 12345;
    ASSERT_TRUE(Take(in, value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(in, "rest");
    std::string out = "x";
    Append(out, c.value);
    EXPECT_EQ(out, "x" + bytes);
  }
}

TEST(Varint, RefusedLeavingInputAlone) {
  // Cut-off cases end the input; the others are followed by a byte that
  // must not be taken either.
  const struct {
    const char* hex;
    bool cut;
  } cases[] = {
      {"", true},
      {"80", true},
      {"ff ff ff ff ff ff ff ff", true},
      {"ff ff ff ff ff ff ff ff ff 01", false},  // ten bytes: 2^63 and above
      {"80 80 80 80 80 80 80 80 80 00", false},  // ten bytes, however small the value
      {"80 00", false},                          // 0 in two bytes
      {"ff 00", false},                          // 127 in two bytes
      {"80 80 00", false},                       // 0 in three bytes
      {"81 80 80 80 80 80 80 80 00", false},     // 1 in nine bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string input = Unhex(c.hex) + (c.cut ? "" : "\x05");
    std::string_view in = input;
    std::uint64_t value = 77;
    EXPECT_FALSE(Take(in, value));
    EXPECT_EQ(in, input);
    EXPECT_EQ(value, 77u);
  }
}

TEST(Varint, ProtobufFormsTakeTheFull64Bits) {
  const struct {
    const char* hex;
    bool taken;
    std::uint64_t value;
  } cases[] = {
      {"00", true, 0},
      {"ac 02", true, 300},
      {"ff ff ff ff ff ff ff ff 7f", true, (1ull << 63) - 1},
      {"80 80 80 80 80 80 80 80 80 01", true, 1ull << 63},
      {"ff ff ff ff ff ff ff ff ff 01", true, UINT64_MAX},  // -1 as an int64
      {"ff ff ff ff ff ff ff ff ff 02", false, 0},          // a 65th bit
      {"ff ff ff ff ff ff ff ff ff 81 00", false, 0},       // eleven bytes
      {"80 80 80 80 80 80 80 80 80 00", false, 0},          // not minimal
      {"80 00", false, 0},
      {"ff ff ff", false, 0},  // cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string input = Unhex(c.hex);
    std::string_view in = input;
    std::uint64_t value = 77;
    EXPECT_EQ(TakeProtobuf(in, value), c.taken);
    EXPECT_EQ(value, c.taken ? c.value : 77u);
    EXPECT_EQ(in.size(), c.taken ? 0 : input.size());
  }
}

}  // namespace
}  // namespace quillcast::varint
