/*
 * Escapes text byte by byte for printing, compares ASCII without regard to case and turns random
 * bytes into hex. Quoted and TerminalSafe both end in ControlsEscaped and differ in what they
 * escape before it or let through it.
 */
#include "text.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quillcast/quillcast.h"

namespace quillcast {

std::string ControlsEscaped(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a UTF-8 byte such as 0xe4 would be negative and pass for a control below
    // 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    const bool kept = keep.find(static_cast<char>(c)) != std::string_view::npos;
    if ((c < 0x20 || c == 0x7f) && !kept) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Quoted(std::string_view text) {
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
  // Runs after the loop, so the backslashes it adds are not doubled; those from the loop are
  // printable and pass through it unchanged.
  return ControlsEscaped(out) + "\"";
}

std::string TerminalSafe(std::string_view text) { return ControlsEscaped(text, "\t\n"); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so it is
  // called until the buffer is full.
  while (got < bytes) {
    ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only kernels older than getrandom fail here; never fall back to a
      // predictable value silently.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : random) {
    // High half first: 0xa7 gives "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace quillcast
