// The protobuf wire format, as far as the dag-pb and UnixFS decoders need
// it: one field at a time, with the checks both share.
#ifndef QUILLCAST_PROTOBUF_WIRE_H_
#define QUILLCAST_PROTOBUF_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quillcast::protobuf {

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Field {
  std::uint64_t number = 0;
  std::uint64_t wireType = 0;
  std::uint64_t value = 0;  // kVarint, kFixed64, kFixed32
  std::string_view bytes;   // kLengthDelimited: a view into the input
};

// Takes one field from the front of `in`. Empty on success; otherwise why
// not, in a few words ("field 3's length runs past the end"): a tag or
// varint that is cut off, overlong or not minimal, field number 0, a group
// or unknown wire type, a length that runs past the end of `in`.
std::string TakeField(std::string_view& in, Field& field);

// "varint", "64-bit", "length-delimited", "32-bit" or "wire type N".
std::string WireTypeName(std::uint64_t wireType);

}  // namespace quillcast::protobuf

#endif  // QUILLCAST_PROTOBUF_WIRE_H_
