// The progress reports Add and Get give through Options::progress, against
// a fake pad server and a fake node on port 5001; runs in a private network
// namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fake_http.h"
#include "quillcast/quillcast.h"
#include "scratch_dir.h"
#include "tar_builder.h"

namespace {

using quillcast::Progress;
using quillcast::Transfer;

// Every report, with the bytes already on standard output when it came.
struct Recorded {
  // Stored as a copy, so a test can look at it after the callback has returned.
  Progress progress;
  std::thread::id thread;
  // Size of the file behind standard output. CaptureStdout() redirects that descriptor to a
  // temporary file, so inside a capture this is the number of bytes printed so far, and 0 means
  // nothing had reached the file yet.
  off_t printedBefore;
};

// Collects the reports of all transfers in one list, in order of arrival. Of() filters that list
// by transfer, while its indexes still tell which transfer came first.
class ProgressReportTest : public ::testing::Test {
 protected:
  // The callback captures `this` and appends without a lock, so the options must not be used after
  // the fixture is gone, and the reports must come on the test's own thread, which Of() checks.
  quillcast::Options Recording() {
    quillcast::Options options;
    options.progress = [this](const Progress& p) {
      // Zeroed first, so a failing fstat records a size of 0 instead of an indeterminate value.
      struct stat st = {};
      ::fstat(STDOUT_FILENO, &st);
      reports_.push_back({p, std::this_thread::get_id(), st.st_size});
    };
    return options;
  }

  // The reports of one transfer, which must come as one run: begun with
  // nothing done, never going back, ended by exactly one `finished`.
  std::vector<Progress> Of(Transfer transfer) {
    std::vector<Progress> of;
    for (const Recorded& r : reports_) {
      // Checked before the filter, so a report of another transfer on a foreign thread fails too.
      EXPECT_EQ(r.thread, std::this_thread::get_id());
      if (r.progress.transfer == transfer) of.push_back(r.progress);
    }
    // front() and back() below need an element. A transfer without reports returns here with no
    // expectation failed.
    if (of.empty()) return of;
    EXPECT_EQ(of.front().done, 0u);
    for (std::size_t i = 1; i < of.size(); ++i) EXPECT_GE(of[i].done, of[i - 1].done);
    // Written as i + 1 < size so that the last report is left out; it is the one that must be
    // finished.
    for (std::size_t i = 0; i + 1 < of.size(); ++i) EXPECT_FALSE(of[i].finished);
    EXPECT_TRUE(of.back().finished);
    return of;
  }

  ScratchDir dir_;
  std::vector<Recorded> reports_;
};

TEST_F(ProgressReportTest, APublicationReportsTheDownloadThenTheUpload) {
  // 300 KiB sent in pieces of 32 KiB makes ten pieces (300 / 32 = 9.4), which spreads the download
  // over enough time for several reports.
  const std::string body(300 * 1024, 'p');
  fake::Server pad(fake::Always({fake::Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n"),
                                 fake::SendSlowly(body, 32 * 1024, 30)}));
  fake::Server node(fake::Always({fake::ReadBody(), fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmP"})"))}),
                    fake::NodePort());
  testing::internal::CaptureStdout();
  quillcast::AddResult result = quillcast::Add(pad.url("/p/notes"), "md", Recording());
  // The capture ends before the first ASSERT, which may leave the test early; the empty text also
  // shows that a successful Add prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(result.error) << result.error.message;

  std::vector<Progress> download = Of(Transfer::kDownload);
  ASSERT_GE(download.size(), 5u);
  EXPECT_EQ(download.back().done, body.size());
  EXPECT_EQ(download.back().expected, body.size());
  std::vector<Progress> upload = Of(Transfer::kUpload);
  ASSERT_GE(upload.size(), 2u);
  EXPECT_EQ(upload.front().expected, body.size());
  EXPECT_EQ(upload.back().done, body.size());
  // One transfer after the other.
  EXPECT_EQ(reports_.at(download.size()).progress.transfer, Transfer::kUpload);
}

