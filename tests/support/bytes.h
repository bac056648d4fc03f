// Byte strings for the decoders' table tests: written as hex, read from
// the fixtures under tests/data, or built from protobuf fields.
#ifndef QUILLCAST_TESTS_BYTES_H_
#define QUILLCAST_TESTS_BYTES_H_

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ipfs/varint.h"

namespace quillcast::testing {

// "0a 22 12 20 ..." as bytes; spaces are ignored.
inline std::string Unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex");
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<char>(high * 16 + digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A fixture file's bytes, by its path below tests/data.
inline std::string TestData(const std::string& path) {
  std::ifstream in(std::string(QUILLCAST_TEST_DATA) + "/" + path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open test data " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Protobuf fields, for blocks made by hand: a length-delimited field and a
// varint field.
inline std::string PbBytes(std::uint64_t field, std::string_view bytes) {
  std::string out;
  varint::Append(out, field << 3 | 2);
  varint::Append(out, bytes.size());
  out += bytes;
  return out;
}

inline std::string PbNumber(std::uint64_t field, std::uint64_t value) {
  std::string out;
  varint::Append(out, field << 3);
  varint::Append(out, value);
  return out;
}

}  // namespace quillcast::testing

#endif  // QUILLCAST_TESTS_BYTES_H_
