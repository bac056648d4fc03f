// Checks of the loopback fake peer itself, through a raw socket client, so
// that a failing test elsewhere can trust what the fake recorded and sent.
#include "fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// A blocking client socket whose every read and write gives up after 10 s,
// so a fault in the fake fails the test instead of hanging it.
class Client {
 public:
  // The timeouts are set before connect, so on Linux the send timeout bounds the connect as well.
  // A failed connect is kept in connected_ and not thrown, which is why the tests assert
  // connected() before they send.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  // One ::send may take just part of the bytes, so the loop drops what was taken and offers the
  // rest. MSG_NOSIGNAL turns a peer that has gone into a false return, where SIGPIPE would end the
  // whole test program.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes one direction: the server reads an end of stream while its answer can still be read
  // here.
  void endSending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `want` bytes are in (0: until the end of the stream).
  // Returns the errno that ended reading, 0 for a clean end.
  int read(std::string& out, std::size_t want = 0) {
    char buf[65536];
    while (want == 0 || out.size() < want) {
      // The count includes what out already holds, so a second call with the same string continues
      // it. Asking for no more than is missing leaves later bytes in the socket for the next call.
      std::size_t max = want == 0 ? sizeof buf : std::min(sizeof buf, want - out.size());
      ssize_t n = ::recv(fd_, buf, max, 0);
      // A stream that ends before want bytes are in also gives 0, so callers must compare the
      // content too.
      if (n == 0) return 0;
      // A timeout comes out here as EAGAIN.
      if (n < 0) return errno;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string kOk = fake::Response(200, "text/plain", "ok");

struct BodyCase {
  const char* name;
  std::string request;
  // Set when the request stops short of what its framing announces; the half-close then tells the
  // server that the rest will not come.
  bool cutByClient;
  std::string body;
  bool chunked;
  bool complete;
  // Sizes as the chunk headers announce them, without the closing zero chunk: ChunkedCutMidChunk
  // expects 10 from the hex digit a, although three bytes of that chunk are sent.
  std::vector<std::size_t> chunkSizes;
  std::vector<fake::Header> trailers;
};

class RecordsBody : public testing::TestWithParam<BodyCase> {};

TEST_P(RecordsBody, DecodesBodyAndKeepsRawBytes) {
  const BodyCase& c = GetParam();
  fake::Server server(fake::Always({fake::Send(kOk)}));
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(c.request));
  if (c.cutByClient) client.endSending();
  std::string answer;
  EXPECT_EQ(client.read(answer), 0);
  EXPECT_EQ(answer, kOk);

  // A client that has its answer does not prove that the server is done with the connection, so
  // the record is fetched after this wait.
  ASSERT_TRUE(server.waitForFinished(1, 20s));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const fake::Request& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v0/add?encoding=json&r=true&stream-channels=true");
  EXPECT_EQ(r.query(), "encoding=json&r=true&stream-channels=true");
  EXPECT_EQ(r.version, "HTTP/1.1");
  // The request spells it "Connection", so this also checks that header names are looked up
  // without regard to case.
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.rawBytes, c.request);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.chunked, c.chunked);
  EXPECT_EQ(r.complete, c.complete);
  EXPECT_EQ(r.chunkSizes, c.chunkSizes);
  ASSERT_EQ(r.trailers.size(), c.trailers.size());
  for (std::size_t i = 0; i < c.trailers.size(); ++i) {
    EXPECT_EQ(r.trailers[i].name, c.trailers[i].name);
    EXPECT_EQ(r.trailers[i].value, c.trailers[i].value);
  }
}

// Stops after the Host line, without the blank line, so that each test adds its own framing
// headers and ends the head itself.
const std::string kHead = "POST /api/v0/add?encoding=json&r=true&stream-channels=true HTTP/1.1\r\nHost: h\r\n";

