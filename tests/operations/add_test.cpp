// Add against a fake pad server and a fake node on port 5001; runs in a
// private network namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <openssl/sha.h>
#include <gtest/gtest.h>

#include "fake_http.h"
#include "node_answers.h"
#include "quillcast/quillcast.h"
#include "scratch_dir.h"
#include "tls_pad_server.h"

namespace {

using fake::Header;

// Pairs what Add returned with what it wrote to stdout, since a failure shows up in both places
// and the tests compare the two.
struct Outcome {
  quillcast::AddResult result;
  std::string printed;
};

// Runs Add with default options. The capture has to start before Add is called and be collected
// straight after it, because googletest keeps one stdout capture open at a time. A test that calls
// the library directly must not wrap RunAdd in a capture of its own.
Outcome RunAdd(const std::string& link, const std::string& format) {
  testing::internal::CaptureStdout();
  Outcome out{quillcast::Add(link, format), ""};
  out.printed = testing::internal::GetCapturedStdout();
  return out;
}

class AddTest : public ::testing::Test {
 protected:
  // Built afresh for each test. The tests name files relatively, as in "addedPads/notes.md", and
  // take the absolute form from dir_.path(), so they rely on this directory being the working
  // directory while the test runs.
  ScratchDir dir_;
};

TEST_F(AddTest, PublishesTheExportAndSendsTheExactAddRequest) {
  // The two bytes C3 BC are one UTF-8 letter. Their presence in the local copy and in the
  // multipart body shows that the text passes through both without re-encoding.
  const std::string content = "# Notes\n\nsome text \xC3\xBC\n";
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/markdown", content))}));
  // The node has to sit on the one port NodePort() names, because Add is given no node address.
  // Two fake nodes therefore can't live at the same time, and tests that loop build theirs inside
  // the loop so that the port is free again for the next pass.
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmFirst"))}), fake::NodePort());
  Outcome out = RunAdd(pad.url("/p/notes"), "md");
  ASSERT_FALSE(out.result.error) << out.result.error.message;
  EXPECT_EQ(out.result.hash, "QmFirst");
  EXPECT_EQ(out.printed, "");

  ASSERT_EQ(pad.requests().size(), 1u);
  EXPECT_EQ(pad.requests()[0].target, "/p/notes/export/markdown");
  EXPECT_EQ(pad.requests()[0].method, "GET");
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), content);
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.md"});

  // Add may return once it has its answer, while the node is still finishing on its side. Waiting,
  // for up to five seconds, makes sure the recorded request is complete before its headers and
  // body are read.
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  fake::Request req = node.requests().at(0);
  // The query keys are in alphabetical order, and the comparison is on the whole string, so a
  // reordered or additional parameter fails here.
  EXPECT_EQ(req.target, "/api/v0/add?encoding=json&r=true&stream-channels=true");
  EXPECT_TRUE(req.chunked);
  std::string type = req.header("Content-Type").value_or("");
  // An assertion that stops the test, because the next line cuts the boundary out after the first
  // equals sign and would give nonsense for a header of another shape.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(req.header("Content-Disposition"), "form-data; name=\"files\"");
  EXPECT_EQ(req.header("Connection"), "close");
  std::string abspath = (dir_.path() / "addedPads/notes.md").string();
  // The whole body is compared byte for byte: an opening delimiter, three part headers, an empty
  // line, the unchanged content, and the closing delimiter with its two extra dashes. Abspath
  // carries the absolute path of the local copy, while filename is just its last piece.
  EXPECT_EQ(req.body, "--" + boundary + "\r\nAbspath: " + abspath +
                          "\r\nContent-Disposition: file; filename=\"notes.md\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          content + "\r\n--" + boundary + "--\r\n");
}

// Checks how link and format turn into three names. The format "md" becomes "markdown" in the
// export path but stays "md" in the file name; the other formats are the same in both. The link
// "/p/" has an empty last piece, so the export path gets a double slash and the copy is called
// ".md".
TEST_F(AddTest, ExportNamesAndLocalCopyNames) {
  struct Case {
    std::string path, format, exportPath, localCopy, partName;
  } cases[] = {
      {"/p/notes", "txt", "/p/notes/export/txt", "addedPads/notes.txt", "notes.txt"},
      {"/p/notes", "html", "/p/notes/export/html", "addedPads/notes.html", "notes.html"},
      {"/p/notes", "pdf", "/p/notes/export/pdf", "addedPads/notes.pdf", "notes.pdf"},
      {"/p/notes", "odt", "/p/notes/export/odt", "addedPads/notes.odt", "notes.odt"},
      {"/p/", "md", "/p//export/markdown", "addedPads/.md", ".md"},
  };
  for (const auto& c : cases) {
    // Both servers live for a single pass, so at(0) below is the request of the current case and
    // not one left from an earlier case.
    fake::Server pad(fake::Always({fake::Send(fake::Response(200, "application/octet-stream", "bytes"))}));
    fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmX"))}), fake::NodePort());
    Outcome out = RunAdd(pad.url(c.path), c.format);
    ASSERT_FALSE(out.result.error) << c.path << " " << c.format << ": " << out.result.error.message;
    EXPECT_EQ(pad.requests().at(0).target, c.exportPath);
    EXPECT_EQ(ScratchDir::Read(c.localCopy), "bytes") << c.localCopy;
    ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
    EXPECT_NE(node.requests().at(0).body.find("filename=\"" + c.partName + "\""), std::string::npos);
  }
}

