// The progress line as its users meet it: quillcast-cli on a pseudo-terminal
// that takes standard output and standard error alike, against slow, stalled
// and quick fake peers (the node on port 5001). Runs in a private network
// namespace.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <thread>

#include "cli_run.h"
#include "fake_http.h"
#include "scratch_dir.h"
#include "tar_builder.h"

namespace {

using namespace std::chrono_literals;

// What a terminal shows after receiving `bytes`: the text, the carriage
// return and line feed (taken as a terminal with output processing does),
// tab stops every 8 columns, erasing to the end of the row (ESC [ K), cursor
// up and forward (ESC [ A, ESC [ C); colours are ignored. The screen grows
// downwards without scrolling. Writing past the last column wraps.
class Screen {
 public:
  explicit Screen(std::size_t width) : width_(width) {}

  void Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\n') {
        ++row_;
        col_ = 0;
      } else if (c == '\r') {
        col_ = 0;
      } else if (c == '\t') {
        col_ = std::min(width_ - 1, (col_ / 8 + 1) * 8);
      } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        if (end == bytes.size()) return;
        std::string params = bytes.substr(i + 2, end - i - 2);
        std::size_t n = params.empty() ? 1 : std::stoul(params);
        if (bytes[end] == 'K') Row().resize(std::min(Row().size(), col_));
        if (bytes[end] == 'A') row_ -= std::min(row_, n);
        if (bytes[end] == 'C') col_ = std::min(width_ - 1, col_ + n);
        i = end;
      } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
        if (col_ > 0 && col_ <= Row().size()) Row()[col_ - 1] += c;
      } else {
        if (col_ == width_) {
          ++row_;
          col_ = 0;
        }
        if (Row().size() <= col_) Row().resize(col_ + 1, " ");
        Row()[col_++] = std::string(1, c);
      }
    }
  }

  std::string Text() const {
    std::string text;
    for (const auto& row : rows_) {
      std::string line;
      for (const auto& cell : row) line += cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      text += line + "\n";
    }
    return text + "cursor at " + std::to_string(row_) + ":" + std::to_string(col_) + "\n";
  }

 private:
  std::vector<std::string>& Row() {
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    return rows_[row_];
  }

  std::size_t width_;
  std::vector<std::vector<std::string>> rows_;
  std::size_t row_ = 0, col_ = 0;
};

std::string ScreenOf(const std::string& bytes, std::size_t width = 80) {
  Screen screen(width);
  screen.Feed(bytes);
  return screen.Text();
}

// The texts of every drawing of the line, "\r<text>\x1b[K", in order;
// erasures (no text) left out.
std::vector<std::string> Drawings(const std::string& out) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; (at = out.find('\r', at)) != std::string::npos; ++at) {
    std::size_t end = out.find("\x1b[K", at);
    if (end == std::string::npos) break;
    if (end > at + 1) texts.push_back(out.substr(at + 1, end - at - 1));
  }
  return texts;
}

std::size_t Columns(const std::string& text) {
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  return all;
}

constexpr const char* kWaitingForNode = "waiting for the node\u2026 (Ctrl-C cancels)";
constexpr const char* kWaitingForPad = "waiting for the pad server\u2026 (Ctrl-C cancels)";

// A chunked tar answer holding one file of `size` bytes, named by `hash`.
std::string Archive(const std::string& hash, std::size_t size) {
  quillcast::testing::TarBuilder tar;
  tar.File(hash, std::string(size, 'r')).End();
  return fake::Chunk(tar.str()) + fake::LastChunk();
}

std::string ContentLengthHead(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/markdown\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

fake::Handler QuickNode() {
  return fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmAdded"})"))});
}

// Every drawing of a transfer with a known total: `word`, a percentage that
// never goes back, a bar and "<done> / <total>"; past half way at the end.
void ExpectPercentagesAndABar(const std::vector<std::string>& drawn, const std::string& word, const std::string& total) {
  ASSERT_FALSE(drawn.empty());
  int lastPercent = -1;
  for (const std::string& text : drawn) {
    ASSERT_EQ(text.rfind(word + " ", 0), 0u) << text;
    EXPECT_LE(Columns(text), 79u) << text;
    EXPECT_NE(text.find(total), std::string::npos) << text;
    EXPECT_NE(text.find("] "), std::string::npos) << text;
    int percent = std::stoi(text.substr(word.size() + 1, 3));
    EXPECT_GE(percent, lastPercent) << Joined(drawn);
    lastPercent = percent;
  }
  EXPECT_GT(lastPercent, 50) << Joined(drawn);
}

