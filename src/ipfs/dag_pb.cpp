#include "ipfs/dag_pb.h"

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

// Why `bytes` is not a PBLink, or empty when `link` holds it.
std::string DecodeLink(std::string_view bytes, PbLink& link) {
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
        std::string_view cid = field.bytes;
        if (!TakeCid(cid, link.hash) || !cid.empty()) return "Hash is not a CID";
        haveHash = true;
        break;
      }
      case kLinkName:
        if (field.wireType != protobuf::kLengthDelimited) return WrongWireType(field, protobuf::kLengthDelimited);
        link.name.emplace(field.bytes);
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

Error DecodePbNode(std::string_view block, PbNode& out) {
  out = PbNode{};
  while (!block.empty()) {
    Field field;
    if (std::string why = protobuf::TakeField(block, field); !why.empty()) return Broken(why);
    if (field.number != kNodeData && field.number != kNodeLinks)
      return Broken("unknown field " + std::to_string(field.number) + " in the node");
    if (field.wireType != protobuf::kLengthDelimited) return Broken(WrongWireType(field, protobuf::kLengthDelimited));
    if (out.data) return Broken(field.number == kNodeData ? "two data fields" : "a link after the data");
    if (field.number == kNodeData) {
      out.data.emplace(field.bytes);
      continue;
    }
    PbLink& link = out.links.emplace_back();
    if (std::string why = DecodeLink(field.bytes, link); !why.empty())
      return Broken("link " + std::to_string(out.links.size() - 1) + ": " + why);
  }
  return {};
}

}  // namespace quillcast
