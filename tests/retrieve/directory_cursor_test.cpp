// The unpacker's place in the tree: a cursor of open directories that goes
// down and climbs back up trees far deeper than the descriptors a process
// may hold, and members named by their directory, unpacked with the same
// containment as members named by their whole path.
#include "retrieve/directory_cursor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "retrieve/unpack.h"
#include "scratch_dir.h"

namespace quillcast {
namespace {

int OpenDescriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
  }
  return count;
}

// The inode of the directory at `depth` levels of "d" below "top".
ino_t InodeAt(int depth) {
  int fd = ::open("top", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth; ++i) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  return st.st_ino;
}

DirectoryFailure Failure() {
  return {"open", [] { return std::string("shown"); }, [] { return std::string("entry"); }};
}

// Down a chain of directories 600 deep one member at a time, then back up
// it, as a walk does when each level holds a file after its directory: each
// directory reached is the right one and the descriptors held stay within
// the bound, on the way down and on the way up.
TEST(DirectoryCursorTest, DownAndBackUpAChainDeeperThanItHoldsOpen) {
  ScratchDir scratch;
  constexpr int kDepth = 600;
  const int before = OpenDescriptors();
  DirectoryCursor cursor(".");
  const std::vector<std::string> root = {"top"};
  std::vector<std::shared_ptr<const MemberDirectory>> chain = {MemberDirectory::In(nullptr, "Qm")};
  int most = 0;
  for (int depth = 0; depth <= kDepth; ++depth) {
    if (depth > 0) chain.push_back(MemberDirectory::In(chain.back(), "d"));
    SharedFd made;
    ASSERT_FALSE(cursor.Open({root, chain[depth], depth < kDepth ? "d" : ""}, true, Failure(), made));
    most = std::max(most, OpenDescriptors() - before);
  }
  for (int depth = kDepth; depth >= 0; --depth) {
    SharedFd at;
    ASSERT_FALSE(cursor.Open({root, chain[depth], ""}, false, Failure(), at));
    struct stat st {};
    ASSERT_EQ(::fstat(at->get(), &st), 0);
    ASSERT_EQ(st.st_ino, InodeAt(depth)) << depth;
    at.reset();
    most = std::max(most, OpenDescriptors() - before);
  }
  EXPECT_LE(most, static_cast<int>(DirectoryCursor::kMostOpen) + 2) << "the holder, and one being opened";
  EXPECT_EQ(std::system("rm -rf top"), 0);
}

// A symbolic link where a level of the chain should be is refused, never
// followed, even where that level's descriptor had been let go and the link
// was put there meanwhile; so is a name that cannot stand in a directory.
TEST(DirectoryCursorTest, WhatIsNoDirectoryOnTheWayIsRefused) {
  ScratchDir scratch;
  std::filesystem::create_directories("top/a/b");
  std::filesystem::create_directory("elsewhere");
  DirectoryCursor cursor(".");
  const std::vector<std::string> root = {"top"};
  const auto a = MemberDirectory::In(MemberDirectory::In(nullptr, "Qm"), "a");
  const auto b = MemberDirectory::In(a, "b");
  SharedFd fd;
  ASSERT_FALSE(cursor.Open({root, b, ""}, false, Failure(), fd));
  fd.reset();
  // A new cursor, as a worker that has not been there.
  DirectoryCursor fresh(".");
  std::filesystem::rename("top/a", "moved");
  std::filesystem::create_directory_symlink("../elsewhere", "top/a");
  Error e = fresh.Open({root, b, ""}, true, Failure(), fd);
  EXPECT_EQ(e.message, "refusing entry \"entry\": top/a is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty("elsewhere"));
  for (const std::string& bad : {std::string(".."), std::string("."), std::string("x/y"), std::string()}) {
    const auto evil = MemberDirectory::In(MemberDirectory::In(nullptr, "Qm"), bad);
    e = fresh.Open({root, evil, ""}, true, Failure(), fd);
    EXPECT_EQ(e.kind, ErrorKind::kRefusedEntry) << bad;
    EXPECT_NE(e.message.find("is not a name a directory can hold"), std::string::npos) << e.message;
  }
  EXPECT_EQ(ScratchDir::List("top"), std::vector<std::string>{"a"});
}

// Members from a list, each with its data.
class ListedMembers final : public MemberSource {
 public:
  explicit ListedMembers(std::vector<std::pair<Member, std::string>> members) : members_(std::move(members)) {}
  Error Next(Member& member, bool& end) override {
    end = next_ == members_.size();
    if (end) return {};
    member = members_[next_].first;
    data_ = members_[next_++].second;
    return {};
  }
  ReadResult ReadData(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.erase(0, n);
    return {n, {}};
  }

 private:
  std::vector<std::pair<Member, std::string>> members_;
  std::size_t next_ = 0;
  std::string data_;
};

std::pair<Member, std::string> In(std::shared_ptr<const MemberDirectory> directory, std::string name, char type,
                                  std::string data = "", std::string link = "") {
  Member m;
  m.type = type;
  m.directory = std::move(directory);
  m.name = std::move(name);
  m.size = data.size();
  m.linkname = std::move(link);
  return {m, std::move(data)};
}

// Members named by their directory land where their whole names say, and
// none goes outside the root: not through a link an earlier member made,
// not by a name that is no name.
TEST(DirectoryCursorTest, MembersNamedByTheirDirectoryStayInsideTheRoot) {
  ScratchDir scratch;
  std::filesystem::create_directories("gettedPads");
  std::filesystem::create_directories("outside");
  const auto root = MemberDirectory::In(nullptr, "Qm");
  const auto sub = MemberDirectory::In(root, "sub");
  const auto link = MemberDirectory::In(root, "l");
  const auto up = MemberDirectory::In(root, "..");
  struct Case {
    const char* what;
    std::vector<std::pair<Member, std::string>> members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a tree", {In(nullptr, "Qm", '5'), In(root, "sub", '5'), In(sub, "a.txt", '0', "a"), In(root, "b", '0', "b")}, ""},
      {"through a link made before",
       {In(nullptr, "Qm", '5'), In(root, "l", '2', "", "../../outside"), In(link, "evil", '0', "evil")},
       "refusing entry \"Qm/l/evil\": gettedPads/Qm.md/l is a symbolic link"},
      {"a directory named ..", {In(nullptr, "Qm", '5'), In(up, "evil", '0', "evil")}, "is not a name a directory can hold"},
      {"a file named ..", {In(nullptr, "Qm", '5'), In(root, "..", '0', "evil")}, "refusing entry \"Qm/..\": a directory entry"},
      {"a file named with a slash", {In(nullptr, "Qm", '5'), In(root, "../../outside/evil", '0', "evil")},
       "refusing entry \"Qm/../../outside/evil\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListedMembers members(c.members);
    Error e = Unpack(members, "gettedPads/Qm.md");
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message;
      EXPECT_EQ(ScratchDir::Read("gettedPads/Qm.md/sub/a.txt"), "a");
      EXPECT_EQ(ScratchDir::Read("gettedPads/Qm.md/b"), "b");
    } else {
      EXPECT_NE(e.message.find(c.error), std::string::npos) << e.message;
    }
    EXPECT_TRUE(std::filesystem::is_empty("outside"));
    EXPECT_EQ(ScratchDir::List("gettedPads"), std::vector<std::string>{"Qm.md"});
    std::filesystem::remove_all("gettedPads/Qm.md");
  }
}

}  // namespace
}  // namespace quillcast
