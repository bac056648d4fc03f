// One quillcast-cli process publishing and retrieving a thousand times
// against the fakes, fed through a pipe, and one watch running ten thousand
// rounds: what it holds after the first cycles (open descriptors, resident
// memory) it must still hold, within a small bound, at the end. Runs in a
// private network namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "cli_process.h"
#include "fake_http.h"
#include "fake_node.h"
#include "node_answers.h"
#include "scratch_dir.h"

namespace {

namespace fsys = std::filesystem;

constexpr int kCycles = 1000;
constexpr int kHashes = 10;
// Descriptors may differ by what libcurl or the C library open lazily once;
// a descriptor lost per cycle, or per hundred, passes this at once.
constexpr long kDescriptorSlack = 2;
// Allocator caches and lazily mapped pages move resident memory a little;
// a thousand cycles leaking a kilobyte each would pass this.
constexpr long kMemorySlackKb = 768;

std::string HashOf(int cycle) { return "QmSoak" + std::to_string(cycle % kHashes); }

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fsys::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fsys::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The cli with its answers written as the test goes, and its output read
// until a text has appeared a given number of times.
class Cli {
 public:
  Cli() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execl(QUILLCAST_CLI, QUILLCAST_CLI, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Cli() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Writes `input` while reading output, until `text` has been seen `count`
  // times in all and `after` follows its last sighting; false on time-out
  // or end of output.
  bool Feed(const std::string& input, const std::string& text, int count, const std::string& after,
            std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t written = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Seen(text, count, after)) return written == input.size();
      pollfd fds[2] = {{out_, POLLIN, 0}, {in_, static_cast<short>(written < input.size() ? POLLOUT : 0), 0}};
      ::poll(fds, 2, 50);
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        Take(std::string(buf, static_cast<std::size_t>(n)), text);
      }
      if (written < input.size() && (fds[1].revents & POLLOUT)) {
        ssize_t n = ::write(in_, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
      }
    }
    return false;
  }

  int Finish(std::chrono::seconds limit) {
    ::close(in_);
    in_ = -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(out_, buf, sizeof buf) <= 0) break;
    }
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The output's last part, for failure messages.
  std::string tail() const { return output_.substr(output_.size() > 2000 ? output_.size() - 2000 : 0); }
  // How often `text` has appeared so far; counted on from where it last
  // stopped, so polling stays cheap on a long transcript.
  int seen(const std::string& text) {
    auto& [pos, count] = counts_[text];
    for (std::size_t at; (at = output_.find(text, pos)) != std::string::npos; pos = at + text.size()) ++count;
    return count;
  }

 private:
  void Take(const std::string& bytes, const std::string&) { output_ += bytes; }
  bool Seen(const std::string& text, int count, const std::string& after) {
    if (seen(text) < count) return false;
    return output_.find(after, counts_[text].first) != std::string::npos;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::map<std::string, std::pair<std::size_t, int>> counts_;
};

