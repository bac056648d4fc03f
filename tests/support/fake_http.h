// A loopback HTTP/1.1 peer for tests: it plays the pad server or the IPFS
// node where a real one cannot be made to misbehave on demand. It records
// exactly what the client sent and answers with whatever bytes, timing and
// connection ending a test scripts.
//
// Model: one request per connection (the client under test never reuses a
// connection, and every answer built here says "Connection: close"). Each
// accepted connection is served on a thread of its own, so a connection that
// is held open silently never blocks the next one. Handler calls are
// serialised, so a handler needs no locking of its own.
//
// Every wait inside the server polls in short slices and checks a stop flag,
// so destroying a Server returns promptly even while a client is connected
// and silent, or a script is sleeping, holding or sending slowly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake {

namespace detail {
struct ServerState;
}

struct Header {
  std::string name;   // as sent, case kept
  std::string value;  // surrounding spaces and tabs removed
};

// What one connection brought. Fields fill in while the connection is being
// served; a copy from Server::requests() is a snapshot.
struct Request {
  std::string method;
  std::string target;   // path and query exactly as on the request line
  std::string version;  // e.g. "HTTP/1.1"
  std::vector<Header> headers;  // in the order sent, duplicates kept
  std::string body;             // after undoing chunked coding
  std::string rawBytes;  // every byte received on the connection, head included
  bool chunked = false;  // the body came with chunked transfer coding
  // The body ended where its framing says (Content-Length reached, or the
  // last chunk and its trailer section read). A request without a body is
  // complete once its head is in.
  bool complete = false;
  std::vector<std::size_t> chunkSizes;  // data size of each non-last chunk
  std::vector<Header> trailers;         // trailer fields after the last chunk
  bool clientClosed = false;  // end of stream or reset seen from the client
  std::string parseError;     // why parsing stopped early; empty if it did not

  // First value of the header named `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // How many header lines carry the name `name` (case-insensitive).
  std::size_t headerCount(std::string_view name) const;
  // The target's path, up to the first "?".
  std::string path() const;
  // The target's query, after the first "?"; empty when there is none.
  std::string query() const;
};

// One action of an answer script. Build steps with the functions below.
struct Step {
  enum class Kind { Send, SendSlowly, Sleep, Close, Reset, ShutdownAndDrain, Hold, ReadBody, Relay };
  Kind kind = Kind::Send;
  std::string bytes;
  std::size_t piece = 0;  // SendSlowly: bytes per interval
  int ms = 0;             // Sleep length, SendSlowly interval, drain/hold bound
  std::uint16_t port = 0;  // Relay: where to
};
using Script = std::vector<Step>;

// Writes `bytes` exactly as given. A send that fails (client gone) ends the
// script and the connection.
Step Send(std::string bytes);
// Writes `bytes` in pieces of `piece` bytes (at least 1), pausing
// `intervalMs` before each piece after the first.
Step SendSlowly(std::string bytes, std::size_t piece, int intervalMs);
// Pauses; the pause ends early when the server stops.
Step Sleep(int ms);
// close(2) at once. On Linux, closing while unread client input is still in
// the socket's receive queue makes the kernel send a reset, not a FIN: use
// ShutdownAndDrain for a polite early answer. Later steps are ignored.
Step Close();
// Sets SO_LINGER to zero and closes, so the client sees a reset
// (ECONNRESET) instead of an orderly end. Later steps are ignored.
Step Reset();
// Ends the sending direction (the client reads the end of the answer), then
// reads and discards the client's input until it closes, `maxMs` elapses or
// the server stops, then closes. What a well-behaved server does after
// answering early, so the answer is not destroyed by a reset. Later steps are
// ignored. Discarded input still goes to the request's record.
Step ShutdownAndDrain(int maxMs = 5000);
// Keeps the connection open without answering until the client closes,
// `maxMs` elapses or the server stops; the client's input is read and
// recorded meanwhile. A node that accepts a request and never answers.
Step Hold(int maxMs = 120000);
// Reads the rest of the request body (when the handler was called before it
// was read), bounded by Options::ioTimeoutMs without progress. Sends
// "100 Continue" first if the client asked for it and Options::sendContinue.
Step ReadBody();

// Connects to 127.0.0.1:`port` and passes bytes both ways until either side
// closes, `maxMs` passes or the server stops; then closes both. After a
// Send of "HTTP/1.1 200 Connection established", the tunnel of an https
// proxy to a server the test runs. The relayed bytes are not recorded.
Step Relay(std::uint16_t port, int maxMs = 30000);

using Handler = std::function<Script(const Request&)>;
// A handler that gives the same script for every request.
Handler Always(Script script);

