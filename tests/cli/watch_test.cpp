// quillcast-cli watch against a fake pad server whose export the test
// changes, stops and starts, and a fake node that records every request:
// what each round sends, prints and leaves on disk, and how signals end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>

#include "cli_process.h"
#include "failing_rounds.h"
#include "fake_http.h"
#include "fake_node.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 15s;
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// A pad server whose export the test sets, that can answer with a failure
// status, hold the request unanswered, or be stopped and started again on
// its port.
class Pad {
 public:
  Pad() { Start(); }

  void Set(std::string text, int status = 200) {
    std::lock_guard lock(state_->mu);
    state_->text = std::move(text);
    state_->status = status;
    state_->hold = false;
    state_->answer.reset();
  }
  // Answers every export with `answer`, whole as it is.
  void SetAnswer(std::string answer) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(answer);
    state_->hold = false;
  }
  void Hold() {
    std::lock_guard lock(state_->mu);
    state_->hold = true;
  }
  void Stop() {
    exportsBefore_ += server_->requests().size();
    server_.reset();
  }
  void Start() {
    fake::Options options;
    options.port = port_;
    options.ioTimeoutMs = 2000;
    server_.emplace(
        [state = state_](const fake::Request&) {
          std::lock_guard lock(state->mu);
          if (state->hold) return fake::Script{fake::Hold(20000)};
          if (state->answer) return fake::Script{fake::Send(*state->answer)};
          return fake::Script{fake::Send(fake::Response(state->status, "text/markdown", state->text))};
        },
        options);
    port_ = server_->port();
  }

  std::string link() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p/notes"; }
  std::string exportUrl() const { return link() + "/export/markdown"; }
  // Downloads asked for so far, over every start.
  std::size_t exports() const { return exportsBefore_ + (server_ ? server_->requests().size() : 0); }

 private:
  struct State {
    std::mutex mu;
    std::string text = "first version\n";
    int status = 200;
    bool hold = false;
    std::optional<std::string> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::uint16_t port_ = 0;
  std::size_t exportsBefore_ = 0;
  std::optional<fake::Server> server_;
};

using Commands = std::vector<std::string>;

struct FileId {
  ino_t inode = 0;
  timespec modified = {};
  bool operator==(const FileId& o) const {
    return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileId IdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

// "<time> <hash>" or "<time> <hash> <name>".
void ExpectLine(const std::string& line, const std::string& hash, const std::string& name = "") {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\S+) (\S+)(?: (\S+))?)"))) << line;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTime)) << line;
  EXPECT_EQ(m[2].str(), hash) << line;
  EXPECT_EQ(m[3].str(), name) << line;
}

// "<time> <message>" on standard error.
void ExpectFailure(const std::string& line, const std::string& message) {
  std::size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  EXPECT_TRUE(std::regex_match(line.substr(0, space), kTime)) << line;
  EXPECT_EQ(line.substr(space + 1), message);
}

// What watch says of failing rounds, on a clock of the test's: an error
// once, the same one again after ten minutes, a new one at once, the
// recovery once.
TEST(FailingRoundsTest, EachErrorOnceAgainAfterTenMinutesAndTheRecovery) {
  const std::string down = "GET http://pad/p/notes/export/markdown: 502 Bad Gateway";
  const std::string refused = "POST http://127.0.0.1:5001/api/v0/add: Failed to connect to 127.0.0.1 port 5001 after ";
  struct Step {
    int second;
    std::string error;  // empty: the round worked
    std::optional<std::string> said;
  } steps[] = {
      {0, "", std::nullopt},
      {1, down, down},
      {2, down, std::nullopt},
      {600, down, std::nullopt},
      {601, down, "still failing (4 rounds): " + down},
      {602, down, std::nullopt},
      {1201, down, "still failing (6 rounds): " + down},
      {1202, refused + "0 ms", refused + "0 ms"},
      {1203, refused + "12 ms", std::nullopt},
      {1802, refused + "3 ms", "still failing (9 rounds): " + refused + "3 ms"},
      {1803, down, down},
      {1804, "", "recovered after 10 failed rounds"},
      {1805, "", std::nullopt},
      {1806, down, down},
      {1807, "", "recovered after 1 failed round"},
  };
  FailingRounds rounds(std::chrono::minutes(10));
  const FailingRounds::Clock::time_point start{};
  for (const Step& step : steps) {
    const auto now = start + std::chrono::seconds(step.second);
    std::optional<std::string> said = step.error.empty() ? rounds.Worked() : rounds.Failed(step.error, now);
    EXPECT_EQ(said, step.said) << "at " << step.second << " s";
  }
}

