/*
 * Runs a scripted HTTP peer on loopback. An accept loop gives each connection its own thread,
 * which reads and records the request head, asks the handler for a script and plays the script's
 * steps on the socket. Received body bytes pass through an incremental decoder that writes
 * straight into the shared record. Serving threads and the test's own calls meet in one state
 * object: its mutex guards the records and counters, and its condition variable wakes the waiting
 * calls. The functions at the end build answer bytes as plain strings and touch no socket.
 */
#include "fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <stdexcept>

namespace fake {

namespace {

using Clock = std::chrono::steady_clock;

// Every blocking wait is cut into slices this long, so a stop request is seen
// quickly whatever the peer does.
constexpr int kSliceMs = 50;
// After a script ends without closing, how long the client may take to close
// its side before the server closes anyway.
constexpr int kGracefulEndMs = 2000;
constexpr std::size_t kReadPiece = 64 * 1024;
// Bounds a chunk-size or trailer line, counted with its CR but without the LF. The request head
// has its own limit in Options.
constexpr std::size_t kMaxLine = 8192;

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes no end for the second range and would read
  // past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The parameters are unsigned char because std::tolower is undefined for negative
           // values, which a plain char can hold.
           return std::tolower(x) == std::tolower(y);
         });
}

// Returns a view into the caller's storage, so it must not outlive the string behind `s`.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". An empty name is refused, an
// empty value is accepted, and the name is kept untrimmed.
std::optional<Header> parseField(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))};
}

// Incremental decoder of a request body; works on the record in place so a
// large upload is never copied as it grows.
class BodyParser {
 public:
  // Picks the framing from the recorded headers, so it has to run after they are filled in and
  // before the first feed(). Transfer-Encoding takes precedence over Content-Length; with neither,
  // the request is complete at once with an empty body.
  void start(Request& r) {
    if (auto te = r.header("Transfer-Encoding")) {
      std::string_view codings = *te;
      // Only the last coding frames the body: "gzip, chunked" is accepted, and `body` then holds
      // the still gzipped bytes.
      auto comma = codings.rfind(',');
      std::string_view last = trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
      if (!equalsNoCase(last, "chunked")) return fail(r, "transfer coding does not end in chunked");
      r.chunked = true;
      phase_ = Phase::ChunkLine;
      return;
    }
    if (auto cl = r.header("Content-Length")) {
      // At most 18 digits keeps the value below 10^18, so std::stoull cannot overflow and throw.
      // The digit check also refuses signs and spaces, which std::stoull would accept.
      if (cl->empty() || cl->size() > 18 || cl->find_first_not_of("0123456789") != std::string::npos)
        return fail(r, "invalid Content-Length");
      remaining_ = std::stoull(*cl);
      phase_ = Phase::Length;
      // A zero length has to finish here, because feed() does nothing when no bytes follow.
      if (remaining_ == 0) finish(r);
      return;
    }
    finish(r);
  }

  // Also true after an error, so loops waiting for the body end on malformed input too; `complete`
  // tells the two apart.
  bool done() const { return phase_ == Phase::Done || phase_ == Phase::Error; }

