// A peer on a loopback port for the fuzz targets that go through the HTTP
// layer: each connection gets one answer, the exact bytes a handler makes of
// the request, and is then ended from this side. Every wait is bounded.
#ifndef QUILLCAST_FUZZ_LOOPBACK_PEER_H_
#define QUILLCAST_FUZZ_LOOPBACK_PEER_H_

#include <arpa/inet.h>
#include <sanitizer/lsan_interface.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace quillcast::fuzzing {

// The request as it arrived: the head (request line and header lines, up
// to the blank line) and the body, when it was sent with chunked coding.
struct PeerRequest {
  std::string head;
  std::string body;  // still chunk-coded
};

class LoopbackPeer {
 public:
  using Handler = std::function<std::string(const PeerRequest&)>;

  // Listens on an ephemeral loopback port and answers every connection with
  // what `handler` gives, on one of kServers threads, started here once and
  // kept, each taking one connection after another (AddressSanitizer keeps
  // a record of every thread ever started: a thread per connection grew a
  // long run by megabytes a minute). The handler may be called on several
  // threads at once.
  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("loopback peer");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < kServers; ++i) std::thread([this] { Accept(); }).detach();
  }

  int port() const { return port_; }

  static bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  // Connections served at once: a client under test has at most two open
  // to one peer (the one it leaves and the next, after a redirect).
  static constexpr int kServers = 4;

  void Accept() {
    // What a serving thread holds is no leak when the process exits while it
    // serves.
    __lsan_disable();
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) Serve(fd);
    }
  }

  // Appends what arrives within `ms` milliseconds; false once nothing more
  // will come.
  static bool Receive(int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static bool HasChunkedBody(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\ntransfer-encoding: chunked") != std::string::npos;
  }

  // Reads the request, answers it, ends the sending side and waits for the
  // client to close, so that the answer is never destroyed by a reset.
  void Serve(int fd) {
    Answer(fd);
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
  }

  void Answer(int fd) {
    std::string in;
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(fd, in, 5000)) break;
    }
    PeerRequest request;
    if (headEnd != std::string::npos) {
      request.head = in.substr(0, headEnd + 4);
      request.body = in.substr(headEnd + 4);
      if (HasChunkedBody(request.head)) {
        while (request.body.size() < 5 || request.body.compare(request.body.size() - 5, 5, "0\r\n\r\n") != 0) {
          if (!Receive(fd, request.body, 5000)) break;
        }
      }
    }
    SendAll(fd, handler_(request));
    ::shutdown(fd, SHUT_WR);
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
};

// `body` in chunked coding, in chunks of `piece` bytes.
inline std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace quillcast::fuzzing

#endif  // QUILLCAST_FUZZ_LOOPBACK_PEER_H_
