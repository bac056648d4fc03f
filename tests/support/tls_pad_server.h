// A pad server that speaks TLS, with a certificate of its own made for the
// test: Python's HTTP server on a loopback port. GET /r/<n>/... redirects to
// /r/<n-1>/export/txt until n is 0, which answers "arrived"; any other path
// answers 404. Its certificate is trusted only once Trust() has bound it over
// the system's bundle, in the test process's private mounts.
#ifndef QUILLCAST_TESTS_TLS_PAD_SERVER_H_
#define QUILLCAST_TESTS_TLS_PAD_SERVER_H_

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "private_mounts.h"

namespace fake {

class TlsPadServer {
 public:
  // A server whose certificate names `host` (a DNS name). `failed()` says
  // why it could not start, and is empty once it listens.
  explicit TlsPadServer(const std::string& host) {
    if (std::system("python3 -c 'import ssl' 2>/dev/null") != 0) {
      failed_ = "no python3 with ssl";
      return;
    }
    const std::string makeCert = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + host +
                                 " -days 1 -addext subjectAltName=DNS:" + host +
                                 " -keyout tls-key.pem -out tls-cert.pem >/dev/null 2>&1";
    if (std::system(makeCert.c_str()) != 0) {
      failed_ = "openssl could not make a certificate";
      return;
    }
    Start();
  }

  ~TlsPadServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (trusted_) ::umount2(kBundle, MNT_DETACH);
  }

  TlsPadServer(const TlsPadServer&) = delete;
  TlsPadServer& operator=(const TlsPadServer&) = delete;

  const std::string& failed() const { return failed_; }
  int port() const { return port_; }

  // Makes the certificate the one trusted root, for this process and what it
  // starts. Returns why it could not, or "".
  std::string Trust() {
    if (!privateMountsRefused.empty()) return "no private mounts: " + privateMountsRefused;
    if (::mount("tls-cert.pem", kBundle, nullptr, MS_BIND, nullptr) != 0) return std::string("cannot bind ") + kBundle;
    trusted_ = true;
    return "";
  }

 private:
  static constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

  void Start() {
    static const char* const kServer = R"(
import http.server, ssl, sys
class Pads(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        parts = self.path.split('/')
        if len(parts) < 3 or parts[1] != 'r' or not parts[2].isdigit():
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        n = int(parts[2])
        self.send_response(200 if n == 0 else 302)
        if n > 0: self.send_header('Location', '/r/%d/export/txt' % (n - 1))
        body = b'arrived' if n == 0 else b''
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args): pass
class Server(http.server.ThreadingHTTPServer):
    # Each connection's handshake on its own thread: one that stalls or
    # fails leaves the accepting thread free.
    def finish_request(self, request, client_address):
        try:
            with tls.wrap_socket(request, server_side=True) as conn:
                Pads(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain('tls-cert.pem', 'tls-key.pem')
server = Server(('127.0.0.1', 0), Pads)
sys.stdout.write('%d\n' % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
)";
    int out[2];
    if (::pipe(out) != 0) {
      failed_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", "-c", kServer, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The whole line, line feed included, before the pipe closes: a server
    // whose last write meets a closed pipe dies of it before it serves.
    std::string portLine;
    for (char c = 0; c != '\n' && portLine.size() < 16;) {
      pollfd ready{out[0], POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1 || ::read(out[0], &c, 1) != 1) break;
      portLine += c;
    }
    ::close(out[0]);
    port_ = portLine.ends_with('\n') ? std::atoi(portLine.c_str()) : 0;
    if (port_ <= 0) failed_ = "the TLS pad server did not start";
  }

  std::string failed_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool trusted_ = false;
};

}  // namespace fake

#endif  // QUILLCAST_TESTS_TLS_PAD_SERVER_H_
