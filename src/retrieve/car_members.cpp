#include "retrieve/car_members.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "retrieve/content_path.h"
#include "ipfs/dag_pb.h"
#include "ipfs/multihash.h"
#include "base/text.h"
#include "ipfs/unixfs.h"
#include "ipfs/varint.h"

namespace quillcast {

namespace {

// How much of the stream's end is kept for a gateway's failure text: Kubo's
// is some 70 bytes.
constexpr std::size_t kTailKept = 1024;
constexpr std::string_view kGatewayError = "[Gateway Error: ";

// Whether `text` may be a gateway's failure text, or the start of one:
// printable ASCII and line breaks.
bool MayBeGatewayText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t'; });
}

enum class FrameKind : std::uint8_t { kDirectory, kShard, kFile };

// The UnixFS type's name, for messages.
std::string TypeName(UnixfsType type) {
  switch (type) {
    case UnixfsType::kRaw:
      return "raw";
    case UnixfsType::kDirectory:
      return "directory";
    case UnixfsType::kFile:
      return "file";
    case UnixfsType::kMetadata:
      return "metadata";
    case UnixfsType::kSymlink:
      return "symlink";
    case UnixfsType::kHamtShard:
      return "HAMT shard";
  }
  return "unknown";
}

// A directory entry whose name cannot stand alone in a directory.
Error RefusedName(const std::string& directory, const std::string& name) {
  return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " + DoubleQuoted(directory + "/" + name) +
                                                   ": a directory entry may not be empty, \".\" or \"..\", nor hold "
                                                   "\"/\" or NUL");
}

// Far beyond any file, and low enough that sizes never overflow.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 62;

// a + b, or nothing when it exceeds kMaxFileSize.
std::optional<std::uint64_t> Sum(std::uint64_t a, std::uint64_t b) {
  if (a > kMaxFileSize || b > kMaxFileSize - a) return std::nullopt;
  return a + b;
}

std::string_view View(const std::optional<std::string>& bytes) { return bytes ? std::string_view(*bytes) : std::string_view(); }

// The dag-pb node in `block` and the UnixFS data it carries. The node's copy
// of that data is let go at once: a leaf's is most of its block.
Error DecodeNode(std::string_view block, PbNode& node, UnixfsData& data) {
  if (Error err = DecodePbNode(block, node)) return err;
  Error err = DecodeUnixfsData(View(node.data), data);
  node.data.reset();
  return err;
}

// The bytes a file node stands for: its own data and its blocksizes, one for
// each link; or, where it gives none, its filesize. Nothing when neither says.
Error FileParts(const PbNode& node, const UnixfsData& data, std::optional<std::uint64_t>& parts) {
  if (!data.blocksizes.empty() && data.blocksizes.size() != node.links.size()) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "a file with " + std::to_string(node.links.size()) + " links but " +
                                                     std::to_string(data.blocksizes.size()) + " blocksizes");
  }
  parts = View(data.data).size();
  for (std::uint64_t size : data.blocksizes) parts = parts ? Sum(*parts, size) : std::nullopt;
  if (!parts) return Error::Fail(ErrorKind::kBrokenAnswer, "a file whose blocksizes add up to more than 4 EiB");
  if (data.blocksizes.empty() && !node.links.empty()) {
    parts = data.filesize;
  } else if (data.filesize && *data.filesize != *parts) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "a file of " + std::to_string(*data.filesize) +
                                                     " bytes whose parts add up to " + std::to_string(*parts));
  }
  return {};
}

}  // namespace

// One link still to walk, unpacked from a frame.
struct CarMembers::Link {
  Cid cid;
  std::string name;                     // directories and shards
  std::optional<std::uint64_t> size;    // files: the blocksize given for it
};

