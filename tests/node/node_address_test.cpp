// How a node address and node credentials are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_http.h"
#include "quillcast/quillcast.h"
#include "scratch_dir.h"

namespace {

using quillcast::NodeAddress;

TEST(NodeAddressTest, AcceptedForms) {
  struct Case {
    const char* text;
    NodeAddress expected;
    const char* hostAndPort;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/5001", {"http", "127.0.0.1", 5001}, "127.0.0.1:5001"},
      {"/ip4/127.0.0.1/tcp/5001/", {"http", "127.0.0.1", 5001}, "127.0.0.1:5001"},
      {"/ip4/10.0.0.2/tcp/1", {"http", "10.0.0.2", 1}, "10.0.0.2:1"},
      {"/ip4/10.0.0.2/tcp/65535", {"http", "10.0.0.2", 65535}, "10.0.0.2:65535"},
      {"/ip6/::1/tcp/6001", {"http", "::1", 6001}, "[::1]:6001"},
      {"/ip6/fe80::1:2/tcp/6001/", {"http", "fe80::1:2", 6001}, "[fe80::1:2]:6001"},
      {"/dns/localhost/tcp/6001", {"http", "localhost", 6001}, "localhost:6001"},
      {"/dns4/node.example.org/tcp/5001", {"http", "node.example.org", 5001}, "node.example.org:5001"},
      {"/dns6/node-1.example.org./tcp/5001", {"http", "node-1.example.org.", 5001}, "node-1.example.org.:5001"},
      {"/dns/_ipfs.local/tcp/05001", {"http", "_ipfs.local", 5001}, "_ipfs.local:5001"},
      {"http://127.0.0.1:6001", {"http", "127.0.0.1", 6001}, "127.0.0.1:6001"},
      {"http://127.0.0.1:6001/", {"http", "127.0.0.1", 6001}, "127.0.0.1:6001"},
      {"https://node.example.org:443", {"https", "node.example.org", 443}, "node.example.org:443"},
      {"HTTPS://Node.Example.org:8443/", {"https", "Node.Example.org", 8443}, "Node.Example.org:8443"},
      {"http://[::1]:6001", {"http", "::1", 6001}, "[::1]:6001"},
      {"https://[2001:db8::5]:5001/", {"https", "2001:db8::5", 5001}, "[2001:db8::5]:5001"},
  };
  for (const auto& c : cases) {
    std::optional<NodeAddress> got = quillcast::ParseNodeAddress(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->scheme, c.expected.scheme) << c.text;
    EXPECT_EQ(got->host, c.expected.host) << c.text;
    EXPECT_EQ(got->port, c.expected.port) << c.text;
    EXPECT_EQ(quillcast::HostAndPort(*got), c.hostAndPort) << c.text;
  }
}

TEST(NodeAddressTest, RefusedForms) {
  const char* cases[] = {
      "",
      "/",
      "127.0.0.1:5001",                       // neither form
      "localhost",
      "/ip4/127.0.0.1/tcp/5001//",            // only one trailing "/" is ignored
      "/ip4/127.0.0.1/udp/5001",
      "/ip4/127.0.0.1/tcp",
      "/ip4/127.0.0.1",
      "/ip4/127.0.0.1/tcp/5001/http",         // protocols beyond tcp
      "/ip4/127.0.0.1/tcp/0",
      "/ip4/127.0.0.1/tcp/65536",
      "/ip4/127.0.0.1/tcp/99999999999999999999",
      "/ip4/127.0.0.1/tcp/+5001",
      "/ip4/127.0.0.1/tcp/-1",
      "/ip4/127.0.0.1/tcp/50 01",
      "/ip4/127.0.0/tcp/5001",
      "/ip4/256.0.0.1/tcp/5001",
      "/ip4/::1/tcp/5001",
      "/ip4/localhost/tcp/5001",
      "/ip6/127.0.0.1/tcp/5001",
      "/ip6/[::1]/tcp/5001",
      "/ip6/fe80::1%lo/tcp/5001",
      "/dns//tcp/5001",
      "/dns/-bad.example/tcp/5001",
      "/dns/bad..example/tcp/5001",
      "/dns/300.1.1.1/tcp/5001",              // digits only at the end: no name
      "/dns/1.0x7f/tcp/5001",                 // nor a hexadecimal number, which
      "http://2.0.0x1:1",                     // libcurl and resolvers read as 2.0.0.1
      "http://node.0XFF:5001",
      "http://example.0x:5001",
      "/dns/a b/tcp/5001",
      "/dns/host:1/tcp/5001",
      "/dns/h\xC3\xA9.example/tcp/5001",
      "/IP4/127.0.0.1/tcp/5001",
      "/ip4/127.0.0.1/TCP/5001",
      "//ip4/127.0.0.1/tcp/5001",
      "ftp://127.0.0.1:21",
      "http://127.0.0.1",                     // the port is required
      "http://127.0.0.1:",
      "http://:5001",
      "http://127.0.0.1:5001/api/v0",
      "http://127.0.0.1:5001//",
      "http://127.0.0.1:5001?x=1",
      "http://127.0.0.1:5001#top",
      "http://user:secret@127.0.0.1:5001",
      "http://::1:5001",
      "http://[::1:5001",
      "http://[127.0.0.1]:5001",
      "http://1.2.3:5001",
      "http:/127.0.0.1:5001",
      " http://127.0.0.1:5001",
      "http://127.0.0.1:5001\n",
      "http://127.0.0.1:5001 ",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(quillcast::ParseNodeAddress(text).has_value()) << '"' << text << '"';
  }
  std::string withNul("/ip4/127.0.0.1\0x/tcp/5001", 25);
  EXPECT_FALSE(quillcast::ParseNodeAddress(withNul).has_value());
}

TEST(NodeAddressTest, TheDefaultIsTheLocalNodeOnPort5001) {
  NodeAddress address;
  EXPECT_EQ(address.scheme, "http");
  EXPECT_EQ(quillcast::HostAndPort(address), "127.0.0.1:5001");
}

TEST(NodeAuthorizationTest, KuboFormsBecomeHeaderValues) {
  struct Case {
    const char* secret;
    std::optional<std::string> header;
  } cases[] = {
      {"basic:alice:s3cret", "Basic YWxpY2U6czNjcmV0"},
      {"basic:a:b", "Basic YTpi"},
      {"basic:ab:c", "Basic YWI6Yw=="},
      {"basic:abc:de", "Basic YWJjOmRl"},
      {"basic:user:pa:ss word", "Basic dXNlcjpwYTpzcyB3b3Jk"},  // the first ":" ends the user
      {"basic::", "Basic Og=="},
      {"bearer:tok3n", "Bearer tok3n"},
      {"bearer:a:b", "Bearer a:b"},
      {"", std::nullopt},
      {"tok3n", std::nullopt},             // Kubo's bare token: not one of the two forms
      {"basic:YWxpY2U6czNjcmV0", std::nullopt},  // already encoded: no ":" between user and password
      {"basic:", std::nullopt},
      {"bearer:", std::nullopt},
      {"Basic:alice:s3cret", std::nullopt},
      {"Bearer tok3n", std::nullopt},
      {"digest:alice:s3cret", std::nullopt},
      {"bearer:tok\r\nX-Evil: 1", std::nullopt},
      {"basic:alice:s3\tcret", std::nullopt},
      {"bearer:tok\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillcast::NodeAuthorizationHeader(c.secret), c.header) << c.secret;
  }
}

// What `run` writes on standard output.
template <typename Fn>
std::string StandardOutputOf(Fn run) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = open("stdout.txt", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, STDOUT_FILENO);
  run();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  std::string out = ScratchDir::Read("stdout.txt");
  std::filesystem::remove("stdout.txt");
  return out;
}

TEST(NodeAuthorizationTest, ASecretInNeitherFormFailsAddAndGetBeforeAnything) {
  ScratchDir dir;
  fake::Server peer(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"Qm"})"))}));
  quillcast::Options options;
  options.node = {"http", "127.0.0.1", peer.port()};
  options.nodeAuthorization = "s3cret";
  quillcast::AddResult added;
  quillcast::Error got;
  std::string printed = StandardOutputOf([&] {
    added = quillcast::Add(peer.url("/p/notes"), "md", options);
    got = quillcast::Get("Qm", "Qm.md", options);
  });
  EXPECT_EQ(printed, "");
  for (const quillcast::Error& err : {added.error, got}) {
    EXPECT_EQ(err.kind, quillcast::ErrorKind::kInvalidArgument);
    EXPECT_EQ(err.message, "the node's credentials are in neither form basic:USER:PASSWORD nor bearer:TOKEN");
  }
  EXPECT_EQ(added.hash, "");
  EXPECT_EQ(peer.acceptedConnections(), 0u);
  EXPECT_EQ(ScratchDir::List("."), std::vector<std::string>{});
}

