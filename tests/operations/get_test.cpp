// Get against a fake node on port 5001 serving archives that GNU tar made;
// runs in a private network namespace.
#include <cstdlib>
#include <gtest/gtest.h>

#include "fake_http.h"
#include "node_answers.h"
#include "quillcast/quillcast.h"
#include "scratch_dir.h"

namespace {

namespace fsys = std::filesystem;

// Archives `names` under `root` (relative to the current directory) with
// GNU tar, the way the node names them: entry 0 is the root.
std::string TarOf(const std::string& root, const std::string& format = "pax") {
  // The archive is written beside the root rather than inside it, so tar doesn't pack its own
  // output, and it is removed once read so that it doesn't turn up in a later listing of the
  // directory.
  std::string command = "tar --format=" + format + " -cf .archive.tar " + root;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::string bytes = ScratchDir::Read(".archive.tar");
  fsys::remove(".archive.tar");
  return bytes;
}

// What one retrieval gave back and what it wrote to standard output meanwhile, kept together so
// that a test can compare the two.
struct Outcome {
  quillcast::Error error;
  std::string printed;
};

// Runs the two-argument Get with the hash plus ".md" as the local name, so "QmFile" ends up in
// gettedPads/QmFile.md. GoogleTest allows one stdout capture at a time, so the capture is closed
// here before returning.
Outcome RunGet(const std::string& hash) {
  testing::internal::CaptureStdout();
  // The printed text starts empty because the captured output is only complete after Get has
  // returned.
  Outcome out{quillcast::Get(hash, hash + ".md"), ""};
  out.printed = testing::internal::GetCapturedStdout();
  return out;
}

// GoogleTest builds a new fixture for each test, so every test gets its own scratch directory; the
// relative paths in the tests, gettedPads among them, count on that.
class GetTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(GetTest, SendsTheGetRequestAndStoresASingleFile) {
  // The content holds a multi-byte UTF-8 character, so a change to bytes outside ASCII would show
  // in the comparison below.
  fake::Server node(fake::Always({fake::Send(fake::GetAnswer("QmFile", "retrieved \xE2\x9C\x94 content\n"))}),
                    fake::NodePort());
  Outcome out = RunGet("QmFile");
  ASSERT_FALSE(out.error) << out.error.message;
  EXPECT_EQ(out.printed, "");
  EXPECT_EQ(ScratchDir::Read("gettedPads/QmFile.md"), "retrieved \xE2\x9C\x94 content\n");
  // The request is looked at only after the exchange has finished, and a wait that fails ends the
  // test before at(0) is reached.
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  fake::Request req = node.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v0/get?arg=QmFile&encoding=json&stream-channels=true");
  // The POST carries no body: its length is stated as zero and, as checked below, no content type
  // is sent.
  EXPECT_EQ(req.header("Content-Length"), "0");
  EXPECT_EQ(req.header("Connection"), "close");
  EXPECT_FALSE(req.header("Content-Type").has_value());
  EXPECT_FALSE(req.header("Accept").has_value());
}

TEST_F(GetTest, DirectoryTreeInEveryTarFormat) {
  fsys::create_directories("QmDir/sub");
  ScratchDir::Write("QmDir/a.txt", "alpha");
  // 120 bytes exceed the 100-byte name field of a tar header. The pax and gnu formats carry such a
  // name in extra records, while ustar can only split a path at a slash, so a single component
  // this long can't be stored.
  std::string longName(120, 'n');
  ScratchDir::Write("QmDir/sub/" + longName, "long named");
  for (const char* format : {"ustar", "pax", "gnu"}) {
    // For ustar the file is packed under a short name and renamed back straight after, so the pax
    // and gnu rounds still find the long one.
    if (std::string(format) == "ustar") fsys::rename("QmDir/sub/" + longName, "QmDir/sub/short");
    std::string archive = TarOf("QmDir", format);
    if (std::string(format) == "ustar") fsys::rename("QmDir/sub/short", "QmDir/sub/" + longName);
    fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", archive))}), fake::NodePort());
    Outcome out = RunGet("QmDir");
    ASSERT_FALSE(out.error) << format << ": " << out.error.message;
    EXPECT_EQ(ScratchDir::Read("gettedPads/QmDir.md/a.txt"), "alpha");
    std::string inner = std::string(format) == "ustar" ? "short" : longName;
    EXPECT_EQ(ScratchDir::Read("gettedPads/QmDir.md/sub/" + inner), "long named") << format;
    // Without this, the next format's checks could pass on files the previous one left.
    fsys::remove_all("gettedPads");
  }
}

TEST_F(GetTest, AnAnswerWithoutAnEntryFailsAndMakesNothing) {
  // No bytes at all, the two zero blocks of 512 bytes that end a tar archive, and just one such
  // block: all three must give the same error.
  for (const std::string& body : {std::string(), std::string(1024, '\0'), std::string(512, '\0')}) {
    fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", body))}), fake::NodePort());
    Outcome out = RunGet("QmEmpty");
    EXPECT_EQ(out.error.kind, quillcast::ErrorKind::kBrokenAnswer) << body.size();
    EXPECT_EQ(out.error.message, "the node's answer holds no entry");
    EXPECT_EQ(out.printed, "the node's answer holds no entry\n");
    EXPECT_TRUE(ScratchDir::List("gettedPads").empty());
  }
}

TEST_F(GetTest, FailuresArePrintedOnce) {
  // With a single 512-byte header block, the first 700 bytes hold that header and 188 of the 1000
  // data bytes.
  std::string single = fake::FileArchive("Qm1", std::string(1000, 'o'));
  // Cut inside the file's data.
  std::string truncated = single.substr(0, 700);
  // The expected error is a fragment to look for in the message, not the whole of it, and a case
  // leaves no file behind unless entryStays says so.
  struct Case {
    std::string name;
    fake::Script script;
    std::string error;
    bool entryStays = false;
  } cases[] = {
      {"node error", {fake::Send(fake::Response(500, "application/json", R"({"Message":"invalid path","Code":0})"))},
       "get: invalid path"},
      {"404", {fake::Send(fake::Response(404, "text/plain", "x"))}, "get: command not found"},
      {"trailer after a clean archive",
       {fake::Send(fake::ChunkedResponse(200, "application/x-tar", {single}, {{"X-Stream-Error", "context canceled"}}))},
       "get: context canceled", true},
      {"trailer after an archive cut inside an entry",
       {fake::Send(fake::ChunkedResponse(200, "application/x-tar", {truncated}, {{"X-Stream-Error", "blockstore: not found"}}))},
       "get: blockstore: not found"},
      {"cut after the archive's end, before the trailer could come",
       {fake::Send(fake::ChunkedHead(200, "application/x-tar", {"X-Stream-Error"}) + fake::Chunk(single)), fake::Close()},
       "POST http://127.0.0.1:5001/api/v0/get?arg=Qm1", true},
      {"truncated archive", {fake::Send(fake::Response(200, "application/x-tar", truncated))}, "tar: "},
      {"cut connection", {fake::Send(fake::ChunkedHead(200, "application/x-tar") + fake::Chunk(truncated)), fake::Reset()},
       ""},
  };
  for (auto& c : cases) {
    fake::Server node(fake::Always(c.script), fake::NodePort());
    Outcome out = RunGet("Qm1");
    EXPECT_TRUE(static_cast<bool>(out.error)) << c.name;
    // An empty fragment is found at position 0 of any message, so the cut connection is held only
    // to failing and to printing what it returned.
    EXPECT_NE(out.error.message.find(c.error), std::string::npos) << c.name << ": " << out.error.message;
    // Equality with the whole output, not a search in it, is what proves the message was printed
    // once.
    EXPECT_EQ(out.printed, out.error.message + "\n") << c.name;
    // Complete entries stay; a torn one never appears under its name.
    EXPECT_EQ(ScratchDir::List("gettedPads"),
              c.entryStays ? std::vector<std::string>{"Qm1.md"} : std::vector<std::string>{})
        << c.name;
    fsys::remove_all("gettedPads");
  }
}

TEST_F(GetTest, RetrievalDirectoryThatIsAFile) {
  // A regular file takes the name of the retrieval directory. The empty body served would
  // otherwise give "the node's answer holds no entry", so the expected message shows that the
  // blocked path is what gets reported.
  ScratchDir::Write("gettedPads", "in the way");
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", ""))}), fake::NodePort());
  Outcome out = RunGet("QmX");
  EXPECT_EQ(out.error.message, "stat gettedPads/QmX.md: not a directory");
  EXPECT_EQ(ScratchDir::Read("gettedPads"), "in the way");
}

TEST_F(GetTest, ContentPathsReachTheNodeWholeAndAreStoredUnderTheirLastSegment) {
  // The text is what the caller passes, arg the encoded form the node must receive, path where the
  // content must land, and entry the name inside the served archive, which must not affect that
  // path.
  struct Case {
    std::string text;
    std::string arg;
    std::string path;
    std::string entry = "entry";  // Kubo names the root entry by the last segment
  } cases[] = {
      {"QmFile", "QmFile", "gettedPads/QmFile.md"},
      {"/ipfs/QmDir/sub/file.txt", "%2Fipfs%2FQmDir%2Fsub%2Ffile.txt", "gettedPads/file.txt.md"},
      {"QmDir/sub/file.txt/", "%2Fipfs%2FQmDir%2Fsub%2Ffile.txt", "gettedPads/file.txt.md"},
      // js-ipfs names it by the whole path from the root.
      {"/ipfs/QmDir/sub/file.txt", "%2Fipfs%2FQmDir%2Fsub%2Ffile.txt", "gettedPads/file.txt.md", "QmDir/sub/file.txt"},
      {"QmDir/file.txt", "%2Fipfs%2FQmDir%2Ffile.txt", "gettedPads/file.txt.md", "QmDir/file.txt"},
  };
  for (const Case& c : cases) {
    std::string archive = fake::FileArchive(c.entry, "content of " + c.text);
    fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", archive))}), fake::NodePort());
    testing::internal::CaptureStdout();
    // Without a local name, Get derives one from the last segment and returns the resulting path.
    // A bare hash is sent as it is; a longer path is sent with /ipfs/ in front and without its
    // trailing slash.
    quillcast::GetResult result = quillcast::Get(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(result.error) << c.text << ": " << result.error.message;
    EXPECT_EQ(result.path, c.path);
    EXPECT_EQ(ScratchDir::Read(c.path), "content of " + c.text);
    EXPECT_EQ(node.requests().at(0).target, "/api/v0/get?arg=" + c.arg + "&encoding=json&stream-channels=true");
    // Four of the five cases store to gettedPads/file.txt.md, so each must start without the file
    // of the one before.
    fsys::remove_all("gettedPads");
  }
}

// A hash the user typed once named where the content went: "../escaped"
// stored ./escaped.md, beside gettedPads.
TEST_F(GetTest, NothingIsSentOrWrittenForATextThatWouldLeaveGettedPads) {
  // The node has a valid archive ready, so a text that slipped through would leave a file for the
  // last check to find.
  std::string archive = fake::FileArchive("escaped", "outside");
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/x-tar", archive))}), fake::NodePort());
  testing::internal::CaptureStdout();
  // Both arguments are bad here, and the error names the content path, not the local name.
  quillcast::Error asTheConsoleAsked = quillcast::Get("../escaped", "../escaped.md");
  quillcast::GetResult byPath = quillcast::Get("../escaped");
  // A good hash doesn't excuse the local name, which is checked as well.
  quillcast::Error byName = quillcast::Get("QmFile", "../escaped.md");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(asTheConsoleAsked.kind, quillcast::ErrorKind::kInvalidArgument);
  EXPECT_EQ(asTheConsoleAsked.message, "not a content path: ../escaped");
  EXPECT_EQ(byPath.error.message, "not a content path: ../escaped");
  EXPECT_EQ(byName.kind, quillcast::ErrorKind::kInvalidArgument);
  EXPECT_EQ(byName.message, "not a local name: ../escaped.md");
  // No connection was even accepted, so the refusal comes before the node is contacted.
  EXPECT_EQ(node.acceptedConnections(), 0u);
  // The scratch directory is still empty: neither escaped.md nor gettedPads itself was made.
  EXPECT_EQ(ScratchDir::List("."), std::vector<std::string>{});
}

}  // namespace
