#include "retrieve/directory_walk.h"

#include <algorithm>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sip_hash.h"
#include "base/text.h"
#include "ipfs/hamt.h"
#include "retrieve/content_path.h"

namespace quillcast {

namespace {

// The directory's name as messages give it: from the walk's root.
std::string Shown(const std::shared_ptr<const MemberDirectory>& directory) {
  return directory ? WholeName(*directory) : std::string();
}

// A directory entry whose name cannot stand alone in a directory.
Error RefusedName(const std::string& directory, const std::string& name) {
  return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " + DoubleQuoted(directory + "/" + name) +
                                                   ": a directory entry may not be empty, \".\" or \"..\", nor hold "
                                                   "\"/\" or NUL");
}

// Refuses a block of a directory that names one entry twice: the links'
// names, less a shard's bucket prefix of `prefixLength` (a shard's own links,
// which are the prefix alone, name no entry). Which of the two would stand
// cannot be told, so neither may be made: the block is whole in hand, and
// this comes before any of its entries. `node` views `block`.
//
// The names are sorted kSortedAtOnce at a time, 8 bytes each: the widest
// block, some 144,000 links, is taken in passes, each over the names that
// a keyed hash gives to it, so the few hundred KiB a block may add to the
// walk's memory stay a few dozen, however its names were chosen.
Error NamedOnce(std::string_view block, const PbNode& node, std::size_t prefixLength, const SipKey& key,
                const std::function<std::string()>& directory) {
  constexpr std::size_t kSortedAtOnce = 8192;
  const auto entryOf = [prefixLength](const PbLink& link, std::string_view& entry) {
    if (!link.name || link.name->size() <= prefixLength) return false;
    entry = link.name->substr(prefixLength);
    return IsPathComponent(entry);
  };
  std::size_t count = 0;
  std::string_view entry;
  for (const PbLink& link : node.links) count += entryOf(link, entry) ? 1 : 0;
  const std::size_t passes = std::max<std::size_t>(1, (count + kSortedAtOnce - 1) / kSortedAtOnce);
  // Each name as its place in the block and its length.
  std::vector<std::uint64_t> names;
  names.reserve(std::min(count, kSortedAtOnce + kSortedAtOnce / 4));
  const auto named = [block](std::uint64_t at) { return block.substr(at >> 32, at & 0xffffffff); };
  for (std::size_t pass = 0; pass < passes; ++pass) {
    names.clear();
    for (const PbLink& link : node.links) {
      if (!entryOf(link, entry) || (passes > 1 && SipHash24(key, entry) % passes != pass)) continue;
      names.push_back(static_cast<std::uint64_t>(entry.data() - block.data()) << 32 | entry.size());
    }
    std::sort(names.begin(), names.end(), [&](std::uint64_t a, std::uint64_t b) { return named(a) < named(b); });
    const auto twice = std::adjacent_find(names.begin(), names.end(),
                                          [&](std::uint64_t a, std::uint64_t b) { return named(a) == named(b); });
    if (twice != names.end()) {
      return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " +
                                                       DoubleQuoted(directory() + "/" + std::string(named(*twice))) +
                                                       ": named twice in one directory");
    }
  }
  return {};
}

// The top `bits` bits of `hash`.
std::uint64_t TopBits(std::uint64_t hash, unsigned bits) { return bits == 0 ? 0 : hash >> (64 - bits); }

}  // namespace

