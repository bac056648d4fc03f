/*
 * Compares errors by shape, so a failed round gives a line when its run starts, when the shape
 * changes or when enough time has passed; a round that works ends the run.
 */
#include "failing_rounds.h"

#include <cctype>

namespace {

// The error without its numbers: each run of digits becomes one "#".
std::string Shape(const std::string& error) {
  std::string shape;
  for (char c : error) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      shape += c;
    } else if (shape.empty() || shape.back() != '#') {
      shape += '#';
    }
  }
  return shape;
}

}  // namespace

std::optional<std::string> FailingRounds::Failed(const std::string& error, Clock::time_point now) {
  ++failedInARow_;
  std::string shape = Shape(error);
  // lastSaid_ keeps its shape after a recovery, so the count of 1 makes a new run speak at once.
  if (failedInARow_ == 1 || shape != lastSaid_) {
    lastSaid_ = std::move(shape);
    saidAt_ = now;
    return error;
  }
  if (now - saidAt_ < again_) return std::nullopt;
  saidAt_ = now;
  return "still failing (" + std::to_string(failedInARow_) + " rounds): " + error;
}

std::optional<std::string> FailingRounds::Worked() {
  const std::uint64_t failed = failedInARow_;
  failedInARow_ = 0;
  if (failed == 0) return std::nullopt;
  return "recovered after " + std::to_string(failed) + " failed round" + (failed == 1 ? "" : "s");
}
