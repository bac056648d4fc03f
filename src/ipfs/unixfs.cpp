/*
 * Decodes a UnixFS node's protobuf message in one strict pass and lets callers walk its block
 * sizes afterwards without copying them. DecodeUnixfsData insists on ascending field numbers,
 * which makes duplicates easy to spot and keeps the blocksizes fields in one run. It counts the
 * sizes and keeps a view of that run, and the iterator later parses the same bytes again. The
 * input must therefore outlive the result and its iterators.
 */
#include "ipfs/unixfs.h"

#include "ipfs/protobuf_wire.h"
#include "ipfs/varint.h"

namespace quillcast {
namespace {

using protobuf::Field;

// The numbers double as the required order of fields and as indexes into FieldName's table.
enum : std::uint64_t {
  kType = 1,
  kData = 2,
  kFilesize = 3,
  kBlocksizes = 4,
  kHashType = 5,
  kFanout = 6,
  kMode = 7,
  kMtime = 8,
};

Error Broken(std::string what) { return Error::Fail(ErrorKind::kBrokenAnswer, "unixfs: " + std::move(what)); }

std::string FieldName(std::uint64_t number) {
  static constexpr const char* kNames[] = {"", "Type", "Data", "filesize", "blocksizes", "hashType", "fanout",
                                           "mode", "mtime"};
  if (number < std::size(kNames)) return kNames[number];
  return "field " + std::to_string(number);
}

Error WrongWireType(const Field& field, std::uint64_t expected) {
  return Broken(FieldName(field.number) + " is " + protobuf::WireTypeName(field.wireType) + ", not " +
                protobuf::WireTypeName(expected));
}

// The UnixTime message: Seconds (1, int64), FractionalNanoseconds (2, fixed32).
Error CheckMtime(std::string_view bytes) {
  // No field has number 0, since TakeField refuses it, so 0 can mean that none has been read yet.
  std::uint64_t last = 0;
  while (!bytes.empty()) {
    Field field;
    if (std::string why = protobuf::TakeField(bytes, field); !why.empty()) return Broken("mtime: " + why);
    if (field.number == last) return Broken("mtime: field " + std::to_string(field.number) + " twice");
    if (field.number < last)
      return Broken("mtime: field " + std::to_string(field.number) + " after field " + std::to_string(last));
    last = field.number;
    const std::uint64_t expected = field.number == 1 ? protobuf::kVarint : protobuf::kFixed32;
    if (field.number > 2) return Broken("mtime: unknown field " + std::to_string(field.number));
    if (field.wireType != expected) return Broken("mtime: field " + std::to_string(field.number) + " is " +
                                                  protobuf::WireTypeName(field.wireType));
  }
  return {};
}

// Counts the sizes of one blocksizes field, checking them.
Error CountBlocksizes(const Field& field, std::size_t& count) {
  // A size may stand alone as a varint or be packed with others in one length-delimited field;
  // both forms may occur in one node. The packed bytes 80 02 05 count as two sizes, 256 and 5.
  if (field.wireType == protobuf::kVarint) {
    ++count;
    return {};
  }
  if (field.wireType != protobuf::kLengthDelimited) return WrongWireType(field, protobuf::kVarint);
  for (std::string_view packed = field.bytes; !packed.empty();) {
    std::uint64_t size = 0;
    if (!varint::TakeProtobuf(packed, size)) return Broken("packed blocksizes hold a bad varint");
    ++count;
  }
  return {};
}

}  // namespace

Blocksizes::Iterator& Blocksizes::Iterator::operator++() {
  // Moving off the last size only brings `left_` to 0 and reads nothing; moving further changes
  // nothing.
  if (left_ == 0 || --left_ == 0) return *this;
  // Checked by DecodeUnixfsData: the fields hold `left_` sizes more.
  while (packed_.empty()) {
    Field field;
    protobuf::TakeField(fields_, field);
    if (field.wireType == protobuf::kVarint) {
      size_ = field.value;
      return *this;
    }
    // A packed field may be empty, in which case the loop goes on to the next field.
    packed_ = field.bytes;
  }
  varint::TakeProtobuf(packed_, size_);
  return *this;
}

Error DecodeUnixfsData(std::string_view bytes, UnixfsData& out) {
  // Clears what an earlier call left, above all the size count, which is only ever added to. After
  // a failure `out` may be partly filled.
  out = UnixfsData{};
  std::uint64_t last = 0;
  bool haveType = false;
  while (!bytes.empty()) {
    // Taken before TakeField advances `bytes`, so that it marks where this field's tag starts.
    const char* const at = bytes.data();
    Field field;
    if (std::string why = protobuf::TakeField(bytes, field); !why.empty()) return Broken(why);
    if (field.number < last) return Broken(FieldName(field.number) + " after " + FieldName(last));
    // Only blocksizes may repeat. Any other repeated field is refused, so no later value can
    // replace an earlier one.
    if (field.number == last && field.number != kBlocksizes) return Broken(FieldName(field.number) + " twice");
    last = field.number;
    if (field.number == kBlocksizes) {
      if (Error e = CountBlocksizes(field, out.blocksizes.count_)) return e;
      // Fields ascend, so a node's blocksizes fields stand together.
      const char* const from = out.blocksizes.fields_.empty() ? at : out.blocksizes.fields_.data();
      // Stretches the view from the first blocksizes tag to the end of this field, tags included,
      // because the iterator reads whole fields.
      out.blocksizes.fields_ = std::string_view(from, static_cast<std::size_t>(bytes.data() - from));
      continue;
    }
    const std::uint64_t expected =
        field.number == kData || field.number == kMtime ? protobuf::kLengthDelimited : protobuf::kVarint;
    if (field.number > kMtime) return Broken("unknown " + FieldName(field.number));
    if (field.wireType != expected) return WrongWireType(field, expected);
    switch (field.number) {
      case kType:
        // Checked before the cast, so that `type` never holds a number above the last known type.
        if (field.value > static_cast<std::uint64_t>(UnixfsType::kHamtShard))
          return Broken("unknown type " + std::to_string(field.value));
        out.type = static_cast<UnixfsType>(field.value);
        haveType = true;
        break;
      case kData:
        out.data = field.bytes;
        break;
      case kFilesize:
        out.filesize = field.value;
        break;
      case kHashType:
        out.hashType = field.value;
        break;
      case kFanout:
        out.fanout = field.value;
        break;
      case kMode:
        // Mode and mtime are checked but not stored in `out`.
        if (field.value > 0xffffffffu) return Broken("mode above 32 bits");
        break;
      case kMtime:
        if (Error e = CheckMtime(field.bytes)) return e;
        break;
    }
  }
  // Type is the one required field, so empty input fails here too.
  if (!haveType) return Broken("no Type");
  return {};
}

}  // namespace quillcast