// `size` zero bytes (a multiple of 1 MiB) gzip-coded as one member per MiB,
// which a gzip reader takes one after another: about a thousandth of the
// size on the wire.
std::string GzipOfZeros(std::uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  z_stream z = {};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string member(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(member.data());
  z.avail_out = static_cast<uInt>(member.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  member.resize(z.total_out);
  deflateEnd(&z);
  if (!done) return "";
  std::string all;
  all.reserve(member.size() * (size >> 20));
  for (std::uint64_t i = 0; i < size >> 20; ++i) all += member;
  return all;
}

// The most memory (KiB) process `pid` has held at once since it began
// (VmHWM, as the peak-memory shim gives it at the end of a process; a watch
// ends by a signal, which runs no code at exit, so it is read while it runs).
long PeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class WatchTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args{"watch", "--api", "http://" + nodeServer_.hostPort()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(pad_.link());
    return args;
  }

  // Requests the node has seen, by command.
  std::vector<std::string> Sent() const {
    std::vector<std::string> commands;
    for (const fake::Request& req : nodeServer_.requests()) commands.push_back(req.path().substr(8));
    return commands;
  }

  ScratchDir dir_;
  Pad pad_;
  fake::Node node_;
  fake::Server nodeServer_{node_.handler()};
};

TEST_F(WatchTest, UnchangedRoundsSendNothingAndChangesArePublishedUnderTheName) {
  CliProcess watch(Args({"--every", "0.05", "--name", "notes"}));
  ASSERT_TRUE(watch.WaitForOutLines(1, kLimit)) << watch.err();
  const std::string first = fake::Node::HashOf("first version\n");
  ExpectLine(watch.outLines()[0], first, "/ipns/k51notes");
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "first version\n");
  EXPECT_EQ(Sent(), (Commands{"add", "key/list", "key/gen", "name/publish"}));
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + first);

  // Rounds whose export is unchanged send nothing and leave the copy alone.
  const FileId copy = IdOf("addedPads/notes.md");
  std::size_t seen = pad_.exports();
  ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() >= seen + 10; }, kLimit));
  EXPECT_EQ(nodeServer_.requests().size(), 4u);
  EXPECT_EQ(watch.outLines().size(), 1u);
  EXPECT_EQ(IdOf("addedPads/notes.md"), copy);

  // One round every 0.05 s at most.
  seen = pad_.exports();
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(pad_.exports() - seen, static_cast<std::size_t>(seconds / 0.05) + 2);

  pad_.Set("second version\n");
  ASSERT_TRUE(watch.WaitForOutLines(2, kLimit)) << watch.err();
  const std::string second = fake::Node::HashOf("second version\n");
  ExpectLine(watch.outLines()[1], second, "/ipns/k51notes");
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "second version\n");
  EXPECT_EQ(Sent(), (Commands{"add", "key/list", "key/gen", "name/publish", "add", "key/list", "name/publish"}));
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + second);
  EXPECT_EQ(nodeServer_.requests()[6].query(),
            "allow-offline=true&arg=%2Fipfs%2F" + second + "&encoding=json&key=notes&stream-channels=true");

  // Back to the first text: a change too.
  pad_.Set("first version\n");
  ASSERT_TRUE(watch.WaitForOutLines(3, kLimit)) << watch.err();
  ExpectLine(watch.outLines()[2], first, "/ipns/k51notes");
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + first);

  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(5s), 143);
  EXPECT_EQ(watch.err(), "");
  EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.md"}));
}

