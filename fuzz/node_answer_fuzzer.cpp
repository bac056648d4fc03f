// A node answer decoded the whole way: a loopback peer answers a "get"
// request with the input's status, content type, framing and body, and
// NodeClient::Run decodes it (into a node error for a status of 400 or
// above). Checked: every call returns, and the text of a node error, as it
// is printed, is safe on a terminal.
//
// Input: byte 0 the status, byte 1 the content type, byte 2 the framing,
// then the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillcast/terminal.h"
#include "node_client.h"

namespace {

int listenFd = -1;
std::uint16_t port = 0;
std::mutex answerLock;
std::string answer;

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request per connection: read its head (the request has no body),
// answer, end the sending side and wait for the client to close, so the
// answer is never destroyed by a reset. Every wait is bounded.
void Serve() {
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string bytes;
    {
      std::lock_guard<std::mutex> hold(answerLock);
      bytes = answer;
    }
    SendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd);
  }
}

void Start() {
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd, 16) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("loopback peer");
    std::abort();
  }
  port = ntohs(addr.sin_port);
  std::thread(Serve).detach();
}

std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void CheckSafe(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c1) {
      std::fprintf(stderr, "an unsafe byte at %zu of a node error text\n", i);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (listenFd < 0) Start();
  if (size < 3) return -1;
  static constexpr int kStatus[] = {400, 404, 500, 200, 403, 599, 418, 503};
  static const char* const kTypes[] = {"application/json",
                                       "text/plain",
                                       "text/plain; charset=utf-8",
                                       "application/json; charset=utf-8",
                                       "text/html",
                                       nullptr,
                                       "",
                                       "application/json\x1b[2J"};
  const int status = kStatus[data[0] & 7];
  const char* type = kTypes[data[1] & 7];
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);

  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (type != nullptr) head += std::string("Content-Type: ") + type + "\r\n";
  std::string bytes;
  switch (data[2] % 3) {
    case 0:
      bytes = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      break;
    case 1:
      bytes = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
              Chunked(body, 1 + (data[2] >> 2));
      break;
    default:
      bytes = head + "Connection: close\r\n\r\n" + body;
  }
  {
    std::lock_guard<std::mutex> hold(answerLock);
    answer = std::move(bytes);
  }

  quillcast::NodeCommand command;
  command.name = "get";
  command.args = {"QmFuzz"};
  std::unique_ptr<quillcast::http::Response> response;
  quillcast::Warnings warnings;
  quillcast::Error err = quillcast::NodeClient(quillcast::NodeAddress{"http", "127.0.0.1", port})
                             .Run(std::move(command), response, warnings);
  if (err && err.node) CheckSafe(quillcast::TerminalSafe(err.message));
  for (const std::string& warning : warnings) CheckSafe(quillcast::TerminalSafe(warning));
  if (response) response->Drain();
  return 0;
}