// In Chunked, sizes 5 and 6 give the 11 bytes of "hello world"; the extension ";ext=1" must stay
// out of the size and the body but remain in rawBytes. The case name becomes part of the gtest
// name, so it must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsBody,
    testing::Values(
        BodyCase{"Chunked",
                 kHead + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Note: t\r\n\r\n",
                 false, "hello world", true, true, {5, 6}, {{"X-Note", "t"}}},
        BodyCase{"EmptyWithLengthZero", kHead + "Content-Length: 0\r\nConnection: close\r\n\r\n", false, "", false,
                 true, {}, {}},
        BodyCase{"Length", kHead + "Content-Length: 3\r\nConnection: close\r\n\r\nabc", false, "abc", false, true,
                 {}, {}},
        BodyCase{"ChunkedCutMidChunk",
                 kHead + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\na\r\nhel", true, "hel", true,
                 false, {10}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A node that answers before reading an upload, then drains it: the client
// gets the whole answer and an orderly end, never a reset.
TEST(FakeServer, EarlyAnswerThenDrain) {
  const std::string answer = fake::Response(404, "text/plain", "404 page not found");
  fake::Options o;
  o.answerBeforeBody = true;
  // The start value differs from the expected "", so the later check also proves that the handler
  // ran. It is declared ahead of the server because the handler keeps a reference to it.
  std::string bodySeenByHandler = "unset";
  fake::Server server(
      [&](const fake::Request& r) {
        bodySeenByHandler = r.body;
        return fake::Script{fake::Send(answer), fake::ShutdownAndDrain(20000)};
      },
      o);
  // 4 << 20 is 4194304 bytes, more than socket buffers commonly hold, so sending it all depends on
  // the server reading on after its answer.
  const std::string upload(4 << 20, 'x');
  const std::string head = kHead + "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n";
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(head));
  std::string got;
  // None of the body has been sent yet, so a whole answer here proves that the server did not wait
  // for it.
  ASSERT_EQ(client.read(got, answer.size()), 0);
  EXPECT_EQ(got, answer);
  EXPECT_TRUE(client.send(upload));
  client.endSending();
  // The string still holds the answer, so the comparison that follows also fails if further bytes
  // come after it.
  EXPECT_EQ(client.read(got), 0);
  EXPECT_EQ(got, answer);

  ASSERT_TRUE(server.waitForFinished(1, 20s));
  auto r = server.requests().at(0);
  EXPECT_EQ(bodySeenByHandler, "");
  EXPECT_EQ(r.rawBytes.size(), head.size() + upload.size());
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.clientClosed);
}

struct EndCase {
  const char* name;
  fake::Script script;
  std::string expectRead;
  // What Client::read must return; 0 stands for an orderly close.
  int expectErrno;
};

class ConnectionEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, ClientSeesTheScriptedEnd) {
  const EndCase& c = GetParam();
  fake::Server server(fake::Always(c.script));
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /p/notes/export/markdown HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  EXPECT_EQ(client.read(got), c.expectErrno);
  EXPECT_EQ(got, c.expectRead);
}

