/*
 * Checks multibase decoding and the base32 and base58btc encoders with known vectors, round trips
 * and refusals. The first character of a text picks the base: b and B for base32, z for base58btc,
 * k and K for base36, with the case of the prefix fixing the case of the digits. DecodeBase58btc
 * takes its text without that character.
 */
#include "ipfs/multibase.h"

#include <gtest/gtest.h>

#include "bytes.h"

namespace quillcast {
namespace {

using quillcast::testing::Unhex;

// A text and the bytes it stands for. Leading zero bytes matter in the base58 and base36 rows,
// where each is written as one extra leading digit, 1 or 0.
struct Vector {
  std::string text;  // with its multibase prefix
  std::string bytes;
};

// RFC 4648's base32 vectors, Bitcoin's base58 vectors and hand-worked
// base36 ones; the CID module's test adds Kubo's texts of real CIDs.
const Vector kVectors[] = {
    {"b", ""},
    {"bmy", "f"},
    {"bmzxq", "fo"},
    {"bmzxw6", "foo"},
    {"bmzxw6yq", "foob"},
    {"bmzxw6ytb", "fooba"},
    {"bmzxw6ytboi", "foobar"},
    {"BMZXW6YTBOI", "foobar"},
    {"baaaa", std::string(2, '\0')},
    {"z", ""},
    {"z1", std::string(1, '\0')},
    {"z11233QC4", Unhex("0000287fb4cd")},
    {"zStV1DL6CwTryKyV", "hello world"},
    {"z2", "\x01"},
    {"z5Q", "\xff"},
    {"zLUv", "\xff\xff"},
    {"k", ""},
    {"k0", std::string(1, '\0')},
    {"k01", std::string("\0\x01", 2)},
    {"kzz", "\x05\x0f"},  // 35 * 36 + 35 = 1295
    {"KZZ", "\x05\x0f"},
    {"k2s", "\x64"},  // 2 * 36 + 28 = 100
};

// Every vector is decoded; those with the prefixes b and z are also encoded back.
TEST(Multibase, KnownVectorsDecodeAndEncode) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    // Old contents must be replaced and not appended to, which the vectors of no bytes would show
    // at once.
    std::string bytes = "junk";
    ASSERT_FALSE(DecodeMultibase(v.text, bytes));
    EXPECT_EQ(bytes, v.bytes);
    if (v.text[0] == 'b') {
      EXPECT_EQ("b" + EncodeBase32Lower(v.bytes), v.text);
    }
    if (v.text[0] == 'z') {
      EXPECT_EQ("z" + EncodeBase58btc(v.bytes), v.text);
      // The same digits without the prefix must give the same bytes.
      ASSERT_FALSE(DecodeBase58btc(v.text.substr(1), bytes));
      EXPECT_EQ(bytes, v.bytes);
    }
  }
}

TEST(Multibase, EncodingsRoundTripEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Sizes 0 to 7 cover every remainder of base32's groups, in which 5 bytes make 8 characters.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 31, 256}) {
    // The prefix starts with a zero byte, the suffix with a high one unless it is the whole
    // string, and the third is all zeros, the case in which base58 must keep count of the leading
    // zeros.
    for (const std::string& bytes : {all.substr(0, size), all.substr(256 - size), std::string(size, '\0')}) {
      std::string back;
      ASSERT_FALSE(DecodeMultibase("b" + EncodeBase32Lower(bytes), back));
      EXPECT_EQ(back, bytes);
      ASSERT_FALSE(DecodeMultibase("z" + EncodeBase58btc(bytes), back));
      EXPECT_EQ(back, bytes);
    }
  }
}

// Each byte string has one accepted text per prefix, so loose spellings are errors. In "bmz", m is
// 01100 and z is 11001: the first 8 bits make "f" and the last two are 01, not 00. Lengths of 1, 3
// or 6 digits leave 5 or more bits over, which no whole number of bytes does.
TEST(Multibase, StrictRefusals) {
  const struct {
    const char* text;
    // The complete message. Printable characters are quoted, while a space or a byte above ASCII
    // is given in hex.
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"f0170", "unknown multibase prefix 'f'"},  // base16: not a form CIDs are taken in
      {"m", "unknown multibase prefix 'm'"},
      {"Qm", "unknown multibase prefix 'Q'"},
      {"\x01" "abc", "unknown multibase prefix"},
      {"bMZXW6", "character 'M' is not base32 lower case"},
      {"BmzXW6", "character 'm' is not base32 upper case"},
      {"bmzxw1", "character '1' is not base32 lower case"},
      {"bmzxw6===", "character '=' is not base32 lower case"},  // no padding
      {"bmzx w", "byte 0x20 is not base32 lower case"},
      {"bm\xc3\xa9x", "byte 0xc3 is not base32 lower case"},
      {"bm", "base32 lower case of a length no bytes encode to"},
      {"bmzx", "base32 lower case of a length no bytes encode to"},
      {"bmzxw6y", "base32 lower case of a length no bytes encode to"},
      // Non-zero bits after the last byte: "f" is "my", not "mz".
      {"bmz", "base32 lower case with non-zero bits after the last byte"},
      {"bmzxr", "base32 lower case with non-zero bits after the last byte"},
      {"bmzxw7", "base32 lower case with non-zero bits after the last byte"},
      {"BMZ", "base32 upper case with non-zero bits after the last byte"},
      {"z0", "character '0' is not base58btc"},
      {"zO", "character 'O' is not base58btc"},
      {"zI", "character 'I' is not base58btc"},
      {"zl", "character 'l' is not base58btc"},
      {"z+", "character '+' is not base58btc"},
      {"kA", "character 'A' is not base36 lower case"},
      {"Ka", "character 'a' is not base36 upper case"},
      {"k-", "character '-' is not base36 lower case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes;
    Error e = DecodeMultibase(c.text, bytes);
    EXPECT_EQ(e.kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(e.message, c.why);
  }
  std::string bytes;
  // The Q is a digit here and not an unknown prefix, so decoding gets as far as the 0.
  EXPECT_EQ(DecodeBase58btc("Qm0", bytes).message, "character '0' is not base58btc");
}

}  // namespace
}  // namespace quillcast