Error DirectoryWalk::Resolve(const std::vector<std::string>& segments, Cid& cid) {
  std::string walked = CidText(cid);
  for (const std::string& segment : segments) {
    unsigned bitsUsed = 0;
    for (bool found = false; !found;) {
      std::string_view block;
      if (Error err = blocks_.Take(cid, block)) return err;
      PbNode node;
      UnixfsData data;
      if (cid.codec != kCodecDagPb) {
        return faults_.Broken(walked + " is not a directory (codec " + CodecName(cid.codec) + ")");
      }
      if (Error err = DecodeNode(block, node, data)) return faults_.BrokenBlock(cid, err.message);
      std::string wanted = segment;
      bool shard = data.type == UnixfsType::kHamtShard;
      // Below a shard's bucket only a shard may stand, as the walk of the
      // whole directory has it.
      if (bitsUsed > 0 && !shard) return faults_.BrokenBlock(cid, "a HAMT shard's link to a " + TypeName(data.type));
      hamt::Shape shape;
      std::uint64_t bucket = 0;
      if (shard) {
        if (Error err = hamt::ReadShape(data, node.links.size(), shape)) return faults_.BrokenBlock(cid, err.message);
        if (!hamt::BucketOf(segment, bitsUsed, shape, bucket)) {
          return faults_.BrokenBlock(cid, "HAMT shard: nested too deeply");
        }
        wanted = hamt::BucketPrefix(bucket, shape);
      } else if (data.type != UnixfsType::kDirectory) {
        return faults_.Broken(walked + " is not a directory (" + TypeName(data.type) + ")");
      }
      if (Error err = NamedOnce(block, node, shard ? shape.prefixLength : 0, key_, [&] { return walked; })) return err;
      std::optional<PbLink> hit;
      for (const PbLink& link : node.links) {
        const std::string_view name = link.name.value_or(std::string_view());
        if (!(shard ? name.starts_with(wanted) : name == wanted)) continue;
        // A bucket holds one link, and the walk of the whole directory
        // would refuse a second: so does the path through it.
        if (hit) return faults_.Broken("HAMT shard of " + DoubleQuoted(walked) + ": bucket " + wanted + " holds two links");
        hit = link;
        if (!shard) break;
      }
      if (hit && shard && !hamt::Occupied(*data.data, bucket)) {
        return faults_.Broken("HAMT shard of " + DoubleQuoted(walked) + ": bucket " + wanted +
                              " is not marked in its bitfield");
      }
      if (!hit) return faults_.Broken(walked + " has no entry " + DoubleQuoted(segment));
      std::string_view hash = hit->hash;
      TakeCid(hash, cid);  // DecodePbNode found it one
      const std::string_view hitName = hit->name.value_or(std::string_view());
      if (!shard || hitName == wanted + segment) {
        found = true;
      } else if (hitName.size() == wanted.size()) {
        bitsUsed += shape.bits;  // a shard below: the entry is in there
      } else {
        return faults_.Broken(walked + " has no entry " + DoubleQuoted(segment));
      }
    }
    walked += "/" + segment;
  }
  return {};
}

Error DirectoryWalk::Open(const Cid& cid, std::string_view block, PbNode& node, UnixfsData& data,
                          std::shared_ptr<const MemberDirectory> directory) {
  WalkFrame frame;
  frame.kind = data.type == UnixfsType::kDirectory ? FrameKind::kDirectory : FrameKind::kShard;
  if (frame.kind == FrameKind::kShard) {
    frame.shard = std::make_unique<WalkFrame::Shard>();
    if (Error err = hamt::ReadShape(data, node.links.size(), frame.shard->shape)) {
      return faults_.BrokenBlock(cid, err.message);
    }
    frame.shard->bitfield = std::string(*data.data);
  }
  for (const PbLink& link : node.links) {
    if (!link.name) return faults_.BrokenBlock(cid, "a directory link without a name");
  }
  if (Error err = NamedOnce(block, node, frame.shard ? frame.shard->shape.prefixLength : 0, key_,
                            [&] { return WholeName(*directory); })) {
    return err;
  }
  frame.Walk(blocks_.Keep(block), block, node, data);
  return stack_.PushDirectory(std::move(frame), std::move(directory));
}