// CloseMidAnswer stops after 20 bytes but closes in order, so the errno is 0 and just the shorter
// content shows the cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionEnd,
    testing::Values(EndCase{"Reset", {fake::Reset()}, "", ECONNRESET},
                    EndCase{"CloseMidAnswer", {fake::Send(kOk.substr(0, 20)), fake::Close()}, kOk.substr(0, 20), 0},
                    EndCase{"SlowSend", {fake::SendSlowly(kOk, 7, 5)}, kOk, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A tunnel as an https proxy makes it: the greeting, then the bytes of both
// sides passed on unchanged, whatever they are, until one side closes.
TEST(FakeServer, RelaysATunnelBothWays) {
  // Made before the proxy, whose script needs its port, and therefore destroyed after it.
  fake::Server far(fake::Always({fake::Send(kOk)}));
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  fake::Server proxy(fake::Always({fake::Send(established), fake::Relay(far.port())}));
  Client client(proxy.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("CONNECT pads.example:443 HTTP/1.1\r\nHost: pads.example:443\r\n\r\n"));
  std::string got;
  ASSERT_EQ(client.read(got, established.size()), 0);
  EXPECT_EQ(got, established);
  const std::string request = "GET /p/x/export/txt HTTP/1.1\r\nHost: pads.example\r\n\r\n";
  ASSERT_TRUE(client.send(request));
  EXPECT_EQ(client.read(got), 0);
  EXPECT_EQ(got, established + kOk);
  ASSERT_TRUE(far.waitForFinished(1, 20s));
  // The far server must see the tunnelled request alone; the CONNECT head ends at the proxy and is
  // recorded there.
  EXPECT_EQ(far.requests().at(0).rawBytes, request);
  EXPECT_EQ(proxy.requests().at(0).method, "CONNECT");
  EXPECT_EQ(proxy.requests().at(0).target, "pads.example:443");
}

// Destroying the server must not wait for a client that never speaks or a
// held connection; the bound is generous and only there to fail a hang.
TEST(FakeServer, StopsWithSilentClientsConnected) {
  auto t0 = std::chrono::steady_clock::now();
  // Declared outside the block so that both sockets are still open while the server is destroyed
  // at the closing brace.
  std::unique_ptr<Client> silent, held;
  {
    fake::Server server(fake::Always({fake::Hold(600000)}));
    silent = std::make_unique<Client>(server.port());
    held = std::make_unique<Client>(server.port());
    ASSERT_TRUE(silent->connected() && held->connected());
    ASSERT_TRUE(held->send("POST /api/v0/get?arg=Qm HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    // Without this wait the server could be gone before the request came in, and no held
    // connection would be tested.
    ASSERT_TRUE(server.waitForRequests(1, 20s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  std::string got;
  // Stopping must end the held connection in order, with neither a reset nor part of an answer.
  EXPECT_EQ(held->read(got), 0);
  EXPECT_EQ(got, "");
}

TEST(FakeAnswers, GzipDecodesWithGzipTool) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("fake_gzip_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Sizes around the stored block limit of 65535 bytes.
  for (std::size_t size : {0u, 5u, 65535u, 65536u, 200000u}) {
    std::string data;
    // The pattern repeats after 251 bytes, which does not divide the block limit, so swapped or
    // repeated blocks change the output.
    for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(i * 7 % 251));
    auto file = dir / "x.gz";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // gzip opens it.
    std::ofstream(file, std::ios::binary) << fake::Gzip(data);
    std::string cmd = "gzip -dc " + file.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // gzip checks the stored CRC and length itself, so status 0 covers the trailer as well.
    EXPECT_EQ(::pclose(p), 0) << size;
    EXPECT_EQ(out, data) << size;
  }
  std::filesystem::remove_all(dir);
}

// A real HTTP client against the answer builders: eleven redirects on one
// server are one too many for a limit of ten, and a gzip answer is undone.
TEST(FakeAnswers, CurlFollowsRedirectsAndUndoesGzip) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl command not installed";
  fake::Server server([](const fake::Request& r) {
    std::string p = r.path();
    if (p == "/gz") return fake::Script{fake::Send(fake::GzipResponse(200, "text/markdown", "# notes\n"))};
    // Skips the three characters of "/r/". From /r/0 on, /r/0 to /r/10 redirect, eleven in all,
    // and /r/11 answers "ok".
    int n = std::atoi(p.c_str() + 3);  // "/r/<n>"
    if (n < 11) return fake::Script{fake::Send(fake::Redirect("/r/" + std::to_string(n + 1)))};
    return fake::Script{fake::Send(kOk)};
  });
  // Reads to the end before pclose, since a child blocked on a full pipe would not exit. A child
  // ended by a signal gives -1, which no exit status equals.
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = ::pclose(p);
    return std::make_pair(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out);
  };
  // The --noproxy option keeps proxy settings in the environment from diverting the loopback
  // request; --compressed asks for gzip and undoes it.
  auto [gzRc, gz] = run("curl -s --noproxy '*' --max-time 20 --compressed " + server.url("/gz"));
  EXPECT_EQ(gzRc, 0);
  EXPECT_EQ(gz, "# notes\n");
  auto tooMany = run("curl -s --noproxy '*' --max-time 20 -L --max-redirs 10 " + server.url("/r/0"));
  EXPECT_EQ(tooMany.first, 47);  // CURLE_TOO_MANY_REDIRECTS
  auto enough = run("curl -s --noproxy '*' --max-time 20 -L --max-redirs 11 " + server.url("/r/0"));
  EXPECT_EQ(enough.first, 0);
  EXPECT_EQ(enough.second, "ok");
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The gzip run came first, so reqs[0] is its request.
  EXPECT_NE(reqs[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

}  // namespace
