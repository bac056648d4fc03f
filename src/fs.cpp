/*
 * Cleans paths, words system errors and writes files that appear under their final name only when
 * complete. A pending file is created under a hidden temporary name, filled by any number of
 * writes, then closed and renamed by the commit. Until that rename succeeds, one object owns the
 * temporary name, and destroying or overwriting that object unlinks it.
 */
#include "fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillcast::fs {

// The error number comes in as a value, so nothing called here can change it. The reason is copied
// before it is folded, because strerror's text must not be modified.
Error SysError(std::string_view operation, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  for (char& c : reason) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error::Fail(std::move(text));
}

// Works on the text alone and never looks at the disk, so symbolic links are not followed.
// "a/./b/../../../c" gives "../c": the first two ".." remove b and a, and the third has nothing
// left to remove and is kept.
std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // A start equal to the size is still let in: it yields one empty last piece, which is dropped,
  // and the step past it ends the loop.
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
    // Only a buffer too small is worth another try. On any other failure the path is returned
    // cleaned but, being relative, stays so.
    if (errno != ERANGE) return CleanPath(path);
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  cwd += '/';
  cwd += path;
  return CleanPath(cwd);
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

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dirfd_(other.dirfd_),
      fd_(std::move(other.fd_)),
      tempName_(std::move(other.tempName_)),
      finalName_(std::move(other.finalName_)),
      shownPath_(std::move(other.shownPath_)),
      pending_(other.pending_) {
  // A plain bool is copied by a move, so it must be cleared here, or the destructor of the source
  // would unlink the file this object now owns.
  other.pending_ = false;
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The file held so far was never committed, so its temporary name goes before the members that
    // identify it are overwritten.
    if (pending_) ::unlinkat(dirfd_, tempName_.c_str(), 0);
    dirfd_ = other.dirfd_;
    fd_ = std::move(other.fd_);
    tempName_ = std::move(other.tempName_);
    finalName_ = std::move(other.finalName_);
    shownPath_ = std::move(other.shownPath_);
    pending_ = other.pending_;
    other.pending_ = false;
  }
  return *this;
}

PendingFile::~PendingFile() {
  if (pending_) ::unlinkat(dirfd_, tempName_.c_str(), 0);
}

static std::string RandomSuffix() {
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Error PendingFile::Create(int dirfd, std::string_view shownDir, std::string_view finalName, mode_t mode,
                          PendingFile& out) {
  std::string shownPath = shownDir.empty() ? std::string(finalName) : std::string(shownDir) + "/" + std::string(finalName);
  // Hidden and unmistakable, so a leftover from a killed process is easy to
  // recognise; O_EXCL makes a clash with an existing name a retry, never a
  // write into someone else's file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = ".";
    // Cut to 200 bytes, the name comes to at most 219 with the dot, the 6 bytes of ".part-" and 12
    // digits, within the usual limit of 255.
    temp += finalName.substr(0, 200);
    temp += ".part-";
    temp += RandomSuffix();
    int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      PendingFile made;
      made.dirfd_ = dirfd;
      made.fd_ = Fd(fd);
      made.tempName_ = std::move(temp);
      made.finalName_ = std::string(finalName);
      made.shownPath_ = std::move(shownPath);
      made.pending_ = true;
      // Handed over only when fully set up, so on failure the caller's object is untouched. The
      // directory descriptor is borrowed and never closed here.
      out = std::move(made);
      return {};
    }
    // Only a name clash can be cured by a new suffix; other failures would repeat, so they are
    // reported at once.
    if (errno != EEXIST) return SysError("open", shownPath, errno);
  }
  return SysError("open", shownPath, EEXIST);
}

Error PendingFile::Write(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", shownPath_, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Error PendingFile::Commit() {
  // Released first, so that the destructor cannot close the same number again after it may have
  // been given to another file.
  int fd = fd_.release();
  // Some file systems report a failed write only at close, so this comes before the rename, while
  // an older file of the final name is still whole.
  if (::close(fd) != 0 && errno != EINTR) return SysError("write", shownPath_, errno);
  if (::renameat(dirfd_, tempName_.c_str(), dirfd_, finalName_.c_str()) != 0) {
    return SysError("rename", shownPath_, errno);
  }
  // Reached only after the rename. On the earlier returns the flag stays set, and the destructor
  // removes the temporary file.
  pending_ = false;
  return {};
}

}  // namespace quillcast::fs
