// Where one unpacking worker is in the tree it makes: the directories from
// the one that holds the extraction root down to the last one it went into,
// each reached one component at a time relative to the one above, with a
// bounded number of them held open. Archives list a directory's entries
// together and walks come down a tree one level at a time, so the work for
// a member is that of the part of its path that differs from the last
// one's, never that of its whole path, however deep the tree.
#ifndef QUILLCAST_DIRECTORY_CURSOR_H_
#define QUILLCAST_DIRECTORY_CURSOR_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "quillcast/error.h"
#include "retrieve/member_source.h"

namespace quillcast {

// A directory held open for as long as anything in it is pending: a file
// handed over for its turn keeps the directory it goes into.
using SharedFd = std::shared_ptr<const fs::Fd>;

// A directory below the holder: the names `pieces` (the root's own name
// first), then the chain of `below` under its root (which stands for the
// directory `pieces` names), then `last` unless it is empty.
struct DirectoryPath {
  std::span<const std::string> pieces;
  std::shared_ptr<const MemberDirectory> below;
  std::string_view last;
};

// What a failure to reach a directory is told with: the operation, and the
// whole path and stored name of the entry it was for, made only when needed.
struct DirectoryFailure {
  std::string_view operation;
  std::function<std::string()> shown;
  std::function<std::string()> entryName;
};

// Asked before each directory the cursor makes (it fails to refuse making
// it), and told once it is made or not: how the unpacker keeps count of the
// file system's free entries. Either may be left empty.
struct MakingGate {
  std::function<Error(int dirfd, const std::function<std::string()>& shown)> before;
  std::function<void()> after;
};

class DirectoryCursor {
 public:
  // At most this many directories below the holder are held open at once,
  // whatever the depth: the nearest ones above the last one reached, and
  // others spread further up, so that climbing back up a deep tree reopens
  // a few levels at a time.
  static constexpr std::size_t kMostOpen = 32;

  explicit DirectoryCursor(std::string holderPath, MakingGate gate = {})
      : holderPath_(std::move(holderPath)), gate_(std::move(gate)) {}

  // Opens the directory `path`; with `create`, makes what is missing of it
  // (0755), and the holder with its parents. Below the holder every
  // component is opened with O_NOFOLLOW relative to the one above, so a
  // symbolic link anywhere on the way is met and refused (kRefusedEntry
  // "refusing entry <name>: <path> is a symbolic link"), never followed; a
  // component that is no plain name (empty, ".", "..", holding "/", longer
  // than NAME_MAX) is refused before anything is made. The holder is the
  // caller's and is opened following links.
  Error Open(const DirectoryPath& path, bool create, const DirectoryFailure& failure, SharedFd& out);

  // The first `count` levels as the user knows them: the holder's path,
  // then the names below it.
  std::string Shown(std::size_t count) const;

 private:
  struct Level {
    // Its name, and for a level of a member's chain that directory itself,
    // by which a later member of it is known without comparing names.
    std::shared_ptr<const MemberDirectory> directory;
    SharedFd fd;
  };

  // Makes levels_ the levels of `path`; gives the first one that is new.
  std::size_t Follow(const DirectoryPath& path);
  int OpenHolder(bool create);
  // Closes what is beyond kMostOpen, keeping `target` and the levels just
  // above it.
  void Bound(std::size_t target);

  std::string holderPath_;
  MakingGate gate_;
  std::vector<Level> levels_;      // [0] the holder
  std::vector<std::size_t> open_;  // the levels below the holder with a descriptor, ascending
};

}  // namespace quillcast

#endif  // QUILLCAST_DIRECTORY_CURSOR_H_
