// qcbench: the benchmark's helper program, in one binary.
//
//   qcbench serve DATA_DIR PAD_PORT NODE_PORT MAX_REQUESTS MAX_SECONDS
//       A loopback HTTP/1.1 server, one blocking thread per connection:
//         GET  /p/<pad>/export/<name>   sends DATA_DIR/pad-<pad>.<name> (sendfile)
//         POST /api/v0/add?...          reads and discards the (chunked) body,
//                                       answers {"Name":..,"Hash":"QmBench<bytes>",..}
//         POST /api/v0/get?arg=<h>&...  sends DATA_DIR/get-<h>.tar, chunked, by sendfile
//       It stops after MAX_REQUESTS requests or MAX_SECONDS seconds.
//   qcbench gen-file PATH SIZE SEED        pseudo-random text, SIZE bytes
//   qcbench gen-tar-single PATH HASH SIZE SEED
//   qcbench gen-tar-tree PATH HASH TOTAL FILES DIRS SEED
//       ustar archives shaped as the node's get answers them: entry 0 named
//       by the hash, a directory's members following as hash/...
//   qcbench run STDIN_TEXT OUT_FILE -- ARGV...
//       Runs ARGV with STDIN_TEXT on its standard input and both output
//       streams in OUT_FILE; prints "<wall seconds> <peak RSS KiB> <status>".
//       The peak counts the child and every descendant it waited for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "qcbench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// ---------------------------------------------------------------- data

struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Printable text in lines, so it looks like an export and never compresses
// to nothing.
void FillText(Rng& rng, char* p, std::size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz      ABCDEFGHIJ0123456789.,#*-";
  constexpr std::size_t kLen = sizeof kAlphabet - 1;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = rng.Next();
    p[i] = (i % 72 == 71) ? '\n' : kAlphabet[r % kLen];
  }
}

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      Die("write");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

int CreateFile(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(path);
  return fd;
}

void WriteText(int fd, Rng& rng, std::uint64_t size) {
  std::vector<char> buf(1 << 20);
  while (size > 0) {
    std::size_t n = size < buf.size() ? static_cast<std::size_t>(size) : buf.size();
    FillText(rng, buf.data(), n);
    WriteAll(fd, buf.data(), n);
    size -= n;
  }
}

int GenFile(const char* path, std::uint64_t size, std::uint64_t seed) {
  Rng rng{seed | 1};
  int fd = CreateFile(path);
  WriteText(fd, rng, size);
  ::close(fd);
  return 0;
}

void Octal(char* field, std::size_t len, std::uint64_t value) {
  std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(value));
}

void TarHeader(int fd, const std::string& name, char type, std::uint64_t size) {
  char h[512] = {};
  if (name.size() > 99) {
    std::fprintf(stderr, "qcbench: name too long: %s\n", name.c_str());
    std::exit(1);
  }
  std::memcpy(h, name.data(), name.size());
  Octal(h + 100, 8, type == '5' ? 0755 : 0644);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, size);
  Octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  WriteAll(fd, h, sizeof h);
}

void TarData(int fd, Rng& rng, std::uint64_t size) {
  WriteText(fd, rng, size);
  static const char zeros[512] = {};
  std::size_t pad = (512 - size % 512) % 512;
  WriteAll(fd, zeros, pad);
}

void TarEnd(int fd) {
  static const char zeros[1024] = {};
  WriteAll(fd, zeros, sizeof zeros);
}

int GenTarSingle(const char* path, const std::string& hash, std::uint64_t size, std::uint64_t seed) {
  Rng rng{seed | 1};
  int fd = CreateFile(path);
  TarHeader(fd, hash, '0', size);
  TarData(fd, rng, size);
  TarEnd(fd);
  ::close(fd);
  return 0;
}

// FILES files of TOTAL bytes in all, spread over DIRS directories.
int GenTarTree(const char* path, const std::string& hash, std::uint64_t total, std::uint64_t files, std::uint64_t dirs,
               std::uint64_t seed) {
  Rng rng{seed | 1};
  int fd = CreateFile(path);
  TarHeader(fd, hash, '5', 0);
  const std::uint64_t perDir = (files + dirs - 1) / dirs;
  std::uint64_t made = 0;
  for (std::uint64_t d = 0; d < dirs && made < files; ++d) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "d%04llu", static_cast<unsigned long long>(d));
    TarHeader(fd, hash + "/" + dir, '5', 0);
    for (std::uint64_t f = 0; f < perDir && made < files; ++f, ++made) {
      // Sizes differ a little from file to file but add up to TOTAL.
      std::uint64_t size = total * (made + 1) / files - total * made / files;
      char name[48];
      std::snprintf(name, sizeof name, "%s/f%05llu.md", dir, static_cast<unsigned long long>(made));
      TarHeader(fd, hash + "/" + name, '0', size);
      TarData(fd, rng, size);
    }
  }
  TarEnd(fd);
  ::close(fd);
  return 0;
}