TEST_F(AddTest, PartNameIsEscapedAsAQueryComponent) {
  // A pad server may route any path; the pad name is the link's last piece.
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmX"))}), fake::NodePort());
  // The last piece is taken as written, without decoding it first. In "my+pad%2B1" the plus
  // becomes %2B and the percent sign becomes %25, so the existing "%2B" turns into "%252B" and the
  // part name is "my%2Bpad%252B1.md".
  Outcome out = RunAdd(pad.url("/p/my+pad%2B1"), "md");
  ASSERT_FALSE(out.result.error) << out.result.error.message;
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  EXPECT_NE(node.requests().at(0).body.find("filename=\"my%2Bpad%252B1.md\""), std::string::npos);
}

TEST_F(AddTest, CidVersionOneIsAskedForInTheAddRequestAndNothingElseIsTaken) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("bafkreiX"))}), fake::NodePort());
  quillcast::Options options;
  options.cidVersion = 1;
  // Calls the library directly because RunAdd has no way to pass options. The new parameter sorts
  // ahead of "encoding" in the expected query.
  quillcast::AddResult added = quillcast::Add(pad.url("/p/notes"), "txt", options);
  ASSERT_FALSE(added.error) << added.error.message;
  EXPECT_EQ(added.hash, "bafkreiX");
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  EXPECT_EQ(node.requests().at(0).target, "/api/v0/add?cid-version=1&encoding=json&r=true&stream-channels=true");

  // The values just outside the accepted range on either side. This refusal is returned but not
  // printed, even though printFailures is left at its default.
  for (int version : {-1, 2}) {
    options.cidVersion = version;
    testing::internal::CaptureStdout();
    added = quillcast::Add(pad.url("/p/other"), "txt", options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(added.error.kind, quillcast::ErrorKind::kInvalidArgument) << version;
    EXPECT_EQ(added.error.message, "the CID version is neither 0 nor 1");
  }
  // Both servers still count the single request of the successful add, so the two refusals came
  // before any download. The pad name "other" differs from "notes" so that a copy written by
  // mistake would show in the listing.
  EXPECT_EQ(pad.requests().size(), 1u);
  EXPECT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.txt"});
}

// Formats are matched exactly: upper case, a leading space, a trailing carriage return and the
// empty string are each refused. The link points at a port where nothing listens, so an attempted
// download would show as a "GET ..." error instead of this message. Unlike a refused link, a
// refused format prints nothing.
TEST_F(AddTest, InvalidFormatFailsSilentlyBeforeAnything) {
  for (const char* format : {"MD", " txt", "txt\r", "", "doc"}) {
    Outcome out = RunAdd("http://127.0.0.1:1/p/x", format);
    EXPECT_EQ(out.result.error.message, "No valid extension");
    EXPECT_EQ(out.printed, "");
    EXPECT_FALSE(std::filesystem::exists("addedPads"));
  }
}

TEST_F(AddTest, ALinkThatIsNoWebLinkIsRefusedBeforeAnything) {
  // The list covers an empty link, other schemes, a missing scheme and a single slash after
  // "http:". In the file link, the trailing # would turn the appended "/export/markdown" into a
  // fragment, leaving a plain local path to be read.
  for (const char* link : {"", "ftp://host/p/x", "file:///etc/passwd#", "pads.example/p/x", "http:/pads.example/p/x"}) {
    Outcome out = RunAdd(link, "md");
    EXPECT_EQ(out.result.error.kind, quillcast::ErrorKind::kInvalidArgument) << link;
    EXPECT_EQ(out.result.error.message, "the pad link must begin with http:// or https://");
    EXPECT_EQ(out.printed, out.result.error.message + "\n");
    EXPECT_FALSE(std::filesystem::exists("addedPads"));
  }
}

TEST_F(AddTest, DownloadFailuresArePrintedAndLeaveTheDirectory) {
  // Nothing listens on port 1, so the connection fails at once. Here and below, rfind(prefix, 0)
  // == 0 means "starts with"; the rest of the message is the cause of the failed connection, whose
  // wording the test leaves open.
  Outcome refused = RunAdd("http://127.0.0.1:1/p/x", "md");
  EXPECT_EQ(refused.result.error.message.rfind("GET http://127.0.0.1:1/p/x/export/markdown: ", 0), 0u);
  EXPECT_EQ(refused.printed, refused.result.error.message + "\n");
  // The directory is made even though the download fails, and it is empty, so no partial or
  // temporary file stays behind.
  EXPECT_TRUE(std::filesystem::is_directory("addedPads"));
  EXPECT_TRUE(ScratchDir::List("addedPads").empty());
}

