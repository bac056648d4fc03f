#include "http/http.h"

#include <curl/curl.h>

#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "http/curl_handles.h"
#include "http/gzip_reader.h"
#include "http/http_policy.h"
#include "http/transfer_errors.h"
#include "http/transfer_limits.h"

namespace quillcast::http {

namespace {

// Holding more than this undelivered pauses the transfer, so a fast peer or
// a highly compressed body cannot make us buffer without bound.
constexpr std::size_t kPauseAbove = kReadAtOnce;

using Fields = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> Find(const Fields& list, std::string_view name) {
  for (const auto& [key, value] : list) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

// The header lines of the answers libcurl hands over, one after another:
// interim answers, redirects it follows, then the final answer and its
// trailers. Only the final answer's lines are kept.
class AnswerHead {
 public:
  explicit AnswerHead(bool followsRedirects) : followsRedirects_(followsRedirects) {}

  void Take(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") return StartAnswer(line);
    line = TrimmedOf(line, "\r\n");
    if (line.empty()) return EndHeaders();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto& list = ended_ ? trailers_ : headers_;
    list.emplace_back(std::string(line.substr(0, colon)), std::string(TrimmedOf(line.substr(colon + 1), " \t")));
  }

  // The final answer's headers are complete: not an interim answer, nor a
  // redirect that libcurl goes on to follow.
  bool finalEnded() const { return finalEnded_; }
  long status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const Fields& headers() const { return headers_; }
  const Fields& trailers() const { return trailers_; }

 private:
  // "HTTP/1.1 404 Not Found": a new answer, so redirects and interim
  // answers leave nothing behind.
  void StartAnswer(std::string_view line) {
    headers_.clear();
    trailers_.clear();
    ended_ = false;
    line = TrimmedOf(line, "\r\n");
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    status_ = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    reason_ = std::string(TrimmedOf(rest.substr(std::min<std::size_t>(3, rest.size())), " \t"));
  }

  void EndHeaders() {
    if (!ended_) {
      bool redirected = followsRedirects_ && status_ >= 300 && status_ < 400 && Find(headers_, "Location");
      if (status_ >= 200 && !redirected) finalEnded_ = true;
    }
    ended_ = true;
  }

  const bool followsRedirects_;
  Fields headers_;
  Fields trailers_;
  bool ended_ = false;
  bool finalEnded_ = false;
  long status_ = 0;
  std::string reason_;
};

}  // namespace

std::string ErrorPrefix(std::string_view method, std::string_view url) {
  std::string prefix(method);
  prefix += ' ';
  prefix += UserPartHidden(url);
  prefix += ": ";
  return prefix;
}

namespace {

// What a transfer tells its observer, if it has one: the length the final
// answer announces, the body's bytes as they arrive, a tick every round of
// the event loop (so that a transfer that has stalled is still reported, at
// least every 100 ms), and its end, once.
class TransferReports {
 public:
  explicit TransferReports(Observer* observer) : observer_(observer) {}

  void AnswerHeaders(const Fields& headers) {
    if (observer_ == nullptr) return;
    std::optional<std::string> length = Find(headers, "Content-Length");
    if (length) observer_->AnswerLength(std::strtoull(length->c_str(), nullptr, 10));
  }
  void AnswerBytes(std::size_t bytes) {
    if (observer_ != nullptr) observer_->AnswerBytes(bytes);
  }
  void Tick() {
    if (observer_ != nullptr) observer_->Tick();
  }
  void Finished() {
    if (observer_ != nullptr) observer_->Finished();
  }

 private:
  Observer* const observer_;
};

}  // namespace

// One libcurl transfer, driven from the caller's thread through the multi
// interface: the request goes out while the answer's body is pulled. It
// does what its plan says and decides nothing itself. This is its event
// loop; the handles are made in curl_handles, the limits it stops at are
// transfer_limits', and libcurl's results become errors in transfer_errors.
class Response::Transfer {
 public:
  Transfer(Plan plan, ReadFn body, Observer* observer)
      : plan_(std::move(plan)),
        errorPrefix_(ErrorPrefix(plan_.method, plan_.url)),
        body_(std::move(body)),
        reports_(observer),
        limits_(plan_.timeout, errorPrefix_),
        head_(plan_.maxRedirects > 0) {}

