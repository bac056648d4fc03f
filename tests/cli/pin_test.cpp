// Remote pinning through the binary, against a recording fake of a pinning
// service for what a real one will not do on demand: refusals, error
// objects, rate limits, answers that are no PinStatus, huge bodies,
// redirects elsewhere, a request that never gets pinned. The access token
// must never show in any output, and go to the service's origin only. Runs
// in a private network namespace (a fake node stands on 5001).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "cli_run.h"
#include "fake_http.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// Run searches both output streams for this exact text. The case where a 400 answer tells the
// token back spells it out by hand with the first letter as a JSON escape, so a change here has to
// be made there too.
const std::string kToken = "tok-3c9f1e-never-shown";
// Several expected messages, bodies and request targets below spell this value out literally, so
// it cannot be changed here alone.
const std::string kCid = "QmPinMe";

std::string Json(const nlohmann::json& value) { return value.dump(); }

// Gives the JSON text of one pin status as the service would send it. Keys in extra win over the
// defaults, cid included when extra has a "pin" of its own.
std::string Status(const std::string& id, const std::string& status, const std::string& cid = kCid,
                   nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json value = {{"requestid", id},
                          {"status", status},
                          {"created", "2027-01-04T00:00:00Z"},
                          {"pin", {{"cid", cid}}},
                          {"delegates", nlohmann::json::array({"/ip4/127.0.0.1/tcp/4101/p2p/12D3Delegate"})}};
  // The merge goes one level deep: a key in extra replaces the whole default value. An extra "pin"
  // therefore has to carry its cid again, as the one in the listing test does.
  value.update(extra);
  return Json(value);
}

fake::Step Answer(int status, const std::string& body, std::vector<fake::Header> extra = {}) {
  return fake::Send(fake::Response(status, "application/json", body, std::move(extra)));
}

// A node that says its id and addresses and connects wherever it is told.
fake::Handler NodeAnswers() {
  return [](const fake::Request& req) {
    if (req.path() == "/api/v0/id") {
      // The first address lacks the /p2p/ part and the second has it. The origins expected in a
      // pin request end in the id exactly once for both, so this pair covers adding the id and
      // leaving it alone.
      return fake::Script{Answer(200, R"({"ID":"12D3Own","Addresses":["/ip4/127.0.0.1/tcp/4001",)"
                                      R"("/ip4/127.0.0.1/tcp/4002/p2p/12D3Own"]})")};
    }
    return fake::Script{Answer(200, R"({"Strings":["connect success"]})")};
  };
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A test calls Serve first and Run after it, as Run, Url and Host all read service_ without
// checking that it is set. The node exists from the start and is kept for the whole test, so its
// recorded requests add up over several runs, while those of the service begin anew with each
// Serve.
class PinTest : public ::testing::Test {
 protected:
  // Runs quillcast-cli against the service with the token in the
  // environment, and checks that no output holds it.
  CliRun Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    CliOptions options;
    // The service option stands before the caller's arguments, so a test can give a second
    // --pin-service after it. The ftp case does that and expects the later address to be the one
    // judged.
    options.args = {"--pin-service", service_->url("/")};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {"QUILLCAST_API=/ip4/127.0.0.1/tcp/" + std::to_string(node_.port()), "QUILLCAST_API_AUTH",
                   "QUILLCAST_PIN_SERVICE", "QUILLCAST_PIN_TOKEN=" + kToken};
    // The caller's entries go last, because a later entry for the same name has to take over: one
    // case passes a QUILLCAST_PIN_TOKEN that ends in a newline and expects that value to be
    // refused.
    options.env.insert(options.env.end(), env.begin(), env.end());
    // Longer than the largest --timeout a test here passes, 20 s, so that the binary's own limit
    // is reached before this one.
    options.timeoutMs = 30000;
    CliRun run = RunCli("", options);
    // This holds for successful and failing runs alike. A test that calls RunCli directly does not
    // get these two checks and has to look for the token itself.
    EXPECT_FALSE(Contains(run.out, kToken)) << run.out;
    EXPECT_FALSE(Contains(run.err, kToken)) << run.err;
    return run;
  }

  // Replacing the server drops the old one with its recorded requests, and the new one may listen
  // on another port. Host and Url must therefore be asked again after each call, and whatever the
  // handler refers to must live until the next one.
  void Serve(fake::Handler handler) { service_.emplace(std::move(handler)); }

  std::string Url(const std::string& path) const { return service_->url(path); }
  std::string Host() const { return service_->hostPort(); }

  ScratchDir dir_;
  fake::Server node_{NodeAnswers()};
  // Empty until Serve is called.
  std::optional<fake::Server> service_;
};

