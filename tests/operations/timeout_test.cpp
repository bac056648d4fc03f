// Options::timeout against peers that never answer, or stop halfway: each
// operation fails in time and leaves things as an interrupt does.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_http.h"
#include "node_answers.h"
#include "tar_builder.h"
#include "quillcast/quillcast.h"
#include "scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A tar archive of one regular file "QmFile" of 2000 bytes, cut after its
// header and the first block of its content.
std::string CutArchive() {
  // The header promises 2000 bytes but only 512 follow, so a reader has begun the member and still
  // waits for 1488 more.
  return quillcast::testing::TarBuilder().Add(quillcast::testing::Header("QmFile").Size(2000)).str() +
         std::string(512, 'x');
}

// What one call left behind: its error, everything it wrote to standard output, and how long it
// ran.
struct Ended {
  quillcast::Error error;
  std::string printed;
  milliseconds took;
};

// Runs `call`, which must return an Error, with standard output captured. The time is taken before
// the captured text is collected, so `took` covers the call alone.
template <typename Fn>
Ended Timed(Fn call) {
  testing::internal::CaptureStdout();
  Clock::time_point start = Clock::now();
  quillcast::Error error = call();
  milliseconds took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return {error, testing::internal::GetCapturedStdout(), took};
}

// `text` has to be the whole message and, with a newline, the whole of standard output. The lower
// bound on `took` catches a call that gives up early; the upper one allows a second of overhead,
// so a 300 ms limit must end within 300 to 1299 ms.
void ExpectTimedOut(const Ended& run, milliseconds limit, const std::string& text, const std::string& name) {
  EXPECT_EQ(run.error.kind, quillcast::ErrorKind::kTimedOut) << name << ": " << run.error.message;
  EXPECT_EQ(run.error.message, text) << name;
  EXPECT_EQ(run.printed, text + "\n") << name;
  EXPECT_GE(run.took, limit) << name;
  EXPECT_LT(run.took, limit + milliseconds(1000)) << name;
}

quillcast::Options Limited(const fake::Server& node, milliseconds limit) {
  quillcast::Options options;
  options.node = {"http", "127.0.0.1", node.port()};
  options.timeout = limit;
  return options;
}

TEST(TimeoutTest, RetrievalFromANodeThatNeverAnswersOrStopsStoresNothing) {
  // The chunked answer has no terminating chunk, so nothing in the bytes themselves tells the
  // client that the answer is over.
  const std::string cut = fake::ChunkedHead(200, "application/x-tar") + fake::Chunk(CutArchive());
  struct Case {
    std::string name;
    fake::Script script;
    milliseconds limit;
    std::string text;
  } cases[] = {
      {"no answer", {fake::Hold()}, milliseconds(300), "timed out after 0.3 s"},
      {"a file's content stops", {fake::Send(cut), fake::Hold()}, milliseconds(1000), "timed out after 1 s"},
      {"an answer sent too slowly", {fake::SendSlowly(cut, 64, 100)}, milliseconds(1250), "timed out after 1.25 s"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    fake::Server node(fake::Always(c.script));
    quillcast::GetResult result;
    Ended run = Timed([&] {
      // Assigned to the outer `result` because Timed passes back only the error, and the path is
      // checked afterwards.
      result = quillcast::Get("QmFile", Limited(node, c.limit));
      return result.error;
    });
    ExpectTimedOut(run, c.limit, "POST " + node.url("/api/v0/get?arg=QmFile&encoding=json&stream-channels=true") + ": " + c.text, c.name);
    EXPECT_EQ(result.path, "") << c.name;
    // An empty listing also rules out a partly written or temporary file.
    EXPECT_EQ(ScratchDir::List("gettedPads"), std::vector<std::string>{}) << c.name;
  }
}

TEST(TimeoutTest, PublishingKeepsTheLocalCopyAsItWas) {
  // Its size matches the Content-Length of 4000 below; the halfway case sends the first 1000
  // bytes, leaving 3000 outstanding.
  const std::string body(4000, 'n');
  struct Case {
    std::string name;
    fake::Script pad;
    fake::Script node;
    bool reachesNode;
  } cases[] = {
      {"pad server silent", {fake::Hold()}, {}, false},
      {"export stops halfway",
       {fake::Send(fake::Head(200, {{"Content-Length", "4000"}, {"Connection", "close"}}) + body.substr(0, 1000)),
        fake::Hold()},
       {},
       false},
      {"node silent after the upload", {fake::Send(fake::Response(200, "text/plain", body))}, {fake::ReadBody(), fake::Hold()},
       true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory("addedPads");
    // A known older copy makes an untouched file distinguishable from one that was truncated,
    // removed or replaced.
    ScratchDir::Write("addedPads/notes.txt", "the previous copy");
    fake::Server pad(fake::Always(c.pad));
    fake::Server node(fake::Always(c.node));
    quillcast::AddResult result;
    Ended run = Timed([&] {
      result = quillcast::Add(pad.url("/p/notes"), "txt", Limited(node, milliseconds(400)));
      return result.error;
    });
    // The message names the request that was waiting when time ran out: the export from the pad
    // server, or the add once the export is complete.
    const std::string request = c.reachesNode
                                    ? "POST " + node.url("/api/v0/add?encoding=json&r=true&stream-channels=true")
                                    : "GET " + pad.url("/p/notes/export/txt");
    ExpectTimedOut(run, milliseconds(400), request + ": timed out after 0.4 s", c.name);
    EXPECT_EQ(result.hash, "") << c.name;
    // Once the export has arrived whole, the new text replaces the old copy and stays, even though
    // the node never returns a hash.
    EXPECT_EQ(ScratchDir::Read("addedPads/notes.txt"), c.reachesNode ? body : "the previous copy") << c.name;
    EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.txt"}) << c.name;
    // A failed export must not lead to even a connection to the node.
    EXPECT_EQ(node.acceptedConnections(), c.reachesNode ? 1u : 0u) << c.name;
  }
}

TEST(TimeoutTest, EachStepOfPublishingANameHasTheLimit) {
  ScratchDir dir;
  fake::Server node(fake::Always({fake::Hold()}));
  // The node holds every request, so the run ends at the first step, the key listing, and the
  // error names that request.
  Ended run = Timed([&] { return quillcast::PublishName("QmHash", "notes", Limited(node, milliseconds(300))).error; });
  ExpectTimedOut(run, milliseconds(300),
                 "POST " + node.url("/api/v0/key/list?encoding=json&stream-channels=true") + ": timed out after 0.3 s",
                 "key/list");
}

TEST(TimeoutTest, ALimitNotReachedChangesNothing) {
  ScratchDir dir;
  // The answer starts after 200 ms, well inside the 2000 ms limit, so a set timeout must not
  // disturb a slow but successful retrieval.
  fake::Server slowButInTime(fake::Always({fake::Sleep(200), fake::Send(fake::GetAnswer("QmSlow", "in time\n"))}));
  quillcast::GetResult result = quillcast::Get("QmSlow", Limited(slowButInTime, milliseconds(2000)));
  EXPECT_FALSE(result.error) << result.error.message;
  EXPECT_EQ(result.path, "gettedPads/QmSlow.md");
  EXPECT_EQ(ScratchDir::Read("gettedPads/QmSlow.md"), "in time\n");
}

}  // namespace
