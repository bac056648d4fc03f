// Preloaded into a test (LD_PRELOAD) to play a file system that lacks what
// local Linux file systems have, whatever the disk under the test really
// is. QUILLCAST_TEST_FS chooses which:
//
//   "fat"            as FAT and exFAT: open with O_TMPFILE fails with
//                    EOPNOTSUPP, link and linkat with EPERM.
//   "shared-folder"  as some shared folders of virtual machines: no
//                    anonymous files (EISDIR, as older kernels say it), no
//                    hard links (EPERM), and renameat2 with
//                    RENAME_NOREPLACE failing with EINVAL.
//   "nfs"            as NFS: no anonymous files (EOPNOTSUPP) and no
//                    RENAME_NOREPLACE (EINVAL), but hard links.
//   "exfat"          as "fat", and as exFAT (and vfat, SMB) keep names in
//                    UTF-16: a file, directory or new name that is not
//                    well-formed UTF-8 is refused with EILSEQ.
//
// Unset or anything else, every call passes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Played {
  int anonymousErrno = 0;  // 0: O_TMPFILE works
  bool links = true;
  bool noReplace = true;
  bool utf8Names = false;  // names that are not UTF-8 cannot be made
};

Played Playing() {
  const char* kind = getenv("QUILLCAST_TEST_FS");
  if (kind == nullptr) return {};
  if (strcmp(kind, "fat") == 0) return {EOPNOTSUPP, false, true};
  if (strcmp(kind, "shared-folder") == 0) return {EISDIR, false, false};
  if (strcmp(kind, "nfs") == 0) return {EOPNOTSUPP, true, false};
  if (strcmp(kind, "exfat") == 0) return {EOPNOTSUPP, false, true, true};
  return {};
}

// Whether the last component of `path` is well-formed UTF-8: shortest
// forms, no surrogates, nothing above U+10FFFF.
bool Utf8Name(const char* path) {
  const char* slash = strrchr(path, '/');
  const auto* p = reinterpret_cast<const unsigned char*>(slash != nullptr ? slash + 1 : path);
  while (*p != 0) {
    unsigned cp;
    int more;
    if (*p < 0x80) {
      ++p;
      continue;
    } else if (*p >= 0xc2 && *p <= 0xdf) {
      cp = *p & 0x1f, more = 1;
    } else if (*p >= 0xe0 && *p <= 0xef) {
      cp = *p & 0x0f, more = 2;
    } else if (*p >= 0xf0 && *p <= 0xf4) {
      cp = *p & 0x07, more = 3;
    } else {
      return false;
    }
    const unsigned min = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    for (++p; more > 0; --more, ++p) {
      if ((*p & 0xc0) != 0x80) return false;
      cp = cp << 6 | (*p & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  }
  return true;
}

// Whether making a name `path` must fail as the played file system fails
// it. Sets errno then.
bool BadName(const char* path) {
  if (!Playing().utf8Names || Utf8Name(path)) return false;
  errno = EILSEQ;
  return true;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether an open must fail as the played file system fails it: one that
// asks for an anonymous file there cannot make, or makes a name it cannot
// hold. Sets errno then.
bool Refused(const char* path, int flags) {
  if ((flags & O_CREAT) && BadName(path)) return true;
  if ((flags & O_TMPFILE) != O_TMPFILE || Playing().anonymousErrno == 0) return false;
  errno = Playing().anonymousErrno;
  return true;
}

mode_t ModeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

}  // namespace

#define SHIM_PLAIN(...) __VA_ARGS__
// The interposer for `name`, one flavour of open, whose parameters before
// the flags are `params` (passed on as `args`).
#define SHIM_OPEN(name, type, params, args)                                 \
  int name(SHIM_PLAIN params, int flags, ...) {                             \
    va_list ap;                                                             \
    va_start(ap, flags);                                                    \
    const mode_t mode = ModeOf(flags, ap);                                  \
    va_end(ap);                                                             \
    static auto real = Next<type>(#name);                                   \
    return Refused(path, flags) ? -1 : real(SHIM_PLAIN args, flags, mode);  \
  }

extern "C" {

SHIM_OPEN(open, OpenFn, (const char* path), (path))
SHIM_OPEN(open64, OpenFn, (const char* path), (path))
SHIM_OPEN(openat, OpenAtFn, (int dirfd, const char* path), (dirfd, path))
SHIM_OPEN(openat64, OpenAtFn, (int dirfd, const char* path), (dirfd, path))

int link(const char* from, const char* to) {
  if (!Playing().links) {
    errno = EPERM;
    return -1;
  }
  static auto real = Next<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (!Playing().links) {
    errno = EPERM;
    return -1;
  }
  static auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(fromDir, from, toDir, to, flags);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (BadName(to)) return -1;
  if (!Playing().noReplace && (flags & RENAME_NOREPLACE)) {
    errno = EINVAL;
    return -1;
  }
  static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(fromDir, from, toDir, to, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (BadName(to)) return -1;
  static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromDir, from, toDir, to);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (BadName(path)) return -1;
  static auto real = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  return real(dirfd, path, mode);
}

}  // extern "C"
