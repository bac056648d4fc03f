// The tar reader and the unpacker on arbitrary bytes, writing into a scratch
// root, with the containment checks of containment.h: nothing outside the
// root may exist or change, no temporary file may be left, and while the
// unpacker runs every descriptor it opens must resolve inside the root and
// every name it makes must be one plain component.
//
// Input: three mode bytes, then the archive.
//   byte 0, bits 0-1: source piece size (whole, 1, 511, 4096 bytes)
//   byte 0, bit 2:    the root exists as a directory beforehand
//   byte 0, bit 3:    the root exists as a file beforehand
//   byte 0, bit 4:    two retrievals into the same root, the archive split
//                     at the offset in bytes 1-2
//   byte 0, bits 5-6: the file system played: as it is; without anonymous
//                     files (O_TMPFILE fails); also without hard links, as
//                     FAT; also without RENAME_NOREPLACE, as some shared
//                     folders
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "containment.h"
#include "retrieve/tar_reader.h"
#include "retrieve/unpack.h"

namespace {

namespace fuzzing = quillcast::fuzzing;

// The names an archive may make: every "/"-separated piece of every entry
// name it holds, as the tar reader gives them.
void AddArchiveNames(const std::uint8_t* data, std::size_t size, std::set<std::string>& names) {
  std::size_t pos = 0;
  quillcast::tar::Reader reader([&](std::span<char> buf) -> quillcast::ReadResult {
    const std::size_t n = std::min(buf.size(), size - pos);
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return {n, {}};
  });
  for (;;) {
    quillcast::tar::Entry entry;
    bool end = false;
    if (reader.Next(entry, end) || end) return;
    fuzzing::AddNamePieces(entry.name, names);
  }
}

quillcast::ReadFn Source(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  std::size_t pos = 0;
  return [=](std::span<char> buf) mutable -> quillcast::ReadResult {
    std::size_t n = std::min({buf.size(), piece, size - pos});
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return {n, {}};
  };
}

void UnpackOnce(const std::string& root, const std::uint8_t* data, std::size_t size, std::size_t piece,
                std::set<std::string>& archiveNames) {
  AddArchiveNames(data, size, archiveNames);
  quillcast::tar::Reader reader(Source(data, size, piece));
  fuzzing::Armed([&] { (void)quillcast::Unpack(reader, root, {}, fuzzing::kWorkers); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = fuzzing::ScratchRoot("unpack_fuzzer");
  if (size < 3) return -1;
  const std::uint8_t mode = data[0];
  const std::size_t split = static_cast<std::size_t>(data[1]) << 8 | data[2];
  data += 3;
  size -= 3;
  static constexpr std::size_t kPieces[] = {SIZE_MAX, 1, 511, 4096};
  const std::size_t piece = kPieces[mode & 3];
  fuzzing::BeginInput((mode & 4)   ? fuzzing::RootBefore::kDirectory
                      : (mode & 8) ? fuzzing::RootBefore::kFile
                                   : fuzzing::RootBefore::kAbsent,
                      (mode >> 5) & 3);
  std::set<std::string> archiveNames;
  if ((mode & 16) && split < size) {
    UnpackOnce(root, data, split, piece, archiveNames);
    fuzzing::CheckOutside();
    UnpackOnce(root, data + split, size - split, piece, archiveNames);
  } else {
    UnpackOnce(root, data, size, piece, archiveNames);
  }
  fuzzing::EndInput(archiveNames);
  return 0;
}
