/*
 * Gives a worker its members one by one, either from ring slots shared among threads or straight
 * from the source. RingCursor moves through slots with Take, cuts their data at piece boundaries
 * in Unread, and settles the member in hand with the sequencer before it takes another. Its first
 * failure stays in failed_ and is returned by later reads and calls of Next. DirectCursor needs no
 * turns and only fills whole pieces.
 */
#include "retrieve/member_cursor.h"

#include <algorithm>
#include <cstring>

#include "retrieve/buffer_ring.h"
#include "retrieve/sequencer.h"

namespace quillcast::pipeline {

bool RingCursor::Take(bool ownData) {
  std::size_t member = 0;
  // Once the run is over the ring is closed, and the take fails.
  sequencer_.Over();
  current_ = ring_.Take(worker_, ownData, current_, member);
  offset_ = 0;
  if (current_ == nullptr) {
    // The ring closes once the run is over, or once every worker has
    // returned, which this one has not.
    failed_ = sequencer_.Outcome();
    return false;
  }
  // Further slots of the member in hand leave its index alone.
  if (!ownData) index_ = member;
  if (current_->kind == Slot::Kind::kFailure) {
    failed_ = current_->error;
    // With no member held, Returned counts this failure at index_ itself, not one past it.
    holding_ = false;
    return false;
  }
  return true;
}

Error RingCursor::Next(Member& member, bool& end) {
  end = false;
  if (failed_) return failed_;
  if (ended_) {
    end = true;
    return {};
  }
  if (holding_) {
    // Passes over unread data, slot by slot, up to the member's last.
    while (!current_->last) {
      if (!Take(true)) return failed_;
    }
    // A member without effects is handed over too, or later members would wait for it.
    if (!handedOver_ && (failed_ = HandOver(nullptr))) return failed_;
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
  // With a window of 4, member 6 waits until 6 + 1 - 4 = 3 members are done. The test keeps the
  // unsigned subtraction from wrapping.
  if (index_ >= window_) {
    if ((failed_ = sequencer_.WaitUntilDone(worker_, index_ + 1 - window_))) return failed_;
  }
  // The slot stays this worker's until its next call, so moving out is safe.
  member = std::move(const_cast<Slot*>(current_)->member);
  return {};
}

bool RingCursor::Unread(std::size_t& offset, std::size_t& size) {
  while (offset_ == current_->size) {
    if (current_->last) {
      size = 0;
      return true;
    }
    if (!Take(true)) return false;
  }
  offset = offset_;
  // At offset 5000 this gives at most 4096 - 904 = 3192 bytes, up to 8192.
  size = std::min(current_->size - offset_, kPiece - offset_ % kPiece);
  return true;
}

Error RingCursor::NextPiece(std::span<const char>& piece) {
  piece = {};
  if (failed_) return failed_;
  if (!holding_) return {};
  std::size_t offset = 0, size = 0;
  if (!Unread(offset, size)) return failed_;
  piece = std::span<const char>(current_->data + offset, size);
  offset_ += size;
  return {};
}

ReadResult RingCursor::ReadData(std::span<char> buf) {
  if (failed_) return {0, failed_};
  if (!holding_ || buf.empty()) return {};
  std::size_t offset = 0, size = 0;
  if (!Unread(offset, size)) return {0, failed_};
  size = std::min(size, buf.size());
  std::memcpy(buf.data(), current_->data + offset, size);
  offset_ += size;
  return {size, {}};
}

Error RingCursor::HandOver(std::function<Error()> effects) {
  if (!holding_ || handedOver_) return {};
  // Set before the call, so a failed hand-over is not tried again.
  handedOver_ = true;
  return sequencer_.HandOver(index_, std::move(effects));
}

Error RingCursor::WaitUntilDone(std::size_t count) { return sequencer_.WaitUntilDone(worker_, count); }

void RingCursor::Returned(Error returned) {
  if (returned) {
    // A failure at member 7 counts at 7, or at 8 once 7's effects were handed over.
    sequencer_.FailAt(index_ + (holding_ && handedOver_ ? 1 : 0), std::move(returned));
  } else {
    HandOver(nullptr);
  }
}

Error DirectCursor::Next(Member& member, bool& end) {
  Error e = source_.Next(member, end);
  // The end or a failure leaves the index unchanged.
  if (!e && !end) index_ = taken_++;
  return e;
}

Error DirectCursor::NextPiece(std::span<const char>& piece) {
  piece = {};
  if (!piece_) piece_.reset(new char[kPiece]);
  std::size_t filled = 0;
  // The source may return short reads, so they are gathered until the piece is whole or the data
  // ends.
  while (filled < kPiece) {
    ReadResult r = source_.ReadData(std::span<char>(piece_.get() + filled, kPiece - filled));
    if (r.error) return r.error;
    if (r.size == 0) break;
    filled += r.size;
  }
  piece = std::span<const char>(piece_.get(), filled);
  return {};
}

}  // namespace quillcast::pipeline
