// The blocks the walk takes, each under the CID it expects next: from the
// answer, checked against the CID (large leaves of a file on BlockChecker's
// thread while the walk goes on, where that pays); from the CID itself for
// identity CIDs (a block that a CAR writer stored for one all the same,
// where the walk meets it, must hold the same bytes, and is passed over);
// and, for repeats a gateway does not send again, from the BlockStore where
// every block was kept as it came, checked again when read back.
#ifndef QUILLCAST_WALK_BLOCKS_H_
#define QUILLCAST_WALK_BLOCKS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/cid.h"
#include "quillcast/error.h"
#include "retrieve/answer_stream.h"
#include "retrieve/block_checker.h"
#include "retrieve/block_store.h"
#include "retrieve/walk_nodes.h"

namespace quillcast {

// Whether the gateway sends a block again each time the DAG uses it
// (dups=y), only the first time (dups=n), or did not say: then a block the
// walk needs again may come again or not, and either is taken.
enum class Repeats { kSent, kNotSent, kUnstated };

class WalkBlocks {
 public:
  // Blocks are kept in `keepDirectory` unless every repeat is sent.
  WalkBlocks(AnswerStream& stream, const AnswerFaults& faults, Repeats repeats, const std::string& keepDirectory);

  // The block under `cid`, checked (or, `mayDefer`, handed to the checker's
  // thread to be checked: then Trust settles it); valid until the next call.
  // The block must be the next one the stream holds, unless it is a repeat
  // not sent again.
  Error Take(const Cid& cid, std::string_view& block, bool mayDefer = false);

  // The bytes of `block`, the block taken last, kept for as long as the
  // result is: the stream's own buffer when the block came in it and is
  // large and fills most of that buffer (it is not copied then), a copy
  // otherwise.
  std::vector<char> Keep(std::string_view block);

  // A block taken with its check deferred must pass it before anything but
  // its data is used: waits for that check.
  Error Trust() { return deferred_ ? Settled() : Error(); }
  // Waits for every deferred check; the first that failed.
  Error Settled();

 private:
  Error TakeFromStream(const Cid& cid, std::string_view& block, bool mayDefer);

  AnswerStream& stream_;
  const AnswerFaults& faults_;
  const Repeats repeats_;
  const bool handOver_;  // large leaves go to checker_ (BlockChecker::HandOverPays)
  std::unique_ptr<BlockStore> store_;
  BlockChecker checker_;
  bool deferred_ = false;   // the block last taken waits for its check
  std::string_view fromStream_;  // the block last taken, where the stream read it
  std::string reproduced_;  // a block read back from store_
  std::string identity_;    // a block under an identity CID
};

}  // namespace quillcast

#endif  // QUILLCAST_WALK_BLOCKS_H_