// A failure status of the pad server's final answer fails the publish before
// anything is written: with "addedPads" a file, opening the local copy
// first would fail with "not a directory" instead.
TEST_F(AddTest, FailureStatusFailsThePublishAndKeepsTheLocalCopy) {
  // One server plays every pad of the table, chosen by path. The last return serves the pad
  // "hostile": its status line carries an escape sequence that could set a terminal's title, which
  // tests that such text is cleaned before printing.
  fake::Server pad([](const fake::Request& req) {
    std::string path = req.path();
    if (path == "/p/gone/export/txt") return fake::Script{fake::Send(fake::Response(404, "text/html", "<h1>no such pad</h1>"))};
    if (path == "/p/notes/export/markdown") return fake::Script{fake::Send(fake::Response(404, "text/html", "<h1>?</h1>"))};
    if (path == "/p/moved/export/txt") return fake::Script{fake::Send(fake::Redirect("/p/broken/export/txt"))};
    if (path == "/p/broken/export/txt") return fake::Script{fake::Send(fake::Response(500, "text/plain", "oops"))};
    // A status line without a reason phrase. The expected cause is the bare "503", so no standard
    // phrase is filled in for it.
    if (path == "/p/bare/export/txt") return fake::Script{fake::Send("HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n")};
    return fake::Script{fake::Send("HTTP/1.1 403 \x1b]0;owned\x07\r\nContent-Length: 0\r\n\r\n")};
  });
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmNever"))}), fake::NodePort());
  // Expected just for a 404 on the markdown export. The pad "gone" also answers 404, but for txt,
  // and gets no hint.
  const std::string hint = " (this pad server has no markdown export; try txt or html)";
  struct Case {
    std::string pad, format, cause;
  } cases[] = {
      {"gone", "txt", "404 Not Found"},
      {"notes", "md", "404 Not Found" + hint},
      {"moved", "txt", "500 Internal Server Error"},
      {"bare", "txt", "503"},
      {"hostile", "txt", "403 \x1b]0;owned\x07"},
  };
  // Each case runs with "addedPads" as a directory holding an older copy and then as a plain file.
  // The second layout shows the order of steps: the status must be judged before the local copy is
  // opened, or the error would be about the directory.
  for (bool directoryIsAFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pad + (directoryIsAFile ? ", addedPads a file" : ""));
      // The previous pass may have left "addedPads" as a file or as a directory, so it is cleared
      // before either layout is set up.
      std::filesystem::remove_all("addedPads");
      const std::string copy = "addedPads/" + c.pad + "." + c.format;
      if (directoryIsAFile) {
        ScratchDir::Write("addedPads", "previous");
      } else {
        std::filesystem::create_directory("addedPads");
        ScratchDir::Write(copy, "previous");
      }
      Outcome out = RunAdd(pad.url("/p/" + c.pad), c.format);
      const std::string exportName = c.format == "md" ? "markdown" : c.format;
      // The message names the URL first asked for together with the status of the last answer. For
      // "moved" that means the moved URL with the 500 that came from "/p/broken".
      EXPECT_EQ(out.result.error.message, "GET " + pad.url("/p/" + c.pad + "/export/" + exportName) + ": " + c.cause);
      EXPECT_EQ(out.result.error.kind, quillcast::ErrorKind::kPadServer);
      EXPECT_EQ(out.result.hash, "");
      // The returned error keeps the server's bytes as they came; TerminalSafe is applied to the
      // printed line. Comparing the two directly would fail for "hostile".
      EXPECT_EQ(out.printed, quillcast::TerminalSafe(out.result.error.message) + "\n");
      EXPECT_EQ(ScratchDir::Read(directoryIsAFile ? "addedPads" : copy), "previous");
      if (!directoryIsAFile) {
        EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{c.pad + "." + c.format});
      }
    }
  }
  EXPECT_EQ(node.requests().size(), 0u) << "a failure status is never published";
}

TEST_F(AddTest, GzipIsUndoneAndStrayBytesAfterItAreNamed) {
  // Gzip data may consist of several members in a row, which decode to their joined contents. A
  // decoder that stops at the end of the first would store "first member, " and report success.
  const std::string twoMembers = fake::Gzip("first member, ") + fake::Gzip("second member\n");
  // The handler captures twoMembers by reference, so the string has to be declared before the
  // server and outlive it.
  fake::Server pad([&](const fake::Request& req) {
    if (req.path() == "/p/members/export/txt") {
      return fake::Script{fake::Send(fake::Response(200, "text/plain", twoMembers, {{"Content-Encoding", "gzip"}}))};
    }
    if (req.path() == "/p/stray/export/txt") {
      return fake::Script{
          fake::Send(fake::Response(200, "text/plain", fake::Gzip("text\n") + "\n", {{"Content-Encoding", "gzip"}}))};
    }
    return fake::Script{fake::Send(fake::GzipResponse(200, "text/plain", "unzipped text\n"))};
  });
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmZip"))}), fake::NodePort());
  Outcome zipped = RunAdd(pad.url("/p/zipped"), "txt");
  ASSERT_FALSE(zipped.result.error) << zipped.result.error.message;
  EXPECT_EQ(ScratchDir::Read("addedPads/zipped.txt"), "unzipped text\n");
  // The server compresses regardless of what was asked, so the request is checked separately for
  // offering gzip.
  EXPECT_NE(pad.requests().at(0).header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);

  Outcome members = RunAdd(pad.url("/p/members"), "txt");
  ASSERT_FALSE(members.result.error) << members.result.error.message;
  EXPECT_EQ(ScratchDir::Read("addedPads/members.txt"), "first member, second member\n");

  Outcome stray = RunAdd(pad.url("/p/stray"), "txt");
  EXPECT_EQ(stray.result.error.message, "GET " + pad.url("/p/stray/export/txt") + ": stray bytes after the gzip data");
  EXPECT_EQ(stray.result.error.kind, quillcast::ErrorKind::kBrokenAnswer);
  // The text before the stray line feed decodes without trouble, yet no copy is kept: the answer
  // counts as broken as a whole.
  EXPECT_FALSE(std::filesystem::exists("addedPads/stray.txt"));
}

