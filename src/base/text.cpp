/*
 * Makes text fit to show or compare. Escaping walks the bytes, tests each non-ASCII position for a
 * well-formed UTF-8 sequence and replaces control characters, and quoting builds on that escaping.
 * The other helpers stand alone: they cut, mask, fold or trim text, or give a byte count its unit.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "quillcast/progress.h"

namespace quillcast {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (shortest form, no surrogates, at most U+10FFFF), with its code point in
// `cp`; 0 when none starts there.
std::size_t Utf8Sequence(std::string_view text, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes, so
  // none of them counts as a lead.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3f);
  }
  // The lead byte alone cannot rule these out: E0 80 80 has the right shape but decodes to 0,
  // below the three-byte minimum of 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string ControlsEscaped(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && keep.find(static_cast<char>(c)) == std::string_view::npos) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = Utf8Sequence(text.substr(i), cp);
    if (length == 0) {
      // A byte outside any character: 0x80 to 0x9F are the C1 controls of
      // 8-bit terminals (0x9B starts a control sequence there); the rest
      // mean nothing to a terminal and stay.
      if (c <= 0x9f) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
      // Steps over one byte only, so that a valid character right after a broken sequence is still
      // recognised.
      ++i;
    } else if (cp <= 0x9f) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
      out += hex;
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string DoubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  // Comes after the switch, so that the backslashes of these escapes are not doubled. The opening
  // quote is already in the text and passes unchanged.
  return ControlsEscaped(out) + "\"";
}

// With the bytes 61 C3 A9 and a limit of 2, the byte at 2 is a continuation, so the cut moves back
// to 1 and the two-byte character is left out whole.
std::size_t CutBeforeCharacter(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  // A UTF-8 character has at most three bytes after its lead.
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80; ++i) --at;
  return at;
}

std::string UserPartHidden(std::string_view url) {
  const std::size_t firstAt = url.find('@');
  if (firstAt == std::string_view::npos) return std::string(url);
  const std::size_t slashes = url.find("//");
  const std::size_t start = slashes < firstAt ? slashes + 2 : 0;
  const std::size_t at = url.substr(0, url.find('/', firstAt)).rfind('@');
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string_view TrimmedOf(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string ByteCount(std::uint64_t count) {
  if (count < 1024) return std::to_string(count) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(count) / 1024;
  std::size_t unit = 0;
  // From 1023.95 on, one decimal would round to "1024.0", so the next unit is taken: 1048575 bytes
  // read "1.0 MiB". GiB is the last unit, and larger values simply grow in it.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace quillcast
