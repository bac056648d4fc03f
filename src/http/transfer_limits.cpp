/*
 * Decides when a transfer has to stop. Start fixes a deadline on the steady clock, Reached is
 * polled against it, and OnProgress covers the interrupt alone, having no object to ask about time
 * or abandonment.
 */
#include "http/transfer_limits.h"

#include "base/interrupt.h"

namespace quillcast::http {

namespace {

// "<prefix>timed out after 30 s", "<prefix>timed out after 0.25 s": the
// limit as given, the request named as in every other failure.
Error TimedOut(std::chrono::milliseconds limit, const std::string& errorPrefix) {
  std::string seconds = std::to_string(limit.count() / 1000);
  if (long long part = limit.count() % 1000; part != 0) {
    // Adding 1000 keeps leading zeros: for 1050 ms, `part` is 50, "1050" becomes "050", and the
    // trim leaves "05", giving "1.05".
    std::string fraction = std::to_string(1000 + part).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    seconds += "." + fraction;
  }
  return Error::Fail(ErrorKind::kTimedOut, errorPrefix + "timed out after " + seconds + " s");
}

}  // namespace

void TransferLimits::Start() {
  if (timeout_.count() > 0) deadline_ = std::chrono::steady_clock::now() + timeout_;
}

Error TransferLimits::Reached() const {
  if (InterruptRequested()) return Interrupted();
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return TimedOut(timeout_, errorPrefix_);
  // The acquire pairs with the release store in Abandon.
  if (abandoned_.load(std::memory_order_acquire)) return Error::Fail(ErrorKind::kInterrupted, errorPrefix_ + "abandoned");
  return {};
}

int TransferLimits::OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return InterruptRequested() ? 1 : 0;
}

}  // namespace quillcast::http
