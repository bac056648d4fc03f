#include "watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "console.h"
#include "failing_rounds.h"
#include "results.h"

namespace {

using Clock = std::chrono::steady_clock;
using console::Source;

// "2026-12-24T09:30:00Z": the time now, in UTC, to the second.
std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc = {};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Sleeps until `when` on the clock behind steady_clock (CLOCK_MONOTONIC).
// The time is absolute, so the rounds keep their cadence however long each
// took. A caught signal ends the program from its handler, so an
// interruption needs no handling here.
void SleepUntil(Clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec until = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The local copy as it is on disk, if it is a file that can be read.
std::optional<std::string> ReadLocalCopy(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// Runs one library call as a transfer that Ctrl-C and SIGTERM cancel, and
// ends the program if one of them did.
template <typename Call>
auto Cancellable(Call call) {
  decltype(call()) result;
  {
    console::TransferScope transfer;
    result = call();
  }
  if (int sig = console::CancellingSignal()) console::EndBySignal(sig);
  return result;
}

class Watch {
 public:
  Watch(const Invocation& invocation, const quillcast::Options& options)
      : invocation_(invocation),
        options_(options),
        published_(ReadLocalCopy(quillcast::LocalCopyPath(invocation.operand, invocation.format))) {}

  // One round. Gives 0 to go on, or the exit status to end with.
  int Round() {
    const std::string& link = invocation_.operand;
    const std::string& format = invocation_.format;
    quillcast::ExportResult got = Cancellable([&] { return quillcast::DownloadExport(link, format, options_); });
    if (got.error) return Failure(got.error);
    const bool changed = !published_ || got.bytes != *published_;
    if (changed) {
      quillcast::AddResult added =
          Cancellable([&] { return quillcast::AddExport(link, format, got.bytes, options_); });
      if (added.error) return Failure(added.error);
      published_ = std::move(got.bytes);
      hash_ = std::move(added.hash);
      nameDue_ = invocation_.name.has_value();
    }
    if (!changed && !nameDue_) return Worked();

    std::optional<std::string> name;
    quillcast::Error nameError;
    if (nameDue_) {
      quillcast::NameResult named =
          Cancellable([&] { return quillcast::PublishName(hash_, *invocation_.name, options_); });
      nameError = std::move(named.error);
      if (!nameError) name = std::move(named.name);
      nameDue_ = static_cast<bool>(nameError);
    }
    if (changed || name) {
      if (int status = Report(name)) return status;
    }
    if (nameError) return Failure(nameError);
    return Worked();
  }

 private:
  // A failed round is told, with its time, as FailingRounds says; the
  // watch goes on.
  int Failure(const quillcast::Error& error) {
    if (std::optional<std::string> line = failing_.Failed(error.message, Clock::now())) {
      console::ErrorLine(UtcNow() + " " + *line);
    }
    return 0;
  }

  int Worked() {
    if (std::optional<std::string> line = failing_.Worked()) console::NoticeLine(UtcNow() + " " + *line);
    return 0;
  }

  // The line for what this watch published last.
  int Report(const std::optional<std::string>& name) {
    const std::string time = UtcNow();
    if (invocation_.json) {
      nlohmann::ordered_json object =
          results::Published(hash_, invocation_.format, invocation_.operand, published_->size());
      if (name) object["name"] = *name;
      object["time"] = time;
      return results::WriteResult(results::JsonLine(object), Source::kOwn);
    }
    return results::WriteResult(time + " " + hash_ + (name ? " " + *name : "") + "\n", Source::kPeer);
  }

  const Invocation& invocation_;
  const quillcast::Options& options_;
  std::optional<std::string> published_;  // the export as last published
  std::string hash_;                      // its hash, once this watch has published it
  bool nameDue_ = false;                  // the name does not point at hash_ yet
  FailingRounds failing_{std::chrono::minutes(10)};
};

}  // namespace

int WatchCommand(const Invocation& invocation, quillcast::Options options) {
  options.printFailures = false;
  console::InstallTerminationHandler();
  Watch watch(invocation, options);
  Clock::time_point next = Clock::now();
  for (;;) {
    if (int status = watch.Round()) return status;
    next += invocation.every;
    // A round that took longer than the interval is followed at once; the
    // rounds it overran are not made up for.
    next = std::max(next, Clock::now());
    SleepUntil(next);
  }
}
