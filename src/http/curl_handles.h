// libcurl's handles for one transfer, made and told its plan: the options
// every request has, those its plan gives, its body and its header lines,
// and the callbacks through which the transfer's event loop takes part.
// Nothing is sent here; the handles are let go when this goes.
#ifndef QUILLCAST_CURL_HANDLES_H_
#define QUILLCAST_CURL_HANDLES_H_

#include <curl/curl.h>

#include <string_view>

#include "http/http_policy.h"
#include "quillcast/error.h"

namespace quillcast::http {

// Where libcurl hands over what it receives and asks for what it sends;
// each is called with `data`.
struct CurlCallbacks {
  curl_write_callback header = nullptr;
  curl_write_callback body = nullptr;
  curl_read_callback upload = nullptr;  // for a streamed body
  curl_xferinfo_callback progress = nullptr;
  void* data = nullptr;
};

class CurlHandles {
 public:
  CurlHandles() = default;
  ~CurlHandles();
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  // Makes the handles for `plan` (which must outlive them); fails with
  // `errorPrefix` and "the HTTP client could not start" or "out of memory"
  // (kNoAnswer).
  Error Make(const Plan& plan, const CurlCallbacks& callbacks, std::string_view errorPrefix);

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // libcurl's detailed text of a failure; empty when it gave none.
  const char* errorText() const { return errorBuffer_; }

 private:
  void SetCommonOptions(const Plan& plan, const CurlCallbacks& callbacks);
  void SetPlannedOptions(const Plan& plan);
  void SetBody(const Plan& plan, const CurlCallbacks& callbacks);
  bool SetHeaders(const Plan& plan);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace quillcast::http

#endif  // QUILLCAST_CURL_HANDLES_H_
