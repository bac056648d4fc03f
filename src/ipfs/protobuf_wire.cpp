/*
 * Splits protobuf input into single fields and words the reasons when it cannot. Callers loop on
 * TakeField until the input is empty and check field numbers, order and expected types themselves.
 */
#include "ipfs/protobuf_wire.h"

#include "ipfs/varint.h"

namespace quillcast::protobuf {

std::string TakeField(std::string_view& in, Field& field) {
  // `in` moves only on success, but `field` may be partly filled after a failure.
  std::string_view rest = in;
  std::uint64_t tag = 0;
  if (!varint::TakeProtobuf(rest, tag)) return "bad field tag";
  // The low three bits are the wire type and the rest the number: tag 0x12 is field 2,
  // length-delimited.
  field.number = tag >> 3;
  field.wireType = tag & 7;
  if (field.number == 0) return "field number 0";
  const std::string name = "field " + std::to_string(field.number);
  switch (field.wireType) {
    case kVarint:
      if (!varint::TakeProtobuf(rest, field.value)) return name + "'s varint is cut off, overlong or not minimal";
      break;
    case kFixed64:
    case kFixed32: {
      const std::size_t size = field.wireType == kFixed64 ? 8 : 4;
      if (rest.size() < size) return name + " is cut off";
      field.value = 0;
      // Fixed values are little-endian, so the last byte is read first: 01 02 00 00 gives 0x201,
      // or 513.
      for (std::size_t i = size; i-- > 0;) field.value = (field.value << 8) | static_cast<unsigned char>(rest[i]);
      rest.remove_prefix(size);
      break;
    }
    case kLengthDelimited: {
      std::uint64_t length = 0;
      if (!varint::TakeProtobuf(rest, length)) return name + "'s length is cut off, overlong or not minimal";
      if (length > rest.size()) return name + "'s length runs past the end";
      // No copy is made; the view lasts only as long as the input's buffer.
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
