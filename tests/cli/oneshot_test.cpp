// The one-shot commands "add" and "get" as scripts meet them, and the node
// address and credentials, for those commands and the console alike: exact
// standard output, standard error and exit status, and which peer saw what.
// A fake node on port 5001 stands where the default node would be and must
// see nothing unless the default is meant. Runs in a private network
// namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "cli_run.h"
#include "fake_http.h"
#include "fake_node.h"
#include "scratch_dir.h"
#include "tar_builder.h"

namespace {

using namespace std::chrono_literals;

const std::string kAddTarget = "/api/v0/add?encoding=json&r=true&stream-channels=true";
const std::string kAddUsage =
    "Usage: quillcast-cli add [--format FORMAT] [--name KEY] [--cid-version 0|1]\n"
    "                         [--pin] [--pin-background] [--timeout SECONDS] [--json]\n"
    "                         [--api ADDRESS] [--api-auth SECRET] [--pin-service URL]\n"
    "                         [--pin-token-file FILE] PAD-LINK\n";
const std::string kGetUsage =
    "Usage: quillcast-cli get [-o PATH] [--timeout SECONDS] [--json] [--api ADDRESS]\n"
    "                         [--api-auth SECRET] [--gateway URL] HASH\n";
const std::string kWatchUsage =
    "Usage: quillcast-cli watch [--format FORMAT] [--every SECONDS] [--name KEY]\n"
    "                           [--cid-version 0|1] [--pin] [--pin-background]\n"
    "                           [--timeout SECONDS] [--json] [--api ADDRESS]\n"
    "                           [--api-auth SECRET] [--pin-service URL]\n"
    "                           [--pin-token-file FILE] PAD-LINK\n";
const std::string kAddressForms =
    " is not a node address (give /ip4/A/tcp/PORT, /ip6/A/tcp/PORT, /dns/HOST/tcp/PORT, /dns4/HOST/tcp/PORT, "
    "/dns6/HOST/tcp/PORT, http://HOST:PORT or https://HOST:PORT)\n";

// A node that publishes everything as QmAdded and answers every get with a
// one-file archive.
fake::Handler NodeAnswers() {
  static const std::string archive = quillcast::testing::TarBuilder().File("QmGot", "got\n").End().str();
  return [](const fake::Request& req) {
    if (req.path() == "/api/v0/add") {
      return fake::Script{fake::Send(fake::Response(200, "application/json", R"({"Name":"n","Hash":"QmAdded"})"))};
    }
    if (req.path() == "/api/v0/name/resolve") {
      return fake::Script{fake::Send(fake::Response(200, "application/json", R"({"Path":"/ipfs/QmNamed/in"})"))};
    }
    return fake::Script{fake::Send(fake::Response(200, "application/x-tar", archive))};
  };
}

// The port of a loopback address nothing listens on.
std::uint16_t UnusedPort() {
  fake::Server gone(fake::Always({}));
  return gone.port();
}

CliRun Invoke(std::vector<std::string> args, std::vector<std::string> env = {}) {
  CliOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.env.insert(options.env.begin(), {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"});
  return RunCli("", options);
}

std::string Multiaddr(const fake::Server& server) { return "/ip4/127.0.0.1/tcp/" + std::to_string(server.port()); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class OneShotTest : public ::testing::Test {
 protected:
  // Nothing may reach these unless a test means it to.
  void ExpectNothingSent() {
    EXPECT_EQ(pad_.acceptedConnections(), 0u);
    EXPECT_EQ(node_.acceptedConnections(), 0u);
    EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);
    EXPECT_FALSE(std::filesystem::exists("addedPads"));
    EXPECT_FALSE(std::filesystem::exists("gettedPads"));
  }

  ScratchDir dir_;
  fake::Server pad_{fake::Always({fake::Send(fake::Response(200, "text/plain", "pad text\n"))})};
  fake::Server node_{NodeAnswers()};
  std::optional<fake::Server> defaultNode_{std::in_place, NodeAnswers(), fake::NodePort()};
  std::string padLink_ = pad_.url("/p/notes");
};

TEST_F(OneShotTest, AddPrintsTheHashAloneAndAsksTheNodeItIsGiven) {
  fake::Server other(NodeAnswers());
  const std::string api = Multiaddr(node_);
  struct Case {
    std::vector<std::string> args, env;
    std::string exportName;
  } cases[] = {
      {{"--api", api, "add", padLink_}, {}, "markdown"},
      {{"add", "--api", api, padLink_}, {}, "markdown"},
      {{"add", padLink_, "--api", api, "--format", "txt"}, {}, "txt"},
      {{"--api=" + api, "add", "--format=html", padLink_}, {}, "html"},
      {{"add", "--format", "pdf", "--api=" + api, "--", padLink_}, {}, "pdf"},
      {{"add", "--format", "odt", padLink_}, {"QUILLCAST_API=" + api}, "odt"},
      {{"--api", api, "add", padLink_}, {"QUILLCAST_API=" + Multiaddr(other)}, "markdown"},
      {{"--api", Multiaddr(other), "add", "--api", api, padLink_}, {}, "markdown"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    CliRun run = Invoke(c.args, c.env);
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    EXPECT_EQ(run.out, "QmAdded\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    ++sent;
    ASSERT_EQ(node_.requests().size(), sent);
    EXPECT_EQ(node_.requests().back().target, kAddTarget);
    EXPECT_EQ(pad_.requests().back().target, "/p/notes/export/" + c.exportName);
  }
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "pad text\n");
  EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.html", "notes.md", "notes.odt",
                                                                     "notes.pdf", "notes.txt"}));
  EXPECT_EQ(other.acceptedConnections(), 0u);
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);
}

TEST_F(OneShotTest, GetPrintsThePathAlone) {
  CliRun run = Invoke({"get", "--api", Multiaddr(node_), "QmGot"});
  EXPECT_EQ(run.out, "gettedPads/QmGot.md\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ScratchDir::Read("gettedPads/QmGot.md"), "got\n");
  ASSERT_EQ(node_.requests().size(), 1u);
  EXPECT_EQ(node_.requests()[0].target, "/api/v0/get?arg=QmGot&encoding=json&stream-channels=true");

  // After "--" a hash that looks like an option is still the hash.
  CliRun dashed = Invoke({"get", "--api", Multiaddr(node_), "--", "-Qm"});
  EXPECT_EQ(dashed.out, "gettedPads/-Qm.md\n");
  EXPECT_EQ(node_.requests().at(1).query(), "arg=-Qm&encoding=json&stream-channels=true");
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);
}

