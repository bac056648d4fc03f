// The HTTP layer's rules, apart from driving libcurl: what a request is to be
// told to libcurl, decided from the request alone, so that every rule can be
// read in one place and checked without a peer.
#ifndef QUILLCAST_HTTP_POLICY_H_
#define QUILLCAST_HTTP_POLICY_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"

namespace quillcast::http {

// A download follows this many redirects; the next one fails with "stopped
// after 10 redirects".
inline constexpr long kMaxRedirects = 10;

// The proxy variables that libcurl does not read itself. It ignores
// upper-case HTTP_PROXY (a CGI server may set it from a request header); a
// console tool has no such risk, and users expect it honoured.
struct ProxyVariables {
  std::string lowerHttpProxy;  // http_proxy
  std::string upperHttpProxy;  // HTTP_PROXY
};

// The process's own values of those variables.
ProxyVariables ProxyVariablesOfProcess();

// Everything libcurl is told for one request, as plain values.
struct Plan {
  enum class Body {
    kNone,      // a GET
    kEmpty,     // a POST sent with "Content-Length: 0"
    kStreamed,  // a POST whose body goes out with chunked coding as it is produced
  };

  std::string method;  // as the caller named it; errors name it
  std::string url;
  // The method for the request line where it is neither GET nor POST;
  // empty for those two.
  std::string customMethod;
  Body body = Body::kNone;
  // Header lines in the order they are handed to libcurl: "Name: value" adds
  // one, "Name:" takes away one that libcurl would add itself.
  std::vector<std::string> headers;
  // Unset: libcurl picks a proxy from the environment afresh for every
  // address (redirects included) and honours no_proxy. Empty: none at all,
  // whatever the environment says. Otherwise the proxy to use.
  std::optional<std::string> proxy;
  // Redirects followed; 0 follows none, so that a redirect is the answer.
  long maxRedirects = 0;
  // Allowed for the request and for every redirect, in libcurl's notation.
  std::string protocols = "http,https";
  // Ask for gzip coding and undo it ourselves (GzipReader), not in libcurl,
  // which takes a gzip stream that stops short of its end for a whole body.
  bool gzip = false;
  std::chrono::seconds connectTimeout{0};  // zero: none
  std::chrono::milliseconds timeout{0};    // for the whole exchange, as the request asks; zero: none
  // A connection of its own, made afresh and closed after use.
  bool ownConnection = false;
  bool http11Only = false;
  // Once the answer's headers are in, wake the receiving side only when this
  // many bytes have come (or the connection ends, or a wait of 100 ms
  // passes); zero: for every byte.
  int wakeAfterBytes = 0;
};

// The plan for `request` by the rules of its profile:
//   kDownload  redirects (at most kMaxRedirects), gzip, a 30-second connect
//              time-out, the environment's proxy; an upper-case HTTP_PROXY
//              alone is used for http addresses, as lower-case http_proxy is
//   kService   no redirects, a 30-second connect time-out, the
//              environment's proxy as for kDownload, no gzip
//   kNode      no proxy, a connection of its own with "Connection: close",
//              HTTP/1.1, no redirects, no time-out, no "Accept: */*", and
//              an answer taken 1 MiB at a time as it streams
// and for every profile: a POST with a body streams it with chunked coding
// and without "Expect: 100-continue"; a POST without one goes out with
// "Content-Length: 0" and without libcurl's form Content-Type (unless the
// caller gave one); the caller's header lines come first, in their order.
// Only http and https are spoken: an address without either scheme (which
// libcurl would otherwise guess one for) fails with "unsupported protocol
// scheme \"<scheme>\"" after ErrorPrefix (kind kNoAnswer), before anything
// is sent.
Error MakePlan(const Request& request, const ProxyVariables& proxies, Plan& plan);

}  // namespace quillcast::http

#endif  // QUILLCAST_HTTP_POLICY_H_
