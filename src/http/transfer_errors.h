// libcurl's results as this library's errors. A transfer that libcurl ends
// in failure, or whose driving fails, is a request that got no answer
// (kNoAnswer) with libcurl's own words for the cause, except where the
// cause is ours: the request's own body that could not be read, or an
// interrupt, which are passed on as they are.
#ifndef QUILLCAST_TRANSFER_ERRORS_H_
#define QUILLCAST_TRANSFER_ERRORS_H_

#include <curl/curl.h>

#include <string_view>

#include "quillcast/error.h"

namespace quillcast::http {

// What the failed transfer says of itself besides its result code.
struct FailedTransfer {
  std::string_view errorPrefix;   // ErrorPrefix of the request
  const Error& bodyFailure;       // the request body's own, if it failed
  long maxRedirects = 0;          // the plan's
  const char* errorBuffer = "";   // CURLOPT_ERRORBUFFER's text, if any
};

// A transfer libcurl ended with `code` (not CURLE_OK): a callback's abort
// is the body's failure, else an interrupt; too many redirects are "stopped
// after <N> redirects"; else libcurl's detailed text, or its text for the
// code.
Error TransferFailure(CURLcode code, const FailedTransfer& transfer);

// The multi interface failed to move the transfer on.
Error MultiFailure(CURLMcode code, std::string_view errorPrefix);

// What a transfer that ended with `failure` (none when it succeeded) gives
// the caller waiting for the answer: nothing where the final answer's
// headers had arrived first, since that answer counts (a node may reply to
// an upload it has stopped reading and close the connection under it),
// unless the failure is an interrupt.
Error FailureBeforeAnswer(bool answerArrived, const Error& failure);

}  // namespace quillcast::http

#endif  // QUILLCAST_TRANSFER_ERRORS_H_
