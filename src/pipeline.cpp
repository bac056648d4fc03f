#include "pipeline.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillcast::pipeline {

// One buffer of the queue: a member's header with the first of its data, or
// more of the member's data, or the stream's end, or its failure.
struct Slot {
  enum class Kind { kMember, kData, kEnd, kFailure };
  Kind kind = Kind::kEnd;
  Member entry;  // kMember
  Error error;       // kFailure
  char* data = nullptr;
  std::size_t size = 0;   // data bytes held
  bool last = false;      // the member's data ends in this slot
  bool released = false;  // its worker is done with it
};

namespace {

constexpr std::size_t kNobody = SIZE_MAX;
// More workers than this gained nothing on a tree of small files: they
// wait on each other in the file system.
constexpr std::size_t kMostWorkers = 3;
constexpr auto kInterruptionPoll = std::chrono::milliseconds(20);
// How many members may be taken beyond the last one finished: each may hold
// an open file until its turn.
constexpr std::size_t kAhead = 64;

std::size_t WorkersFor(const Options& options) {
  if (options.workers > 0) return options.workers;
  cpu_set_t set;
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(cpus, 1, kMostWorkers);
}

}  // namespace

// A ring of slots with one filler (the receiving thread) and several takers
// (the workers). Counts run from the start of the run: slots are published
// up to `published_`, taken in stream order up to `taken_`, and reused once
// every slot before them is released too (`released_`). The member whose
// data is still coming belongs to `owner_`: until its last slot is taken,
// only that worker takes, so each member's slots go to one worker.
class Queue {
 public:
  Queue(const Options& options, std::size_t workers)
      : bufferSize_(options.bufferSize),
        interruption_(options.interruption),
        slots_(std::max(options.buffers, workers + 2)),
        arena_(new char[slots_.size() * bufferSize_]),
        waits_(workers),
        effects_(kAhead),
        ready_(kAhead, false) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].data = arena_.get() + i * bufferSize_;
  }

  std::size_t bufferSize() const { return bufferSize_; }

  // ---- the filler

  // The next slot to fill, emptied; nullptr once the run is over or every
  // worker has returned. `needEmpty` waits until no slot is in use.
  Slot* Acquire(bool needEmpty) {
    std::unique_lock lock(mu_);
    const std::uint64_t room = needEmpty ? 0 : slots_.size() - 1;
    fillerNeeds_ = room;
    while (!Over(lock) && published_ - released_ > room) {
      fillerWaiting_ = true;
      Wait(fillerCv_, lock);
      fillerWaiting_ = false;
    }
    if (over_) return nullptr;
    Slot& slot = slots_[published_ % slots_.size()];
    slot.entry = Member();
    slot.error = Error();
    slot.size = 0;
    slot.last = false;
    slot.released = false;
    return &slot;
  }

  // Hands the slot Acquire gave over to the workers.
  void Publish() {
    std::lock_guard lock(mu_);
    ++published_;
    WakeReady();
  }

  // ---- the workers

  // Releases `done` (if any) and takes the next slot: of the worker's own
  // member when `ownData`, else a new member, the end or a failure, setting
  // `index` to its place among the members. nullptr, with `why` set, once
  // the run is over.
  const Slot* Take(std::size_t worker, bool ownData, const Slot* done, std::size_t& index, Error& why) {
    std::unique_lock lock(mu_);
    Release(done);
    Waiting& wait = waits_[worker];
    wait.kind = ownData ? Waiting::kOwnData : Waiting::kMember;
    while (!Over(lock) && !CanProceed(worker)) Wait(wait.cv, lock);
    wait.kind = Waiting::kNone;
    if (over_) {
      why = failure_;
      return nullptr;
    }
    Slot& slot = slots_[taken_ % slots_.size()];
    index = members_;
    // The end stays in place for every worker to take; a failure goes to
    // one, and the others wait for it to count.
    if (slot.kind == Slot::Kind::kEnd) {
      WakeReady();
      return &slot;
    }
    ++taken_;
    if (slot.kind == Slot::Kind::kMember) ++members_;
    const bool memberGoesOn = slot.kind == Slot::Kind::kMember || slot.kind == Slot::Kind::kData;
    owner_ = memberGoesOn && !slot.last ? worker : kNobody;
    if (!memberGoesOn) failureTaken_ = true;
    WakeReady();
    return &slot;
  }

  // Waits until the first `count` members are finished.
  Error WaitFinished(std::size_t worker, std::size_t count) {
    std::unique_lock lock(mu_);
    Waiting& wait = waits_[worker];
    wait.kind = Waiting::kTurn;
    wait.turn = count;
    while (!Over(lock) && finished_ < count) Wait(wait.cv, lock);
    wait.kind = Waiting::kNone;
    return over_ ? failure_ : Error();
  }

  // Hands over member `index`'s effects and runs whatever is due.
  Error Finish(std::size_t index, std::function<Error()> effects) {
    std::unique_lock lock(mu_);
    if (over_) {
      lock.unlock();
      return Result();
    }
    const std::size_t at = index % effects_.size();
    effects_[at] = std::move(effects);
    ready_[at] = true;
    RunDue(lock);
    return over_ ? failure_ : Error();
  }

  // Counts `error`, met at stream place `index` (before the member of that
  // place), once every earlier member is finished, unless the run is over.
  void Fail(std::size_t index, Error error) {
    std::unique_lock lock(mu_);
    if (index < failureAt_) {
      failureAt_ = index;
      pendingFailure_ = std::move(error);
    }
    RunDue(lock);
  }

  void WorkerReturned() {
    std::lock_guard lock(mu_);
    if (++returned_ == waits_.size() && !over_) {
      over_ = true;
      fillerCv_.notify_one();
    }
  }

  Error Result() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  struct Waiting {
    enum Kind { kNone, kMember, kOwnData, kTurn } kind = kNone;
    std::size_t turn = 0;
    std::condition_variable cv;
  };

  void Release(const Slot* done) {
    if (done == nullptr) return;
    const_cast<Slot*>(done)->released = true;
    while (released_ < taken_ && slots_[released_ % slots_.size()].released) ++released_;
    // Waking the filler for every slot would cost a wake-up per small
    // member; half a queue of room lets it fill several in one go.
    if (fillerWaiting_ && published_ - released_ <= std::min<std::uint64_t>(fillerNeeds_, slots_.size() / 2)) {
      fillerCv_.notify_one();
    }
  }

  bool CanProceed(std::size_t worker) const {
    const Waiting& wait = waits_[worker];
    switch (wait.kind) {
      case Waiting::kOwnData:
        return taken_ < published_;
      case Waiting::kMember:
        return !failureTaken_ && owner_ == kNobody && taken_ < published_ && members_ < finished_ + kAhead;
      case Waiting::kTurn:
        return finished_ >= wait.turn;
      case Waiting::kNone:
        break;
    }
    return false;
  }

  // Wakes each waiting worker that can now go on; a new member wakes one,
  // the end all.
  void WakeReady() {
    bool memberWoken = false;
    const bool atEnd = taken_ < published_ && slots_[taken_ % slots_.size()].kind == Slot::Kind::kEnd;
    for (std::size_t w = 0; w < waits_.size(); ++w) {
      if (waits_[w].kind == Waiting::kNone || !CanProceed(w)) continue;
      if (waits_[w].kind == Waiting::kMember && !atEnd) {
        if (memberWoken) continue;
        memberWoken = true;
      }
      waits_[w].cv.notify_one();
    }
  }

  // Runs the handed-over effects whose turn has come, in stream order, on
  // this thread: whoever finds the next one due runs it and those after it,
  // so no worker waits for another to wake. Effects run without the lock.
  void RunDue(std::unique_lock<std::mutex>& lock) {
    if (running_) return;
    running_ = true;
    while (!over_) {
      if (failureAt_ <= finished_) {
        Stop(std::move(pendingFailure_));
        break;
      }
      const std::size_t at = finished_ % effects_.size();
      if (!ready_[at]) break;
      std::function<Error()> effects = std::move(effects_[at]);
      effects_[at] = nullptr;
      ready_[at] = false;
      lock.unlock();
      Error failed = effects ? effects() : Error();
      effects = nullptr;
      lock.lock();
      if (failed) {
        if (!over_) Stop(std::move(failed));
        break;
      }
      ++finished_;
      WakeReady();
      if (Over(lock)) break;
    }
    running_ = false;
  }

  void Stop(Error error) {
    failure_ = std::move(error);
    over_ = true;
    fillerCv_.notify_one();
    for (Waiting& wait : waits_) wait.cv.notify_one();
  }

  // Whether the run is over, asking `interruption_` while it is not.
  bool Over(std::unique_lock<std::mutex>& lock) {
    if (over_ || !interruption_) return over_;
    lock.unlock();
    Error why = interruption_();
    lock.lock();
    if (why && !over_) Stop(std::move(why));
    return over_;
  }

  // With an interruption to watch for, waiting never lasts long.
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
    if (interruption_) {
      cv.wait_for(lock, kInterruptionPoll);
    } else {
      cv.wait(lock);
    }
  }

  const std::size_t bufferSize_;
  const std::function<Error()> interruption_;
  std::vector<Slot> slots_;
  std::unique_ptr<char[]> arena_;

  std::mutex mu_;
  std::condition_variable fillerCv_;
  std::vector<Waiting> waits_;
  std::uint64_t published_ = 0, taken_ = 0, released_ = 0;
  std::uint64_t fillerNeeds_ = 0;  // the most slots in use that lets the filler go on
  bool fillerWaiting_ = false;
  std::size_t owner_ = kNobody;
  std::size_t members_ = 0;   // members taken
  std::size_t finished_ = 0;  // members finished, in stream order
  // Effects handed over and not yet run, by member place modulo their number,
  // which bounds how far workers may get ahead of the members finished.
  std::vector<std::function<Error()>> effects_;
  std::vector<bool> ready_;
  bool running_ = false;  // a worker is running due effects
  std::size_t failureAt_ = SIZE_MAX;
  Error pendingFailure_;
  bool failureTaken_ = false;  // the reader's failure went to a worker
  std::size_t returned_ = 0;  // workers that returned
  bool over_ = false;
  Error failure_;
};

