// Retrieval through a gateway as the user meets it, through quillcast-cli:
// the one request it sends (and none to the node), the address forms, and
// answers a real gateway will not give on demand: error pages, the wrong
// type or order, broken and lying CARs. Each failure is stated once, names
// the request, and leaves nothing half-made. Runs in a private network
// namespace, with a fake node on port 5001 that must see nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "car_builder.h"
#include "ipfs/cid.h"
#include "cli_run.h"
#include "fake_http.h"
#include "scratch_dir.h"
#include "memory_source.h"

namespace {

using quillcast::testing::Block;
using quillcast::testing::Car;
using quillcast::testing::Dag;

const std::string kAccept = "application/vnd.ipld.car; version=1; order=dfs; dups=y";
const std::string kCarType = "application/vnd.ipld.car; version=1; order=dfs; dups=y";

constexpr auto Text = &quillcast::testing::TextOf;

CliRun Invoke(std::vector<std::string> args, std::vector<std::string> env = {}) {
  CliOptions options;
  options.args = std::move(args);
  options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return RunCli("", options);
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    // A directory of a small file and a file of three blocks.
    big_ = std::string(3000, 'b');
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 31 % 251);
    root_ = dag_.Directory({{"a.txt", dag_.Raw("a\n")}, {"big.bin", dag_.File(big_, 1000)}});
    blocks_ = dag_.Dfs(root_);
    cid_ = Text(root_);
  }

  // A gateway that answers every request with `answer`.
  void Serve(std::string answer) { gateway_.emplace(fake::Always({fake::Send(std::move(answer)), fake::Close()})); }
  void ServeCar(const std::string& car, const std::string& type = kCarType) {
    Serve(fake::Response(200, type, car));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(gateway_->port()); }
  std::string Request() const { return "GET " + Url() + "/ipfs/" + cid_ + ": "; }

  ScratchDir dir_;
  fake::Server node_{fake::Always({fake::Send(fake::Response(500, "text/plain", "node asked"))}), fake::NodePort()};
  std::optional<fake::Server> gateway_;
  Dag dag_;
  std::string big_, root_, cid_;
  std::vector<Block> blocks_;
};

TEST_F(GatewayTest, GetAsksTheGatewayForACarAndNothingOfTheNode) {
  ServeCar(Car({root_}, blocks_));
  CliRun run = Invoke({"get", "--gateway", Url(), cid_});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "gettedPads/" + cid_ + ".md\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ScratchDir::Read("gettedPads/" + cid_ + ".md/a.txt"), "a\n");
  EXPECT_EQ(ScratchDir::Read("gettedPads/" + cid_ + ".md/big.bin"), big_);
  ASSERT_EQ(gateway_->requests().size(), 1u);
  const fake::Request req = gateway_->requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ipfs/" + cid_ + "?dag-scope=all");
  EXPECT_EQ(req.header("Accept"), kAccept);
  EXPECT_EQ(req.headerCount("Accept"), 1u);
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

// A gateway that says dups=n sends a block once, however often the DAG
// uses it; one that does not say may send it again or not.
TEST_F(GatewayTest, RepeatsAreTakenAsTheAnswerSaysTheyCome) {
  const std::string twice = dag_.Directory({{"one", root_}, {"two", root_}});
  const std::string cid = Text(twice);
  const std::string root = "gettedPads/" + cid + ".md";
  for (const auto& [type, repeats] : std::vector<std::pair<std::string, bool>>{
           {"application/vnd.ipld.car; version=1; order=dfs; dups=n", false},
           {"application/vnd.ipld.car; version=1; order=dfs", false},
           {"application/vnd.ipld.car; version=1; order=dfs", true}}) {
    SCOPED_TRACE(type + (repeats ? ", repeats sent" : ""));
    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({twice}, dag_.Dfs(twice, repeats)), type);
    CliRun run = Invoke({"get", "--gateway", Url(), cid});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ScratchDir::Read(root + "/one/big.bin"), big_);
    EXPECT_EQ(ScratchDir::Read(root + "/two/big.bin"), big_);
    EXPECT_EQ(ScratchDir::List("gettedPads"), std::vector<std::string>{cid + ".md"}) << "blocks kept aside are gone";
  }
}

