/*
 * Passes buffers in stream order from one filler to several takers under one mutex, using running
 * counts that keep released_ <= taken_ <= published_ and pick a slot modulo the ring size. The
 * filler pairs each Acquire with a Publish and fills the slot in between without the lock, since
 * takers reach published slots only. A taker returns its previous slot in the Take that asks for
 * the next.
 */
#include "retrieve/buffer_ring.h"

#include <algorithm>
#include <chrono>

namespace quillcast::pipeline {

namespace {

constexpr std::size_t kNobody = SIZE_MAX;
constexpr auto kFillerPoll = std::chrono::milliseconds(20);

}  // namespace

// The ring can be larger than asked: 3 buffers for 4 takers become 6. arena_ is sized from slots_,
// so slots_ must stay declared before it.
BufferRing::BufferRing(std::size_t buffers, std::size_t bufferSize, std::size_t takers)
    : bufferSize_(bufferSize),
      slots_(std::max(buffers, takers + 2)),
      arena_(new char[slots_.size() * bufferSize]),
      takers_(takers),
      owner_(kNobody) {
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].data = arena_.get() + i * bufferSize_;
}

Slot* BufferRing::Acquire(bool alone, const std::function<void()>& waiting) {
  std::unique_lock lock(mu_);
  const std::uint64_t room = alone ? 0 : slots_.size() - 1;
  fillerRoom_ = room;
  while (!closed_ && published_ - released_ > room) FillerWait(lock, waiting);
  if (closed_) return nullptr;
  // kind keeps its value from the slot's last use, so the filler must set it before Publish.
  Slot& slot = slots_[published_ % slots_.size()];
  slot.member = Member();
  slot.error = Error();
  slot.size = 0;
  slot.last = false;
  slot.released = false;
  return &slot;
}

void BufferRing::Publish() {
  std::lock_guard lock(mu_);
  ++published_;
  WakeTakers();
}

void BufferRing::AwaitClosed(const std::function<void()>& waiting) {
  std::unique_lock lock(mu_);
  fillerRoom_ = 0;
  while (!closed_) FillerWait(lock, waiting);
}

void BufferRing::FillerWait(std::unique_lock<std::mutex>& lock, const std::function<void()>& waiting) {
  fillerWaiting_ = true;
  fillerCv_.wait_for(lock, kFillerPoll);
  fillerWaiting_ = false;
  if (closed_ || !waiting) return;
  // waiting may call Close, which locks mu_ itself and would deadlock if it were still held.
  lock.unlock();
  waiting();
  lock.lock();
}

const Slot* BufferRing::Take(std::size_t taker, bool ownData, const Slot* done, std::size_t& member) {
  std::unique_lock lock(mu_);
  Release(done);
  Taker& me = takers_[taker];
  me.wants = ownData ? Taker::kOwnData : Taker::kMember;
  while (!closed_ && !CanTake(taker)) me.cv.wait(lock);
  me.wants = Taker::kNothing;
  if (closed_) return nullptr;
  Slot& slot = slots_[taken_ % slots_.size()];
  member = members_;
  if (slot.kind == Slot::Kind::kEnd || slot.kind == Slot::Kind::kFailure) {
    // A failure can cut a member short; with its owner left set, takers waiting for a new member
    // would never reach this slot.
    owner_ = kNobody;
    WakeTakers();
    return &slot;
  }
  ++taken_;
  if (slot.kind == Slot::Kind::kMember) ++members_;
  owner_ = slot.last ? kNobody : taker;
  WakeTakers();
  return &slot;
}

void BufferRing::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  fillerCv_.notify_one();
  for (Taker& t : takers_) t.cv.notify_one();
}

void BufferRing::Release(const Slot* done) {
  if (done == nullptr) return;
  // Takers finish out of order: if slot 1 is released before slot 0, released_ stays 0, then moves
  // to 2. Stopping at taken_ keeps flags from an earlier lap from counting.
  const_cast<Slot*>(done)->released = true;
  while (released_ < taken_ && slots_[released_ % slots_.size()].released) ++released_;
  // Waking the filler for every slot would cost a wake-up per small
  // member; half a ring of room lets it fill several in one go.
  if (fillerWaiting_ && published_ - released_ <= std::min<std::uint64_t>(fillerRoom_, slots_.size() / 2)) {
    fillerCv_.notify_one();
  }
}

bool BufferRing::CanTake(std::size_t taker) const {
  switch (takers_[taker].wants) {
    case Taker::kOwnData:
      // owner_ is not checked here, so only the taker holding an unfinished member may ask for own
      // data.
      return taken_ < published_;
    case Taker::kMember:
      return owner_ == kNobody && taken_ < published_;
    case Taker::kNothing:
      break;
  }
  return false;
}

// Wakes each waiting taker that can now go on; a new member wakes one, the
// end or a failure all.
void BufferRing::WakeTakers() {
  const bool inPlace = taken_ < published_ && (slots_[taken_ % slots_.size()].kind == Slot::Kind::kEnd ||
                                               slots_[taken_ % slots_.size()].kind == Slot::Kind::kFailure);
  bool memberWoken = false;
  for (std::size_t t = 0; t < takers_.size(); ++t) {
    if (takers_[t].wants == Taker::kNothing || !CanTake(t)) continue;
    if (takers_[t].wants == Taker::kMember && !inPlace) {
      // One taker can own the new member; its Take then wakes the next if more can be taken.
      if (memberWoken) continue;
      memberWoken = true;
    }
    takers_[t].cv.notify_one();
  }
}

}  // namespace quillcast::pipeline
