// The HTTP layer's rules, read from the plan a request makes: what libcurl is
// told, before any handle or peer exists. What reaches the wire is checked
// against fake peers in node_client_test and add_test.
#include "http/http_policy.h"

#include <gtest/gtest.h>

namespace quillcast::http {
namespace {

using Body = Plan::Body;

// A body that ends at once. What matters to the plan is that it is set: a POST with it is planned
// as kStreamed, one without it as kEmpty.
ReadFn SomeBody() {
  return [](std::span<char>) { return ReadResult{0, {}}; };
}

// Leaving out body gives a null ReadFn, which stands for a request without a body.
Request MakeRequest(Profile profile, std::string method, std::string url, std::vector<std::string> headers = {},
                    ReadFn body = nullptr) {
  Request request;
  request.profile = profile;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// For requests that should be accepted. A refusal is recorded as a test failure but the plan is
// still returned, so the caller's checks run on regardless; tests that expect a refusal call
// MakePlan themselves.
Plan PlanOf(const Request& request, const ProxyVariables& proxies = {}) {
  Plan plan;
  Error err = MakePlan(request, proxies, plan);
  EXPECT_FALSE(err) << err.message;
  return plan;
}

TEST(HttpPlan, EachProfile) {
  const Plan download = PlanOf(MakeRequest(Profile::kDownload, "GET", "https://pads.example/p/x/export/txt"));
  EXPECT_EQ(download.method, "GET");
  EXPECT_EQ(download.url, "https://pads.example/p/x/export/txt");
  // Empty for GET and POST, which libcurl has options of its own for; the DELETE below has to be
  // named.
  EXPECT_EQ(download.customMethod, "");
  EXPECT_EQ(download.body, Body::kNone);
  EXPECT_EQ(download.headers, std::vector<std::string>{});
  EXPECT_EQ(download.proxy, std::nullopt) << "libcurl's own choice from the environment";
  EXPECT_EQ(download.maxRedirects, 10);
  EXPECT_EQ(download.protocols, "http,https");
  EXPECT_TRUE(download.gzip);
  EXPECT_EQ(download.connectTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(download.ownConnection);
  EXPECT_FALSE(download.http11Only);
  EXPECT_EQ(download.wakeAfterBytes, 0);

  const Plan node = PlanOf(MakeRequest(Profile::kNode, "POST", "http://127.0.0.1:5001/api/v0/get?arg=Qm"));
  EXPECT_EQ(node.method, "POST");
  EXPECT_EQ(node.body, Body::kEmpty);
  // An empty string is not the same as nullopt here: to libcurl an empty proxy means none at all,
  // even if the environment names one, while nullopt leaves the choice to libcurl.
  EXPECT_EQ(node.proxy, std::optional<std::string>(""));
  EXPECT_EQ(node.maxRedirects, 0) << "a redirect is the node's answer";
  EXPECT_EQ(node.protocols, "http,https");
  EXPECT_FALSE(node.gzip);
  EXPECT_EQ(node.connectTimeout, std::chrono::seconds(0));
  // In the header lines this shows as "Connection: close", which the next test expects for every
  // kNode request and for no kDownload one.
  EXPECT_TRUE(node.ownConnection);
  EXPECT_TRUE(node.http11Only);
  EXPECT_EQ(node.wakeAfterBytes, 1 << 20);

  const Plan service = PlanOf(MakeRequest(Profile::kService, "DELETE", "https://pins.example/psa/pins/r1"));
  EXPECT_EQ(service.customMethod, "DELETE");
  EXPECT_EQ(service.proxy, std::nullopt) << "libcurl's own choice from the environment";
  EXPECT_EQ(service.maxRedirects, 0) << "a redirect is handed back, so the token never follows it";
  EXPECT_FALSE(service.gzip);
  EXPECT_EQ(service.connectTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(service.ownConnection);
}

// A line with nothing after the colon, such as "Accept:", tells libcurl to leave out a header it
// would otherwise add. The lists are compared in order: the caller's own headers first, then the
// connection and Accept lines, then those the body calls for. A caller's content type is
// recognised whatever its case, so "content-type: text/plain" keeps the blank "Content-Type:" line
// from being added.
TEST(HttpPlan, HeaderLinesUndoLibcurlsDefaults) {
  struct Case {
    const char* name;
    Request request;
    std::vector<std::string> headers;
    Body body;
    std::string customMethod;
  } cases[] = {
      {"download: libcurl's Accept kept", MakeRequest(Profile::kDownload, "GET", "http://h/p"), {}, Body::kNone, ""},
      {"empty POST: no form type, no Accept",
       MakeRequest(Profile::kNode, "POST", "http://h/api/v0/get"),
       {"Connection: close", "Accept:", "Content-Type:"},
       Body::kEmpty,
       ""},
      {"empty POST with a type of its own",
       MakeRequest(Profile::kNode, "POST", "http://h/api/v0/x", {"content-type: text/plain"}),
       {"content-type: text/plain", "Connection: close", "Accept:"},
       Body::kEmpty,
       ""},
      {"streamed POST: chunked, no Expect",
       MakeRequest(Profile::kNode, "POST", "http://h/api/v0/add", {"Content-Type: multipart/form-data; boundary=b",
                                                                    "Authorization: Bearer t"},
                   SomeBody()),
       {"Content-Type: multipart/form-data; boundary=b", "Authorization: Bearer t", "Connection: close", "Accept:",
        "Transfer-Encoding: chunked", "Expect:"},
       Body::kStreamed,
       ""},
      {"streamed POST of a download",
       MakeRequest(Profile::kDownload, "POST", "http://h/p", {}, SomeBody()),
       {"Transfer-Encoding: chunked", "Expect:"},
       Body::kStreamed,
       ""},
      {"another method: named on the request line",
       MakeRequest(Profile::kNode, "DELETE", "http://h/x"),
       {"Connection: close", "Accept:"},
       Body::kNone,
       "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = PlanOf(c.request);
    EXPECT_EQ(plan.headers, c.headers);
    EXPECT_EQ(plan.body, c.body);
    EXPECT_EQ(plan.customMethod, c.customMethod);
  }
}

// For plain http libcurl reads the proxy variable only in lower case, so the plan has to supply
// the upper-case value itself, and does so only when the lower-case one is empty. For https
// libcurl reads both spellings, and the plan stays nullopt. The kService rows follow the same rule
// as kDownload; kNode gets the empty string whatever is set.
TEST(HttpPlan, ProxiesOnlyForTheDownload) {
  const std::string kProxy = "http://proxy.example:3128";
  struct Case {
    const char* name;
    Profile profile;
    std::string url;
    // The lower-case variable's value comes first, then the upper-case one, so {"", kProxy} means
    // only the upper case is set.
    ProxyVariables proxies;
    std::optional<std::string> proxy;
  } cases[] = {
      {"no variable", Profile::kDownload, "http://h/p", {}, std::nullopt},
      {"upper case alone, http", Profile::kDownload, "http://h/p", {"", kProxy}, kProxy},
      {"upper case alone, HTTP", Profile::kDownload, "HTTP://h/p", {"", kProxy}, kProxy},
      {"upper case alone, https", Profile::kDownload, "https://h/p", {"", kProxy}, std::nullopt},
      {"lower case, which libcurl reads", Profile::kDownload, "http://h/p", {kProxy, ""}, std::nullopt},
      {"both: lower case wins in libcurl", Profile::kDownload, "http://h/p", {kProxy, "http://other:1"},
       std::nullopt},
      {"service, upper case alone, http", Profile::kService, "http://h/pins", {"", kProxy}, kProxy},
      {"service, lower case", Profile::kService, "http://h/pins", {kProxy, ""}, std::nullopt},
      {"node, upper case", Profile::kNode, "http://127.0.0.1:5001/api/v0/add", {"", kProxy}, ""},
      {"node, lower case", Profile::kNode, "http://127.0.0.1:5001/api/v0/add", {kProxy, kProxy}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanOf(MakeRequest(c.profile, "GET", c.url), c.proxies).proxy, c.proxy);
  }
}

TEST(HttpPlan, OnlyHttpAndHttpsAreSpoken) {
  // The scheme is matched without regard to case.
  for (const char* url : {"http://h/p", "https://h/p", "HTTP://h/p", "HtTpS://h/p"}) {
    Plan plan;
    EXPECT_FALSE(MakePlan(MakeRequest(Profile::kDownload, "GET", url), {}, plan)) << url;
  }
  struct Case {
    std::string url;
    // What the message quotes: the text before the first colon, or nothing if there is no colon.
    // So "localhost:9001/p/x" yields "localhost", and "http:/h/p" is refused although its scheme
    // reads "http", because "://" is not there.
    std::string scheme;
  } refused[] = {
      {"pads.example/p/x", ""},  // libcurl would guess http
      {"ftp.example/p/x", ""},   // libcurl would guess ftp
      {"", ""},
      {"//pads.example/p", ""},
      {"localhost:9001/p/x", "localhost"},
      {"ftp://h/p", "ftp"},
      {"file:///etc/passwd", "file"},
      {"gopher://h/", "gopher"},
      {"http:/h/p", "http"},
      {"https:h/p", "https"},
  };
  for (Profile profile : {Profile::kDownload, Profile::kNode}) {
    for (const auto& c : refused) {
      Plan plan;
      Error err = MakePlan(MakeRequest(profile, "GET", c.url), {}, plan);
      // The refusal comes from MakePlan, before any connection, and counts as having had no
      // answer.
      EXPECT_EQ(err.kind, ErrorKind::kNoAnswer) << c.url;
      EXPECT_EQ(err.message, "GET " + c.url + ": unsupported protocol scheme \"" + c.scheme + "\"");
    }
  }
}

}  // namespace
}  // namespace quillcast::http