// A content path is asked for as it is, escaped, and its blocks are
// checked from the root down; it is stored under its last segment.
TEST_F(GatewayTest, ContentPathsAreAskedForAndCheckedFromTheRootDown) {
  const std::string inner = dag_.Directory({{"Grüße 1.txt", dag_.Raw("hallo\n")}});
  const std::string root = dag_.Directory({{"a.txt", dag_.Raw("a\n")}, {"sub dir", inner}});
  const std::string cid = Text(root);
  ServeCar(Car({root}, dag_.PathThenDfs(root, {"sub dir", "Grüße 1.txt"})));
  CliRun run = Invoke({"get", "--gateway", Url(), "/ipfs/" + cid + "/sub dir/Grüße 1.txt"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "gettedPads/Grüße 1.txt.md\n");
  EXPECT_EQ(ScratchDir::Read("gettedPads/Grüße 1.txt.md"), "hallo\n");
  ASSERT_EQ(gateway_->requests().size(), 1u);
  EXPECT_EQ(gateway_->requests()[0].target, "/ipfs/" + cid + "/sub%20dir/Gr%C3%BC%C3%9Fe%201.txt?dag-scope=all");

  // A gateway that skips the blocks on the way gives no proof of the path.
  ServeCar(Car({inner}, dag_.Dfs(inner)));
  CliRun unproved = Invoke({"get", "--gateway", Url(), cid + "/sub dir"});
  EXPECT_EQ(unproved.status, 1);
  EXPECT_EQ(unproved.err.rfind("GET " + Url() + "/ipfs/" + cid + "/sub%20dir: block ", 0), 0u) << unproved.err;
  EXPECT_FALSE(std::filesystem::exists("gettedPads/sub dir.md"));

  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

TEST_F(GatewayTest, EveryWayOfNamingTheGatewayReachesIt) {
  ServeCar(Car({root_}, blocks_));
  const std::string port = std::to_string(gateway_->port());
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--gateway", Url(), "get", cid_}, {}},
      {{"get", "--gateway=" + Url() + "/", cid_}, {}},
      {{"get", cid_, "--gateway", "/ip4/127.0.0.1/tcp/" + port}, {}},
      {{"get", cid_, "--gateway", "/ip4/127.0.0.1/tcp/" + port + "/http"}, {}},
      {{"get", cid_, "--gateway", "/dns/localhost/tcp/" + port + "/http"}, {}},
      // HOST:PORT, as curl takes it: http.
      {{"get", cid_, "--gateway", "127.0.0.1:" + port}, {}},
      {{"get", cid_, "--gateway=localhost:" + port}, {}},
      {{"get", cid_}, {"QUILLCAST_GATEWAY=127.0.0.1:" + port}},
      {{"get", cid_}, {"QUILLCAST_GATEWAY=" + Url()}},
      {{"--gateway", Url(), "get", cid_}, {"QUILLCAST_GATEWAY=/ip4/127.0.0.1/tcp/1"}},
  };
  for (const auto& [args, env] : cases) {
    std::string shown;
    for (const std::string& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    std::filesystem::remove_all("gettedPads");
    CliRun run = Invoke(args, env);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_EQ(gateway_->requests().size(), cases.size());
  EXPECT_EQ(node_.acceptedConnections(), 0u);

  // An empty --gateway turns it off, whatever the variable says; an empty
  // variable counts as unset: the node is asked.
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"--gateway", "", "get", cid_}, {"QUILLCAST_GATEWAY=" + Url()}},
           {{"get", cid_}, {"QUILLCAST_GATEWAY="}}}) {
    CliRun run = Invoke(args, env);
    EXPECT_EQ(run.err, "get: node asked\n");
  }
  EXPECT_EQ(gateway_->requests().size(), cases.size());
  EXPECT_EQ(node_.acceptedConnections(), 2u);
}

