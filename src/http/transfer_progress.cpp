/*
 * Throttles progress reports. Counting only updates the shared `progress_`; the ticks compare it
 * with what was last reported and decide whether to call back. Finish bypasses that throttle, so
 * the final count goes out however recent the last report was.
 */
#include "http/transfer_progress.h"

namespace quillcast {

namespace {
constexpr auto kReportWhileWaiting = std::chrono::milliseconds(100);
}  // namespace

TransferProgress::TransferProgress(const ProgressFn& report, Transfer transfer, std::optional<std::uint64_t> expected)
    : report_(report) {
  progress_.transfer = transfer;
  progress_.expected = expected;
  if (report_) Report(Clock::now());
}

TransferProgress::~TransferProgress() { Finish(); }

void TransferProgress::Tick() { TickWaitingFor(WaitingFor::kPeer); }

void TransferProgress::TickWriting() { TickWaitingFor(WaitingFor::kDisk); }

void TransferProgress::TickWaitingFor(WaitingFor waitingFor) {
  if (!report_ || progress_.finished) return;
  progress_.waitingFor = waitingFor;
  Clock::time_point now = Clock::now();
  // Compared with != because ExpectContent can set `done` back to 0, and that drop must be
  // reported too.
  if (progress_.done != reportedDone_ || now - reportedAt_ >= kReportWhileWaiting) Report(now);
}

void TransferProgress::Finish() {
  if (progress_.finished) return;
  // Set before the callback runs, so a tick or a second Finish from then on does nothing.
  progress_.finished = true;
  if (report_) report_(progress_);
}

void TransferProgress::AnswerLength(std::uint64_t bytes) {
  if (progress_.transfer != Transfer::kUpload) Expect(bytes);
}

void TransferProgress::AnswerBytes(std::uint64_t bytes) {
  if (progress_.transfer != Transfer::kUpload) Count(bytes);
}

void TransferProgress::Report(Clock::time_point now) {
  reportedDone_ = progress_.done;
  reportedAt_ = now;
  report_(progress_);
}

}  // namespace quillcast
