#include "ipfs/varint.h"

namespace quillcast::varint {
namespace {

bool TakeUpTo(std::size_t maxBytes, std::string_view& in, std::uint64_t& value) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < maxBytes; ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    // A tenth byte holds only the 64th bit.
    if (i == 9 && byte > 1) return false;
    v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (byte & 0x80) continue;
    // A zero last byte means a shorter form existed.
    if (byte == 0 && i > 0) return false;
    value = v;
    in.remove_prefix(i + 1);
    return true;
  }
  return false;
}

}  // namespace

bool Take(std::string_view& in, std::uint64_t& value) { return TakeUpTo(kMaxBytes, in, value); }

bool TakeProtobuf(std::string_view& in, std::uint64_t& value) { return TakeUpTo(10, in, value); }

void Append(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace quillcast::varint