TEST_F(GatewayTest, AnAddressThatIsNoGatewayIsRefusedAndNothingIsSent) {
  Serve(fake::Response(500, "text/plain", "gateway asked"));
  const std::string port = std::to_string(gateway_->port());
  const std::string forms =
      " is not a gateway address (give http://HOST[:PORT], https://HOST[:PORT], HOST:PORT (as http://HOST:PORT), or "
      "/ip4/A/tcp/PORT, /ip6/A/tcp/PORT, "
      "/dns/HOST/tcp/PORT (or /dns4, /dns6) with /http, /https or /tls/http after it or nothing)\n";
  for (const std::string& address :
       std::vector<std::string>{"127.0.0.1:" + port + "/ipfs", "127.0.0.1:x", "http://127.0.0.1:" + port + "/ipfs", "http://127.0.0.1:" + port + "?x=1",
        "ftp://127.0.0.1:" + port, "/ip4/127.0.0.1/tcp/" + port + "/ws", "/ip4/127.0.0.1/tcp/" + port + "/tls",
        "/ip4/127.0.0.1/tcp/0"}) {
    CliRun option = Invoke({"get", "--gateway", address, cid_});
    EXPECT_EQ(option.out, "");
    EXPECT_EQ(option.err, "quillcast-cli: --gateway: '" + address + "'" + forms);
    EXPECT_EQ(option.status, 2);
    CliRun variable = Invoke({"get", cid_}, {"QUILLCAST_GATEWAY=" + address});
    EXPECT_EQ(variable.err, "quillcast-cli: QUILLCAST_GATEWAY: '" + address + "'" + forms);
    EXPECT_EQ(variable.status, 2);
  }
  // An address with a user part may hold a password: it is not shown.
  CliRun withUser = Invoke({"get", "--gateway", "http://ann:hunter2@127.0.0.1:" + port, cid_});
  EXPECT_EQ(withUser.err, "quillcast-cli: --gateway: the address is not shown, as it holds \"@\" and may hold a "
                          "password; a gateway address has no user part (give " +
                              forms.substr(forms.find("(give ") + 6));
  EXPECT_EQ(withUser.status, 2);
  EXPECT_EQ(gateway_->acceptedConnections(), 0u);
  EXPECT_EQ(node_.acceptedConnections(), 0u);
  EXPECT_FALSE(std::filesystem::exists("gettedPads"));
}