  // Accepts the stream cut at any point; phase_, remaining_ and line_ carry the position between
  // calls. Bytes after the end of the body are ignored here.
  void feed(Request& r, std::string_view d) {
    while (!d.empty() && !done()) {
      switch (phase_) {
        case Phase::Length:
        case Phase::ChunkData: {
          // The minimum is taken in 64 bits and is no larger than d.size(), so the narrowing cast
          // loses nothing.
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, d.size()));
          r.body.append(d.substr(0, n));
          d.remove_prefix(n);
          remaining_ -= n;
          if (remaining_ == 0) {
            if (phase_ == Phase::Length) finish(r);
            else phase_ = Phase::ChunkDataEnd;
          }
          break;
        }
        case Phase::ChunkLine:
        case Phase::ChunkDataEnd:
        case Phase::Trailer: {
          auto nl = d.find('\n');
          // A line can arrive in parts: "1" and then "a\r\n" leaves "1" in line_, then "1a\r". The
          // length check comes before the return for a missing newline, so a line that never ends
          // cannot grow without bound.
          line_.append(d.substr(0, nl == std::string_view::npos ? d.size() : nl));
          if (line_.size() > kMaxLine) return fail(r, "line in chunked body too long");
          if (nl == std::string_view::npos) return;
          d.remove_prefix(nl + 1);
          if (line_.empty() || line_.back() != '\r') return fail(r, "line in chunked body not ended by CRLF");
          line_.pop_back();
          std::string line = std::move(line_);
          // A moved-from string has an unspecified value, so it is cleared before the next line is
          // gathered in it.
          line_.clear();
          onLine(r, line);
          break;
        }
        case Phase::Done:
        case Phase::Error:
          return;
      }
    }
  }

 private:
  enum class Phase { Length, ChunkLine, ChunkData, ChunkDataEnd, Trailer, Done, Error };

  // Takes a line without its CRLF and reads it according to the phase. For
  // "5\r\nhello\r\n0\r\n\r\n" the phases run ChunkLine, ChunkData, ChunkDataEnd, ChunkLine,
  // Trailer, Done.
  void onLine(Request& r, const std::string& line) {
    if (phase_ == Phase::ChunkDataEnd) {
      if (!line.empty()) return fail(r, "chunk data not followed by CRLF");
      phase_ = Phase::ChunkLine;
      return;
    }
    if (phase_ == Phase::Trailer) {
      if (line.empty()) return finish(r);
      auto f = parseField(line);
      if (!f) return fail(r, "malformed trailer field");
      r.trailers.push_back(std::move(*f));
      return;
    }
    std::string_view size = line;
    // Chunk extensions are dropped: "1a;name=v" leaves "1a", a chunk of 26 bytes.
    if (auto ext = size.find(';'); ext != std::string_view::npos) size = size.substr(0, ext);
    size = trim(size);
    // Fifteen hex digits are 60 bits, so the conversion below cannot overflow. The character check
    // also keeps out a sign or "0x" prefix, which std::stoull would take.
    if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
      return fail(r, "invalid chunk size line");
    remaining_ = std::stoull(std::string(size), nullptr, 16);
    // The zero-size chunk carries no data and is not added to chunkSizes; what follows it is the
    // trailer section, even if that is just an empty line.
    if (remaining_ == 0) {
      phase_ = Phase::Trailer;
      return;
    }
    r.chunkSizes.push_back(static_cast<std::size_t>(remaining_));
    phase_ = Phase::ChunkData;
  }

  void finish(Request& r) {
    phase_ = Phase::Done;
    r.complete = true;
  }
  void fail(Request& r, const char* why) {
    phase_ = Phase::Error;
    // The first reason is kept, as a later one may only be a consequence of it. `complete` stays
    // false.
    if (r.parseError.empty()) r.parseError = why;
  }

  Phase phase_ = Phase::Length;
  // Bytes still due in the Content-Length body or in the current chunk. It is above zero whenever
  // a data phase is entered.
  std::uint64_t remaining_ = 0;
  std::string line_;
};

// Outcome of one readSome() call. Eof covers a reset or another socket error as well as an orderly
// end.
enum class Io { Data, Eof, Timeout, Stopped };

// The reflected table-driven CRC-32 that gzip uses; "123456789" gives 0xCBF43926. The table is
// built on the first call, and the language makes that initialisation safe across threads.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Shifts instead of copying memory, so the order does not depend on the host: 0x12345678 is
// written as 78 56 34 12.
void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// ---- Request ----

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.name, name)) return h.value;
  return std::nullopt;
}

std::size_t Request::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return equalsNoCase(h.name, name); }));
}