// A node whose links are being walked: its links not yet taken, packed as
// varint-framed CID bytes followed by the name (directories and shards) or
// by the blocksize plus one, 0 for none (files).
struct CarMembers::Frame {
  FrameKind kind = FrameKind::kDirectory;
  std::string links;
  std::uint32_t next = 0;
  // Directories, and a directory's first shard: path_'s length before it.
  bool ownsPath = false;
  std::size_t parentPath = 0;
  // Files: delivered_ when the node began, and the bytes it stands for.
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
  // Shards, apart: a deep file's frames are many, a directory's shards few.
  struct Shard {
    hamt::Shape shape;
    unsigned bitsUsed = 0;  // by the shards above this one
    std::string bitfield;
    std::optional<std::uint64_t> lastBucket;
  };
  std::unique_ptr<Shard> shard;

  bool done() const { return next == links.size(); }

  std::size_t Bytes() const {
    return sizeof(Frame) + links.capacity() + (shard ? sizeof(Shard) + shard->bitfield.capacity() : 0);
  }

  void Add(const PbLink& link, bool named, std::optional<std::uint64_t> size) {
    varint::Append(links, link.hash.bytes.size());
    links += link.hash.bytes;
    if (named) {
      const std::string& name = link.name.value_or("");
      varint::Append(links, name.size());
      links += name;
    } else {
      varint::Append(links, size ? *size + 1 : 0);
    }
  }

  // The next link; the bytes were packed here, so they unpack.
  Link Take() {
    std::string_view in(links);
    in.remove_prefix(next);
    Link link;
    std::uint64_t n = 0;
    varint::Take(in, n);
    std::string_view cid = in.substr(0, n);
    TakeCid(cid, link.cid);
    in.remove_prefix(n);
    varint::Take(in, n);
    if (kind == FrameKind::kFile) {
      if (n > 0) link.size = n - 1;
    } else {
      link.name = std::string(in.substr(0, n));
      in.remove_prefix(n);
    }
    next = static_cast<std::uint32_t>(links.size() - in.size());
    return link;
  }
};

CarMembers::CarMembers(ReadFn car, CarWalk walk)
    : walk_(std::move(walk)),
      source_(std::move(car)),
      car_([this](std::span<char> buf) {
        ReadResult got = source_(buf);
        if (got.error) {
          sourceFailed_ = true;
          return got;
        }
        if (got.size == 0) sourceEnded_ = true;
        Received(std::string_view(buf.data(), got.size));
        return got;
      }) {
  if (walk_.repeats != Repeats::kSent) store_ = std::make_unique<BlockStore>(walk_.keepDirectory);
}

CarMembers::~CarMembers() = default;

Error CarMembers::Broken(std::string text) const {
  return Error::Fail(ErrorKind::kBrokenAnswer, walk_.messagePrefix + std::move(text));
}

Error CarMembers::BrokenBlock(const Cid& cid, std::string text) const {
  return Broken("block " + CidText(cid) + ": " + std::move(text));
}

Error CarMembers::Fail(Error error) {
  // A leaf whose check was still going came before whatever failed here.
  if (Error earlier = Settled()) error = std::move(earlier);
  failure_ = std::move(error);
  inFile_ = false;
  return failure_;
}

// ---- the stream

void CarMembers::Received(std::string_view fresh) {
  received_ += fresh.size();
  if (fresh.size() >= kTailKept) {
    tail_.assign(fresh.substr(fresh.size() - kTailKept));
  } else {
    tail_.append(fresh);
    if (tail_.size() > 2 * kTailKept) tail_.erase(0, tail_.size() - kTailKept);
  }
}

// A failure the CAR reader met: the source's own as it is; a gateway's text
// where the stream ends in one, within kTailKept bytes of the last section
// taken; else the reader's. The reader fails on the text's first bytes,
// which may arrive before the rest of it, so while what came after that
// section may be such a text the stream is read on to its end (a gateway
// sends its text and closes); damage of any other kind is told at once. What
// is reported depends on the bytes alone, not on how they arrived.
Error CarMembers::StreamFailure(Error error) {
  if (sourceFailed_) return error;
  const std::uint64_t from = car_.offset();
  const auto rest = [&] { return std::string_view(tail_).substr(tail_.size() - (received_ - from)); };
  char buf[256];
  while (!sourceEnded_ && received_ - from <= kTailKept && MayBeGatewayText(rest())) {
    const std::size_t room = static_cast<std::size_t>(kTailKept + 1 - (received_ - from));
    ReadResult got = source_(std::span<char>(buf, std::min(sizeof buf, room)));
    if (got.error) return got.error;
    if (got.size == 0) sourceEnded_ = true;
    Received(std::string_view(buf, got.size));
  }
  if (sourceEnded_ && received_ - from <= kTailKept && MayBeGatewayText(rest())) {
    const std::size_t at = rest().find(kGatewayError);
    if (at != std::string_view::npos) {
      std::string_view text = rest().substr(at + 1);
      text = text.substr(0, text.find(']'));
      return Broken("the gateway broke off: " + std::string(text));
    }
  }
  return Broken(error.message);
}