// Refused as arguments are: status 2, nothing made or sent.
TEST_F(GatewayTest, HashesThatCannotBeCheckedFailBeforeAnythingIsMade) {
  ServeCar(Car({root_}, blocks_));
  std::string sha3;
  quillcast::varint::Append(sha3, 1);
  quillcast::varint::Append(sha3, quillcast::testing::kRaw);
  quillcast::varint::Append(sha3, 0x16);
  quillcast::varint::Append(sha3, 32);
  sha3 += std::string(32, '\x01');
  const std::string cbor = Text(quillcast::testing::CidOf(quillcast::testing::kDagCbor, "\xa0"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {cbor, cbor + ": not UnixFS content (codec dag-cbor)\n"},
      {Text(sha3), "unsupported hash function sha3-256\n"},
      {"QmNotACidAtAll", "QmNotACidAtAll: not a CID ("},
  };
  for (const auto& [hash, message] : cases) {
    CliRun run = Invoke({"get", "--gateway", Url(), hash});
    EXPECT_EQ(run.err.substr(0, message.size()), message);
    EXPECT_EQ(run.status, 2);
  }
  EXPECT_EQ(gateway_->acceptedConnections(), 0u);
  EXPECT_FALSE(std::filesystem::exists("gettedPads"));
}

TEST_F(GatewayTest, AnswersThatAreNoCheckableCarFailNamingTheRequest) {
  const std::string html = "<!DOCTYPE html><html><body>Welcome to our gateway</body></html>";
  const std::string car = Car({root_}, blocks_);
  struct Case {
    const char* what;
    std::string answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an HTML page with 200", fake::Response(200, "text/html; charset=utf-8", html),
       "the answer is \"text/html\", not a CAR (application/vnd.ipld.car)"},
      {"Kubo's 404", fake::Response(404, "text/plain; charset=utf-8", "ipfs resolve -r /ipfs/x: no link named \"y\"\n"),
       "404 Not Found (ipfs resolve -r /ipfs/x: no link named \"y\")"},
      {"an HTML 404", fake::Response(404, "text/html", html), "404 Not Found"},
      {"a 500", fake::Response(500, "text/plain", "failed to fetch\nmore\n"), "500 Internal Server Error (failed to fetch)"},
      {"no Content-Type", fake::Response(200, "", car), "the answer has no Content-Type, so it is not a CAR"},
      {"order=unk", fake::Response(200, "application/vnd.ipld.car; version=1; order=unk; dups=y", car),
       "the CAR's blocks come in order \"unk\", not depth-first (order=dfs)"},
      {"no order", fake::Response(200, "application/vnd.ipld.car; version=1", car),
       "the CAR's blocks come in no stated order, not depth-first (order=dfs)"},
      {"version 2", fake::Response(200, "application/vnd.ipld.car; version=2; order=dfs", car),
       "a CAR of version \"2\", not 1"},
      {"a body that ends inside a block",
       fake::ChunkedHead(200, kCarType) + fake::Chunk(car.substr(0, car.size() - 500)) + fake::LastChunk(),
       "car: stream cut off in the section"},
      {"a connection cut inside a block", fake::ChunkedHead(200, kCarType) + fake::Chunk(car.substr(0, car.size() - 500)),
       "transfer closed"},
      {"Kubo's failure text after a 200",
       fake::Response(200, kCarType,
                      Car({root_}, {blocks_[0], blocks_[1], blocks_[2]}) +
                          "\n\n[Gateway Error: CAR stream truncated, response is incomplete]"),
       "the gateway broke off: Gateway Error: CAR stream truncated, response is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("gettedPads");
    Serve(c.answer);
    CliRun run = Invoke({"get", "--gateway", Url(), cid_});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(Request(), 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "stated once, on one line";
    EXPECT_EQ(run.status, 1);
    // Only a.txt can have come whole before the failure.
    const std::string root = "gettedPads/" + cid_ + ".md";
    const std::vector<std::string> stored = ScratchDir::Everything("gettedPads");
    EXPECT_TRUE(stored.empty() || stored == (std::vector<std::string>{root, root + "/a.txt"})) << stored.size();
  }
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

// A CAR that lies fails before the file it lies in appears: what came
// before it stays, nothing half-written or kept aside is left, nothing is
// made outside gettedPads.
TEST_F(GatewayTest, ALyingCarLeavesWhatCameBeforeAndNothingOfTheRest) {
  std::vector<Block> flipped = blocks_;
  flipped[4].bytes[10] ^= 0x20;  // in big.bin's second leaf
  std::vector<Block> swapped = blocks_;
  std::swap(swapped[3], swapped[5]);
  for (const auto& [what, blocks] : std::vector<std::pair<std::string, std::vector<Block>>>{
           {"flipped", flipped}, {"swapped", swapped}}) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({root_}, blocks));
    CliRun run = Invoke({"get", "--gateway", Url(), cid_});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(Request() + "block ", 0), 0u) << run.err;
    const std::string root = "gettedPads/" + cid_ + ".md";
    EXPECT_EQ(ScratchDir::Everything("gettedPads"), (std::vector<std::string>{root, root + "/a.txt"}));
    EXPECT_EQ(ScratchDir::Everything("."), (std::vector<std::string>{"./gettedPads", "./" + root, "./" + root + "/a.txt"}));
  }
}

