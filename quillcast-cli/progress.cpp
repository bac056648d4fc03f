#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"

namespace progress {

namespace {

using quillcast::Transfer;
using namespace std::chrono_literals;

constexpr auto kFirstDrawAfter = 500ms;
constexpr auto kRedrawEvery = 100ms;
constexpr auto kStalledAfter = 2s;
constexpr auto kRateWindow = 3s;
constexpr auto kRestartRateAfter = 1s;
constexpr std::size_t kMinBar = 10;
constexpr std::size_t kMaxBar = 30;

const char* Word(Transfer transfer) {
  switch (transfer) {
    case Transfer::kDownload: return "downloading";
    case Transfer::kUpload: return "adding";
    case Transfer::kRetrieve: return "retrieving";
    case Transfer::kPin: return "pinning";
  }
  return "";
}

const char* Peer(Transfer transfer) { return transfer == Transfer::kDownload ? "the pad server" : "the node"; }

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `width` columns of `text`, never splitting a character.
std::string Cut(std::string_view text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!IsContinuation(text[i]) && columns++ == width) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string Bar(std::uint64_t done, std::uint64_t expected, std::size_t inner) {
  auto filled = static_cast<std::size_t>(static_cast<long double>(std::min(done, expected)) * inner / expected);
  return "[" + std::string(filled, '#') + std::string(inner - filled, '-') + "]";
}

// Parts joined by one space, with two before the last when `tail` is set.
std::string Join(const std::vector<std::string>& parts, const std::string& tail) {
  std::string line;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!line.empty()) line += ' ';
    line += part;
  }
  if (!tail.empty()) line += "  " + tail;
  return line;
}

}  // namespace

std::string Rate(double bytesPerSecond) {
  return quillcast::ByteCount(static_cast<std::uint64_t>(std::llround(std::max(0.0, bytesPerSecond)))) + "/s";
}

std::size_t Columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

std::string Text(const Status& status, std::size_t width) {
  if (status.transfer == Transfer::kPin) {
    return Cut("pinning at " + status.pinService + ": " + status.pinStatus + ", " +
                   std::to_string(status.elapsed.count()) + " s",
               width);
  }
  std::string word = Word(status.transfer);
  bool known = status.expected.has_value() && *status.expected > 0;
  std::string percent;
  if (known) {
    auto whole = static_cast<unsigned>(std::min<long double>(100, 100.0L * status.done / *status.expected));
    char text[8];
    std::snprintf(text, sizeof text, "%3u%%", whole);
    percent = text;
  }
  std::string done = quillcast::ByteCount(status.done);
  std::string total = known ? done + " / " + quillcast::ByteCount(*status.expected) : done;
  std::string waiting = status.waitingFor == quillcast::WaitingFor::kDisk
                            ? std::string("writing to disk\u2026")
                            : std::string("waiting for ") + Peer(status.transfer) + "\u2026";
  std::string tail = status.waiting ? waiting + " (Ctrl-C cancels)" : status.rate ? Rate(*status.rate) : "";
  std::string shortTail = status.waiting ? waiting : tail;

  if (known) {
    std::size_t withoutBar = Columns(Join({word, percent, total}, tail)) + 1;
    if (withoutBar + kMinBar + 2 <= width) {
      std::size_t inner = std::min(kMaxBar, width - withoutBar - 2);
      return Join({word, percent, Bar(status.done, *status.expected, inner), total}, tail);
    }
  }
  for (const std::string& line : {Join({word, percent, total}, tail), Join({word, percent, done}, tail),
                                  Join({word, percent, done}, shortTail), Join({word, percent, done}, "")}) {
    if (Columns(line) <= width) return line;
  }
  return Cut(Join({word, percent, done}, ""), width);
}