// A pinning service's base address: where "/pins" is appended, and how
// messages name it.
TEST(PinServiceAddressTest, FormsAndHowTheyAreNamed) {
  struct Case {
    const char* text;
    const char* url;   // PinServiceUrl; nullptr: refused
    const char* host;  // PinServiceHost
  } cases[] = {
      {"https://api.pinata.cloud/psa", "https://api.pinata.cloud/psa", "api.pinata.cloud"},
      {"https://pins.example.org/", "https://pins.example.org", "pins.example.org"},
      {"HTTPS://pins.example.org:443//", "https://pins.example.org", "pins.example.org"},
      {"http://127.0.0.1:9097", "http://127.0.0.1:9097", "127.0.0.1:9097"},
      {"http://[::1]:9097/v1/", "http://[::1]:9097/v1", "[::1]:9097"},
      {"http://cluster:80/a/b", "http://cluster/a/b", "cluster"},
      {"https://user:pw@pins.example.org", nullptr, nullptr},
      {"https://pins.example.org/psa?key=1", nullptr, nullptr},
      {"https://pins.example.org/#x", nullptr, nullptr},
      {"https://pins.example.org:0", nullptr, nullptr},
      {"https://pins example.org", nullptr, nullptr},
      {"ftp://pins.example.org", nullptr, nullptr},
      {"pins.example.org", nullptr, nullptr},
      {"/ip4/127.0.0.1/tcp/9097", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<quillcast::PinServiceAddress> address = quillcast::ParsePinServiceAddress(c.text);
    if (c.url == nullptr) {
      EXPECT_FALSE(address);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(quillcast::PinServiceUrl(*address), c.url);
    EXPECT_EQ(quillcast::PinServiceHost(*address), c.host);
  }
}

}  // namespace