// Reads the next section into the peek slot.
Error CarMembers::Section(bool& end) {
  if (!peeked_) {
    if (Error err = car_.NextBlock(peekedCid_, peekedBlock_, peekedEnd_)) return StreamFailure(err);
    peeked_ = true;
  }
  end = peekedEnd_;
  return {};
}

Error CarMembers::TakeFromStream(const Cid& cid, std::string_view& block, bool mayDefer) {
  bool end = false;
  if (Error err = Section(end)) return err;
  if (end) return Broken("the CAR ended before block " + CidText(cid));
  if (!(peekedCid_ == cid)) {
    return Broken("block " + CidText(peekedCid_) + " came where block " + CidText(cid) + " was expected");
  }
  peeked_ = false;
  // Below this size hashing costs less than handing the block over.
  constexpr std::size_t kDeferFrom = 16 * 1024;
  deferred_ = mayDefer && peekedBlock_.size() >= kDeferFrom && peekedBlock_.size() <= BlockChecker::kLargest &&
              checker_.Take(cid, peekedBlock_, block);
  if (!deferred_) {
    if (!HashMatches(cid.hash, peekedBlock_)) return BrokenBlock(cid, "its bytes do not hash to its CID");
    block = peekedBlock_;
  }
  if (store_) {
    if (Error err = store_->Keep(cid.bytes, block)) return err;
  }
  return {};
}

// The block under `cid`, checked (or, `mayDefer`, handed to checker_ to be
// checked: then deferred_ is set); valid until the next call. Blocks the
// gateway does not send again come from the store, checked again.
Error CarMembers::TakeBlock(const Cid& cid, std::string_view& block, bool mayDefer) {
  deferred_ = false;
  if (Error err = CheckHashFunction(cid.hash)) return BrokenBlock(cid, err.message);
  if (cid.hash.code == kIdentity) {
    identity_ = cid.hash.digest;
    block = identity_;
    return {};
  }
  if (store_ && store_->Holds(cid.bytes)) {
    bool resent = false;
    if (walk_.repeats == Repeats::kUnstated) {
      bool end = false;
      if (Error err = Section(end)) return err;
      resent = !end && peekedCid_ == cid;
    }
    if (!resent) {
      if (Error err = store_->Read(cid.bytes, reproduced_)) return err;
      if (!HashMatches(cid.hash, reproduced_)) return BrokenBlock(cid, "the copy kept of it no longer hashes to its CID");
      block = reproduced_;
      return {};
    }
  }
  return TakeFromStream(cid, block, mayDefer);
}

Error CarMembers::Settled() {
  std::optional<Cid> failed = checker_.Settle();
  if (failed) return BrokenBlock(*failed, "its bytes do not hash to its CID");
  return {};
}

// A block taken with its check deferred must pass it before anything but
// its data is used.
Error CarMembers::Trust() { return deferred_ ? Settled() : Error(); }

Error CarMembers::ExpectEnd() {
  bool end = false;
  if (Error err = Section(end)) return err;
  if (!end) return Broken("block " + CidText(peekedCid_) + " came after the last block of the DAG");
  return {};
}

// ---- frames

Error CarMembers::Push(Frame frame) {
  if (stack_.size() >= kMaxDagDepth) return Broken("the DAG is more than " + std::to_string(kMaxDagDepth) + " levels deep");
  frame.links.shrink_to_fit();
  stackBytes_ += frame.Bytes();
  if (stackBytes_ + path_.capacity() > kMaxPendingBytes) {
    return Broken("the DAG's links still to walk take more than " + std::to_string(kMaxPendingBytes >> 20) + " MiB");
  }
  stack_.push_back(std::move(frame));
  return {};
}

