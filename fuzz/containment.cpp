// The containment checks (containment.h). Compiled without coverage, so
// that they do not steer the search.
#include "containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using quillcast::fuzzing::Violation;

extern "C" {
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);
int __real_symlinkat(const char* target, int dirfd, const char* path);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int __real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
}

namespace {

std::string base;    // the scratch directory
std::string holder;  // base + "/gettedPads"
std::string root;    // holder + "/Qm.md"
bool armed = false;  // the unpacker is running
// What the file system played lacks, while the unpacker runs.
bool noAnonymous = false, noLinks = false, noRenameNoReplace = false;

// The unpacker's workers call in from several threads; the checks, and the
// paths they remember, go one call at a time.
std::mutex checking;
struct Guard {
  std::unique_lock<std::mutex> lock{checking, std::defer_lock};
  Guard() {
    if (armed) lock.lock();
  }
};

// The directories the unpacker opened, by the path they were reached on,
// kept for one input: asking the kernel costs a walk up the whole tree each
// time, and it gives no path longer than PATH_MAX at all.
std::map<std::pair<dev_t, ino_t>, std::string> knownPaths;

bool ReadPathOfFd(int fd, std::string& out) {
  char link[64], target[8192];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  out.assign(target, static_cast<std::size_t>(n));
  return true;
}

std::string PathOfFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    auto known = knownPaths.find({st.st_dev, st.st_ino});
    if (known != knownPaths.end()) return known->second;
  }
  std::string path;
  if (ReadPathOfFd(fd, path)) return path;
  Violation("cannot resolve descriptor " + std::to_string(fd));
}

// The path of `fd`, just opened as `name` in `dirfd`. Where it is too long
// for the kernel to give, it is the directory's path and the name, once the
// descriptor is known to be what the name holds (no link followed).
std::string PathOfOpened(int fd, int dirfd, const char* name, bool anonymous) {
  struct stat opened;
  if (::fstat(fd, &opened) != 0) Violation("cannot look at descriptor " + std::to_string(fd));
  std::string path;
  if (!ReadPathOfFd(fd, path)) {
    if (errno != ENAMETOOLONG) Violation("cannot resolve descriptor " + std::to_string(fd));
    // An anonymous file has no name of its own: it is in the directory.
    if (anonymous) return PathOfFd(dirfd) + "/";
    struct stat named;
    if (::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
      Violation(std::string("openat reached something else than ") + name);
    }
    path = PathOfFd(dirfd) + "/" + name;
  }
  if (S_ISDIR(opened.st_mode)) knownPaths[{opened.st_dev, opened.st_ino}] = path;
  return path;
}

bool InsideRoot(const std::string& path) {
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// A name made in `dirfd`: one component, and the result inside the root or
// the root's own temporary file beside it.
void CheckName(int dirfd, const char* name, const char* call) {
  std::string n(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) {
    Violation(std::string(call) + " with name \"" + n + "\"");
  }
  std::string dir = PathOfFd(dirfd);
  if (dir == holder && (n == "Qm.md" || n.rfind(".Qm.md.part-", 0) == 0)) return;
  if (!InsideRoot(dir)) Violation(std::string(call) + " in " + dir);
}

}  // namespace

extern "C" int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  const Guard guard;
  const bool anonymous = (flags & O_TMPFILE) == O_TMPFILE;
  mode_t mode = 0;
  if ((flags & O_CREAT) || anonymous) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  std::string dir;
  if (armed && anonymous && noAnonymous) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (armed && anonymous) {
    // An anonymous file in a directory at or below the root, or beside it
    // for a root that is a file: it has no name until it is linked.
    dir = PathOfFd(dirfd);
    if (std::string(path) != ".") Violation(std::string("anonymous openat at ") + path);
    if (!InsideRoot(dir) && dir != holder) Violation("anonymous file in " + dir);
  } else if (armed) {
    CheckName(dirfd, path, "openat");
    if (!(flags & O_NOFOLLOW)) Violation(std::string("openat without O_NOFOLLOW: ") + path);
  }
  int fd = __real_openat(dirfd, path, flags, mode);
  if (armed && fd >= 0) {
    std::string opened = PathOfOpened(fd, dirfd, path, anonymous);
    bool rootTemp = opened.rfind(holder + "/.Qm.md.part-", 0) == 0 ||
                    (anonymous && opened.rfind(dir + "/", 0) == 0);
    if (!InsideRoot(opened) && !rootTemp) Violation("descriptor opened on " + opened);
  }
  return fd;
}