TEST_F(AddTest, FollowsTenRedirectsButNotEleven) {
  fake::Server pad([](const fake::Request& req) {
    // /r/<n>/export/txt redirects to /r/<n-1>/export/txt; /r/0 answers.
    std::string path = req.path();
    // Skipping three characters drops "/r/", and atoi stops at the next slash, so
    // "/r/10/export/txt" gives 10. From there the redirects run 10 to 9 and on down to 0, exactly
    // ten; starting at 11 takes one more than is followed.
    int n = std::atoi(path.substr(3).c_str());
    if (n == 0) return fake::Script{fake::Send(fake::Response(200, "text/plain", "arrived"))};
    return fake::Script{fake::Send(fake::Redirect("/r/" + std::to_string(n - 1) + "/export/txt"))};
  });
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmR"))}), fake::NodePort());
  Outcome ten = RunAdd(pad.url("/r/10"), "txt");
  ASSERT_FALSE(ten.result.error) << ten.result.error.message;
  EXPECT_EQ(ScratchDir::Read("addedPads/10.txt"), "arrived");

  Outcome eleven = RunAdd(pad.url("/r/11"), "txt");
  EXPECT_TRUE(static_cast<bool>(eleven.result.error));
  EXPECT_EQ(eleven.printed, eleven.result.error.message + "\n") << "no answer was obtained: a line of its own";
  const std::string tail = "stopped after 10 redirects";
  // Guards the subtraction below. The sizes are unsigned, so a message shorter than the tail would
  // wrap around and make substr throw instead of failing the comparison.
  ASSERT_GE(eleven.result.error.message.size(), tail.size());
  EXPECT_EQ(eleven.result.error.message.substr(eleven.result.error.message.size() - tail.size()), tail);
  EXPECT_FALSE(std::filesystem::exists("addedPads/11.txt"));

  // The pad server itself answers, but its redirect leads to a port where nothing listens. The
  // failure of that second step is reported as the failure of the download.
  fake::Server dead(fake::Always({fake::Send(fake::Redirect("http://127.0.0.1:1/p/x/export/txt"))}));
  Outcome nowhere = RunAdd(dead.url("/p/x"), "txt");
  EXPECT_TRUE(static_cast<bool>(nowhere.result.error));
  EXPECT_EQ(nowhere.printed, nowhere.result.error.message + "\n");
}

TEST_F(AddTest, CutDownloadKeepsThePreviousCopyWhole) {
  std::filesystem::create_directory("addedPads");
  ScratchDir::Write("addedPads/notes.md", "previous good copy");
  // The header promises 100000 bytes and 5000 arrive before the connection ends, once by an
  // orderly close and once by a reset. Both must count as failures; taking the early end as the
  // end of the text would replace the good copy with a cut one.
  for (auto ending : {fake::Close(), fake::Reset()}) {
    fake::Server pad(fake::Always(
        {fake::Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'n')), ending}));
    Outcome out = RunAdd(pad.url("/p/notes"), "md");
    ASSERT_TRUE(static_cast<bool>(out.result.error));
    EXPECT_EQ(out.printed, out.result.error.message) << "a failed body read is printed without a line feed";
    EXPECT_EQ(ScratchDir::Read("addedPads/notes.md"), "previous good copy");
    // The listing shows that no second file, such as a partly written one, is left beside the old
    // copy.
    EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.md"});
  }
}

TEST_F(AddTest, UnwritableLocalDirectoryIsAWriteFailure) {
  ScratchDir::Write("addedPads", "a file where the directory should be");
  // The pad answers with success so that Add gets as far as writing. No fake node is needed,
  // because the run ends when the local copy can't be opened.
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  Outcome out = RunAdd(pad.url("/p/notes"), "txt");
  EXPECT_EQ(out.result.error.message, "open addedPads/notes.txt: not a directory");
  EXPECT_EQ(out.printed, out.result.error.message + "\n");
}