// Without a "?" find() returns npos, and substr(0, npos) is the whole target.
std::string Request::path() const { return target.substr(0, target.find('?')); }

// Only the first "?" separates: "/a?x=1?y" gives "x=1?y".
std::string Request::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// ---- Steps ----

Step Send(std::string bytes) { return Step{Step::Kind::Send, std::move(bytes), 0, 0}; }
// A piece of 0 is raised to 1, because the sending loop advances by `piece` and would otherwise
// never end.
Step SendSlowly(std::string bytes, std::size_t piece, int intervalMs) {
  return Step{Step::Kind::SendSlowly, std::move(bytes), std::max<std::size_t>(piece, 1), intervalMs};
}
Step Sleep(int ms) { return Step{Step::Kind::Sleep, {}, 0, ms}; }
Step Close() { return Step{Step::Kind::Close, {}, 0, 0}; }
Step Reset() { return Step{Step::Kind::Reset, {}, 0, 0}; }
Step ShutdownAndDrain(int maxMs) { return Step{Step::Kind::ShutdownAndDrain, {}, 0, maxMs}; }
Step Hold(int maxMs) { return Step{Step::Kind::Hold, {}, 0, maxMs}; }
Step ReadBody() { return Step{Step::Kind::ReadBody, {}, 0, 0}; }
Step Relay(std::uint16_t port, int maxMs) { return Step{Step::Kind::Relay, {}, 0, maxMs, port}; }

Handler Always(Script script) {
  // The script is returned as a copy, so the stored one stays intact for the next request.
  return [script = std::move(script)](const Request&) { return script; };
}

// ---- Server ----

struct detail::ServerState {
  // Guards requests, finished and accepted, and through them each recorded Request. It is not
  // recursive, so helpers that take it must not be called with it held.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Held by pointer so that a Request keeps its address while the vector grows; a connection
  // writes to its record through a raw pointer.
  std::vector<std::unique_ptr<Request>> requests;
  std::size_t finished = 0;
  std::size_t accepted = 0;
  // Atomic so that wait loops can test it without taking mu.
  std::atomic<bool> stop{false};
  // Serialises handler calls. It is separate from mu, so other connections can go on recording
  // while a handler runs.
  std::mutex handlerMu;
};

namespace {

// Serves one connection, start to end, on its own thread.
class Connection {
 public:
  // Takes ownership of `fd` but only refers to the other arguments, which must outlive the
  // connection; the server joins its threads before they go away.
  Connection(int fd, detail::ServerState& s, const Options& o, const Handler& h)
      : fd_(fd), s_(s), o_(o), h_(h) {}

  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns whether a request was recorded.
  bool run() {
    if (!readHead()) return finishUnparsed();
    // A malformed head is already recorded with its reason. The handler is not asked, and the
    // connection closes without an answer.
    if (!headOk_) return true;

    // The handler is called even if the body then proves malformed or stops short; it can tell
    // from `complete` and `parseError`.
    if (!o_.answerBeforeBody) readBody();
    Script script;
    {
      // The handler gets a copy made under mu, so it can read it without a lock. With
      // answerBeforeBody, the copy holds just the part of the body that came in with the head.
      Request snapshot;
      {
        std::lock_guard lk(s_.mu);
        snapshot = *rec_;
      }
      std::lock_guard hl(s_.handlerMu);
      // An exception leaving the thread's function would terminate the whole test process, so it
      // is turned into a note on the record.
      try {
        script = h_(snapshot);
      } catch (const std::exception& e) {
        note(std::string("handler threw: ") + e.what());
        return true;
      } catch (...) {
        note("handler threw");
        return true;
      }
    }
    // The handler lock is released by now, so a slow script does not hold up other connections'
    // handlers. A step returning false skips the later steps, but the orderly ending below still
    // runs if the socket is open.
    for (const Step& step : script) {
      if (fd_ < 0 || stopped()) break;
      if (!runStep(step)) break;
    }
    if (fd_ >= 0 && !stopped()) {
      ::shutdown(fd_, SHUT_WR);
      // Closing with unread input would reset the connection and could destroy
      // the answer before the client reads it; with the request read whole,
      // only what is already queued needs taking in.
      if (parser_.done()) takePending();
      else discardUntil(Clock::now() + std::chrono::milliseconds(kGracefulEndMs));
    }
    return true;
  }

