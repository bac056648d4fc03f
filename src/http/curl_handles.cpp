#include "http/curl_handles.h"

#include <string>

namespace quillcast::http {

namespace {

// libcurl's default 16 KiB costs a poll and a receive per 16 KiB of a large
// answer; curl's own tool reads 100 KiB at a time.
constexpr long kReceiveBuffer = 128 * 1024;

// libcurl's default 64 KiB costs a read of the local copy, a callback and a
// send per 64 KiB of an upload; a larger buffer lets one read and one send
// carry it.
constexpr long kUploadBuffer = 512 * 1024;

}  // namespace

CurlHandles::~CurlHandles() {
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (headerList_ != nullptr) curl_slist_free_all(headerList_);
}

Error CurlHandles::Make(const Plan& plan, const CurlCallbacks& callbacks, std::string_view errorPrefix) {
  const auto fail = [&](std::string_view cause) {
    return Error::Fail(ErrorKind::kNoAnswer, std::string(errorPrefix) + std::string(cause));
  };
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return fail("the HTTP client could not start");
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return fail("out of memory");
  SetCommonOptions(plan, callbacks);
  SetPlannedOptions(plan);
  SetBody(plan, callbacks);
  if (!SetHeaders(plan)) return fail("out of memory");
  return {};
}

void CurlHandles::SetCommonOptions(const Plan& plan, const CurlCallbacks& callbacks) {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, plan.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Without it, dropping a transfer waits for a name lookup still running in
  // libcurl's resolver thread, and Ctrl-C would take seconds.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quillcast/" QUILLCAST_VERSION);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, callbacks.header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, callbacks.data);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, callbacks.body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, callbacks.data);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, callbacks.progress);
  // A proxy's "200 Connection established" to the tunnel request is no
  // answer of the peer's, and must not be taken for one.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void CurlHandles::SetPlannedOptions(const Plan& plan) {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, plan.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plan.protocols.c_str());
  if (plan.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, plan.maxRedirects);
  }
  if (plan.gzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (plan.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(plan.connectTimeout.count()));
  }
  if (plan.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, plan.proxy->c_str());
    if (plan.proxy->empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (plan.ownConnection) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (plan.http11Only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
}

void CurlHandles::SetBody(const Plan& plan, const CurlCallbacks& callbacks) {
  CURL* e = easy_;
  if (!plan.customMethod.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.customMethod.c_str());
  if (plan.body == Plan::Body::kNone) return;
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  if (plan.body == Plan::Body::kStreamed) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, callbacks.upload);
    curl_easy_setopt(e, CURLOPT_READDATA, callbacks.data);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    return;
  }
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
}

bool CurlHandles::SetHeaders(const Plan& plan) {
  for (const std::string& h : plan.headers) {
    curl_slist* next = curl_slist_append(headerList_, h.c_str());
    if (next == nullptr) return false;
    headerList_ = next;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  return true;
}

}  // namespace quillcast::http
