#include "unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <span>
#include <string>
#include <vector>

#include "fs.h"
#include "text.h"

namespace quillcast {

namespace {

// A path for an error line: control bytes escaped, nothing else changed.
std::string Shown(std::string_view path) { return ControlsEscaped(path); }

// The pieces of a cleaned path; an absolute one keeps an empty first piece.
std::vector<std::string> Pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

enum class Kind { kDirectory, kFile, kLink };

class Unpacker {
 public:
  explicit Unpacker(tar::Reader& reader) : reader_(reader) {}

  Error Run(std::string_view root);

 private:
  Error CheckRoot(std::string_view root);
  Error Handle(const tar::Entry& entry, std::size_t index);
  Error MakeDirectory(const tar::Entry& entry, const std::vector<std::string>& path, const std::string& shown);
  Error MakeFile(const tar::Entry& entry, const std::vector<std::string>& path, const std::string& shown);
  Error MakeLink(const tar::Entry& entry, const std::vector<std::string>& path, const std::string& shown);
  Error OpenDirectory(std::span<const std::string> path, bool create, const tar::Entry& entry, std::string_view op,
                      const std::string& shown, int& out);
  int OpenHolder(bool create);
  std::string ShownPrefix(std::span<const std::string> path) const;

  static Error Refuse(const tar::Entry& entry, std::string why) {
    return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " + Quoted(entry.name) + ": " + why);
  }

  tar::Reader& reader_;
  std::string root_;            // the extraction root, cleaned
  std::vector<std::string> rootPieces_;
  std::string holderPath_;      // the directory that holds the root
  std::string rootName_;        // the root's last element
  bool rootIsDirectory_ = false;
  std::string rootInForce_;
  fs::Fd holder_;
  // The directory the last member was made in: archives list a directory's
  // members together, and deep trees come one level at a time, so walking on
  // from here keeps the work per member small.
  std::vector<std::string> cachedPath_;
  fs::Fd cached_;
};

Error Unpacker::Run(std::string_view root) {
  if (Error e = CheckRoot(root)) return e;
  for (std::size_t index = 0;; ++index) {
    tar::Entry entry;
    bool end = false;
    if (Error e = reader_.Next(entry, end)) return e;
    if (end) return {};
    if (Error e = Handle(entry, index)) return e;
  }
}

Error Unpacker::CheckRoot(std::string_view root) {
  root_ = fs::CleanPath(root);
  struct stat st;
  if (::stat(root_.c_str(), &st) == 0) {
    rootIsDirectory_ = S_ISDIR(st.st_mode);
  } else if (errno != ENOENT) {
    return fs::SysError("stat", Shown(root_), errno);
  }
  const std::size_t slash = root_.rfind('/');
  rootName_ = slash == std::string::npos ? root_ : root_.substr(slash + 1);
  holderPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : root_.substr(0, slash);
  // A root of "." or ".." has no directory entry of its own to contain the
  // archive in.
  if (rootName_.empty() || rootName_ == "." || rootName_ == "..") {
    return Error::Fail(ErrorKind::kInvalidArgument, "unpack into " + Shown(root_) + ": the path must end in a file name");
  }
  rootPieces_ = Pieces(root_);
  rootInForce_ = root_;
  return {};
}

Error Unpacker::Handle(const tar::Entry& entry, std::size_t index) {
  Kind kind;
  if (entry.type == '5' || (entry.type == '\0' && entry.name.ends_with('/'))) {
    kind = Kind::kDirectory;
  } else if (entry.type == '0') {
    kind = Kind::kFile;
  } else if (entry.type == '2') {
    kind = Kind::kLink;
  } else {
    return Error::Fail(ErrorKind::kRefusedEntry, "unrecognized tar header type: " + std::to_string(static_cast<unsigned char>(entry.type)));
  }

  std::string full;
  if (kind == Kind::kFile && index == 0 && rootIsDirectory_) {
    const std::size_t slash = entry.name.rfind('/');
    const std::string last = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
    full = last == rootName_ ? root_ : fs::CleanPath(root_ + "/" + last);
  } else {
    const std::size_t slash = entry.name.find('/');
    const std::string rest = slash == std::string::npos ? "" : entry.name.substr(slash + 1);
    full = fs::CleanPath(rootInForce_ + "/" + fs::CleanPath(rest));
  }

  // Lexically below the root: the root's pieces, then names only (a
  // cleaned path holds ".." only at its start).
  const std::vector<std::string> pieces = Pieces(full);
  if (pieces.size() < rootPieces_.size() || !std::equal(rootPieces_.begin(), rootPieces_.end(), pieces.begin())) {
    return Refuse(entry, Shown(full) + " lies outside " + Shown(root_));
  }
  // Walked relative to the root's directory: the root's own name first.
  std::vector<std::string> path{rootName_};
  path.insert(path.end(), pieces.begin() + static_cast<std::ptrdiff_t>(rootPieces_.size()), pieces.end());
  const std::string shown = Shown(full);

  const char* op = kind == Kind::kDirectory ? "mkdir" : kind == Kind::kFile ? "open" : "symlink";
  // Refused up front, so a directory member never leaves half its parents.
  for (const std::string& piece : path) {
    if (piece.size() > NAME_MAX) return fs::SysError(op, shown, ENAMETOOLONG);
  }

  switch (kind) {
    case Kind::kDirectory:
      if (Error e = MakeDirectory(entry, path, shown)) return e;
      if (index == 0) rootInForce_ = full;
      return {};
    case Kind::kFile:
      return MakeFile(entry, path, shown);
    case Kind::kLink:
      return MakeLink(entry, path, shown);
  }
  return {};
}

Error Unpacker::MakeDirectory(const tar::Entry& entry, const std::vector<std::string>& path, const std::string& shown) {
  int dir = -1;
  return OpenDirectory(path, true, entry, "mkdir", shown, dir);
}

Error Unpacker::MakeFile(const tar::Entry& entry, const std::vector<std::string>& path, const std::string& shown) {
  const std::span<const std::string> parent(path.data(), path.size() - 1);
  const std::string& name = path.back();
  int dir = -1;
  if (Error e = OpenDirectory(parent, false, entry, "open", shown, dir)) return e;

  fs::PendingFile file;
  if (Error e = fs::PendingFile::Create(dir, ShownPrefix(parent), name, 0666, file)) return e;
  // Whole 4096-byte pieces keep every write but the last on a page boundary
  // of the file, which the page cache handles at its best.
  std::array<char, 4096> buf;
  for (bool more = true; more;) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
      ReadResult r = reader_.ReadData(std::span<char>(buf.data() + filled, buf.size() - filled));
      if (r.error) return r.error;
      if (r.size == 0) {
        more = false;
        break;
      }
      filled += r.size;
    }
    if (Error e = file.Write(buf.data(), filled)) return e;
  }