class ProgressTest : public ::testing::Test {
 protected:
  // One session on a terminal with progress as it comes, then the same one
  // with QUILLCAST_PROGRESS=0.
  struct Pair {
    CliRun shown, hidden;
  };
  Pair Both(const std::string& input, CliOptions options = {}, int status = 3) {
    options.terminal = true;
    options.errorOnTerminal = true;
    Pair pair;
    for (bool on : {true, false}) {
      CliOptions these = options;
      these.env.push_back("TERM=xterm");
      if (!on) these.env.push_back("QUILLCAST_PROGRESS=0");
      (on ? pair.shown : pair.hidden) = RunCli(input, these);
      std::filesystem::remove_all("addedPads");
      std::filesystem::remove_all("gettedPads");
    }
    EXPECT_FALSE(pair.shown.timedOut);
    EXPECT_EQ(pair.shown.status, status);
    EXPECT_EQ(Drawings(pair.hidden.out), std::vector<std::string>{});
    return pair;
  }

  ScratchDir dir_;
};

TEST_F(ProgressTest, SlowRetrievalShowsTheLineThenLeavesTheScreenAsWithout) {
  const std::string hash = "QmSlow";
  fake::Server node(fake::Always({fake::Send(fake::ChunkedHead(200, "application/x-tar")),
                                  fake::SendSlowly(Archive(hash, 600 * 1024), 16 * 1024, 50)}),
                    fake::NodePort());
  Pair run = Both("2\n" + hash + "\n0\n");
  std::vector<std::string> drawn = Drawings(run.shown.out);
  ASSERT_FALSE(drawn.empty());
  for (const std::string& text : drawn) {
    EXPECT_EQ(text.rfind("retrieving ", 0), 0u) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_LE(Columns(text), 79u) << text;
  }
  EXPECT_NE(drawn.back().find("KiB/s"), std::string::npos) << Joined(drawn);
  // About two seconds at ten drawings a second at most.
  EXPECT_LE(drawn.size(), 25u) << Joined(drawn);
  EXPECT_EQ(ScreenOf(run.shown.out), ScreenOf(run.hidden.out));
  EXPECT_NE(ScreenOf(run.shown.out).find("File stored in: gettedPads/QmSlow.md"), std::string::npos);

  // The one-shot command shows it the same way.
  CliOptions oneShot;
  oneShot.args = {"get", hash};
  Pair get = Both("", oneShot, 0);
  drawn = Drawings(get.shown.out);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back().rfind("retrieving ", 0), 0u) << drawn.back();
  EXPECT_EQ(ScreenOf(get.shown.out), ScreenOf(get.hidden.out));
  EXPECT_EQ(ScreenOf(get.hidden.out), "gettedPads/QmSlow.md\ncursor at 1:0\n");
}

// Kubo's X-Content-Length counts the file's data, not the archive around it:
// the line counts the data unpacked against it and reaches the whole.
TEST_F(ProgressTest, RetrievalWithTheContentLengthKuboSendsShowsAPercentage) {
  const std::string hash = "QmKubo";
  const std::size_t size = 600 * 1024;
  fake::Server node(fake::Always({fake::Send(fake::ChunkedHead(200, "text/plain", {}, {{"X-Content-Length", std::to_string(size)}})),
                                  fake::SendSlowly(Archive(hash, size), 16 * 1024, 50)}),
                    fake::NodePort());
  Pair run = Both("2\n" + hash + "\n0\n");
  ExpectPercentagesAndABar(Drawings(run.shown.out), "retrieving", " / 600.0 KiB");
  EXPECT_EQ(ScreenOf(run.shown.out), ScreenOf(run.hidden.out));
  EXPECT_NE(ScreenOf(run.shown.out).find("File stored in: gettedPads/QmKubo.md"), std::string::npos);
}

