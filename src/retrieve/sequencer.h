// The order of a retrieval's visible effects, and its outcome. The workers
// prepare members where nobody can see them, out of order and at once, and
// hand over what is left to do (giving a written file its name); the
// sequencer runs those effects in stream order, each once every earlier
// member's have run, on whichever worker's thread finds them due, so no
// worker waits for another to wake. The first failure in stream order
// decides the run: nothing runs for a member after it.
#ifndef QUILLCAST_SEQUENCER_H_
#define QUILLCAST_SEQUENCER_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "quillcast/error.h"

namespace quillcast::pipeline {

// A member is done once its handed-over effects have run, or once it was
// handed over with none.
class Sequencer {
 public:
  // Members at most `window` places past the first one not done may be
  // handed over; threads numbered from 0 to `waiters` - 1 may wait.
  // `interruption` (may be empty) returns a failure once the run is to stop
  // at once; it is asked at every hand-over, between effects, and at least
  // every 20 ms while a thread waits. `over` is called once, without the
  // lock, on the thread that ends the run with a failure (at once, so that
  // the receiving side stops too; it must not call back into the
  // sequencer).
  Sequencer(std::size_t window, std::size_t waiters, std::function<Error()> interruption,
            std::function<void()> over);
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Hands over member `index`'s effects (may be empty), to run once every
  // earlier member is done; whatever is due then runs on this thread,
  // later members' effects too. `index` must be below the first member not
  // done plus the window. A failure means the run is over: `effects` will
  // never run, and is dropped at the latest when the sequencer is.
  Error HandOver(std::size_t index, std::function<Error()> effects);

  // Counts `error` at stream place `index`, before member `index`'s
  // effects: once every earlier member is done, unless the run is over
  // first.
  void FailAt(std::size_t index, Error error);

  // Asks the interruption: true once the run is over, interrupted or
  // failed.
  bool Over();

  // Waits until the first `count` members are done. A failure means the
  // run is over (it failed at an earlier member, or was stopped).
  Error WaitUntilDone(std::size_t waiter, std::size_t count);

  // The failure that ended the run, or success while it has not failed.
  Error Outcome();

 private:
  struct Waiter {
    std::size_t count = 0;  // waiting for this many members done; 0: not waiting
    std::condition_variable cv;
  };

  // Runs whatever is due on this thread; true if this call ended the run.
  bool RunDue(std::unique_lock<std::mutex>& lock);
  // Asks the interruption without the lock and ends the run if it says so;
  // true if this call ended the run.
  bool Interrupted(std::unique_lock<std::mutex>& lock);
  // Ends the run with `error`; true if it was not over before.
  bool End(Error error);
  void WakeWaiters();
  // Calls `over_` once this call ended the run, without the lock.
  void Ended(std::unique_lock<std::mutex>& lock, bool endedHere);

  const std::function<Error()> interruption_;
  const std::function<void()> over_;
  std::mutex mu_;
  std::vector<Waiter> waiters_;
  // Effects handed over and not run yet, by member place modulo the window.
  std::vector<std::function<Error()>> effects_;
  std::vector<bool> ready_;
  std::size_t done_ = 0;  // members done, in stream order
  bool running_ = false;  // a thread is running due effects
  std::size_t failureAt_ = SIZE_MAX;
  Error pendingFailure_;
  bool ended_ = false;
  Error failure_;
};

}  // namespace quillcast::pipeline

#endif  // QUILLCAST_SEQUENCER_H_
