// Progress reports of one transfer, passed to the caller's
// Options::progress on the thread that runs the transfer.
#ifndef QUILLCAST_TRANSFER_PROGRESS_H_
#define QUILLCAST_TRANSFER_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "quillcast/progress.h"

namespace quillcast {

// Reports once at construction, then from Tick whenever bytes have moved or
// 100 ms have passed since the last report, and once more with `finished`
// set at Finish (or destruction, whichever comes first). Reports nothing at
// all when the callback is empty, at the cost of one test per call.
class TransferProgress {
 public:
  TransferProgress(const ProgressFn& report, Transfer transfer, std::optional<std::uint64_t> expected = {});
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  Transfer transfer() const { return progress_.transfer; }

  // The total, once it is known (a download's Content-Length).
  void Expect(std::uint64_t total) { progress_.expected = total; }
  // Counts bytes moved; they are reported by the next Tick.
  void Count(std::uint64_t bytes) { progress_.done += bytes; }
  // Called by the loop that moves the bytes, between its waits; those waits
  // must stay short (the HTTP layer's are at most 100 ms), since a waiting
  // transfer is reported only from here.
  void Tick();
  // The transfer is over: reports that once; later calls do nothing. Call
  // before printing anything about the transfer.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  void Report(Clock::time_point now);

  const ProgressFn& report_;
  Progress progress_;
  std::uint64_t reportedDone_ = 0;
  Clock::time_point reportedAt_;
};

}  // namespace quillcast

#endif  // QUILLCAST_TRANSFER_PROGRESS_H_
