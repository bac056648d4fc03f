#include "retrieve/directory_cursor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/text.h"
#include "retrieve/content_path.h"

namespace quillcast {

namespace {

// The levels just above the last one reached that always stay open: a
// directory's entries, and the files after a directory's subdirectories,
// come within a few levels of each other.
constexpr std::size_t kNear = 8;

Error Refuse(const DirectoryFailure& failure, const std::string& why) {
  return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " + DoubleQuoted(failure.entryName()) + ": " + why);
}

}  // namespace

std::size_t DirectoryCursor::Follow(const DirectoryPath& path) {
  // From the first level that differs on, the levels are path's own.
  const auto cut = [this](std::size_t at) {
    if (at >= levels_.size()) return;
    levels_.resize(at);
    open_.erase(std::lower_bound(open_.begin(), open_.end(), at), open_.end());
  };
  const auto named = [this](std::size_t at, std::string_view name) {
    return at < levels_.size() && levels_[at].directory->name == name;
  };
  std::size_t at = 1;
  bool same = true;
  for (const std::string& piece : path.pieces) {
    same = same && named(at, piece);
    if (!same) {
      cut(at);
      levels_.push_back({MemberDirectory::In(nullptr, piece), nullptr});
    }
    ++at;
  }
  if (path.below && path.below->depth > 0) {
    const std::size_t base = at - 1;  // the level the chain's root stands for
    // The deepest directory of the chain already in place, known by
    // identity: its levels above are its ancestors, put there with it.
    const MemberDirectory* found = path.below.get();
    if (same) {
      while (found->depth > 0 && !(base + found->depth < levels_.size() &&
                                   levels_[base + found->depth].directory.get() == found)) {
        found = found->parent.get();
      }
    } else {
      while (found->depth > 0) found = found->parent.get();
    }
    std::vector<const std::shared_ptr<const MemberDirectory>*> down;
    for (const auto* d = &path.below; d->get() != found; d = &(*d)->parent) down.push_back(d);
    at = base + found->depth + 1;
    for (auto d = down.rbegin(); d != down.rend(); ++d, ++at) {
      // A level reached by name, as a directory member makes its own, is
      // the same directory.
      same = same && named(at, (**d)->name);
      if (same) {
        levels_[at].directory = **d;
      } else {
        cut(at);
        levels_.push_back({**d, nullptr});
      }
    }
  }
  if (!path.last.empty()) {
    same = same && named(at, path.last);
    if (!same) {
      cut(at);
      levels_.push_back({MemberDirectory::In(nullptr, std::string(path.last)), nullptr});
    }
    ++at;
  }
  return at - 1;
}

Error DirectoryCursor::Open(const DirectoryPath& path, bool create, const DirectoryFailure& failure, SharedFd& out) {
  if (OpenHolder(create) < 0) return fs::SysError(failure.operation, failure.shown(), errno);
  const std::size_t target = Follow(path);
  std::size_t from = target;
  while (!levels_[from].fd) --from;
  // Refused up front, so a directory entry never leaves half its parents.
  for (std::size_t i = from + 1; i <= target; ++i) {
    const std::string& name = levels_[i].directory->name;
    if (!IsPathComponent(name)) return Refuse(failure, Shown(i + 1) + " is not a name a directory can hold");
    if (name.size() > NAME_MAX) return fs::SysError(failure.operation, failure.shown(), ENAMETOOLONG);
  }
  int base = levels_[from].fd->get();
  // Those opened go in before any deeper ones still open.
  auto opened = std::upper_bound(open_.begin(), open_.end(), from);
  for (std::size_t i = from + 1; i <= target; ++i) {
    const char* name = levels_[i].directory->name.c_str();
    int fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (gate_.before) {
        if (Error e = gate_.before(base, failure.shown)) return e;
      }
      const int made = ::mkdirat(base, name, 0755);
      const int err = errno;
      if (gate_.after) gate_.after();
      if (made != 0 && err != EEXIST) return fs::SysError("mkdir", failure.shown(), err);
      fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st;
      if (::fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Refuse(failure, Shown(i + 1) + " is a symbolic link");
        if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
      }
      return fs::SysError(failure.operation, failure.shown(), err);
    }
    levels_[i].fd = std::make_shared<const fs::Fd>(fd);
    opened = open_.insert(opened, i) + 1;
    base = fd;
  }
  out = levels_[target].fd;
  Bound(target);
  return {};
}

void DirectoryCursor::Bound(std::size_t target) {
  while (open_.size() > kMostOpen) {
    std::size_t drop = open_.size() - 1;
    if (open_.back() <= target) {
      // Of the levels further up, the one whose closing leaves the smallest
      // gap for its distance from the target: the open ones stay spread
      // ever wider, so climbing back reopens few levels for each.
      std::size_t bestGap = 1, bestDistance = 0;
      for (std::size_t k = 0; k < open_.size() && open_[k] + kNear < target; ++k) {
        const std::size_t gap = open_[k + 1] - (k == 0 ? 0 : open_[k - 1]);
        const std::size_t distance = target - open_[k];
        if (bestDistance == 0 || gap * bestDistance < bestGap * distance) {
          drop = k;
          bestGap = gap;
          bestDistance = distance;
        }
      }
      if (bestDistance == 0) return;
    }
    levels_[open_[drop]].fd.reset();
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// The holder lies outside the root and is the caller's: it is opened
// following links, and for a directory made with its parents as a
// directory tree would be.
int DirectoryCursor::OpenHolder(bool create) {
  if (!levels_.empty()) return levels_[0].fd->get();
  int fd = ::open(holderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    for (std::size_t slash = holderPath_.find('/', 1);; slash = holderPath_.find('/', slash + 1)) {
      const std::string prefix = holderPath_.substr(0, slash);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
      if (slash == std::string::npos) break;
    }
    fd = ::open(holderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  levels_.push_back({MemberDirectory::In(nullptr, ""), std::make_shared<const fs::Fd>(fd)});
  return fd;
}

std::string DirectoryCursor::Shown(std::size_t count) const {
  std::string out = holderPath_ == "." ? "" : holderPath_;
  for (std::size_t i = 1; i < count && i < levels_.size(); ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += levels_[i].directory->name;
  }
  return out;
}

}  // namespace quillcast