void CarMembers::Pop() {
  const Frame& top = stack_.back();
  if (top.ownsPath) path_.resize(top.parentPath);
  stackBytes_ -= top.Bytes();
  stack_.pop_back();
}

// ---- members

Error CarMembers::Next(Member& member, bool& end) {
  end = false;
  if (failure_) return failure_;
  if (ended_) {
    end = true;
    return {};
  }
  if (inFile_) {
    if (Error err = SkipFile()) return Fail(err);
  }
  Error err = started_ ? NextEntry(member, end) : Begin(member);
  started_ = true;
  if (err) return Fail(err);
  if (end) ended_ = true;
  return {};
}

Error CarMembers::Begin(Member& member) {
  std::vector<Cid> roots;
  if (Error err = car_.ReadHeader(roots)) return StreamFailure(err);
  if (roots.size() != 1) return Broken("the CAR names " + std::to_string(roots.size()) + " roots, not one");
  const bool rootNamed = roots[0] == walk_.root;
  if (!rootNamed && walk_.segments.empty()) {
    return Broken("the CAR's root is " + CidText(roots[0]) + ", not " + CidText(walk_.root));
  }
  Cid terminal = walk_.root;
  if (Error err = ResolvePath(terminal)) return err;
  // Gateways name either the CID asked for or the path's end.
  if (!rootNamed && !(roots[0] == terminal)) {
    return Broken("the CAR's root is " + CidText(roots[0]) + ", neither " + CidText(walk_.root) + " nor " +
                  CidText(terminal));
  }
  return Describe(terminal, walk_.name, member);
}

// Follows walk_.segments from walk_.root through directories and HAMT
// shards, taking the blocks on the way, to the CID at the path's end.
Error CarMembers::ResolvePath(Cid& cid) {
  std::string walked = CidText(cid);
  for (const std::string& segment : walk_.segments) {
    unsigned bitsUsed = 0;
    for (bool found = false; !found;) {
      std::string_view block;
      if (Error err = TakeBlock(cid, block)) return err;
      PbNode node;
      UnixfsData data;
      if (cid.codec != kCodecDagPb) return Broken(walked + " is not a directory (codec " + CodecName(cid.codec) + ")");
      if (Error err = DecodeNode(block, node, data)) return BrokenBlock(cid, err.message);
      std::string wanted = segment;
      bool shard = data.type == UnixfsType::kHamtShard;
      hamt::Shape shape;
      if (shard) {
        if (Error err = hamt::ReadShape(data, node.links.size(), shape)) return BrokenBlock(cid, err.message);
        std::uint64_t bucket = 0;
        if (!hamt::BucketOf(segment, bitsUsed, shape, bucket)) return BrokenBlock(cid, "HAMT shard: nested too deeply");
        wanted = hamt::BucketPrefix(bucket, shape);
      } else if (data.type != UnixfsType::kDirectory) {
        return Broken(walked + " is not a directory (" + TypeName(data.type) + ")");
      }
      const PbLink* hit = nullptr;
      for (const PbLink& link : node.links) {
        const std::string& name = link.name.value_or("");
        if (shard ? name.starts_with(wanted) : name == wanted) {
          hit = &link;
          break;
        }
      }
      if (hit == nullptr) return Broken(walked + " has no entry " + DoubleQuoted(segment));
      cid = hit->hash;
      if (!shard || hit->name.value_or("") == wanted + segment) {
        found = true;
      } else if (hit->name.value_or("").size() == wanted.size()) {
        bitsUsed += shape.bits;  // a shard below: the entry is in there
      } else {
        return Broken(walked + " has no entry " + DoubleQuoted(segment));
      }
    }
    walked += "/" + segment;
  }
  return {};
}

