#include "console.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "progress.h"
#include "quillcast/quillcast.h"

namespace console {

namespace {

bool colourOn = false;
volatile std::sig_atomic_t transferRunning = 0;
volatile std::sig_atomic_t cancelledBy = 0;

extern "C" void OnInterrupt(int sig) {
  if (transferRunning) {
    cancelledBy = sig;
    quillcast::Interrupt();
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void Catch(int sig) {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

void EndIfOutputClosed(short revents);

// Only when SIGPIPE was ignored by whoever started us does a write to a
// closed output fail rather than end the process.
void Checked(int errnum) {
  if (errnum == EPIPE) EndIfOutputClosed(POLLERR);
}

// A standard output whose reader has gone (a pipe into a command that has
// ended, a terminal that was closed) reports an error or hang-up on poll.
// The process then ends as the default action of that signal would end it.
void EndIfOutputClosed(short revents) {
  int sig = (revents & POLLERR) ? SIGPIPE : (revents & (POLLHUP | POLLNVAL)) ? SIGHUP : 0;
  if (sig == 0) return;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);
}

// The length of the UTF-8 white-space character that ends or starts at the
// given edge of `s`, or 0.
std::size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static const std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

std::size_t SpaceAtBack(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (SpaceAtFront(tail) == len) return len;
  }
  return 0;
}

}  // namespace

void InstallInterruptHandler() { Catch(SIGINT); }

void InstallTerminationHandler() {
  // Whoever started us with SIGTERM ignored meant it to stay so.
  struct sigaction old = {};
  if (::sigaction(SIGTERM, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  Catch(SIGTERM);
}

int CancellingSignal() { return cancelledBy; }

void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);
}

TransferScope::TransferScope() {
  // Cleared before the transfer counts as running, so that a Ctrl-C from
  // here on cancels it and none is thrown away.
  cancelledBy = 0;
  quillcast::ClearInterrupt();
  transferRunning = 1;
}

TransferScope::~TransferScope() { transferRunning = 0; }

bool TerminalAllows(int fd, TerminalUse use) {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  // NO_COLOR (no-color.org): set and not empty turns colour off, and
  // nothing else.
  const char* noColour = std::getenv("NO_COLOR");
  if (use == TerminalUse::kColour && noColour != nullptr && *noColour != '\0') return false;
  if (use == TerminalUse::kProgressLine) {
    const char* setting = std::getenv("QUILLCAST_PROGRESS");
    if (term == nullptr || *term == '\0' || (setting != nullptr && std::strcmp(setting, "0") == 0)) return false;
  }
  termios attrs;
  return ::tcgetattr(fd, &attrs) == 0;
}

void DecideColour() { colourOn = TerminalAllows(STDOUT_FILENO, TerminalUse::kColour); }

namespace sequence {
std::string Colour(console::Colour colour) { return "\x1b[" + std::to_string(static_cast<int>(colour)) + "m"; }
std::string Right(int columns) { return "\x1b[" + std::to_string(columns) + "C"; }
}  // namespace sequence

void Print(std::string_view text) {
  progress::BeforeOutput(text);
  Checked(quillcast::WriteAll(STDOUT_FILENO, text));
}

namespace {

// The coloured line on `fd`, in colour when `colour` is set; returns the
// errno of a write that failed, else 0.
int WriteLine(int fd, bool colour, Colour which, std::string_view text, Source source) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  progress::BeforeOutput(line);
  int failed = 0;
  auto write = [&](std::string_view bytes, Source whose) {
    int err = whose == Source::kPeer ? quillcast::WritePeerText(fd, bytes) : quillcast::WriteAll(fd, bytes);
    if (failed == 0) failed = err;
  };
  if (colour) write(sequence::Colour(which), Source::kOwn);
  write(line, source);
  if (colour) write(sequence::kReset, Source::kOwn);
  return failed;
}

}  // namespace

void ColouredLine(Colour colour, std::string_view text, Source source) {
  Checked(WriteLine(STDOUT_FILENO, colourOn, colour, text, source));
}

void ErrorLine(std::string_view text) {
  WriteLine(STDERR_FILENO, TerminalAllows(STDERR_FILENO, TerminalUse::kColour), Colour::kRed, text, Source::kPeer);
}

void NoticeLine(std::string_view text) {
  WriteLine(STDERR_FILENO, TerminalAllows(STDERR_FILENO, TerminalUse::kColour), Colour::kGreen, text, Source::kOwn);
}

bool AnswerReader::Fill() {
  if (ended_) return false;
  if (begin_ == end_) begin_ = end_ = 0;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    EndIfOutputClosed(fds[1].revents);
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf_ + end_, sizeof buf_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
  ended_ = true;
  return false;
}

std::string AnswerReader::ReadLine(bool* atEnd) {
  std::string line;
  bool gotAny = false;
  for (;;) {
    if (begin_ == end_ && !Fill()) break;
    gotAny = true;
    const char* start = buf_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - begin_;
    line.append(start, take);
    begin_ += take;
    if (nl) break;
  }
  if (atEnd != nullptr) *atEnd = !gotAny;
  return line;
}

AnswerReader& Input() {
  static AnswerReader reader;
  return reader;
}

std::string TrimSpace(std::string_view text) {
  while (std::size_t n = SpaceAtFront(text)) text.remove_prefix(n);
  while (std::size_t n = SpaceAtBack(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string WithoutLineFeeds(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\n') out += c;
  }
  return out;
}

}  // namespace console