TEST_F(AddTest, NodeAnswersAndFailures) {
  // Each row gives the node's script and what Add should make of it. An answer is a run of JSON
  // values, possibly with nothing between them; the last Hash counts, and a later error value
  // discards the hashes before it. Key types matter: a Code that is a string and a Message that is
  // an object don't make an error. The chunked row splits the key "Hash" across two chunks, so
  // values must be parsed across chunk borders.
  struct Case {
    std::string name;
    fake::Script script;
    std::string hash;
    // Text to be found somewhere in the message; empty means the add must succeed. In the table,
    // "\xc2\x9b" and "2J" are separate literals because a hex escape takes every hex digit that
    // follows, and the 2 would otherwise be read as part of it.
    std::string error;
  } cases[] = {
      {"two values, last hash wins",
       {fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmA"}{"Name":"x","Hash":"QmB"})"))}, "QmB", ""},
      {"chunked stream",
       {fake::Send(fake::ChunkedResponse(200, "application/json", {"{\"Ha", "sh\":\"QmC\"}\n"}))}, "QmC", ""},
      {"empty 200", {fake::Send(fake::Response(200, "application/json", ""))}, "", "no results received"},
      {"value without hash", {fake::Send(fake::Response(200, "application/json", R"({"Bytes":5})"))}, "",
       "no results received"},
      {"a hash beside an error-like key of another type",
       {fake::Send(fake::Response(200, "application/json",
                                  R"({"Hash":"QmGood","Code":"n/a"}{"Type":1,"Hash":"QmBest","Message":{"a":[1]}})"))},
       "QmBest", ""},
      {"error value in the stream",
       {fake::Send(fake::Response(200, "application/json",
                                  R"({"Hash":"QmA"}{"Message":"disk full","Code":0,"Type":"error"})"))},
       "", "add: disk full"},
      {"500 json", {fake::Send(fake::Response(500, "application/json", R"({"Message":"T","Code":0})"))}, "", "add: T"},
      {"404", {fake::Send(fake::Response(404, "text/plain", "404 page not found"))}, "", "add: command not found"},
      {"malformed", {fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmA"}{"Hash)"))}, "",
       "parse error"},
      {"cut after headers", {fake::Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"Hash\":"), fake::Close()},
       "", "POST"},
      {"hostile message", {fake::Send(fake::Response(500, "text/plain", "\x1b]0;pwned\x07"))}, "",
       "add: \x1b]0;pwned\x07"},
      {"hostile bytes quoted by a decoding error",
       {fake::Send(fake::Response(200, "application/json", "{\"Hash\": \"\xc2\x9b" "2J\x1b[31m\x7f\x01"))}, "",
       "\xc2\x9b" "2J"},
  };
  for (auto& c : cases) {
    fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "pad text"))}));
    fake::Server node(fake::Always(c.script), fake::NodePort());
    Outcome out = RunAdd(pad.url("/p/notes"), "txt");
    EXPECT_EQ(out.result.hash, c.hash) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(out.result.error) << c.name << ": " << out.result.error.message;
      EXPECT_EQ(out.printed, "") << c.name;
    } else {
      // The error holds the peer's bytes as sent; they are made safe where
      // they are printed.
      EXPECT_NE(out.result.error.message.find(c.error), std::string::npos) << c.name << ": " << out.result.error.message;
      // The line feed is expected here for every failure, including the answer cut after its
      // headers. That differs from a cut download, which is printed without one.
      EXPECT_EQ(out.printed, quillcast::TerminalSafe(out.result.error.message) + "\n") << c.name;
    }
    // The copy is written before the node is asked, so it is there whatever the node answers.
    EXPECT_EQ(ScratchDir::Read("addedPads/notes.txt"), "pad text") << "the local copy stays: " << c.name;
    // Escape, the UTF-8 form of U+009B (the one-character control sequence introducer) and delete.
    // None may reach the terminal raw, whether the node sent it as an error text or a parse error
    // quoted it.
    for (const char* raw : {"\x1b", "\xc2\x9b", "\x7f"}) {
      EXPECT_EQ(out.printed.find(raw), std::string::npos) << c.name << " printed a control character raw";
    }
  }
}

TEST_F(AddTest, NoNodeIsReportedOnceWithTheLocalCopyKept) {
  // No fake node is started, so nothing answers on port 5001. The message is checked at its start
  // and its end; the system's own wording in between is left open.
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "kept"))}));
  Outcome out = RunAdd(pad.url("/p/notes"), "txt");
  EXPECT_EQ(out.result.error.message.rfind(
                "POST http://127.0.0.1:5001/api/v0/add?encoding=json&r=true&stream-channels=true: ", 0),
            0u)
      << out.result.error.message;
  const std::string hint = "; no IPFS node answered at 127.0.0.1:5001 (start one with `ipfs daemon`)";
  ASSERT_GE(out.result.error.message.size(), hint.size());
  EXPECT_EQ(out.result.error.message.substr(out.result.error.message.size() - hint.size()), hint);
  // Equality with a single copy of the message is what shows that the failure is printed once, not
  // again by another layer.
  EXPECT_EQ(out.printed, out.result.error.message + "\n");
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.txt"), "kept");
}