// The next entry of the directory being walked, taking shards on the way;
// the end once the root's DAG is walked.
Error CarMembers::NextEntry(Member& member, bool& end) {
  for (;;) {
    if (stack_.empty()) {
      if (Error err = ExpectEnd()) return err;
      end = true;
      return {};
    }
    Frame& top = stack_.back();
    if (top.done()) {
      Pop();
      continue;
    }
    Link link = top.Take();
    if (top.kind == FrameKind::kDirectory) {
      if (!IsPathComponent(link.name)) return RefusedName(path_, link.name);
      return Describe(link.cid, path_ + "/" + link.name, member);
    }

    // A shard: the name starts with the bucket; then comes the entry's
    // name, or nothing for a shard below.
    Frame::Shard& at = *top.shard;
    const hamt::Shape shape = at.shape;
    const unsigned bitsUsed = at.bitsUsed;
    const std::string prefix = link.name.substr(0, shape.prefixLength);
    std::uint64_t bucket = 0;
    bool hex = prefix.size() == shape.prefixLength;
    for (char c : prefix) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      hex = hex && digit >= 0;
      bucket = bucket * 16 + static_cast<std::uint64_t>(std::max(digit, 0));
    }
    const std::string shownLink = DoubleQuoted(link.name);
    if (!hex) {
      return Broken("HAMT shard of " + DoubleQuoted(path_) + ": link " + shownLink + " does not start with a bucket of " +
                    std::to_string(shape.prefixLength) + " upper-case hex digits");
    }
    if (bucket >= shape.fanout || !hamt::Occupied(at.bitfield, bucket) || (at.lastBucket && bucket <= *at.lastBucket)) {
      return Broken("HAMT shard of " + DoubleQuoted(path_) + ": link " + shownLink + " is in bucket " + prefix +
                    ", which is out of order or not marked in its bitfield");
    }
    at.lastBucket = bucket;
    if (link.name.size() == shape.prefixLength) {
      std::string_view block;
      if (Error err = TakeBlock(link.cid, block)) return err;
      PbNode node;
      UnixfsData data;
      if (link.cid.codec != kCodecDagPb) return BrokenBlock(link.cid, "a HAMT shard's link to codec " + CodecName(link.cid.codec));
      if (Error err = DecodeNode(block, node, data)) return BrokenBlock(link.cid, err.message);
      if (data.type != UnixfsType::kHamtShard) return BrokenBlock(link.cid, "a HAMT shard's link to a " + TypeName(data.type));
      Frame child;
      child.kind = FrameKind::kShard;
      child.shard = std::make_unique<Frame::Shard>();
      child.shard->bitsUsed = bitsUsed + shape.bits;
      if (Error err = hamt::ReadShape(data, node.links.size(), child.shard->shape)) {
        return BrokenBlock(link.cid, err.message);
      }
      if (child.shard->bitsUsed + child.shard->shape.bits > 64) {
        return BrokenBlock(link.cid, "HAMT shard: nested too deeply");
      }
      child.shard->bitfield = std::move(*data.data);
      for (const PbLink& l : node.links) child.Add(l, true, std::nullopt);
      if (Error err = Push(std::move(child))) return err;
      continue;
    }
    const std::string name = link.name.substr(shape.prefixLength);
    if (!IsPathComponent(name)) return RefusedName(path_, name);
    std::uint64_t placed = 0;
    hamt::BucketOf(name, bitsUsed, shape, placed);
    if (placed != bucket) {
      return Broken("HAMT shard of " + DoubleQuoted(path_) + ": entry " + DoubleQuoted(name) + " is in bucket " + prefix +
                    " but hashes to bucket " + hamt::BucketPrefix(placed, shape));
    }
    return Describe(link.cid, path_ + "/" + name, member);
  }
}

