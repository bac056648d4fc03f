/*
 * Keeps blocks in an unnamed scratch file and finds them again by CID. Keep appends each record as
 * the CID's bytes followed by the block's, and enters its place in memory under a 64-bit hash of
 * the CID. Find settles hash collisions by reading the stored CID back, and Read then fetches the
 * block that follows it. The file is opened at the first block kept, so a store that keeps nothing
 * makes none.
 */
#include "retrieve/block_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillcast/terminal.h"

namespace quillcast {

namespace {

std::uint64_t KeyOf(std::string_view cid) {
  // FNV-1a: the CIDs come from the gateway, but a collision only costs a
  // comparison with the CID stored beside the block.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, so bytes above 127 are not sign-extended into the upper bits; the product wraps
  // modulo 2^64.
  for (unsigned char c : cid) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// An unnamed file open for reading and writing in `directory`: anonymous
// where the file system can make one, else named and unlinked at once.
Error OpenScratch(const std::string& directory, fs::Fd& out) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    out = fs::Fd(fd);
    return {};
  }
  // These three are how open reports that O_TMPFILE is not supported here; any other error would
  // also defeat a named file, so it is returned.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fs::SysError("open", directory, errno);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string random;
    if (Error err = fs::RandomHex(6, random)) return err;
    const std::string path = directory + "/.blocks-" + random;
    // O_EXCL refuses a name that exists already, so no other file is ever opened; only that case
    // tries another name.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      out = fs::Fd(fd);
      return {};
    }
    if (errno != EEXIST) return fs::SysError("open", path, errno);
  }
  return fs::SysError("open", directory, EEXIST);
}

// Fills all `n` bytes over as many reads as it takes; the file ending early is reported as EIO.
// pread leaves the file position alone, so the next write in Keep still lands at the end.
Error ReadAt(int fd, char* buf, std::size_t n, std::uint64_t offset, const std::string& shown) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fs::SysError("read", shown, got < 0 ? errno : EIO);
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

Error BlockStore::Keep(std::string_view cid, std::string_view block) {
  if (Holds(cid)) return {};
  if (!file_.valid()) {
    if (Error err = OpenScratch(directory_, file_)) return err;
  }
  std::string record(cid);
  record.append(block);
  if (int errnum = WriteAll(file_.get(), record)) return fs::SysError("write", directory_ + " (kept blocks)", errnum);
  // For a 36-byte CID and a 1000-byte block in an empty file, the place is {0, 36, 1000} and size_
  // becomes 1036; Read then starts at 0 + 36.
  places_.emplace(KeyOf(cid),
                  Place{size_, static_cast<std::uint32_t>(cid.size()), static_cast<std::uint32_t>(block.size())});
  size_ += record.size();
  return {};
}

bool BlockStore::Holds(std::string_view cid) const {
  const Place* found = nullptr;
  return !Find(cid, found) && found != nullptr;
}

// A CID that is not kept is no error: the call succeeds with `found` null, so callers test both.
Error BlockStore::Find(std::string_view cid, const Place*& found) const {
  found = nullptr;
  auto [first, last] = places_.equal_range(KeyOf(cid));
  std::string stored;
  for (auto it = first; it != last; ++it) {
    // A different length rules the record out without reading the file.
    if (it->second.cidSize != cid.size()) continue;
    stored.resize(cid.size());
    if (Error err = ReadAt(file_.get(), stored.data(), stored.size(), it->second.offset, directory_ + " (kept blocks)")) {
      return err;
    }
    if (stored == cid) {
      found = &it->second;
      return {};
    }
  }
  return {};
}

Error BlockStore::Read(std::string_view cid, std::string& block) const {
  const Place* found = nullptr;
  if (Error err = Find(cid, found)) return err;
  if (found == nullptr) return Error::Fail(ErrorKind::kBrokenAnswer, "a repeated block was never kept");
  block.resize(found->blockSize);
  return ReadAt(file_.get(), block.data(), block.size(), found->offset + found->cidSize, directory_ + " (kept blocks)");
}

}  // namespace quillcast