struct Options {
  // 0 picks an ephemeral port; the node's tests use 5001 inside a private
  // network namespace.
  std::uint16_t port = 0;
  // Call the handler as soon as the request head is in, with the body not yet
  // read: for a node that answers 404 or 500 before it has read an upload.
  // The script then decides with ReadBody, ShutdownAndDrain, Hold or Close
  // what becomes of the unread body.
  bool answerBeforeBody = false;
  // Slow reading of the request body: at most `slowReadBytes` per
  // `slowReadIntervalMs`. 0 reads as fast as the client sends.
  std::size_t slowReadBytes = 0;
  int slowReadIntervalMs = 0;
  // SO_RCVBUF for accepted connections (set on the listening socket); 0
  // keeps the system's. A small value makes a client's upload block sooner
  // behind a slow reader, instead of filling megabytes of kernel buffer.
  int receiveBufferBytes = 0;
  // Answer "Expect: 100-continue" with "HTTP/1.1 100 Continue" before
  // reading the body, as ordinary servers do.
  bool sendContinue = true;
  // A read of the request head or body, or a blocked send, gives up after
  // this long without progress.
  int ioTimeoutMs = 30000;
  // Bytes of request head accepted before the connection is given up.
  std::size_t maxHeadBytes = 1 << 20;
  // Listen on the IPv6 loopback [::1] (IPv6 only) instead of 127.0.0.1.
  bool ipv6 = false;
};

// Options for a fake of the IPFS node: its fixed port 5001 (tests that use
// it run in a private network namespace).
inline Options NodePort() {
  Options options;
  options.port = 5001;
  return options;
}

class Server {
 public:
  // Binds 127.0.0.1:options.port (or [::1]) with SO_REUSEADDR, listens, and starts
  // serving in the background. Throws std::runtime_error (with the errno
  // text) if the socket cannot be bound or listened on.
  explicit Server(Handler handler, Options options = {});
  // Stops accepting, ends every connection (held, sleeping or sending) and
  // joins all threads. Bounded: each wait checks the stop flag at least every
  // 50 ms.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" (or "[::1]:<port>"), and "http://" followed by that
  // and `path`.
  std::string hostPort() const;
  std::string url(std::string_view path = "/") const;

  // A copy of every request recorded so far, in order of arrival. A request
  // is recorded when its head is in, and also when a connection ends after
  // sending some bytes but no complete head (method then empty).
  std::vector<Request> requests() const;
  // Waits until at least `n` requests are recorded; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` connections that recorded a request are over
  // (closed by the server), so their records are final; false on time-out.
  bool waitForFinished(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, including ones that sent nothing.
  std::size_t acceptedConnections() const;

 private:
  void acceptLoop();

  Handler handler_;
  Options options_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<detail::ServerState> shared_;
  std::thread acceptThread_;
};

// ---- Building answers. All return raw bytes for Send. ----

// The reason phrase for common status codes, "Status" for others.
std::string ReasonPhrase(int status);
// "HTTP/1.1 <status> <reason>\r\n", the header lines as given, "\r\n".
// Nothing is added: no framing, no Connection header.
std::string Head(int status, const std::vector<Header>& headers);
// A whole answer: Content-Type (left out when `contentType` is empty),
// Content-Length, the extra headers, "Connection: close", then the body.
std::string Response(int status, std::string contentType, std::string body,
                     std::vector<Header> extra = {});
// The head of a chunked answer: Content-Type (left out when empty),
// "Transfer-Encoding: chunked", "Trailer: <names>" when `trailerNames` is not
// empty, the extra headers and "Connection: close".
std::string ChunkedHead(int status, std::string contentType,
                        const std::vector<std::string>& trailerNames = {},
                        std::vector<Header> extra = {});
// One chunk: size in hexadecimal, CRLF, data, CRLF. Empty data gives "" (a
// zero-size chunk would end the body); use LastChunk for that.
std::string Chunk(std::string_view data);
// "0\r\n", the trailer fields, "\r\n".
std::string LastChunk(const std::vector<Header>& trailers = {});
// A whole chunked answer: ChunkedHead announcing the trailers' names, each
// chunk, LastChunk with the trailers. E.g. trailers {{"X-Stream-Error", "t"}}.
std::string ChunkedResponse(int status, std::string contentType,
                            const std::vector<std::string>& chunks,
                            const std::vector<Header>& trailers = {},
                            std::vector<Header> extra = {});
// A valid gzip member (RFC 1952) holding `data` in stored deflate blocks:
// any inflater decodes it; no compression library is needed.
std::string Gzip(std::string_view data);
// Response with the gzip of `body` and "Content-Encoding: gzip".
std::string GzipResponse(int status, std::string contentType, std::string_view body,
                         std::vector<Header> extra = {});
// An empty-bodied redirect (302 unless told) to `location`.
std::string Redirect(std::string location, int status = 302);

}  // namespace fake
