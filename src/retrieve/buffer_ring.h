// The ring of buffers between the retrieval's receiving thread and its
// workers: one filler puts a stream of archive members into buffers
// allocated once for the whole run, and several takers take them out in
// stream order, all the buffers of one member going to one taker. Memory
// stays flat whatever the stream holds, and the filler waits while the ring
// is full, so receiving never gets further ahead of the writing than the
// ring holds.
#ifndef QUILLCAST_BUFFER_RING_H_
#define QUILLCAST_BUFFER_RING_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "retrieve/member_source.h"
#include "quillcast/error.h"

namespace quillcast::pipeline {

// One buffer of the ring: a member's header with the first of its data, or
// more of the member's data, or the stream's end, or its failure.
struct Slot {
  enum class Kind { kMember, kData, kEnd, kFailure };
  Kind kind = Kind::kEnd;
  Member member;  // kMember
  Error error;    // kFailure
  char* data = nullptr;
  std::size_t size = 0;   // data bytes held
  bool last = false;      // the member's data ends in this slot
  bool released = false;  // its taker is done with it
};

class BufferRing {
 public:
  // `buffers` buffers (at least takers + 2, so that every taker can hold
  // one while the filler fills another) of `bufferSize` bytes each, for
  // `takers` takers numbered from 0.
  BufferRing(std::size_t buffers, std::size_t bufferSize, std::size_t takers);
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  std::size_t bufferSize() const { return bufferSize_; }

  // ---- The filler (one thread)

  // The next slot to fill, emptied, once there is room for it; with
  // `alone`, once no other slot is in use. While it waits, `waiting` is
  // called at least every 20 ms, without the ring's lock (it may close the
  // ring). nullptr once the ring is closed.
  Slot* Acquire(bool alone, const std::function<void()>& waiting);

  // Hands the slot Acquire gave over to the takers.
  void Publish();

  // Waits until the ring is closed, calling `waiting` as Acquire does.
  void AwaitClosed(const std::function<void()>& waiting);

  // ---- The takers

  // Gives back `done` (may be nullptr) and takes the next slot: with
  // `ownData`, the next of the slots of the member the taker holds; else
  // the first slot of a new member, or the stream's end or failure, which
  // stay in place for every taker to take. `member` is set to the member's
  // place in the stream, from 0 (for the end or a failure: the place of the
  // member that would have come next). nullptr once the ring is closed.
  const Slot* Take(std::size_t taker, bool ownData, const Slot* done, std::size_t& member);

  // ---- Any thread

  // Ends every wait; from now on Acquire and Take give nullptr.
  void Close();

 private:
  struct Taker {
    enum Wants { kNothing, kMember, kOwnData } wants = kNothing;
    std::condition_variable cv;
  };

  void Release(const Slot* done);
  bool CanTake(std::size_t taker) const;
  void WakeTakers();
  // One wait on the filler's side of at most 20 ms, then `waiting` unless
  // the ring is closed.
  void FillerWait(std::unique_lock<std::mutex>& lock, const std::function<void()>& waiting);

  const std::size_t bufferSize_;
  std::vector<Slot> slots_;
  std::unique_ptr<char[]> arena_;

  std::mutex mu_;
  std::condition_variable fillerCv_;
  std::vector<Taker> takers_;
  // Counts from the start of the run: slots are published up to
  // `published_`, taken in stream order up to `taken_` (the end and a
  // failure, which stay in place, are never counted), and reused once every
  // slot before them is released too (`released_`).
  std::uint64_t published_ = 0, taken_ = 0, released_ = 0;
  std::uint64_t fillerRoom_ = 0;  // the most slots in use that lets the waiting filler go on
  bool fillerWaiting_ = false;
  // The taker of the member whose data is still coming: until its last
  // slot is taken, only that taker takes.
  std::size_t owner_;
  std::size_t members_ = 0;  // members taken
  bool closed_ = false;
};

}  // namespace quillcast::pipeline

#endif  // QUILLCAST_BUFFER_RING_H_