// Takes the block of the entity under `cid` and makes member `name` of it;
// a directory's or file's links become a frame to walk.
Error CarMembers::Describe(const Cid& cid, std::string name, Member& member) {
  std::string_view block;
  if (Error err = TakeBlock(cid, block, /*mayDefer=*/true)) return err;
  member = Member();
  member.offset = car_.offset();
  member.name = std::move(name);
  if (cid.codec == kCodecRaw) return StartFile(cid, block, {}, block.size(), member);
  if (cid.codec != kCodecDagPb) return BrokenBlock(cid, "not UnixFS content (codec " + CodecName(cid.codec) + ")");

  PbNode node;
  UnixfsData data;
  if (Error err = DecodeNode(block, node, data)) return BrokenBlock(cid, err.message);
  // Only a file's own data may wait for its check.
  const bool leaf = node.links.empty() && (data.type == UnixfsType::kFile || data.type == UnixfsType::kRaw);
  if (!leaf) {
    if (Error err = Trust()) return err;
  }
  switch (data.type) {
    case UnixfsType::kFile:
    case UnixfsType::kRaw: {
      // The node's own data, then its children's, each child's size given.
      std::optional<std::uint64_t> parts;
      if (Error err = FileParts(node, data, parts)) return BrokenBlock(cid, err.message);
      if (!parts) return BrokenBlock(cid, "a file whose size is given nowhere");
      leafData_ = std::move(data.data).value_or(std::string());
      std::vector<Link> links;
      links.reserve(node.links.size());
      for (std::size_t i = 0; i < node.links.size(); ++i) {
        Link& link = links.emplace_back();
        link.cid = std::move(node.links[i].hash);
        if (!data.blocksizes.empty()) link.size = data.blocksizes[i];
      }
      return StartFile(cid, leafData_, links, parts, member);
    }
    case UnixfsType::kDirectory:
    case UnixfsType::kHamtShard: {
      Frame frame;
      frame.kind = data.type == UnixfsType::kDirectory ? FrameKind::kDirectory : FrameKind::kShard;
      if (frame.kind == FrameKind::kShard) {
        frame.shard = std::make_unique<Frame::Shard>();
        if (Error err = hamt::ReadShape(data, node.links.size(), frame.shard->shape)) {
          return BrokenBlock(cid, err.message);
        }
        frame.shard->bitfield = std::move(*data.data);
      }
      for (const PbLink& link : node.links) {
        if (!link.name) return BrokenBlock(cid, "a directory link without a name");
        frame.Add(link, true, std::nullopt);
      }
      frame.ownsPath = true;
      frame.parentPath = path_.size();
      path_ = member.name;
      member.type = '5';
      return Push(std::move(frame));
    }
    case UnixfsType::kSymlink:
      if (!node.links.empty()) return BrokenBlock(cid, "a symlink with links");
      member.type = '2';
      member.linkname = std::move(data.data).value_or(std::string());
      return {};
    case UnixfsType::kMetadata:
      break;
  }
  return BrokenBlock(cid, "a UnixFS " + TypeName(data.type) + " node, which is not retrieved");
}

// Begins file member `member` with `data` and the data under `links`,
// `total` bytes in all. An empty file is walked to its end at once.
Error CarMembers::StartFile(const Cid& cid, std::string_view data, const std::vector<Link>& links,
                            std::optional<std::uint64_t> total, Member& member) {
  (void)cid;
  member.type = '0';
  member.size = *total;
  member.mode = 0644;
  inFile_ = true;
  fileOver_ = false;
  fileBase_ = stack_.size();
  size_ = *total;
  delivered_ = 0;
  chunk_ = data;
  if (!links.empty()) {
    Frame frame;
    frame.kind = FrameKind::kFile;
    frame.start = 0;
    frame.total = total;
    for (const Link& link : links) {
      PbLink pb;
      pb.hash = link.cid;
      frame.Add(pb, false, link.size);
    }
    if (Error err = Push(std::move(frame))) return err;
  }
  if (chunk_.size() > size_) return Broken("file " + DoubleQuoted(member.name) + " holds more data than its size");
  if (size_ == 0) return FinishFile();
  return {};
}

// ---- file data