TEST_F(WatchTest, AtTheStartTheLocalCopyIsWhatWasPublishedLast) {
  std::filesystem::create_directory("addedPads");
  ScratchDir::Write("addedPads/notes.md", "first version\n");
  CliProcess same(Args({"--every", "0.05"}));
  ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() >= 5; }, kLimit));
  EXPECT_EQ(nodeServer_.requests().size(), 0u);
  EXPECT_EQ(same.out(), "");
  pad_.Set("changed while nobody watched\n");
  ASSERT_TRUE(same.WaitForOutLines(1, kLimit)) << same.err();
  ExpectLine(same.outLines()[0], fake::Node::HashOf("changed while nobody watched\n"));
  EXPECT_EQ(Sent(), (Commands{"add"}));
  same.Signal(SIGINT);
  EXPECT_EQ(same.Wait(5s), 130);

  // A copy that differs from the export is published in the first round.
  ScratchDir::Write("addedPads/notes.md", "an older text\n");
  CliProcess differs(Args({"--every", "60"}));
  ASSERT_TRUE(differs.WaitForOutLines(1, kLimit)) << differs.err();
  EXPECT_EQ(Sent(), (Commands{"add", "add"}));
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "changed while nobody watched\n");
  differs.Signal(SIGTERM);
  EXPECT_EQ(differs.Wait(5s), 143);
}

TEST_F(WatchTest, APadServerThatFailsOrIsGoneGivesErrorsThenPublishingGoesOn) {
  CliProcess watch(Args({"--every", "0.05", "--name", "notes", "--timeout", "0.5"}));
  ASSERT_TRUE(watch.WaitForOutLines(1, kLimit)) << watch.err();
  const FileId copy = IdOf("addedPads/notes.md");

  // Too many exports: the status is the round's error, said once however
  // many rounds fail with it.
  pad_.Set("not this\n", 429);
  ASSERT_TRUE(watch.WaitForErrLines(1, kLimit));
  ExpectFailure(watch.errLines()[0], "GET " + pad_.exportUrl() + ": 429 Too Many Requests");
  std::size_t seen = pad_.exports();
  ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() >= seen + 5; }, kLimit));
  EXPECT_EQ(watch.errLines().size(), 1u) << watch.err();

  // Gone: nothing listens on its port. A new error is said at once (a
  // round that was under way when it went may say it was cut first), and
  // once, though each refusal names the milliseconds it took.
  pad_.Stop();
  auto lastSays = [&watch](const std::string& part) {
    return CliProcess::Eventually(
        [&] { return !watch.errLines().empty() && watch.errLines().back().find(part) != std::string::npos; }, kLimit);
  };
  ASSERT_TRUE(lastSays(" GET " + pad_.exportUrl() + ": Failed to connect")) << watch.err();
  std::size_t errors = watch.errLines().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(watch.errLines().size(), errors) << watch.err();

  // Back, but holding the download: each round runs out of time.
  pad_.Start();
  pad_.Hold();
  ASSERT_TRUE(watch.WaitForErrLines(errors + 1, kLimit));
  ExpectFailure(watch.errLines().back(), "GET " + pad_.exportUrl() + ": timed out after 0.5 s");
  seen = pad_.exports();
  ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() >= seen + 2; }, kLimit));
  errors = watch.errLines().size();

  EXPECT_EQ(watch.outLines().size(), 1u);
  EXPECT_EQ(IdOf("addedPads/notes.md"), copy);
  EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.md"}));
  EXPECT_EQ(nodeServer_.requests().size(), 4u) << "no round but the first reached the node";
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + fake::Node::HashOf("first version\n"));

  pad_.Set("after the outage\n");
  ASSERT_TRUE(watch.WaitForOutLines(2, kLimit)) << watch.err();
  ExpectLine(watch.outLines()[1], fake::Node::HashOf("after the outage\n"), "/ipns/k51notes");
  // The first round that works says so, once, counting the rounds before it.
  ASSERT_TRUE(watch.WaitForErrLines(errors + 1, kLimit));
  std::smatch recovered;
  const std::string line = watch.errLines().back();
  ASSERT_TRUE(std::regex_search(line, recovered, std::regex(R"( recovered after (\d+) failed rounds$)"))) << line;
  EXPECT_GE(std::stoul(recovered[1].str()), 5u + 10u + 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watch.errLines().size(), errors + 1) << watch.err();
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + fake::Node::HashOf("after the outage\n"));
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(5s), 143);
}