// -o / --output: stored at the path given, printed as given, with what a
// directory holds kept below it; its folder must be there.
TEST_F(OneShotTest, GetStoresWhereOutputSays) {
  const std::string tree = quillcast::testing::TarBuilder()
                               .Dir("QmTree")
                               .File("QmTree/a.txt", "a\n")
                               .Dir("QmTree/sub")
                               .File("QmTree/sub/b.txt", "b\n")
                               .End()
                               .str();
  const std::string escaping =
      quillcast::testing::TarBuilder().Dir("QmBad").File("QmBad/../../escaped.txt", "out\n").End().str();
  const std::string file = quillcast::testing::TarBuilder().File("QmGot", "got\n").End().str();
  fake::Server node([&](const fake::Request& req) {
    const std::string& archive = req.query().rfind("arg=QmTree&", 0) == 0  ? tree
                                 : req.query().rfind("arg=QmBad&", 0) == 0 ? escaping
                                                                           : file;
    return fake::Script{fake::Send(fake::Response(200, "application/x-tar", archive))};
  });
  std::filesystem::create_directory("out");
  ScratchDir::Write("old.md", "the old text\n");
  struct Case {
    std::vector<std::string> args;  // before the hash
    std::string hash;
    std::string out, err;
    int status;
    std::vector<std::pair<std::string, std::string>> files;  // made, with their content
  } cases[] = {
      {{"-o", "notes.md"}, "QmGot", "notes.md\n", "", 0, {{"notes.md", "got\n"}}},
      {{"--output", "out/copy.txt"}, "QmGot", "out/copy.txt\n", "", 0, {{"out/copy.txt", "got\n"}}},
      {{"--output=./out//again.md/"}, "QmGot", "./out//again.md/\n", "", 0, {{"out/again.md", "got\n"}}},
      {{"-o", "old.md"}, "QmGot", "old.md\n", "", 0, {{"old.md", "got\n"}}},
      {{"-oout/tree"}, "QmTree", "out/tree\n", "", 0, {{"out/tree/a.txt", "a\n"}, {"out/tree/sub/b.txt", "b\n"}}},
      {{"-o", "bad"}, "QmBad", "", "", 1, {}},
      {{"-o", "missing/x.md"}, "QmGot", "", "stat missing: no such file or directory\n", 1, {}},
      {{"-o", "old.md/x.md"}, "QmGot", "", "stat old.md: not a directory\n", 1, {}},
      {{"-o", "."}, "QmGot", "", "not a path to store at: .\n", 2, {}},
      {{"--output="}, "QmGot", "", "not a path to store at: \n", 2, {}},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args{"get", "--api", Multiaddr(node)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.hash);
    CliRun run = Invoke(args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(run.out, c.out);
    if (c.hash == "QmBad") {
      EXPECT_NE(run.err.find("escaped.txt"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(run.status, c.status);
    for (const auto& [path, content] : c.files) EXPECT_EQ(ScratchDir::Read(path), content) << path;
    if (c.status == 0 || c.hash == "QmBad") ++sent;
    EXPECT_EQ(node.requests().size(), sent);
  }
  EXPECT_FALSE(std::filesystem::exists("gettedPads"));
  EXPECT_FALSE(std::filesystem::exists("escaped.txt"));
  EXPECT_EQ(ScratchDir::List("."), (std::vector<std::string>{"bad", "notes.md", "old.md", "out"}));
  EXPECT_EQ(ScratchDir::List("out"), (std::vector<std::string>{"again.md", "copy.txt", "tree"}));
}

TEST_F(OneShotTest, AResultThatCannotBeWrittenIsAFailure) {
  std::string command = std::string("env -u QUILLCAST_API -u QUILLCAST_API_AUTH ") + QUILLCAST_CLI + " add --api " +
                        Multiaddr(node_) + " " + padLink_ + " >/dev/full 2>err.txt";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ScratchDir::Read("err.txt"), "writing standard output: no space left on device\n");
}

TEST_F(OneShotTest, WithoutAnAddressTheDefaultNodeIsAsked) {
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"QUILLCAST_API="}}) {
    CliRun run = Invoke({"add", padLink_}, env);
    EXPECT_EQ(run.out, "QmAdded\n");
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_EQ(defaultNode_->requests().size(), 2u);
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

TEST_F(OneShotTest, EveryAddressFormReachesItsNode) {
  fake::Options v6;
  v6.ipv6 = true;
  fake::Server node6(NodeAnswers(), v6);
  const std::string p = std::to_string(node_.port()), p6 = std::to_string(node6.port());
  struct Case {
    std::string address;
    fake::Server* expected;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/" + p, &node_},
      {"/ip4/127.0.0.1/tcp/" + p + "/", &node_},
      {"/dns/localhost/tcp/" + p, &node_},
      {"/dns4/localhost/tcp/" + p, &node_},
      {"/dns6/localhost/tcp/" + p + "/", &node_},
      {"http://127.0.0.1:" + p, &node_},
      {"http://localhost:" + p + "/", &node_},
      {"/ip6/::1/tcp/" + p6, &node6},
      {"/ip6/::1/tcp/" + p6 + "/", &node6},
      {"http://[::1]:" + p6, &node6},
      {"http://[::1]:" + p6 + "/", &node6},
  };
  for (const auto& c : cases) {
    std::size_t before = c.expected->requests().size();
    CliRun run = Invoke({"get", "--api", c.address, "QmGot"});
    EXPECT_EQ(run.out, "gettedPads/QmGot.md\n") << c.address;
    EXPECT_EQ(run.err, "") << c.address;
    EXPECT_EQ(run.status, 0) << c.address;
    EXPECT_EQ(c.expected->requests().size(), before + 1) << c.address;
  }
  EXPECT_EQ(node_.requests().size() + node6.requests().size(), std::size(cases));
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);
}

TEST_F(OneShotTest, AnHttpsAddressSpeaksTlsToThatPort) {
  // The fake speaks no TLS: what it receives shows how the client began.
  fake::Options quick;
  quick.ioTimeoutMs = 1000;
  fake::Server plain(fake::Always({fake::Close()}), quick);
  for (std::string address : std::vector<std::string>{"https://127.0.0.1:", "HTTPS://localhost:"}) {
    address += std::to_string(plain.port()) + "/";
    CliRun run = Invoke({"get", "--api", address, "QmGot"});
    EXPECT_EQ(run.out, "") << address;
    EXPECT_EQ(run.status, 1) << address;
    EXPECT_TRUE(Contains(run.err, "POST https://")) << run.err;
  }
  ASSERT_TRUE(plain.waitForFinished(2, 10s));
  for (const fake::Request& req : plain.requests()) {
    ASSERT_GE(req.rawBytes.size(), 2u);
    EXPECT_EQ(req.rawBytes.substr(0, 2), "\x16\x03") << "a TLS handshake record";
  }
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);
}

