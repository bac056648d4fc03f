/*
 * Hashes blocks on a second thread while the caller goes on using copies of them. Take fills a
 * slot and queues its index, Run hashes the slots in that order, and Settle waits for the queue to
 * drain and gives the first mismatch. One mutex guards the queue and flags, and one condition
 * variable serves all the waits, hence notify_all throughout.
 */
#include "retrieve/block_checker.h"

#include <sched.h>

#include <algorithm>

#include "ipfs/multihash.h"

namespace quillcast {

bool BlockChecker::HandOverPays() {
  cpu_set_t set;
  // Counts the processors this process may run on, not those of the machine; a failed call gives
  // false.
  return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 2;
}

BlockChecker::~BlockChecker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.Join();
}

bool BlockChecker::Take(const Cid& cid, std::string_view block, std::string_view& copy) {
  std::size_t at = 0;
  {
    std::unique_lock lock(mu_);
    if (cannotStart_) return false;
    if (!started_) {
      slots_.reserve(kSlots);  // the thread reads slots while more are added
      if (!thread_.Start([this] { Run(); })) {
        cannotStart_ = true;
        return false;
      }
      started_ = true;
    }
    // Ends the caller's hold on the previous copy, so its slot is free again once it has been
    // checked.
    if (held_ != SIZE_MAX) slots_[held_].held = false;
    held_ = SIZE_MAX;
    auto isFree = [](const Slot& s) { return s.free(); };
    cv_.wait(lock, [&] {
      return slots_.size() < kSlots || std::any_of(slots_.begin(), slots_.end(), isFree);
    });
    auto free = std::find_if(slots_.begin(), slots_.end(), isFree);
    if (free == slots_.end()) {
      slots_.emplace_back();
      free = slots_.end() - 1;
    }
    at = static_cast<std::size_t>(free - slots_.begin());
    free->held = true;
    held_ = at;
  }
  // The slot is this thread's alone until it is queued.
  Slot& slot = slots_[at];
  slot.cid = cid;
  slot.bytes.assign(block);
  {
    std::lock_guard lock(mu_);
    slot.queued = true;
    queue_.push_back(at);
  }
  cv_.notify_all();
  copy = slot.bytes;
  return true;
}

std::optional<Cid> BlockChecker::Settle() {
  std::unique_lock lock(mu_);
  // Run takes an index off the queue before hashing, so an empty queue alone would not mean the
  // last block is checked.
  cv_.wait(lock, [this] { return queue_.empty() && !checking_; });
  return failed_;
}

void BlockChecker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Reached with stop_ set and nothing queued: blocks still queued at destruction are worked off
    // first.
    if (queue_.empty()) return;
    const std::size_t at = queue_.front();
    queue_.erase(queue_.begin());
    checking_ = true;
    // Later slots are passed over as ok, so failed_ keeps the first mismatch.
    const bool skip = failed_.has_value();
    lock.unlock();
    Slot& slot = slots_[at];
    const bool ok = skip || HashMatches(slot.cid.hash, slot.bytes);
    lock.lock();
    checking_ = false;
    // The CID is copied before queued is cleared, since after that Take may refill the slot.
    if (!ok) failed_ = slot.cid;
    slot.queued = false;
    cv_.notify_all();
  }
}

}  // namespace quillcast
