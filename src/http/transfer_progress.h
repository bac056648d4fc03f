// Progress reports of one transfer, passed to the caller's
// Options::progress on the thread that runs the transfer.
#ifndef QUILLCAST_TRANSFER_PROGRESS_H_
#define QUILLCAST_TRANSFER_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "http/http.h"
#include "quillcast/progress.h"

namespace quillcast {

// Reports once at construction, then from Tick whenever bytes have moved or
// 100 ms have passed since the last report, and once more with `finished`
// set at Finish (or destruction, whichever comes first). Reports nothing at
// all when the callback is empty, at the cost of one test per call.
//
// As the observer of the HTTP exchange it counts a download's or a
// retrieval's answer; an upload counts the bytes of its own body instead
// (Count), and its answer is no part of the transfer.
class TransferProgress : public http::Observer {
 public:
  TransferProgress(const ProgressFn& report, Transfer transfer, std::optional<std::uint64_t> expected = {});
  ~TransferProgress() override;
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // The total, once it is known (a download's Content-Length).
  void Expect(std::uint64_t total) { progress_.expected = total; }
  // Counts bytes moved; they are reported by the next Tick.
  void Count(std::uint64_t bytes) {
    if (!countsContent_) progress_.done += bytes;
  }
  // The answer has said how many bytes of content it carries, apart from
  // the framing around them (the node's X-Content-Length counts the files'
  // data, not the archive's): from now on the transfer is measured in those
  // bytes, as CountContent counts them. The bytes Count counted so far are
  // forgotten, and Count does nothing any more.
  void ExpectContent(std::uint64_t total) {
    countsContent_ = true;
    progress_.done = 0;
    progress_.expected = total;
  }
  void CountContent(std::uint64_t bytes) { progress_.done += bytes; }
  // Called by the loop that moves the bytes, between its waits; those waits
  // must stay short (the HTTP layer's are at most 100 ms), since a waiting
  // transfer is reported only from here and from TickWriting.
  void Tick() override;
  // Called instead, on the same thread, while the transfer waits for what
  // came to be written (reported as waiting for the disk), at least every
  // 100 ms of such a wait.
  void TickWriting();
  // The transfer is over: reports that once; later calls do nothing. Call
  // before printing anything about the transfer.
  void Finish();

 private:
  void AnswerLength(std::uint64_t bytes) override;
  void AnswerBytes(std::uint64_t bytes) override;
  void Finished() override { Finish(); }

  using Clock = std::chrono::steady_clock;
  void TickWaitingFor(WaitingFor waitingFor);
  void Report(Clock::time_point now);

  const ProgressFn& report_;
  Progress progress_;
  bool countsContent_ = false;
  std::uint64_t reportedDone_ = 0;
  Clock::time_point reportedAt_;
};

}  // namespace quillcast

#endif  // QUILLCAST_TRANSFER_PROGRESS_H_