 private:
  bool stopped() const { return s_.stop.load(); }

  // Keeps an earlier reason, including one set by the body parser. Takes mu, so it must be called
  // without it.
  void note(const std::string& why) {
    std::lock_guard lk(s_.mu);
    if (rec_ && rec_->parseError.empty()) rec_->parseError = why;
  }

  void markClientClosed() {
    std::lock_guard lk(s_.mu);
    // Before the head is parsed there is no record; the flag below is then copied in when one is
    // made.
    if (rec_) rec_->clientClosed = true;
    clientClosed_ = true;
  }

  // Waits for input until `deadline` and reads at most `max` bytes into buf_.
  Io readSome(std::size_t max, Clock::time_point deadline) {
    while (true) {
      if (stopped()) return Io::Stopped;
      if (clientClosed_) return Io::Eof;
      // The cast rounds down, so less than a whole millisecond left already counts as a time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Io::Timeout;
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices: with 120 ms left it polls for about 50, 50 and 20 ms, testing the stop
      // flag before each.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSliceMs)));
      if (r < 0 && errno != EINTR) return Io::Eof;
      if (r <= 0) continue;
      // Overwrites the previous piece, so callers must use buf_ before reading again.
      buf_.resize(max);
      ssize_t n = ::recv(fd_, buf_.data(), max, MSG_DONTWAIT);
      if (n > 0) {
        buf_.resize(static_cast<std::size_t>(n));
        return Io::Data;
      }
      // Readiness is only a hint, so an empty or interrupted read goes back to waiting. An end of
      // stream or any other error counts as the client being gone.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      markClientClosed();
      return Io::Eof;
    }
  }

  // Appends what arrived to the record and decodes what belongs to the body.
  void record(std::string_view data) {
    // One lock covers both updates, so a snapshot cannot show raw bytes whose body part is not
    // decoded yet. Once the body is done, only rawBytes keeps growing.
    std::lock_guard lk(s_.mu);
    rec_->rawBytes.append(data);
    parser_.feed(*rec_, data);
  }

