// A mount namespace of the test process's own, so that what a test mounts
// never reaches the rest of the system. It is taken while the process
// starts, before any thread exists; programs the test starts inherit it.
#ifndef QUILLCAST_TESTS_PRIVATE_MOUNTS_H_
#define QUILLCAST_TESTS_PRIVATE_MOUNTS_H_

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Why the namespace could not be taken; empty when mounts are private.
inline const std::string privateMountsRefused = [] {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  return std::string();
}();

#endif  // QUILLCAST_TESTS_PRIVATE_MOUNTS_H_
