#include "http/http_policy.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace quillcast::http {

namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// What stands before the first ":" when it has the form of a scheme;
// empty otherwise.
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

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The proxy is set by hand only where libcurl would miss one: that set,
// it no longer picks afresh for every address, redirects to https
// included.
void PlanProxy(const ProxyVariables& proxies, Plan& plan) {
  const bool plainHttp = StartsWithIgnoringCase(plan.url, "http://");
  if (plainHttp && proxies.lowerHttpProxy.empty() && !proxies.upperHttpProxy.empty()) {
    plan.proxy = proxies.upperHttpProxy;
  }
}

void PlanDownload(const ProxyVariables& proxies, Plan& plan) {
  plan.maxRedirects = kMaxRedirects;
  plan.gzip = true;
  plan.connectTimeout = std::chrono::seconds(30);
  PlanProxy(proxies, plan);
}

// A redirect is handed to the caller as the answer: libcurl would carry a
// header the caller set (the token) to wherever the service points.
void PlanService(const ProxyVariables& proxies, Plan& plan) {
  plan.connectTimeout = std::chrono::seconds(30);
  PlanProxy(proxies, plan);
}

void PlanNode(Plan& plan) {
  plan.proxy = "";
  plan.ownConnection = true;
  plan.http11Only = true;
  // A node's answer streams in the node's own small writes (4 KiB at a time
  // for Kubo's get). Woken for each, the receiving side would read a few
  // KiB per wake-up, and every write of the node would pay for waking it:
  // tens of thousands of wake-ups for a large answer, in the node, which is
  // the slower side. The node closes the connection after its answer, so
  // the last bytes wait for nothing. Kubo's get ran fastest with 1 MiB
  // (bench/README.md).
  plan.wakeAfterBytes = 1 << 20;
  plan.headers.push_back("Connection: close");
  plan.headers.push_back("Accept:");
}

void PlanMethod(const Request& request, Plan& plan) {
  if (request.method == "GET") return;
  if (request.method != "POST") {
    plan.customMethod = request.method;
    return;
  }
  if (request.body) {
    plan.body = Plan::Body::kStreamed;
    plan.headers.push_back("Transfer-Encoding: chunked");
    plan.headers.push_back("Expect:");
    return;
  }
  plan.body = Plan::Body::kEmpty;
  bool ownType = std::any_of(request.headers.begin(), request.headers.end(),
                             [](const std::string& h) { return StartsWithIgnoringCase(h, "Content-Type:"); });
  if (!ownType) plan.headers.push_back("Content-Type:");
}

}  // namespace

bool HasWebScheme(std::string_view url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

ProxyVariables ProxyVariablesOfProcess() { return {Getenv("http_proxy"), Getenv("HTTP_PROXY")}; }

Error MakePlan(const Request& request, const ProxyVariables& proxies, Plan& plan) {
  plan = Plan{};
  plan.method = request.method;
  plan.url = request.url;
  if (!HasWebScheme(request.url)) {
    return Error::Fail(ErrorKind::kNoAnswer, ErrorPrefix(request.method, request.url) +
                                                 "unsupported protocol scheme \"" + SchemeOf(request.url) + "\"");
  }
  plan.headers = request.headers;
  plan.timeout = request.timeout;
  switch (request.profile) {
    case Profile::kDownload: PlanDownload(proxies, plan); break;
    case Profile::kService: PlanService(proxies, plan); break;
    case Profile::kNode: PlanNode(plan); break;
  }
  PlanMethod(request, plan);
  return {};
}

}  // namespace quillcast::http
