// Archive members as a pulled stream: what the tar reader makes of a node's
// answer, and what the retrieval pipeline and the unpacker take. Any source
// of members that keeps these promises can be unpacked the same way, with
// the same containment.
#ifndef QUILLCAST_MEMBER_SOURCE_H_
#define QUILLCAST_MEMBER_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quillcast/error.h"
#include "base/stream.h"

namespace quillcast {

// A directory of the archive as the members inside it name it: its own
// name and the directory it is in. A source makes one for each directory
// member whose entries follow and hands it to each of them, so a member deep
// in a tree says where it is at the cost of its own name alone, and the
// whole chain is shared, never copied.
struct MemberDirectory {
  // The directory this one is in; none for the root, which stands for
  // member 0 (a directory) and so for the extraction root in force.
  std::shared_ptr<const MemberDirectory> parent;
  std::string name;       // one piece, as stored; for the root, member 0's name
  std::size_t depth = 0;  // the parent's plus one; 0 for the root
  std::size_t bytes = 0;  // the memory the chain takes, this directory's and its parents'

  // Makes the directory `name` inside `parent`.
  static std::shared_ptr<const MemberDirectory> In(std::shared_ptr<const MemberDirectory> parent, std::string name);
};

// One member: a file, a directory, a link, or a kind the unpacker refuses.
struct Member {
  // A tar type byte: '0' file, '5' directory, '2' symbolic link, '1' hard
  // link, 'g' PAX global header, 0 for an old style file, and so on.
  char type = 0;
  // Where the member is. Without `directory`, `name` is "/"-separated and
  // its first piece stands for the extraction root, as tar names are. With
  // it, the member is the entry `name` of that directory: one piece, which
  // the unpacker still checks, of a directory that an earlier member of the
  // source made (its root member 0). Either may hold any byte but NUL.
  std::shared_ptr<const MemberDirectory> directory;
  std::string name;
  std::string linkname;  // the target of a link, as stored
  // The number of data bytes ReadData yields: none for links, devices,
  // FIFOs and directories.
  std::uint64_t size = 0;
  std::uint32_t mode = 0;    // permission and mode bits as stored (never applied)
  std::uint64_t offset = 0;  // where the member starts in the received stream, for messages
};

// The member's whole "/"-separated name, its first piece standing for the
// extraction root, as a tar member would carry it: for messages, and at the
// cost of the whole path.
std::string WholeName(const Member& member);
// The same of a directory.
std::string WholeName(const MemberDirectory& directory);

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
