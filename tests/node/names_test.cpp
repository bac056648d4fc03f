// PublishName against a fake node: the exact requests of each way through,
// and failures as the node's own would read.
#include <gtest/gtest.h>

#include "fake_http.h"
#include "quillcast/quillcast.h"
#include "scratch_dir.h"

namespace {

const std::string kList = "/api/v0/key/list?encoding=json&stream-channels=true";
const std::string kGen = "/api/v0/key/gen?arg=notes&encoding=json&stream-channels=true&type=ed25519";
std::string PublishTarget(const std::string& key) {
  return "/api/v0/name/publish?allow-offline=true&arg=%2Fipfs%2FQmHash&encoding=json&key=" + key +
         "&stream-channels=true";
}

std::string Json(const std::string& body) { return fake::Response(200, "application/json", body + "\n"); }
std::string NodeFailure(const std::string& message) {
  return fake::Response(500, "application/json", R"({"Message":")" + message + R"(","Code":0,"Type":"error"})");
}

const std::string kSelfOnly = Json(R"({"Keys":[{"Name":"self","Id":"k51self"}]})");
const std::string kWithNotes = Json(R"({"Keys":[{"Name":"self","Id":"k51self"},{"Name":"notes","Id":"k51notes"}]})");
const std::string kMade = Json(R"({"Name":"notes","Id":"k51notes"})");

// A node whose answers to key/list, key/gen and name/publish are given; a
// publish answer that names the key's id unless told otherwise.
fake::Handler Node(std::string list, std::string gen = kMade, std::string publish = "") {
  return [=](const fake::Request& req) {
    std::string path = req.path();
    if (path == "/api/v0/key/list") return fake::Script{fake::Send(list)};
    if (path == "/api/v0/key/gen") return fake::Script{fake::Send(gen)};
    if (path == "/api/v0/name/publish") {
      std::string key = req.query().find("key=self") != std::string::npos ? "k51self" : "k51notes";
      return fake::Script{fake::Send(publish.empty() ? Json(R"({"Name":")" + key + R"(","Value":"/ipfs/QmHash"})")
                                                     : publish)};
    }
    return fake::Script{fake::Send(fake::Response(404, "text/plain", "404 page not found"))};
  };
}

struct Published {
  quillcast::NameResult result;
  std::vector<std::string> targets;
  std::string printed;
};

Published Publish(const fake::Handler& handler, const std::string& key) {
  fake::Server node(handler);
  quillcast::Options options;
  options.node = {"http", "127.0.0.1", node.port()};
  testing::internal::CaptureStdout();
  Published out{quillcast::PublishName("QmHash", key, options), {}, ""};
  out.printed = testing::internal::GetCapturedStdout();
  for (const fake::Request& req : node.requests()) {
    EXPECT_EQ(req.method, "POST");
    out.targets.push_back(req.target);
  }
  return out;
}

TEST(PublishNameTest, ListsTheKeysMakesAMissingOneThenPublishes) {
  struct Case {
    std::string name;
    fake::Handler node;
    std::string key;
    std::vector<std::string> targets;
    std::string published;
  } cases[] = {
      {"key exists", Node(kWithNotes), "notes", {kList, PublishTarget("notes")}, "/ipns/k51notes"},
      {"key is made", Node(kSelfOnly), "notes", {kList, kGen, PublishTarget("notes")}, "/ipns/k51notes"},
      {"the node's own key", Node(kSelfOnly), "self", {kList, PublishTarget("self")}, "/ipns/k51self"},
      // The node's decoder matches keys without regard to case; so do we.
      {"keys in another case", Node(Json(R"({"keys":[{"name":"notes","id":"k51notes"}]})")), "notes",
       {kList, PublishTarget("notes")}, "/ipns/k51notes"},
      {"no keys at all", Node(Json(R"({"Keys":null})")), "notes", {kList, kGen, PublishTarget("notes")},
       "/ipns/k51notes"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Published out = Publish(c.node, c.key);
    ASSERT_FALSE(out.result.error) << c.name << ": " << out.result.error.message;
    EXPECT_EQ(out.result.name, c.published) << c.name;
    EXPECT_EQ(out.targets, c.targets) << c.name;
    EXPECT_EQ(out.printed, "") << c.name;
    EXPECT_EQ(ScratchDir::List("."), std::vector<std::string>{}) << c.name;
  }
}

TEST(PublishNameTest, FailuresStopAtTheStepThatFailedAndArePrintedOnce) {
  const std::string offline = "can't publish while offline: pass `--allow-offline` to override";
  struct Case {
    std::string name;
    fake::Handler node;
    std::vector<std::string> targets;
    quillcast::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"publish refused", Node(kWithNotes, kMade, NodeFailure(offline)), {kList, PublishTarget("notes")},
       quillcast::ErrorKind::kNode, "name/publish: " + offline},
      {"key not made", Node(kSelfOnly, NodeFailure("key with name 'notes' already exists")), {kList, kGen},
       quillcast::ErrorKind::kNode, "key/gen: key with name 'notes' already exists"},
      {"key list refused", Node(fake::Response(404, "text/plain", "404 page not found")), {kList},
       quillcast::ErrorKind::kNode, "key/list: command not found"},
      {"key list undecodable", Node(Json("<html>")), {kList}, quillcast::ErrorKind::kBrokenAnswer,
       "key/list: no list of keys in the node's answer"},
      {"publish answer without a name", Node(kWithNotes, kMade, Json(R"({"Value":"/ipfs/QmHash"})")),
       {kList, PublishTarget("notes")}, quillcast::ErrorKind::kBrokenAnswer,
       "name/publish: no name in the node's answer"},
      // The name must point where it was asked to.
      {"another path published", Node(kWithNotes, kMade, Json(R"({"Name":"k51notes","Value":"/ipfs/QmOther"})")),
       {kList, PublishTarget("notes")}, quillcast::ErrorKind::kBrokenAnswer,
       "name/publish: the node published /ipfs/QmOther, not /ipfs/QmHash"},
      {"the path asked for and more", Node(kWithNotes, kMade, Json(R"({"Name":"k51notes","Value":"/ipfs/QmHash/x"})")),
       {kList, PublishTarget("notes")}, quillcast::ErrorKind::kBrokenAnswer,
       "name/publish: the node published /ipfs/QmHash/x, not /ipfs/QmHash"},
      {"no path published", Node(kWithNotes, kMade, Json(R"({"Name":"k51notes"})")), {kList, PublishTarget("notes")},
       quillcast::ErrorKind::kBrokenAnswer, "name/publish: the node published nothing, not /ipfs/QmHash"},
      {"a huge path published",
       Node(kWithNotes, kMade, Json(R"({"Name":"k51notes","Value":"/ipfs/)" + std::string(1 << 20, 'Q') + "\"}")),
       {kList, PublishTarget("notes")}, quillcast::ErrorKind::kBrokenAnswer,
       "name/publish: the node published /ipfs/" + std::string(4090, 'Q') + "..., not /ipfs/QmHash"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Published out = Publish(c.node, "notes");
    EXPECT_EQ(out.result.error.kind, c.kind) << c.name;
    EXPECT_EQ(out.result.error.message, c.message) << c.name;
    EXPECT_EQ(out.result.name, "") << c.name;
    EXPECT_EQ(out.targets, c.targets) << c.name;
    EXPECT_EQ(out.printed, c.message + "\n") << c.name;
  }
}

TEST(PublishNameTest, RefusedKeysAndAnEmptyHashSendNothingAndPrintNothing) {
  fake::Server node(Node(kWithNotes));
  quillcast::Options options;
  options.node = {"http", "127.0.0.1", node.port()};
  testing::internal::CaptureStdout();
  for (const std::string& key : std::vector<std::string>{"", "..", ".hidden", "-k", "a/b", "k\x1b[2J", std::string(65, 'k')}) {
    quillcast::NameResult result = quillcast::PublishName("QmHash", key, options);
    EXPECT_EQ(result.error.kind, quillcast::ErrorKind::kInvalidArgument) << key;
    EXPECT_EQ(result.error.message, "not a key name: " + key);
  }
  EXPECT_EQ(quillcast::PublishName("", "notes", options).error.kind, quillcast::ErrorKind::kInvalidArgument);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(node.acceptedConnections(), 0u);
}

}  // namespace