TEST_F(ProgressReportTest, AGzipDownloadCountsTheBytesAsSent) {
  // A single repeated letter compresses well, so the coded and the decoded size differ clearly and
  // the checks below can tell which one was counted.
  const std::string content(100 * 1024, 'z');
  const std::string answer = fake::GzipResponse(200, "text/plain", content);
  // Length of the body alone: everything after the blank line that ends the head, with 4 for the
  // "\r\n\r\n" itself. A 350-byte answer with the blank line found at 100 would give 246.
  const std::size_t coded = answer.size() - answer.find("\r\n\r\n") - 4;
  fake::Server pad(fake::Always({fake::Send(answer)}));
  fake::Server node(fake::Always({fake::Send(fake::Response(200, "application/json", R"({"Hash":"QmZ"})"))}),
                    fake::NodePort());
  testing::internal::CaptureStdout();
  quillcast::AddResult result = quillcast::Add(pad.url("/p/notes"), "txt", Recording());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.error) << result.error.message;
  std::vector<Progress> download = Of(Transfer::kDownload);
  ASSERT_FALSE(download.empty());
  EXPECT_EQ(download.back().done, coded);
  EXPECT_EQ(download.back().expected, coded);
  // The upload counts the decoded text, unlike the download, because the node is sent the unpacked
  // content.
  EXPECT_EQ(Of(Transfer::kUpload).back().done, content.size());
}

TEST_F(ProgressReportTest, ARetrievalReportsWhileItWaitsAndCountsTheArchive) {
  quillcast::testing::TarBuilder tar;
  tar.File("QmR", std::string(200 * 1024, 'r')).End();
  // A node that thinks for a second and a half before it answers.
  fake::Server node(fake::Always({fake::Sleep(1500), fake::Send(fake::ChunkedHead(200, "application/x-tar")),
                                  fake::SendSlowly(fake::Chunk(tar.str()) + fake::LastChunk(), 32 * 1024, 20)}),
                    fake::NodePort());
  testing::internal::CaptureStdout();
  quillcast::Error err = quillcast::Get("QmR", "QmR.md", Recording());
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message;
  std::vector<Progress> retrieval = Of(Transfer::kRetrieve);
  // Equal sizes mean that Get reported no transfer of another kind.
  EXPECT_EQ(retrieval.size(), reports_.size());
  // The total is that of the tar stream, headers and padding included, but without the chunk
  // framing around it.
  EXPECT_EQ(retrieval.back().done, tar.str().size());
  EXPECT_FALSE(retrieval.back().expected);
  // Reports every 100 ms or so while nothing comes: at least one every 250 ms.
  std::size_t waiting = std::count_if(retrieval.begin(), retrieval.end(), [](const Progress& p) { return p.done == 0; });
  // 1500 ms of silence at one report per 250 ms gives 6.
  EXPECT_GE(waiting, 6u);
}

TEST_F(ProgressReportTest, TheEndIsReportedBeforeAFailureIsPrinted) {
  struct Case {
    const char* name;
    fake::Script node;
  } cases[] = {
      {"node error", {fake::Send(fake::Response(500, "application/json", R"({"Message":"no link","Code":0})"))}},
      {"undecodable error", {fake::Send(fake::Response(500, "text/html", "<p>no</p>"))}},
      {"cut archive", {fake::Send(fake::ChunkedHead(200, "application/x-tar")), fake::Send(fake::Chunk(std::string(700, 'x'))), fake::Close()}},
  };
  for (const Case& c : cases) {
    // Drops the previous case's reports, so that Of() sees one run with one end and back() belongs
    // to this case.
    reports_.clear();
    // Lives for one iteration, which frees the node's port before the next case binds it.
    fake::Server node(fake::Always(c.node), fake::NodePort());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    quillcast::Error err = quillcast::Get("QmF", "QmF.md", Recording());
    std::string printed = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(printed, err.message + "\n") << c.name;
    std::vector<Progress> retrieval = Of(Transfer::kRetrieve);
    ASSERT_FALSE(retrieval.empty()) << c.name;
    // The last report is the finished one, so a size of 0 here proves that the end was reported
    // before the message was printed.
    EXPECT_EQ(reports_.back().printedBefore, 0) << c.name;
  }
  // The download's failures too: no pad server, and a local copy that
  // cannot be made while the answer is still coming.
  fake::Server pad(fake::Always({fake::Send(fake::Response(200, "text/plain", std::string(300 * 1024, 'p')))}));
  // A regular file under the directory's name keeps Add from creating its local copy there.
  ScratchDir::Write("addedPads", "not a directory");
  for (const std::string& link : {std::string("http://127.0.0.1:1/p/x"), pad.url("/p/x")}) {
    reports_.clear();
    testing::internal::CaptureStdout();
    quillcast::AddResult result = quillcast::Add(link, "txt", Recording());
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.error) << link;
    EXPECT_EQ(printed, result.error.message + "\n");
    // Every report belongs to the download, so the failed Add never began an upload.
    ASSERT_EQ(Of(Transfer::kDownload).size(), reports_.size()) << link;
    EXPECT_EQ(reports_.back().printedBefore, 0) << link;
  }
}

}  // namespace