  Error Fail(ErrorKind kind, std::string_view cause) const {
    return Error::Fail(kind, errorPrefix_ + std::string(cause));
  }

  const Plan& plan() const { return plan_; }
  const AnswerHead& head() const { return head_; }

  // Makes the handles and tells them the plan; nothing is sent yet.
  Error Prepare() {
    const CurlCallbacks callbacks{&Transfer::OnHeader, &Transfer::OnBody, &Transfer::OnUpload,
                                  &TransferLimits::OnProgress, this};
    if (Error err = curl_.Make(plan_, callbacks, errorPrefix_)) return err;
    limits_.Start();
    return {};
  }

  // Sends the request and moves data until the peer's own answer has
  // arrived or the transfer is over.
  Error AwaitAnswer() {
    curl_multi_add_handle(curl_.multi(), curl_.easy());
    while (!head_.finalEnded() && !done_) Step();
    if (!done_) return {};
    return FailureBeforeAnswer(head_.finalEnded(), failure_);
  }

  void Abandon() {
    limits_.Abandon();
    curl_multi_wakeup(curl_.multi());
  }

  // The body as it arrives; a failure once everything before it is out.
  ReadResult Read(std::span<char> buf) {
    while (pendingOffset_ == pending_.size()) {
      pending_.clear();
      pendingOffset_ = 0;
      if (done_) return {0, failure_};
      if (paused_) {
        paused_ = false;
        curl_easy_pause(curl_.easy(), CURLPAUSE_CONT);
        continue;
      }
      Step();
    }
    std::size_t n = std::min(buf.size(), pending_.size() - pendingOffset_);
    std::memcpy(buf.data(), pending_.data() + pendingOffset_, n);
    pendingOffset_ += n;
    return {n, {}};
  }

 private:
  // One round of work: lets libcurl move data, then waits briefly for the
  // sockets. The short wait bounds how long an interrupt goes unnoticed.
  void Step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(curl_.multi(), &running);
    reports_.Tick();
    if (mc != CURLM_OK) return Finish(MultiFailure(mc, errorPrefix_));
    if (running == 0) {
      int queued = 0;
      CURLcode code = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(curl_.multi(), &queued)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      if (code == CURLE_OK) return Finish({});
      return Finish(TransferFailure(code, {errorPrefix_, bodyFailure_, plan_.maxRedirects, curl_.errorText()}));
    }
    if (Error reached = limits_.Reached()) return Finish(std::move(reached));
    // Bytes to hand out now: waiting for more would only delay them.
    if (pendingOffset_ < pending_.size()) return;
    WaitForSockets();
  }

  // Waits at most 100 ms for the sockets. Once the answer's headers are in,
  // the plan may have the kernel wake this side only for a good part of a
  // receive buffer (SO_RCVLOWAT); a wait that ends without a wake-up then
  // lowers the mark, so that what has come is taken as it is: a slow peer's
  // bytes wait no longer than that.
  void WaitForSockets() {
    if (plan_.wakeAfterBytes > 0 && head_.finalEnded() && !markSet_) {
      if (socket_ == CURL_SOCKET_BAD) socket_ = ConnectionSocket();
      markSet_ = socket_ != CURL_SOCKET_BAD && SetWakeMark(plan_.wakeAfterBytes);
    }
    int woken = 0;
    curl_multi_poll(curl_.multi(), nullptr, 0, 100, &woken);
    if (markSet_ && woken == 0) markSet_ = !SetWakeMark(1);
  }

  bool SetWakeMark(int bytes) { return ::setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0; }

  // The socket libcurl waits on to read the answer; CURL_SOCKET_BAD if there
  // is none it could say.
  curl_socket_t ConnectionSocket() {
    fd_set reading, writing, other;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&other);
    int most = -1;
    if (curl_multi_fdset(curl_.multi(), &reading, &writing, &other, &most) != CURLM_OK || most < 0) {
      return CURL_SOCKET_BAD;
    }
    return FD_ISSET(most, &reading) ? most : CURL_SOCKET_BAD;
  }