  // Most names are new; only a taken one needs a look at what holds it.
  bool taken = false;
  if (Error e = file.CommitIfAbsent(taken); e || !taken) return e;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fs::SysError("open", shown, errno);
  if (S_ISDIR(st.st_mode)) return fs::SysError("open", shown, EISDIR);
  // Rewriting the file would mean writing where the link points.
  if (S_ISLNK(st.st_mode)) return Refuse(entry, shown + " is a symbolic link");
  return file.Commit();
}

Error Unpacker::MakeLink(const tar::Entry& entry, const std::vector<std::string>& path, const std::string& shown) {
  const std::span<const std::string> parent(path.data(), path.size() - 1);
  int dir = -1;
  if (Error e = OpenDirectory(parent, false, entry, "symlink", shown, dir)) return e;
  if (::symlinkat(entry.linkname.c_str(), dir, path.back().c_str()) != 0) {
    return fs::SysError("symlink", shown, errno);
  }
  return {};
}

// Opens (and with `create` makes) the directory at `path`, relative to the
// root's directory, one component at a time with O_NOFOLLOW, so a symbolic
// link anywhere on the way is met and refused rather than followed.
Error Unpacker::OpenDirectory(std::span<const std::string> path, bool create, const tar::Entry& entry,
                              std::string_view op, const std::string& shown, int& out) {
  if (OpenHolder(create) < 0) return fs::SysError(op, shown, errno);
  int base = holder_.get();
  std::size_t i = 0;
  if (cached_.valid() && cachedPath_.size() <= path.size() &&
      std::equal(cachedPath_.begin(), cachedPath_.end(), path.begin())) {
    base = cached_.get();
    i = cachedPath_.size();
  }
  if (i == path.size()) {
    out = base;
    return {};
  }
  fs::Fd current;
  for (; i < path.size(); ++i) {
    const char* name = path[i].c_str();
    int fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(base, name, 0755) != 0 && errno != EEXIST) return fs::SysError("mkdir", shown, errno);
      fd = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st;
      if (::fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Refuse(entry, ShownPrefix(path.first(i + 1)) + " is a symbolic link");
        if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
      }
      return fs::SysError(op, shown, err);
    }
    current = fs::Fd(fd);
    base = fd;
  }
  cachedPath_.assign(path.begin(), path.end());
  cached_ = std::move(current);
  out = cached_.get();
  return {};
}

// The root's directory lies outside the root and is the caller's: it is
// opened following links, and for a directory member made with its parents
// as a directory tree would be.
int Unpacker::OpenHolder(bool create) {
  if (holder_.valid()) return holder_.get();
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
  holder_ = fs::Fd(fd);
  return fd;
}

std::string Unpacker::ShownPrefix(std::span<const std::string> path) const {
  std::string out = holderPath_ == "." ? "" : holderPath_;
  for (const std::string& piece : path) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
  }
  return Shown(out);
}

}  // namespace

Error Unpack(tar::Reader& reader, std::string_view root) {
  Unpacker unpacker(reader);
  return unpacker.Run(root);
}

}  // namespace quillcast
