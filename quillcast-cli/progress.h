// The status line that shows a transfer on a terminal while it runs: what is
// moving, how much of it, how fast, and whether it is waiting on a peer.
//
// It is drawn on standard error only, and only when standard error is a
// terminal, TERM is set and is not "dumb", and QUILLCAST_PROGRESS is not "0".
// Each drawing is a carriage return, the text and ESC [ K, at most ten a
// second, the first once the transfer has run half a second, so a quick
// transfer shows nothing. The line is erased before any other output and
// when the transfer is over, so the screen afterwards holds exactly what it
// holds without it.
#ifndef QUILLCAST_CLI_PROGRESS_H_
#define QUILLCAST_CLI_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillcast/quillcast.h"

namespace progress {

// ---- The text of the line ----

// A rate in the units of quillcast::ByteCount, per second: "1.1 MiB/s".
std::string Rate(double bytesPerSecond);

// How many terminal columns `text` takes: each UTF-8 character counts one.
std::size_t Columns(std::string_view text);

// What the line shows at one moment.
struct Status {
  quillcast::Transfer transfer = quillcast::Transfer::kDownload;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> expected;  // a percentage and a bar when known (and not 0)
  std::optional<double> rate;             // bytes a second, once measured
  bool waiting = false;                   // no byte has moved for 2 s
  quillcast::WaitingFor waitingFor = quillcast::WaitingFor::kPeer;  // who, by the last report
  // A wait for a pinning service (Transfer::kPin): the service's host, the
  // request's status and how long the wait has lasted.
  std::string pinService{};
  std::string pinStatus{};
  std::chrono::seconds elapsed{0};
};

// The line for `status` in at most `width` columns. The full line is, e.g.,
//   downloading  42% [########------------] 3.2 MiB / 7.6 MiB  1.1 MiB/s
// and, during a stall, the rate gives way to
//   waiting for the pad server… (Ctrl-C cancels)   (or "for the node")
// or, when the retrieval's own writing is the slow side, to
//   writing to disk… (Ctrl-C cancels)
// A wait for a pinning service reads
//   pinning at pins.example.org: queued, 4 s
// When that does not fit, the bar goes first, then the total, then the words
// after "…", then the rate or waiting text; what is left is cut.
std::string Text(const Status& status, std::size_t width);

// ---- When to draw ----

// Decides from the reports of one transfer after another when the line is
// due and what it shows. Time is passed in, so it can be tested.
class Meter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one report; gives what to show when a drawing is due now: half a
  // second after the transfer's first report, then at most every 100 ms. A
  // report of another transfer than the last one starts afresh.
  std::optional<Status> Update(const quillcast::Progress& report, Clock::time_point now);

  // Forgets the transfer: the next report starts a new one.
  void Reset();

 private:
  bool running_ = false;
  quillcast::Transfer transfer_ = quillcast::Transfer::kDownload;
  Clock::time_point started_;
  Clock::time_point lastMove_;
  std::uint64_t lastDone_ = 0;
  std::optional<Clock::time_point> lastShown_;
  // (time, bytes done) at most every 100 ms over the last 3 s: the rate is
  // measured over that window, so it follows changes of speed; a pause of a
  // second or more empties it.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// ---- The terminal ----

// Decides once, at start-up, whether the line is drawn (see the top of this
// file), and how the terminal is shared with standard output.
void Decide();

// What to pass as quillcast::Options::progress: empty when the line is not
// drawn, so that nothing at all is done for it.
quillcast::ProgressFn Callback();

// Call before writing `text` to standard output: erases the line if it is
// drawn, and follows where the text leaves the cursor. When standard output
// is the same terminal and its last text left the cursor inside a row (a
// prompt whose answer came through a pipe, so the terminal echoed no line
// feed), the line is drawn on the row below and the cursor is put back
// after the prompt when it is erased.
void BeforeOutput(std::string_view text);

}  // namespace progress

#endif  // QUILLCAST_CLI_PROGRESS_H_