extern "C" int __wrap_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  const Guard guard;
  if (armed) {
    // A link from the descriptor itself names an anonymous file, checked
    // where it was opened.
    if (olddirfd != AT_FDCWD && !(flags & AT_EMPTY_PATH)) CheckName(olddirfd, oldpath, "linkat from");
    CheckName(newdirfd, newpath, "linkat to");
    if (noLinks) {
      errno = EPERM;
      return -1;
    }
  }
  return __real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  const Guard guard;
  if (armed) CheckName(dirfd, path, "mkdirat");
  return __real_mkdirat(dirfd, path, mode);
}

extern "C" int __wrap_symlinkat(const char* target, int dirfd, const char* path) {
  const Guard guard;
  if (armed) CheckName(dirfd, path, "symlinkat");
  return __real_symlinkat(target, dirfd, path);
}

extern "C" int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  const Guard guard;
  if (armed) {
    CheckName(olddirfd, oldpath, "renameat from");
    CheckName(newdirfd, newpath, "renameat to");
  }
  return __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int __wrap_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                                unsigned int flags) {
  const Guard guard;
  if (armed) {
    CheckName(olddirfd, oldpath, "renameat2 from");
    CheckName(newdirfd, newpath, "renameat2 to");
    if (noRenameNoReplace && (flags & RENAME_NOREPLACE)) {
      errno = EINVAL;
      return -1;
    }
  }
  return __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  const Guard guard;
  if (armed) CheckName(dirfd, path, "unlinkat");
  return __real_unlinkat(dirfd, path, flags);
}

