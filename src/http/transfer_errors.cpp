/*
 * Turns libcurl's result codes into errors, picking the most specific cause at hand, and drops a
 * failure that no longer matters because the answer has arrived.
 */
#include "http/transfer_errors.h"

#include <string>

#include "base/interrupt.h"
#include "base/text.h"

namespace quillcast::http {

Error TransferFailure(CURLcode code, const FailedTransfer& transfer) {
  if (code == CURLE_ABORTED_BY_CALLBACK) return transfer.bodyFailure ? transfer.bodyFailure : Interrupted();
  std::string cause;
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    // Chosen before the error buffer is looked at, so this wording wins even when libcurl has left
    // a text there.
    cause = "stopped after " + std::to_string(transfer.maxRedirects) + " redirects";
  } else if (transfer.errorBuffer[0] != '\0') {
    cause = TrimmedOf(transfer.errorBuffer, "\r\n");
  } else {
    cause = curl_easy_strerror(code);
  }
  return Error::Fail(ErrorKind::kNoAnswer, std::string(transfer.errorPrefix) + cause);
}

Error MultiFailure(CURLMcode code, std::string_view errorPrefix) {
  return Error::Fail(ErrorKind::kNoAnswer, std::string(errorPrefix) + curl_multi_strerror(code));
}

Error FailureBeforeAnswer(bool answerArrived, const Error& failure) {
  if (!failure) return {};
  // The exception keeps an interrupt from being swallowed by an answer that came first.
  if (answerArrived && failure.kind != ErrorKind::kInterrupted) return {};
  return failure;
}

}  // namespace quillcast::http