// A service answering the n-th request (from 0) with scripts[n], the last
// one for every later request.
fake::Handler InTurn(std::vector<fake::Script> scripts) {
  // The counter is shared because the handler is a const lambda that may be copied: the count has
  // to change from inside it and stay one count across the copies.
  auto next = std::make_shared<std::size_t>(0);
  return [scripts, next](const fake::Request&) {
    // With three scripts the requests 0, 1, 2, 3 and 4 get the scripts 0, 1, 2, 2 and 2. The list
    // must not be empty, as size() - 1 would then wrap around and the index would lie outside it.
    std::size_t n = std::min(*next, scripts.size() - 1);
    ++*next;
    return scripts[n];
  };
}

TEST_F(PinTest, PinnedAfterWaitingWithTheTokenAndTheNodesAddresses) {
  // One answer for the POST and two for the polls after it, so the run passes through each waiting
  // state before it ends.
  Serve(InTurn({{Answer(202, Status("r1", "queued"))}, {Answer(200, Status("r1", "pinning"))},
                {Answer(200, Status("r1", "pinned"))}}));
  CliRun run = Run({"pin", kCid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pinned " + kCid + " at " + Host() + "\n");
  // Standard error stays empty although the run had to wait: the waiting line belongs to a
  // terminal.
  EXPECT_EQ(run.err, "");

  std::vector<fake::Request> sent = service_->requests();
  // Exactly three, so polling stops with the first "pinned"; a further poll would be answered too
  // and show up here.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/pins");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  nlohmann::json body = nlohmann::json::parse(sent[0].body);
  // Comparing parsed JSON leaves the order of the keys open, but the array of origins must keep
  // the node's order. The first address has gained /p2p/12D3Own, and the second is passed on as it
  // was.
  EXPECT_EQ(body, nlohmann::json::parse(R"({"cid":"QmPinMe","origins":["/ip4/127.0.0.1/tcp/4001/p2p/12D3Own",
      "/ip4/127.0.0.1/tcp/4002/p2p/12D3Own"],"meta":{"app":"quillcast"}})"));
  for (const fake::Request& req : sent) {
    EXPECT_EQ(req.header("Authorization"), "Bearer " + kToken);
    // Looking at the value alone would not show a header that was sent twice.
    EXPECT_EQ(req.headerCount("Authorization"), 1u);
  }
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/pins/r1");
  EXPECT_EQ(sent[2].target, "/pins/r1");
  // The node was told to connect to the service's delegate, and never saw the token.
  std::vector<fake::Request> told = node_.requests();
  // One request for the id and one connect. All three answers name the same delegate, so this also
  // says that a repeated delegate is not connected to again.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].path(), "/api/v0/swarm/connect");
  // The address travels as a query argument, hence each slash in it is expected as %2F.
  EXPECT_TRUE(Contains(told[1].query(), "arg=%2Fip4%2F127.0.0.1%2Ftcp%2F4101%2Fp2p%2F12D3Delegate"));
  for (const fake::Request& req : told) EXPECT_EQ(req.header("Authorization"), std::nullopt);
}

TEST_F(PinTest, FailuresAsTheUserSeesThem) {
  // The 401 case sends this object as well, yet its expected message shows nothing of it: for a
  // refused token the status decides the text.
  const std::string error400 = R"({"error":{"reason":"BAD_REQUEST","details":"invalid cid"}})";
  const std::string error404 = R"({"error":{"reason":"NOT_FOUND","details":"no request r1"}})";
  // The first answer in the cases that are to fail at the poll: it gets the client past the POST,
  // so the expected message names GET /pins/r1 instead.
  const std::string queued = Status("r1", "queued");
  // Each case gives the answers in turn, the last one repeating, so a single "queued" lasts until
  // the time limit. The 10 MB body is blanks between brackets and thus valid JSON, which leaves
  // its size as the only ground for refusing it. Where an error tells the token back, its first
  // letter is escaped: the raw bytes do not contain the token, and only the parsed text does.
  struct Case {
    const char* name;
    std::vector<fake::Script> answers;
    std::vector<std::string> args;  // after "pin"
    int status;
    std::string err;  // with {url} for the service's base and {host} for its host
  } cases[] = {
      {"401", {{Answer(401, error400)}}, {}, 1,
       "POST {url}/pins: the pinning service refused the access token (401 Unauthorized)\n"},
      {"403", {{Answer(403, "")}}, {}, 1,
       "POST {url}/pins: the pinning service refused the access token (403 Forbidden)\n"},
      {"400 with an error object", {{Answer(400, error400)}}, {}, 1, "POST {url}/pins: BAD_REQUEST: invalid cid\n"},
      {"404 on the request", {{Answer(202, queued)}, {Answer(404, error404)}}, {}, 1,
       "GET {url}/pins/r1: NOT_FOUND: no request r1\n"},
      {"500 without an error object", {{fake::Send(fake::Response(500, "text/plain", "oops"))}}, {}, 1,
       "POST {url}/pins: 500 Internal Server Error\n"},
      {"failed with info", {{Answer(202, queued)}, {Answer(200, Status("r1", "failed", kCid, {{"info", {{"reason", "no providers"}}}}))}},
       {}, 1, "pinning QmPinMe failed at {host} (request r1): reason: no providers\n"},
      {"queued past the time limit", {{Answer(202, queued)}}, {"--timeout", "1.5"}, 1,
       "still queued after 1.5 s; request r1 stays at {host}\n"},
      {"429 beyond the time limit", {{Answer(429, "", {{"Retry-After", "30"}})}}, {"--timeout", "5"}, 1,
       "POST {url}/pins: 429 Too Many Requests (the service asks to wait 30 s, beyond the time limit)\n"},
      {"no requestid", {{Answer(202, R"({"status":"queued","pin":{"cid":"QmPinMe"}})")}}, {}, 1,
       "POST {url}/pins: the service's answer is no pin status (no \"requestid\")\n"},
      {"an unknown status", {{Answer(202, Status("r1", "done"))}}, {}, 1,
       "POST {url}/pins: the service's answer is no pin status (the unknown status \"done\")\n"},
      {"not JSON", {{Answer(202, "{\"requestid\":\"r1\",")}}, {}, 1,
       "POST {url}/pins: the service's answer is no pin status (not JSON)\n"},
      {"10 MB body", {{Answer(202, "[" + std::string(10 << 20, ' ') + "]")}}, {}, 1,
       "POST {url}/pins: the service's answer is larger than 64 KiB\n"},
      {"the answer about other content", {{Answer(202, Status("r1", "pinned", "QmOther"))}}, {}, 1,
       "POST {url}/pins: the service's answer is about QmOther, not QmPinMe\n"},
      {"the status of another request", {{Answer(202, queued)}, {Answer(200, Status("r2", "pinned"))}}, {}, 1,
       "GET {url}/pins/r1: the service's answer is about request r2, not r1\n"},
      // A service that tells back what it was sent must not have the token shown.
      {"an error that tells the token back",
       {{Answer(400, R"({"error":{"reason":"BAD_REQUEST","details":"bad token \u0074ok-3c9f1e-never-shown"}})")}}, {},
       1, "POST {url}/pins: the service's answer holds the access token, and is not shown\n"},
      {"a failure whose info tells the token back",
       {{Answer(202, queued)}, {Answer(200, Status("r1", "failed", kCid, {{"info", {{"header", "Bearer " + kToken}}}}))}},
       {}, 1, "GET {url}/pins/r1: the service's answer holds the access token, and is not shown\n"},
      {"a redirect that carries the token", {{Answer(307, "", {{"Location", "/pins?t=" + kToken}})}}, {}, 1,
       "POST {url}/pins: the service's answer holds the access token, and is not shown\n"},
      {"429 asking for ages", {{Answer(429, "", {{"Retry-After", "99999999999"}})}}, {}, 1,
       "POST {url}/pins: 429 Too Many Requests (the service asks to wait 99999999999 s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case starts the count of InTurn at 0 again.
    Serve(InTurn(c.answers));
    std::vector<std::string> args = {"pin", kCid};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto started = std::chrono::steady_clock::now();
    CliRun run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    std::string err = c.err;
    // The port is known only once the service runs, so the table holds placeholders that are
    // filled in here. The base has no slash at its end, since the table writes {url}/pins.
    for (auto [key, value] : {std::pair{std::string("{url}"), "http://" + Host()}, {std::string("{host}"), Host()}}) {
      // Searches from the start until the key no longer occurs. This ends because neither
      // replacement contains a placeholder.
      for (std::size_t at; (at = err.find(key)) != std::string::npos;) err.replace(at, key.size(), value);
    }
    EXPECT_EQ(run.err, err);
    // The 429 cases need this most: one asks for 30 s with a limit of 5 s, the other for
    // 99999999999 s with no limit given, and both must give up instead of sleeping.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a time limit or a refusal is not waited past";
  }
}

TEST_F(PinTest, TooManyRequestsIsWaitedOutAsRetryAfterSays) {
  // The second answer is already "pinned", so the retried POST finishes the run and no poll
  // follows.
  Serve(InTurn({{Answer(429, "", {{"Retry-After", "1"}})}, {Answer(202, Status("r1", "pinned"))}}));
  // The 1 s asked for fits into this limit, which is what sets the run apart from the failing case
  // with 30 s asked and 5 s allowed.
  CliRun run = Run({"pin", kCid, "--timeout", "20"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "pinned " + kCid + " at " + Host() + "\n");
  ASSERT_EQ(service_->requests().size(), 2u);
  // The retry has to carry the full request again, not an empty or changed body.
  EXPECT_EQ(service_->requests()[1].body, service_->requests()[0].body);
}

TEST_F(PinTest, RedirectsStayOnTheServicesOrigin) {
  // This server would answer "pinned", so a client that followed the redirect would end with
  // status 0 and fail the checks below plainly.
  fake::Server elsewhere(fake::Always({Answer(202, Status("r9", "pinned"))}));
  Serve([&elsewhere](const fake::Request& req) {
    // A 307 asks for the same method and body at the new place, so following it would take the
    // whole request along.
    if (req.path() == "/pins") return fake::Script{fake::Send(fake::Redirect(elsewhere.url("/pins"), 307))};
    return fake::Script{};
  });
  CliRun run = Run({"pin", kCid});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "POST http://" + Host() + "/pins: redirected to another origin, http://" + elsewhere.hostPort() +
                         "; not followed, as the access token goes to the pinning service only\n");
  // Connections are counted rather than requests, so even one opened without sending anything
  // would fail the test.
  EXPECT_EQ(elsewhere.acceptedConnections(), 0u) << "the token never reaches another host";

  // On its own origin the redirect is followed, body and token along.
  Serve([this](const fake::Request& req) {
    // The target is a bare path, which the client has to resolve against the service's own
    // address.
    if (req.path() == "/pins") return fake::Script{fake::Send(fake::Redirect("/v1/pins", 307))};
    return fake::Script{Answer(202, Status("r2", "pinned"))};
  });
  run = Run({"pin", kCid});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<fake::Request> sent = service_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/v1/pins");
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + kToken);
}

TEST_F(PinTest, BackgroundReturnsOnceAcceptedAndJsonSaysTheRequest) {
  // The service never gets beyond "queued", so a run that waited would keep polling. That there is
  // just one request shows that the option ends the run after the POST.
  Serve(fake::Always({Answer(202, Status("r1", "queued"))}));
  CliRun run = Run({"pin", "--pin-background", kCid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "queued " + kCid + " at " + Host() + " (request r1)\n");
  EXPECT_EQ(service_->requests().size(), 1u);

  Serve(fake::Always({Answer(202, Status("r1", "pinned"))}));
  run = Run({"pin", "--json", kCid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"hash":"QmPinMe","pin":{"requestid":"r1","status":"pinned","service":")" + Host() + "\"}}\n");
}

TEST_F(PinTest, PinsListsQuillcastsRequestsPageByPage) {
  // Each page says count 3, whatever it holds. The first page below has two results, so the count
  // is what tells the client that there is more to fetch.
  auto page = [](std::vector<std::string> statuses) {
    std::string results;
    for (const std::string& s : statuses) results += (results.empty() ? "" : ",") + s;
    return Answer(200, R"({"count":3,"results":[)" + results + "]}");
  };
  // This replaces the whole "pin" that Status makes, so the cid is given here once more next to
  // the name and the meta.
  nlohmann::json named = {{"pin", {{"cid", "QmA"}, {"name", "notes"}, {"meta", {{"app", "quillcast"}, {"pad", "http://p/notes"}}}}}};
  // The results run from newest to oldest across the pages, as the next page is asked for by the
  // creation time of the last result seen.
  Serve(InTurn({{page({Status("r1", "pinned", "QmA", named), Status("r2", "failed", "QmB", {{"created", "2027-01-03T00:00:00Z"}})})},
                {page({Status("r3", "queued", "QmC", {{"created", "2027-01-02T00:00:00Z"}})})}}));
  CliRun run = Run({"pins"});
  EXPECT_EQ(run.status, 0) << run.err;
  // A request without a name shows a dash, which keeps the number of columns the same on each
  // line.
  EXPECT_EQ(run.out,
            "pinned QmA notes 2027-01-04T00:00:00Z\nfailed QmB - 2027-01-03T00:00:00Z\nqueued QmC - 2027-01-02T00:00:00Z\n");
  std::vector<fake::Request> sent = service_->requests();
  ASSERT_EQ(sent.size(), 2u);
  // Compared as exact text, so the order of the parameters counts. The meta value decodes to
  // {"app":"quillcast"}, the same mark that a pin request sends, which is how the listing is
  // narrowed to this program's requests. The states are all named so that failed requests are
  // listed too.
  const std::string query = "limit=1000&meta=%7B%22app%22%3A%22quillcast%22%7D&status=queued%2Cpinning%2Cpinned%2Cfailed";
  EXPECT_EQ(sent[0].target, "/pins?" + query);
  // The time is that of r2, the last result of the first page; the other parameters stay the same
  // from page to page.
  EXPECT_EQ(sent[1].target, "/pins?before=2027-01-03T00%3A00%3A00Z&" + query);

  // The same single result with count 3 answers each request here, so the one line expected also
  // means that the listing comes to an end and does not print r1 twice.
  Serve(fake::Always({page({Status("r1", "pinned", "QmA", named)})}));
  run = Run({"pins", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"requestid":"r1","status":"pinned","cid":"QmA","name":"notes","created":"2027-01-04T00:00:00Z",)"
                     R"("pad":"http://p/notes"})" "\n");
}

TEST_F(PinTest, UnpinDeletesEveryRequestForTheCid) {
  Serve([](const fake::Request& req) {
    // Both requests are for the same cid, one of them failed: unpinning has to remove that one as
    // well, or it would stay in the listing.
    if (req.method == "GET") {
      return fake::Script{Answer(200, R"({"count":2,"results":[)" + Status("r1", "pinned") + "," +
                                          Status("r2", "failed") + "]}")};
    }
    // The answer to a DELETE has neither a body nor a content type, so the client must be content
    // with the status.
    return fake::Script{fake::Send(fake::Response(202, "", ""))};
  });
  CliRun run = Run({"unpin", kCid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "unpinned " + kCid + " at " + Host() + "\n");
  std::vector<fake::Request> sent = service_->requests();
  ASSERT_EQ(sent.size(), 3u);
  // Unlike the listing, this query has no meta filter: requests for the cid are found whether or
  // not they carry this program's mark.
  EXPECT_EQ(sent[0].target, "/pins?cid=QmPinMe&limit=1000&status=queued%2Cpinning%2Cpinned%2Cfailed");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "DELETE /pins/r1");
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "DELETE /pins/r2");

  // Finding nothing to delete counts as a failure, with status 1 and the reason on standard error
  // only.
  Serve(fake::Always({Answer(200, R"({"count":0,"results":[]})")}));
  run = Run({"unpin", kCid});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "not pinned at " + Host() + "\n");
}

TEST_F(PinTest, TheTokenFromAFileAndNeverFromAnOption) {
  Serve(fake::Always({Answer(202, Status("r1", "pinned"))}));
  // The token is the first line without its line ending. A carriage return left on it would show
  // in the header compared below, and so would anything from the second line.
  ScratchDir::Write("token", kToken + "\r\nsecond line\n");
  ::chmod("token", 0600);
  CliRun run = Run({"pin", "--pin-token-file", "token", kCid}, {"QUILLCAST_PIN_TOKEN"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(service_->requests().at(0).header("Authorization"), "Bearer " + kToken);

  // Readable by others: a warning, as ssh gives for a key, and still used.
  ::chmod("token", 0644);
  // Run puts the same token into the environment here, so this run is about the warning and not
  // about which source wins.
  run = Run({"pin", "--pin-token-file", "token", kCid});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "quillcast-cli: warning: permissions 0644 for 'token' are too open: others may read the "
                     "pinning service's access token (chmod 600 'token')\n");

  // These are mistakes in the call, found before anything is sent, and they end with status 2
  // where a failure at the service gives 1. Both ways of writing --pin-token are tried, and the
  // message names the option without repeating its value.
  struct Refused {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // its first line
  } refused[] = {
      {{"pin", "--pin-token-file", "huge", kCid}, {},
       "quillcast-cli: --pin-token-file: the first line of 'huge' is longer than 64 KiB"},
      {{"pin", "--pin-token=" + kToken, kCid}, {}, "quillcast-cli: unknown option '--pin-token' for pin"},
      {{"pin", "--pin-token", kToken, kCid}, {}, "quillcast-cli: unknown option '--pin-token' for pin"},
      {{"pin", "--pin-token-file", "missing", kCid}, {}, "quillcast-cli: --pin-token-file: open 'missing': no such file or directory"},
      {{"pin", kCid}, {"QUILLCAST_PIN_TOKEN=" + kToken + "\n"},
       "quillcast-cli: QUILLCAST_PIN_TOKEN: the token holds a space, a control character or a byte beyond ASCII, "
       "which cannot be sent"},
      {{"--pin-service", "ftp://pins.example", "pin", kCid}, {},
       "quillcast-cli: --pin-service: 'ftp://pins.example' is not a pinning service address (give "
       "http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH])"},
  };
  // A first line the read stops in is no token, whatever part of it was read.
  ScratchDir::Write("huge", kToken + std::string(70000, 'x'));
  ::chmod("huge", 0600);
  // The two runs above have already connected to this service, so the count is compared with this
  // value and not with 0.
  std::size_t before = service_->acceptedConnections();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.err);
    run = Run(r.args, r.env);
    EXPECT_EQ(run.status, 2);
    // Only the first line is compared. With no line break, find gives npos and substr returns the
    // whole text.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), r.err);
  }
  EXPECT_EQ(service_->acceptedConnections(), before) << "nothing was sent";
}

// A pad that changes in every round: each version replaces the request for
// the one before; a replace the service fails (a "failed" status, as IPFS
// Cluster's racing replace gives, or a refusal, as for a request gone) is
// followed by a request afresh, and the old content's request is deleted
// only once the new one is pinned.
TEST_F(PinTest, WatchReplacesTheRequestAndFallsBackWhenTheReplaceFails) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "replace refused" : "replace failed");
    // Atomic because the server calls the handler outside the test's own thread.
    std::atomic<int> version{0};
    fake::Server pad([&version](const fake::Request&) {
      return fake::Script{fake::Send(fake::Response(200, "text/plain", "version " + std::to_string(++version) + "\n"))};
    });
    fake::Server node([](const fake::Request& req) {
      if (req.path() == "/api/v0/add") {
        // The hash is made from the uploaded body, its length followed by its std::hash modulo
        // 1000, so that new content comes back under a new cid.
        return fake::Script{Answer(200, R"({"Name":"n","Hash":"QmV)" + std::to_string(req.body.size()) +
                                            std::to_string(std::hash<std::string>{}(req.body) % 1000) + "\"}")};
      }
      return NodeAnswers()(req);
    });
    // Guards cids while requests are being answered. The checks below read it without the lock,
    // after RunCli has returned and the client has ended.
    std::mutex lock;
    std::vector<std::string> cids;
    Serve([&](const fake::Request& req) {
      std::lock_guard<std::mutex> held(lock);
      if (req.method == "POST") {
        std::string cid = nlohmann::json::parse(req.body).value("cid", "");
        // Records the cid of each POST in order: 0 is the first request, 1 the replace that goes
        // wrong, 2 the request afresh and 3 the next replace.
        cids.push_back(cid);
        // The first replace goes wrong.
        if (req.path() != "/pins" && cids.size() == 2 && refused) {
          return fake::Script{Answer(404, R"({"error":{"reason":"NOT_FOUND"}})")};
        }
        // True only in the round without a refusal, as the branch above has already answered the
        // second POST in the other one.
        bool failedReplace = req.path() != "/pins" && cids.size() == 2;
        // The id is built from the cid, so a path such as /pins/r-CID tells which content's
        // request is replaced or deleted.
        return fake::Script{Answer(202, Status("r-" + cid, failedReplace ? "failed" : "pinned", cid))};
      }
      if (req.method == "GET") {
        // The client looks up the old content's request by cid before deleting it, and this
        // answers with the id that the first POST was given.
        return fake::Script{
            Answer(200, R"({"count":1,"results":[)" + Status("r-" + cids.at(0), "pinned", cids.at(0)) + "]}")};
      }
      return fake::Script{fake::Send(fake::Response(202, "", ""))};
    });
    CliOptions options;
    options.args = {"watch", "--every", "0.2", "--pin", "--format", "txt", "--pin-service", service_->url("/"),
                    "--api", "/ip4/127.0.0.1/tcp/" + std::to_string(node.port()), pad.url("/p/notes")};
    options.env = {"QUILLCAST_API", "QUILLCAST_PIN_SERVICE", "QUILLCAST_PIN_TOKEN=" + kToken};
    options.closeInput = false;  // so that whileRunning is called
    // Waits up to 200 times 50 ms, or 10 s, for the six requests that the checks below walk
    // through, then ends the watch, which would otherwise go on.
    options.whileRunning = [this](pid_t pid) {
      // Three versions: a new request, a replace that goes wrong, a replace.
      for (int i = 0; i < 200 && service_->requests().size() < 6; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid, SIGTERM);
    };
    CliRun run = RunCli("", options);
    // 143 is 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_FALSE(Contains(run.out + run.err, kToken));
    std::vector<fake::Request> sent = service_->requests();
    // At least, not exactly: the watch may send more before the signal arrives. These two are
    // assertions because the lines below index up to sent[5].
    ASSERT_GE(sent.size(), 6u) << run.err;
    ASSERT_GE(cids.size(), 4u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST /pins");
    EXPECT_EQ(sent[1].method + " " + sent[1].target, "POST /pins/r-" + cids[0]);
    EXPECT_EQ(sent[2].method + " " + sent[2].target, "POST /pins") << "afresh, for the new version";
    // The request afresh is for the version whose replace went wrong, not for a newer one.
    EXPECT_EQ(cids[2], cids[1]);
    // Cut at the first ampersand, as only the cid matters here. The lookup and the DELETE come
    // after the fresh POST was answered "pinned", so one version stays pinned throughout.
    EXPECT_EQ(sent[3].method + " " + sent[3].target.substr(0, sent[3].target.find('&')), "GET /pins?cid=" + cids[0]);
    EXPECT_EQ(sent[4].method + " " + sent[4].target, "DELETE /pins/r-" + cids[0]);
    EXPECT_EQ(sent[5].method + " " + sent[5].target, "POST /pins/r-" + cids[1]) << "the next replaces the fresh one";
    // Each version's line says it is pinned.
    EXPECT_TRUE(Contains(run.out, " " + cids[0] + " pinned\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, " " + cids[1] + " pinned\n")) << run.out;
    // The warning is expected in the refused round and must be absent in the other, where the
    // service accepted the replace and reported it as failed.
    EXPECT_EQ(Contains(run.err, "warning: the pinning service did not replace request r-" + cids[0]), refused)
        << run.err;
  }
}

TEST_F(PinTest, WithoutAServiceNothingIsSent) {
  CliOptions options;
  // No service is set up and the pad address is not meant to answer. Status 2 with this message
  // shows that the missing setting is noticed before the pad is fetched.
  options.args = {"add", "--pin", "http://127.0.0.1:1/p/notes"};
  options.env = {"QUILLCAST_PIN_SERVICE", "QUILLCAST_PIN_TOKEN"};
  CliRun run = RunCli("", options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "quillcast-cli: no pinning service: give --pin-service URL or set QUILLCAST_PIN_SERVICE "
            "(http://HOST[:PORT][/PATH] or https://HOST[:PORT][/PATH])\n");
  // A failed call must not leave a record of an added pad behind.
  EXPECT_FALSE(std::filesystem::exists("addedPads"));
}

}  // namespace