TEST_F(OneShotTest, AWrongAddressIsRefusedAndNothingIsSent) {
  const std::string p = std::to_string(node_.port());
  for (const std::string& address : std::vector<std::string>{"node", "127.0.0.1:" + p, "/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/" + p + "//",
                              "/ip4/127.0.0.1/udp/" + p, "http://127.0.0.1", "http://127.0.0.1:" + p + "/api/v0",
                              "ftp://127.0.0.1:" + p, "/ip6/127.0.0.1/tcp/" + p}) {
    CliRun add = Invoke({"add", "--api", address, padLink_});
    EXPECT_EQ(add.out, "");
    EXPECT_EQ(add.err, "quillcast-cli: --api: '" + address + "'" + kAddressForms);
    EXPECT_EQ(add.status, 2);
    CliRun get = Invoke({"get", "QmGot"}, {"QUILLCAST_API=" + address});
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, "quillcast-cli: QUILLCAST_API: '" + address + "'" + kAddressForms);
    EXPECT_EQ(get.status, 2);
    CliRun console = Invoke({"--api", address});
    EXPECT_EQ(console.out, "") << "no banner";
    EXPECT_EQ(console.status, 2);
  }
  ExpectNothingSent();

  // An address given on the command line takes the place of a wrong one in
  // the environment; it is not even read.
  CliRun run = Invoke({"--api", Multiaddr(node_), "get", "QmGot"}, {"QUILLCAST_API=node"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(node_.requests().size(), 1u);
}

// No text that may hold a credential is echoed: a refused address that
// holds "@" is not shown, an unknown option is named without its value, a
// link's user part is "***" in every error about it, and every argument
// shown is terminal-safe.
TEST_F(OneShotTest, NoTextThatMayHoldACredentialIsShown) {
  const std::string forms =
      "/ip4/A/tcp/PORT, /ip6/A/tcp/PORT, /dns/HOST/tcp/PORT, /dns4/HOST/tcp/PORT, /dns6/HOST/tcp/PORT, "
      "http://HOST:PORT or https://HOST:PORT";
  auto notShown = [&forms](const std::string& from, const std::string& authFrom) {
    return "quillcast-cli: " + from + ": the address is not shown, as it holds \"@\" and may hold a password; a "
           "node address has no user part (give " + forms + ", and credentials with " + authFrom + ")\n";
  };
  const std::string p = std::to_string(node_.port());
  fake::Server pad(fake::Always({fake::Send(fake::Response(404, "text/plain", "no such pad"))}));
  const std::string padAt = pad.hostPort();
  struct Case {
    std::vector<std::string> args, env;
    std::string err;  // its first line, when it ends in a usage text
    int status;
  } cases[] = {
      {{"get", "--api", "http://ann:hunter2@127.0.0.1:" + p, "QmGot"}, {}, notShown("--api", "--api-auth"), 2},
      {{"get", "--api", "http://ann:hun/ter2@127.0.0.1:" + p, "QmGot"}, {}, notShown("--api", "--api-auth"), 2},
      {{"get", "--api=http://ann:hun#ter2@127.0.0.1:" + p, "QmGot"}, {}, notShown("--api", "--api-auth"), 2},
      {{"get", "--api", "http://ann:hun?ter2@127.0.0.1:" + p, "QmGot"}, {}, notShown("--api", "--api-auth"), 2},
      {{"--api", "ann:hunter2@127.0.0.1:" + p, "get", "QmGot"}, {}, notShown("--api", "--api-auth"), 2},
      {{"get", "QmGot"}, {"QUILLCAST_API=//ann:hunter2@127.0.0.1:" + p}, notShown("QUILLCAST_API", "QUILLCAST_API_AUTH"), 2},
      {{"get", "QmGot"}, {"QUILLCAST_API=http:/ann:hunter2@127.0.0.1:" + p}, notShown("QUILLCAST_API", "QUILLCAST_API_AUTH"), 2},
      {{"get", "QmGot"}, {"QUILLCAST_API=/dns/ann:hunter2@localhost/tcp/" + p}, notShown("QUILLCAST_API", "QUILLCAST_API_AUTH"), 2},
      {{"--api-auht=bearer:hunter2", "get", "QmGot"}, {}, "quillcast-cli: unknown option '--api-auht'\n", 2},
      {{"get", "--api-auht=bearer:hunter2", "QmGot"}, {}, "quillcast-cli: unknown option '--api-auht' for get\n", 2},
      {{"--help", "--api-auth=bearer:hunter2"}, {}, "quillcast-cli: unexpected argument '--api-auth' after --help\n", 2},
      {{"get", "--", "QmGot", "--api-auth=bearer:hunter2"}, {}, "quillcast-cli: unexpected argument '--api-auth'\n", 2},
      {{"--api", "/ip4/\x1b]0;owned\x07\n"},
       {},
       "quillcast-cli: --api: '/ip4/\\x1b]0;owned\\x07\\n' is not a node address (give " + forms + ")\n",
       2},
      {{"publish\x1b[2J"}, {}, "quillcast-cli: unknown command 'publish\\x1b[2J'\n", 2},
      {{"add", "--format", "md\x9b" "31m", padLink_}, {}, "quillcast-cli: unknown format 'md\\x9b31m' (the formats are md, txt, html, pdf and odt)\n", 2},
      {{"add", "--api", Multiaddr(node_), "http://ann:hunter2@" + padAt + "/p/x"}, {},
       "GET http://***@" + padAt + "/p/x/export/markdown: 404 Not Found (this pad server has no markdown export; try txt "
       "or html)\n", 1},
      {{"add", "--api", Multiaddr(node_), "--format", "txt", "http://ann:hun/ter2@" + padAt + "/p/x?showChat=false#L2"}, {},
       "GET http://***@" + padAt + "/p/x/export/txt?showChat=false: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    CliRun run = Invoke(c.args, c.env);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(run.err.find("ter2"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, c.status);
  }
  EXPECT_EQ(node_.acceptedConnections(), 0u);
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);

  // The console's own line and the library's alike.
  CliOptions console;
  console.env = {"QUILLCAST_API=" + Multiaddr(node_)};
  CliRun run = RunCli("1\nhttp://ann:hunter2@" + padAt + "/p/x\ntxt\n0\n", console);
  const std::string shown = "GET http://***@" + padAt + "/p/x/export/txt: 404 Not Found\n";
  EXPECT_NE(run.out.find("\tEnter the pad format: " + shown + shown + kMenu), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("hunter2"), std::string::npos);
}

TEST_F(OneShotTest, AWrongFormatIsNamedWithTheFiveAndNothingIsSent) {
  for (std::string format : std::vector<std::string>{"MD", "", " txt", "markdown"}) {
    CliRun run = Invoke({"add", "--format", format, "--api", Multiaddr(node_), padLink_});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quillcast-cli: unknown format '" + format + "' (the formats are md, txt, html, pdf and odt)\n");
    EXPECT_EQ(run.status, 2);
  }
  ExpectNothingSent();
}

TEST_F(OneShotTest, MissingOrExtraArgumentsGiveAUsageLine) {
  const std::string api = Multiaddr(node_);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add"}, "quillcast-cli: add needs a PAD-LINK\n" + kAddUsage},
      {{"add", "--api", api, "--format", "txt"}, "quillcast-cli: add needs a PAD-LINK\n" + kAddUsage},
      {{"get"}, "quillcast-cli: get needs a HASH\n" + kGetUsage},
      {{"--api", api, "get"}, "quillcast-cli: get needs a HASH\n" + kGetUsage},
      {{"add", padLink_, "extra"}, "quillcast-cli: unexpected argument 'extra'\n" + kAddUsage},
      {{"get", "Qm1", "Qm2", "Qm3"}, "quillcast-cli: unexpected argument 'Qm2'\n" + kGetUsage},
      {{"get", "--", "Qm1", "--api"}, "quillcast-cli: unexpected argument '--api'\n" + kGetUsage},
      {{"add", padLink_, "--format"}, "quillcast-cli: option --format needs a value\n" + kAddUsage},
      {{"get", "Qm1", "--api"}, "quillcast-cli: option --api needs a value\n" + kGetUsage},
      {{"get", "Qm1", "--api-auth"}, "quillcast-cli: option --api-auth needs a value\n" + kGetUsage},
      {{"get", "--format", "txt", "Qm1"}, "quillcast-cli: unknown option '--format' for get\n" + kGetUsage},
      {{"add", "-f", "txt", padLink_}, "quillcast-cli: unknown option '-f' for add\n" + kAddUsage},
  };
  for (const auto& c : cases) {
    CliRun run = Invoke(c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 2);
  }
  ExpectNothingSent();
}

