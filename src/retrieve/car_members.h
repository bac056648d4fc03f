// The UnixFS content of a CAR answer as archive members: the same members,
// in the same shape, that the tar reader makes of the node's answer to get,
// so the retrieval pipeline and the unpacker take either. Nothing of a block
// is used before its bytes have been found to hash to the CID it is expected
// under, and the blocks must come in the one order a depth-first walk of the
// DAG takes them, so the answer is checked as it streams through and never
// held.
#ifndef QUILLCAST_CAR_MEMBERS_H_
#define QUILLCAST_CAR_MEMBERS_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "retrieve/block_checker.h"
#include "retrieve/block_store.h"
#include "ipfs/car_reader.h"
#include "ipfs/cid.h"
#include "ipfs/hamt.h"
#include "retrieve/member_source.h"
#include "quillcast/error.h"
#include "base/stream.h"

namespace quillcast {

// Whether the gateway sends a block again each time the DAG uses it
// (dups=y), only the first time (dups=n), or did not say: then a block the
// walk needs again may come again or not, and either is taken.
enum class Repeats { kSent, kNotSent, kUnstated };

struct CarWalk {
  Cid root;                           // the CID asked for
  std::vector<std::string> segments;  // a path below it, resolved first; its blocks come first
  std::string name;                   // member 0's name: the last segment, else the CID as asked for
  Repeats repeats = Repeats::kSent;
  // Where blocks are kept for repeats that are not sent again (an unnamed
  // file, see BlockStore).
  std::string keepDirectory = ".";
  // Put before the text of every failure of the answer itself ("GET <url>: ");
  // a failure of the stream's source is passed on as it is.
  std::string messagePrefix;
};

// The deepest DAG walked: stack frames are kept apart from the thread's
// stack, and this bounds how many there are.
inline constexpr std::size_t kMaxDagDepth = 16384;
// The most memory the walk's pending links (with the path of the directory
// being walked) may take.
inline constexpr std::size_t kMaxPendingBytes = 8 << 20;

// Members of the walk: entry 0 is the terminal entity named walk.name (a
// directory's entries follow as name/entry/...); type '0' files (a UnixFS
// File, or a raw block) with their data, '5' directories (Directory and
// HAMTShard, whose name prefixes are stripped), '2' symbolic links with the
// target as link name. Mode and mtime are not read.
//
// Checks, each failing the walk at its place in the stream (kBrokenAnswer,
// with walk.messagePrefix), so that the member it strikes in never
// completes and the members before it stand:
//  - the CAR header names exactly one root: walk.root, or for a path the
//    path's terminal CID;
//  - every block is the next one the depth-first walk expects (a block
//    arriving early, late, twice or not at all fails; so does anything after
//    the last), and its bytes hash to its CID; blocks under identity CIDs are
//    never sent and are taken from the CID;
//  - every hash function is one CheckHashFunction accepts, every codec dag-pb
//    or raw ("not UnixFS content (codec ...)"), every dag-pb block canonical
//    (DecodePbNode), every UnixFS node of a type that fits where it is;
//  - a file's parts add up: each node's data and blocksizes to its
//    filesize, each child to its blocksize; the last byte of a file is not
//    given out before every block of the file has been checked. Large
//    leaves are hashed on a thread of the walk's own (BlockChecker) while
//    the stream goes on, their bytes handed out meanwhile; everything else
//    is checked before it is used;
//  - HAMT shards by hamt::ReadShape; each link's name starts with its
//    bucket, in upper-case hex of the shard's prefix length, buckets
//    ascending and marked in the bitfield; an entry's name hashes to its
//    bucket;
//  - a directory entry named "", "." or "..", or holding "/" or NUL, is
//    refused (kRefusedEntry "refusing entry <name>: ...");
//  - at most kMaxDagDepth frames deep, pending links within
//    kMaxPendingBytes; no block over kMaxBlockSize (CarReader).
// A gateway's in-band failure text ("[Gateway Error: ...]" after the data)
// is reported as that text.
class CarMembers final : public MemberSource {
 public:
  CarMembers(ReadFn car, CarWalk walk);
  ~CarMembers() override;

  Error Next(Member& member, bool& end) override;
  ReadResult ReadData(std::span<char> buf) override;

 private:
  struct Frame;
  struct Link;

  Error Begin(Member& member);
  Error ResolvePath(Cid& cid);
  Error NextEntry(Member& member, bool& end);
  Error Describe(const Cid& cid, std::string name, Member& member);
  Error StartFile(const Cid& cid, std::string_view data, const std::vector<Link>& links,
                  std::optional<std::uint64_t> total, Member& member);

  // The file being read: makes chunk_ hold its next bytes, or sets
  // fileOver_ once its DAG is walked.
  Error AdvanceFile();
  // Walks the rest of the file's DAG, which must hold no more data.
  Error FinishFile();
  Error SkipFile();

  Error TakeBlock(const Cid& cid, std::string_view& block, bool mayDefer = false);
  Error TakeFromStream(const Cid& cid, std::string_view& block, bool mayDefer);
  Error Trust();
  Error Settled();
  Error ExpectEnd();
  Error Section(bool& end);
  Error StreamFailure(Error error);
  void Received(std::string_view fresh);

  Error Push(Frame frame);
  void Pop();

  Error Broken(std::string text) const;
  Error BrokenBlock(const Cid& cid, std::string text) const;
  Error Fail(Error error);

  CarWalk walk_;
  ReadFn source_;
  CarReader car_;
  std::unique_ptr<BlockStore> store_;
  BlockChecker checker_;
  bool deferred_ = false;  // the block last taken waits for its check

  // What the source gave: how much, the last of it (where a gateway's text
  // after the data is looked for), and whether it failed itself.
  std::uint64_t received_ = 0;
  std::string tail_;
  bool sourceFailed_ = false;
  bool sourceEnded_ = false;

  // A section read ahead: only when repeats are unstated, to see whether the
  // block the walk needs again is being sent again.
  bool peeked_ = false;
  bool peekedEnd_ = false;
  Cid peekedCid_;
  std::string_view peekedBlock_;

  std::deque<Frame> stack_;  // grows without moving what it holds
  std::size_t stackBytes_ = 0;
  std::string path_;  // the name of the directory whose entries are being walked

  // The file member in hand.
  bool inFile_ = false;
  bool fileOver_ = false;
  std::size_t fileBase_ = 0;  // frames below the file's own
  std::uint64_t size_ = 0;
  std::uint64_t delivered_ = 0;  // of its data, counting what was skipped
  std::string_view chunk_;       // its next bytes, not yet given out
  std::string leafData_;         // a dag-pb leaf's data, which chunk_ may view
  std::string reproduced_;       // a block read back from store_
  std::string identity_;         // a block under an identity CID

  bool started_ = false;
  bool ended_ = false;
  Error failure_;
};

}  // namespace quillcast

#endif  // QUILLCAST_CAR_MEMBERS_H_
