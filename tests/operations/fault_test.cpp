// quillcast-cli under faults: peers that cut, reset or garble their answers,
// a full disk, and local directories that cannot be written. Each fault is
// met through the console fed by a pipe, and each must end in its error
// shown twice (the operation's own line, then the console's, plain since
// the output is no terminal), the menu going on and the next operation
// working, every earlier local copy and retrieved file whole, and no
// temporary file left. Runs in a private network namespace; the disk cases
// mount small file systems in a private mount namespace.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli_run.h"
#include "fake_http.h"
#include "node_answers.h"
#include "private_mounts.h"
#include "scratch_dir.h"

namespace {

namespace fsys = std::filesystem;

const std::string kFormats = "\tAvailable formats:\n\t\t- md (by default)\n\t\t- txt\n\t\t- html\n\t\t- pdf\n\t\t- odt\n";
const std::string kPublish = "selected 1 - Pad Link to IPFS\n\tEnter the pad link: " + kFormats + "\tEnter the pad format: ";
const std::string kRetrieve = "selected 2 - IPFS hash to file\n\tEnter the IPFS hash: ";
const std::string kExit = "selected 0 - exit cli\n";
const std::string kPrevious = "previous good copy\n";

// What each operation in a transcript ended with: the text between its
// prompt and the next menu.
std::vector<std::string> Outcomes(const std::string& out) {
  std::vector<std::string> outcomes;
  std::size_t at = out.find(kMenu);
  while (at != std::string::npos) {
    std::size_t start = at + kMenu.size();
    std::size_t next = out.find(kMenu, start);
    std::string piece = out.substr(start, next == std::string::npos ? std::string::npos : next - start);
    for (const std::string& prompt : {kPublish, kRetrieve}) {
      if (piece.rfind(prompt, 0) == 0) piece = piece.substr(prompt.size());
    }
    outcomes.push_back(piece);
    at = next;
  }
  return outcomes;
}

// The message of an outcome that shows one error twice, or "" if it is not
// that. A failed body read is printed without a line feed, so its two
// copies share a line.
std::string ShownTwice(const std::string& outcome) {
  if (outcome.empty() || outcome.back() != '\n') return "";
  std::string body = outcome.substr(0, outcome.size() - 1);
  std::size_t nl = body.find('\n');
  if (nl != std::string::npos) return body.substr(0, nl) == body.substr(nl + 1) ? body.substr(0, nl) : "";
  std::size_t half = body.size() / 2;
  return body.size() % 2 == 0 && body.substr(0, half) == body.substr(half) ? body.substr(0, half) : "";
}

std::string Published(const std::string& hash) {
  return "\u2714 File added to IPFS network\nIPFS hash: " + hash + "\n";
}

std::string Retrieved(const std::string& hash) {
  return "\u2714 File downloaded from IPFS network\nFile stored in: gettedPads/" + hash + ".md\n";
}

// A file's bytes, or only their count when there are too many to show.
std::string Content(const std::string& path) {
  std::string bytes = ScratchDir::Read(path);
  return bytes.size() <= 200 ? bytes : "<" + std::to_string(bytes.size()) + " bytes>";
}

// Temporary files anywhere below the working directory.
std::vector<std::string> TempFiles() {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(".", ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 1 && name[0] == '.' && name.find(".part-") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// A pad server and a node on port 5001 that misbehave for one pad and one
// hash ("notes" and "QmPrev") and answer everything else well, so the same
// process can show that it goes on working after the fault.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { nextTar_ = fake::FileArchive("QmNext", "next retrieval\n"); }

  // Both directories with one earlier file each, and nothing else.
  static void EarlierFiles() {
    fsys::remove_all("addedPads");
    fsys::remove_all("gettedPads");
    fsys::create_directory("addedPads");
    fsys::create_directory("gettedPads");
    ScratchDir::Write("addedPads/notes.txt", kPrevious);
    ScratchDir::Write("gettedPads/QmPrev.md", kPrevious);
  }

  void Serve(fake::Script padFault, fake::Script nodeAddFault, fake::Script nodeGetFault) {
    // The old node must let go of port 5001 before the new one takes it.
    node_.reset();
    pad_ = std::make_unique<fake::Server>([padFault](const fake::Request& req) {
      if (req.path() == "/p/notes/export/txt") return padFault;
      return fake::Script{fake::Send(fake::Response(200, "text/plain", "other pad\n"))};
    });
    node_ = std::make_unique<fake::Server>(
        [this, nodeAddFault, nodeGetFault](const fake::Request& req) {
          if (req.path() == "/api/v0/add") {
            bool notes = req.body.find("filename=\"notes.txt\"") != std::string::npos;
            return notes && !nodeAddFault.empty() ? nodeAddFault : fake::Script{fake::Send(fake::AddAnswer("QmOther", "x"))};
          }
          if (req.query().rfind("arg=QmPrev&", 0) == 0) return nodeGetFault;
          return fake::Script{fake::Send(fake::Response(200, "application/x-tar", nextTar_))};
        },
        fake::NodePort());
  }

  std::string Publish(const std::string& pad) { return "1\n" + pad_->url("/p/" + pad) + "\ntxt\n"; }

  // Runs the cli on `input` (ending with option 0 added here) and checks
  // the ending every fault shares. Returns the outcomes of the operations.
  std::vector<std::string> Run(const std::string& input, const CliOptions& options = {}) {
    CliRun run = RunCli(input + "0\n", options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 3) << run.out;
    std::vector<std::string> outcomes = Outcomes(run.out);
    EXPECT_FALSE(outcomes.empty()) << run.out;
    if (!outcomes.empty()) {
      EXPECT_EQ(outcomes.back(), kExit);
      outcomes.pop_back();
    }
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    return outcomes;
  }

  std::string Url(const std::string& pad) const { return pad_->url("/p/" + pad + "/export/txt"); }

  ScratchDir dir_;
  std::string nextTar_;
  std::unique_ptr<fake::Server> pad_;
  std::unique_ptr<fake::Server> node_;
};

// ---- Peers that fail mid-answer ---------------------------------------------

TEST_F(FaultTest, PadServerFaultsKeepThePreviousLocalCopy) {
  const std::string body(300000, 'n');
  const std::string zipped = fake::Gzip(body);
  std::string badCrc = zipped;
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string badBlock = zipped;
  badBlock[10] = '\x07';  // a reserved deflate block type
  auto gzipped = [](const std::string& bytes) {
    return fake::Script{fake::Send(fake::Response(200, "text/plain", bytes, {{"Content-Encoding", "gzip"}}))};
  };
  struct Case {
    const char* name;
    fake::Script script;
  } cases[] = {
      {"reset mid-body",
       {fake::Send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body.substr(0, 100000)), fake::Reset()}},
      {"closed mid-body",
       {fake::Send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body.substr(0, 100000)), fake::Close()}},
      {"reset mid-chunk",
       {fake::Send(fake::ChunkedHead(200, "text/plain") + "fffff\r\n" + body.substr(0, 70000)), fake::Reset()}},
      {"not gzip at all", gzipped("this is not gzip data, whatever the header says")},
      {"gzip with a damaged check value", gzipped(badCrc)},
      {"gzip with a reserved block type", gzipped(badBlock)},
      {"gzip cut short", gzipped(zipped.substr(0, zipped.size() / 2))},
      {"gzip cut inside its trailer", gzipped(zipped.substr(0, zipped.size() - 4))},
      {"a failure status", {fake::Send(fake::Response(404, "text/html", "<h1>no such pad</h1>"))}},
      {"gzip reset mid-body",
       {fake::Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) +
                   "\r\n\r\n" + zipped.substr(0, zipped.size() / 2)),
        fake::Reset()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    Serve(c.script, {}, {});
    std::vector<std::string> outcomes = Run(Publish("notes") + Publish("other"));
    ASSERT_EQ(outcomes.size(), 2u);
    std::string message = ShownTwice(outcomes[0]);
    EXPECT_EQ(message.rfind("GET " + Url("notes") + ": ", 0), 0u) << outcomes[0];
    EXPECT_EQ(outcomes[1], Published("QmOther"));
    EXPECT_EQ(Content("addedPads/notes.txt"), kPrevious);
    EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.txt", "other.txt"}));
    EXPECT_EQ(node_->requests().size(), 1u) << "a failed download is never added";
  }
}