  bool readHead() {
    auto deadline = Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs);
    while (true) {
      // The end is looked for before the size is checked, so the limit applies only while the head
      // is still incomplete.
      auto end = head_.find("\r\n\r\n");
      if (end != std::string::npos) return parseHead(end);
      if (head_.size() > o_.maxHeadBytes) {
        headError_ = "request head too long";
        return false;
      }
      Io io = readSome(kReadPiece, deadline);
      if (io != Io::Data) {
        headError_ = io == Io::Timeout ? "no complete request head before the time-out"
                                       : "connection ended before the request head was complete";
        return false;
      }
      head_.append(buf_);
      // Renewed after each piece: the time-out limits silence, not the total time a slow client
      // takes.
      deadline = Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs);
    }
  }

  // `end` is where the blank line's "\r\n\r\n" begins. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" it
  // is 23, and body bytes would start at 27. The last header line therefore has no CRLF left in
  // `head`, which the npos cases below allow for.
  bool parseHead(std::size_t end) {
    auto r = std::make_unique<Request>();
    r->rawBytes = head_;
    r->clientClosed = clientClosed_;
    std::string_view head(head_.data(), end);
    std::string_view rest(head_.data() + end + 4, head_.size() - end - 4);

    auto eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    auto sp1 = first.find(' ');
    // If there is no first space, npos is passed on, since npos + 1 would wrap to 0 and restart
    // the search. Exactly two spaces are required, so "GET /a b HTTP/1.1" is malformed.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
      r->parseError = "malformed request line";
    } else {
      r->method = first.substr(0, sp1);
      r->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      r->version = first.substr(sp2 + 1);
    }
    while (r->parseError.empty() && !head.empty()) {
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
      auto f = parseField(line);
      if (!f) {
        r->parseError = "malformed header line";
        break;
      }
      r->headers.push_back(std::move(*f));
    }
    headOk_ = r->parseError.empty();
    // From here the record is visible to other threads and may only be touched under mu.
    std::lock_guard lk(s_.mu);
    s_.requests.push_back(std::move(r));
    rec_ = s_.requests.back().get();
    if (headOk_) {
      // The framing must be chosen before the bytes that arrived behind the head are fed. They may
      // hold the whole body, in which case readBody() has nothing to wait for.
      parser_.start(*rec_);
      parser_.feed(*rec_, rest);
    }
    s_.cv.notify_all();
    // True even for a malformed head, because it has been recorded; headOk_ tells run() the
    // difference.
    return true;
  }

  // A connection that sent bytes but no whole head is still worth a record.
  bool finishUnparsed() {
    // A connection that sent nothing leaves no record and is not counted as finished.
    if (head_.empty()) return false;
    auto r = std::make_unique<Request>();
    r->rawBytes = head_;
    r->clientClosed = clientClosed_;
    r->parseError = headError_;
    std::lock_guard lk(s_.mu);
    s_.requests.push_back(std::move(r));
    s_.cv.notify_all();
    return true;
  }

  void maybeContinue() {
    // Nothing is sent if the body has already arrived whole, as the client is no longer waiting
    // for permission.
    if (continueSent_ || !o_.sendContinue || parser_.done()) return;
    std::optional<std::string> expect;
    {
      // The value is copied out so that mu is free again before sendAll(), which may block for as
      // long as the client does not read.
      std::lock_guard lk(s_.mu);
      expect = rec_->header("Expect");
    }
    if (expect && equalsNoCase(*expect, "100-continue")) {
      continueSent_ = true;
      sendAll("HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  void readBody() {
    maybeContinue();
    auto deadline = Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs);
    bool first = true;
    // Returns at once if the body is already done, so a ReadBody step after a normal read is
    // harmless.
    while (!parser_.done()) {
      std::size_t max = kReadPiece;
      if (o_.slowReadBytes > 0) {
        max = o_.slowReadBytes;
        // Pauses between reads, not before the first: 30 bytes at 10 per 100 ms take at least 200
        // ms.
        if (!first && !pause(o_.slowReadIntervalMs)) return;
        // The server's own pause must not count as client silence; without this, an interval
        // longer than ioTimeoutMs would expire before the next read.
        deadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs));
      }
      first = false;
      Io io = readSome(max, deadline);
      if (io == Io::Data) {
        record(buf_);
        deadline = Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs);
      } else {
        // A stop leaves no note, because it says nothing about the request.
        if (io == Io::Eof) note("connection ended inside the request body");
        if (io == Io::Timeout) note("no body input before the time-out");
        return;
      }
    }
  }

  // Reads and records input until the client closes, `deadline` or stop.
  void discardUntil(Clock::time_point deadline) {
    while (readSome(kReadPiece, deadline) == Io::Data) record(buf_);
  }

  void takePending() {
    char buf[16384];
    // Reads only what is queued, without waiting. The 4096 rounds of 16 KiB cap it at 64 MiB, so a
    // client that keeps sending cannot hold the connection here.
    for (int i = 0; i < 4096; ++i) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) markClientClosed();
        // An empty queue ends the loop along with a closed or broken connection; only an
        // interrupted call is retried.
        if (n == 0 || errno != EINTR) return;
        continue;
      }
      record(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // False when the server stopped during the pause.
  bool pause(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (stopped()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // Sleeps in slices so that a long pause still notices a stop. A remainder below one
      // millisecond sleeps for zero and loops, so the pause does not end early.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kSliceMs)));
    }
    return !stopped();
  }

  // Writes everything, through as many partial sends as it takes. It may wait long, so it must not
  // be called with mu held.
  bool sendAll(std::string_view bytes) {
    auto deadline = Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs);
    while (!bytes.empty()) {
      if (stopped() || Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, kSliceMs);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and by default
      // kill the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // Progress renews the deadline, so a slow reader is tolerated as long as it keeps taking
      // bytes.
      deadline = Clock::now() + std::chrono::milliseconds(o_.ioTimeoutMs);
    }
    return true;
  }

  void relay(std::uint16_t port, int maxMs) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      note("relay: cannot connect upstream");
      if (up >= 0) ::close(up);
      return;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    char buf[16384];
    bool open = true;
    while (open && !stopped() && Clock::now() < deadline) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, kSliceMs) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        // poll() reports hang-ups and errors even though only POLLIN was asked for, so any event
        // leads to a recv(), which then shows the end.
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(i == 0 ? fd_ : up, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // On end of stream or error n is 0 or less; the view stays empty and `open` turns false,
        // ending both directions together.
        std::string_view bytes(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        // The upstream socket blocks; both peers are on loopback and read.
        open = n > 0 && (i == 1 ? sendAll(bytes) : ::send(up, buf, bytes.size(), MSG_NOSIGNAL) == n);
      }
    }
    ::close(up);
  }

  void closeNow() {
    ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close a number the process may have
    // reused since.
    fd_ = -1;
  }

  // False ends the script.
  bool runStep(const Step& step) {
    switch (step.kind) {
      case Step::Kind::Send:
        if (!sendAll(step.bytes)) {
          note("send failed");
          return false;
        }
        return true;
      case Step::Kind::SendSlowly: {
        std::string_view rest = step.bytes;
        bool first = true;
        while (!rest.empty()) {
          // False only on a stop, which ends the step without a note; a failed write is noted.
          if (!first && !pause(step.ms)) return false;
          first = false;
          std::size_t n = std::min(step.piece, rest.size());
          if (!sendAll(rest.substr(0, n))) {
            note("send failed");
            return false;
          }
          rest.remove_prefix(n);
        }
        return true;
      }
      case Step::Kind::Sleep:
        return pause(step.ms);
      case Step::Kind::Close:
        closeNow();
        return false;
      case Step::Kind::Reset: {
        // Lingering switched on with zero seconds makes close() drop unsent data and send a reset.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeNow();
        return false;
      }
      case Step::Kind::ShutdownAndDrain:
        ::shutdown(fd_, SHUT_WR);
        discardUntil(Clock::now() + std::chrono::milliseconds(step.ms));
        closeNow();
        return false;
      case Step::Kind::Hold:
        discardUntil(Clock::now() + std::chrono::milliseconds(step.ms));
        // If the time ran out with the client still there, the script goes on, so a late answer
        // can follow a Hold.
        return !clientClosed_;
      case Step::Kind::ReadBody:
        readBody();
        // The script continues whatever became of the body, so a test can still answer a broken
        // upload.
        return true;
      case Step::Kind::Relay:
        relay(step.port, step.ms);
        closeNow();
        return false;
    }
    return false;
  }

  int fd_;
  detail::ServerState& s_;
  const Options& o_;
  const Handler& h_;
  std::string buf_;
  // Bytes received until the head is whole, including any of the body that came with them.
  std::string head_;
  std::string headError_;
  Request* rec_ = nullptr;  // owned by s_.requests, guarded by s_.mu
  BodyParser parser_;       // guarded by s_.mu together with *rec_
  bool headOk_ = false;
  bool clientClosed_ = false;
  bool continueSent_ = false;
};

}  // namespace