namespace {

// Reads the member's data into `slot` a piece at a time until the slot is
// full or the data is done; `left` counts the bytes still to come.
Error Fill(MemberSource& reader, Slot& slot, std::size_t capacity, std::uint64_t& left) {
  while (left > 0 && slot.size < capacity) {
    // A piece cut short by the network is completed before the next begins.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece - slot.size % kPiece));
    ReadResult r = reader.ReadData(std::span<char>(slot.data + slot.size, want));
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

// The receiving side: parses the stream and fills slots in stream order
// until the end, a failure, or the end of the run.
void Receive(MemberSource& reader, Queue& queue) {
  for (;;) {
    Member entry;
    bool end = false;
    Error failure = reader.Next(entry, end);
    const bool longNames = !failure && !end && entry.name.size() + entry.linkname.size() > queue.bufferSize();
    Slot* slot = queue.Acquire(longNames);
    if (slot == nullptr) return;
    if (failure || end) {
      slot->kind = failure ? Slot::Kind::kFailure : Slot::Kind::kEnd;
      slot->error = std::move(failure);
      queue.Publish();
      return;
    }
    slot->kind = Slot::Kind::kMember;
    slot->entry = std::move(entry);
    std::uint64_t left = slot->entry.size;
    for (;;) {
      failure = Fill(reader, *slot, queue.bufferSize(), left);
      slot->last = !failure && left == 0;
      queue.Publish();
      if (slot->last) break;
      slot = queue.Acquire(false);
      if (slot == nullptr) return;
      if (failure) {
        slot->kind = Slot::Kind::kFailure;
        slot->error = std::move(failure);
        queue.Publish();
        return;
      }
      slot->kind = Slot::Kind::kData;
    }
  }
}

}  // namespace

// Takes the next slot; false, with failed_ set, at a failure.
bool Members::Take(bool ownData) {
  Error why;
  std::size_t index = 0;
  current_ = queue_->Take(worker_, ownData, current_, index, why);
  offset_ = 0;
  if (current_ == nullptr) {
    failed_ = std::move(why);
    return false;
  }
  if (!ownData) index_ = index;
  if (current_->kind == Slot::Kind::kFailure) {
    failed_ = current_->error;
    holding_ = false;
    return false;
  }
  return true;
}

Error Members::Next(Member& entry, bool& end) {
  end = false;
  if (direct_ != nullptr) {
    Error e = direct_->Next(entry, end);
    if (!e && !end) index_ = directCount_++;
    return e;
  }
  if (failed_) return failed_;
  if (ended_) {
    end = true;
    return {};
  }
  if (holding_) {
    while (!current_->last) {
      if (!Take(true)) return failed_;
    }
    if ((failed_ = Finish(nullptr))) return failed_;
  }
  if (!Take(false)) return failed_;
  if (current_->kind == Slot::Kind::kEnd) {
    ended_ = true;
    end = true;
    holding_ = false;
    return {};
  }
  holding_ = true;
  handedOver_ = false;
  // The slot stays this worker's until its next call, so moving out is safe.
  entry = std::move(const_cast<Slot*>(current_)->entry);
  return {};
}

Error Members::NextPiece(std::span<const char>& piece) {
  piece = {};
  if (direct_ != nullptr) {
    if (!directPiece_) directPiece_.reset(new char[kPiece]);
    std::size_t filled = 0;
    while (filled < kPiece) {
      ReadResult r = direct_->ReadData(std::span<char>(directPiece_.get() + filled, kPiece - filled));
      if (r.error) return r.error;
      if (r.size == 0) break;
      filled += r.size;
    }
    piece = std::span<const char>(directPiece_.get(), filled);
    return {};
  }
  if (failed_) return failed_;
  if (!holding_) return {};
  while (offset_ == current_->size) {
    if (current_->last) return {};
    if (!Take(true)) return failed_;
  }
  const std::size_t n = std::min(current_->size - offset_, kPiece - offset_ % kPiece);
  piece = std::span<const char>(current_->data + offset_, n);
  offset_ += n;
  return {};
}

Error Members::Finish(std::function<Error()> effects) {
  if (direct_ != nullptr) return effects ? effects() : Error();
  if (!holding_ || handedOver_) return {};
  handedOver_ = true;
  return queue_->Finish(index_, std::move(effects));
}

ReadResult Members::ReadData(std::span<char> buf) {
  if (direct_ != nullptr) return direct_->ReadData(buf);
  if (failed_) return {0, failed_};
  if (!holding_ || buf.empty()) return {};
  while (offset_ == current_->size) {
    if (current_->last) return {};
    if (!Take(true)) return {0, failed_};
  }
  const std::size_t n = std::min({buf.size(), current_->size - offset_, kPiece - offset_ % kPiece});
  std::memcpy(buf.data(), current_->data + offset_, n);
  offset_ += n;
  return {n, {}};
}

Error Members::WaitUntilFinished(std::size_t count) {
  if (direct_ != nullptr) return {};
  return queue_->WaitFinished(worker_, count);
}

Error Run(MemberSource& reader, const std::function<Error(Members&)>& apply, const Options& options) {
  const std::size_t workers = WorkersFor(options);
  Queue queue(options, workers);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back([&queue, &apply, w] {
        Members members(&queue, w, nullptr);
        Error error = apply(members);
        if (error) {
          // A failure after the member in hand was handed over belongs
          // after it.
          queue.Fail(members.index_ + (members.holding_ && members.handedOver_ ? 1 : 0), std::move(error));
        } else {
          members.Finish(nullptr);
        }
        queue.WorkerReturned();
      });
    } catch (const std::system_error&) {
      // Fewer workers do the same work; none at all, this thread does it.
      if (w == 0) {
        Members members(nullptr, 0, &reader);
        return apply(members);
      }
      for (std::size_t rest = w; rest < workers; ++rest) queue.WorkerReturned();
      break;
    }
  }
  Receive(reader, queue);
  for (std::thread& t : threads) t.join();
  return queue.Result();
}

}  // namespace quillcast::pipeline