Error DirectoryWalk::NextEntry(Cid& cid, std::shared_ptr<const MemberDirectory>& directory, std::string& name,
                               bool& end) {
  for (;;) {
    if (stack_.empty()) {
      end = true;
      return {};
    }
    WalkFrame& top = stack_.top();
    if (top.done()) {
      stack_.Pop();
      continue;
    }
    WalkLink link = top.Take();
    const auto path = [this] { return Shown(stack_.directory()); };
    if (top.kind == FrameKind::kDirectory) {
      if (!IsPathComponent(link.name)) return RefusedName(path(), link.name);
      cid = std::move(link.cid);
      directory = stack_.directory();
      name = std::move(link.name);
      // The directory's last entry may be a tree of its own: the frame goes
      // now, and the entries after that tree are the parent's.
      if (top.done()) stack_.Pop();
      return {};
    }

    // A shard: the name starts with the bucket; then comes the entry's
    // name, or nothing for a shard below.
    WalkFrame::Shard& at = *top.shard;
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
      return faults_.Broken("HAMT shard of " + DoubleQuoted(path()) + ": link " + shownLink +
                            " does not start with a bucket of " + std::to_string(shape.prefixLength) +
                            " upper-case hex digits");
    }
    if (bucket >= shape.fanout || !hamt::Occupied(at.bitfield, bucket) || (at.lastBucket && bucket <= *at.lastBucket)) {
      return faults_.Broken("HAMT shard of " + DoubleQuoted(path()) + ": link " + shownLink + " is in bucket " + prefix +
                            ", which is out of order or not marked in its bitfield");
    }
    at.lastBucket = bucket;
    if (link.name.size() == shape.prefixLength) {
      std::string_view block;
      if (Error err = blocks_.Take(link.cid, block)) return err;
      PbNode node;
      UnixfsData data;
      if (link.cid.codec != kCodecDagPb) {
        return faults_.BrokenBlock(link.cid, "a HAMT shard's link to codec " + CodecName(link.cid.codec));
      }
      if (Error err = DecodeNode(block, node, data)) return faults_.BrokenBlock(link.cid, err.message);
      if (data.type != UnixfsType::kHamtShard) {
        return faults_.BrokenBlock(link.cid, "a HAMT shard's link to a " + TypeName(data.type));
      }
      WalkFrame child;
      child.kind = FrameKind::kShard;
      child.shard = std::make_unique<WalkFrame::Shard>();
      child.shard->bitsUsed = bitsUsed + shape.bits;
      child.shard->hashPrefix = (at.hashPrefix << shape.bits) | bucket;
      child.directory = stack_.directory();
      if (Error err = hamt::ReadShape(data, node.links.size(), child.shard->shape)) {
        return faults_.BrokenBlock(link.cid, err.message);
      }
      if (child.shard->bitsUsed + child.shard->shape.bits > 64) {
        return faults_.BrokenBlock(link.cid, "HAMT shard: nested too deeply");
      }
      child.shard->bitfield = std::string(*data.data);
      for (const PbLink& l : node.links) {
        if (!l.name) return faults_.BrokenBlock(link.cid, "a directory link without a name");
      }
      if (Error err = NamedOnce(block, node, child.shard->shape.prefixLength, key_, path)) return err;
      child.Walk(blocks_.Keep(block), block, node, data);
      if (Error err = stack_.Push(std::move(child))) return err;
      continue;
    }
    const std::string entry = link.name.substr(shape.prefixLength);
    if (!IsPathComponent(entry)) return RefusedName(path(), entry);
    // The buckets of every level from the directory's top shard down, not
    // this level's alone: else one name could sit here and again below
    // another bucket of a shard above.
    const unsigned bitsThrough = bitsUsed + shape.bits;
    if (TopBits(hamt::Murmur3X64_64(entry), bitsThrough) != ((at.hashPrefix << shape.bits) | bucket)) {
      return Misplaced(entry);
    }
    cid = std::move(link.cid);
    directory = stack_.directory();
    name = entry;
    return {};
  }
}

// The buckets the entry lies under, from the directory's top shard down to
// the shard on top of the stack, against those its hash gives.
Error DirectoryWalk::Misplaced(const std::string& entry) const {
  std::string under, hashed;
  for (std::size_t n = 0;; ++n) {
    const WalkFrame& frame = stack_.below(n);
    const WalkFrame::Shard& level = *frame.shard;
    std::uint64_t placed = 0;
    hamt::BucketOf(entry, level.bitsUsed, level.shape, placed);
    under = hamt::BucketPrefix(level.lastBucket.value_or(0), level.shape) + (under.empty() ? "" : "/") + under;
    hashed = hamt::BucketPrefix(placed, level.shape) + (hashed.empty() ? "" : "/") + hashed;
    if (frame.opens) break;
  }
  return faults_.Broken("HAMT shard of " + DoubleQuoted(Shown(stack_.directory())) + ": entry " + DoubleQuoted(entry) +
                        " is in bucket " + under + " but hashes to bucket " + hashed);
}

}  // namespace quillcast