// Binds and listens before the thread starts, so port() is valid and clients can connect as soon
// as the constructor returns.
Server::Server(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), shared_(std::make_shared<detail::ServerState>()) {
  const int family = options_.ipv6 ? AF_INET6 : AF_INET;
  listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  auto fail = [&](const char* what) {
    // errno is saved first because close() may change it. The socket is closed here because the
    // destructor does not run when the constructor throws.
    int e = errno;
    ::close(listenFd_);
    throw std::runtime_error(std::string(what) + " " + (options_.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
                             std::to_string(options_.port) + ": " + std::strerror(e));
  };
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier server still linger in
  // TIME_WAIT.
  if (::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) fail("setsockopt SO_REUSEADDR");
  if (options_.ipv6 && ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)
    fail("setsockopt IPV6_V6ONLY");
  // Set before listen() because accepted sockets take their buffer size from the listening one.
  if (options_.receiveBufferBytes > 0 &&
      ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBufferBytes, sizeof(int)) < 0)
    fail("setsockopt SO_RCVBUF");
  sockaddr_storage addr{};
  socklen_t len;
  if (options_.ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(options_.port);
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(options_.port);
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) < 0) fail("bind");
  if (::listen(listenFd_, 64) < 0) fail("listen");
  // With port 0 the kernel chooses the port at bind(), so the real number is read back here.
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) fail("getsockname");
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, since the loop uses the members set up above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() {
  shared_->stop = true;
  // The accept thread joins the connection threads before it ends, so none of them still uses this
  // object's members afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
}

