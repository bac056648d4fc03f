#include "retrieve/directory_walk.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "ipfs/hamt.h"
#include "retrieve/content_path.h"

namespace quillcast {

namespace {

// A directory entry whose name cannot stand alone in a directory.
Error RefusedName(const std::string& directory, const std::string& name) {
  return Error::Fail(ErrorKind::kRefusedEntry, "refusing entry " + DoubleQuoted(directory + "/" + name) +
                                                   ": a directory entry may not be empty, \".\" or \"..\", nor hold "
                                                   "\"/\" or NUL");
}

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
      hamt::Shape shape;
      if (shard) {
        if (Error err = hamt::ReadShape(data, node.links.size(), shape)) return faults_.BrokenBlock(cid, err.message);
        std::uint64_t bucket = 0;
        if (!hamt::BucketOf(segment, bitsUsed, shape, bucket)) {
          return faults_.BrokenBlock(cid, "HAMT shard: nested too deeply");
        }
        wanted = hamt::BucketPrefix(bucket, shape);
      } else if (data.type != UnixfsType::kDirectory) {
        return faults_.Broken(walked + " is not a directory (" + TypeName(data.type) + ")");
      }
      std::optional<PbLink> hit;
      for (const PbLink& link : node.links) {
        const std::string_view name = link.name.value_or(std::string_view());
        if (shard ? name.starts_with(wanted) : name == wanted) {
          hit = link;
          break;
        }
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
                          const std::string& name) {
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
  frame.Walk(blocks_.Keep(block), block, node, data);
  return stack_.PushDirectory(std::move(frame), name);
}

Error DirectoryWalk::NextEntry(Cid& cid, std::string& name, bool& end) {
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
    const std::string& path = stack_.path();
    if (top.kind == FrameKind::kDirectory) {
      if (!IsPathComponent(link.name)) return RefusedName(path, link.name);
      cid = std::move(link.cid);
      name = path + "/" + link.name;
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
      return faults_.Broken("HAMT shard of " + DoubleQuoted(path) + ": link " + shownLink +
                            " does not start with a bucket of " + std::to_string(shape.prefixLength) +
                            " upper-case hex digits");
    }
    if (bucket >= shape.fanout || !hamt::Occupied(at.bitfield, bucket) || (at.lastBucket && bucket <= *at.lastBucket)) {
      return faults_.Broken("HAMT shard of " + DoubleQuoted(path) + ": link " + shownLink + " is in bucket " + prefix +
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
      if (Error err = hamt::ReadShape(data, node.links.size(), child.shard->shape)) {
        return faults_.BrokenBlock(link.cid, err.message);
      }
      if (child.shard->bitsUsed + child.shard->shape.bits > 64) {
        return faults_.BrokenBlock(link.cid, "HAMT shard: nested too deeply");
      }
      child.shard->bitfield = std::string(*data.data);
      child.Walk(blocks_.Keep(block), block, node, data);
      if (Error err = stack_.Push(std::move(child))) return err;
      continue;
    }
    const std::string entry = link.name.substr(shape.prefixLength);
    if (!IsPathComponent(entry)) return RefusedName(path, entry);
    std::uint64_t placed = 0;
    hamt::BucketOf(entry, bitsUsed, shape, placed);
    if (placed != bucket) {
      return faults_.Broken("HAMT shard of " + DoubleQuoted(path) + ": entry " + DoubleQuoted(entry) + " is in bucket " +
                            prefix + " but hashes to bucket " + hamt::BucketPrefix(placed, shape));
    }
    cid = std::move(link.cid);
    name = path + "/" + entry;
    return {};
  }
}

}  // namespace quillcast