TEST_F(AddTest, DownloadHonoursProxiesButNodeRequestsNever) {
  fake::Server proxy(fake::Always({fake::Send(fake::Response(200, "text/plain", "via proxy"))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmP"))}), fake::NodePort());
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    // Set for one call and removed before the assertion, since a failing ASSERT returns from the
    // test and would leave the variable to steer later tests in the same process. The host
    // pads.example has no server here, so the download can succeed through the proxy alone.
    setenv(variable, proxy.url("").c_str(), 1);
    Outcome out = RunAdd("http://pads.example/p/notes", "txt");
    unsetenv(variable);
    ASSERT_FALSE(out.result.error) << variable << ": " << out.result.error.message;
    EXPECT_EQ(ScratchDir::Read("addedPads/notes.txt"), "via proxy");
  }
  // Two passes make two downloads. If the POST requests also went through the proxy, it would have
  // seen four.
  ASSERT_EQ(proxy.requests().size(), 2u) << "node requests must not go through the proxy";
  // A request to an http proxy carries the full URL as its target, not just the path. That is what
  // tells a proxied download from a direct one.
  EXPECT_EQ(proxy.requests()[0].target, "http://pads.example/p/notes/export/txt");
  EXPECT_EQ(node.requests().size(), 2u);
}

// Through an https proxy the proxy's "200 Connection established" comes
// first; what fails after the tunnel is up is still no answer from the pad
// server: printed on a line of its own, and no local copy begun (with
// "addedPads" a file, beginning one would fail with "not a directory").
TEST_F(AddTest, FailuresBehindAnHttpsProxyTunnelAreNoAnswer) {
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    const char* name;
    // What the proxy plays after accepting the connection. In the first row a plain HTTP 200
    // arrives where a TLS handshake is due and must not be taken for the pad's answer. In the
    // second, the pause gives the client time to read the greeting before the reset.
    fake::Script script;
  } cases[] = {
      {"no TLS behind the tunnel", {fake::Send(established + fake::Response(200, "text/plain", "plain"))}},
      {"reset after the tunnel", {fake::Send(established), fake::Sleep(100), fake::Reset()}},
      {"closed after the tunnel", {fake::Send(established), fake::Close()}},
  };
  for (bool directoryIsAFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (directoryIsAFile ? ", addedPads a file" : ""));
      std::filesystem::remove_all("addedPads");
      // The other layout starts with no "addedPads" at all, so the empty directory checked at the
      // end is one that Add made.
      if (directoryIsAFile) ScratchDir::Write("addedPads", "previous");
      fake::Server proxy(fake::Always(c.script));
      setenv("https_proxy", proxy.url("").c_str(), 1);
      Outcome out = RunAdd("https://pads.example/p/notes", "txt");
      unsetenv("https_proxy");
      ASSERT_EQ(proxy.requests().size(), 1u);
      EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
      // The link names no port, so the tunnel is asked for at 443, the default for https.
      EXPECT_EQ(proxy.requests()[0].target, "pads.example:443");
      EXPECT_EQ(out.result.error.kind, quillcast::ErrorKind::kNoAnswer) << out.result.error.message;
      EXPECT_EQ(out.result.error.message.rfind("GET https://pads.example/p/notes/export/txt: ", 0), 0u)
          << out.result.error.message;
      EXPECT_EQ(out.printed, out.result.error.message + "\n");
      if (!directoryIsAFile) {
        // The directory may exist after such a failure, but nothing may have been put in it.
        EXPECT_TRUE(ScratchDir::List("addedPads").empty());
      }
    }
  }
}

// A pad server behind an https proxy whose tunnel works: ten redirects are
// followed, the eleventh is no answer, however the proxy greeted the tunnel.
TEST_F(AddTest, EleventhRedirectBehindAnHttpsProxyTunnelIsNoAnswer) {
  fake::TlsPadServer server("pads.example");
  // A server that can't be set up, or a certificate that can't be made trusted, skips the test
  // instead of failing it: without either, the redirect count behind the tunnel can't be tested.
  if (!server.failed().empty()) GTEST_SKIP() << server.failed();
  if (std::string refused = server.Trust(); !refused.empty()) GTEST_SKIP() << refused;
  const int port = server.port();

  // After its greeting the proxy passes bytes on to the local TLS server. The client still checks
  // the certificate against pads.example, the name in the link, which is why the server was
  // created with that name.
  fake::Server proxy(fake::Always(
      {fake::Send("HTTP/1.1 200 Connection established\r\n\r\n"), fake::Relay(static_cast<std::uint16_t>(port))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmTen"))}), fake::NodePort());
  setenv("https_proxy", proxy.url("").c_str(), 1);
  Outcome ten = RunAdd("https://pads.example/r/10", "txt");
  Outcome eleven = RunAdd("https://pads.example/r/11", "txt");
  unsetenv("https_proxy");

  EXPECT_FALSE(ten.result.error) << ten.result.error.message;
  EXPECT_EQ(ScratchDir::Read("addedPads/10.txt"), "arrived");
  EXPECT_EQ(eleven.result.error.kind, quillcast::ErrorKind::kNoAnswer) << eleven.result.error.message;
  // The URL is the one first asked for, not the place where following stopped.
  EXPECT_EQ(eleven.result.error.message, "GET https://pads.example/r/11/export/txt: stopped after 10 redirects");
  EXPECT_EQ(eleven.printed, eleven.result.error.message + "\n");
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"10.txt"});
}

// An interrupt asked for before the call is not forgotten when it begins;
// only ClearInterrupt() withdraws it.
TEST_F(AddTest, InterruptBeforeTheCallStaysInForce) {
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", "x"))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmAfter"))}), fake::NodePort());
  // The request to stop is state shared by the whole process, not tied to a call. Until
  // ClearInterrupt() runs, it would also end the adds of later tests.
  quillcast::Interrupt();
  Outcome early = RunAdd(pad.url("/p/notes"), "txt");
  // These checks are EXPECT and not ASSERT, so a mismatch still lets the test reach
  // ClearInterrupt().
  EXPECT_EQ(early.result.error.kind, quillcast::ErrorKind::kInterrupted);
  EXPECT_EQ(early.result.error.message, "interrupted");
  EXPECT_EQ(early.printed, "interrupted\n");
  quillcast::ClearInterrupt();
  Outcome later = RunAdd(pad.url("/p/notes"), "txt");
  EXPECT_FALSE(later.result.error) << later.result.error.message;
  EXPECT_EQ(later.result.hash, "QmAfter");
}