void Server::acceptLoop() {
  struct Worker {
    std::thread thread;
    // Shared by the worker and the list; set as the worker's last act, so joining a thread marked
    // done hardly waits.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  // Finished threads are joined as we go, so a long soak does not pile up
  // thousands of exited but unjoined threads.
  auto reap = [&](bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (!shared_->stop.load()) {
    reap(false);
    pollfd p{listenFd_, POLLIN, 0};
    int r = ::poll(&p, 1, kSliceMs);
    // A time-out or interruption goes back to the loop's test of the stop flag.
    if (r <= 0) continue;
    // Close-on-exec keeps child processes the test starts from inheriting the socket and holding
    // the connection open.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lk(shared_->mu);
      ++shared_->accepted;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([this, fd, done] {
                               // The temporary Connection is destroyed at the end of this
                               // statement, so the socket is closed before the connection is
                               // counted as finished.
                               bool recorded = Connection(fd, *shared_, options_, handler_).run();
                               {
                                 std::lock_guard lk(shared_->mu);
                                 if (recorded) ++shared_->finished;
                               }
                               shared_->cv.notify_all();
                               done->store(true);
                             }),
                             done});
  }
  ::close(listenFd_);
  listenFd_ = -1;
  // Waits for the remaining workers, which end soon because their waits see the same stop flag.
  reap(true);
}

std::string Server::hostPort() const { return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }

std::string Server::url(std::string_view path) const { return "http://" + hostPort() + std::string(path); }

std::vector<Request> Server::requests() const {
  std::lock_guard lk(shared_->mu);
  std::vector<Request> out;
  out.reserve(shared_->requests.size());
  // Copies the requests themselves, not the pointers, so the caller's list does not change as
  // serving goes on.
  for (const auto& r : shared_->requests) out.push_back(*r);
  return out;
}

bool Server::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(shared_->mu);
  // The condition is tested before waiting, so a count already reached returns at once.
  return shared_->cv.wait_for(lk, timeout, [&] { return shared_->requests.size() >= n; });
}

bool Server::waitForFinished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(shared_->mu);
  return shared_->cv.wait_for(lk, timeout, [&] { return shared_->finished >= n; });
}

std::size_t Server::acceptedConnections() const {
  std::lock_guard lk(shared_->mu);
  return shared_->accepted;
}

// ---- Answer builders ----

