// Names through a gateway, as the user meets them through quillcast-cli:
// each name's signed record is asked for and checked before the content it
// points at, and a record that fails any check stores nothing. The records
// are made here with keys of the test's own and served by a fake gateway,
// broken one way at a time. Runs in a private network namespace, with a
// fake node on port 5001 that must see nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "car_builder.h"
#include "cli_run.h"
#include "fake_http.h"
#include "ipfs/cid.h"
#include "ipns_records.h"
#include "scratch_dir.h"

namespace {

using quillcast::testing::TextOf;
using quillcast::testing::Block;
using quillcast::testing::Car;
using quillcast::testing::CborBytes;
using quillcast::testing::CborHead;
using quillcast::testing::CborText;
using quillcast::testing::Dag;
using quillcast::testing::Ed25519Key;
using quillcast::testing::NameOf;
using quillcast::testing::PublicKeyProto;
using quillcast::testing::Record;
using quillcast::testing::RecordFields;

const std::string kRecordType = "application/vnd.ipfs.ipns-record";
const std::string kCarType = "application/vnd.ipld.car; version=1; order=dfs; dups=y";

CliRun Invoke(std::vector<std::string> args) {
  CliOptions options;
  options.args = std::move(args);
  options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
  return RunCli("", options);
}

// A gateway that answers GET /ipns/<name> with the record set for it and
// GET /ipfs/... with the CAR set for that path.
class Gateway {
 public:
  void SetRecord(const std::string& name, std::string record) {
    std::lock_guard lock(mu_);
    answers_["/ipns/" + name] = fake::Response(200, kRecordType, std::move(record));
  }
  void SetCar(const std::string& path, std::string car) {
    std::lock_guard lock(mu_);
    answers_[path] = fake::Response(200, kCarType, std::move(car));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<fake::Request> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  fake::Server server_{[this](const fake::Request& req) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(req.path());
    return fake::Script{fake::Send(it != answers_.end() ? it->second : fake::Response(404, "text/plain", "no such path")),
                        fake::Close()};
  }};
};

class GatewayNamesTest : public ::testing::Test {
 protected:
  GatewayNamesTest() {
    file_ = dag_.Raw("the newest text\n");
    cid_ = TextOf(file_);
    root_ = dag_.Directory({{"notes.txt", file_}});
    rootCid_ = TextOf(root_);
    gateway_.SetCar("/ipfs/" + cid_, Car({file_}, dag_.Dfs(file_)));
    gateway_.SetCar("/ipfs/" + rootCid_ + "/notes.txt", Car({root_}, dag_.PathThenDfs(root_, {"notes.txt"})));
  }

  RecordFields Fields(const std::string& value) const {
    RecordFields fields;
    fields.value = value;
    return fields;
  }

