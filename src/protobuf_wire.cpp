/*
 * Decodes protobuf wire format from the front of a string view, one field per TakeField call, with
 * TakeVarint reading tags, lengths and varint values. Both advance the caller's view only on
 * success; a failed TakeField may still have overwritten parts of `field`.
 */
#include "protobuf_wire.h"

namespace quillcast::protobuf {

bool TakeVarint(std::string_view& in, std::uint64_t& value) {
  constexpr std::size_t kMaxBytes = 10;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size() && i < kMaxBytes; ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    // The tenth byte holds only the 64th bit.
    if (i == kMaxBytes - 1 && byte > 1) return false;
    // Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
    v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (byte & 0x80) continue;
    // A final zero byte adds nothing, so 80 00 is refused as a longer spelling of 0, while a lone
    // 00 passes.
    if (byte == 0 && i > 0) return false;
    value = v;
    in.remove_prefix(i + 1);
    return true;
  }
  return false;
}

std::string TakeField(std::string_view& in, Field& field) {
  std::string_view rest = in;
  std::uint64_t tag = 0;
  if (!TakeVarint(rest, tag)) return "bad field tag";
  // Tag 0x12 splits into field number 2 and wire type 2.
  field.number = tag >> 3;
  field.wireType = tag & 7;
  if (field.number == 0) return "field number 0";
  const std::string name = "field " + std::to_string(field.number);
  switch (field.wireType) {
    case kVarint:
      if (!TakeVarint(rest, field.value)) return name + "'s varint is cut off, overlong or not minimal";
      break;
    case kFixed64:
    case kFixed32: {
      const std::size_t size = field.wireType == kFixed64 ? 8 : 4;
      if (rest.size() < size) return name + " is cut off";
      field.value = 0;
      // Little-endian, so the last byte goes in first and ends up highest.
      for (std::size_t i = size; i-- > 0;) field.value = (field.value << 8) | static_cast<unsigned char>(rest[i]);
      rest.remove_prefix(size);
      break;
    }
    case kLengthDelimited: {
      std::uint64_t length = 0;
      if (!TakeVarint(rest, length)) return name + "'s length is cut off, overlong or not minimal";
      // Must precede substr, which would silently shorten an excessive length.
      if (length > rest.size()) return name + "'s length runs past the end";
      field.bytes = rest.substr(0, length);
      rest.remove_prefix(length);
      break;
    }
    default:
      return name + " has " + WireTypeName(field.wireType);
  }
  in = rest;
  return {};
}

std::string WireTypeName(std::uint64_t wireType) {
  switch (wireType) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kFixed32:
      return "32-bit";
  }
  return "wire type " + std::to_string(wireType);
}

}  // namespace quillcast::protobuf