std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string Head(int status, const std::vector<Header>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  // Names and values go out unchecked, so a test can produce odd headers on purpose.
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

std::string Response(int status, std::string contentType, std::string body, std::vector<Header> extra) {
  std::vector<Header> hs;
  if (!contentType.empty()) hs.push_back({"Content-Type", std::move(contentType)});
  hs.push_back({"Content-Length", std::to_string(body.size())});
  // Extras are not merged with the built-in headers: an extra Content-Length gives a second such
  // line.
  for (auto& h : extra) hs.push_back(std::move(h));
  hs.push_back({"Connection", "close"});
  return Head(status, hs) + body;
}

std::string ChunkedHead(int status, std::string contentType, const std::vector<std::string>& trailerNames,
                        std::vector<Header> extra) {
  std::vector<Header> hs;
  if (!contentType.empty()) hs.push_back({"Content-Type", std::move(contentType)});
  hs.push_back({"Transfer-Encoding", "chunked"});
  if (!trailerNames.empty()) {
    std::string names;
    // Joins with a comma and space: {"A", "B"} becomes "A, B".
    for (const auto& n : trailerNames) names += (names.empty() ? "" : ", ") + n;
    hs.push_back({"Trailer", names});
  }
  for (auto& h : extra) hs.push_back(std::move(h));
  hs.push_back({"Connection", "close"});
  return Head(status, hs);
}

std::string Chunk(std::string_view data) {
  if (data.empty()) return {};
  char size[32];
  // The size is hexadecimal without a prefix: 26 bytes start with "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

std::string LastChunk(const std::vector<Header>& trailers) {
  std::string out = "0\r\n";
  for (const auto& t : trailers) out += t.name + ": " + t.value + "\r\n";
  return out + "\r\n";
}

std::string ChunkedResponse(int status, std::string contentType, const std::vector<std::string>& chunks,
                            const std::vector<Header>& trailers, std::vector<Header> extra) {
  std::vector<std::string> names;
  for (const auto& t : trailers) names.push_back(t.name);
  std::string out = ChunkedHead(status, std::move(contentType), names, std::move(extra));
  // An empty entry adds nothing, because Chunk() returns "" for it, so it cannot end the body
  // early.
  for (const auto& c : chunks) out += Chunk(c);
  return out + LastChunk(trailers);
}

std::string Gzip(std::string_view data) {
  // Header: magic, deflate, no flags, no time, no extra flags, Unix.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::string_view rest = data;
  // The body runs at least once, so empty data still gets the final block the format needs: 01 00
  // 00 ff ff.
  do {
    // A stored block's length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465.
    std::size_t n = std::min<std::size_t>(rest.size(), 0xFFFF);
    bool last = n == rest.size();
    // A stored block's three header bits are padded to a whole byte.
    out.push_back(last ? '\x01' : '\x00');
    auto len = static_cast<std::uint16_t>(n);
    // Each length is followed by its complement, low byte first: 5 is written as 05 00 fa ff. The
    // cast cuts ~len, computed as int, back to 16 bits.
    auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(nlen & 0xFF));
    out.push_back(static_cast<char>(nlen >> 8));
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  } while (!rest.empty());
  putLe32(out, crc32(data));
  // The trailer describes the uncompressed data, with its size taken modulo 2^32.
  putLe32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

std::string GzipResponse(int status, std::string contentType, std::string_view body, std::vector<Header> extra) {
  extra.insert(extra.begin(), Header{"Content-Encoding", "gzip"});
  // Response() is given the gzipped bytes, so Content-Length counts those and not the original
  // body.
  return Response(status, std::move(contentType), Gzip(body), std::move(extra));
}

std::string Redirect(std::string location, int status) {
  // The empty type leaves out Content-Type, and the empty body gives "Content-Length: 0".
  return Response(status, "", "", {{"Location", std::move(location)}});
}

}  // namespace fake
