#include "node/node_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_http.h"

namespace quillcast {
namespace {

using fake::Header;

NodeAddress At(std::uint16_t port) { return NodeAddress{"http", "127.0.0.1", port}; }

Error RunAgainst(fake::Server& node, NodeCommand command, std::string* bodyOut = nullptr, Warnings* warningsOut = nullptr) {
  std::unique_ptr<http::Response> answer;
  Warnings warnings;
  Error err = NodeClient(At(node.port())).Run(std::move(command), answer, warnings);
  if (warningsOut != nullptr) *warningsOut = warnings;
  if (!err && bodyOut != nullptr) {
    char buf[4096];
    for (;;) {
      ReadResult got = answer->Read(buf);
      if (got.error) return got.error;
      if (got.size == 0) break;
      bodyOut->append(buf, got.size);
    }
  }
  return err;
}

NodeCommand Get(std::string hash) {
  NodeCommand command;
  command.name = "get";
  command.args = {std::move(hash)};
  return command;
}

TEST(NodeClient, EmptyPostCarriesOnlyWhatTheRequestAllows) {
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", "tarbytes"))}));
  std::string body;
  ASSERT_FALSE(RunAgainst(node, Get("Qm a/b"), &body));
  EXPECT_EQ(body, "tarbytes");
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  fake::Request req = node.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v0/get?arg=Qm+a%2Fb&encoding=json&stream-channels=true");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.header("Content-Length"), "0");
  EXPECT_EQ(req.header("Connection"), "close");
  EXPECT_EQ(req.header("Host"), node.hostPort());
  EXPECT_EQ(req.header("User-Agent"), "quillcast/" QUILLCAST_VERSION);
  for (const char* absent : {"Accept", "Content-Type", "Expect", "Transfer-Encoding", "Proxy-Connection"}) {
    EXPECT_FALSE(req.header(absent).has_value()) << absent;
  }
  EXPECT_EQ(req.headers.size(), 4u) << req.rawBytes;
}

TEST(NodeClient, StreamedBodyGoesOutChunkedWithoutExpect) {
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", "{}"))}));
  std::string payload(300000, 'x');
  std::size_t offset = 0;
  NodeCommand command;
  command.name = "add";
  command.options = {{"r", "true"}};
  command.headers = {"Content-Type: multipart/form-data; boundary=b", "Content-Disposition: form-data; name=\"files\""};
  command.body = [&](std::span<char> buf) -> ReadResult {
    std::size_t n = std::min(buf.size(), payload.size() - offset);
    std::memcpy(buf.data(), payload.data() + offset, n);
    offset += n;
    return {n, {}};
  };
  ASSERT_FALSE(RunAgainst(node, std::move(command)));
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  fake::Request req = node.requests().at(0);
  EXPECT_EQ(req.target, "/api/v0/add?encoding=json&r=true&stream-channels=true");
  EXPECT_TRUE(req.chunked);
  EXPECT_TRUE(req.complete);
  EXPECT_EQ(req.body, payload);
  EXPECT_EQ(req.header("Content-Type"), "multipart/form-data; boundary=b");
  EXPECT_EQ(req.header("Content-Disposition"), "form-data; name=\"files\"");
  EXPECT_FALSE(req.header("Expect").has_value());
  EXPECT_FALSE(req.header("Content-Length").has_value());
}

TEST(NodeClient, ErrorAnswersBecomeNodeErrors) {
  const std::string unknownType = "warning: the node's error answer has the unknown content type ";
  struct Case {
    std::string answer;
    std::string message;
    Warnings warnings;
  } cases[] = {
      {fake::Response(404, "application/json", R"({"Message":"ignored"})"), "get: command not found", {}},
      {fake::Response(500, "application/json", R"({"Message":"T","Code":0,"Type":"error"})"), "get: T", {}},
      {fake::Response(500, "application/json; charset=utf-8", R"({"message":"T","code":7})"), "get: 7: T", {}},
      {fake::Response(400, "application/json", R"({"Message":"x","Command":"other"})"), "other: x", {}},
      {fake::Response(500, "application/json", R"({"Message":"half","Code":)"), "get: half",
       {"warning: decoding the node's error answer failed: parse error at line 1, column 26: syntax error while "
        "parsing value - unexpected end of input; expected '[', '{', or a literal"}},
      {fake::Response(500, "text/plain", "plain words\n"), "get: plain words\n", {}},
      {fake::Response(500, "text/plain; charset=utf-8", "p"), "get: p", {}},
      {fake::Response(500, "Text/Plain", "x\"y"),
       "get: unknown error answer encoding: content type \"Text/Plain\", body \"x\\\"y\"",
       {unknownType + "\"Text/Plain\""}},
      {fake::Response(502, "", "gate\n"), "get: unknown error answer encoding: content type \"\", body \"gate\\n\"",
       {unknownType + "\"\""}},
      {fake::Response(500, "text/plain", "\x1b[2Jgone"), "get: \x1b[2Jgone", {}},
      // A long "Message" is cut at 64 KiB of its text before an escape that
      // would cross, and what follows it is still read.
      {fake::Response(500, "application/json",
                      R"({"Message":")" + std::string(65534, 'm') + R"(\u00e9tail","Code":7})"),
       "get: 7: " + std::string(65534, 'm') + "... (10 more bytes left out)", {}},
  };
  for (const auto& c : cases) {
    fake::Server node(fake::Always({fake::Send(c.answer)}));
    Warnings warnings;
    Error err = RunAgainst(node, Get("h"), nullptr, &warnings);
    EXPECT_EQ(err.message, c.message) << c.answer;
    ASSERT_TRUE(err.node.has_value());
    EXPECT_EQ(warnings, c.warnings) << c.answer;
  }
}

TEST(NodeClient, NoAnswerNamesTheRequestAndTheMissingNode) {
  std::string address;
  std::uint16_t port = 0;
  {
    fake::Server gone(fake::Always({}));
    address = gone.hostPort();
    port = gone.port();
  }
  std::unique_ptr<http::Response> answer;
  Warnings warnings;
  Error err = NodeClient(At(port)).Run(Get("Qm1"), answer, warnings);
  EXPECT_EQ(err.message.rfind("POST http://" + address + "/api/v0/get?arg=Qm1&encoding=json&stream-channels=true: ", 0),
            0u)
      << err.message;
  // Any address but the default is named whole.
  const std::string hint = " (no IPFS node answered at " + address + ")";
  ASSERT_GE(err.message.size(), hint.size());
  EXPECT_EQ(err.message.substr(err.message.size() - hint.size()), hint) << err.message;
  EXPECT_EQ(err.kind, ErrorKind::kNoAnswer);
  EXPECT_FALSE(err.node.has_value());
}

TEST(NodeClient, CredentialsGoAsTheAuthorizationHeader) {
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", ""))}));
  std::unique_ptr<http::Response> answer;
  Warnings warnings;
  ASSERT_FALSE(NodeClient(At(node.port()), "Bearer t0ken").Run(Get("Qm1"), answer, warnings));
  answer.reset();
  ASSERT_FALSE(NodeClient(At(node.port())).Run(Get("Qm1"), answer, warnings));
  answer.reset();
  ASSERT_TRUE(node.waitForRequests(2, std::chrono::seconds(10)));
  EXPECT_EQ(node.requests()[0].header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(node.requests()[0].headerCount("Authorization"), 1u);
  EXPECT_EQ(node.requests()[1].headerCount("Authorization"), 0u);
}

TEST(NodeClient, CutConnectionAfterTheHeadersIsAReadError) {
  fake::Server node(fake::Always({fake::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"), fake::Close()}));
  std::string body;
  Error err = RunAgainst(node, Get("h"), &body);
  EXPECT_TRUE(static_cast<bool>(err));
  EXPECT_EQ(body, "partial");
}

// A node may refuse an upload before reading it, answer, and close; the
// client must report that answer, not the broken pipe that follows.
TEST(NodeClient, EarlyAnswerToALargeUploadIsReported) {
  for (int status : {404, 500}) {
    fake::Options options;
    options.answerBeforeBody = true;
    options.receiveBufferBytes = 4096;
    fake::Server node(
        fake::Always({fake::Send(fake::Response(status, "application/json", R"({"Message":"refused early"})")),
                      fake::ShutdownAndDrain(2000)}),
        options);
    std::size_t sent = 0;
    NodeCommand command;
    command.name = "add";
    command.body = [&](std::span<char> buf) -> ReadResult {
      if (sent >= (64u << 20)) return {0, {}};
      std::memset(buf.data(), 'z', buf.size());
      sent += buf.size();
      return {buf.size(), {}};
    };
    std::unique_ptr<http::Response> answer;
    Warnings warnings;
    Error err = NodeClient(At(node.port())).Run(std::move(command), answer, warnings);
    EXPECT_EQ(err.message, status == 404 ? "add: command not found" : "add: refused early");
  }
}

}  // namespace
}  // namespace quillcast
