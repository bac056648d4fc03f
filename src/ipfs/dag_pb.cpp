#include "ipfs/dag_pb.h"

#include "ipfs/cid.h"
#include "ipfs/protobuf_wire.h"

namespace quillcast {
namespace {

using protobuf::Field;

constexpr std::uint64_t kNodeData = 1, kNodeLinks = 2;
constexpr std::uint64_t kLinkHash = 1, kLinkName = 2, kLinkTsize = 3;

Error Broken(std::string what) { return Error::Fail(ErrorKind::kBrokenAnswer, "dag-pb: " + std::move(what)); }

std::string WrongWireType(const Field& field, std::uint64_t expected) {
  return "field " + std::to_string(field.number) + " is " + protobuf::WireTypeName(field.wireType) + ", not " +
         protobuf::WireTypeName(expected);
}

// Why `bytes` is not a PBLink, or empty when `link` holds it. `cid` is
// where the Hash is parsed to check it; without it (a link checked before)
// the Hash is taken as it is.
std::string DecodeLink(std::string_view bytes, PbLink& link, Cid* cid) {
  link = PbLink{};
  std::uint64_t last = 0;
  bool haveHash = false;
  while (!bytes.empty()) {
    Field field;
    if (std::string why = protobuf::TakeField(bytes, field); !why.empty()) return why;
    if (field.number == last) return "field " + std::to_string(field.number) + " twice";
    if (field.number < last)
      return "field " + std::to_string(field.number) + " after field " + std::to_string(last);
    last = field.number;
    switch (field.number) {
      case kLinkHash: {
        if (field.wireType != protobuf::kLengthDelimited) return WrongWireType(field, protobuf::kLengthDelimited);
        std::string_view in = field.bytes;
        if (cid != nullptr && (!TakeCid(in, *cid) || !in.empty())) return "Hash is not a CID";
        link.hash = field.bytes;
        haveHash = true;
        break;
      }
      case kLinkName:
        if (field.wireType != protobuf::kLengthDelimited) return WrongWireType(field, protobuf::kLengthDelimited);
        link.name = field.bytes;
        break;
      case kLinkTsize:
        if (field.wireType != protobuf::kVarint) return WrongWireType(field, protobuf::kVarint);
        link.tsize = field.value;
        break;
      default:
        return "unknown field " + std::to_string(field.number);
    }
  }
  if (!haveHash) return "no Hash";
  return {};
}

}  // namespace

PbLinks::Iterator& PbLinks::Iterator::operator++() {
  if (rest_.empty()) {
    atEnd_ = true;
    return *this;
  }
  // Checked by DecodePbNode: every field here is a whole link.
  Field field;
  protobuf::TakeField(rest_, field);
  DecodeLink(field.bytes, link_, nullptr);
  return *this;
}

Error DecodePbNode(std::string_view block, PbNode& out) {
  out = PbNode{};
  const char* const start = block.data();
  Cid scratch;  // each link's Hash, parsed to check it
  PbLink link;
  while (!block.empty()) {
    Field field;
    if (std::string why = protobuf::TakeField(block, field); !why.empty()) return Broken(why);
    if (field.number != kNodeData && field.number != kNodeLinks)
      return Broken("unknown field " + std::to_string(field.number) + " in the node");
    if (field.wireType != protobuf::kLengthDelimited) return Broken(WrongWireType(field, protobuf::kLengthDelimited));
    if (out.data) return Broken(field.number == kNodeData ? "two data fields" : "a link after the data");
    if (field.number == kNodeData) {
      out.data = field.bytes;
      continue;
    }
    if (std::string why = DecodeLink(field.bytes, link, &scratch); !why.empty())
      return Broken("link " + std::to_string(out.links.count_) + ": " + why);
    ++out.links.count_;
    // Links come first, so they are the block's first bytes.
    out.links.fields_ = std::string_view(start, static_cast<std::size_t>(block.data() - start));
  }
  return {};
}

}  // namespace quillcast