Error CarMembers::AdvanceFile() {
  chunk_ = {};
  // Let the last leaf's data go before the next is decoded beside it.
  std::string().swap(leafData_);
  while (!fileOver_) {
    if (stack_.size() == fileBase_) {
      fileOver_ = true;
      break;
    }
    Frame& top = stack_.back();
    if (top.done()) {
      if (top.total && delivered_ - top.start != *top.total) {
        return Broken("a file node of " + std::to_string(*top.total) + " bytes whose parts add up to " +
                      std::to_string(delivered_ - top.start));
      }
      Pop();
      continue;
    }
    Link link = top.Take();
    std::string_view block;
    if (Error err = TakeBlock(link.cid, block, /*mayDefer=*/true)) return err;
    if (link.cid.codec == kCodecRaw) {
      if (link.size && *link.size != block.size()) {
        return BrokenBlock(link.cid, "a part of " + std::to_string(block.size()) + " bytes where its parent gives " +
                                         std::to_string(*link.size));
      }
      chunk_ = block;
    } else if (link.cid.codec == kCodecDagPb) {
      PbNode node;
      UnixfsData data;
      if (Error err = DecodeNode(block, node, data)) return BrokenBlock(link.cid, err.message);
      if (!node.links.empty()) {
        if (Error err = Trust()) return err;
      }
      if (data.type != UnixfsType::kFile && data.type != UnixfsType::kRaw) {
        return BrokenBlock(link.cid, "a " + TypeName(data.type) + " node inside a file");
      }
      std::optional<std::uint64_t> total;
      if (Error err = FileParts(node, data, total)) return BrokenBlock(link.cid, err.message);
      if (!total) {
        total = link.size;
      } else if (link.size && *link.size != *total) {
        return BrokenBlock(link.cid, "a file part of " + std::to_string(*total) + " bytes where its parent gives " +
                                         std::to_string(*link.size));
      }
      leafData_ = std::move(data.data).value_or(std::string());
      chunk_ = leafData_;
      if (!node.links.empty()) {
        Frame frame;
        frame.kind = FrameKind::kFile;
        frame.start = delivered_;
        frame.total = total;
        for (std::size_t i = 0; i < node.links.size(); ++i) {
          frame.Add(node.links[i], false,
                    data.blocksizes.empty() ? std::nullopt : std::optional<std::uint64_t>(data.blocksizes[i]));
        }
        if (Error err = Push(std::move(frame))) return err;
      }
    } else {
      return BrokenBlock(link.cid, "not UnixFS content (codec " + CodecName(link.cid.codec) + ")");
    }
    if (chunk_.size() > size_ - delivered_) return Broken("a file holds more data than its size");
    if (!chunk_.empty()) break;
  }
  return {};
}

Error CarMembers::FinishFile() {
  while (!fileOver_) {
    if (Error err = AdvanceFile()) return err;
    if (!chunk_.empty()) return Broken("a file holds more data than its size");
  }
  if (delivered_ != size_) return Broken("a file ends after " + std::to_string(delivered_) + " of its " + std::to_string(size_) + " bytes");
  if (Error err = Settled()) return err;
  inFile_ = false;
  return {};
}

Error CarMembers::SkipFile() {
  while (!fileOver_) {
    delivered_ += chunk_.size();
    if (Error err = AdvanceFile()) return err;
  }
  return FinishFile();
}

ReadResult CarMembers::ReadData(std::span<char> buf) {
  if (failure_) return {0, failure_};
  if (!inFile_ || buf.empty()) return {};
  while (chunk_.empty()) {
    if (Error err = AdvanceFile()) return {0, Fail(err)};
    if (fileOver_) {
      return {0, Fail(Broken("a file ends after " + std::to_string(delivered_) + " of its " + std::to_string(size_) + " bytes"))};
    }
  }
  std::size_t n = std::min(buf.size(), chunk_.size());
  if (delivered_ + n == size_) {
    // The file's last byte is held back until the rest of its DAG has been
    // checked: once it is given out, the file counts as complete.
    if (n > 1) {
      --n;
    } else {
      buf[0] = chunk_[0];
      chunk_ = {};
      delivered_ = size_;
      if (Error err = FinishFile()) return {0, Fail(err)};
      return {1, {}};
    }
  }
  std::memcpy(buf.data(), chunk_.data(), n);
  chunk_.remove_prefix(n);
  delivered_ += n;
  return {n, {}};
}

}  // namespace quillcast
