#include "retrieve/pipeline.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/thread.h"
#include "retrieve/buffer_ring.h"
#include "retrieve/sequencer.h"

namespace quillcast::pipeline {

namespace {

// More workers than this gained nothing on a tree of small files: they
// wait on each other in the file system.
constexpr std::size_t kMostWorkers = 3;
// How many members may be taken beyond the first one not done: each may
// hold an open file until its turn.
constexpr std::size_t kAhead = 64;

std::size_t WorkersFor(const Options& options) {
  if (options.workers > 0) return options.workers;
  cpu_set_t set;
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(cpus, 1, kMostWorkers);
}

// Reads the member's data into `slot` a piece at a time until the slot is
// full or the data is done; `left` counts the bytes still to come.
Error Fill(MemberSource& source, Slot& slot, std::size_t capacity, std::uint64_t& left) {
  while (left > 0 && slot.size < capacity) {
    // A piece cut short by the network is completed before the next begins.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece - slot.size % kPiece));
    ReadResult r = source.ReadData(std::span<char>(slot.data + slot.size, want));
    if (r.error) return r.error;
    if (r.size == 0) {
      left = 0;
      break;
    }
    slot.size += r.size;
    left -= r.size;
  }
  return {};
}

// The receiving side, on the calling thread: parses the stream and fills
// the ring in stream order until the end, a failure, or the end of the run.
class Receiver {
 public:
  Receiver(MemberSource& source, BufferRing& ring, Sequencer& sequencer, const Options& options)
      : source_(source), ring_(ring), sequencer_(sequencer), options_(options), waiting_([this] { Waiting(); }) {}

  void Receive() {
    for (;;) {
      Member member;
      bool end = false;
      Error failure = source_.Next(member, end);
      const bool longNames = !failure && !end && member.name.size() + member.linkname.size() > ring_.bufferSize();
      Slot* slot = Acquire(longNames);
      if (slot == nullptr) return;
      if (failure || end) {
        slot->kind = failure ? Slot::Kind::kFailure : Slot::Kind::kEnd;
        slot->error = std::move(failure);
        ring_.Publish();
        return;
      }
      slot->kind = Slot::Kind::kMember;
      slot->member = std::move(member);
      std::uint64_t left = slot->member.size;
      for (;;) {
        failure = Fill(source_, *slot, ring_.bufferSize(), left);
        slot->last = !failure && left == 0;
        ring_.Publish();
        if (slot->last) break;
        slot = Acquire(false);
        if (slot == nullptr) return;
        if (failure) {
          slot->kind = Slot::Kind::kFailure;
          slot->error = std::move(failure);
          ring_.Publish();
          return;
        }
        slot->kind = Slot::Kind::kData;
      }
    }
  }

  // Once the stream is in the ring: waits for the workers to end.
  void AwaitWorkers() { ring_.AwaitClosed(waiting_); }

 private:
  Slot* Acquire(bool alone) {
    // Asked at every buffer: once over, the ring is closed.
    sequencer_.Over();
    return ring_.Acquire(alone, waiting_);
  }

  void Waiting() {
    if (sequencer_.Over()) return;
    if (options_.whileWaiting) options_.whileWaiting();
  }

  MemberSource& source_;
  BufferRing& ring_;
  Sequencer& sequencer_;
  const Options& options_;
  const std::function<void()> waiting_;
};

}  // namespace

Error Run(MemberSource& source, const std::function<Error(MemberCursor&)>& apply, const Options& options) {
  const std::size_t workers = WorkersFor(options);
  BufferRing ring(options.buffers, options.bufferSize, workers);
  Sequencer sequencer(kAhead, workers, options.interruption, [&ring, &options] {
    ring.Close();
    if (options.stopReading) options.stopReading();
  });
  // The ring closes once the last worker has returned, so the receiving
  // thread stops even where the workers stopped taking before the end.
  std::atomic<std::size_t> working{workers};
  auto returned = [&ring, &working](std::size_t count) {
    if (working.fetch_sub(count) == count) ring.Close();
  };
  std::vector<Thread> threads(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    const bool started = threads[w].Start([&ring, &sequencer, &apply, &returned, w] {
      RingCursor cursor(ring, sequencer, w, kAhead);
      cursor.Returned(apply(cursor));
      returned(1);
    });
    if (!started) {
      // Fewer workers do the same work; none at all, this thread does it.
      if (w == 0) {
        DirectCursor cursor(source);
        return apply(cursor);
      }
      returned(workers - w);
      break;
    }
  }
  Receiver receiver(source, ring, sequencer, options);
  receiver.Receive();
  receiver.AwaitWorkers();
  for (Thread& t : threads) t.Join();
  return sequencer.Outcome();
}

}  // namespace quillcast::pipeline
