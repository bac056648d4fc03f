#include "pipeline.h"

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
// more of the current member's data, or the stream's end, or its failure.
struct Slot {
  enum class Kind { kMember, kData, kEnd, kFailure };
  Kind kind = Kind::kEnd;
  tar::Entry entry;  // kMember
  Error error;       // kFailure
  char* data = nullptr;
  std::size_t size = 0;  // data bytes held
  bool last = false;     // the member's data ends in this slot
};

// A ring of slots with one filler (the receiving thread) and one taker (the
// worker). `published_`, `taken_` and `released_` count slots from the
// start of the run: the filler owns the slots from published_ until
// released_ + size, the worker the one it took last until it takes the next.
class Queue {
 public:
  explicit Queue(const Options& options)
      : bufferSize_(options.bufferSize),
        interruption_(options.interruption),
        slots_(std::max<std::size_t>(options.buffers, 2)),
        arena_(new char[slots_.size() * bufferSize_]) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].data = arena_.get() + i * bufferSize_;
  }

  std::size_t bufferSize() const { return bufferSize_; }

  // The next slot to fill, emptied; nullptr once the worker has finished or
  // the work is interrupted. `needEmpty` waits for an empty queue first.
  Slot* Acquire(bool needEmpty) {
    std::unique_lock lock(mu_);
    const std::uint64_t room = needEmpty ? 0 : slots_.size() - 1;
    while (!finished_ && !Interrupted(lock) && published_ - released_ > room) {
      fillerNeeds_ = room;
      fillerWaiting_ = true;
      Wait(fillerCv_, lock);
      fillerWaiting_ = false;
    }
    if (finished_ || interrupted_) return nullptr;
    Slot& slot = slots_[published_ % slots_.size()];
    slot.entry = tar::Entry();
    slot.error = Error();
    slot.size = 0;
    slot.last = false;
    return &slot;
  }

  // Hands the slot Acquire gave over to the worker.
  void Publish() {
    std::lock_guard lock(mu_);
    ++published_;
    if (takerWaiting_) takerCv_.notify_one();
  }

  // Gives back the slot taken last and waits for the next one; nullptr,
  // with `why` set, once the work is interrupted.
  const Slot* Take(Error& why) {
    std::unique_lock lock(mu_);
    released_ = taken_;
    // Waking the filler for every slot would cost a wake-up per small
    // member; half a queue of room lets it fill several in one go.
    if (fillerWaiting_ && published_ - released_ <= std::min<std::uint64_t>(fillerNeeds_, slots_.size() / 2)) {
      fillerCv_.notify_one();
    }
    while (!Interrupted(lock) && taken_ == published_) {
      takerWaiting_ = true;
      Wait(takerCv_, lock);
      takerWaiting_ = false;
    }
    if (interrupted_) {
      why = interrupted_;
      return nullptr;
    }
    return &slots_[taken_++ % slots_.size()];
  }

  // The worker is done: the filler stops at its next slot.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    fillerCv_.notify_one();
  }

 private:
  // Whether the work is interrupted, asking `interruption_` while it is not.
  bool Interrupted(std::unique_lock<std::mutex>& lock) {
    if (interrupted_) return true;
    if (!interruption_) return false;
    lock.unlock();
    Error why = interruption_();
    lock.lock();
    if (why && !interrupted_) {
      interrupted_ = std::move(why);
      fillerCv_.notify_one();
      takerCv_.notify_one();
    }
    return static_cast<bool>(interrupted_);
  }

  // With an interruption to watch for, waiting never lasts long.
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
    if (interruption_) {
      cv.wait_for(lock, std::chrono::milliseconds(20));
    } else {
      cv.wait(lock);
    }
  }

  const std::size_t bufferSize_;
  const std::function<Error()> interruption_;
  std::vector<Slot> slots_;
  std::unique_ptr<char[]> arena_;

  std::mutex mu_;
  std::condition_variable fillerCv_, takerCv_;
  std::uint64_t published_ = 0, taken_ = 0, released_ = 0;
  std::uint64_t fillerNeeds_ = 0;  // the most slots in use that lets the filler go on
  bool fillerWaiting_ = false, takerWaiting_ = false;
  bool finished_ = false;
  Error interrupted_;
};

namespace {

// Reads the member's data into `slot` a piece at a time until the slot is
// full or the data is done; `left` counts the bytes still to come.
Error Fill(tar::Reader& reader, Slot& slot, std::size_t capacity, std::uint64_t& left) {
  while (left > 0 && slot.size < capacity) {
    // A piece cut short by the network is completed before the next begins.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece - slot.size % kPiece));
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
// until the end, a failure, or the worker no longer wants any.
void Receive(tar::Reader& reader, Queue& queue) {
  for (;;) {
    tar::Entry entry;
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

bool Members::Advance() {
  Error why;
  current_ = queue_->Take(why);
  offset_ = 0;
  if (current_ == nullptr) {
    failed_ = std::move(why);
    return false;
  }
  if (current_->kind == Slot::Kind::kFailure) {
    failed_ = current_->error;
    return false;
  }
  return true;
}

Error Members::Next(tar::Entry& entry, bool& end) {
  if (direct_ != nullptr) return direct_->Next(entry, end);
  end = false;
  if (failed_) return failed_;
  if (ended_) {
    end = true;
    return {};
  }
  // Data slots here are the rest of a member the caller did not read.
  do {
    if (!Advance()) return failed_;
  } while (current_->kind == Slot::Kind::kData);
  if (current_->kind == Slot::Kind::kEnd) {
    ended_ = true;
    end = true;
    current_ = nullptr;
    return {};
  }
  // The slot stays the worker's until its next call, so moving out is safe.
  entry = std::move(const_cast<Slot*>(current_)->entry);
  return {};
}

ReadResult Members::ReadData(std::span<char> buf) {
  if (direct_ != nullptr) return direct_->ReadData(buf);
  if (failed_) return {0, failed_};
  if (current_ == nullptr || buf.empty()) return {};
  while (offset_ == current_->size) {
    if (current_->last) return {};
    if (!Advance()) return {0, failed_};
  }
  const std::size_t n = std::min({buf.size(), current_->size - offset_, kPiece - offset_ % kPiece});
  std::memcpy(buf.data(), current_->data + offset_, n);
  offset_ += n;
  return {n, {}};
}

Error Run(tar::Reader& reader, const std::function<Error(Members&)>& apply, const Options& options) {
  Queue queue(options);
  Error result;
  std::thread worker;
  try {
    worker = std::thread([&] {
      Members members(&queue, nullptr);
      result = apply(members);
      queue.Finish();
    });
  } catch (const std::system_error&) {
    Members members(nullptr, &reader);
    return apply(members);
  }
  Receive(reader, queue);
  worker.join();
  return result;
}

}  // namespace quillcast::pipeline
