// Ctrl-C and a closed output, as the person at the keyboard meets them.
// Runs in a private network namespace.
#include <gtest/gtest.h>

#include <thread>

#include "cli_run.h"
#include "fake_http.h"
#include "scratch_dir.h"
#include "tar_builder.h"

namespace {

using namespace std::chrono_literals;


// Interrupts the program once `server` has seen a request.
std::function<void(pid_t)> InterruptOnceRequested(fake::Server& server) {
  return [&server](pid_t pid) {
    EXPECT_TRUE(server.waitForRequests(1, 20s));
    std::this_thread::sleep_for(200ms);
    kill(pid, SIGINT);
  };
}

// Runs the cli on `input` and interrupts it once `server` has seen a
// request; the run must end by itself.
CliRun RunInterruptingOnce(fake::Server& server, const std::string& input) {
  CliOptions options;
  options.whileRunning = InterruptOnceRequested(server);
  options.timeoutMs = 30000;
  CliRun run = RunCli(input, options);
  EXPECT_FALSE(run.timedOut);
  return run;
}

std::string AfterFirstMenu(const std::string& out) {
  auto at = out.find(kMenu);
  return at == std::string::npos ? out : out.substr(at + kMenu.size());
}

class InterruptTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(InterruptTest, CancelsARetrievalThatNeverAnswers) {
  fake::Server node(fake::Always({fake::Hold(60000)}), fake::NodePort());
  CliRun run = RunInterruptingOnce(node, "2\nQmNowhere\n0\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(AfterFirstMenu(run.out), "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: interrupted\ninterrupted\n" +
                                         kMenu + "selected 0 - exit cli\n");
  EXPECT_TRUE(ScratchDir::List("gettedPads").empty());
}

// Ctrl-C while a node's failure answer trickles in is a cancelled transfer
// like any other: no partial body as the error, no warning. The retrieval
// after it starts with no interrupt pending and works.
TEST_F(InterruptTest, CancelsTheReadingOfANodeFailureAnswer) {
  const std::string archive = quillcast::testing::TarBuilder().File("QmNext", "next\n").End().str();
  for (const char* type : {"text/plain", "application/json", "text/html"}) {
    SCOPED_TRACE(type);
    const std::string body = std::string(type) == "application/json" ? R"({"Message":")" + std::string(5000, 'm')
                                                                      : std::string(5000, 'm');
    fake::Server node(
        [&](const fake::Request& req) {
          if (req.query().rfind("arg=QmSlow&", 0) != 0) {
            return fake::Script{fake::Send(fake::Response(200, "application/x-tar", archive))};
          }
          return fake::Script{fake::Send("HTTP/1.1 500 Internal Server Error\r\nContent-Type: " + std::string(type) +
                                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
                              fake::SendSlowly(body, 10, 100)};
        },
        fake::NodePort());
    CliRun run = RunInterruptingOnce(node, "2\nQmSlow\n2\nQmNext\n0\n");
    EXPECT_EQ(run.status, 3);
    const std::string prompt = "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: ";
    EXPECT_EQ(AfterFirstMenu(run.out), prompt + "interrupted\ninterrupted\n" + kMenu + prompt +
                                           "\u2714 File downloaded from IPFS network\nFile stored in: gettedPads/QmNext.md\n" +
                                           kMenu + "selected 0 - exit cli\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(InterruptTest, CancelsASlowDownloadKeepingThePreviousCopy) {
  std::filesystem::create_directory("addedPads");
  ScratchDir::Write("addedPads/notes.md", "previous");
  std::string body(1 << 20, 'b');
  fake::Server pad(fake::Always({fake::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n"),
                                 fake::SendSlowly(body, 1024, 100)}));
  CliRun run = RunInterruptingOnce(pad, "1\n" + pad.url("/p/notes") + "\n\n0\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find("\tEnter the pad format: interrupted\ninterrupted\n" + kMenu), std::string::npos) << run.out;
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "previous");
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.md"});
}

TEST_F(InterruptTest, CancelsASlowUpload) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", std::string(8 << 20, 'u')))}));
  fake::Options slow = fake::NodePort();
  slow.slowReadBytes = 4096;
  slow.slowReadIntervalMs = 100;
  slow.receiveBufferBytes = 16384;
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmLate"})"))}),
                    slow);
  CliRun run = RunInterruptingOnce(node, "1\n" + pad.url("/p/big") + "\ntxt\n0\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find("\tEnter the pad format: interrupted\ninterrupted\n" + kMenu), std::string::npos) << run.out;
  EXPECT_EQ(std::filesystem::file_size("addedPads/big.txt"), 8u << 20);
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"big.txt"});
}

TEST_F(InterruptTest, AtThePromptEndsWithStatus130) {
  CliOptions options;
  options.closeInput = false;
  options.whileRunning = [](pid_t pid) {
    std::this_thread::sleep_for(300ms);
    kill(pid, SIGINT);
  };
  options.timeoutMs = 20000;
  CliRun run = RunCli("", options);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 130);
}

TEST_F(InterruptTest, ClosedOutputEndsTheProgramWhileItWaitsForInput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    execl(QUILLCAST_CLI, QUILLCAST_CLI, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char buf[100];
  ASSERT_GT(read(out[0], buf, sizeof buf), 0);
  close(out[0]);  // the reader goes away, as `| head -c 100` does
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    done = waitpid(pid, &status, WNOHANG);
  }
  if (done == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  close(in[1]);
  EXPECT_NE(done, 0) << "still waiting at a prompt nobody can see";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
}

}  // namespace