TEST_F(WatchTest, AFailedAddIsPublishedAgainAndAFailedNameIsPointedAgain) {
  node_.Then("add", {fake::Send(fake::Response(500, "application/json", R"({"Message":"disk full","Code":0})"))});
  node_.Then("name/publish", {fake::Send(fake::Response(500, "application/json", R"({"Message":"no route","Code":0})"))});
  CliProcess watch(Args({"--every", "0.05", "--name", "notes"}));
  const std::string hash = fake::Node::HashOf("first version\n");

  // The add fails: the copy is replaced, the name untouched; the next round
  // publishes again, since the export still differs from what was published.
  // Its name step fails: the line comes without the name, and the round
  // after points the name without adding again.
  ASSERT_TRUE(watch.WaitForOutLines(2, kLimit)) << watch.err();
  ASSERT_TRUE(watch.WaitForErrLines(3, kLimit)) << watch.err();
  ExpectFailure(watch.errLines()[0], "add: disk full");
  ExpectFailure(watch.errLines()[1], "name/publish: no route");
  ExpectFailure(watch.errLines()[2], "recovered after 2 failed rounds");
  ExpectLine(watch.outLines()[0], hash);
  ExpectLine(watch.outLines()[1], hash, "/ipns/k51notes");
  EXPECT_EQ(Sent(), (Commands{"add", "add", "key/list", "key/gen", "name/publish", "key/list", "name/publish"}));
  EXPECT_EQ(node_.Resolve("notes"), "/ipfs/" + hash);

  std::size_t seen = pad_.exports();
  ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() >= seen + 5; }, kLimit));
  EXPECT_EQ(nodeServer_.requests().size(), 7u);
  EXPECT_EQ(watch.outLines().size(), 2u);
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(5s), 130);
}

TEST_F(WatchTest, JsonLinesHoldTheAddObjectTheNameAndTheTime) {
  pad_.Set("Gr\u00fc\u00dfe\n");
  CliProcess watch(Args({"--json", "--every", "0.05", "--name", "notes", "--cid-version", "1", "--format", "md"}));
  ASSERT_TRUE(watch.WaitForOutLines(1, kLimit)) << watch.err();
  pad_.Set("second\n");
  ASSERT_TRUE(watch.WaitForOutLines(2, kLimit)) << watch.err();
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(5s), 143);

  const std::string texts[] = {"Gr\u00fc\u00dfe\n", "second\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    nlohmann::json line = nlohmann::json::parse(watch.outLines()[i]);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line.size(), 7u) << line;
    EXPECT_EQ(line["hash"], fake::Node::HashOf(texts[i]));
    EXPECT_EQ(line["format"], "md");
    EXPECT_EQ(line["pad"], pad_.link());
    EXPECT_EQ(line["file"], "addedPads/notes.md");
    EXPECT_EQ(line["size"], texts[i].size());
    EXPECT_EQ(line["name"], "/ipns/k51notes");
    ASSERT_TRUE(line["time"].is_string());
    EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), kTime)) << line;
  }
  for (const fake::Request& req : nodeServer_.requests()) {
    if (req.path() == "/api/v0/add") {
      EXPECT_EQ(req.query(), "cid-version=1&encoding=json&r=true&stream-channels=true");
    }
  }
}

