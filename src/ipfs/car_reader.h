// A CARv1 stream (application/vnd.ipld.car) pulled as it arrives and never
// held whole: a header naming the roots, then sections of a CID and the
// block stored under it. The reader checks the framing only; whether a
// block hashes to its CID, and whether it is the block expected next, is for
// the caller to decide.
#ifndef QUILLCAST_CAR_READER_H_
#define QUILLCAST_CAR_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ipfs/cid.h"
#include "quillcast/error.h"
#include "base/stream.h"

namespace quillcast {

inline constexpr std::size_t kMaxBlockSize = 2 * 1024 * 1024;
// The longest CID a section may start with: far above any real one (a
// sha2-512 CIDv1 takes 68 bytes; gateways refuse identity CIDs over 128).
inline constexpr std::size_t kMaxCidSize = 1024;
// The longest header.
inline constexpr std::size_t kMaxCarHeaderSize = 64 * 1024;

// Failures of the stream's bytes are kBrokenAnswer texts beginning "car: "
// and naming the offset where the bad part starts; a failure of the source
// passes through unchanged. After a failure every further call repeats it;
// after the end, NextBlock repeats the end.
//
// A gateway that fails after it has begun its answer may append a text to
// the body. Kubo appends "\n\n[Gateway Error: CAR stream truncated, response
// is incomplete]" after the last whole section it could send: the first "\n"
// reads as a section of 10 bytes whose CID starts with "\n", no CID version,
// so NextBlock fails with "car: section at offset N: not a CID", N being
// where the text begins. A text of printable ASCII and line breaks never
// reads as a section: each byte is a whole varint below 128, so it claims a
// short section, and no CID starts with such a byte; when the stream ends
// first the failure is "car: stream cut off in the section at offset N".
// The reader neither waits for nor allocates more than the short section.
// Telling the text from other damage is the caller's job.
class CarReader {
 public:
  explicit CarReader(ReadFn source);

  // Reads the header: a varint length, then dag-cbor {"roots": [CID...],
  // "version": 1} with each CID as tag 42 of a byte string whose first byte
  // is 0x00. A header of 0 bytes or over 64 KiB, CBOR that does not decode,
  // leaves bytes over, nests deeper than 16, has indefinite lengths or tags
  // other than 42, keys other than these two, another version, and roots
  // missing, empty or not CIDs all fail. Must be called once, first.
  Error ReadHeader(std::vector<Cid>& roots);

  // Reads the next section: a varint length, the CID, the block's bytes.
  // `block` points into a buffer the reader reuses: valid until the next
  // call. Sets `end` (leaving `cid` and `block` alone) at the clean end of
  // the stream, exactly at a section boundary. Fails on: an empty section; a
  // section whose block exceeds kMaxBlockSize ("block larger than 2 MiB"),
  // found from the length and the CID before the block's buffer is grown (a
  // length of 2^60 fails at once, before more is read); a CID that is not one,
  // is longer than kMaxCidSize or than the section; a stream that ends
  // inside a section, which is reported when the stream ends. Does not check
  // the block's hash nor what the CID is.
  Error NextBlock(Cid& cid, std::string_view& block, bool& end);

  // Hands over the buffer holding the block NextBlock returned last, which
  // stays where it is for as long as the caller keeps the buffer (its first
  // bytes are the block); the reader reads the next block into another.
  std::vector<char> ReleaseBlock() { return std::exchange(block_, {}); }
  std::size_t BlockCapacity() const { return block_.capacity(); }

  // Bytes of the stream taken so far: the offset just after the header or
  // section last returned (for messages and progress).
  std::uint64_t offset() const { return offset_; }

 private:
  Error Fail(std::string text);
  // Makes at least `n` bytes (n <= the input buffer's size) available at
  // the front of the input; `got` says how many are when the stream ends first.
  Error Fill(std::size_t n, std::size_t& got);
  // Reads a section or header length; `atEnd` when the stream ends before
  // its first byte.
  Error ReadLength(std::uint64_t& length, bool& atEnd);
  // Copies the next `n` bytes of the stream into `dst`.
  Error ReadExact(char* dst, std::size_t n, bool& cut);

  ReadFn source_;
  std::vector<char> input_;  // bytes pulled from the source and not yet taken: [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool sourceDone_ = false;
  std::vector<char> block_;  // grown to the largest block seen, never shrunk
  std::uint64_t offset_ = 0;
  bool headerRead_ = false;
  bool finished_ = false;
  Error failure_;
};

}  // namespace quillcast

#endif  // QUILLCAST_CAR_READER_H_
