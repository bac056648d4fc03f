// The UnixFS content of a CAR answer as archive members: the same members,
// in the same shape, that the tar reader makes of the node's answer to get,
// so the retrieval pipeline and the unpacker take either. Nothing of a block
// is used before its bytes have been found to hash to the CID it is expected
// under, and the blocks must come in the one order a depth-first walk of the
// DAG takes them, so the answer is checked as it streams through and never
// held.
#ifndef QUILLCAST_CAR_MEMBERS_H_
#define QUILLCAST_CAR_MEMBERS_H_

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/stream.h"
#include "ipfs/cid.h"
#include "quillcast/error.h"
#include "retrieve/answer_stream.h"
#include "retrieve/directory_walk.h"
#include "retrieve/file_dag.h"
#include "retrieve/member_source.h"
#include "retrieve/walk_blocks.h"
#include "retrieve/walk_frames.h"
#include "retrieve/walk_nodes.h"

namespace quillcast {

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

// Members of the walk: entry 0 is the terminal entity named walk.name (a
// directory's entries follow, each named by its MemberDirectory and its own
// name, so a member's cost is that of its own name however deep it lies;
// WholeName gives walk.name/entry/...); type '0' files (a UnixFS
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
//    taken from the CID, and one sent all the same where the walk meets it
//    must hold the same bytes;
//  - every hash function is one CheckHashFunction accepts, every codec dag-pb
//    or raw ("not UnixFS content (codec ...)"), every dag-pb block canonical
//    (DecodePbNode), every UnixFS node of a type that fits where it is;
//  - a file's parts add up: each node's data and blocksizes to its
//    filesize, each child to its blocksize; the last byte of a file is not
//    given out before every block of the file has been checked. Large
//    leaves inside a file's DAG may be hashed on a thread of the walk's own
//    (BlockChecker, where processors are to spare) while the stream goes
//    on, their bytes handed out meanwhile; everything else is checked
//    before it is used;
//  - HAMT shards by hamt::ReadShape; each link's name starts with its
//    bucket, in upper-case hex of the shard's prefix length, buckets
//    ascending and marked in the bitfield; an entry's name hashes to its
//    bucket at every level from the directory's top shard down, so a name
//    has one place only in a sharded directory;
//  - a directory entry named "", "." or "..", or holding "/" or NUL, is
//    refused (kRefusedEntry "refusing entry <name>: ..."), and so is a
//    block of a directory that names an entry twice, before any of the
//    block's entries ("refusing entry <name>: named twice in one
//    directory");
//  - at most kMaxDagDepth frames deep, pending links within
//    kMaxPendingBytes; no block over kMaxBlockSize (CarReader).
// A gateway's in-band failure text ("[Gateway Error: ...]" after the data)
// is reported as that text.
//
// The walk is depth first over an explicit stack (walk_frames): the terminal
// entity's block first, then, for a directory, each entry in turn
// (directory_walk, which takes HAMT shards on the way), for a file its DAG
// (file_dag) as its data is read. Every block comes through walk_blocks,
// which checks it and serves repeats, from the answer as answer_stream reads
// it.
class CarMembers final : public MemberSource {
 public:
  CarMembers(ReadFn car, CarWalk walk);
  ~CarMembers() override;

  Error Next(Member& member, bool& end) override;
  ReadResult ReadData(std::span<char> buf) override;

 private:
  // Member 0: the CAR's root checked, the path followed.
  Error Begin(Member& member);
  // The next entry of the directories on the stack, or the end of the DAG.
  Error NextEntry(Member& member, bool& end);
  // Takes the block of the entity under `cid` and makes member `name` (in
  // `directory`, or member 0) of it; a directory's or file's links become a
  // frame to walk.
  Error Describe(const Cid& cid, std::shared_ptr<const MemberDirectory> directory, std::string name,
                 Member& member);
  Error Fail(Error error);

  CarWalk walk_;
  AnswerFaults faults_;
  AnswerStream stream_;
  WalkBlocks blocks_;
  WalkStack stack_;
  FileDag file_;
  DirectoryWalk directories_;

  bool started_ = false;
  bool ended_ = false;
  Error failure_;
};

}  // namespace quillcast

#endif  // QUILLCAST_CAR_MEMBERS_H_
