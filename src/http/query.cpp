/*
 * Percent-encodes text byte by byte for URLs. The query and path forms share one loop and differ
 * only in how a space comes out; EncodeQuery sorts its own copy of the pairs before joining them.
 */
#include "http/query.h"

#include <algorithm>

namespace quillcast {

namespace {

std::string Escaped(std::string_view text, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte from 0x80 up still shifts to an index of 0 to 15: 0xC3 gives "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) { return Escaped(text, true); }

std::string PathSegmentEscape(std::string_view segment) { return Escaped(segment, false); }

std::string EncodeQuery(QueryPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair adds at least "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace quillcast