std::optional<Status> Meter::Update(const quillcast::Progress& report, Clock::time_point now) {
  if (!running_ || report.transfer != transfer_) {
    Reset();
    running_ = true;
    transfer_ = report.transfer;
    started_ = lastMove_ = now;
    lastDone_ = report.done;
    samples_.emplace_back(now, report.done);
  }
  if (report.done != lastDone_) {
    // After a pause the rate starts afresh, from the last sample before the
    // bytes came again: the pause says nothing of the speed they come at.
    if (now - lastMove_ >= kRestartRateAfter) samples_.erase(samples_.begin(), samples_.end() - 1);
    lastMove_ = now;
    lastDone_ = report.done;
  }
  if (now - samples_.back().first >= kRedrawEvery) samples_.emplace_back(now, report.done);
  while (samples_.size() > 1 && now - samples_[1].first >= kRateWindow) samples_.pop_front();

  if (now - started_ < kFirstDrawAfter) return std::nullopt;
  if (lastShown_ && now - *lastShown_ < kRedrawEvery) return std::nullopt;
  lastShown_ = now;

  Status status;
  status.transfer = report.transfer;
  status.done = report.done;
  status.expected = report.expected;
  status.waiting = now - lastMove_ >= kStalledAfter;
  status.waitingFor = report.waitingFor;
  status.pinService = report.pinService;
  status.pinStatus = report.pinStatus;
  status.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started_);
  const auto& [since, doneThen] = samples_.front();
  std::chrono::duration<double> span = now - since;
  if (span.count() > 0 && report.done >= doneThen) status.rate = (report.done - doneThen) / span.count();
  return status;
}

void Meter::Reset() {
  running_ = false;
  lastShown_.reset();
  samples_.clear();
}

// ---- The terminal ----

namespace {

struct Screen {
  bool on = false;
  // Standard output writes to the same terminal, so its text moves the
  // cursor the line is drawn from.
  bool sharedWithOutput = false;
  // Answers are echoed by the terminal, ending the prompt's row with their
  // line feed.
  bool answersEchoed = false;
  std::size_t outputColumn = 0;  // where standard output's last text left the cursor

  Meter meter;
  bool drawn = false;
  std::size_t drawnBelow = 0;  // the column to go back to, when drawn on the row below a prompt
  std::string lastText;
};

Screen screen;

std::size_t TerminalColumns() {
  winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void Erase() {
  if (!screen.drawn) return;
  std::string bytes = "\r" + std::string(console::sequence::kEraseToEnd);
  if (screen.drawnBelow > 0) bytes += std::string(console::sequence::kUp) + console::sequence::Right(screen.drawnBelow);
  // A terminal that has gone away fails the write: the line simply is not
  // seen, so neither here nor in Draw is the failure looked at.
  quillcast::WriteAll(STDERR_FILENO, bytes);
  screen.drawn = false;
  screen.drawnBelow = 0;
  screen.lastText.clear();
}

void Draw(const Status& status) {
  std::size_t columns = TerminalColumns();
  // The last column stays free: writing into it leaves some terminals about
  // to wrap, and the next character would start a new row.
  std::string text = Text(status, columns - 1);
  if (screen.drawn && text == screen.lastText) return;
  std::string bytes;
  if (!screen.drawn && screen.sharedWithOutput && !screen.answersEchoed && screen.outputColumn > 0) {
    bytes = "\n";
    screen.drawnBelow = screen.outputColumn % columns;
  }
  bytes += "\r" + text + std::string(console::sequence::kEraseToEnd);
  quillcast::WriteAll(STDERR_FILENO, bytes);
  screen.drawn = true;
  screen.lastText = std::move(text);
}

void OnReport(const quillcast::Progress& report) {
  if (report.finished) {
    Erase();
    screen.meter.Reset();
    return;
  }
  if (std::optional<Status> status = screen.meter.Update(report, Meter::Clock::now())) Draw(*status);
}

bool SameTerminal(int a, int b) {
  struct stat sa, sb;
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

void Decide() {
  screen.on = console::TerminalAllows(STDERR_FILENO, console::TerminalUse::kProgressLine);
  screen.sharedWithOutput = SameTerminal(STDOUT_FILENO, STDERR_FILENO);
  termios attrs;
  screen.answersEchoed = ::tcgetattr(STDIN_FILENO, &attrs) == 0 && (attrs.c_lflag & ECHO) != 0;
}

quillcast::ProgressFn Callback() {
  if (!screen.on) return {};
  return OnReport;
}

void BeforeOutput(std::string_view text) {
  if (!screen.on) return;
  Erase();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      screen.outputColumn = 0;
    } else if (c == '\t') {
      screen.outputColumn = (screen.outputColumn / 8 + 1) * 8;
    } else if (c == '\x1b') {
      // A control sequence moves nothing: skip to its final byte.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        for (i += 2; i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E); ++i) {
        }
      }
    } else if (!IsContinuation(c) && static_cast<unsigned char>(c) >= 0x20) {
      ++screen.outputColumn;
    }
  }
}

}  // namespace progress
