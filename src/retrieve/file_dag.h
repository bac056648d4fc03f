// A file member read out of its DAG: the node's own data, then its
// children's, depth first, each part's size checked against what its parent
// gives for it and each node's parts against its own size. The file's last
// byte is held back until every block of the file has been checked: once it
// is given out, the file counts as complete.
#ifndef QUILLCAST_FILE_DAG_H_
#define QUILLCAST_FILE_DAG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipfs/cid.h"
#include "ipfs/dag_pb.h"
#include "ipfs/unixfs.h"
#include "quillcast/error.h"
#include "retrieve/member_source.h"
#include "retrieve/walk_blocks.h"
#include "retrieve/walk_frames.h"
#include "retrieve/walk_nodes.h"

namespace quillcast {

class FileDag {
 public:
  FileDag(WalkStack& stack, WalkBlocks& blocks, const AnswerFaults& faults)
      : stack_(stack), blocks_(blocks), faults_(faults) {}

  // Begins file member `member` (named already) of the raw block `block`,
  // or of the File or Raw node `node` of block `cid`, whose links become a
  // frame on the stack. An empty file is walked to its end at once.
  Error BeginRaw(std::string_view block, Member& member);
  Error Begin(const Cid& cid, std::string_view block, PbNode& node, UnixfsData& data, Member& member);

  // Whether a file member is in hand, its DAG not yet walked to its end.
  bool open() const { return inFile_; }
  // Lets the file in hand go, as the walk failed.
  void Drop() { inFile_ = false; }

  // Reads up to buf.size() (> 0) bytes of its data into `buf`, `n` of them;
  // none once the file is complete.
  Error Read(std::span<char> buf, std::size_t& n);
  // Walks past what is left of the file, checking all of it.
  Error Skip();

 private:
  // Begins a file of `total` bytes: `data` first, then the parts `node`
  // (decoded from `block`) links to, with their sizes from `parts`; a raw
  // block has no node.
  Error Start(std::string_view data, std::string_view block, const PbNode* node, const UnixfsData* parts,
              std::uint64_t total, Member& member);
  // Pushes the frame of the parts file node `node`, decoded with `data`
  // from `block`, links to: they come next.
  Error PushParts(std::string_view block, const PbNode& node, const UnixfsData& data,
                  std::optional<std::uint64_t> total);
  // Makes chunk_ hold the file's next bytes, or sets fileOver_ once its DAG
  // is walked.
  Error Advance();
  // Walks the rest of the file's DAG, which must hold no more data.
  Error Finish();

  WalkStack& stack_;
  WalkBlocks& blocks_;
  const AnswerFaults& faults_;

  bool inFile_ = false;
  bool fileOver_ = false;
  std::size_t fileBase_ = 0;  // frames below the file's own
  std::uint64_t size_ = 0;
  std::uint64_t delivered_ = 0;  // of its data, counting what was skipped
  // Its next bytes, not yet given out: a view into the block they came in,
  // which stays valid until the next block is taken.
  std::string_view chunk_;
};

}  // namespace quillcast

#endif  // QUILLCAST_FILE_DAG_H_
