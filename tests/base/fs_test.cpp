/*
 * Tests the error texts, path cleaning and pending names of base/fs.h, then PendingFile on a real
 * directory. The fixture gives each test an empty directory and a descriptor for it; the tests
 * write through PendingFile and then look at the directory by path, counting its entries to find
 * temporary files left behind.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace quillcast::fs {
namespace {

TEST(SysError, OperationPathAndLowerCaseReason) {
  EXPECT_EQ(SysError("open", "gettedPads/x.md", ENOENT).message, "open gettedPads/x.md: no such file or directory");
  EXPECT_EQ(SysError("stat", "gettedPads/x.md", ENOTDIR).message, "stat gettedPads/x.md: not a directory");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call below means that
  // it succeeded.
  EXPECT_TRUE(static_cast<bool>(SysError("mkdir", "a", EEXIST)));
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    // A ".." cancels the name before it, is dropped at the root and is kept at the start of a
    // relative path: in "a/../.." the first cancels "a" and the second stays.
    const char* out;
  } cases[] = {
      {"a/b/../c", "a/c"},   {"/x//y/./z/", "/x/y/z"}, {"/../a", "/a"}, {"../a", "../a"},
      {"a/../..", ".."},     {"", "."},                {".", "."},      {"/", "/"},
      {"gettedPads/R.md/./sub//f", "gettedPads/R.md/sub/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// The final name kept in a pending name: whole where it fits, else cut
// before a character, so that a valid UTF-8 name gives a valid one and the
// whole pending name stays within 255 bytes.
TEST(PendingName, KeepsWholeCharactersWithin255Bytes) {
  const std::string cjk = "\xe4\xb8\x80", emoji = "\xf0\x9f\x98\x80", accent = "\xc3\xa9";
  auto times = [](const std::string& piece, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += piece;
    return text;
  };
  // A pending name is a dot, the kept name, ".part-" and 12 hex digits. That is 1 + 6 + 12 = 19
  // bytes beside the name, which leaves 255 - 19 = 236 for it. 78 three-byte characters take 234
  // bytes and a 79th would end at 237, so 78 are kept.
  struct Case {
    std::string name, kept;
  } cases[] = {
      {"notes.md", "notes.md"},
      {std::string(236, 'a'), std::string(236, 'a')},
      {std::string(255, 'a'), std::string(236, 'a')},
      {times(cjk, 67) + ".txt", times(cjk, 67) + ".txt"},
      {times(cjk, 85), times(cjk, 78)},                     // 236 falls inside the 79th
      {"a" + times(cjk, 84), "a" + times(cjk, 78)},         // ... inside the 79th, a byte later
      {"ab" + times(cjk, 84), "ab" + times(cjk, 78)},       // 236 ends the 78th
      {times(emoji, 63), times(emoji, 59)},                 // 4-byte characters
      {"a" + times(accent, 127), "a" + times(accent, 117)}, // 2-byte characters
      {std::string(240, '\x80'), std::string(233, '\x80')}, // no character: at most 3 bytes given back
  };
  for (const auto& c : cases) {
    std::string pending;
    ASSERT_FALSE(PendingName(c.name, pending));
    // Stops here on a shorter name, since the unsigned `size() - 18` below could wrap around.
    ASSERT_GE(pending.size(), 19u);
    EXPECT_LE(pending.size(), 255u);
    EXPECT_EQ(pending.substr(0, pending.size() - 18), "." + c.kept) << c.name;
    EXPECT_EQ(pending.substr(pending.size() - 18, 6), ".part-");
    EXPECT_EQ(pending.find_first_not_of("0123456789abcdef", pending.size() - 12), std::string::npos) << pending;
  }
}

class PendingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time out of each other's
    // directories. Remains of an earlier run under the same ID are removed first.
    dir_ = std::filesystem::temp_directory_path() / ("pending-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    dirfd_ = Fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::size_t Entries() const {
    // directory_iterator leaves out "." and "..", so an empty directory counts 0 and a leftover
    // pending file shows up as one more entry.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::string Content(const char* name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  Fd dirfd_;
};

TEST_F(PendingFileTest, CommitReplacesWhileAbandonLeavesTheOldFileWhole) {
  std::ofstream(dir_ / "notes.md") << "old good copy";
  {
    // Never committed: the end of this block destroys it, which must remove its temporary file and
    // leave notes.md alone.
    PendingFile file;
    ASSERT_FALSE(PendingFile::Create(dirfd_.get(), "addedPads", "notes.md", 0644, file));
    ASSERT_FALSE(file.Write("half", 4));
    EXPECT_EQ(Content("notes.md"), "old good copy") << "nobody sees the new file before it is complete";
  }
  EXPECT_EQ(Content("notes.md"), "old good copy");
  EXPECT_EQ(Entries(), 1u) << "the temporary file must go";

  PendingFile file;
  ASSERT_FALSE(PendingFile::Create(dirfd_.get(), "addedPads", "notes.md", 0644, file));
  ASSERT_FALSE(file.Write("new", 3));
  ASSERT_FALSE(file.Commit());
  EXPECT_EQ(Content("notes.md"), "new");
  EXPECT_EQ(Entries(), 1u);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "notes.md").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode follows from it: a mask of 077 turns 0644 into 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(PendingFileTest, CommitIfAbsentNeverReplaces) {
  // The link's target does not exist, so a check that followed the link would find the name free.
  // The link itself must count as taking it.
  std::filesystem::create_symlink("elsewhere", dir_ / "taken");
  PendingFile file;
  ASSERT_FALSE(PendingFile::Create(dirfd_.get(), "gettedPads", "taken", 0666, file));
  ASSERT_FALSE(file.Write("new", 3));
  bool taken = false;
  ASSERT_FALSE(file.CommitIfAbsent(taken));
  EXPECT_TRUE(taken);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "taken"));

  PendingFile fresh;
  ASSERT_FALSE(PendingFile::Create(dirfd_.get(), "gettedPads", "fresh", 0666, fresh));
  ASSERT_FALSE(fresh.Write("new", 3));
  ASSERT_FALSE(fresh.CommitIfAbsent(taken));
  EXPECT_FALSE(taken);
  EXPECT_EQ(Content("fresh"), "new");
  // Assigning an empty PendingFile abandons the one that was not committed. The two entries left
  // are the link "taken" and the file "fresh".
  file = PendingFile();
  EXPECT_EQ(Entries(), 2u) << "the abandoned file leaves nothing";
}

// These tests run again with a preloaded shim that plays file systems
// without anonymous files, hard links or RENAME_NOREPLACE; unless the shim
// is really in force there, those runs prove nothing.
TEST_F(PendingFileTest, PlayedFileSystemIsInForce) {
  const char* played = std::getenv("QUILLCAST_TEST_FS");
  if (played == nullptr) GTEST_SKIP() << "on the real file system";
  // openat sets errno only when it fails, so a stale value must not be what the check below reads.
  errno = 0;
  EXPECT_LT(openat(dirfd_.get(), ".", O_TMPFILE | O_WRONLY, 0600), 0);
  EXPECT_TRUE(errno == EOPNOTSUPP || errno == EISDIR) << std::strerror(errno);
  // The played systems differ in what they lack: "nfs" has hard links but no RENAME_NOREPLACE,
  // "fat" the reverse, and any other value has neither.
  const bool links = std::strcmp(played, "nfs") == 0;
  const bool noReplace = std::strcmp(played, "fat") == 0;
  std::ofstream(dir_ / "a") << "a";
  const int linked = linkat(dirfd_.get(), "a", dirfd_.get(), "b", 0);
  EXPECT_EQ(linked == 0, links) << std::strerror(errno);
  if (!links) {
    EXPECT_EQ(errno, EPERM);
  }
  // "a" exists whether or not the link was made, and nothing is named "c", so neither name is a
  // reason for this rename to fail.
  const int renamed = renameat2(dirfd_.get(), "a", dirfd_.get(), "c", RENAME_NOREPLACE);
  EXPECT_EQ(renamed == 0, noReplace) << std::strerror(errno);
  if (!noReplace) {
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(PendingFileTest, RenameOverADirectoryFailsAndCleansUp) {
  std::filesystem::create_directory(dir_ / "x.md");
  PendingFile file;
  ASSERT_FALSE(PendingFile::Create(dirfd_.get(), "gettedPads", "x.md", 0666, file));
  // Create succeeds although a directory holds the final name; the clash comes out only at the
  // rename.
  Error err = file.Commit();
  EXPECT_EQ(err.message, "rename gettedPads/x.md: is a directory");
  file = PendingFile();
  // The one entry left is the directory x.md.
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
}  // namespace quillcast::fs