  ScratchDir dir_;
  fake::Server node_{fake::Always({fake::Send(fake::Response(500, "text/plain", "node asked"))}), fake::NodePort()};
  Gateway gateway_;
  Dag dag_;
  std::string file_, cid_, root_, rootCid_;
  Ed25519Key key_, other_;
};

TEST_F(GatewayNamesTest, ACheckedRecordLeadsToItsContentUnderEveryFormOfTheName) {
  const std::string name = key_.Name();
  gateway_.SetRecord(name, Record(key_, Fields("/ipfs/" + rootCid_)));
  // The same key as a base32 CID and as a base58btc peer ID.
  std::string bytes;
  ASSERT_FALSE(quillcast::DecodeMultibase(name, bytes));
  const std::string base32 = "b" + quillcast::EncodeBase32Lower(bytes);
  const std::string peerId = quillcast::EncodeBase58btc(bytes.substr(2));
  gateway_.SetRecord(base32, Record(key_, Fields("/ipfs/" + rootCid_)));
  gateway_.SetRecord(peerId, Record(key_, Fields("/ipfs/" + rootCid_)));
  ASSERT_EQ(peerId.substr(0, 8), "12D3KooW");
  for (const std::string& form : {name, base32, peerId}) {
    CliRun run = Invoke({"get", "--json", "--gateway", gateway_.Url(), "/ipns/" + form + "/notes.txt"});
    EXPECT_EQ(run.err, "") << form;
    EXPECT_EQ(run.out, R"({"hash":"/ipns/)" + form + R"(/notes.txt","path":"gettedPads/notes.txt.md","resolved":"/ipfs/)" +
                           rootCid_ + "/notes.txt\"}\n");
    EXPECT_EQ(ScratchDir::Read("gettedPads/notes.txt.md"), "the newest text\n");
    std::vector<fake::Request> asked = gateway_.requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[asked.size() - 2].target, "/ipns/" + form);
    EXPECT_EQ(asked[asked.size() - 2].header("Accept"), kRecordType);
    EXPECT_EQ(asked.back().target, "/ipfs/" + rootCid_ + "/notes.txt?dag-scope=all");
  }

  // A name whose record points at another name: both records are checked,
  // and the local name is the one asked for.
  gateway_.SetRecord(other_.Name(), Record(other_, Fields("/ipns/" + name)));
  CliRun chained = Invoke({"get", "--gateway", gateway_.Url(), "ipns://" + other_.Name() + "/notes.txt"});
  EXPECT_EQ(chained.err, "");
  EXPECT_EQ(chained.out, "gettedPads/notes.txt.md\n");
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