TEST_F(OneShotTest, TheWrongArgumentIsTheOneNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--version", "x"}, "quillcast-cli: unexpected argument 'x' after --version\n"},
      {{"--help", "add"}, "quillcast-cli: unexpected argument 'add' after --help\n"},
      {{"--frobnicate"}, "quillcast-cli: unknown option '--frobnicate'\n"},
      {{"publish", padLink_}, "quillcast-cli: unknown command 'publish'\n"},
      {{"--api"}, "quillcast-cli: option --api needs a value\n"},
  };
  for (const auto& c : cases) {
    CliRun run = Invoke(c.args);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.err.rfind(c.firstLine, 0), 0u) << run.err;
    EXPECT_EQ(run.err.substr(c.firstLine.size(), 21), "Usage: quillcast-cli ") << run.err;
    EXPECT_EQ(run.status, 2);
  }
  ExpectNothingSent();
}

TEST_F(OneShotTest, FailuresGoToStandardErrorOnce) {
  fake::Server refusing(fake::Always({fake::Send(fake::Response(500, "application/json", R"({"Message":"boom"})"))}));
  CliRun add = Invoke({"add", "--api", Multiaddr(refusing), padLink_});
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(add.err, "add: boom\n");
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "pad text\n");

  CliRun get = Invoke({"get", "--api", Multiaddr(refusing), "QmGot"});
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, "get: boom\n");
  EXPECT_EQ(get.status, 1);

  // The pad server is not there: the node is never asked.
  CliRun noPad = Invoke({"add", "--api", Multiaddr(node_), "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/p/x"});
  EXPECT_EQ(noPad.out, "");
  EXPECT_EQ(noPad.err.rfind("GET http://127.0.0.1:", 0), 0u) << noPad.err;
  EXPECT_EQ(std::count(noPad.err.begin(), noPad.err.end(), '\n'), 1) << noPad.err;
  EXPECT_EQ(noPad.status, 1);
  EXPECT_EQ(node_.acceptedConnections(), 0u);
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);
}