// ---------------------------------------------------------------- server

std::string gDataDir;
std::atomic<long> gRequestsLeft{0};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd), buf_(256 * 1024) {}
  ~Conn() { ::close(fd_); }

  int fd() const { return fd_; }

  // Fills the buffer with more bytes; false at the end or on an error.
  bool Fill() {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    if (end_ == buf_.size()) {
      if (start_ == 0) return false;  // a line longer than the buffer
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // One line without its CRLF.
  bool Line(std::string& out) {
    for (;;) {
      char* begin = buf_.data() + start_;
      void* lf = std::memchr(begin, '\n', end_ - start_);
      if (lf != nullptr) {
        std::size_t len = static_cast<char*>(lf) - begin;
        out.assign(begin, len);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        start_ += len + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Consumes n bytes of body.
  bool Skip(std::uint64_t n) {
    while (n > 0) {
      if (start_ == end_ && !Fill()) return false;
      std::size_t take = end_ - start_;
      if (take > n) take = static_cast<std::size_t>(n);
      start_ += take;
      n -= take;
    }
    return true;
  }

  bool Send(const std::string& text, bool more) {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool SendFile(int file, off_t offset, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::sendfile(fd_, file, &offset, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

bool Lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return s[0] != '.';
}

std::string QueryValue(const std::string& target, const std::string& key) {
  std::size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(at, amp - at);
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    at = amp + 1;
  }
  return "";
}

bool Answer(Conn& c, int status, const char* reason, const char* type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return c.Send(head, true) && c.Send(body, false);
}

bool NotFound(Conn& c, const std::string& what) {
  return Answer(c, 404, "Not Found", "application/json",
                "{\"Message\":\"not found: " + what + "\",\"Code\":0,\"Type\":\"error\"}\n");
}

void Serve(int fd) {
  Conn c(fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A few requests at most on one connection; each node request comes on a
  // fresh one anyway.
  for (int round = 0; round < 16; ++round) {
    std::string line;
    if (!c.Line(line)) return;
    if (gRequestsLeft.fetch_sub(1) <= 0) return;
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::uint64_t contentLength = 0;
    bool chunked = false, expect = false;
    for (int n = 0; n < 200; ++n) {
      std::string h;
      if (!c.Line(h)) return;
      if (h.empty()) break;
      std::size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      Lower(name);
      Lower(value);
      if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
      if (name == "expect" && value.find("100-continue") != std::string::npos) expect = true;
    }
    if (expect && !c.Send("HTTP/1.1 100 Continue\r\n\r\n", false)) return;

    // The request body, counted and thrown away.
    std::uint64_t bodyBytes = 0;
    if (chunked) {
      for (int chunks = 0;; ++chunks) {
        std::string sizeLine;
        if (!c.Line(sizeLine)) return;
        std::uint64_t size = std::strtoull(sizeLine.c_str(), nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!c.Line(trailer)) return;
          } while (!trailer.empty());
          break;
        }
        if (!c.Skip(size)) return;
        std::string crlf;
        if (!c.Line(crlf)) return;
        bodyBytes += size;
      }
    } else {
      if (!c.Skip(contentLength)) return;
      bodyBytes = contentLength;
    }

    std::string path = target.substr(0, target.find('?'));
    if (method == "GET" && path.compare(0, 3, "/p/") == 0) {
      std::size_t ex = path.find("/export/");
      std::string pad = ex == std::string::npos ? "" : path.substr(3, ex - 3);
      std::string name = ex == std::string::npos ? "" : path.substr(ex + 8);
      if (!SafeName(pad) || !SafeName(name)) {
        if (!NotFound(c, path)) return;
        continue;
      }
      std::string file = gDataDir + "/pad-" + pad + "." + name;
      int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (in < 0 || ::fstat(in, &st) != 0) {
        if (in >= 0) ::close(in);
        if (!NotFound(c, path)) return;
        continue;
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
      if (c.Send(head, true)) c.SendFile(in, 0, static_cast<std::size_t>(st.st_size));
      ::close(in);
      return;
    }
    if (method == "POST" && path == "/api/v0/add") {
      std::string body = "{\"Name\":\"pad\",\"Hash\":\"QmBench" + std::to_string(bodyBytes) + "\",\"Size\":\"" +
                         std::to_string(bodyBytes) + "\"}\n";
      Answer(c, 200, "OK", "application/json", body);
      return;
    }
    if (method == "POST" && path == "/api/v0/get") {
      std::string hash = QueryValue(target, "arg");
      std::string file = gDataDir + "/get-" + hash + ".tar";
      int in = SafeName(hash) ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      struct stat st;
      if (in < 0 || ::fstat(in, &st) != 0) {
        if (in >= 0) ::close(in);
        Answer(c, 500, "Internal Server Error", "application/json",
               "{\"Message\":\"no such archive\",\"Code\":0,\"Type\":\"error\"}\n");
        return;
      }
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nTransfer-Encoding: chunked\r\n"
          "Trailer: X-Stream-Error\r\nConnection: close\r\n\r\n";
      bool ok = c.Send(head, true);
      constexpr std::size_t kChunk = 1 << 20;
      for (off_t at = 0; ok && at < st.st_size; at += kChunk) {
        std::size_t n = static_cast<std::size_t>(std::min<off_t>(kChunk, st.st_size - at));
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        ok = c.Send(size, true) && c.SendFile(in, at, n) && c.Send("\r\n", true);
      }
      if (ok) c.Send("0\r\n\r\n", false);
      ::close(in);
      return;
    }
    Answer(c, 404, "Not Found", "text/plain", "404 page not found");
    return;
  }
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(fd, 64) != 0) Die("listen");
  return fd;
}

void AcceptLoop(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    if (gRequestsLeft.load() <= 0) {
      ::close(fd);
      continue;
    }
    std::thread(Serve, fd).detach();
  }
}

int RunServer(const char* dataDir, int padPort, int nodePort, long maxRequests, unsigned maxSeconds) {
  gDataDir = dataDir;
  gRequestsLeft = maxRequests;
  ::signal(SIGPIPE, SIG_IGN);
  int pad = Listen(padPort);
  int node = Listen(nodePort);
  // SIGALRM's default action ends the process: the time bound.
  ::alarm(maxSeconds);
  std::thread(AcceptLoop, pad).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  AcceptLoop(node);
  return 0;
}

// ---------------------------------------------------------------- runner

double Now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int Run(const char* input, const char* outFile, char** argv) {
  int out = ::open(outFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Die(outFile);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) Die("pipe");
  // The answers are a few bytes; the pipe holds them all before the start.
  WriteAll(pipeFds[1], input, std::strlen(input));
  ::close(pipeFds[1]);
  double start = Now();
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::dup2(pipeFds[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "qcbench: exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  double elapsed = Now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", elapsed, ru.ru_maxrss, code);
  return 0;
}

std::uint64_t Number(const char* s) { return std::strtoull(s, nullptr, 10); }

int Usage() {
  std::fprintf(stderr,
               "usage: qcbench serve DATA PAD_PORT NODE_PORT MAX_REQUESTS MAX_SECONDS\n"
               "       qcbench gen-file PATH SIZE SEED\n"
               "       qcbench gen-tar-single PATH HASH SIZE SEED\n"
               "       qcbench gen-tar-tree PATH HASH TOTAL FILES DIRS SEED\n"
               "       qcbench run STDIN_TEXT OUT_FILE -- ARGV...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "serve" && argc == 7) {
    return RunServer(argv[2], static_cast<int>(Number(argv[3])), static_cast<int>(Number(argv[4])),
                     static_cast<long>(Number(argv[5])), static_cast<unsigned>(Number(argv[6])));
  }
  if (cmd == "gen-file" && argc == 5) return GenFile(argv[2], Number(argv[3]), Number(argv[4]));
  if (cmd == "gen-tar-single" && argc == 6) return GenTarSingle(argv[2], argv[3], Number(argv[4]), Number(argv[5]));
  if (cmd == "gen-tar-tree" && argc == 8) {
    return GenTarTree(argv[2], argv[3], Number(argv[4]), Number(argv[5]), Number(argv[6]), Number(argv[7]));
  }
  if (cmd == "run" && argc >= 6 && std::strcmp(argv[4], "--") == 0) return Run(argv[2], argv[3], argv + 5);
  return Usage();
}