TEST_F(ProgressTest, SlowDownloadShowsAPercentageAndABar) {
  const std::string body(512 * 1024, 'p');
  fake::Server pad(fake::Always({fake::Send(ContentLengthHead(body.size())), fake::SendSlowly(body, 16 * 1024, 50)}));
  fake::Server node(QuickNode(), fake::NodePort());
  Pair run = Both("1\n" + pad.url("/p/notes") + "\n\n0\n");
  ExpectPercentagesAndABar(Drawings(run.shown.out), "downloading", " / 512.0 KiB");
  EXPECT_EQ(ScreenOf(run.shown.out), ScreenOf(run.hidden.out));
  EXPECT_NE(ScreenOf(run.shown.out).find("IPFS hash: QmAdded"), std::string::npos);
}

TEST_F(ProgressTest, AStallSaysWhoIsAwaitedAndAFailureIsPrintedOnACleanScreen) {
  {
    // The node takes three seconds, then fails.
    fake::Server node(
        fake::Always({fake::Sleep(3000),
                      fake::Send(fake::Response(500, "application/json", R"({"Message":"not found","Code":0})"))}),
        fake::NodePort());
    Pair run = Both("2\nQmGone\n0\n");
    std::vector<std::string> drawn = Drawings(run.shown.out);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.front(), "retrieving 0 B  0 B/s");
    EXPECT_EQ(drawn.back(), std::string("retrieving 0 B  ") + kWaitingForNode);
    EXPECT_EQ(ScreenOf(run.shown.out), ScreenOf(run.hidden.out));
    EXPECT_NE(ScreenOf(run.shown.out).find("hash: get: not found\nget: not found\n"), std::string::npos)
        << ScreenOf(run.shown.out);
  }
  // The pad server sends half its export, stops for three seconds, then
  // breaks off: the failure is printed without a line feed, then in red.
  fake::Server pad(fake::Always(
      {fake::Send(ContentLengthHead(2048)), fake::Send(std::string(1024, 'p')), fake::Sleep(3000), fake::Close()}));
  CliOptions wide;  // room for the total beside the waiting text
  wide.columns = 100;
  Pair run = Both("1\n" + pad.url("/p/notes") + "\n\n0\n", wide);
  std::vector<std::string> drawn = Drawings(run.shown.out);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back().substr(0, 16), "downloading  50%") << drawn.back();
  EXPECT_NE(drawn.back().find(std::string("] 1.0 KiB / 2.0 KiB  ") + kWaitingForPad), std::string::npos)
      << drawn.back();
  EXPECT_EQ(ScreenOf(run.shown.out, 100), ScreenOf(run.hidden.out, 100));
}

TEST_F(ProgressTest, ASlowDiskKeepsTheLineGoingAndIsNamed) {
  // The node sends the whole answer at once; every write to a file takes
  // 20 ms, so the files are the slow side and the answer waits for them.
  const std::string hash = "QmDisk";
  fake::Server node(fake::Always({fake::Send(fake::ChunkedHead(200, "application/x-tar") + Archive(hash, 1 << 20))}),
                    fake::NodePort());
  CliOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {std::string("LD_PRELOAD=") + QUILLCAST_SLOW_DISK_SHIM, "QUILLCAST_TEST_WRITE_DELAY_MS=20",
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  Pair run = Both("2\n" + hash + "\n0\n", options);
  std::vector<std::string> drawn = Drawings(run.shown.out);
  ASSERT_FALSE(drawn.empty());
  for (const std::string& text : drawn) {
    EXPECT_EQ(text.find("waiting for the node"), std::string::npos) << Joined(drawn);
  }
  // The last of the data is written for seconds after the last byte came:
  // the line goes on being drawn, and says who is slow.
  EXPECT_EQ(drawn.back(), "retrieving 1.0 MiB  writing to disk\u2026 (Ctrl-C cancels)") << Joined(drawn);
  EXPECT_EQ(ScreenOf(run.shown.out), ScreenOf(run.hidden.out));
  EXPECT_NE(ScreenOf(run.shown.out).find("File stored in: gettedPads/QmDisk.md"), std::string::npos);
}

TEST_F(ProgressTest, CtrlCDuringTheLineCancelsAndErasesIt) {
  fake::Server node(fake::Always({fake::Hold(60000)}), fake::NodePort());
  CliOptions options;
  // Timed from the request's arrival, not the program's start, which a
  // sanitizer on a busy machine may take seconds over: the line is drawn
  // half a second into the transfer.
  std::size_t runs = 0;
  options.whileRunning = [&node, &runs](pid_t pid) {
    node.waitForRequests(++runs, std::chrono::seconds(30));
    std::this_thread::sleep_for(1500ms);
    kill(pid, SIGINT);
  };
  Pair run = Both("2\nQmNowhere\n0\n", options);
  std::vector<std::string> drawn = Drawings(run.shown.out);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), "retrieving 0 B  0 B/s");
  EXPECT_EQ(ScreenOf(run.shown.out), ScreenOf(run.hidden.out));
  EXPECT_NE(ScreenOf(run.shown.out).find("hash: interrupted\ninterrupted\n"), std::string::npos)
      << ScreenOf(run.shown.out);
}

