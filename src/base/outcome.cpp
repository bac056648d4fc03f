/*
 * Writes the gathered texts through WritePeerText, since they may hold a peer's raw words, before
 * the error is moved out to the caller.
 */
#include "base/outcome.h"

#include <unistd.h>

#include "quillcast/terminal.h"

namespace quillcast {

Error Conclude(Outcome outcome, bool printFailure) {
  for (const std::string& warning : outcome.warnings) WritePeerText(STDERR_FILENO, warning + "\n");
  if (outcome.error && printFailure) {
    WritePeerText(STDOUT_FILENO, outcome.withoutLineFeed ? outcome.error.message : outcome.error.message + "\n");
  }
  return std::move(outcome.error);
}

}  // namespace quillcast
