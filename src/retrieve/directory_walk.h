// Directories and HAMT shards in the walk: following the path asked for
// down to the CID at its end, and giving the entries of the directories on
// the stack one at a time, a sharded directory's shards taken on the way as
// if it were one directory. Each entry's name must stand alone in a
// directory, and no block of a directory may name an entry twice; a shard's
// links must name their buckets in order, as marked in its bitfield, and
// each entry must hash to its bucket at every level, from the directory's
// top shard down, so that a name has one place only: a shard cannot hold it
// twice, however many blocks it spans.
#ifndef QUILLCAST_DIRECTORY_WALK_H_
#define QUILLCAST_DIRECTORY_WALK_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sip_hash.h"
#include "ipfs/cid.h"
#include "ipfs/dag_pb.h"
#include "ipfs/unixfs.h"
#include "quillcast/error.h"
#include "retrieve/member_source.h"
#include "retrieve/walk_blocks.h"
#include "retrieve/walk_frames.h"
#include "retrieve/walk_nodes.h"

namespace quillcast {

class DirectoryWalk {
 public:
  DirectoryWalk(WalkStack& stack, WalkBlocks& blocks, const AnswerFaults& faults)
      : stack_(stack), blocks_(blocks), faults_(faults) {}

  // Follows `segments` from `cid` through directories and HAMT shards,
  // taking the blocks on the way, and makes `cid` the CID at the path's end.
  Error Resolve(const std::vector<std::string>& segments, Cid& cid);

  // Pushes the frame of `directory`, the Directory or HAMTShard node `node`
  // of block `cid`: its entries come next.
  Error Open(const Cid& cid, std::string_view block, PbNode& node, UnixfsData& data,
             std::shared_ptr<const MemberDirectory> directory);

  // The next entry of the directory being walked: its name in `directory`,
  // popping what is walked; `end` once the stack is empty.
  Error NextEntry(Cid& cid, std::shared_ptr<const MemberDirectory>& directory, std::string& name, bool& end);

 private:
  Error Misplaced(const std::string& entry) const;

  // Spreads a wide block's names over the passes that look for one named
  // twice.
  const SipKey key_ = SipKey::Random();
  WalkStack& stack_;
  WalkBlocks& blocks_;
  const AnswerFaults& faults_;
};

}  // namespace quillcast

#endif  // QUILLCAST_DIRECTORY_WALK_H_
