/*
 * Builds the walk's failure texts and reads a block in two steps, first as a dag-pb node, then the
 * UnixFS data inside it.
 */
#include "retrieve/walk_nodes.h"

#include <optional>
#include <utility>

namespace quillcast {

Error AnswerFaults::Broken(std::string text) const {
  return Error::Fail(ErrorKind::kBrokenAnswer, prefix + std::move(text));
}

Error AnswerFaults::BrokenBlock(const Cid& cid, std::string text) const {
  return Broken("block " + CidText(cid) + ": " + std::move(text));
}

Error DecodeNode(std::string_view block, PbNode& node, UnixfsData& data) {
  if (Error err = DecodePbNode(block, node)) return err;
  // A node without a data field is decoded as if it held empty data, so DecodeUnixfsData decides
  // whether that is an error.
  return DecodeUnixfsData(node.data.value_or(std::string_view()), data);
}

std::string TypeName(UnixfsType type) {
  switch (type) {
    case UnixfsType::kRaw:
      return "raw";
    case UnixfsType::kDirectory:
      return "directory";
    case UnixfsType::kFile:
      return "file";
    case UnixfsType::kMetadata:
      return "metadata";
    case UnixfsType::kSymlink:
      return "symlink";
    case UnixfsType::kHamtShard:
      return "HAMT shard";
  }
  // Reached only by a value outside the cases above.
  return "unknown";
}

}  // namespace quillcast
