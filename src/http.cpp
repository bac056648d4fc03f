#include "http.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quillcast {

namespace {
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "Interrupt() must be safe in a signal handler");
}  // namespace

void Interrupt() noexcept { interruptRequested.store(true, std::memory_order_relaxed); }

namespace http {

namespace {

// Holding more than this undelivered pauses the transfer, so a fast peer or
// a highly compressed body cannot make us buffer without bound.
constexpr std::size_t kPauseAbove = 256 * 1024;

// libcurl's default 16 KiB costs a poll and a receive per 16 KiB of a large
// answer; curl's own tool reads 100 KiB at a time.
constexpr long kReceiveBuffer = 128 * 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool HasWebScheme(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() && EqualsIgnoringCase(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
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

std::optional<std::string> Find(const std::vector<std::pair<std::string, std::string>>& list,
                                       std::string_view name) {
  for (const auto& [key, value] : list) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

struct Response::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::string method;
  std::string url;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ReadFn body;
  Error bodyFailure;

  // Headers of the latest answer; a new status line starts them afresh, so
  // redirects and interim answers leave nothing behind.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;
  bool headersEnded = false;
  // The headers of the answer that will deliver the body are complete: not
  // an interim answer, nor a redirect that libcurl goes on to follow.
  bool finalHeadersEnded = false;
  long lastStatus = 0;
  bool followsRedirects = false;

  // The download's gzip coding is undone here rather than by libcurl, which
  // takes a gzip stream that stops short of its end and check value for a
  // complete body.
  bool decodeGzip = false;
  std::optional<bool> gzipCoded;
  bool gunzipping = false;
  bool gzipEnded = false;
  z_stream gzip = {};

  std::string pending;
  std::size_t pendingOffset = 0;
  bool paused = false;
  bool begun = false;
  bool done = false;
  Error failure;

  ~State() {
    if (gunzipping) inflateEnd(&gzip);
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  Error TransferError(CURLcode code) const {
    std::string cause;
    if (code == CURLE_ABORTED_BY_CALLBACK && bodyFailure) return bodyFailure;
    if (code == CURLE_ABORTED_BY_CALLBACK) return Error::Fail(ErrorKind::kInterrupted, std::string(kInterrupted));
    if (code == CURLE_TOO_MANY_REDIRECTS) {
      cause = "stopped after 10 redirects";
    } else if (errorBuffer[0] != '\0') {
      cause = errorBuffer;
    } else {
      cause = curl_easy_strerror(code);
    }
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    return Error::Fail(ErrorKind::kNoAnswer, method + " " + url + ": " + cause);
  }

  // One round of work: lets libcurl move data, then waits briefly for the
  // sockets. The short wait bounds how long an interrupt goes unnoticed.
  void Step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      Finish(Error::Fail(ErrorKind::kNoAnswer, method + " " + url + ": " + curl_multi_strerror(mc)));
      return;
    }
    if (running == 0) {
      int queued = 0;
      CURLcode code = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      Finish(code == CURLE_OK ? Error{} : TransferError(code));
      return;
    }
    if (interruptRequested.load(std::memory_order_relaxed)) {
      Finish(Error::Fail(ErrorKind::kInterrupted, std::string(kInterrupted)));
      return;
    }
    // Bytes to hand out now: waiting for more would only delay them.
    if (pendingOffset < pending.size()) return;
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }

  // Pulls raw body bytes into `pending`; false at the end or a failure.
  bool FillPending() {
    while (pendingOffset == pending.size()) {
      pending.clear();
      pendingOffset = 0;
      if (done) return false;
      if (paused) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      Step();
    }
    return true;
  }

  // Decided once the body begins, from the final answer's headers.
  bool IsGzipCoded() {
    if (!gzipCoded.has_value()) {
      gzipCoded = false;
      for (const auto& [key, value] : headers) {
        if (EqualsIgnoringCase(key, "Content-Encoding")) {
          gzipCoded = EqualsIgnoringCase(value, "gzip") || EqualsIgnoringCase(value, "x-gzip");
          break;
        }
      }
    }
    return *gzipCoded;
  }

  ReadResult Gunzip(std::span<char> buf) {
    if (!gunzipping) {
      if (inflateInit2(&gzip, 16 + MAX_WBITS) != Z_OK) return {0, Error::Fail(ErrorKind::kBrokenAnswer, method + " " + url + ": out of memory")};
      gunzipping = true;
    }
    for (;;) {
      if (!FillPending()) {
        if (failure) return {0, failure};
        if (!gzipEnded) return {0, Error::Fail(ErrorKind::kBrokenAnswer, method + " " + url + ": gzip data ended early")};
        return {};
      }
      if (gzipEnded) {
        // Another member follows, as gzip allows.
        inflateReset(&gzip);
        gzipEnded = false;
      }
      gzip.next_in = reinterpret_cast<Bytef*>(pending.data() + pendingOffset);
      gzip.avail_in = static_cast<uInt>(std::min<std::size_t>(pending.size() - pendingOffset, 1u << 30));
      gzip.next_out = reinterpret_cast<Bytef*>(buf.data());
      gzip.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
      int rc = inflate(&gzip, Z_NO_FLUSH);
      pendingOffset = pending.size() - gzip.avail_in;
      std::size_t produced = static_cast<std::size_t>(reinterpret_cast<char*>(gzip.next_out) - buf.data());
      if (rc == Z_STREAM_END) {
        gzipEnded = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::string why = gzip.msg != nullptr ? gzip.msg : "invalid data";
        failure = Error::Fail(ErrorKind::kBrokenAnswer, method + " " + url + ": bad gzip data: " + why);
        done = true;
        return {0, failure};
      }
      if (produced > 0) return {produced, {}};
    }
  }

  void Finish(Error error) {
    done = true;
    begun = true;
    failure = std::move(error);
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    std::string_view line(data, size * count);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      s->headers.clear();
      s->trailers.clear();
      s->headersEnded = false;
      auto space = line.find(' ');
      s->lastStatus = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
      return line.size();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (!s->headersEnded) {
        bool redirected = s->followsRedirects && s->lastStatus >= 300 && s->lastStatus < 400 &&
                          Find(s->headers, "Location").has_value();
        if (s->lastStatus >= 200 && !redirected) s->finalHeadersEnded = true;
      }
      s->headersEnded = true;
      return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto& list = s->headersEnded ? s->trailers : s->headers;
    list.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    if (s->pending.size() - s->pendingOffset >= kPauseAbove) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->pendingOffset > 0) {
      s->pending.erase(0, s->pendingOffset);
      s->pendingOffset = 0;
    }
    s->pending.append(data, size * count);
    s->begun = true;
    return size * count;
  }

  static size_t OnUpload(char* buffer, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    ReadResult got = s->body(std::span<char>(buffer, size * count));
    if (got.error) {
      s->bodyFailure = got.error;
      return CURL_READFUNC_ABORT;
    }
    return got.size;
  }

  static int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interruptRequested.load(std::memory_order_relaxed) ? 1 : 0;
  }
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}

Response::~Response() = default;

long Response::status() const {
  long code = 0;
  curl_easy_getinfo(state_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::string> Response::Header(std::string_view name) const { return Find(state_->headers, name); }

std::optional<std::string> Response::Trailer(std::string_view name) const { return Find(state_->trailers, name); }

ReadResult Response::Read(std::span<char> buf) {
  State& s = *state_;
  if (buf.empty()) return {};
  if (s.decodeGzip && s.IsGzipCoded()) return s.Gunzip(buf);
  if (!s.FillPending()) return {0, s.failure};
  std::size_t n = std::min(buf.size(), s.pending.size() - s.pendingOffset);
  std::memcpy(buf.data(), s.pending.data() + s.pendingOffset, n);
  s.pendingOffset += n;
  return {n, {}};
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

Error Send(Request request, std::unique_ptr<Response>& out) {
  out.reset();
  auto state = std::make_unique<Response::State>();
  Response::State& s = *state;
  s.method = request.method;
  s.url = request.url;
  if (!HasWebScheme(request.url)) {
    return Error::Fail(ErrorKind::kNoAnswer, s.method + " " + s.url + ": unsupported protocol scheme \"" + SchemeOf(request.url) + "\"");
  }
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return Error::Fail(ErrorKind::kNoAnswer, s.method + " " + s.url + ": the HTTP client could not start");
  s.easy = curl_easy_init();
  s.multi = curl_multi_init();
  if (s.easy == nullptr || s.multi == nullptr) return Error::Fail(ErrorKind::kNoAnswer, s.method + " " + s.url + ": out of memory");

  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Without it, dropping a transfer waits for a name lookup still running in
  // libcurl's resolver thread, and Ctrl-C would take seconds.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quillcast/0.0.1");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::State::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::State::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::State::OnProgress);

  std::vector<std::string> headers = request.headers;
  if (request.profile == Profile::kDownload) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    s.followsRedirects = true;
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    s.decodeGzip = true;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
    // libcurl reads the other proxy variables itself, NO_PROXY included.
    std::string proxy = UpperCaseOnlyHttpProxy();
    if (!proxy.empty() && SchemeOf(request.url).size() == 4) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    headers.push_back("Connection: close");
    headers.push_back("Accept:");
  }
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (request.body) {
      s.body = std::move(request.body);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Response::State::OnUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, &s);
      headers.push_back("Transfer-Encoding: chunked");
      headers.push_back("Expect:");
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      bool ownType = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
        return h.size() >= 13 && EqualsIgnoringCase(std::string_view(h).substr(0, 13), "Content-Type:");
      });
      if (!ownType) headers.push_back("Content-Type:");
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(s.headerList, h.c_str());
    if (next == nullptr) return Error::Fail(ErrorKind::kNoAnswer, s.method + " " + s.url + ": out of memory");
    s.headerList = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headerList);
  curl_multi_add_handle(s.multi, e);

  while (!s.begun) s.Step();
  if (s.done && s.failure && s.pending.empty()) {
    // An answer whose headers arrived before the transfer failed still
    // counts as an answer: a node may reply to an upload it has stopped
    // reading and close the connection under it.
    if (!s.finalHeadersEnded || IsInterrupted(s.failure)) return s.failure;
  }
  out.reset(new Response(std::move(state)));
  return {};
}

bool IsInterrupted(const Error& error) { return error.kind == ErrorKind::kInterrupted; }

void ResetInterrupt() { interruptRequested.store(false, std::memory_order_relaxed); }

}  // namespace http
}  // namespace quillcast
