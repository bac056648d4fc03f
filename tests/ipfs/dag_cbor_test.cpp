// The DAG-CBOR reader: what it takes, and each way a CBOR text that is not
// DAG-CBOR's one encoding of its value is refused.
#include "ipfs/dag_cbor.h"

#include <gtest/gtest.h>

namespace {

using quillcast::cbor::Decode;
using quillcast::cbor::Value;

// Takes ints so that values above 127 can be listed without narrowing errors, and keeps zero
// bytes, at which a string built from a plain literal would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// The keys stand in the bytes as a, c, bb, not as in the listing below: DAG-CBOR puts shorter keys
// first and compares bytes only between keys of equal length.
TEST(DagCborTest, TakesEveryKindOfValueInItsOneEncoding) {
  // {"a": 1, "bb": [-1, h'00', "é", true, false, null, 1.5, 42(h'0001')], "c": 500}
  const std::string in = Bytes({0xa3, 0x61, 'a', 0x01, 0x61, 'c', 0x19, 0x01, 0xf4, 0x62, 'b', 'b', 0x88, 0x20, 0x41,
                                0x00, 0x62, 0xc3, 0xa9, 0xf5, 0xf4, 0xf6, 0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 0xd8,
                                0x2a, 0x42, 0x00, 0x01});
  Value value;
  // Decode returns the reason for a refusal, so an empty string means success.
  ASSERT_EQ(Decode(in, value), "");
  ASSERT_EQ(value.type, Value::Type::kMap);
  EXPECT_EQ(value.Member("a")->number, 1u);
  EXPECT_EQ(value.Member("c")->number, 500u);
  const Value& list = *value.Member("bb");
  ASSERT_EQ(list.items.size(), 8u);
  EXPECT_EQ(list.items[0].type, Value::Type::kNegative);
  EXPECT_EQ(list.items[2].bytes, "\xc3\xa9");
  EXPECT_EQ(list.items[6].real, 1.5);
  EXPECT_EQ(list.items[7].type, Value::Type::kLink);
  // The link's bytes are 00 01 in the input; the leading 0x00 is checked and dropped, which leaves
  // only the CID part.
  EXPECT_EQ(list.items[7].bytes, std::string(1, '\x01'));
}

TEST(DagCborTest, RefusesWhatIsNotTheOneEncoding) {
  // Many of these are valid CBOR and fail only because a shorter or stricter form is required: 18
  // 05 could be the single byte 05, and f9 3c 00 is 1.0 as a 16-bit float. The bytes ed a0 80
  // would encode a surrogate, which UTF-8 forbids. The last array claims 2^63 - 1 items but holds
  // none, so the count must not be trusted for allocating.
  struct Case {
    std::string in, why;
  } cases[] = {
      {"", "the data is cut off"},
      {Bytes({0x18, 0x05}), "an integer or length not in its shortest form"},
      {Bytes({0x1a, 0, 0, 0, 0xff}), "an integer or length not in its shortest form"},
      {Bytes({0x5f, 0x41, 0, 0xff}), "an indefinite length"},
      {Bytes({0x1c}), "a reserved initial byte"},
      {Bytes({0x43, 1, 2}), "a string runs past the end"},
      {Bytes({0x62, 0xc3, 0x28}), "a text string is not UTF-8"},
      {Bytes({0x63, 0xed, 0xa0, 0x80}), "a text string is not UTF-8"},
      {Bytes({0xa1, 0x01, 0x02}), "a map key is not a text string"},
      {Bytes({0xa2, 0x62, 'a', 'a', 0x01, 0x61, 'b', 0x02}), "the map's keys are not in order"},
      {Bytes({0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02}), "the map's keys are not in order"},
      {Bytes({0xa2, 0x61, 'a', 0x01, 0x61, 'a', 0x02}), "the map key \"a\" is given twice"},
      // A key is the sender's text: shown quoted, so that it cannot start a line of its own.
      {Bytes({0xa2, 0x62, '\n', 0x1b, 0x01, 0x62, '\n', 0x1b, 0x02}), "the map key \"\\n\\x1b\" is given twice"},
      {Bytes({0xa2, 0x61, 'a', 0x01}), "a map runs past the end"},
      {Bytes({0xc1, 0x00}), "tag 1 (only 42, a link, is taken)"},
      {Bytes({0xd8, 0x2a, 0x42, 0x01, 0x01}), "a link is not bytes starting with 0x00"},
      {Bytes({0xf7}), "the simple value 23 (only false, true and null are taken)"},
      {Bytes({0xf8, 0x20}), "a simple value other than false, true and null"},
      {Bytes({0xf9, 0x3c, 0x00}), "a float that is not 64 bits"},
      {Bytes({0xfb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}), "a float that is NaN or infinite"},
      {Bytes({0x01, 0x02}), "bytes follow the value"},
      {std::string(65, '\x81') + Bytes({0x01}), "nested too deeply"},
      {Bytes({0x9b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "an array runs past the end"},
  };
  for (const Case& c : cases) {
    Value value;
    // PrintToString escapes the input, which often holds control bytes or invalid UTF-8.
    EXPECT_EQ(Decode(c.in, value), c.why) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