TEST_F(ProgressTest, FollowsANarrowerTerminal) {
  const std::string body(640 * 1024, 'p');
  fake::Server pad(fake::Always({fake::Send(ContentLengthHead(body.size())), fake::SendSlowly(body, 16 * 1024, 50)}));
  fake::Server node(QuickNode(), fake::NodePort());
  CliOptions options;
  options.onTerminal = [](int master) {
    std::this_thread::sleep_for(1200ms);
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 40;
    ioctl(master, TIOCSWINSZ, &size);
  };
  Pair run = Both("1\n" + pad.url("/p/notes") + "\n\n0\n", options);
  std::vector<std::string> drawn = Drawings(run.shown.out);
  ASSERT_GE(drawn.size(), 2u);
  EXPECT_GT(Columns(drawn.front()), 60u) << drawn.front();
  EXPECT_LE(Columns(drawn.front()), 79u) << drawn.front();
  EXPECT_LE(Columns(drawn.back()), 39u) << drawn.back();
}

TEST_F(ProgressTest, QuickTransfersDrawNothing) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "# pad\n"))}));
  quillcast::testing::TarBuilder tar;
  tar.File("QmQuick", "content").End();
  fake::Server node(
      [archive = tar.str()](const fake::Request& req) {
        if (req.path() == "/api/v0/add") {
          return fake::Script{fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmQuick"})"))};
        }
        return fake::Script{fake::Send(fake::Response(200, "application/x-tar", archive))};
      },
      fake::NodePort());
  Pair run = Both("1\n" + pad.url("/p/notes") + "\n\n2\nQmQuick\n0\n");
  EXPECT_EQ(run.shown.out, run.hidden.out);
  EXPECT_NE(ScreenOf(run.shown.out).find("File stored in: gettedPads/QmQuick.md"), std::string::npos)
      << run.shown.out;
}

TEST_F(ProgressTest, NothingChangesThroughPipesOrWithoutAUsableTerminal) {
  const std::string body(256 * 1024, 'p');
  fake::Server pad(fake::Always({fake::Send(ContentLengthHead(body.size())), fake::SendSlowly(body, 16 * 1024, 50)}));
  fake::Server node(QuickNode(), fake::NodePort());
  const std::string input = "1\n" + pad.url("/p/notes") + "\n\n0\n";
  struct Case {
    const char* name;
    bool terminal, errorOnTerminal;
    std::vector<std::string> env;
  } cases[] = {
      {"pipes", false, false, {"TERM=xterm"}},
      {"standard error a pipe", true, false, {"TERM=xterm"}},
      {"TERM=dumb", true, true, {"TERM=dumb"}},
      {"TERM unset", true, true, {"TERM"}},
      {"TERM empty", true, true, {"TERM="}},
      {"QUILLCAST_PROGRESS=0", true, true, {"TERM=xterm", "QUILLCAST_PROGRESS=0"}},
  };
  std::optional<CliRun> reference;
  for (const Case& c : cases) {
    CliOptions options;
    options.terminal = c.terminal;
    options.errorOnTerminal = c.errorOnTerminal;
    options.env = c.env;
    CliRun run = RunCli(input, options);
    EXPECT_EQ(run.status, 3) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << c.name;
    EXPECT_NE(run.out.find("IPFS hash: "), std::string::npos) << c.name;
    std::filesystem::remove_all("addedPads");
    if (!c.terminal) {
      // Through pipes the transcript is exactly the one without colour or progress.
      CliOptions plain = options;
      plain.env = {"TERM=xterm", "QUILLCAST_PROGRESS=0"};
      CliRun without = RunCli(input, plain);
      EXPECT_EQ(run.out, without.out);
      EXPECT_EQ(run.err, without.err);
      std::filesystem::remove_all("addedPads");
    }
  }
}

}  // namespace