  void Finish(Error error) {
    reports_.Finished();
    done_ = true;
    failure_ = std::move(error);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    bool wasEnded = t->head_.finalEnded();
    t->head_.Take(std::string_view(data, size * count));
    if (!wasEnded && t->head_.finalEnded()) t->reports_.AnswerHeaders(t->head_.headers());
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->pending_.size() - t->pendingOffset_ >= kPauseAbove) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pendingOffset_ > 0) {
      t->pending_.erase(0, t->pendingOffset_);
      t->pendingOffset_ = 0;
    }
    t->pending_.append(data, size * count);
    t->reports_.AnswerBytes(size * count);
    return size * count;
  }

  static size_t OnUpload(char* buffer, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    ReadResult got = t->body_(std::span<char>(buffer, size * count));
    if (got.error) {
      t->bodyFailure_ = got.error;
      return CURL_READFUNC_ABORT;
    }
    return got.size;
  }

  const Plan plan_;
  const std::string errorPrefix_;

  ReadFn body_;
  Error bodyFailure_;
  TransferReports reports_;
  TransferLimits limits_;

  AnswerHead head_;

  std::string pending_;
  std::size_t pendingOffset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  Error failure_;

  curl_socket_t socket_ = CURL_SOCKET_BAD;
  bool markSet_ = false;

  // Last, so that the handles go first: nothing of libcurl's outlives what
  // its callbacks use.
  CurlHandles curl_;
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

Response::~Response() = default;

long Response::status() const { return transfer_->head().status(); }

const std::string& Response::reason() const { return transfer_->head().reason(); }

std::optional<std::string> Response::Header(std::string_view name) const {
  return Find(transfer_->head().headers(), name);
}

std::optional<std::string> Response::Trailer(std::string_view name) const {
  return Find(transfer_->head().trailers(), name);
}

ReadResult Response::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (gzip_ != nullptr) return gzip_->Read(buf);
  return transfer_->Read(buf);
}

Error Response::ReadToEnd(std::string& kept, std::size_t keep, std::uint64_t& discarded) {
  char buf[16384];
  for (;;) {
    ReadResult got = Read(buf);
    if (got.error) return got.error;
    if (got.size == 0) return {};
    const std::size_t taken = std::min(got.size, keep);
    kept.append(buf, taken);
    keep -= taken;
    discarded += got.size - taken;
  }
}

Error Response::Drain() {
  std::string none;
  std::uint64_t discarded = 0;
  return ReadToEnd(none, 0, discarded);
}

void Response::Abandon() { transfer_->Abandon(); }

ReadFn Response::Reader() {
  return [this](std::span<char> buf) { return Read(buf); };
}

Error Response::Fail(ErrorKind kind, std::string_view cause) const { return transfer_->Fail(kind, cause); }

Error Send(Request request, std::unique_ptr<Response>& out) {
  out.reset();
  Plan plan;
  if (Error err = MakePlan(request, ProxyVariablesOfProcess(), plan)) return err;
  auto transfer = std::make_unique<Response::Transfer>(std::move(plan), std::move(request.body), request.observer);
  if (Error err = transfer->Prepare()) return err;
  if (Error err = transfer->AwaitAnswer()) return err;

  std::optional<std::string> coding = Find(transfer->head().headers(), "Content-Encoding");
  bool gzipCoded = coding && (EqualsIgnoringAsciiCase(*coding, "gzip") || EqualsIgnoringAsciiCase(*coding, "x-gzip"));
  const bool undoGzip = transfer->plan().gzip && gzipCoded;
  Response::Transfer* raw = transfer.get();
  out.reset(new Response(std::move(transfer)));
  if (undoGzip) {
    out->gzip_ = std::make_unique<GzipReader>([raw](std::span<char> buf) { return raw->Read(buf); },
                                              ErrorPrefix(raw->plan().method, raw->plan().url));
  }
  return {};
}

}  // namespace quillcast::http
