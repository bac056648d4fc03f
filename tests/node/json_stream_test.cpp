#include "node/json_stream.h"

#include "memory_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quillcast {
namespace {

// Serves `text` in pieces of `piece` bytes, then ends or fails.
ReadFn Source(std::string text, std::size_t piece, std::string failure = "") {
  if (failure.empty()) return testing::MemorySource(std::move(text), piece);
  const std::size_t end = text.size();
  return testing::MemorySource(std::move(text), piece, end, Error::Fail(ErrorKind::kBrokenAnswer, failure));
}

struct Hashes {
  std::vector<std::string> hashes;
  bool cleanEnd = false;
  std::string error;
};

Hashes DecodeHashes(const std::string& text, std::size_t piece, std::string failure = "") {
  JsonValueStream values(Source(text, piece, failure));
  Hashes out;
  for (int guard = 0; guard < 100; ++guard) {
    std::string hash;
    JsonField fields[] = {{"Hash", &hash}};
    bool end = false;
    Error err = values.Next(fields, end);
    if (err) {
      out.error = err.message;
      return out;
    }
    if (end) {
      out.cleanEnd = true;
      return out;
    }
    out.hashes.push_back(hash);
  }
  return out;
}

TEST(JsonValueStream, DecodesValuesOneAfterAnother) {
  struct Case {
    std::string text;
    std::vector<std::string> hashes;
  } cases[] = {
      {"", {}},
      {" \r\n\t", {}},
      {R"({"Name":"a","Hash":"Qm1"}{"Hash":"Qm2"})", {"Qm1", "Qm2"}},
      {"{\"Hash\":\"Qm1\"}\n{\"Bytes\":12}\n", {"Qm1", ""}},
      // Keys match without regard to case; a later key overwrites.
      {R"({"hash":"a"} {"HASH":"b","Hash":"c"} {"Hash":"c","hAsH":"d"})", {"a", "c", "d"}},
      // The Kelvin sign and long s fold as the node's decoder folds them.
      {"{\"Ha\xC5\xBFh\":\"x\"}", {"x"}},
      {R"({"Hash":null} {"Hash":"q","Nested":{"Hash":"no","a":[1,{"Hash":2}]}})", {"", "q"}},
      {"null {\"Hash\":\"z\"}", {"", "z"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {1u, 4096u}) {
      Hashes got = DecodeHashes(c.text, piece);
      EXPECT_TRUE(got.cleanEnd) << c.text << ": " << got.error;
      EXPECT_EQ(got.hashes, c.hashes) << c.text;
    }
  }
}

TEST(JsonValueStream, FailuresAreErrorsNotEnds) {
  struct Case {
    std::string text;
    std::string errorPart;
  } cases[] = {
      {R"({"Hash":"a"}{"Hash":)", "unexpected end of input"},
      {R"({"Hash":"a")", "unexpected end of input"},
      {"{\"Hash\" \"a\"}", "syntax error"},
      {"[1,2]", "cannot decode array into a record"},
      {"\"text\"", "cannot decode string into a record"},
      {R"({"Hash":5})", "cannot decode number into field Hash of type string"},
      {R"({"Hash":{"a":1}})", "cannot decode object into field Hash of type string"},
      {"garbage", "syntax error"},
  };
  for (const auto& c : cases) {
    Hashes got = DecodeHashes(c.text, 3);
    EXPECT_FALSE(got.cleanEnd) << c.text;
    EXPECT_NE(got.error.find(c.errorPart), std::string::npos) << c.text << " gave: " << got.error;
  }
}

TEST(JsonValueStream, SourceFailureWinsOverTheParserView) {
  Hashes got = DecodeHashes(R"({"Hash":"a"}{"Ha)", 4, "connection reset");
  EXPECT_EQ(got.hashes, std::vector<std::string>{"a"});
  EXPECT_EQ(got.error, "connection reset");
  got = DecodeHashes(R"({"Hash":"a"})", 4, "connection reset");
  EXPECT_EQ(got.error, "connection reset");
}

TEST(JsonValueStream, IntegerFieldsAndTypeChecks) {
  std::string message;
  std::int64_t code = 7;
  JsonField fields[] = {{"Message", &message}, {"Code", &code}};
  bool end = false;
  JsonValueStream ok(Source(R"({"Message":"boom","Code":-3,"Type":"error"})", 4096));
  EXPECT_FALSE(ok.Next(fields, end));
  EXPECT_EQ(message, "boom");
  EXPECT_EQ(code, -3);

  code = 0;
  JsonValueStream fractional(Source(R"({"Message":"m","Code":1.5})", 4096));
  Error err = fractional.Next(fields, end);
  EXPECT_NE(err.message.find("cannot decode number 1.5 into field Code of type integer"), std::string::npos)
      << err.message;
  EXPECT_EQ(message, "m") << "fields decoded before a failure keep their value";
}

// A field that is not type-checked takes a value of its own type and lets
// any other pass, nested ones too, as a key that matched nothing would.
TEST(JsonValueStream, FieldsWithoutTypeCheckLetOtherTypesPass) {
  std::string hash, type;
  std::int64_t code = 5;
  JsonField fields[] = {{"Hash", &hash}, {"Type", &type, false}, {"Code", &code, false}};
  bool end = false;
  JsonValueStream values(Source(R"({"Code":"n/a","Type":1,"Hash":"h1"} {"Type":{"a":[1,{}]},"Code":[2]} )"
                                R"({"Type":"error","Code":9})",
                                3));
  ASSERT_FALSE(values.Next(fields, end));
  EXPECT_EQ(hash, "h1");
  EXPECT_EQ(type, "");
  EXPECT_EQ(code, 5);
  ASSERT_FALSE(values.Next(fields, end));
  EXPECT_EQ(type, "");
  EXPECT_EQ(code, 5);
  ASSERT_FALSE(values.Next(fields, end));
  EXPECT_EQ(type, "error");
  EXPECT_EQ(code, 9);
  ASSERT_FALSE(values.Next(fields, end));
  EXPECT_TRUE(end);
}

TEST(JsonValueStream, DeepNestingIsNotAProblem) {
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"Hash\":\"h\"}";
  Hashes got = DecodeHashes(deep, 4096);
  EXPECT_TRUE(got.cleanEnd) << got.error;
  EXPECT_EQ(got.hashes, std::vector<std::string>{"h"});
}

// With a limit, each string keeps at most its first bytes of text as
// written, whole units only (an escape, a surrogate pair, a UTF-8
// character); what is left out is counted, and the strings after it (keys
// too) are decoded as they came, however the source cuts the input.
TEST(JsonValueStream, LongStringsAreCutBeforeAUnitAndCounted) {
  struct Case {
    const char* name;
    std::string message;  // as written in the JSON text
    std::string kept;
    std::uint64_t leftOut;
  } cases[] = {
      {"fits", "abcdefgh", "abcdefgh", 0},
      {"two more", "abcdefghij", "abcdefgh", 2},
      {"an escape that would cross", R"(abcdefg\u00e9x)", "abcdefg", 7},
      {"an escape that fits", R"(abcdef\"xyz)", "abcdef\"", 3},
      {"a character that would cross", "abcdefg\u00e9", "abcdefg", 2},
      {"a surrogate pair goes whole or not at all", R"(ab\uD83D\uDE00c)", "ab", 13},
      {"a shorter unit after the cut is dropped too", "abcdefg\u00e9a", "abcdefg", 3},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // A long key matches nothing, and its cut does not move the counts of
      // the strings after it.
      JsonValueStream values(
          Source(R"({"Ignored_long_key":"x","Message":")" + c.message + R"(","Code":3} {"Message":"b"})", piece), 8);
      std::string message;
      std::int64_t code = 0;
      std::uint64_t leftOut = 99;
      JsonField fields[] = {{"Message", &message, true, &leftOut}, {"Code", &code}};
      bool end = false;
      ASSERT_FALSE(values.Next(fields, end));
      EXPECT_EQ(message, c.kept);
      EXPECT_EQ(leftOut, c.leftOut);
      EXPECT_EQ(code, 3);
      ASSERT_FALSE(values.Next(fields, end));
      EXPECT_EQ(message, "b");
      EXPECT_EQ(leftOut, 0u);
    }
  }
  // A key cut to a field's name is not that field's.
  JsonValueStream cutKey(Source(R"({"Messages_and_more":"not this","Message":"this"})", 2), 7);
  std::string kept;
  JsonField field[] = {{"Message", &kept}};
  bool over = false;
  ASSERT_FALSE(cutKey.Next(field, over));
  EXPECT_EQ(kept, "this");

  // The surrogate pair within the limit comes whole.
  JsonValueStream pair(Source(R"({"Message":"ab\uD83D\uDE00"})", 1), 14);
  std::string message;
  JsonField fields[] = {{"Message", &message}};
  bool end = false;
  ASSERT_FALSE(pair.Next(fields, end));
  EXPECT_EQ(message, "ab\U0001F600");

  // A string cut off by the end of the input, kept part or dropped part,
  // is still an error.
  for (const std::string& text : {std::string(R"({"Message":"abc)"), std::string(R"({"Message":"abcdefghijkl)")}) {
    JsonValueStream cut(Source(text, 3), 8);
    EXPECT_TRUE(cut.Next(fields, end)) << text;
  }
}

}  // namespace
}  // namespace quillcast
