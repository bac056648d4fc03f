#include "retrieve/walk_blocks.h"

#include "ipfs/multihash.h"

namespace quillcast {

WalkBlocks::WalkBlocks(AnswerStream& stream, const AnswerFaults& faults, Repeats repeats,
                       const std::string& keepDirectory)
    : stream_(stream), faults_(faults), repeats_(repeats), handOver_(BlockChecker::HandOverPays()) {
  if (repeats_ != Repeats::kSent) store_ = std::make_unique<BlockStore>(keepDirectory);
}

Error WalkBlocks::Take(const Cid& cid, std::string_view& block, bool mayDefer) {
  deferred_ = false;
  fromStream_ = {};
  if (Error err = CheckHashFunction(cid.hash)) return faults_.BrokenBlock(cid, err.message);
  if (cid.hash.code == kIdentity) {
    identity_ = cid.hash.digest;
    block = identity_;
    // The CID holds the block, yet a CAR writer may store it all the same,
    // where the walk meets it: taken when it holds those bytes.
    bool end = false;
    if (Error err = stream_.Section(end)) return err;
    if (!end && stream_.section() == cid && stream_.Take() != block) {
      return faults_.BrokenBlock(cid, "its bytes are not those its identity CID holds");
    }
    return {};
  }
  if (store_ && store_->Holds(cid.bytes)) {
    bool resent = false;
    if (repeats_ == Repeats::kUnstated) {
      bool end = false;
      if (Error err = stream_.Section(end)) return err;
      resent = !end && stream_.section() == cid;
    }
    if (!resent) {
      if (Error err = store_->Read(cid.bytes, reproduced_)) return err;
      if (!HashMatches(cid.hash, reproduced_)) {
        return faults_.BrokenBlock(cid, "the copy kept of it no longer hashes to its CID");
      }
      block = reproduced_;
      return {};
    }
  }
  return TakeFromStream(cid, block, mayDefer);
}

Error WalkBlocks::TakeFromStream(const Cid& cid, std::string_view& block, bool mayDefer) {
  bool end = false;
  if (Error err = stream_.Section(end)) return err;
  if (end) return faults_.Broken("the CAR ended before block " + CidText(cid));
  if (!(stream_.section() == cid)) {
    return faults_.Broken("block " + CidText(stream_.section()) + " came where block " + CidText(cid) + " was expected");
  }
  const std::string_view taken = stream_.Take();
  deferred_ = mayDefer && handOver_ && taken.size() >= BlockChecker::kSmallest &&
              taken.size() <= BlockChecker::kLargest && checker_.Take(cid, taken, block);
  if (!deferred_) {
    if (!HashMatches(cid.hash, taken)) return faults_.BrokenBlock(cid, "its bytes do not hash to its CID");
    block = taken;
    fromStream_ = taken;
  }
  if (store_) {
    if (Error err = store_->Keep(cid.bytes, block)) return err;
  }
  return {};
}

std::vector<char> WalkBlocks::Keep(std::string_view block) {
  // Below this a copy costs little and takes only what the block needs.
  constexpr std::size_t kInPlaceFrom = 64 * 1024;
  // A buffer grown for a much larger block would hold memory the frame does
  // not need, and count against the walk's bound: copied from then.
  if (block.size() >= kInPlaceFrom && block.data() == fromStream_.data() && block.size() == fromStream_.size() &&
      stream_.TakenCapacity() <= 2 * block.size()) {
    fromStream_ = {};
    return stream_.ReleaseTaken();
  }
  return std::vector<char>(block.begin(), block.end());
}

Error WalkBlocks::Settled() {
  std::optional<Cid> failed = checker_.Settle();
  if (failed) return faults_.BrokenBlock(*failed, "its bytes do not hash to its CID");
  return {};
}

}  // namespace quillcast
