// The walk's frames and its explicit stack. A node whose links are being
// walked is a frame holding the links not yet taken, packed small; frames
// live on the heap, apart from the thread's stack, so a deep DAG costs
// bounded memory and never the thread. The stack also knows the directory
// whose entries are being walked, as the members in it name it: that of the
// frame on top. A directory's frame goes as soon as its last entry is taken,
// so a chain of directories holds one frame, not one a level, and only its
// names, once each.
#ifndef QUILLCAST_WALK_FRAMES_H_
#define QUILLCAST_WALK_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/cid.h"
#include "ipfs/dag_pb.h"
#include "ipfs/hamt.h"
#include "ipfs/unixfs.h"
#include "quillcast/error.h"
#include "retrieve/member_source.h"
#include "retrieve/walk_nodes.h"

namespace quillcast {

// The deepest DAG walked: stack frames are kept apart from the thread's
// stack, and this bounds how many there are.
inline constexpr std::size_t kMaxDagDepth = 16384;
// The most memory the walk's pending links (with the names of the
// directories being walked) may take.
inline constexpr std::size_t kMaxPendingBytes = 8 << 20;

enum class FrameKind : std::uint8_t { kDirectory, kShard, kFile };

// One link still to walk, unpacked from a frame.
struct WalkLink {
  Cid cid;
  std::string name;                   // directories and shards
  std::optional<std::uint64_t> size;  // files: the blocksize given for it
};

// A node whose links are being walked: it keeps the node's block and reads
// its links (and a file's blocksizes) there, one at a time, so a node of
// 190,000 links costs its block and nothing beside it.
struct WalkFrame {
  FrameKind kind = FrameKind::kDirectory;
  std::vector<char> block;
  PbLinks links;
  PbLinks::Iterator next;
  Blocksizes sizes;  // files
  Blocksizes::Iterator nextSize;
  // Directories and shards: the directory whose entries these are, and
  // whether this is its own frame (or its top shard's) rather than a shard
  // below.
  std::shared_ptr<const MemberDirectory> directory;
  bool opens = false;
  // Files: the file's bytes delivered when the node began, and the bytes it
  // stands for.
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
  // Shards, apart: a deep file's frames are many, a directory's shards few.
  struct Shard {
    hamt::Shape shape;
    unsigned bitsUsed = 0;  // by the shards above this one
    // The buckets taken in the shards above, as the bitsUsed bits of the
    // hash that lead here, most significant first.
    std::uint64_t hashPrefix = 0;
    std::string bitfield;
    std::optional<std::uint64_t> lastBucket;
  };
  std::unique_ptr<Shard> shard;
  std::size_t counted = 0;  // what the stack counted it as

  bool done() const { return next == links.end(); }

  // The memory the frame takes.
  std::size_t Bytes() const;

  // Makes the frame walk the links of `node`, decoded (with `data`) from
  // `bytes`; `kept` holds the same bytes for the frame to keep (WalkBlocks::Keep).
  void Walk(std::vector<char> kept, std::string_view bytes, const PbNode& node, const UnixfsData& data);

  // The next link (done() must be false). Once a directory's or shard's
  // last link is taken, the block is let go: that entry may be a tree of
  // its own, and a deep chain is to hold each level's name only once.
  WalkLink Take();
};

class WalkStack {
 public:
  explicit WalkStack(const AnswerFaults& faults) : faults_(faults) {}

  // Fails beyond kMaxDagDepth frames or kMaxPendingBytes (the frames and
  // the chain of directory()).
  Error Push(WalkFrame frame);
  // Pushes the frame of `directory` (or its top shard), whose entries are
  // walked next. Fails beyond kMaxDagDepth directories deep.
  Error PushDirectory(WalkFrame frame, std::shared_ptr<const MemberDirectory> directory);
  void Pop();

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  WalkFrame& top() { return frames_.back(); }
  // The frame `n` below the top (n < size()).
  const WalkFrame& below(std::size_t n) const { return frames_[frames_.size() - 1 - n]; }

  // The directory whose entries are being walked.
  const std::shared_ptr<const MemberDirectory>& directory() const { return directory_; }

 private:
  const AnswerFaults& faults_;
  std::deque<WalkFrame> frames_;  // grows without moving what it holds
  std::size_t bytes_ = 0;
  std::shared_ptr<const MemberDirectory> directory_;
};

}  // namespace quillcast

#endif  // QUILLCAST_WALK_FRAMES_H_
