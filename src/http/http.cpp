#include "http/http.h"

#include <curl/curl.h>

#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "http/gzip_reader.h"
#include "http/http_policy.h"
#include "base/interrupt.h"
#include "base/text.h"

namespace quillcast::http {

namespace {

// Holding more than this undelivered pauses the transfer, so a fast peer or
// a highly compressed body cannot make us buffer without bound.
constexpr std::size_t kPauseAbove = kReadAtOnce;

// libcurl's default 16 KiB costs a poll and a receive per 16 KiB of a large
// answer; curl's own tool reads 100 KiB at a time.
constexpr long kReceiveBuffer = 128 * 1024;

// libcurl's default 64 KiB costs a read of the local copy, a callback and a
// send per 64 KiB of an upload; a larger buffer lets one read and one send
// carry it.
constexpr long kUploadBuffer = 512 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

// "timed out after 30 s", "timed out after 0.25 s": the limit as given.
std::string TimedOut(std::chrono::milliseconds limit) {
  std::string seconds = std::to_string(limit.count() / 1000);
  if (long long part = limit.count() % 1000; part != 0) {
    std::string fraction = std::to_string(1000 + part).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    seconds += "." + fraction;
  }
  return "timed out after " + seconds + " s";
}

std::optional<std::string> Find(const Fields& list, std::string_view name) {
  for (const auto& [key, value] : list) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view TrimmedOf(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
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

// One libcurl transfer, driven from the caller's thread through the multi
// interface: the request goes out while the answer's body is pulled. It
// does what its plan says and decides nothing itself.
class Response::Transfer {
 public:
  Transfer(Plan plan, ReadFn body, Observer* observer)
      : plan_(std::move(plan)), body_(std::move(body)), observer_(observer), head_(plan_.maxRedirects > 0) {}

  ~Transfer() {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
  }

  Error Fail(ErrorKind kind, std::string_view cause) const {
    return Error::Fail(kind, ErrorPrefix(plan_.method, plan_.url) + std::string(cause));
  }

  const Plan& plan() const { return plan_; }
  const AnswerHead& head() const { return head_; }

  // Makes the handles and tells them the plan; nothing is sent yet.
  Error Prepare() {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) return Fail(ErrorKind::kNoAnswer, "the HTTP client could not start");
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Fail(ErrorKind::kNoAnswer, "out of memory");
    if (plan_.timeout.count() > 0) deadline_ = std::chrono::steady_clock::now() + plan_.timeout;
    SetCommonOptions();
    SetPlannedOptions();
    SetBody();
    return SetHeaders();
  }

  // Sends the request and moves data until the peer's own answer has
  // arrived or the transfer is over.
  Error AwaitAnswer() {
    curl_multi_add_handle(multi_, easy_);
    while (!head_.finalEnded() && !done_) Step();
    if (!done_ || !failure_) return {};
    // An answer whose headers arrived before the transfer failed still
    // counts as an answer: a node may reply to an upload it has stopped
    // reading and close the connection under it.
    if (head_.finalEnded() && failure_.kind != ErrorKind::kInterrupted) return {};
    return failure_;
  }

  void Abandon() {
    abandoned_.store(true, std::memory_order_release);
    curl_multi_wakeup(multi_);
  }

  // The body as it arrives; a failure once everything before it is out.
  ReadResult Read(std::span<char> buf) {
    while (pendingOffset_ == pending_.size()) {
      pending_.clear();
      pendingOffset_ = 0;
      if (done_) return {0, failure_};
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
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
  void SetCommonOptions() {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, plan_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without it, dropping a transfer waits for a name lookup still running in
    // libcurl's resolver thread, and Ctrl-C would take seconds.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "quillcast/" QUILLCAST_VERSION);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    // A proxy's "200 Connection established" to the tunnel request is no
    // answer of the peer's, and must not be taken for one.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  void SetPlannedOptions() {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, plan_.protocols.c_str());
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plan_.protocols.c_str());
    if (plan_.maxRedirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, plan_.maxRedirects);
    }
    if (plan_.gzip) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (plan_.connectTimeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(plan_.connectTimeout.count()));
    }
    if (plan_.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, plan_.proxy->c_str());
      if (plan_.proxy->empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    if (plan_.ownConnection) {
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (plan_.http11Only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  }

  void SetBody() {
    CURL* e = easy_;
    if (!plan_.customMethod.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan_.customMethod.c_str());
    if (plan_.body == Plan::Body::kNone) return;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (plan_.body == Plan::Body::kStreamed) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      return;
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  Error SetHeaders() {
    for (const std::string& h : plan_.headers) {
      curl_slist* next = curl_slist_append(headerList_, h.c_str());
      if (next == nullptr) return Fail(ErrorKind::kNoAnswer, "out of memory");
      headerList_ = next;
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    return {};
  }

  // One round of work: lets libcurl move data, then waits briefly for the
  // sockets. The short wait bounds how long an interrupt goes unnoticed.
  void Step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (observer_ != nullptr) observer_->Tick();
    if (mc != CURLM_OK) return Finish(Fail(ErrorKind::kNoAnswer, curl_multi_strerror(mc)));
    if (running == 0) {
      int queued = 0;
      CURLcode code = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      return Finish(code == CURLE_OK ? Error{} : TransferError(code));
    }
    if (InterruptRequested()) return Finish(Interrupted());
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Finish(Fail(ErrorKind::kTimedOut, TimedOut(plan_.timeout)));
    if (abandoned_.load(std::memory_order_acquire)) return Finish(Fail(ErrorKind::kInterrupted, "abandoned"));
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
    curl_multi_poll(multi_, nullptr, 0, 100, &woken);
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
    if (curl_multi_fdset(multi_, &reading, &writing, &other, &most) != CURLM_OK || most < 0) return CURL_SOCKET_BAD;
    return FD_ISSET(most, &reading) ? most : CURL_SOCKET_BAD;
  }

  void Finish(Error error) {
    if (observer_ != nullptr) observer_->Finished();
    done_ = true;
    failure_ = std::move(error);
  }

  Error TransferError(CURLcode code) const {
    if (code == CURLE_ABORTED_BY_CALLBACK) return bodyFailure_ ? bodyFailure_ : Interrupted();
    std::string cause;
    if (code == CURLE_TOO_MANY_REDIRECTS) {
      cause = "stopped after " + std::to_string(plan_.maxRedirects) + " redirects";
    } else if (errorBuffer_[0] != '\0') {
      cause = TrimmedOf(errorBuffer_, "\r\n");
    } else {
      cause = curl_easy_strerror(code);
    }
    return Fail(ErrorKind::kNoAnswer, cause);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    bool wasEnded = t->head_.finalEnded();
    t->head_.Take(std::string_view(data, size * count));
    if (t->observer_ != nullptr && !wasEnded && t->head_.finalEnded()) {
      std::optional<std::string> length = Find(t->head_.headers(), "Content-Length");
      if (length) t->observer_->AnswerLength(std::strtoull(length->c_str(), nullptr, 10));
    }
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
    if (t->observer_ != nullptr) t->observer_->AnswerBytes(size * count);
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

  static int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return InterruptRequested() ? 1 : 0;
  }

  const Plan plan_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  ReadFn body_;
  Error bodyFailure_;
  Observer* const observer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  AnswerHead head_;

  std::string pending_;
  std::size_t pendingOffset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  Error failure_;
  std::atomic<bool> abandoned_{false};

  curl_socket_t socket_ = CURL_SOCKET_BAD;
  bool markSet_ = false;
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
