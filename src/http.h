// The one place that talks to libcurl. A request is sent and its answer's
// body is pulled as the caller asks for it, on the caller's thread, so a
// large answer streams through without being held.
#ifndef QUILLCAST_HTTP_H_
#define QUILLCAST_HTTP_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream.h"

namespace quillcast::http {

// The message text of a transfer stopped by quillcast::Interrupt().
inline constexpr std::string_view kInterrupted = "interrupted";

enum class Profile {
  // A download from a pad server: redirects (10 at most), proxies from the
  // environment, gzip, a 30-second connect time-out.
  kDownload,
  // A request to the local node: no proxy, a fresh connection closed after
  // use, HTTP/1.1, no time-out.
  kNode,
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
};

class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  long status() const;
  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // A trailer sent after a chunked body; known once Read has reported the end.
  std::optional<std::string> Trailer(std::string_view name) const;

  // Pulls the next bytes of the body; size 0 without error is its end.
  ReadResult Read(std::span<char> buf);
  // Reads the rest of the body and throws it away.
  Error Drain();
  // Read as a ReadFn; valid while this Response lives.
  ReadFn Reader();

  struct State;

 private:
  friend Error Send(Request request, std::unique_ptr<Response>& out);
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends `request` and waits until the answer has begun (its headers and the
// first body bytes, or its end). On failure no Response is given and the
// error names the method, the whole address and the cause.
Error Send(Request request, std::unique_ptr<Response>& out);

// Whether a failure came from quillcast::Interrupt().
bool IsInterrupted(const Error& error);

// Clears a pending interrupt; Add and Get call it when they begin.
void ResetInterrupt();

}  // namespace quillcast::http

#endif  // QUILLCAST_HTTP_H_
