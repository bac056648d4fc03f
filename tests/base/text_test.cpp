#include "base/text.h"
#include "quillcast/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quillcast {
namespace {

TEST(ByteCount, BinaryUnitsWithOneDecimal) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
  struct Case {
    std::uint64_t count;
    const char* shown;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 52, "1023.9 KiB"},
      {kMiB - 51, "1.0 MiB"},  // would round to 1024.0 KiB
      {static_cast<std::uint64_t>(3.2 * kMiB), "3.2 MiB"},
      {kGiB, "1.0 GiB"},
      {5 * 1024 * kGiB, "5120.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCount(c.count), c.shown) << c.count;
}

TEST(ControlsEscaped, ControlsAreShownAndCharactersStay) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "plain text ~", "plain text ~"},
      {"C0 and DEL", std::string("\x1b[2J\r\x7f\0", 7), "\\x1b[2J\\x0d\\x7f\\x00"},
      {"CSI of 8-bit terminals, alone", "a\x9b" "31mred", "a\\x9b31mred"},
      {"C1 controls written in UTF-8", "\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085"},
      {"characters whose bytes hold 0x80 to 0x9F", "\xe2\x82\xac \xf0\x9f\x98\x80 \xe3\x80\x80",
       "\xe2\x82\xac \xf0\x9f\x98\x80 \xe3\x80\x80"},
      {"Latin letters and a no-break space", "\xc3\xa9\xc3\xbc\xc2\xa0", "\xc3\xa9\xc3\xbc\xc2\xa0"},
      {"a character cut short", "\xe2\x82", "\xe2\\x82"},
      {"a character cut short by a letter", "\xf0\x9f\x98x", "\xf0\\x9f\\x98x"},
      {"overlong forms", "\xc0\x9b \xe0\x80\x9b", "\xc0\\x9b \xe0\\x80\\x9b"},
      {"a surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
      {"bytes 0xA0 to 0xFF outside a character", "\xa0\xff\xfe", "\xa0\xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlsEscaped(c.in), c.out) << c.what;
    EXPECT_EQ(ControlsEscaped(c.out), c.out) << c.what << ": escaping twice changes nothing";
  }
  for (int byte = 0x80; byte <= 0x9f; ++byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    EXPECT_EQ(ControlsEscaped(std::string(1, static_cast<char>(byte))), hex);
  }
  EXPECT_EQ(ControlsEscaped("a\tb\nc\x1b", "\t\n"), "a\tb\nc\\x1b");
}

TEST(DoubleQuoted, EscapesAsCDoesAndControlsAsControlsEscaped) {
  EXPECT_EQ(DoubleQuoted(std::string("a\x1b[2J\n\"\\\x7f\0", 10)), "\"a\\x1b[2J\\n\\\"\\\\\\x7f\\x00\"");
}

TEST(CutBeforeCharacter, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t at, cut;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 3, 3},
      {"abc", 9, 3},
      {"a\xc3\xa9", 2, 1},                // inside a two-byte character
      {"a\xc3\xa9", 3, 3},                // after it
      {"a\xe2\x82\xac", 3, 1},           // inside a three-byte one
      {"\xf0\x9f\x98\x80z", 3, 0},        // inside a four-byte one
      {"\xf0\x9f\x98\x80z", 4, 4},
      {"a\x80\x80\x80\x80\x80", 5, 2},   // stray continuation bytes: at most three back
  };
  for (const Case& c : cases) EXPECT_EQ(CutBeforeCharacter(c.text, c.at), c.cut) << c.text << " at " << c.at;
}

TEST(UserPartHidden, NoTextThatMayBeAPasswordIsShown) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://pads.example/p/notes", "http://pads.example/p/notes"},
      {"http://ann:hunter2@pads.example/p/notes", "http://***@pads.example/p/notes"},
      {"https://ann@pads.example:9001/p/notes?x=1", "https://***@pads.example:9001/p/notes?x=1"},
      {"HTTP://ann:a@b@pads.example/p/notes", "HTTP://***@pads.example/p/notes"},
      {"http://ann:hun/ter2@pads.example/p/notes", "http://***@pads.example/p/notes"},
      {"http://ann:hun?ter2@pads.example/p/notes", "http://***@pads.example/p/notes"},
      {"http://ann:hun#ter2@pads.example/p/notes", "http://***@pads.example/p/notes"},
      {"http://ann:hu/n/t@er2@pads.example/p/notes", "http://***@pads.example/p/notes"},
      {"http:/ann:hunter2@pads.example/p/notes", "***@pads.example/p/notes"},
      {"ann:hunter2@127.0.0.1:5001", "***@127.0.0.1:5001"},
      {"/dns/ann:hunter2@node.example/tcp/5001", "***@node.example/tcp/5001"},
      // An "@" of the path or query cannot be told from one of a password.
      {"http://pads.example/p/notes/export/txt?userName=ann@example.org", "http://***@example.org"},
      {"http://pads.example/p/a@b/export/txt", "http://***@b/export/txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserPartHidden(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace quillcast