// A pad server sending 3 GiB of zeros gzip-coded, 3 MB on the wire: each
// round takes the export to disk and to its digest, never into memory, and
// the peak stays within 16 MiB. The same bytes as the local copy send
// nothing to the node and leave the copy alone; a change is published.
TEST_F(WatchTest, AHugeExportIsComparedByItsDigestInFlatMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer holds freed memory back and shadows the rest: no figure to compare";
#endif
  constexpr std::uint64_t kSize = std::uint64_t{3} << 30;
  const std::string bomb = GzipOfZeros(kSize);
  ASSERT_FALSE(bomb.empty());
  ASSERT_LT(bomb.size(), kSize / 512);
  // The local copy holds the same zeros, sparse: no disk for the test's own.
  std::filesystem::create_directory("addedPads");
  {
    int fd = ::open("addedPads/notes.md", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  const FileId copy = IdOf("addedPads/notes.md");
  pad_.SetAnswer(fake::Response(200, "text/markdown", bomb, {{"Content-Encoding", "gzip"}}));

  CliProcess watch(Args({"--every", "0.05"}));
  // A round is over once the next export is asked for.
  ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() >= 2; }, 300s)) << watch.err();
  const long peak = PeakKb(watch.pid());
  std::printf("peak of a watch over a %llu GiB export: %ld KiB\n", static_cast<unsigned long long>(kSize >> 30), peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 16 * 1024) << "KiB at most";
  EXPECT_EQ(watch.err(), "");
  EXPECT_EQ(watch.out(), "");
  EXPECT_EQ(nodeServer_.requests().size(), 0u);
  EXPECT_EQ(IdOf("addedPads/notes.md"), copy);
  EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.md"}));

  pad_.Set("small again\n");
  ASSERT_TRUE(watch.WaitForOutLines(1, 60s)) << watch.err();
  ExpectLine(watch.outLines()[0], fake::Node::HashOf("small again\n"));
  EXPECT_EQ(Sent(), (Commands{"add"}));
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "small again\n");
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(5s), 143);
}

// Ctrl-C and SIGTERM end the watch at once wherever it is: in a download,
// in the add, or between rounds; what was being replaced stays as it was.
TEST_F(WatchTest, SignalsEndItAtOnceAlsoDuringATransfer) {
  enum class Where { kDownload, kAdd, kSleep };
  struct Case {
    int signal;
    Where where;
    int status;
  } cases[] = {
      {SIGINT, Where::kDownload, 130}, {SIGTERM, Where::kDownload, 143}, {SIGINT, Where::kAdd, 130},
      {SIGTERM, Where::kAdd, 143},     {SIGINT, Where::kSleep, 130},     {SIGTERM, Where::kSleep, 143},
  };
  std::filesystem::create_directory("addedPads");
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " at " + std::to_string(static_cast<int>(c.where)));
    ScratchDir::Write("addedPads/notes.md", "published before\n");
    pad_.Set("new text\n");
    if (c.where == Where::kDownload) pad_.Hold();
    if (c.where == Where::kAdd) node_.Then("add", {fake::Hold(20000)});
    std::size_t exports = pad_.exports(), requests = nodeServer_.requests().size();
    CliProcess watch(Args({"--every", c.where == Where::kSleep ? "60" : "0.05"}));
    switch (c.where) {
      case Where::kDownload:
        ASSERT_TRUE(CliProcess::Eventually([&] { return pad_.exports() > exports; }, kLimit));
        break;
      case Where::kAdd:
        ASSERT_TRUE(nodeServer_.waitForRequests(requests + 1, kLimit));
        break;
      case Where::kSleep:
        ASSERT_TRUE(watch.WaitForOutLines(1, kLimit));
        break;
    }
    std::this_thread::sleep_for(200ms);
    auto signalled = std::chrono::steady_clock::now();
    watch.Signal(c.signal);
    EXPECT_EQ(watch.Wait(5s), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    EXPECT_EQ(watch.err(), "");
    EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.md"}));
    EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"),
              c.where == Where::kDownload ? "published before\n" : "new text\n");
  }
}

}  // namespace
