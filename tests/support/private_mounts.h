// A mount namespace of the test process's own, so that what a test mounts
// never reaches the rest of the system. It is taken while the process
// starts, before any thread exists; programs the test starts inherit it.
#ifndef QUILLCAST_TESTS_PRIVATE_MOUNTS_H_
#define QUILLCAST_TESTS_PRIVATE_MOUNTS_H_

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

// Why the namespace could not be taken; empty when mounts are private.
inline const std::string privateMountsRefused = [] {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  return std::string();
}();

// A tmpfs mounted with `options` (e.g. "size=256k,nr_inodes=2000") on a
// directory, made if missing, for the life of the object; in the private
// namespace only, so nothing is mounted where the namespace is refused.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& options) : path_(path) {
    std::filesystem::create_directories(path);
    if (!privateMountsRefused.empty()) {
      refused_ = privateMountsRefused;
    } else if (::mount("quillcast-test", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = "mount -t tmpfs -o " + options + " " + path + ": " + std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (refused_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Why the file system could not be made; empty when it is there.
  const std::string& refused() const { return refused_; }
  bool MakeReadOnly() { return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string path_;
  std::string refused_;
};

#endif  // QUILLCAST_TESTS_PRIVATE_MOUNTS_H_
