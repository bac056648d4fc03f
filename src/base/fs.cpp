#include "base/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "quillcast/terminal.h"
#include "base/text.h"

namespace quillcast::fs {

Error SysError(std::string_view operation, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  for (char& c : reason) c = AsciiLower(c);
  std::string text(operation);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return Error::Fail(ErrorKind::kFileSystem, std::move(text));
}

// All of `out` from the kernel's generator; the reason of a failure in
// `reason`.
static bool FromGetrandom(std::span<unsigned char> out, std::string& reason) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = SysError("getrandom", "", errno).message;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The same generator through its device, for where the call is refused.
static bool FromDevice(std::span<unsigned char> out, std::string& reason) {
  constexpr const char* kDevice = "/dev/urandom";
  Fd device(::open(kDevice, O_RDONLY | O_CLOEXEC));
  if (!device.valid()) {
    reason = SysError("open", kDevice, errno).message;
    return false;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(device.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? SysError("read", kDevice, errno).message : std::string("read ") + kDevice + ": it ended";
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

Error RandomHex(std::size_t bytes, std::string& out) {
  std::vector<unsigned char> random(bytes);
  std::string refused, alsoRefused;
  if (!FromGetrandom(random, refused) && !FromDevice(random, alsoRefused)) {
    return Error::Fail(ErrorKind::kFileSystem, "no random source: " + refused + "; " + alsoRefused);
  }
  static const char kHex[] = "0123456789abcdef";
  out.clear();
  out.reserve(bytes * 2);
  for (unsigned char b : random) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return {};
}

Error PendingName(std::string_view finalName, std::string& out) {
  constexpr std::string_view kMark = ".part-";
  constexpr std::size_t kRandomBytes = 6;
  std::string random;
  if (Error err = RandomHex(kRandomBytes, random)) return err;
  const std::size_t keep = CutBeforeCharacter(finalName, NAME_MAX - 1 - kMark.size() - 2 * kRandomBytes);
  out = ".";
  out += finalName.substr(0, keep);
  out += kMark;
  out += random;
  return {};
}

std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == ".") {
      // dropped
    } else if (piece == "..") {
      if (!pieces.empty() && pieces.back() != "..") {
        pieces.pop_back();
      } else if (!absolute) {
        pieces.push_back(piece);
      }
    } else {
      pieces.push_back(piece);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    out += pieces[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd;
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return CleanPath(path);
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  cwd += '/';
  cwd += path;
  return CleanPath(cwd);
}

FreeRoom FreeRoomOf(int fd) {
  FreeRoom room;
  struct statvfs st;
  if (::fstatvfs(fd, &st) != 0) return room;
  if (st.f_blocks != 0) room.bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (st.f_files != 0) room.entries = st.f_favail;
  return room;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    dirfd_ = other.dirfd_;
    fd_ = std::move(other.fd_);
    tempName_ = std::move(other.tempName_);
    finalName_ = std::move(other.finalName_);
    shownPath_ = std::move(other.shownPath_);
    pending_ = other.pending_;
    other.pending_ = false;
    other.tempName_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() { Abandon(); }

void PendingFile::Abandon() {
  // An anonymous file has no name to remove: closing it is enough.
  if (pending_ && !tempName_.empty()) ::unlinkat(dirfd_, tempName_.c_str(), 0);
  pending_ = false;
  fd_ = Fd();
}

// Gives the anonymous file `fd` the name `name` in `dirfd`; fails with
// EEXIST when the name is taken. Straight from the descriptor where the
// process may (it takes the privilege to look up any file), which spares a
// walk through /proc per file; else through /proc, which needs none.
static int LinkAnonymous(int fd, int dirfd, const std::string& name) {
  static std::atomic<bool> direct{true};
  if (direct.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    direct.store(false, std::memory_order_relaxed);
  }
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW);
}

static bool CanLinkAnonymousFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// What a file system says when it cannot do what was asked at all, rather
// than that this call failed: FAT and exFAT have no hard links, NFS and
// some shared folders no RENAME_NOREPLACE, and an old kernel or a sandbox
// may lack the call.
static bool Unsupported(int err) { return err == EINVAL || err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Moves `temp` in `dirfd` to `name` unless `name` is taken (EEXIST then,
// and nothing changes). A rename that refuses to replace does it in one
// step; where the file system has none, a hard link does; where it has no
// hard links either, a look at the name and a plain rename. That last one
// cannot tell a name that appears between the look and the rename, and
// replaces it: it still never writes through what held the name, since a
// rename only swaps the name. `tempLeft` tells whether `temp` remains.
static int MoveIfAbsent(int dirfd, const std::string& temp, const std::string& name, bool& tempLeft) {
  tempLeft = true;
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) {
    tempLeft = false;
    return 0;
  }
  if (!Unsupported(errno)) return -1;
  if (::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) == 0) return 0;
  if (!Unsupported(errno)) return -1;
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return -1;
  tempLeft = false;
  return 0;
}

Error PendingFile::Create(int dirfd, std::string_view shownDir, std::string_view finalName, mode_t mode,
                          PendingFile& out) {
  std::string shown = shownDir.empty() ? std::string(finalName) : std::string(shownDir) + "/" + std::string(finalName);
  return Create(dirfd, [shown] { return shown; }, finalName, mode, out);
}

Error PendingFile::Create(int dirfd, std::function<std::string()> shownPath, std::string_view finalName, mode_t mode,
                          PendingFile& out) {
  PendingFile made;
  made.dirfd_ = dirfd;
  made.finalName_ = std::string(finalName);
  made.shownPath_ = std::move(shownPath);
  // An anonymous file leaves nothing behind even when the process is killed
  // halfway; where the file system cannot make one, a hidden name does.
  if (CanLinkAnonymousFiles()) {
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      made.fd_ = Fd(fd);
      made.pending_ = true;
      out = std::move(made);
      return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return SysError("open", made.shownPath_(), errno);
  }
  // O_EXCL makes a clash with an existing name a retry, never a write into
  // someone else's file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp;
    if (Error err = PendingName(made.finalName_, temp)) return err;
    int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      made.fd_ = Fd(fd);
      made.tempName_ = std::move(temp);
      made.pending_ = true;
      out = std::move(made);
      return {};
    }
    if (errno != EEXIST) return SysError("open", made.shownPath_(), errno);
  }
  return SysError("open", made.shownPath_(), EEXIST);
}

bool PendingFile::Reserve(std::uint64_t size, std::uint64_t from) {
  if (size <= from) return true;
  return ::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(size - from)) == 0;
}

Error PendingFile::Write(const char* data, std::size_t size) {
  if (int errnum = WriteAll(fd_.get(), std::string_view(data, size))) return SysError("write", shownPath_(), errnum);
  return {};
}

Error PendingFile::CommitIfAbsent(bool& taken) {
  taken = false;
  bool tempLeft = false;
  const int rc = tempName_.empty() ? LinkAnonymous(fd_.get(), dirfd_, finalName_)
                                   : MoveIfAbsent(dirfd_, tempName_, finalName_, tempLeft);
  if (rc != 0) {
    if (errno == EEXIST) {
      taken = true;
      return {};
    }
    return SysError(tempName_.empty() ? "link" : "rename", shownPath_(), errno);
  }
  if (!tempLeft) tempName_.clear();
  return Finish();
}

Error PendingFile::Commit() {
  if (tempName_.empty()) {
    bool taken = false;
    if (Error err = CommitIfAbsent(taken); err || !taken) return err;
    // The name is taken: the complete file goes under a hidden name first,
    // so the rename can replace the old one in a single step.
    for (int attempt = 0; attempt < 16 && tempName_.empty(); ++attempt) {
      std::string temp;
      if (Error err = PendingName(finalName_, temp)) return err;
      if (LinkAnonymous(fd_.get(), dirfd_, temp) == 0) {
        tempName_ = std::move(temp);
      } else if (errno != EEXIST) {
        return SysError("link", shownPath_(), errno);
      }
    }
    if (tempName_.empty()) return SysError("link", shownPath_(), EEXIST);
  }
  if (::renameat(dirfd_, tempName_.c_str(), dirfd_, finalName_.c_str()) != 0) {
    return SysError("rename", shownPath_(), errno);
  }
  tempName_.clear();
  return Finish();
}

Error PendingFile::Finish() {
  if (!tempName_.empty()) ::unlinkat(dirfd_, tempName_.c_str(), 0);
  tempName_.clear();
  pending_ = false;
  int fd = fd_.release();
  // The data is already in place under its name; a failing close on a local
  // file system reports nothing the writes have not.
  ::close(fd);
  return {};
}

}  // namespace quillcast::fs
