// What an operation has to say when it returns, gathered as values on the
// way and written out once, at the library's one output boundary: the end of
// Add, Get and the other public operations. Nothing below them writes to a
// descriptor.
#ifndef QUILLCAST_OUTCOME_H_
#define QUILLCAST_OUTCOME_H_

#include <string>
#include <utility>
#include <vector>

#include "quillcast/error.h"

namespace quillcast {

// Lines (without their line feed) that tell of something that went wrong in
// a peer's answer without failing the call, such as a node error answer that
// could not be decoded. They may hold the peer's words raw.
using Warnings = std::vector<std::string>;

struct Outcome {
  Outcome() = default;
  Outcome(Error failure, bool noLineFeed = false) : error(std::move(failure)), withoutLineFeed(noLineFeed) {}

  Error error;
  // A download whose body broke off has always been shown without a line
  // feed after the message; every other failure gets one.
  bool withoutLineFeed = false;
  Warnings warnings;
};

// Writes the outcome: each warning on a line of its own on standard error,
// then, when `printFailure`, the failure on standard output; all
// terminal-safe and unbuffered. Returns the failure. Call it only once every
// transfer of the call has reported itself finished, so a progress line has
// been cleared first.
Error Conclude(Outcome outcome, bool printFailure);

}  // namespace quillcast

#endif  // QUILLCAST_OUTCOME_H_
