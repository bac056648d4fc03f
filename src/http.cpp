#include "http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gzip_reader.h"
#include "interrupt.h"
#include "text.h"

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

constexpr long kMaxRedirects = 10;

using Fields = std::vector<std::pair<std::string, std::string>>;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool HasWebScheme(std::string_view url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

std::string SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, colon);
  bool valid = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  return valid ? std::string(scheme) : "";
}

// libcurl ignores upper-case HTTP_PROXY (a CGI server may set it from a
// request header); a console tool has no such risk, and users expect it.
// Only then is the proxy set by hand: otherwise libcurl picks one afresh
// for every address, redirects to https included.
std::string UpperCaseOnlyHttpProxy() {
  const char* lower = std::getenv("http_proxy");
  if (lower != nullptr && *lower != '\0') return "";
  const char* upper = std::getenv("HTTP_PROXY");
  return upper != nullptr ? upper : "";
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
  prefix += url;
  prefix += ": ";
  return prefix;
}

// One libcurl transfer, driven from the caller's thread through the multi
// interface: the request goes out while the answer's body is pulled.
class Response::Transfer {
 public:
  Transfer(std::string method, std::string url, bool followsRedirects)
      : method_(std::move(method)), url_(std::move(url)), head_(followsRedirects) {}

  ~Transfer() {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
  }

  Error Fail(ErrorKind kind, std::string_view cause) const {
    return Error::Fail(kind, ErrorPrefix(method_, url_) + std::string(cause));
  }

  const AnswerHead& head() const { return head_; }

  // Makes the handles and sets up the request; nothing is sent yet.
  Error Prepare(Request& request) {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) return Fail(ErrorKind::kNoAnswer, "the HTTP client could not start");
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Fail(ErrorKind::kNoAnswer, "out of memory");
    progress_ = request.progress;
    countsAnswer_ = progress_ != nullptr && progress_->transfer() != quillcast::Transfer::kUpload;
    SetCommonOptions();
    std::vector<std::string> headers = std::move(request.headers);
    if (request.profile == Profile::kDownload) {
      SetDownloadOptions();
    } else {
      SetNodeOptions(headers);
    }
    SetMethod(request, headers);
    return SetHeaders(headers);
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
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without it, dropping a transfer waits for a name lookup still running in
    // libcurl's resolver thread, and Ctrl-C would take seconds.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "quillcast/0.0.1");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  }

  void SetDownloadOptions() {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // libcurl takes a gzip stream that stops short of its end and check
    // value for a complete body; GzipReader does not.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    // A proxy's "200 Connection established" to the tunnel request is no
    // answer of the pad server's, and must not be taken for one.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl reads the other proxy variables itself, NO_PROXY included.
    proxy_ = UpperCaseOnlyHttpProxy();
    if (!proxy_.empty() && SchemeOf(url_).size() == 4) curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  }

  void SetNodeOptions(std::vector<std::string>& headers) {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    headers.push_back("Connection: close");
    headers.push_back("Accept:");
  }

  void SetMethod(Request& request, std::vector<std::string>& headers) {
    CURL* e = easy_;
    if (request.method == "GET") return;
    if (request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      return;
    }
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (request.body) {
      body_ = std::move(request.body);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      headers.push_back("Transfer-Encoding: chunked");
      headers.push_back("Expect:");
      return;
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    bool ownType = std::any_of(headers.begin(), headers.end(),
                               [](const std::string& h) { return StartsWithIgnoringCase(h, "Content-Type:"); });
    if (!ownType) headers.push_back("Content-Type:");
  }

  Error SetHeaders(const std::vector<std::string>& headers) {
    for (const std::string& h : headers) {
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
    if (progress_ != nullptr) progress_->Tick();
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
    // Bytes to hand out now: waiting for more would only delay them.
    if (pendingOffset_ < pending_.size()) return;
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }

  void Finish(Error error) {
    if (progress_ != nullptr) progress_->Finish();
    done_ = true;
    failure_ = std::move(error);
  }

  Error TransferError(CURLcode code) const {
    if (code == CURLE_ABORTED_BY_CALLBACK) return bodyFailure_ ? bodyFailure_ : Interrupted();
    std::string cause;
    if (code == CURLE_TOO_MANY_REDIRECTS) {
      cause = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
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
    if (t->countsAnswer_ && !wasEnded && t->head_.finalEnded()) {
      std::optional<std::string> length = Find(t->head_.headers(), "Content-Length");
      if (length) t->progress_->Expect(std::strtoull(length->c_str(), nullptr, 10));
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
    if (t->countsAnswer_) t->progress_->Count(size * count);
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

  const std::string method_;
  const std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::string proxy_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  ReadFn body_;
  Error bodyFailure_;
  TransferProgress* progress_ = nullptr;
  bool countsAnswer_ = false;  // the answer's bytes are the transfer's, not an upload's

  AnswerHead head_;

  std::string pending_;
  std::size_t pendingOffset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  Error failure_;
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

Error Response::Drain() {
  char scrap[16384];
  for (;;) {
    ReadResult got = Read(scrap);
    if (got.error) return got.error;
    if (got.size == 0) return {};
  }
}

ReadFn Response::Reader() {
  return [this](std::span<char> buf) { return Read(buf); };
}

Error Response::Fail(ErrorKind kind, std::string_view cause) const { return transfer_->Fail(kind, cause); }

Error Send(Request request, std::unique_ptr<Response>& out) {
  out.reset();
  const bool download = request.profile == Profile::kDownload;
  auto transfer = std::make_unique<Response::Transfer>(request.method, request.url, download);
  if (!HasWebScheme(request.url)) {
    return transfer->Fail(ErrorKind::kNoAnswer, "unsupported protocol scheme \"" + SchemeOf(request.url) + "\"");
  }
  if (Error err = transfer->Prepare(request)) return err;
  if (Error err = transfer->AwaitAnswer()) return err;

  std::optional<std::string> coding = Find(transfer->head().headers(), "Content-Encoding");
  bool gzipCoded = coding && (EqualsIgnoringAsciiCase(*coding, "gzip") || EqualsIgnoringAsciiCase(*coding, "x-gzip"));
  Response::Transfer* raw = transfer.get();
  out.reset(new Response(std::move(transfer)));
  if (download && gzipCoded) {
    out->gzip_ = std::make_unique<GzipReader>([raw](std::span<char> buf) { return raw->Read(buf); },
                                              ErrorPrefix(request.method, request.url));
  }
  return {};
}

}  // namespace quillcast::http