namespace {

// On a terminal the wait shows as a line on standard error; Ctrl-C ends it
// at once, saying that the request stays at the service.
TEST_F(PinTest, TheWaitOnATerminalAndCtrlC) {
  // The request stays queued for good, so nothing but the signal ends the wait.
  Serve(fake::Always({Answer(202, Status("r1", "queued"))}));
  CliOptions options;
  options.args = {"--pin-service", service_->url("/"), "--api", "/ip4/127.0.0.1/tcp/" + std::to_string(node_.port()),
                  "pin", kCid};
  options.env = {"QUILLCAST_API", "QUILLCAST_PIN_SERVICE", "QUILLCAST_PIN_TOKEN=" + kToken, "TERM=xterm",
                 "QUILLCAST_PROGRESS"};
  options.errorTerminal = true;
  options.closeInput = false;
  // Polling for the third request ties the signal to the wait's progress instead of a fixed delay;
  // it gives up after 10 s.
  options.whileRunning = [this](pid_t pid) {
    // Two status answers after the first: the wait has gone on for over 2 s.
    for (int i = 0; i < 200 && service_->requests().size() < 3; ++i) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGINT);
  };
  CliRun run = RunCli("", options);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.out, "");
  // The carriage return goes back to the start of the line and the escape sequence clears what an
  // earlier, longer text left to the right.
  EXPECT_TRUE(Contains(run.err, "\rpinning at " + Host() + ": queued, 1 s\x1b[K")) << run.err;
  const std::string last = "interrupted; request r1 stays at " + Host() + "\n";
  ASSERT_GE(run.err.size(), last.size());
  EXPECT_TRUE(Contains(run.err, "\r\x1b[K")) << "the line is erased first";
  EXPECT_TRUE(Contains(run.err, last)) << run.err;
  EXPECT_FALSE(Contains(run.err, kToken));
}

}  // namespace
