// When a transfer must stop though nothing in it failed: the user's
// interrupt (Ctrl-C), the request's time limit, or its reader abandoning it
// from another thread. The event loop asks between its waits, which last at
// most 100 ms, so none goes unnoticed longer than that; libcurl asks through
// the progress callback while it works inside a single step.
#ifndef QUILLCAST_TRANSFER_LIMITS_H_
#define QUILLCAST_TRANSFER_LIMITS_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "quillcast/error.h"

namespace quillcast::http {

class TransferLimits {
 public:
  // `timeout` for the whole exchange, zero for none; `errorPrefix` ("POST
  // <url>: ") begins the timed-out and the abandoned transfer's error.
  TransferLimits(std::chrono::milliseconds timeout, std::string errorPrefix)
      : timeout_(timeout), errorPrefix_(std::move(errorPrefix)) {}

  // The time limit counts from now.
  void Start();

  // Why the transfer must stop, if it must: "interrupted" (kInterrupted),
  // "<prefix>timed out after <N> s" (kTimedOut), or "<prefix>abandoned"
  // (kInterrupted), in that order.
  Error Reached() const;

  // May be called on any thread.
  void Abandon() { abandoned_.store(true, std::memory_order_release); }

  // libcurl's progress callback (CURLOPT_XFERINFOFUNCTION): stops the
  // transfer inside libcurl's own work on an interrupt.
  static int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

 private:
  const std::chrono::milliseconds timeout_;
  const std::string errorPrefix_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace quillcast::http

#endif  // QUILLCAST_TRANSFER_LIMITS_H_
