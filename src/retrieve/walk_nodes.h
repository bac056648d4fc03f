// What every piece of the CAR walk shares: the failure texts of the answer
// being walked, each after the walk's message prefix, and a block read as a
// dag-pb node with the UnixFS data it carries.
#ifndef QUILLCAST_WALK_NODES_H_
#define QUILLCAST_WALK_NODES_H_

#include <string>
#include <string_view>

#include "ipfs/cid.h"
#include "ipfs/dag_pb.h"
#include "ipfs/unixfs.h"
#include "quillcast/error.h"

namespace quillcast {

// Failures of the answer itself: kBrokenAnswer, the text after `prefix`
// ("GET <url>: ").
struct AnswerFaults {
  std::string prefix;

  Error Broken(std::string text) const;
  // "block <cid>: <text>".
  Error BrokenBlock(const Cid& cid, std::string text) const;
};

// The dag-pb node in `block` and the UnixFS data it carries, both read in
// place: they view `block`, which must outlive them.
Error DecodeNode(std::string_view block, PbNode& node, UnixfsData& data);

// The UnixFS type's name, for messages.
std::string TypeName(UnixfsType type);

}  // namespace quillcast

#endif  // QUILLCAST_WALK_NODES_H_