// An https pad server whose certificate no trusted root signed must not be
// believed.
TEST_F(AddTest, HttpsCertificatesAreVerified) {
  // The certificate carries the name used in the link, and Trust() is not called. The missing
  // trust is thus what has to fail the download, not a wrong host name.
  fake::TlsPadServer server("localhost");
  ASSERT_EQ(server.failed(), "");
  Outcome out = RunAdd("https://localhost:" + std::to_string(server.port()) + "/r/0", "txt");
  EXPECT_TRUE(static_cast<bool>(out.result.error));
  EXPECT_NE(out.result.error.message.find("certificate"), std::string::npos) << out.result.error.message;
  EXPECT_TRUE(ScratchDir::List("addedPads").empty());
}

// Add in its two halves: the download alone touches neither disk nor node,
// and publishing given bytes sends what Add sends for the same download.
TEST_F(AddTest, TheExportAloneAndGivenBytesPublished) {
  const std::string content = "# Notes\n\nsome text \xC3\xBC\n";
  fake::Server pad(fake::Always({fake::Send(fake::GzipResponse(200, "text/markdown", content))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmGiven"))}), fake::NodePort());
  quillcast::Options options;
  // The pad answers with gzip, and the result must already be the decoded text. The absent
  // directory and the node's zero connections then show that this half has no effect beyond the
  // download.
  quillcast::ExportResult got = quillcast::DownloadExport(pad.url("/p/notes"), "md", options);
  ASSERT_FALSE(got.error) << got.error.message;
  EXPECT_EQ(got.bytes, content);
  EXPECT_EQ(pad.requests().at(0).target, "/p/notes/export/markdown");
  EXPECT_FALSE(std::filesystem::exists("addedPads"));
  EXPECT_EQ(node.acceptedConnections(), 0u);

  quillcast::AddResult added = quillcast::AddExport(pad.url("/p/notes"), "md", got.bytes, options);
  ASSERT_FALSE(added.error) << added.error.message;
  EXPECT_EQ(added.hash, "QmGiven");
  EXPECT_EQ(ScratchDir::Read(quillcast::LocalCopyPath(pad.url("/p/notes"), "md")), content);
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.md"});
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));
  fake::Request req = node.requests().at(0);
  EXPECT_EQ(req.target, "/api/v0/add?encoding=json&r=true&stream-channels=true");
  // The prefix "multipart/form-data; boundary=" is 30 characters long. With a missing header the
  // string is empty and substr throws, which ends the test as a failure.
  std::string boundary = req.header("Content-Type").value_or("").substr(30);
  EXPECT_EQ(req.body, "--" + boundary + "\r\nAbspath: " + (dir_.path() / "addedPads/notes.md").string() +
                          "\r\nContent-Disposition: file; filename=\"notes.md\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          content + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(pad.requests().size(), 1u) << "publishing given bytes downloads nothing";

  // Where Add keeps each link's copy.
  EXPECT_EQ(quillcast::LocalCopyPath("http://pad/p/notes", "txt"), "addedPads/notes.txt");
  // The path comes from the text after the last slash and the format alone. A bare name works too,
  // although Add would refuse it as a link.
  EXPECT_EQ(quillcast::LocalCopyPath("notes", "md"), "addedPads/notes.md");
  EXPECT_EQ(quillcast::LocalCopyPath("http://pad/p/", "md"), "addedPads/.md");
}

TEST_F(AddTest, TheHalvesFailAsAddFails) {
  fake::Server missing(fake::Always({fake::Send(fake::Response(404, "text/html", "<h1>no</h1>"))}));
  const std::string link = missing.url("/p/notes");
  quillcast::Options options;
  // Captured by hand because RunAdd covers Add alone. DownloadExport prints its failure itself, in
  // the same form as Add does.
  testing::internal::CaptureStdout();
  quillcast::ExportResult got = quillcast::DownloadExport(link, "md", options);
  std::string printed = testing::internal::GetCapturedStdout();
  const std::string expected =
      "GET " + link + "/export/markdown: 404 Not Found (this pad server has no markdown export; try txt or html)";
  EXPECT_EQ(got.error.kind, quillcast::ErrorKind::kPadServer);
  EXPECT_EQ(got.error.message, expected);
  EXPECT_EQ(printed, expected + "\n");
  EXPECT_EQ(got.bytes, "");

  EXPECT_EQ(quillcast::DownloadExport(link, "MD", options).error.message, "No valid extension");
  EXPECT_EQ(quillcast::AddExport(link, "MD", "x", options).error.message, "No valid extension");
  EXPECT_FALSE(std::filesystem::exists("addedPads"));
  // Still one request: the two calls with the format "MD" were refused before any connection.
  EXPECT_EQ(missing.requests().size(), 1u);

  // A node that refuses the add leaves the copy replaced, as Add does.
  fake::Server node(fake::Always({fake::Send(fake::Response(500, "application/json", R"({"Message":"full"})"))}),
                    fake::NodePort());
  // The following call runs without a capture, so printing is turned off to keep the test's own
  // output clear. The error is still returned in the result.
  options.printFailures = false;
  // The link serves just to name the copy here. Its server would answer 404, but given bytes need
  // no download.
  quillcast::AddResult added = quillcast::AddExport(link, "txt", "new bytes", options);
  EXPECT_EQ(added.error.message, "add: full");
  EXPECT_EQ(added.hash, "");
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.txt"), "new bytes");
}

// What DownloadExport holds is bounded: 64 MiB come whole, a byte more is
// refused once it comes.
TEST_F(AddTest, TheExportInMemoryIsAtMost64MiB) {
  // 64 shifted left by 20 is 67108864 bytes. The cases are exactly that size and one byte more, so
  // an off-by-one in the comparison fails one of them.
  const std::size_t limit = std::size_t{64} << 20;
  struct Case {
    std::size_t size;
    bool taken;
  } cases[] = {{limit, true}, {limit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", std::string(c.size, 'x')))}));
    quillcast::Options options;
    options.printFailures = false;
    quillcast::ExportResult got = quillcast::DownloadExport(pad.url("/p/big"), "txt", options);
    if (c.taken) {
      EXPECT_FALSE(got.error) << got.error.message;
      EXPECT_EQ(got.bytes.size(), c.size);
    } else {
      EXPECT_EQ(got.error.message, "GET " + pad.url("/p/big/export/txt") + ": the export is larger than 64 MiB");
      EXPECT_EQ(got.error.kind, quillcast::ErrorKind::kBrokenAnswer);
      // What was received up to the limit is dropped, so a caller can't mistake a cut export for a
      // whole one.
      EXPECT_EQ(got.bytes, "");
    }
  }
}

// Publishing only what changed: the export goes to disk, and its SHA-256 is
// compared with the one given; the same bytes leave the local copy as it was
// and send nothing to the node, other bytes are published as Add publishes.
TEST_F(AddTest, AnExportIsPublishedWhenItsDigestDiffers) {
  const std::string content = "same text\n";
  fake::Server pad(fake::Always({fake::Send(fake::GzipResponse(200, "text/plain", content))}));
  fake::Server node(fake::Always({fake::Send(fake::AddAnswer("QmChanged"))}), fake::NodePort());
  const std::string link = pad.url("/p/notes");
  quillcast::Options options;
  // With no copy on disk there is no digest, which is told apart from any real digest by being
  // nullopt.
  EXPECT_EQ(quillcast::LocalCopyDigest(link, "txt"), std::nullopt);

  // Without a digest to compare with, the export counts as changed and is published.
  quillcast::ChangedExportResult first = quillcast::AddIfChanged(link, "txt", std::nullopt, options);
  ASSERT_FALSE(first.error) << first.error.message;
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.hash, "QmChanged");
  EXPECT_EQ(first.size, content.size());
  // Computed here over the plain text, apart from the library. The server sends gzip, so a digest
  // or size taken from the compressed bytes would not match.
  quillcast::ExportDigest digest;
  ::SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest.data());
  EXPECT_EQ(first.digest, digest);
  EXPECT_EQ(ScratchDir::Read("addedPads/notes.txt"), content);
  EXPECT_EQ(quillcast::LocalCopyDigest(link, "txt"), first.digest);
  ASSERT_TRUE(node.waitForFinished(1, std::chrono::seconds(5)));

  // Two ways of touching the copy are watched. Replacing the file by renaming another over it
  // changes the inode number, and rewriting it in place changes the modification time.
  struct stat before;
  ASSERT_EQ(::stat("addedPads/notes.txt", &before), 0);
  quillcast::ChangedExportResult same = quillcast::AddIfChanged(link, "txt", first.digest, options);
  ASSERT_FALSE(same.error) << same.error.message;
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.hash, "");
  EXPECT_EQ(same.digest, first.digest);
  struct stat after;
  ASSERT_EQ(::stat("addedPads/notes.txt", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The new export went to disk for the comparison, so this also shows that it was removed again
  // once it proved to be the same.
  EXPECT_EQ(ScratchDir::List("addedPads"), std::vector<std::string>{"notes.txt"});
  // Counts connections and not requests: an unchanged export must not even open one to the node.
  // The one counted belongs to the first add.
  EXPECT_EQ(node.acceptedConnections(), 1u);

  quillcast::ExportDigest other = first.digest;
  // Flipping one bit is enough to make the digests differ. The pad's text and the copy on disk are
  // still the same, so publishing now shows that the comparison uses the digest passed in, not the
  // local file.
  other[0] ^= 1;
  quillcast::ChangedExportResult changed = quillcast::AddIfChanged(link, "txt", other, options);
  ASSERT_FALSE(changed.error) << changed.error.message;
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.hash, "QmChanged");
  ASSERT_TRUE(node.waitForFinished(2, std::chrono::seconds(5)));
  EXPECT_EQ(node.requests().size(), 2u);
  // Each of the three calls downloads, the unchanged one too, since the digest can't be known
  // before the bytes have come.
  EXPECT_EQ(pad.requests().size(), 3u);
}

}  // namespace