TEST(SoakTest, ThousandCyclesHoldNoMoreDescriptorsOrMemory) {
  ScratchDir dir;
  std::map<std::string, std::string> archives;
  for (int i = 0; i < kHashes; ++i) {
    std::string hash = HashOf(i);
    archives[hash] = fake::FileArchive(hash, "retrieved content " + std::to_string(i) + "\n" + std::string(5000, 'r'));
  }

  const std::string padText = "# soak\n" + std::string(20000, 'p') + "\n";
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/markdown", padText))}));
  int adds = 0;
  fake::Options nodeOptions;
  nodeOptions.port = 5001;
  fake::Server node(
      [&](const fake::Request& req) {
        if (req.path() == "/api/v0/add") {
          std::string hash = HashOf(adds++);
          return fake::Script{fake::Send(fake::ChunkedResponse(
              200, "application/json", {R"({"Name":"soak.md","Hash":")" + hash + R"(","Size":"20008"})" "\n"}))};
        }
        std::string query = req.query();
        std::string hash = query.substr(4, query.find('&') - 4);
        return fake::Script{fake::Send(fake::ChunkedResponse(200, "application/x-tar", {archives[hash]}))};
      },
      nodeOptions);

  auto cycle = [&](int i) {
    return "1\n" + pad.url("/p/soak") + "\n\n2\n" + HashOf(i) + "\n";
  };
  const std::string done = "\u2714 File downloaded from IPFS network";
  const std::string menu = "option to select: ";

  Cli cli;
  ASSERT_GT(cli.pid(), 0);
  ASSERT_TRUE(cli.Feed(cycle(0), done, 1, menu, std::chrono::seconds(30))) << cli.tail();
  const long firstFds = OpenDescriptors(cli.pid());
  const long firstKb = ResidentKb(cli.pid());

  std::string rest;
  for (int i = 1; i < kCycles; ++i) rest += cycle(i);
  const bool finished = cli.Feed(rest, done, kCycles, menu, std::chrono::seconds(240));
  const long lastFds = OpenDescriptors(cli.pid());
  const long lastKb = ResidentKb(cli.pid());
  ASSERT_TRUE(finished) << cli.seen(done) << " cycles done; last output: " << cli.tail();
  EXPECT_EQ(cli.seen("File added to IPFS network"), kCycles);

  EXPECT_GT(firstFds, 0);
  EXPECT_LE(lastFds, firstFds + kDescriptorSlack) << "descriptors after the first cycle " << firstFds;
  EXPECT_GT(firstKb, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(lastKb, firstKb + kMemorySlackKb) << "resident kB after the first cycle " << firstKb;
#else
  // AddressSanitizer keeps freed memory in quarantine, so resident memory
  // grows by design; leaks are its own job to report at exit.
#endif
  std::cout << "[ figures  ] descriptors " << firstFds << " -> " << lastFds << ", resident kB " << firstKb
            << " -> " << lastKb << "\n";

  ASSERT_TRUE(cli.Feed("0\n", "selected 0 - exit cli", 1, "", std::chrono::seconds(10)));
  EXPECT_EQ(cli.Finish(std::chrono::seconds(10)), 3);
  EXPECT_EQ(ScratchDir::Read("addedPads/soak.md"), padText);
  for (int i = 0; i < kHashes; ++i) EXPECT_TRUE(fsys::exists("gettedPads/" + HashOf(i) + ".md")) << i;
  EXPECT_EQ(ScratchDir::List("gettedPads").size(), static_cast<std::size_t>(kHashes));
}

// The fewest descriptors the watch holds over a tenth of a second: rounds
// run back to back, so any one look may fall inside a round with its
// connections and temporary file open; a leak raises the floor.
long FewestDescriptors(pid_t pid) {
  long fewest = OpenDescriptors(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fewest = std::min(fewest, OpenDescriptors(pid));
  }
  return fewest;
}

// Rounds of every kind: most unchanged, every hundredth export a new text
// (an add and a name step), every 37th one refused by the pad server, and
// every seventh add refused by the node. The rounds run back to back (the
// preloaded shim ends the watch's waits at once), so ten thousand take
// seconds rather than the eight minutes they take at 0.05 s apart.
TEST(SoakTest, TenThousandWatchRoundsHoldNoMoreDescriptorsOrMemory) {
  constexpr std::size_t kRounds = 10000;
  constexpr std::size_t kWarmUp = 200;
  ScratchDir dir;
  std::atomic<std::size_t> exports{0};
  fake::Server pad([&](const fake::Request&) {
    std::size_t n = exports++;
    if (n % 37 == 36) return fake::Script{fake::Send(fake::Response(503, "text/plain", "busy"))};
    std::string text = "# soak " + std::to_string(n / 100) + "\n" + std::string(20000, 'w') + "\n";
    return fake::Script{fake::Send(fake::Response(200, "text/markdown", text))};
  });
  fake::Node node;
  fake::Handler answer = node.handler();
  std::size_t adds = 0;
  fake::Server nodeServer([&](const fake::Request& req) {
    if (req.path() == "/api/v0/add" && ++adds % 7 == 0) {
      return fake::Script{fake::Send(fake::Response(500, "application/json", R"({"Message":"full","Code":0})"))};
    }
    return answer(req);
  });

  const char* asan = std::getenv("ASAN_OPTIONS");
  CliProcess watch({"watch", "--every", "0.05", "--name", "soak", "--api", "http://" + nodeServer.hostPort(),
                    pad.url("/p/soak")},
                   {std::string("LD_PRELOAD=") + QUILLCAST_NO_WAIT_SHIM,
                    std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  ASSERT_TRUE(CliProcess::Eventually([&] { return exports >= kWarmUp; }, std::chrono::seconds(60))) << watch.err();
  const long firstFds = FewestDescriptors(watch.pid());
  const long firstKb = ResidentKb(watch.pid());
  const bool finished =
      CliProcess::Eventually([&] { return exports >= kWarmUp + kRounds; }, std::chrono::seconds(240));
  const long lastFds = FewestDescriptors(watch.pid());
  const long lastKb = ResidentKb(watch.pid());
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(std::chrono::seconds(10)), 143);
  ASSERT_TRUE(finished) << exports << " rounds done; " << watch.err().substr(0, 2000);

  // Each new text gave one line, once its add went through.
  std::size_t texts = exports / 100;
  std::vector<std::string> lines = watch.outLines();
  EXPECT_GE(lines.size(), texts - 1);
  EXPECT_LE(lines.size(), texts + 1);
  EXPECT_NE(lines.back().find(" /ipns/k51soak"), std::string::npos) << lines.back();
  EXPECT_GE(watch.errLines().size(), exports / 37 - 1);

  EXPECT_GT(firstFds, 0);
  EXPECT_LE(lastFds, firstFds + kDescriptorSlack) << "descriptors after " << kWarmUp << " rounds " << firstFds;
  EXPECT_GT(firstKb, 0);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(lastKb, firstKb + kMemorySlackKb) << "resident kB after " << kWarmUp << " rounds " << firstKb;
#endif
  std::cout << "[ figures  ] watch, " << exports - kWarmUp << " rounds: descriptors " << firstFds << " -> "
            << lastFds << ", resident kB " << firstKb << " -> " << lastKb << "\n";
  EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"soak.md"}));
}

}  // namespace
