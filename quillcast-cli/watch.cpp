#include "watch.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <new>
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
        published_(quillcast::LocalCopyDigest(invocation.operand, invocation.format)) {}

  // One round. Gives 0 to go on, or the exit status to end with. Whatever
  // goes wrong inside it, memory running out included, fails this round
  // only.
  int Round() {
    try {
      return Publish();
    } catch (const std::bad_alloc&) {
      return Failure("out of memory");
    } catch (const std::exception& e) {
      return Failure(e.what());
    }
  }

 private:
  int Publish() {
    const std::string& link = invocation_.operand;
    const std::string& format = invocation_.format;
    quillcast::ChangedExportResult got =
        Cancellable([&] { return quillcast::AddIfChanged(link, format, published_, options_); });
    if (got.error) return Failure(got.error.message);
    const bool changed = got.changed;
    if (changed) {
      published_ = got.digest;
      size_ = got.size;
      hash_ = std::move(got.hash);
      nameDue_ = invocation_.name.has_value();
    }
    if (!changed && !nameDue_ && !pinDue_) return Worked();

    std::optional<std::string> name;
    quillcast::Error nameError;
    if (nameDue_) {
      quillcast::NameResult named =
          Cancellable([&] { return quillcast::PublishName(hash_, *invocation_.name, options_); });
      nameError = std::move(named.error);
      if (!nameError) name = std::move(named.name);
      nameDue_ = static_cast<bool>(nameError);
    }
    std::optional<quillcast::PinResult> pinned;
    quillcast::Error pinError;
    if (changed && invocation_.pin) pinDue_ = true;
    if (pinDue_ && !nameError) {
      quillcast::PinResult result = Cancellable([&] { return quillcast::Pin(hash_, PinRequest(), options_); });
      pinError = std::move(result.error);
      if (!pinError) {
        lastPin_ = result.pin;
        pinned = std::move(result);
      }
      pinDue_ = static_cast<bool>(pinError);
    }
    if (changed || name || pinned) {
      if (int status = Report(name, pinned)) return status;
    }
    if (nameError) return Failure(nameError.message);
    if (pinError) return Failure(pinError.message);
    return Worked();
  }

  // A failed round is told, with its time, as FailingRounds says; the
  // watch goes on.
  int Failure(const std::string& message) {
    if (std::optional<std::string> line = failing_.Failed(message, Clock::now())) {
      console::ErrorLine(UtcNow() + " " + *line);
    }
    return 0;
  }

  int Worked() {
    if (std::optional<std::string> line = failing_.Worked()) console::NoticeLine(UtcNow() + " " + *line);
    return 0;
  }

  // The request for the newest version: in place of the last one this
  // watch made, so that the service holds only the newest.
  quillcast::PinOptions PinRequest() const {
    quillcast::PinOptions pin;
    std::string file = quillcast::LocalCopyPath(invocation_.operand, invocation_.format);
    file = file.substr(file.find('/') + 1);
    pin.name = file.substr(0, file.size() - invocation_.format.size() - 1);
    pin.meta = {{"pad", invocation_.operand}, {"format", invocation_.format}};
    pin.background = invocation_.pinBackground;
    if (lastPin_) {
      pin.replaces = lastPin_->requestId;
      pin.replacesCid = lastPin_->cid;
    }
    return pin;
  }

  // The line for what this watch published last.
  int Report(const std::optional<std::string>& name, const std::optional<quillcast::PinResult>& pinned) {
    const std::string time = UtcNow();
    if (invocation_.json) {
      nlohmann::ordered_json object = results::Published(hash_, invocation_.format, invocation_.operand, size_);
      if (name) object["name"] = *name;
      if (pinned) object["pin"] = results::PinObject(*pinned);
      object["time"] = time;
      return results::WriteResult(results::JsonLine(object), Source::kOwn);
    }
    std::string pinWord = pinned ? " " + std::string(quillcast::PinStateName(pinned->pin.status)) : "";
    return results::WriteResult(time + " " + hash_ + (name ? " " + *name : "") + pinWord + "\n", Source::kPeer);
  }

  const Invocation& invocation_;
  const quillcast::Options& options_;
  // The digest of the export as last published (at the start, of the local
  // copy), and its size.
  std::optional<quillcast::ExportDigest> published_;
  std::uint64_t size_ = 0;
  std::string hash_;      // its hash, once this watch has published it
  bool nameDue_ = false;  // the name does not point at hash_ yet
  bool pinDue_ = false;   // the service does not hold hash_ yet
  std::optional<quillcast::PinStatus> lastPin_;  // the request this watch made last, once accepted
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
