// File-system helpers and the error texts users see for file-system failures.
#ifndef QUILLCAST_FS_H_
#define QUILLCAST_FS_H_

#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillcast/error.h"

namespace quillcast::fs {

// "<operation> <path>: <reason>", the reason being the system's text for
// `errnum` in lower case: "open gettedPads/x.md: no such file or directory";
// "<operation>: <reason>" for an empty path.
Error SysError(std::string_view operation, std::string_view path, int errnum);

// `bytes` bytes from the system's random source, as lower-case hex digits:
// from getrandom, else from /dev/urandom, for some sandboxes refuse the
// call (and kernels before 3.17 lack it). Where neither gives them, fails
// (kind kFileSystem) with both reasons; nothing predictable stands in.
Error RandomHex(std::size_t bytes, std::string& out);

// The hidden name a pending file takes where the file system cannot make
// anonymous files: "." + `finalName` + ".part-" + 12 random hex digits,
// `finalName` cut short where needed so that the whole stays within
// NAME_MAX (255) bytes. A cut falls before a UTF-8 character, never inside
// one: file systems that keep names as Unicode (exFAT, vfat, SMB) refuse a
// name that is not UTF-8, even when the final name would do. Fails as
// RandomHex does.
Error PendingName(std::string_view finalName, std::string& out);

// Lexically cleans a "/"-separated path: empty and "." pieces dropped, ".."
// resolved against the piece before it (and dropped at the top of an
// absolute path). An empty relative result is ".".
std::string CleanPath(std::string_view path);

// The current working directory joined with `path` and cleaned.
std::string AbsolutePath(std::string_view path);

// What the file system holding a descriptor has left for an unprivileged
// user, as statvfs tells it.
struct FreeRoom {
  // f_bavail * f_frsize; absent where the file system gives no size at all
  // (0 blocks in all).
  std::optional<std::uint64_t> bytes;
  // f_favail; absent where it keeps no count of entries (0 inodes in all:
  // FUSE, FAT, btrfs), which no count of free ones can then be read from.
  std::optional<std::uint64_t> entries;
};

// The room left on the file system of `fd`; both absent where the system
// cannot tell (fstatvfs fails).
FreeRoom FreeRoomOf(int fd);

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }

 private:
  int fd_ = -1;
};

// A file being written where no one sees it until it is complete: an
// anonymous file in directory `dirfd` where the file system can make one,
// else one under a hidden temporary name (PendingName). Committing gives it
// its final name in one step, so nobody ever sees it half-written, and an
// older file of that name stays whole until then. Unless committed, it disappears when this object goes away. This
// holds on file systems without anonymous files or hard links too (FAT,
// exFAT, NFS, shared folders), where a rename does the step.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  ~PendingFile();

  // Starts the file for `finalName` (a name inside `dirfd`, no "/") with
  // permission bits `mode` before the mask. `shownDir` is the directory as
  // the user knows it, for error texts. `dirfd` must stay open for the life
  // of this object.
  static Error Create(int dirfd, std::string_view shownDir, std::string_view finalName, mode_t mode,
                      PendingFile& out);
  // The same with the file's whole path for error texts made only when one
  // is needed: deep in a tree it is long.
  static Error Create(int dirfd, std::function<std::string()> shownPath, std::string_view finalName, mode_t mode,
                      PendingFile& out);

  // Sets aside room for the file's first `size` bytes, the first `from` of
  // them already seen to, without changing the file's length; where the
  // file system cannot (false), writing finds room as it goes.
  bool Reserve(std::uint64_t size, std::uint64_t from = 0);

  // Writes all of `data`, retrying short writes.
  Error Write(const char* data, std::size_t size);

  // Gives the file its final name if that name is free; otherwise sets
  // `taken`, changes nothing, and the file stays pending. Where the file
  // system has neither hard links nor a rename that refuses to replace
  // (some shared folders), the name is looked at before a plain rename: a
  // name that another process makes in between is replaced, and never
  // written through.
  Error CommitIfAbsent(bool& taken);

  // Gives the file its final name, replacing whatever file or link holds it.
  Error Commit();

 private:
  void Abandon();
  Error Finish();

  int dirfd_ = -1;
  Fd fd_;
  std::string tempName_;  // empty for an anonymous file
  std::string finalName_;
  std::function<std::string()> shownPath_;
  bool pending_ = false;
};

}  // namespace quillcast::fs

#endif  // QUILLCAST_FS_H_