// A failure on this side ends the retrieval at once, though the gateway
// has sent only the start of its answer and then says nothing more: the
// connection is closed, not waited on.
TEST_F(GatewayTest, AFailureHereStopsReceivingAtOnce) {
  const std::string root = "gettedPads/" + cid_ + ".md";
  std::filesystem::create_directory("gettedPads");
  ScratchDir::Write(root, "a file where the directory goes\n");
  const std::string car = Car({root_}, blocks_);
  gateway_.emplace(fake::Always({fake::Send(fake::ChunkedHead(200, kCarType) + fake::Chunk(car.substr(0, car.size() / 2))),
                                 fake::Hold(120000)}));
  CliOptions options;
  options.args = {"get", "--gateway", Url(), cid_};
  options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
  options.timeoutMs = 20000;
  CliRun run = RunCli("", options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.err, "mkdir " + root + ": not a directory\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ScratchDir::Read(root), "a file where the directory goes\n");
  ASSERT_TRUE(gateway_->waitForFinished(1, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(gateway_->requests().at(0).clientClosed);
}

// The most memory (KiB) quillcast-cli held at once while it ran `args`.
long PeakMemory(std::vector<std::string> args, CliRun& run) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  CliOptions options;
  options.args = std::move(args);
  options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY",
                 std::string("LD_PRELOAD=") + QUILLCAST_PEAK_MEMORY_SHIM, "QUILLCAST_TEST_PEAK_FILE=.peak",
                 // The sanitizer's runtime would want to be loaded first.
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  std::filesystem::remove(".peak");
  run = RunCli("", options);
  return std::atol(ScratchDir::Read(".peak").c_str());
}

// Nothing grows with the content: not a large file's size, a directory's
// entries, nor a DAG's depth. Each takes at most a few MiB more than a
// retrieval of one small file.
TEST_F(GatewayTest, MemoryStaysFlatForLargeWideAndDeepContent) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer holds freed memory back and shadows the rest: no figure to compare";
#endif
  ServeCar(Car({root_}, blocks_));
  CliRun small;
  const long smallPeak = PeakMemory({"get", "--gateway", Url(), cid_}, small);
  ASSERT_EQ(small.status, 0) << small.err;

  Dag dag;
  std::string file;
  for (int i = 0; i < 256; ++i) file += quillcast::testing::Sha256(std::to_string(i));
  std::string large = file;  // 64 MiB: 256 leaves of 256 KiB, each its own
  large.reserve(64 << 20);
  for (int i = 1; i < 8192; ++i) large += file;
  for (std::size_t i = 0; i < large.size(); i += 262144) large[i] = static_cast<char>(i >> 18);
  const std::string largeRoot = dag.File(large, 262144, true);
  // Links are the cheapest entries to make.
  std::vector<std::pair<std::string, std::string>> entries;
  const std::string link = dag.Symlink("target");
  for (int i = 0; i < 100000; ++i) entries.emplace_back(std::to_string(i), link);
  const std::string wideRoot = dag.Shard(entries);
  std::string deepRoot = dag.Raw("bottom");
  for (int i = 0; i < 10000; ++i) deepRoot = dag.FileNode({{deepRoot, 6}});

  for (const std::string& root : {largeRoot, wideRoot, deepRoot}) {
    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({root}, dag.Dfs(root)));
    CliRun run;
    const long peak = PeakMemory({"get", "--gateway", Url(), Text(root)}, run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LT(peak - smallPeak, 4 * 1024) << "KiB more than for a small file, at " << peak << " KiB";
  }
  EXPECT_EQ(ScratchDir::Read("gettedPads/" + Text(deepRoot) + ".md"), "bottom");
}

// Option 2 shows what it shows for the node route, and a failure twice.
TEST_F(GatewayTest, TheConsoleRetrievesThroughTheGatewayWithTheNodeRoutesTexts) {
  ServeCar(Car({root_}, blocks_));
  CliOptions options;
  options.args = {"--gateway", Url()};
  options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
  CliRun run = RunCli("2\n" + cid_ + "\n2\nQmNotACidAtAll\n0\n", options);
  EXPECT_EQ(run.status, 3);
  const std::string stored = "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: \u2714 File downloaded from IPFS network\n"
                             "File stored in: gettedPads/" + cid_ + ".md\n";
  EXPECT_NE(run.out.find(kMenu + stored + kMenu), std::string::npos) << run.out;
  const std::size_t refused = run.out.find("QmNotACidAtAll: not a CID (");
  ASSERT_NE(refused, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("QmNotACidAtAll: not a CID (", refused + 1), std::string::npos) << "shown twice";
  EXPECT_EQ(gateway_->requests().size(), 1u);
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

}  // namespace
