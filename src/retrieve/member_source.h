// Archive members as a pulled stream: what the tar reader makes of a node's
// answer, and what the retrieval pipeline and the unpacker take. Any source
// of members that keeps these promises can be unpacked the same way, with
// the same containment.
#ifndef QUILLCAST_MEMBER_SOURCE_H_
#define QUILLCAST_MEMBER_SOURCE_H_

#include <cstdint>
#include <span>
#include <string>

#include "quillcast/error.h"
#include "base/stream.h"

namespace quillcast {

// One member: a file, a directory, a link, or a kind the unpacker refuses.
struct Member {
  // A tar type byte: '0' file, '5' directory, '2' symbolic link, '1' hard
  // link, 'g' PAX global header, 0 for an old style file, and so on.
  char type = 0;
  // "/"-separated; its first piece stands for the extraction root. May hold
  // any byte but NUL.
  std::string name;
  std::string linkname;  // the target of a link, as stored
  // The number of data bytes ReadData yields: none for links, devices,
  // FIFOs and directories.
  std::uint64_t size = 0;
  std::uint32_t mode = 0;    // permission and mode bits as stored (never applied)
  std::uint64_t offset = 0;  // where the member starts in the received stream, for messages
};

class MemberSource {
 public:
  virtual ~MemberSource() = default;

  // Moves to the next member, skipping what the caller left unread of the
  // current one. Sets `end` (and leaves `member` alone) at the clean end.
  // After the end or any failure, every further call repeats it.
  virtual Error Next(Member& member, bool& end) = 0;

  // Reads up to buf.size() bytes (buf must not be empty) of the current
  // member's data; a size of 0 without error means its data is done. A
  // stream that ends inside the data is an error.
  virtual ReadResult ReadData(std::span<char> buf) = 0;
};

}  // namespace quillcast

#endif  // QUILLCAST_MEMBER_SOURCE_H_