TEST_F(GatewayNamesTest, ARecordThatFailsAnyCheckStoresNothing) {
  Ed25519Key hashedKey, rsaLike;
  const std::string hashedName = NameOf(hashedKey.Proto(), /*hashed=*/true);
  const std::string rsaProto = PublicKeyProto(0, std::string(270, 'r'));
  const std::string rsaName = NameOf(rsaProto, /*hashed=*/true);
  const std::string value = "/ipfs/" + cid_;

  // A block that does not hash to its CID.
  Dag tamperedDag;
  const std::string tamperedFile = tamperedDag.Raw("the text as published\n");
  std::vector<Block> blocks = tamperedDag.Dfs(tamperedFile);
  blocks[0].bytes = "the text as tampered\n";
  gateway_.SetCar("/ipfs/" + TextOf(tamperedFile), Car({tamperedFile}, blocks));

  RecordFields fields = Fields(value);
  auto with = [&](auto change) {
    RecordFields f = fields;
    change(f);
    return f;
  };
  const std::string data = quillcast::testing::RecordData(fields);
  // The data map with one more key after all the others, or a number written long.
  const std::string duplicateKey = CborHead(5, 6) + data.substr(1) + CborText("ValidityType") + CborHead(0, 0);
  const std::string nonMinimal = CborHead(5, 5) + CborText("TTL") + CborHead(0, fields.ttl) + CborText("Value") +
                                 CborBytes(value) + CborText("Sequence") + CborHead(0, fields.sequence, 2) +
                                 CborText("Validity") + CborBytes(fields.validity) + CborText("ValidityType") +
                                 CborHead(0, 0);

  // A directory whose entry's name holds a line feed, and a value's path through it.
  const std::string oddDir = dag_.Directory({{"a\nb", file_}});
  gateway_.SetCar("/ipfs/" + TextOf(oddDir) + "/a%0Ab/c", Car({oddDir}, dag_.PathThenDfs(oddDir, {"a\nb"})));

  const std::string prefix = "the record for ";
  struct Case {
    std::string what, name, record, err;
  } cases[] = {
      {"signature flipped", key_.Name(), Record(key_, with([](RecordFields& f) { f.flipSignature = true; })),
       prefix + key_.Name() + " is not signed by its key"},
      {"another key", key_.Name(), Record(other_, fields), prefix + key_.Name() + " is not signed by its key"},
      {"another pubKey", key_.Name(), Record(key_, with([&](RecordFields& f) { f.pubKey = other_.Proto(); })),
       prefix + key_.Name() + " is not signed by its key"},
      {"pubKey not hashing to the name", hashedName,
       Record(other_, with([&](RecordFields& f) { f.pubKey = other_.Proto(); })),
       prefix + hashedName + " is not signed by its key"},
      {"no pubKey for a hashed name", hashedName, Record(hashedKey, fields),
       prefix + hashedName + " is malformed: it holds no public key, which a name of a hashed key needs"},
      {"Value differs", key_.Name(), Record(key_, with([](RecordFields& f) { f.protobufValue = "/ipfs/QmOther"; })),
       prefix + key_.Name() + " is malformed: Value differs between its data and its protobuf"},
      {"expired", key_.Name(), Record(key_, with([](RecordFields& f) { f.validity = "2020-05-01T10:00:00Z"; })),
       prefix + key_.Name() + " expired at 2020-05-01T10:00:00Z"},
      {"ValidityType 1", key_.Name(), Record(key_, with([](RecordFields& f) { f.validityType = 1; })),
       prefix + key_.Name() + " is malformed: ValidityType 1 (only 0, an end of life, is known)"},
      {"over 10 KiB", key_.Name(), Record(key_, fields) + quillcast::testing::PbBytes(15, std::string(10240, 'x')),
       prefix + key_.Name() + " is malformed: larger than 10 KiB"},
      {"trailing bytes", key_.Name(), Record(key_, with([&](RecordFields& f) { f.data = data + "\x01"; })),
       prefix + key_.Name() + " is malformed: its data: bytes follow the value"},
      {"duplicate key", key_.Name(), Record(key_, with([&](RecordFields& f) { f.data = duplicateKey; })),
       prefix + key_.Name() + " is malformed: its data: the map key \"ValidityType\" is given twice"},
      {"non-minimal integer", key_.Name(), Record(key_, with([&](RecordFields& f) { f.data = nonMinimal; })),
       prefix + key_.Name() + " is malformed: its data: an integer or length not in its shortest form"},
      // The name a value leads on to is the record's text, never shown unquoted.
      {"a name with a line feed in the value", key_.Name(), Record(key_, Fields("/ipns/x\nforged")),
       prefix + key_.Name() + " is malformed: its value \"/ipns/x\\nforged\" is no /ipfs/ or /ipns/ path"},
      {"a line feed in the value's path", key_.Name(), Record(key_, Fields("/ipfs/" + TextOf(oddDir) + "/a\nb/c")),
       prefix + key_.Name() + " is malformed: its value \"/ipfs/" + TextOf(oddDir) + "/a\\nb/c\" is no /ipfs/ or /ipns/ path"},
      {"RSA name", rsaName, Record(key_, with([&](RecordFields& f) { f.pubKey = rsaProto; })),
       "unsupported key type RSA"},
      {"tampered content", key_.Name(), Record(key_, Fields("/ipfs/" + TextOf(tamperedFile))),
       "GET " + gateway_.Url() + "/ipfs/" + TextOf(tamperedFile) + ": block " + TextOf(tamperedFile) +
           ": its bytes do not hash to its CID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_.SetRecord(c.name, c.record);
    const std::size_t before = gateway_.requests().size();
    CliRun run = Invoke({"get", "--gateway", gateway_.Url(), "/ipns/" + c.name});
    EXPECT_EQ(run.err, c.err + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(!std::filesystem::exists("gettedPads") || ScratchDir::List("gettedPads").empty());
    ASSERT_GT(gateway_.requests().size(), before);
    EXPECT_EQ(gateway_.requests()[before].target, "/ipns/" + c.name);
  }
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

TEST_F(GatewayNamesTest, NamesThatCannotBeCheckedAreRefusedBeforeAsking) {
  // Eight names in a row are followed; a ninth is not.
  std::vector<Ed25519Key> keys(9);
  std::string target = "/ipfs/" + cid_;
  for (std::size_t i = keys.size(); i-- > 0;) {
    gateway_.SetRecord(keys[i].Name(), Record(keys[i], Fields(target)));
    target = "/ipns/" + keys[i].Name();
  }
  CliRun eight = Invoke({"get", "--gateway", gateway_.Url(), "/ipns/" + keys[1].Name()});
  EXPECT_EQ(eight.err, "");
  EXPECT_EQ(eight.status, 0);
  std::filesystem::remove_all("gettedPads");
  CliRun nine = Invoke({"get", "--gateway", gateway_.Url(), "/ipns/" + keys[0].Name()});
  EXPECT_EQ(nine.err, "too many names in a row\n");
  EXPECT_EQ(nine.status, 1);
  EXPECT_FALSE(std::filesystem::exists("gettedPads"));

  const std::size_t sent = gateway_.requests().size();
  const std::string secp = NameOf(PublicKeyProto(2, std::string(33, '\x02')));
  struct Case {
    std::string path, err;
  } cases[] = {
      {"/ipns/example.org/notes.txt", "example.org: a DNSLink name cannot be checked; use the node route"},
      {"/ipns/" + secp, "unsupported key type Secp256k1"},
  };
  for (const Case& c : cases) {
    CliRun run = Invoke({"get", "--gateway", gateway_.Url(), c.path});
    EXPECT_EQ(run.err, c.err + "\n");
    EXPECT_EQ(run.status, 2);
  }
  EXPECT_EQ(gateway_.requests().size(), sent);
  EXPECT_FALSE(std::filesystem::exists("gettedPads"));
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

}  // namespace

namespace {

// A gateway link names content only: the route stays the user's gateway,
// and the link's host (a listener that records any connection) is never
// contacted.
TEST_F(GatewayNamesTest, GatewayLinksAreAskedOfTheUsersGateway) {
  fake::Server linkHost(fake::Always({fake::Send(fake::Response(500, "text/plain", "link host asked"))}));
  const std::string host = "127.0.0.1:" + std::to_string(linkHost.port());
  const std::string port = std::to_string(linkHost.port());
  const std::string name = key_.Name();
  gateway_.SetRecord(name, Record(key_, Fields("/ipfs/" + rootCid_)));
  const std::string car = "/ipfs/" + rootCid_ + "/notes.txt?dag-scope=all";
  struct Case {
    std::string link;
    std::vector<std::string> asked;
  } cases[] = {
      {"http://" + host + "/ipfs/" + rootCid_ + "/notes.txt?download=true#x", {car}},
      {"https://" + rootCid_ + ".ipfs.localhost:" + port + "/notes.txt", {car}},
      {"https://" + host + "/ipns/" + name + "/notes%2etxt", {"/ipns/" + name, car}},
      {"http://" + name + ".ipns.localhost:" + port + "/notes.txt", {"/ipns/" + name, car}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::filesystem::remove_all("gettedPads");
    const std::size_t before = gateway_.requests().size();
    CliRun run = Invoke({"get", "--gateway", gateway_.Url(), c.link});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "gettedPads/notes.txt.md\n");
    EXPECT_EQ(ScratchDir::Read("gettedPads/notes.txt.md"), "the newest text\n");
    std::vector<std::string> asked;
    for (std::size_t i = before; i < gateway_.requests().size(); ++i) asked.push_back(gateway_.requests()[i].target);
    EXPECT_EQ(asked, c.asked);
  }
  CliRun refused = Invoke({"get", "--gateway", gateway_.Url(), "http://" + host + "/notes.txt"});
  EXPECT_EQ(refused.err, "not a content path: http://" + host +
                             "/notes.txt (a link to a gateway's /ipfs/ or /ipns/ path is taken)\n");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(linkHost.acceptedConnections(), 0u);
  EXPECT_EQ(node_.acceptedConnections(), 0u);
}

}  // namespace
