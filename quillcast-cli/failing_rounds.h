// What watch says of rounds that fail one after another, so that a pad
// server that is down for an hour does not fill a log with one line a
// round, and its coming back is seen.
#ifndef QUILLCAST_CLI_FAILING_ROUNDS_H_
#define QUILLCAST_CLI_FAILING_ROUNDS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class FailingRounds {
 public:
  using Clock = std::chrono::steady_clock;

  // The same error is said again after `again` (10 minutes for watch).
  explicit FailingRounds(Clock::duration again) : again_(again) {}

  // A round failed with `error` at `now`. Gives the line to print: the
  // error itself when it differs from the one said last, or nothing failed
  // before; "still failing (N rounds): <error>" when it is the same and was
  // last said `again` or longer ago, N counting the rounds failed in a row,
  // this one included; else nothing. Errors that differ only in their
  // numbers (the milliseconds a refused connection took) are the same.
  std::optional<std::string> Failed(const std::string& error, Clock::time_point now);

  // A round worked. Gives "recovered after N failed rounds" when the N
  // rounds before it failed, else nothing.
  std::optional<std::string> Worked();

 private:
  Clock::duration again_;
  std::uint64_t failedInARow_ = 0;
  std::string lastSaid_;          // the error said last, its numbers left out
  Clock::time_point saidAt_{};    // when it was said
};

#endif  // QUILLCAST_CLI_FAILING_ROUNDS_H_
