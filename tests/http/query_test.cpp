/*
 * Checks query escaping, path segment escaping and the building of a whole query string against
 * fixed results.
 */
#include "http/query.h"

#include <gtest/gtest.h>

namespace quillcast {
namespace {

// Escaping works byte by byte, so "ü" becomes two escapes. The explicit length of 3 keeps the
// leading zero byte in the string.
TEST(QueryEscape, KeepsUnreservedAndEscapesEverythingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my pad+1.md", "my+pad%2B1.md"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a/b?c&d=e#f", "a%2Fb%3Fc%26d%3De%23f"},
      {"ü", "%C3%BC"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

// A plus means a space only in a query; in a path it would stay a plus.
TEST(PathSegmentEscape, EscapesASpaceAsAByteNotAsPlus) {
  EXPECT_EQ(PathSegmentEscape("my pad+1.md"), "my%20pad%2B1.md");
  EXPECT_EQ(PathSegmentEscape("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(PathSegmentEscape("AZaz09-_.~"), "AZaz09-_.~");
}

// Upper case sorts first, "Z" before "arg", and the two "arg" values stay as given.
TEST(EncodeQuery, SortsKeysByteWiseKeepingOrderOfEqualKeys) {
  EXPECT_EQ(EncodeQuery({{"stream-channels", "true"}, {"encoding", "json"}, {"r", "true"}}),
            "encoding=json&r=true&stream-channels=true");
  EXPECT_EQ(EncodeQuery({{"arg", "Qm b"}, {"encoding", "json"}, {"arg", "x/y"}, {"Z", "1"}}),
            "Z=1&arg=Qm+b&arg=x%2Fy&encoding=json");
  EXPECT_EQ(EncodeQuery({{"arg", ""}, {"encoding", "json"}}), "arg=&encoding=json");
}

}  // namespace
}  // namespace quillcast