TEST_F(FaultTest, NodeCutsTheAddAnswer) {
  const std::string head = fake::ChunkedHead(200, "application/json", {"X-Stream-Error"});
  struct Case {
    const char* name;
    fake::Script script;
  } cases[] = {
      {"closed after the headers", {fake::Send(head), fake::Close()}},
      {"reset after the headers", {fake::Send(head), fake::Reset()}},
      {"closed after the headers of a sized answer",
       {fake::Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n\r\n"), fake::Close()}},
      {"closed in the middle of a value",
       {fake::Send(head + fake::Chunk(R"({"Name":"notes.txt","Ha)")), fake::Close()}},
      {"reset in the middle of a string",
       {fake::Send(head + fake::Chunk(R"({"Name":"notes.txt","Hash":"QmCu)")), fake::Reset()}},
      {"closed after a whole value, before the end",
       {fake::Send(head + fake::Chunk(R"({"Name":"notes.txt","Hash":"QmWhole"})" "\n")), fake::Close()}},
      {"closed inside a chunk",
       {fake::Send(head + "40\r\n" + R"({"Name":"notes.txt","Hash":"Qm)"), fake::Close()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    Serve({fake::Send(fake::Response(200, "text/plain", "new pad text\n"))}, c.script, {});
    std::vector<std::string> outcomes = Run(Publish("notes") + Publish("other"));
    ASSERT_EQ(outcomes.size(), 2u);
    std::string message = ShownTwice(outcomes[0]);
    EXPECT_EQ(message.rfind("POST http://127.0.0.1:5001/api/v0/add?", 0), 0u) << outcomes[0];
    EXPECT_EQ(outcomes[1], Published("QmOther"));
    // The download itself was whole, so it is the local copy now.
    EXPECT_EQ(Content("addedPads/notes.txt"), "new pad text\n");
    EXPECT_EQ(ScratchDir::List("addedPads"), (std::vector<std::string>{"notes.txt", "other.txt"}));
  }
}

TEST_F(FaultTest, NodeCutsTheGetAnswerKeepingThePreviousFile) {
  const std::string archive = fake::FileArchive("QmPrev", std::string(20000, 'r'));
  const std::string head = fake::ChunkedHead(200, "application/x-tar", {"X-Stream-Error"});
  struct Case {
    const char* name;
    fake::Script script;
  } cases[] = {
      {"closed after the headers", {fake::Send(head), fake::Close()}},
      {"reset after the headers", {fake::Send(head), fake::Reset()}},
      {"closed after the headers of a sized answer",
       {fake::Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: " +
                   std::to_string(archive.size()) + "\r\n\r\n"),
        fake::Close()}},
      {"closed inside a header", {fake::Send(head + fake::Chunk(archive.substr(0, 1024 + 100))), fake::Close()}},
      {"closed in the middle of an entry", {fake::Send(head + fake::Chunk(archive.substr(0, 8000))), fake::Close()}},
      {"reset in the middle of an entry", {fake::Send(head + fake::Chunk(archive.substr(0, 8000))), fake::Reset()}},
      {"closed inside a chunk in the middle of an entry",
       {fake::Send(head + "4000\r\n" + archive.substr(0, 9000)), fake::Close()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    Serve({}, {}, c.script);
    std::vector<std::string> outcomes = Run("2\nQmPrev\n2\nQmNext\n");
    ASSERT_EQ(outcomes.size(), 2u);
    std::string message = ShownTwice(outcomes[0]);
    EXPECT_EQ(message.rfind("POST http://127.0.0.1:5001/api/v0/get?arg=QmPrev&", 0), 0u) << outcomes[0];
    EXPECT_EQ(outcomes[1], Retrieved("QmNext"));
    EXPECT_EQ(Content("gettedPads/QmPrev.md"), kPrevious);
    EXPECT_EQ(Content("gettedPads/QmNext.md"), "next retrieval\n");
    EXPECT_EQ(ScratchDir::List("gettedPads"), (std::vector<std::string>{"QmNext.md", "QmPrev.md"}));
  }
}

TEST_F(FaultTest, UndecodableNodeErrorsWarnOnStandardErrorOnly) {
  struct Case {
    const char* name;
    std::string answer;
    std::string warned;  // all of standard error
  } cases[] = {
      {"unknown content type", fake::Response(500, "text/html", "<h1>oops</h1>"),
       "warning: the node's error answer has the unknown content type \"text/html\"\n"},
      {"JSON cut off", fake::Response(500, "application/json", R"({"Message":"cut)"),
       "warning: decoding the node's error answer failed: parse error at line 1, column 16: syntax error while "
       "parsing value - invalid string: missing closing quote; last read: '\"cut'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    Serve({}, {}, {fake::Send(c.answer)});
    CliRun run = RunCli("2\nQmPrev\n2\nQmNext\n0\n");
    std::vector<std::string> outcomes = Outcomes(run.out);
    ASSERT_EQ(outcomes.size(), 3u) << run.out;
    EXPECT_EQ(ShownTwice(outcomes[0]).rfind("get: ", 0), 0u) << outcomes[0];
    EXPECT_EQ(outcomes[1], Retrieved("QmNext"));
    EXPECT_EQ(run.err, c.warned);
    EXPECT_EQ(run.out.find("warning"), std::string::npos) << "warnings stay off the console's own output";
    EXPECT_EQ(Content("gettedPads/QmPrev.md"), kPrevious);
  }
}

// The most memory (KiB) quillcast-cli held at once while it ran on
// `input`, with `run` what it did.
long PeakMemory(const std::string& input, CliRun& run) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  CliOptions options;
  options.env = {std::string("LD_PRELOAD=") + QUILLCAST_PEAK_MEMORY_SHIM, "QUILLCAST_TEST_PEAK_FILE=.peak",
                 // The sanitizer's runtime would want to be loaded first.
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"};
  fsys::remove(".peak");
  run = RunCli(input, options);
  return std::atol(ScratchDir::Read(".peak").c_str());
}

// A failure answer a node makes as large as it likes is shown cut, with how
// much was left out, and never held whole: the process grows by no more
// than a small part of it.
TEST_F(FaultTest, LargeNodeErrorAnswersAreShownCut) {
  // The cut at 64 KiB falls inside the two bytes of an "é", which goes whole.
  const std::string body = std::string(65535, 'a') + "\u00e9" + std::string(16 << 20, 'z');
  const std::string leftOut = "... (" + std::to_string(body.size() - 65535) + " more bytes left out)";
  struct Case {
    const char* type;
    std::string message;
    std::string warned;
  } cases[] = {
      {"text/plain", "get: " + std::string(65535, 'a') + leftOut, ""},
      {"text/html",
       "get: unknown error answer encoding: content type \"text/html\", body \"" + std::string(65535, 'a') + "\"" +
           leftOut,
       "warning: the node's error answer has the unknown content type \"text/html\"\n"},
      // The same text as a JSON "Message": cut as it is read, never held.
      {"application/json", "get: " + std::string(65535, 'a') + leftOut, ""},
  };
  EarlierFiles();
  Serve({}, {}, {fake::Send(fake::Response(500, "text/plain", "small"))});
  CliRun small;
  const long smallPeak = PeakMemory("2\nQmPrev\n0\n", small);
  ASSERT_EQ(Outcomes(small.out).at(0), "get: small\nget: small\n");
  ASSERT_GT(smallPeak, 0) << "no figure from the preloaded shim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EarlierFiles();
    const std::string type = c.type;
    Serve({}, {}, {fake::Send(fake::Response(500, type, type == "application/json" ? R"({"Message":")" + body + R"(","Code":0})" : body))});
    CliRun run;
    const long peak = PeakMemory("2\nQmPrev\n2\nQmNext\n0\n", run);
    std::vector<std::string> outcomes = Outcomes(run.out);
    ASSERT_EQ(outcomes.size(), 3u) << run.out.size() << " bytes of output";
    EXPECT_TRUE(outcomes[0] == c.message + "\n" + c.message + "\n")
        << outcomes[0].size() << " bytes shown, ending in " << outcomes[0].substr(outcomes[0].size() - 60);
    EXPECT_EQ(outcomes[1], Retrieved("QmNext"));
    EXPECT_EQ(run.err, c.warned);
    // AddressSanitizer keeps freed memory in quarantine and pads every block,
    // so there only an answer held whole would show: it is read twice over.
#if defined(__SANITIZE_ADDRESS__)
    const long allowance = static_cast<long>(body.size() / 1024);
#else
    const long allowance = 4096;
#endif
    EXPECT_LT(peak, smallPeak + allowance) << "KiB for a " << body.size() / 1024 << " KiB answer, against a small one's";
  }
}

// A 200 answer with no entry in it has nothing to store: it is no
// retrieval, and the path a success would name is not made.
TEST_F(FaultTest, AnAnswerWithoutAnEntryIsNoRetrieval) {
  const std::string message = "the node's answer holds no entry";
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"an empty body", fake::Response(200, "application/x-tar", "")},
      {"the two zero blocks alone", fake::Response(200, "application/x-tar", std::string(1024, '\0'))},
      {"one zero block at the end of the stream", fake::Response(200, "application/x-tar", std::string(512, '\0'))},
      {"an empty chunked body", fake::ChunkedResponse(200, "application/x-tar", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    fsys::remove("gettedPads/QmPrev.md");
    Serve({}, {}, {fake::Send(c.answer)});
    std::vector<std::string> outcomes = Run("2\nQmPrev\n2\nQmNext\n");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], message + "\n" + message + "\n");
    EXPECT_EQ(outcomes[1], Retrieved("QmNext"));
    EXPECT_EQ(ScratchDir::List("gettedPads"), std::vector<std::string>{"QmNext.md"});

    CliOptions oneShot;
    oneShot.args = {"get", "QmPrev"};
    CliRun run = RunCli("", oneShot);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, message + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ScratchDir::List("gettedPads"), std::vector<std::string>{"QmNext.md"});
  }
}

// The node sends the start of an archive and then holds the connection
// without a word: a failure on this side is reported, and the menu comes
// back, without waiting for the rest of the answer.
TEST_F(FaultTest, AFailedRetrievalStopsReceivingAtOnce) {
  const std::string head = fake::ChunkedHead(200, "application/x-tar", {"X-Stream-Error"});
  const std::string big = fake::FileArchive("QmPrev", std::string(4 << 20, 'b'));
  const std::string refused = quillcast::testing::TarBuilder()
                                  .File("QmPrev/../../escape", "x")
                                  .File("QmPrev/later", std::string(20000, 'l'))
                                  .str();
  struct Case {
    const char* name;
    std::string sent;    // before the node goes quiet
    bool smallDisk;      // gettedPads a file system of 256 KiB
    bool notADirectory;  // gettedPads a plain file
    std::string error;
  } cases[] = {
      // The file's size is checked against the space free before any of it
      // is written (a page of the 256 KiB holds the earlier file).
      {"the file cannot fit", big.substr(0, 1 << 20), true, false, "gettedPads/QmPrev.md: needs 4.0 MiB, 252.0 KiB free"},
      {"gettedPads a plain file", big.substr(0, 100000), false, true, "stat gettedPads/QmPrev.md: not a directory"},
      {"a refused entry", refused.substr(0, 3000), false, false,
       "refusing entry \"QmPrev/../../escape\": escape lies outside gettedPads/QmPrev.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    std::unique_ptr<Tmpfs> disk;
    if (c.smallDisk) {
      fsys::remove_all("gettedPads");
      disk = std::make_unique<Tmpfs>("gettedPads", "size=256k,mode=0755");
      if (!disk->refused().empty()) GTEST_SKIP() << "no small file system to fill: " << disk->refused();
      ScratchDir::Write("gettedPads/QmPrev.md", kPrevious);
    }
    if (c.notADirectory) {
      fsys::remove_all("gettedPads");
      ScratchDir::Write("gettedPads", kPrevious);
    }
    Serve({}, {}, {fake::Send(head + fake::Chunk(c.sent)), fake::Hold(120000)});
    CliOptions options;
    options.timeoutMs = 20000;
    // The other operation goes elsewhere when gettedPads cannot hold it.
    std::vector<std::string> outcomes =
        Run("2\nQmPrev\n" + (c.notADirectory ? Publish("other") : "2\nQmNext\n"), options);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], c.error + "\n" + c.error + "\n");
    EXPECT_EQ(outcomes[1], c.notADirectory ? Published("QmOther") : Retrieved("QmNext"));
    if (!c.notADirectory) {
      EXPECT_EQ(Content("gettedPads/QmPrev.md"), kPrevious);
    }
    // The held connection was closed by this side, not ended by the node.
    ASSERT_TRUE(node_->waitForFinished(1, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(node_->requests().at(0).clientClosed);
    disk.reset();
    fsys::remove_all("gettedPads");
  }
}

// ---- The local file system -------------------------------------------------

TEST_F(FaultTest, FullDiskKeepsEarlierFilesAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* dir;
    bool publish;
    std::string error;
  } cases[] = {
      {"local copies", "addedPads", true, "write addedPads/notes.txt: no space left on device"},
      {"retrievals", "gettedPads", false, "gettedPads/QmPrev.md: needs 2.0 MiB, 252.0 KiB free"},
  };
  const std::string big(2 << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    fsys::remove_all(c.dir);
    Tmpfs disk(c.dir, "size=256k,mode=0755");
    if (!disk.refused().empty()) GTEST_SKIP() << "no small file system to fill: " << disk.refused();
    ScratchDir::Write(std::string(c.dir) + "/" + (c.publish ? "notes.txt" : "QmPrev.md"), kPrevious);
    Serve({fake::Send(fake::Response(200, "text/plain", big))}, {},
          {fake::Send(fake::Response(200, "application/x-tar", fake::FileArchive("QmPrev", big)))});
    std::vector<std::string> outcomes = Run(c.publish ? Publish("notes") + Publish("other") : "2\nQmPrev\n2\nQmNext\n");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], c.error + "\n" + c.error + "\n");
    // The space the torn file took is given back, so the next one fits.
    EXPECT_EQ(outcomes[1], c.publish ? Published("QmOther") : Retrieved("QmNext"));
    EXPECT_EQ(Content(std::string(c.dir) + "/" + (c.publish ? "notes.txt" : "QmPrev.md")), kPrevious);
  }
}

TEST_F(FaultTest, LocalDirectoriesThatCannotBeWritten) {
  const std::string tar = fake::FileArchive("QmPrev", "new retrieval\n");
  const bool root = ::geteuid() == 0;
  // Root ignores permission bits; a read-only file system stops it too.
  const std::string unwritable = root ? "read-only file system" : "permission denied";
  struct Case {
    const char* name;
    const char* dir;
    bool publish;
    bool notADirectory;
    std::string error;
  } cases[] = {
      {"addedPads read-only", "addedPads", true, false, "open addedPads/notes.txt: " + unwritable},
      {"gettedPads read-only", "gettedPads", false, false, "open gettedPads/QmPrev.md: " + unwritable},
      {"addedPads a file", "addedPads", true, true, "open addedPads/notes.txt: not a directory"},
      {"gettedPads a file", "gettedPads", false, true, "stat gettedPads/QmPrev.md: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    const std::string kept = std::string(c.dir) + (c.notADirectory ? "" : c.publish ? "/notes.txt" : "/QmPrev.md");
    std::unique_ptr<Tmpfs> disk;
    fsys::remove_all(c.dir);
    if (c.notADirectory) {
      ScratchDir::Write(c.dir, kPrevious);
    } else if (root) {
      disk = std::make_unique<Tmpfs>(c.dir, "size=1m,mode=0755");
      if (!disk->refused().empty()) {
        std::cout << "[  SKIPPED ] " << c.name << ": no read-only file system: " << disk->refused() << "\n";
        continue;
      }
      ScratchDir::Write(kept, kPrevious);
      ASSERT_TRUE(disk->MakeReadOnly()) << std::strerror(errno);
    } else {
      fsys::create_directory(c.dir);
      ScratchDir::Write(kept, kPrevious);
      fsys::permissions(c.dir, fsys::perms(0555));
    }
    Serve({fake::Send(fake::Response(200, "text/plain", "new pad text\n"))}, {},
          {fake::Send(fake::Response(200, "application/x-tar", tar))});
    // The other operation uses the other directory and must still work.
    std::vector<std::string> outcomes =
        Run(c.publish ? Publish("notes") + "2\nQmNext\n" : "2\nQmPrev\n" + Publish("other"));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], c.error + "\n" + c.error + "\n");
    EXPECT_EQ(outcomes[1], c.publish ? Retrieved("QmNext") : Published("QmOther"));
    EXPECT_EQ(Content(kept), kPrevious);
    EXPECT_EQ(node_->requests().size(), c.publish ? 1u : 2u) << "a failed local copy is never added";
    if (!root && !c.notADirectory) fsys::permissions(c.dir, fsys::perms(0755));
    disk.reset();
    fsys::remove_all(c.dir);
  }
}

// A folder that is not there and cannot be made, because the working
// directory cannot be written, is reported with mkdir's own cause, by the
// console and the commands alike, and nothing is sent.
TEST_F(FaultTest, AFolderThatCannotBeMadeIsNamedWithItsCause) {
  const bool root = ::geteuid() == 0;
  const std::string cause = root ? "read-only file system" : "permission denied";
  Serve({fake::Send(fake::Response(200, "text/plain", "new pad text\n"))}, {}, {});
  std::unique_ptr<Tmpfs> disk;
  if (root) {
    disk = std::make_unique<Tmpfs>("unwritable", "size=1m,mode=0755");
    if (!disk->refused().empty()) GTEST_SKIP() << "no read-only file system: " << disk->refused();
    ASSERT_TRUE(disk->MakeReadOnly()) << std::strerror(errno);
  } else {
    fsys::create_directory("unwritable");
    fsys::permissions("unwritable", fsys::perms(0555));
  }
  const fsys::path scratch = fsys::current_path();
  fsys::current_path("unwritable");
  std::vector<std::string> outcomes = Run(Publish("notes") + "2\nQmPrev\n");
  CliOptions add;
  add.args = {"add", "--format", "txt", pad_->url("/p/notes")};
  CliRun addRun = RunCli("", add);
  CliOptions get;
  get.args = {"get", "QmPrev"};
  CliRun getRun = RunCli("", get);
  fsys::current_path(scratch);
  if (!root) fsys::permissions("unwritable", fsys::perms(0755));
  disk.reset();

  const std::string added = "mkdir addedPads: " + cause, getted = "mkdir gettedPads: " + cause;
  EXPECT_EQ(outcomes, (std::vector<std::string>{added + "\n" + added + "\n", getted + "\n" + getted + "\n"}));
  EXPECT_EQ(addRun.err, added + "\n");
  EXPECT_EQ(addRun.status, 1);
  EXPECT_EQ(getRun.err, getted + "\n");
  EXPECT_EQ(getRun.status, 1);
  EXPECT_EQ(pad_->requests().size(), 0u);
  EXPECT_EQ(node_->requests().size(), 0u);
}

// The options that play the file system `fs` under the cli (see
// support/no_links_shim.cpp).
CliOptions OnPlayedFileSystem(const std::string& fs) {
  CliOptions options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // AddressSanitizer wants its runtime first among the loaded libraries.
  options.env = {"LD_PRELOAD=" QUILLCAST_NO_LINKS_SHIM, "QUILLCAST_TEST_FS=" + fs,
                 "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
  return options;
}

// `count` different CJK characters, three bytes each in UTF-8.
std::string Cjk(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const unsigned cp = 0x4e00 + static_cast<unsigned>(i);
    text += static_cast<char>(0xe0 | cp >> 12);
    text += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    text += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return text;
}

// exFAT, vfat and SMB keep names as Unicode and refuse one that is not
// UTF-8, so a file's temporary name must not cut a character in half, and
// must stay a name at all (255 bytes at most) for the longest final name.
TEST_F(FaultTest, LongNamesOnAFileSystemThatKeepsNamesAsUnicode) {
  struct Case {
    const char* name;
    std::string pad, hash;  // a pad's name and a hash whose names are long
  } cases[] = {
      {"67 CJK characters (205 and 204 bytes)", Cjk(67), Cjk(67)},
      {"as long as a name can be", Cjk(83) + "\xc3\xa9", Cjk(84)},
      {"255 bytes of ASCII", std::string(251, 'p'), std::string(252, 'h')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    Serve({}, {}, {});
    std::vector<std::string> outcomes = Run(Publish(c.pad) + "2\n" + c.hash + "\n", OnPlayedFileSystem("exfat"));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], Published("QmOther"));
    EXPECT_EQ(outcomes[1], Retrieved(c.hash));
    EXPECT_EQ(Content("addedPads/" + c.pad + ".txt"), "other pad\n");
    EXPECT_EQ(Content("gettedPads/" + c.hash + ".md"), "next retrieval\n");
  }
}

// In the cli's child before it starts: the kernel refuses getrandom, as
// sandboxes that filter system calls do, and with `noDevice` there is no
// /dev either (a mount namespace of the child's own).
bool TakeRandomness(bool noDevice) {
  if (noDevice) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("quillcast-test", "/dev", "tmpfs", 0, "size=4k") != 0) {
      return false;
    }
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Random numbers make the add request's boundary and, where a file system
// has no anonymous files, the temporary names of files being written.
TEST_F(FaultTest, RandomNumbersWhereGetrandomIsRefused) {
  const std::string none =
      "no random source: getrandom: function not implemented; open /dev/urandom: no such file or directory";
  struct Case {
    const char* name;
    bool noDevice;
    std::string fs;  // "" for the file system as it is
    std::string published, retrieved;
  } cases[] = {
      {"from /dev/urandom", false, "", Published("QmOther"), Retrieved("QmNext")},
      {"from /dev/urandom, without anonymous files", false, "fat", Published("QmOther"), Retrieved("QmNext")},
      {"none", true, "", none + "\n" + none + "\n", Retrieved("QmNext")},
      {"none, without anonymous files", true, "fat", none + "\n" + none + "\n", none + "\n" + none + "\n"},
  };
  CliOptions probe;
  probe.inChild = [] { return TakeRandomness(true); };
  if (RunCli("0\n", probe).status == 77) GTEST_SKIP() << "no seccomp filter or mount namespace for the child";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierFiles();
    Serve({}, {}, {});
    CliOptions options = c.fs.empty() ? CliOptions{} : OnPlayedFileSystem(c.fs);
    options.inChild = [&c] { return TakeRandomness(c.noDevice); };
    std::vector<std::string> outcomes = Run(Publish("other") + "2\nQmNext\n", options);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], c.published);
    EXPECT_EQ(outcomes[1], c.retrieved);
    if (c.published == Published("QmOther")) {
      const std::string type = node_->requests().at(0).header("Content-Type").value_or("");
      EXPECT_EQ(type.substr(type.find('=') + 1).find_first_not_of("0123456789abcdef"), std::string::npos) << type;
      EXPECT_EQ(type.size(), std::string("multipart/form-data; boundary=").size() + 60) << type;
    }
  }
}

}  // namespace
