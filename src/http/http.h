// The one place that talks to libcurl. A request is sent and its answer's
// body is pulled as the caller asks for it, on the caller's thread, so a
// large answer streams through without being held.
//
// A request's transfer (http.cpp) is an event loop that moves data when the
// caller wants the answer, reports to the request's Observer as it goes,
// and reads the answer's head; its helpers have a job each: curl_handles
// makes libcurl's handles and tells them the plan (http_policy),
// transfer_limits says when an interrupt, the time limit or abandoning
// stops it, and transfer_errors turns libcurl's results into errors.
#ifndef QUILLCAST_HTTP_H_
#define QUILLCAST_HTTP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stream.h"

namespace quillcast {
class GzipReader;
}

namespace quillcast::http {

// At most this much of an answer is held undelivered; a Read this large
// takes all of it in one call.
inline constexpr std::size_t kReadAtOnce = 256 * 1024;

// The rules a request is sent by (http_policy.h has them in full).
enum class Profile {
  // A download from a pad server: redirects (10 at most), proxies from the
  // environment, gzip, a 30-second connect time-out.
  kDownload,
  // A request to the local node: no proxy, a fresh connection closed after
  // use, HTTP/1.1, no time-out.
  kNode,
  // A request to a remote service that carries its access token: proxies
  // from the environment and a 30-second connect time-out as a download,
  // but no redirect followed, so that the caller decides where the token
  // may go, and no gzip.
  kService,
};

// Told of one exchange as it goes, on the thread that drives it.
class Observer {
 public:
  virtual ~Observer() = default;
  // The final answer announced its body's length (Content-Length).
  virtual void AnswerLength(std::uint64_t bytes) = 0;
  // Bytes of the answer's body arrived, as sent (before gzip is undone).
  virtual void AnswerBytes(std::uint64_t bytes) = 0;
  // Between waits, which last at most 100 ms, while the exchange goes on:
  // the request's body going out included.
  virtual void Tick() = 0;
  // The transfer is over: the answer has ended or failed, or no answer
  // came. Told once, before the end or the failure is handed on; not told
  // when nothing was sent (a refused address) or the caller drops the
  // Response first.
  virtual void Finished() = 0;
};

struct Request {
  Profile profile = Profile::kDownload;
  std::string method;  // "GET" or "POST"
  std::string url;     // http or https; anything else fails before sending
  // Extra header lines "Name: value"; "Name:" removes one libcurl would add.
  std::vector<std::string> headers;
  // The body of a POST, sent with chunked coding as it is produced; without
  // one a POST goes out with "Content-Length: 0".
  ReadFn body;
  // Told of the exchange as it goes; none when null.
  Observer* observer = nullptr;
  // The whole exchange, the answer's body included, must be over within
  // this time, else it fails with "<METHOD> <url>: timed out after <N> s"
  // (kind kTimedOut) as an interrupt does. Zero: no limit.
  std::chrono::milliseconds timeout{0};
};

// Whether `url` begins with "http://" or "https://", in any case: the only
// schemes a request may have.
bool HasWebScheme(std::string_view url);

// "<method> <url>: ", the start of every error about a request, the URL's
// user part hidden (UserPartHidden).
std::string ErrorPrefix(std::string_view method, std::string_view url);

// The answer of the peer itself: after redirects, and never a proxy's reply
// to a tunnel request.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  long status() const;
  // The reason phrase of the status line as sent, without the spaces around
  // it; empty when the peer sent none (as HTTP/2 never does).
  const std::string& reason() const;
  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // A trailer sent after a chunked body; known once Read has reported the end.
  std::optional<std::string> Trailer(std::string_view name) const;

  // Pulls the next bytes of the body, with a download's gzip coding undone;
  // size 0 without error is its end. A failure begins with ErrorPrefix,
  // except a failure of the request's own body, passed on as it is, and
  // "interrupted".
  ReadResult Read(std::span<char> buf);
  // Reads the body to its end: at most its first `keep` bytes are appended
  // to `kept`, the rest is thrown away and counted in `discarded`. A failure
  // stops reading and keeps what came before it.
  Error ReadToEnd(std::string& kept, std::size_t keep, std::uint64_t& discarded);
  // Reads the rest of the body and throws it away.
  Error Drain();
  // May be called on any thread, also while another is in Read: a Read
  // waiting for the peer returns soon, failing, as every later one does
  // (an answer already complete is left as it is). For a reader that has
  // stopped wanting the answer while another thread still reads it; the
  // connection closes when the Response is destroyed.
  void Abandon();
  // Read as a ReadFn; valid while this Response lives.
  ReadFn Reader();

  // An error about this request: ErrorPrefix, then `cause`.
  Error Fail(ErrorKind kind, std::string_view cause) const;

  class Transfer;

 private:
  friend Error Send(Request request, std::unique_ptr<Response>& out);
  explicit Response(std::unique_ptr<Transfer> transfer);

  std::unique_ptr<Transfer> transfer_;
  std::unique_ptr<GzipReader> gzip_;  // set when a download came gzip-coded
};

// Sends `request` and waits until the answer has arrived: the headers of the
// peer's final answer, or the transfer's end. When no answer arrives (the
// peer cannot be reached, TLS fails, the eleventh redirect, the connection
// ends first, Interrupt()), no Response is given and the error (kind
// kNoAnswer, or kInterrupted) names the method, the whole address and the
// cause. A failure of the request's own body (the local copy could not be
// read) is passed on as it is.
// The request's time limit running out, before or after the answer began,
// gives "<METHOD> <url>: timed out after <N> s" (kTimedOut), named as every
// other failure of the exchange is.
Error Send(Request request, std::unique_ptr<Response>& out);

}  // namespace quillcast::http

#endif  // QUILLCAST_HTTP_H_
