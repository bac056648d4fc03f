// A strict pull reader for tar streams: POSIX ustar and pax, GNU and old v7
// headers, read as they arrive and never held whole. A header whose magic is
// "ustar" and a NUL is ustar whatever its version field holds, as GNU tar
// reads it.
#ifndef QUILLCAST_TAR_READER_H_
#define QUILLCAST_TAR_READER_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quillcast/error.h"
#include "retrieve/member_source.h"
#include "base/stream.h"

namespace quillcast::tar {

// One archive member, with the PAX 'x' records and GNU long-name ('L') and
// long-link ('K') records that preceded it already applied: its type is the
// raw type byte of the member's own header, never 'x', 'L' or 'K'. Hard and
// symbolic links, devices, FIFOs and directories carry no data, whatever
// their size field says, as tar and Python's tarfile read them.
using Entry = Member;

// The stream's bytes are pulled only as the caller asks: a header at a time
// by Next, the data in the caller's buffer size by ReadData. Memory stays
// bounded: PAX and GNU records above kMaxRecordSize are refused.
//
// Failures are texts beginning with "tar: " for a damaged or cut-off
// archive; a failure of the source is passed on unchanged. After the end or
// any failure, every further call repeats it.
class Reader final : public MemberSource {
 public:
  static constexpr std::uint64_t kMaxRecordSize = 1 << 20;

  explicit Reader(ReadFn source);

  // Moves to the next member, skipping what the caller left unread of the
  // current one. Sets `end` (and leaves `entry` alone) at the clean end of
  // the archive: two zero blocks, one zero block followed by the end of the
  // stream, or a stream that ends before its first header. A stream that
  // ends anywhere else is an error.
  Error Next(Entry& entry, bool& end) override;

  // Reads up to buf.size() bytes (buf must not be empty) of the current
  // member's data; a size of 0 without error means its data is done.
  // A stream that ends inside the data is an error.
  ReadResult ReadData(std::span<char> buf) override;

  // How many members Next has given so far.
  std::uint64_t members() const { return members_; }

  // Has `seen` called with the size of every piece of member data ReadData
  // hands out, on the thread that called ReadData, before it returns.
  void WatchData(std::function<void(std::uint64_t)> seen) { dataSeen_ = std::move(seen); }

 private:
  struct Header;      // one member's header block and what it says of itself
  struct Extensions;  // what the PAX and GNU records before a member say of it

  // One header, read and checked; sets `end` at the clean end of the
  // archive. `afterExtension`: records for a member came before it.
  Error ReadHeader(bool afterExtension, Header& header, bool& end);
  Error DecodeHeader(Header& header);
  // A PAX 'x' or GNU 'L'/'K' record, applied to what comes next.
  Error ReadExtension(const Header& header, Extensions& pending);
  static Error ApplyPax(std::string_view records, std::uint64_t offset, Extensions& pending);
  // The member of `header`, with the records before it applied.
  Error MakeEntry(const Header& header, Extensions& pending, Entry& entry);
  Error SkipSparseMap();

  Error Fail(std::string text);
  Error ReadExact(char* dst, std::size_t n, std::size_t& got);
  Error ReadHeaderBlock(char* block, bool& atEnd);
  Error Skip(std::uint64_t n, const char* what);
  Error ReadRecord(std::uint64_t size, std::uint64_t offset, std::string& out);

  ReadFn source_;
  Error failed_;
  bool ended_ = false;
  bool sawHeader_ = false;
  std::uint64_t offset_ = 0;     // bytes taken from the stream so far
  std::uint64_t members_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes of the current member not yet read
  std::uint64_t padding_ = 0;    // padding after the current member's data
  std::string currentName_;      // for texts about the current member
  std::function<void(std::uint64_t)> dataSeen_;
};

}  // namespace quillcast::tar

#endif  // QUILLCAST_TAR_READER_H_
