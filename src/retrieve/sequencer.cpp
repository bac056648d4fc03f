/*
 * Keeps handed-over work in a circular table, one slot per member place, and runs it strictly by
 * place although it arrives in any order. One mutex guards the shared state. The thread that finds
 * the next slot filled becomes the single runner, and threads that arrive meanwhile leave their
 * work in the table for it. The run ends at most once, through End; the call that ended it carries
 * an endedHere flag to Ended, which releases the lock before the callback fires.
 */
#include "retrieve/sequencer.h"

#include <chrono>

namespace quillcast::pipeline {

namespace {
constexpr auto kInterruptionPoll = std::chrono::milliseconds(20);
}  // namespace

Sequencer::Sequencer(std::size_t window, std::size_t waiters, std::function<Error()> interruption,
                     std::function<void()> over)
    : interruption_(std::move(interruption)),
      over_(std::move(over)),
      waiters_(waiters),
      effects_(window),
      ready_(window, false) {}

Error Sequencer::HandOver(std::size_t index, std::function<Error()> effects) {
  std::unique_lock lock(mu_);
  bool endedHere = Interrupted(lock);
  if (!ended_) {
    // The window keeps pending places apart: with 64 slots, place 70 uses slot 6, which is free
    // again because place 6 must be done before 70 may be handed over.
    const std::size_t at = index % effects_.size();
    effects_[at] = std::move(effects);
    ready_[at] = true;
    endedHere = RunDue(lock);
  }
  Error outcome = failure_;
  Ended(lock, endedHere);
  return outcome;
}

void Sequencer::FailAt(std::size_t index, Error error) {
  std::unique_lock lock(mu_);
  // Only the earliest failure is kept; a call for the same or a higher place changes nothing.
  if (index < failureAt_) {
    failureAt_ = index;
    pendingFailure_ = std::move(error);
  }
  Ended(lock, RunDue(lock));
}

bool Sequencer::Over() {
  Error why = interruption_ ? interruption_() : Error();
  std::unique_lock lock(mu_);
  const bool endedHere = why && End(std::move(why));
  const bool over = ended_;
  Ended(lock, endedHere);
  return over;
}

Error Sequencer::WaitUntilDone(std::size_t waiter, std::size_t count) {
  std::unique_lock lock(mu_);
  Waiter& me = waiters_[waiter];
  me.count = count;
  bool endedHere = Interrupted(lock);
  while (!ended_ && done_ < count) {
    // With an interruption to watch for, waiting never lasts long.
    if (interruption_) {
      me.cv.wait_for(lock, kInterruptionPoll);
      endedHere = Interrupted(lock);
    } else {
      me.cv.wait(lock);
    }
  }
  me.count = 0;
  Error outcome = ended_ ? failure_ : Error();
  Ended(lock, endedHere);
  return outcome;
}

Error Sequencer::Outcome() {
  std::lock_guard lock(mu_);
  return failure_;
}

// Whoever finds the next member due runs its effects and those after it, so
// no thread waits for another to wake. Effects run without the lock.
bool Sequencer::RunDue(std::unique_lock<std::mutex>& lock) {
  // The running thread looks at the table again under the lock after each effect, so work left by
  // a thread that returns here is still picked up.
  if (running_) return false;
  running_ = true;
  bool endedHere = false;
  while (!ended_) {
    if (failureAt_ <= done_) {
      endedHere = End(std::move(pendingFailure_));
      break;
    }
    const std::size_t at = done_ % effects_.size();
    if (!ready_[at]) break;
    std::function<Error()> effects = std::move(effects_[at]);
    effects_[at] = nullptr;
    ready_[at] = false;
    lock.unlock();
    Error failed = effects ? effects() : Error();
    // Whatever the effects captured is destroyed here, while the lock is not held.
    effects = nullptr;
    lock.lock();
    if (failed) {
      endedHere = End(std::move(failed));
      break;
    }
    ++done_;
    WakeWaiters();
    if ((endedHere = Interrupted(lock))) break;
  }
  running_ = false;
  return endedHere;
}

bool Sequencer::Interrupted(std::unique_lock<std::mutex>& lock) {
  if (ended_ || !interruption_) return false;
  lock.unlock();
  Error why = interruption_();
  lock.lock();
  return why && End(std::move(why));
}

bool Sequencer::End(Error error) {
  if (ended_) return false;
  ended_ = true;
  failure_ = std::move(error);
  for (Waiter& w : waiters_) w.cv.notify_one();
  return true;
}

void Sequencer::WakeWaiters() {
  for (Waiter& w : waiters_) {
    if (w.count != 0 && done_ >= w.count) w.cv.notify_one();
  }
}

void Sequencer::Ended(std::unique_lock<std::mutex>& lock, bool endedHere) {
  lock.unlock();
  if (endedHere && over_) over_();
}

}  // namespace quillcast::pipeline
