/*
 * Drains MultipartBody through buffers of several sizes and compares the bytes with the expected
 * form, for a regular file and for a symlink. FileWith supplies open files without leaving any
 * behind, and ReadWhole joins the pieces. A descriptor that cannot be read shows how a failure
 * surfaces, and NewBoundary is checked on its own.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <gtest/gtest.h>

namespace quillcast {
namespace {

// piece is the size of the buffer and so the most one Read can return. A size of zero marks the
// end.
std::string ReadWhole(MultipartBody& body, std::size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (int guard = 0; guard < 1000000; ++guard) {
    ReadResult got = body.Read(buf);
    EXPECT_FALSE(got.error) << got.error.message;
    if (got.size == 0) break;
    out.append(buf.data(), got.size);
  }
  return out;
}

fs::Fd FileWith(const std::string& content) {
  char path[] = "/tmp/multipart-XXXXXX";
  int fd = mkstemp(path);
  // The name goes at once, and the file lives on only until its descriptor is closed.
  unlink(path);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // Writing left the offset at the end, where a plain read would find nothing.
  lseek(fd, 0, SEEK_SET);
  return fs::Fd(fd);
}

TEST(Boundary, IsSixtyFreshLowerHexDigits) {
  std::string a, b;
  ASSERT_FALSE(NewBoundary(a));
  ASSERT_FALSE(NewBoundary(b));
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ, so a fixed value would not pass.
  EXPECT_NE(a, b);
}

TEST(MultipartBody, RegularFileBytesExactlyWhateverThePieceSize) {
  const std::string boundary(60, 'b');
  const std::string content = "line one\nline two \xE2\x9C\x94\n";
  // The path stands raw in Abspath, while the file name is query-escaped: the space becomes "+"
  // and the plus "%2B". The fixed part is 64 bytes of opening boundary line, 93 of header text and
  // 68 from the line break before the closing boundary on, 225 in all.
  const std::string expected = "--" + boundary + "\r\n" +
                               "Abspath: /home/u/addedPads/my pad+1.md\r\n"
                               "Content-Disposition: file; filename=\"my+pad%2B1.md\"\r\n"
                               "Content-Type: application/octet-stream\r\n"
                               "\r\n" +
                               content + "\r\n--" + boundary + "--\r\n";
  for (std::size_t piece : {1u, 7u, 4096u}) {
    MultipartBody body = MultipartBody::ForFile(boundary, "/home/u/addedPads/my pad+1.md", "my pad+1.md",
                                                FileWith(content), "addedPads/my pad+1.md");
    EXPECT_EQ(ReadWhole(body, piece), expected) << "piece " << piece;
  }
  // Everything besides the path, the name and the content: 225 bytes.
  EXPECT_EQ(expected.size() - std::string("/home/u/addedPads/my pad+1.md").size() -
                std::string("my+pad%2B1.md").size() - content.size(),
            225u);
}

TEST(MultipartBody, EmptyFileClosesStraightAfterTheHeaders) {
  const std::string boundary(60, 'c');
  MultipartBody body = MultipartBody::ForFile(boundary, "/a/.md", ".md", FileWith(""), "addedPads/.md");
  std::string got = ReadWhole(body, 4096);
  // The blank line ends the headers, and the line break that belongs to the closing boundary
  // follows directly.
  EXPECT_NE(got.find("filename=\".md\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--" + boundary + "--\r\n"),
            std::string::npos);
}

TEST(MultipartBody, SymlinkCarriesItsTargetAndNoAbspath) {
  const std::string boundary(60, 'd');
  // The link's target text is sent as the content, unchanged and without being followed.
  MultipartBody body = MultipartBody::ForSymlink(boundary, "notes.md", "../elsewhere/notes.md");
  EXPECT_EQ(ReadWhole(body, 5), "--" + boundary +
                                    "\r\nContent-Disposition: file; filename=\"notes.md\"\r\n"
                                    "Content-Type: application/symlink\r\n\r\n../elsewhere/notes.md\r\n--" +
                                    boundary + "--\r\n");
}

TEST(MultipartBody, ReadFailureOfTheFileIsReported) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[1]);
  // A write-only descriptor cannot be read: the body must say so, not end early.
  int wfd = open("/dev/null", O_WRONLY);
  MultipartBody body = MultipartBody::ForFile(std::string(60, 'e'), "/x", "x", fs::Fd(wfd), "addedPads/x");
  close(pipeFds[0]);
  std::vector<char> buf(4096);
  Error failure;
  // The part's headers may be handed out before the file is first read, so the error need not come
  // from the first call.
  for (int i = 0; i < 10 && !failure; ++i) failure = body.Read(buf).error;
  // The message names the file by ForFile's last argument, not by the path or name sent to the
  // node.
  EXPECT_EQ(failure.message, "read addedPads/x: bad file descriptor");
}

}  // namespace
}  // namespace quillcast
