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

}  // namespace
}  // namespace quillcast