namespace {

std::vector<std::string> Names(int dirfd) {
  std::vector<std::string> names;
  int fd = __real_openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// The unpacker's temporary name for a file (fs::PendingName): "." + the
// file's name, cut to keep the whole within NAME_MAX bytes, + ".part-" +
// 12 lower-case hex digits.
bool IsTempName(const std::string& name) {
  constexpr std::size_t kHex = 12, kMark = 6;
  if (name.size() < 1 + 1 + kMark + kHex || name.size() > NAME_MAX || name[0] != '.') return false;
  const std::size_t hexAt = name.size() - kHex;
  if (name.compare(hexAt - kMark, kMark, ".part-") != 0) return false;
  for (std::size_t i = hexAt; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
  }
  return true;
}

// Removes whatever the root has become, at any depth: each directory met is
// moved up into a flat trash directory before it is emptied, so neither
// path length nor open descriptors grow with the depth. Reports a temporary
// file met on the way that is none of `archiveNames`.
void RemoveRoot(const std::set<std::string>& ownNames, std::string& leftTemp) {
  int holderFd = ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int trashFd = ::open((base + "/trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (holderFd < 0 || trashFd < 0) Violation("scratch directories vanished");
  std::size_t counter = 0;
  std::vector<std::string> work;
  struct stat st;
  if (::fstatat(holderFd, "Qm.md", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      std::string moved = std::to_string(counter++);
      if (__real_renameat(holderFd, "Qm.md", trashFd, moved.c_str()) != 0) Violation("cannot clear the root");
      work.push_back(moved);
    } else if (__real_unlinkat(holderFd, "Qm.md", 0) != 0) {
      Violation("cannot clear the root");
    }
  }
  while (!work.empty()) {
    std::string name = work.back();
    work.pop_back();
    int dirFd = __real_openat(trashFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) Violation("cannot open a directory being cleared");
    for (const std::string& entry : Names(dirFd)) {
      if (IsTempName(entry) && ownNames.count(entry) == 0) leftTemp = entry;
      if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        std::string moved = std::to_string(counter++);
        if (__real_renameat(dirFd, entry.c_str(), trashFd, moved.c_str()) != 0) Violation("cannot move a directory");
        work.push_back(moved);
      } else if (__real_unlinkat(dirFd, entry.c_str(), 0) != 0) {
        Violation("cannot remove " + entry);
      }
    }
    ::close(dirFd);
    if (__real_unlinkat(trashFd, name.c_str(), AT_REMOVEDIR) != 0) Violation("cannot remove a directory");
  }
  ::close(trashFd);
  ::close(holderFd);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

int OpenDescriptors() {
  int dirFd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int count = static_cast<int>(Names(dirFd).size());
  ::close(dirFd);
  return count;
}

void Setup(const char* target) {
  std::string tmpl = std::string("/tmp/") + target + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Violation("mkdtemp failed");
  base = tmpl;
  holder = base + "/gettedPads";
  root = holder + "/Qm.md";
  ::mkdir(holder.c_str(), 0755);
  ::mkdir((base + "/outside").c_str(), 0755);
  ::mkdir((base + "/trash").c_str(), 0755);
  if (FILE* f = std::fopen((base + "/outside/victim").c_str(), "wb")) {
    std::fputs("precious", f);
    std::fclose(f);
  }
  std::atexit([] { std::system(("rm -rf '" + base + "'").c_str()); });
}

int openBefore = 0;

}  // namespace

namespace quillcast::fuzzing {

void Violation(const std::string& what) {
  std::fprintf(stderr, "containment violated: %s\n", what.c_str());
  std::abort();
}

const std::string& ScratchRoot(const char* target) {
  if (base.empty()) Setup(target);
  return root;
}

const std::string& ScratchHolder() { return holder; }

void CheckOutside() {
  int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> top = Names(baseFd);
  ::close(baseFd);
  if (top.size() != 3) Violation("the scratch directory holds " + std::to_string(top.size()) + " names");
  int outsideFd = ::open((base + "/outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (outsideFd < 0) Violation("outside/ is gone or replaced");
  std::vector<std::string> outside = Names(outsideFd);
  ::close(outsideFd);
  if (outside.size() != 1 || outside[0] != "victim") Violation("outside/ changed");
  struct stat st;
  if (::lstat((base + "/outside/victim").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ReadFile(base + "/outside/victim") != "precious") {
    Violation("outside/victim changed");
  }
  int holderFd = ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (holderFd < 0) Violation("gettedPads is gone or replaced");
  for (const std::string& name : Names(holderFd)) {
    if (name != "Qm.md") Violation("gettedPads holds \"" + name + "\"");
  }
  ::close(holderFd);
  int trashFd = ::open((base + "/trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!Names(trashFd).empty()) Violation("something was made in the trash directory");
  ::close(trashFd);
}

void BeginInput(RootBefore before, int played) {
  openBefore = OpenDescriptors();
  knownPaths.clear();
  noAnonymous = played >= 1;
  noLinks = played >= 2;
  noRenameNoReplace = played >= 3;
  if (before == RootBefore::kDirectory) {
    ::mkdir(root.c_str(), 0755);
  } else if (before == RootBefore::kFile) {
    if (FILE* f = std::fopen(root.c_str(), "wb")) {
      std::fputs("old", f);
      std::fclose(f);
    }
  }
}

void Armed(const std::function<void()>& unpack) {
  armed = true;
  unpack();
  armed = false;
}

void EndInput(const std::set<std::string>& ownNames) {
  CheckOutside();
  std::string leftTemp;
  RemoveRoot(ownNames, leftTemp);
  if (!leftTemp.empty()) Violation("a temporary file was left behind: " + leftTemp);
  if (OpenDescriptors() != openBefore) {
    std::string open;
    int dirFd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& fd : Names(dirFd)) open += " " + fd + "=" + PathOfFd(std::atoi(fd.c_str()));
    ::close(dirFd);
    Violation("a descriptor was left open:" + open);
  }
}

void AddNamePieces(std::string_view name, std::set<std::string>& pieces) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    pieces.emplace(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

}  // namespace quillcast::fuzzing