TEST_F(OneShotTest, TheNoNodeHintNamesTheAddressAsked) {
  const std::string port = std::to_string(UnusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  } cases[] = {
      {{"get", "--api", "/ip4/127.0.0.1/tcp/" + port, "Qm"}, "(no IPFS node answered at 127.0.0.1:" + port + ")\n"},
      {{"add", "--api", "http://[::1]:" + port, padLink_}, "(no IPFS node answered at [::1]:" + port + ")\n"},
      {{"get", "--api", "/dns/localhost/tcp/" + port, "Qm"}, "(no IPFS node answered at localhost:" + port + ")\n"},
  };
  for (const auto& c : cases) {
    CliRun run = Invoke(c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    ASSERT_GE(run.err.size(), c.hint.size());
    EXPECT_EQ(run.err.substr(run.err.size() - c.hint.size()), c.hint) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // The default address is the local node, which the hint says how to
  // start: from the build tree also with the project's own script, by the
  // path it has from here; a copy elsewhere (as installed) knows of none.
  defaultNode_.reset();
  std::filesystem::copy_file(QUILLCAST_CLI, "quillcast-cli");
  for (std::vector<std::string> args : {std::vector<std::string>{"get", "Qm"},
                                        {"get", "--api", "/ip4/127.0.0.1/tcp/5001", "Qm"},
                                        {"get", "--api", "http://127.0.0.1:5001/", "Qm"}}) {
    CliRun run = Invoke(args);
    EXPECT_TRUE(Contains(run.err, "; no IPFS node answered at 127.0.0.1:5001 (start one with " QUILLCAST_SOURCE_DIR
                                  "/scripts/start --node, or `ipfs daemon`)\n"))
        << run.err;
    EXPECT_EQ(run.status, 1);
    CliOptions copied;
    copied.args = args;
    copied.program = (std::filesystem::current_path() / "quillcast-cli").string();
    CliRun elsewhere = RunCli("", copied);
    EXPECT_TRUE(Contains(elsewhere.err, "; no IPFS node answered at 127.0.0.1:5001 (start one with `ipfs daemon`)\n"))
        << elsewhere.err;
  }
}

TEST_F(OneShotTest, ErrorsAreRedOnlyOnATerminal) {
  fake::Server refusing(fake::Always({fake::Send(fake::Response(500, "text/plain", "boom"))}));
  CliOptions options;
  options.args = {"get", "--api", Multiaddr(refusing), "QmGot"};
  options.errorTerminal = true;
  options.env = {"TERM=xterm", "NO_COLOR"};
  CliRun red = RunCli("", options);
  EXPECT_EQ(red.out, "");
  EXPECT_EQ(red.err, "\x1b[31mget: boom\n\x1b[0m");
  EXPECT_EQ(red.status, 1);

  for (std::vector<std::string> env : {std::vector<std::string>{"TERM=dumb"}, {"TERM=xterm", "NO_COLOR=1"}}) {
    options.env = env;
    CliRun dumb = RunCli("", options);
    EXPECT_EQ(dumb.err, "get: boom\n") << env.back();
  }

  // A terminal on standard output alone changes nothing on either stream.
  options.errorTerminal = false;
  options.terminal = true;
  options.env = {"TERM=xterm"};
  CliRun piped = RunCli("", options);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "get: boom\n");
}

TEST_F(OneShotTest, CtrlCCancelsWithStatus130) {
  fake::Server silent(fake::Always({fake::Hold(60000)}));
  CliOptions options;
  options.args = {"get", "--api", Multiaddr(silent), "QmSlow"};
  options.timeoutMs = 30000;
  options.closeInput = false;  // so that the hook runs
  options.whileRunning = [&silent](pid_t pid) {
    EXPECT_TRUE(silent.waitForRequests(1, 20s));
    std::this_thread::sleep_for(200ms);
    kill(pid, SIGINT);
  };
  CliRun run = RunCli("", options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "interrupted\n");
  EXPECT_EQ(run.status, 130);
  EXPECT_TRUE(ScratchDir::List("gettedPads").empty());
}

TEST_F(OneShotTest, CredentialsGoToTheNodeOnly) {
  struct Case {
    std::vector<std::string> args, env;
    std::string header;
    bool add;
  } cases[] = {
      {{"--api-auth", "basic:alice:s3cret", "add", padLink_}, {}, "Basic YWxpY2U6czNjcmV0", true},
      {{"add", "--api-auth=bearer:t0ken-s3cret", padLink_}, {}, "Bearer t0ken-s3cret", true},
      {{"add", padLink_}, {"QUILLCAST_API_AUTH=basic:alice:s3cret"}, "Basic YWxpY2U6czNjcmV0", true},
      {{"add", padLink_, "--api-auth", "bearer:s3cret-1"}, {"QUILLCAST_API_AUTH=bearer:s3cret-2"}, "Bearer s3cret-1",
       true},
      {{"get", "--api-auth", "bearer:s3cret", "QmGot"}, {}, "Bearer s3cret", false},
      {{"get", "QmGot"}, {"QUILLCAST_API_AUTH=basic:alice:s3cret"}, "Basic YWxpY2U6czNjcmV0", false},
  };
  std::size_t padRequests = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--api", Multiaddr(node_)});
    CliRun run = Invoke(args, c.env);
    EXPECT_EQ(run.status, 0) << c.header;
    EXPECT_EQ(run.err, "");
    fake::Request sent = node_.requests().back();
    EXPECT_EQ(sent.header("Authorization"), c.header);
    EXPECT_EQ(sent.headerCount("Authorization"), 1u);
    if (c.add) {
      ++padRequests;
      ASSERT_EQ(pad_.requests().size(), padRequests);
      EXPECT_EQ(pad_.requests().back().headerCount("Authorization"), 0u);
    }
  }
  // Without credentials none are sent.
  CliRun plain = Invoke({"--api", Multiaddr(node_), "get", "QmGot"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(node_.requests().back().headerCount("Authorization"), 0u);
}

TEST_F(OneShotTest, ARefusingNodeIsShownWithoutTheSecret) {
  // Kubo's own refusal, whose text ends in a line feed of its own.
  fake::Server guarded(fake::Always({fake::Send(fake::Response(403, "text/plain; charset=utf-8", "403 - Forbidden\n"))}));
  for (std::string command : std::vector<std::string>{"add", "get"}) {
    CliRun run = Invoke({command, "--api", Multiaddr(guarded), "--api-auth", "basic:alice:s3cret",
                      command == "add" ? padLink_ : "QmGot"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, command + ": 403 - Forbidden\n");
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_EQ(guarded.requests().at(0).header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(OneShotTest, AMalformedSecretIsRefusedWithoutBeingShown) {
  const std::string wrong = "quillcast-cli: --api-auth: the secret is not in the form basic:USER:PASSWORD or bearer:TOKEN\n";
  const std::string wrongVariable =
      "quillcast-cli: QUILLCAST_API_AUTH: the secret is not in the form basic:USER:PASSWORD or bearer:TOKEN\n";
  struct Case {
    std::vector<std::string> args, env;
    std::string err;
  } cases[] = {
      {{"--api-auth", "s3cret", "add", padLink_}, {}, wrong},
      {{"add", "--api-auth", "basic:s3cret", padLink_}, {}, wrong},
      {{"get", "--api-auth=Bearer s3cret", "QmGot"}, {}, wrong},
      {{"get", "--api-auth=", "QmGot"}, {}, wrong},
      {{"get", "QmGot"}, {"QUILLCAST_API_AUTH=token:s3cret"}, wrongVariable},
      {{"add", padLink_}, {"QUILLCAST_API_AUTH=bearer:s3cret\nX-Injected: 1"}, wrongVariable},
      {{}, {"QUILLCAST_API_AUTH=s3cret"}, wrongVariable},
  };
  for (const auto& c : cases) {
    CliRun run = Invoke(c.args, c.env);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 2);
  }
  ExpectNothingSent();

  // A good secret on the command line stands in for a wrong one in the
  // environment.
  CliRun run = Invoke({"get", "--api-auth", "bearer:ok", "--api", Multiaddr(node_), "QmGot"},
                   {"QUILLCAST_API_AUTH=s3cret"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(node_.requests().size(), 1u);
}

TEST_F(OneShotTest, TheConsoleTalksToTheNodeItIsGiven) {
  const std::string input = "1\n" + padLink_ + "\n\n2\nQmGot\n0\n";
  const std::string transcript =
      kMenu + "selected 1 - Pad Link to IPFS\n\tEnter the pad link: \tAvailable formats:\n\t\t- md (by default)\n"
              "\t\t- txt\n\t\t- html\n\t\t- pdf\n\t\t- odt\n\tEnter the pad format: \u2714 File added to IPFS network\n"
              "IPFS hash: QmAdded\n" +
      kMenu + "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: \u2714 File downloaded from IPFS network\n"
              "File stored in: gettedPads/QmGot.md\n" +
      kMenu + "selected 0 - exit cli\n";
  struct Case {
    std::vector<std::string> args, env;
  } cases[] = {
      {{"--api", Multiaddr(node_), "--api-auth", "bearer:s3cret"}, {}},
      {{"--api-auth=bearer:s3cret"}, {"QUILLCAST_API=" + Multiaddr(node_)}},
      {{}, {"QUILLCAST_API=http://127.0.0.1:" + std::to_string(node_.port()), "QUILLCAST_API_AUTH=bearer:s3cret"}},
  };
  for (const auto& c : cases) {
    CliOptions options;
    options.args = c.args;
    options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    CliRun run = RunCli(input, options);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "");
    auto at = run.out.find(kMenu);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(run.out.substr(at), transcript);
  }
  ASSERT_EQ(node_.requests().size(), 2 * std::size(cases));
  for (const fake::Request& req : node_.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer s3cret");
  for (const fake::Request& req : pad_.requests()) EXPECT_EQ(req.headerCount("Authorization"), 0u);
  EXPECT_EQ(defaultNode_->acceptedConnections(), 0u);

  // Where no node answers, the hint names that address, in both copies.
  const std::string port = std::to_string(UnusedPort());
  CliOptions nowhere;
  nowhere.args = {"--api", "/ip4/127.0.0.1/tcp/" + port};
  CliRun run = RunCli("2\nQmGot\n0\n", nowhere);
  EXPECT_EQ(run.status, 3);
  const std::string hint = "(no IPFS node answered at 127.0.0.1:" + port + ")\n";
  std::size_t first = run.out.find(hint);
  ASSERT_NE(first, std::string::npos) << run.out;
  EXPECT_NE(run.out.find(hint, first + 1), std::string::npos) << run.out;
}

TEST_F(OneShotTest, HelpDescribesTheCommandsTheNodeOptionsAndEveryExitStatus) {
  CliRun run = Invoke({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* part : {"add [OPTIONS] PAD-LINK", "get [OPTIONS] HASH", "watch [OPTIONS] PAD-LINK", "help [COMMAND]",
                           "--api ADDRESS", "--api-auth SECRET", "QUILLCAST_API ", "QUILLCAST_API_AUTH ",
                           "QUILLCAST_PROGRESS ", "basic:USER:PASSWORD", "bearer:TOKEN", "/ip4/127.0.0.1/tcp/5001",
                           "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  130 ", "\n  143 "}) {
    EXPECT_TRUE(Contains(run.out, part)) << part;
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"help"}}) {
    CliRun again = Invoke(args);
    EXPECT_EQ(again.out, run.out) << args[0];
    EXPECT_EQ(again.status, 0);
  }
  // A command's own help: asked for in three ways, -h and --help standing
  // for the whole command line after the command.
  struct Case {
    std::string command;
    std::vector<std::string> parts;
    std::vector<std::vector<std::string>> asked;
  } cases[] = {
      {"add",
       {"--format FORMAT", "--name KEY", "--json ", "--timeout SECONDS", "--cid-version 0|1", "--api ADDRESS",
        "--api-auth SECRET", "PAD-LINK\n"},
       {{"add", "--help"}, {"add", "-h"}}},
      {"get", {"/ipns/NAME/PATH", "--gateway URL", "--api-auth SECRET", "HASH\n"},
       {{"get", "--api", Multiaddr(node_), "-h", "Qm"}, {"get", "Qm", "--help", "--bogus"}}},
      {"watch", {"--every SECONDS", "--name KEY", "--api ADDRESS"}, {{"watch", "--every", "1", "--help"}}},
  };
  for (const auto& c : cases) {
    CliRun help = Invoke({"help", c.command});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: quillcast-cli " + c.command + " [", 0), 0u) << help.out;
    for (const std::string& part : c.parts) EXPECT_TRUE(Contains(help.out, part)) << c.command << ": " << part;
    for (const auto& args : c.asked) {
      CliRun again = Invoke(args);
      EXPECT_EQ(again.out, help.out) << args[0] << " " << args[1];
      EXPECT_EQ(again.status, 0);
    }
  }
  ExpectNothingSent();
}

TEST_F(OneShotTest, VersionLongShortAndAfterACommand) {
  const std::string version = "quillcast-cli (quillcast) v" QUILLCAST_VERSION "\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-V"}, {"add", "-V"},
                                        {"add", "--version"}, {"add", "--format", "txt", padLink_, "-V"},
                                        {"get", "-V", "Qm"}}) {
    CliRun run = Invoke(args);
    EXPECT_EQ(run.out, version) << args.back();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
  EXPECT_EQ(Invoke({"-V", "add"}).status, 2);
  ExpectNothingSent();
}

TEST_F(OneShotTest, EveryRefusedValueIsNamedWithItsUsageAndNothingIsSent) {
  const std::string api = Multiaddr(node_);
  const std::string nameRule =
      " is not a key name (1 to 64 letters, digits, '-', '_' or '.'; not starting with '.' or '-')\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"watch", "--every", "0.04", padLink_}, "--every: '0.04' is not a number of seconds of at least 0.05\n" + kWatchUsage},
      {{"watch", "--every=1m", padLink_}, "--every: '1m' is not a number of seconds of at least 0.05\n" + kWatchUsage},
      {{"add", "--timeout", "-1", padLink_},
       "--timeout: '-1' is not a number of seconds (a decimal of at least 0.001, or 0 for none)\n" + kAddUsage},
      {{"get", "--timeout=1s", "QmGot"},
       "--timeout: '1s' is not a number of seconds (a decimal of at least 0.001, or 0 for none)\n" + kGetUsage},
      {{"watch", "--timeout", "0.0001", padLink_},
       "--timeout: '0.0001' is not a number of seconds (a decimal of at least 0.001, or 0 for none)\n" + kWatchUsage},
      {{"add", "--cid-version", "2", padLink_}, "--cid-version: '2' is neither 0 nor 1\n" + kAddUsage},
      {{"watch", "--cid-version=", padLink_}, "--cid-version: '' is neither 0 nor 1\n" + kWatchUsage},
      {{"get", "--json=1", "QmGot"}, "option --json takes no value\n" + kGetUsage},
      {{"get", "--name", "notes", "QmGot"}, "unknown option '--name' for get\n" + kGetUsage},
      {{"watch"}, "watch needs a PAD-LINK\n" + kWatchUsage},
      {{"watch", "--format", "MD", padLink_}, "unknown format 'MD' (the formats are md, txt, html, pdf and odt)\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each as given, and as the refusal shows it: on one line, terminal-safe.
  const std::pair<std::string, std::string> keys[] = {
      {"", ""}, {".", "."}, {"..", ".."}, {"-self", "-self"}, {std::string(65, 'k'), std::string(65, 'k')},
      {"my/key", "my/key"}, {"my key", "my key"}, {"cl\u00e9", "cl\u00e9"}, {"key\x1b[31m", "key\\x1b[31m"},
      {"a\tb", "a\\tb"}};
  for (const auto& [key, shown] : keys) {
    all.push_back({{"add", "--name", key, padLink_}, "--name: '" + shown + "'" + nameRule + kAddUsage});
    all.push_back({{"watch", "--name=" + key, padLink_}, "--name: '" + shown + "'" + nameRule + kWatchUsage});
  }
  for (const auto& c : all) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--api", api});
    CliRun run = Invoke(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quillcast-cli: " + c.err);
    EXPECT_EQ(run.status, 2) << c.err;
  }
  ExpectNothingSent();
}

class NamedOneShotTest : public OneShotTest {
 protected:
  CliRun Add(std::vector<std::string> args, const std::string& link) {
    args.insert(args.begin(), {"add", "--api", "http://" + named_.hostPort()});
    args.push_back(link);
    return Invoke(args);
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> commands;
    for (const fake::Request& req : named_.requests()) commands.push_back(req.path().substr(8));
    return commands;
  }

  fake::Node node_;
  fake::Server named_{node_.handler()};
  fake::Server otherPad_{fake::Always({fake::Send(fake::Response(200, "text/plain", "other text\n"))})};
};

TEST_F(NamedOneShotTest, AddWithANamePrintsTheHashThenTheNameThatPointsAtIt) {
  const std::string hash = fake::Node::HashOf("pad text\n");
  CliRun run = Add({"--name", "notes"}, padLink_);
  EXPECT_EQ(run.out, hash + "\n/ipns/k51notes\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"add", "key/list", "key/gen", "name/publish"}));
  EXPECT_EQ(named_.requests()[2].query(), "arg=notes&encoding=json&stream-channels=true&type=ed25519");
  EXPECT_EQ(named_.requests()[3].query(),
            "allow-offline=true&arg=%2Fipfs%2F" + hash + "&encoding=json&key=notes&stream-channels=true");
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + hash);

  // Another pad under the same name moves it; the key is there now.
  const std::string other = fake::Node::HashOf("other text\n");
  run = Add({"--name=notes", "--format", "txt"}, otherPad_.url("/p/other"));
  EXPECT_EQ(run.out, other + "\n/ipns/k51notes\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Sent().size(), 7u);
  EXPECT_EQ(Sent()[5], "key/list");
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + other);

  // The node's own key is never made.
  run = Add({"--name", "self"}, padLink_);
  EXPECT_EQ(run.out, hash + "\n/ipns/k51self\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Sent().back(), "name/publish");
  EXPECT_EQ(Sent()[Sent().size() - 2], "key/list");
}

TEST_F(NamedOneShotTest, AFailingNameStepKeepsThePublishedContent) {
  const std::string hash = fake::Node::HashOf("pad text\n");
  node_.Then("name/publish", {fake::Send(fake::Response(500, "application/json", R"({"Message":"no route","Code":0})"))});
  CliRun run = Add({"--name", "notes"}, padLink_);
  EXPECT_EQ(run.out, hash + "\n");
  EXPECT_EQ(run.err, "name/publish: no route\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "pad text\n");
  EXPECT_EQ(node_.Resolve("notes"), "");

  node_.Then("key/gen", {fake::Send(fake::Response(500, "text/plain", "keystore locked"))});
  node_.Then("key/list", {fake::Send(fake::Response(200, "application/json", R"({"Keys":[]})"))});
  run = Add({"--name", "fresh", "--json"}, padLink_);
  EXPECT_EQ(run.err, "key/gen: keystore locked\n");
  EXPECT_EQ(run.status, 1);
  nlohmann::json object = nlohmann::json::parse(run.out);
  EXPECT_EQ(object["hash"], hash);
  EXPECT_FALSE(object.contains("name")) << run.out;

  // A failed add never gets to the name.
  node_.Then("add", {fake::Send(fake::Response(500, "application/json", R"({"Message":"disk full","Code":0})"))});
  std::size_t sent = Sent().size();
  run = Add({"--name", "notes"}, padLink_);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "add: disk full\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Sent().size(), sent + 1);
}

TEST_F(NamedOneShotTest, JsonGivesOneObjectALineFieldByField) {
  const std::string hash = fake::Node::HashOf("pad text\n");
  CliRun plain = Add({"--json"}, padLink_);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  ASSERT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
  ASSERT_EQ(plain.out.back(), '\n');
  nlohmann::json added = nlohmann::json::parse(plain.out);
  ASSERT_TRUE(added.is_object());
  EXPECT_EQ(added.size(), 5u) << added;
  EXPECT_EQ(added["hash"], hash);
  EXPECT_EQ(added["format"], "md");
  EXPECT_EQ(added["pad"], padLink_);
  EXPECT_EQ(added["file"], "addedPads/notes.md");
  EXPECT_EQ(added["size"], 9);

  // A link outside ASCII comes back as given, in escapes that leave the
  // line plain ASCII.
  fake::Server umlaut(fake::Always({fake::Send(fake::Response(200, "text/plain", "Gr\u00fc\u00dfe"))}));
  const std::string link = umlaut.url("/p/Z\u00fcrich");
  CliRun named = Add({"--json", "--name", "notes", "--format", "txt"}, link);
  EXPECT_EQ(named.status, 0) << named.err;
  for (char c : named.out) EXPECT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << named.out;
  nlohmann::json object = nlohmann::json::parse(named.out);
  EXPECT_EQ(object.size(), 6u) << object;
  EXPECT_EQ(object["pad"], link);
  EXPECT_EQ(object["format"], "txt");
  EXPECT_EQ(object["file"], "addedPads/Z\u00fcrich.txt");
  EXPECT_EQ(object["size"], std::string("Gr\u00fc\u00dfe").size());
  EXPECT_EQ(object["name"], "/ipns/k51notes");
  EXPECT_EQ(ScratchDir::Read("addedPads/Z\u00fcrich.txt"), "Gr\u00fc\u00dfe");

  CliRun got = Invoke({"get", "--json", "--api", "http://" + named_.hostPort(), "/ipfs/QmDir/sub/notes.txt/"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, R"({"hash":"/ipfs/QmDir/sub/notes.txt/","path":"gettedPads/notes.txt.md"})" "\n");
  EXPECT_EQ(ScratchDir::Read("gettedPads/notes.txt.md"), "got\n");

  // A failure prints no object; its text goes to standard error as ever.
  node_.Then("get", {fake::Send(fake::Response(500, "text/plain", "boom"))});
  CliRun failed = Invoke({"get", "--json", "--api", "http://" + named_.hostPort(), "QmGot"});
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "get: boom\n");
  EXPECT_EQ(failed.status, 1);
}

// Every form of content path, gateway links among them, reaches the node as
// its argument; a name is first resolved afresh. A link's host is never
// contacted: here it is a listener that records any connection.
TEST_F(OneShotTest, GetAndTheConsoleTakeContentPaths) {
  const std::string api = Multiaddr(node_);
  fake::Server linkHost(fake::Always({fake::Send(fake::Response(500, "text/plain", "link host asked"))}));
  const std::string host = "127.0.0.1:" + std::to_string(linkHost.port());
  const std::string cid = "bafkreigoplt4ozbo6humc4iamrvhofsjzk4lau7wr5ez7x3urgzljrrlbm";
  const std::string key = "k51qzi5uqu5dlvj2baxnqndepeb86cbk3ng7n3i46uzyxzyqj2xjonzllnv0v8";
  const std::string resolve = "name/resolve?arg=%2Fipns%2F";
  struct Case {
    std::string given, resolved, argument, stored;
  } cases[] = {
      {"QmGot", "", "QmGot", "gettedPads/QmGot.md"},
      {"/ipfs/QmGot", "", "QmGot", "gettedPads/QmGot.md"},
      {"ipfs://QmDir/sub/file.txt", "", "%2Fipfs%2FQmDir%2Fsub%2Ffile.txt", "gettedPads/file.txt.md"},
      {"QmDir/sub/", "", "%2Fipfs%2FQmDir%2Fsub", "gettedPads/sub.md"},
      {"/ipns/k51notes", "k51notes", "%2Fipfs%2FQmNamed%2Fin", "gettedPads/k51notes.md"},
      {"ipns://k51notes/a.md", "k51notes", "%2Fipfs%2FQmNamed%2Fin%2Fa.md", "gettedPads/a.md.md"},
      {"http://" + host + "/ipfs/QmDir/sub/file.txt?filename=x#top", "", "%2Fipfs%2FQmDir%2Fsub%2Ffile.txt",
       "gettedPads/file.txt.md"},
      {"HTTPS://" + host + "/ipfs/QmGot/", "", "QmGot", "gettedPads/QmGot.md"},
      {"http://" + host + "/ipfs/QmDir/Gr%C3%BC%C3%9Fe%20x.txt", "", "%2Fipfs%2FQmDir%2FGr%C3%BC%C3%9Fe+x.txt",
       "gettedPads/Grüße x.txt.md"},
      {"https://" + host + "/ipns/k51notes/a.md", "k51notes", "%2Fipfs%2FQmNamed%2Fin%2Fa.md", "gettedPads/a.md.md"},
      {"http://" + cid + ".ipfs.localhost:" + std::to_string(linkHost.port()) + "/sub/file.txt", "",
       "%2Fipfs%2F" + cid + "%2Fsub%2Ffile.txt", "gettedPads/file.txt.md"},
      {"https://" + cid + ".ipfs.dweb.link", "", cid, "gettedPads/" + cid + ".md"},
      {"http://" + key + ".ipns.localhost:" + std::to_string(linkHost.port()) + "/?x", key,
       "%2Fipfs%2FQmNamed%2Fin", "gettedPads/" + key + ".md"},
  };
  std::string typed, shown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::size_t before = node_.requests().size();
    CliRun run = Invoke({"get", "--api", api, c.given});
    EXPECT_EQ(run.out, c.stored + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<fake::Request> asked = node_.requests();
    ASSERT_EQ(asked.size(), before + (c.resolved.empty() ? 1 : 2));
    if (!c.resolved.empty()) {
      EXPECT_EQ(asked[before].target,
                "/api/v0/" + resolve + c.resolved + "&encoding=json&nocache=true&stream-channels=true");
    }
    EXPECT_EQ(asked.back().query(), "arg=" + c.argument + "&encoding=json&stream-channels=true");
    EXPECT_EQ(ScratchDir::Read(c.stored), "got\n");
    typed += "2\n" + c.given + "\n";
    shown += "File stored in: " + c.stored + "\n";
  }
  // Option 2 takes them alike.
  CliOptions options;
  options.args = {"--api", api};
  CliRun console = RunCli(typed + "0\n", options);
  std::string stored;
  for (std::size_t at = 0; (at = console.out.find("File stored in: ", at)) != std::string::npos; ++at) {
    stored += console.out.substr(at, console.out.find('\n', at) + 1 - at);
  }
  EXPECT_EQ(stored, shown) << console.out;
  // --json says what a name was resolved to.
  CliRun json = Invoke({"get", "--json", "--api", api, "/ipns/k51notes/a.md"});
  EXPECT_EQ(json.out, R"({"hash":"/ipns/k51notes/a.md","path":"gettedPads/a.md.md","resolved":"/ipfs/QmNamed/in/a.md"})" "\n");
  // Nothing is asked for a text that names no content or would leave
  // gettedPads: a wrong argument.
  std::size_t sent = node_.requests().size();
  for (std::string wrong : {"../escaped", "QmDir/../x", "QmDir/./x", "/ipfs/", "ipns://", "/QmGot", ""}) {
    CliRun run = Invoke({"get", "--api", api, wrong});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "not a content path: " + wrong + "\n");
    EXPECT_EQ(run.status, 2) << wrong;
  }
  for (const std::string& wrong : std::vector<std::string>{"http://" + host + "/p/notes", "https://" + host + "/", "http://" + host + "/ipfs/",
                            "http://" + host + "/ipfs/QmDir/a%2Fb", "http://" + host + "/ipfs/QmDir/a%00",
                            "http://" + host + "/ipfs/QmDir/%2e%2E/x", "http://" + host + "/ipfs/QmDir/%zz",
                            "https://notacid.ipfs.dweb.link/", "https://" + cid + ".ipns.dweb.link/"}) {
    CliRun run = Invoke({"get", "--api", api, wrong});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "not a content path: " + wrong + " (a link to a gateway's /ipfs/ or /ipns/ path is taken)\n");
    EXPECT_EQ(run.status, 2) << wrong;
  }
  EXPECT_EQ(node_.requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists("escaped.md"));
  EXPECT_EQ(linkHost.acceptedConnections(), 0u);
}

TEST_F(OneShotTest, ATimeLimitEndsATransferThatNeverFinishes) {
  fake::Server silent(fake::Always({fake::Hold(30000)}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
    double seconds;
  } cases[] = {
      {{"get", "--timeout", "1", "--api", Multiaddr(silent), "QmSlow"},
       "POST " + silent.url("/api/v0/get?arg=QmSlow&encoding=json&stream-channels=true") + ": timed out after 1 s\n", 1},
      {{"add", "--timeout", "0.5", "--api", Multiaddr(node_), silent.url("/p/slow")},
       "GET " + silent.url("/p/slow/export/markdown") + ": timed out after 0.5 s\n", 0.5},
      {{"add", "--timeout=0.5", "--api", Multiaddr(silent), padLink_},
       "POST " + silent.url(kAddTarget) + ": timed out after 0.5 s\n", 0.5},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    CliRun run = Invoke(c.args);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(took, c.seconds);
    EXPECT_LE(took, c.seconds + 1) << c.err;
  }
  EXPECT_TRUE(ScratchDir::List("gettedPads").empty());
  // The download that ran out stored nothing; the one whose add ran out is
  // the local copy, as when an add fails.
  EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.md"}));
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

TEST_F(OneShotTest, CidVersionOneIsAskedForAndZeroSendsTheRequestAsBefore) {
  CliRun one = Invoke({"add", "--cid-version", "1", "--api", Multiaddr(node_), padLink_});
  EXPECT_EQ(one.status, 0);
  CliRun zero = Invoke({"add", "--cid-version=0", "--api", Multiaddr(node_), padLink_});
  EXPECT_EQ(zero.status, 0);
  ASSERT_EQ(node_.requests().size(), 2u);
  EXPECT_EQ(node_.requests()[0].target, "/api/v0/add?cid-version=1&encoding=json&r=true&stream-channels=true");
  EXPECT_EQ(node_.requests()[1].target, kAddTarget);
}

}  // namespace
