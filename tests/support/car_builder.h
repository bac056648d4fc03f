// UnixFS DAGs and CAR streams built in a test, byte by byte as an importer
// and a gateway write them, so a test can show the walker any stream: a
// faithful one, or one with a chosen fault.
#ifndef QUILLCAST_TESTS_CAR_BUILDER_H_
#define QUILLCAST_TESTS_CAR_BUILDER_H_

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "ipfs/cid.h"
#include "ipfs/hamt.h"
#include "ipfs/varint.h"

namespace quillcast::testing {

// ---- encodings (protobuf fields from bytes.h)

inline std::string Sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

inline constexpr std::uint64_t kRaw = 0x55, kDagPb = 0x70, kDagCbor = 0x71;

// A binary CIDv1 of `bytes` under sha2-256, or under identity when `inline_`.
inline std::string CidOf(std::uint64_t codec, std::string_view bytes, bool inline_ = false) {
  std::string cid;
  varint::Append(cid, 1);
  varint::Append(cid, codec);
  varint::Append(cid, inline_ ? 0x00 : 0x12);
  const std::string digest = inline_ ? std::string(bytes) : Sha256(bytes);
  varint::Append(cid, digest.size());
  return cid + digest;
}

// The text form of binary CID `binary` (what a user types), "" when it is
// none.
inline std::string TextOf(const std::string& binary) {
  Cid cid;
  std::string_view in(binary);
  if (!TakeCid(in, cid)) return "";
  return CidText(cid);
}

// A binary CIDv0: the bare sha2-256 multihash of a dag-pb block.
inline std::string CidV0Of(std::string_view bytes) { return std::string("\x12\x20", 2) + Sha256(bytes); }

struct UnixfsFields {
  int type = 2;  // 0 raw, 1 directory, 2 file, 3 metadata, 4 symlink, 5 HAMT shard
  std::optional<std::string> data;
  std::optional<std::uint64_t> filesize;
  std::vector<std::uint64_t> blocksizes;
  std::optional<std::uint64_t> hashType;
  std::optional<std::uint64_t> fanout;
};

inline std::string Unixfs(const UnixfsFields& f) {
  std::string out = PbNumber(1, static_cast<std::uint64_t>(f.type));
  if (f.data) out += PbBytes(2, *f.data);
  if (f.filesize) out += PbNumber(3, *f.filesize);
  for (std::uint64_t size : f.blocksizes) out += PbNumber(4, size);
  if (f.hashType) out += PbNumber(5, *f.hashType);
  if (f.fanout) out += PbNumber(6, *f.fanout);
  return out;
}

struct PbLinkFields {
  std::string cid;  // binary
  std::optional<std::string> name;
  std::optional<std::uint64_t> tsize;
};

// A dag-pb block as go-codec-dagpb writes it: links first, then data.
inline std::string DagPb(const std::vector<PbLinkFields>& links, const std::optional<std::string>& data) {
  std::string out;
  for (const PbLinkFields& link : links) {
    std::string inner = PbBytes(1, link.cid);
    if (link.name) inner += PbBytes(2, *link.name);
    if (link.tsize) inner += PbNumber(3, *link.tsize);
    out += PbBytes(2, inner);
  }
  if (data) out += PbBytes(1, *data);
  return out;
}

// ---- DAGs

struct Block {
  std::string cid;    // binary
  std::string bytes;
};

// The blocks of DAGs being built, with each block's links in order, so a
// stream can be laid out in the depth-first order a gateway sends.
class Dag {
 public:
  // Stores a block; gives its CID. Identity CIDs store nothing.
  std::string Put(std::uint64_t codec, std::string bytes, std::vector<std::string> links = {}, bool v0 = false,
                  bool inline_ = false, std::vector<std::string> names = {}) {
    std::string cid = v0 ? CidV0Of(bytes) : CidOf(codec, bytes, inline_);
    if (!inline_) blocks_[cid] = {std::move(bytes), std::move(links)};
    if (!names.empty()) names_[cid] = std::move(names);
    return cid;
  }

  std::string Raw(std::string data) { return Put(kRaw, std::move(data)); }

  // A file node over `parts` (CID and the size it stands for) with its own
  // `data` first; sizes as go-unixfs writes them.
  std::string FileNode(const std::vector<std::pair<std::string, std::uint64_t>>& parts, std::string data = "",
                       bool v0 = false) {
    UnixfsFields f;
    f.type = 2;
    std::uint64_t total = data.size();
    for (const auto& part : parts) {
      f.blocksizes.push_back(part.second);
      total += part.second;
    }
    f.filesize = total;
    if (!data.empty()) f.data = data;
    return PbFile(f, parts, v0);
  }

  // A dag-pb file node with the given fields, as they are (for lies).
  std::string PbFile(const UnixfsFields& f, const std::vector<std::pair<std::string, std::uint64_t>>& parts,
                     bool v0 = false) {
    std::vector<PbLinkFields> links;
    std::vector<std::string> cids;
    for (const auto& part : parts) {
      links.push_back({part.first, std::string(), part.second});
      cids.push_back(part.first);
    }
    return Put(kDagPb, DagPb(links, Unixfs(f)), cids, v0);
  }

  // A leaf of file data: a raw block, or a dag-pb file node holding it.
  std::string Leaf(std::string data, bool raw = true) {
    if (raw) return Raw(std::move(data));
    UnixfsFields f;
    f.filesize = data.size();
    if (!data.empty()) f.data = std::move(data);
    return Put(kDagPb, DagPb({}, Unixfs(f)));
  }

  // `content` in leaves of `chunk` bytes under a balanced tree of nodes of
  // at most `width` links.
  std::string File(std::string_view content, std::size_t chunk, bool rawLeaves = true, std::size_t width = 174) {
    std::vector<std::pair<std::string, std::uint64_t>> level;
    std::size_t at = 0;
    do {
      std::string piece(content.substr(at, chunk));
      at += chunk;
      const std::uint64_t size = piece.size();
      level.emplace_back(Leaf(std::move(piece), rawLeaves), size);
    } while (at < content.size());
    while (level.size() > 1) {
      std::vector<std::pair<std::string, std::uint64_t>> up;
      for (std::size_t i = 0; i < level.size(); i += width) {
        std::vector<std::pair<std::string, std::uint64_t>> parts(
            level.begin() + static_cast<std::ptrdiff_t>(i),
            level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), i + width)));
        std::uint64_t total = 0;
        for (const auto& p : parts) total += p.second;
        up.emplace_back(FileNode(parts), total);
      }
      level = std::move(up);
    }
    return level[0].first;
  }

  // A directory of (name, CID) entries, in the order given.
  std::string Directory(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<PbLinkFields> links;
    std::vector<std::string> cids;
    for (const auto& [name, cid] : entries) {
      links.push_back({cid, name, 0});
      cids.push_back(cid);
    }
    UnixfsFields f;
    f.type = 1;
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    return Put(kDagPb, DagPb(links, Unixfs(f)), cids, false, false, names);
  }

  std::string Symlink(std::string target) {
    UnixfsFields f;
    f.type = 4;
    f.data = std::move(target);
    return Put(kDagPb, DagPb({}, Unixfs(f)));
  }

  // A HAMT-sharded directory of (name, CID) entries as go-unixfs builds one:
  // a bucket of one entry holds it, a bucket of more a shard below.
  // `rename` may change a link's name after it is placed (for lies).
  std::string Shard(const std::vector<std::pair<std::string, std::string>>& entries, std::uint64_t fanout = 256,
                    unsigned bitsUsed = 0,
                    const std::map<std::string, std::string>& rename = {}) {
    hamt::Shape shape;
    shape.fanout = fanout;
    shape.bits = 0;
    while ((std::uint64_t{1} << shape.bits) < fanout) ++shape.bits;
    shape.prefixLength = 0;
    for (std::uint64_t top = fanout - 1; top > 0; top >>= 4) ++shape.prefixLength;
    std::map<std::uint64_t, std::vector<std::pair<std::string, std::string>>> buckets;
    for (const auto& entry : entries) {
      std::uint64_t bucket = 0;
      hamt::BucketOf(entry.first, bitsUsed, shape, bucket);
      buckets[bucket].push_back(entry);
    }
    std::vector<PbLinkFields> links;
    std::vector<std::string> cids;
    std::string bitfield((fanout + 7) / 8, '\0');
    for (const auto& [bucket, inside] : buckets) {
      bitfield[bitfield.size() - 1 - bucket / 8] |= static_cast<char>(1 << (bucket % 8));
      const std::string prefix = hamt::BucketPrefix(bucket, shape);
      if (inside.size() == 1) {
        std::string name = prefix + inside[0].first;
        if (auto it = rename.find(name); it != rename.end()) name = it->second;
        links.push_back({inside[0].second, name, 0});
        cids.push_back(inside[0].second);
      } else {
        std::string below = Shard(inside, fanout, bitsUsed + shape.bits, rename);
        links.push_back({below, prefix, 0});
        cids.push_back(below);
      }
    }
    UnixfsFields f;
    f.type = 5;
    f.data = bitfield;
    f.hashType = hamt::kMurmur3X64_64;
    f.fanout = fanout;
    std::vector<std::string> names;
    for (const PbLinkFields& link : links) names.push_back(*link.name);
    std::string cid = Put(kDagPb, DagPb(links, Unixfs(f)), cids, false, false, names);
    shapes_[cid] = {shape, bitsUsed};
    return cid;
  }

  // A shard node of exactly the links given, (name, CID), in that order:
  // each name its bucket's prefix, then the entry's name or nothing for a
  // shard below. The bitfield marks the prefixes' buckets, or exactly
  // `marked` when given. For shards no importer would write: one entry in
  // two places, a bucket twice, a bitfield that says otherwise.
  std::string ShardOf(const std::vector<std::pair<std::string, std::string>>& links, std::uint64_t fanout,
                      unsigned bitsUsed, const std::vector<std::uint64_t>& marked = {}) {
    hamt::Shape shape;
    shape.fanout = fanout;
    while ((std::uint64_t{1} << shape.bits) < fanout) ++shape.bits;
    for (std::uint64_t top = fanout - 1; top > 0; top >>= 4) ++shape.prefixLength;
    std::string bitfield((fanout + 7) / 8, '\0');
    std::vector<PbLinkFields> pb;
    std::vector<std::string> cids, names;
    for (const auto& [name, cid] : links) {
      const std::uint64_t bucket = std::stoull(name.substr(0, shape.prefixLength), nullptr, 16);
      if (marked.empty()) bitfield[bitfield.size() - 1 - bucket / 8] |= static_cast<char>(1 << (bucket % 8));
      pb.push_back({cid, name, 0});
      cids.push_back(cid);
      names.push_back(name);
    }
    for (std::uint64_t bucket : marked) bitfield[bitfield.size() - 1 - bucket / 8] |= static_cast<char>(1 << (bucket % 8));
    UnixfsFields f;
    f.type = 5;
    f.data = bitfield;
    f.hashType = hamt::kMurmur3X64_64;
    f.fanout = fanout;
    std::string cid = Put(kDagPb, DagPb(pb, Unixfs(f)), cids, false, false, names);
    shapes_[cid] = {shape, bitsUsed};
    return cid;
  }

  const std::string& BytesOf(const std::string& cid) const { return blocks_.at(cid).first; }

  // What a gateway sends for `root` and a path below it: the blocks that
  // lead down the path (shards on the way included), then the DAG at its
  // end in depth-first order.
  std::vector<Block> PathThenDfs(const std::string& root, const std::vector<std::string>& segments) const {
    std::vector<Block> out;
    std::string at = root;
    for (const std::string& segment : segments) {
      for (bool found = false; !found;) {
        out.push_back({at, BytesOf(at)});
        const auto& names = names_.at(at);
        const auto& links = blocks_.at(at).second;
        auto shard = shapes_.find(at);
        std::string wanted = segment;
        if (shard != shapes_.end()) {
          std::uint64_t bucket = 0;
          hamt::BucketOf(segment, shard->second.second, shard->second.first, bucket);
          wanted = hamt::BucketPrefix(bucket, shard->second.first);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == wanted || names[i] == wanted + segment) {
            found = shard == shapes_.end() || names[i] != wanted;
            at = links[i];
            break;
          }
        }
      }
    }
    std::vector<Block> rest = Dfs(at);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }

  // The DAG's blocks in depth-first order from `root`: each block every
  // time the DAG uses it (dups=y), or only the first time (dups=n).
  // Identity CIDs send nothing.
  std::vector<Block> Dfs(const std::string& root, bool repeats = true) const {
    std::vector<Block> out;
    std::vector<std::string> seen;
    std::vector<std::pair<const std::string*, std::size_t>> stack;
    auto visit = [&](const std::string& cid) {
      auto it = blocks_.find(cid);
      if (it == blocks_.end()) return;
      if (!repeats && std::find(seen.begin(), seen.end(), cid) != seen.end()) return;
      seen.push_back(cid);
      out.push_back({cid, it->second.first});
      stack.emplace_back(&cid, 0);
    };
    visit(root);
    while (!stack.empty()) {
      auto& [cid, next] = stack.back();
      const auto& links = blocks_.at(*cid).second;
      if (next == links.size()) {
        stack.pop_back();
        continue;
      }
      visit(links[next++]);
    }
    return out;
  }

 private:
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> blocks_;
  std::map<std::string, std::vector<std::string>> names_;  // directories' and shards' link names
  std::map<std::string, std::pair<hamt::Shape, unsigned>> shapes_;  // shards, with the bits used above them
};

// ---- CAR streams

// A CARv1 header naming `roots`.
inline std::string CarHeader(const std::vector<std::string>& roots) {
  std::string cbor = "\xa2\x65roots";
  cbor.push_back(static_cast<char>(0x80 + roots.size()));
  for (const std::string& root : roots) {
    cbor += "\xd8\x2a";
    const std::size_t n = root.size() + 1;
    if (n < 24) {
      cbor.push_back(static_cast<char>(0x40 + n));
    } else {
      cbor.push_back('\x58');
      cbor.push_back(static_cast<char>(n));
    }
    cbor.push_back('\0');
    cbor += root;
  }
  cbor += "\x67version\x01";
  std::string out;
  varint::Append(out, cbor.size());
  return out + cbor;
}

inline std::string Section(const Block& block) {
  std::string out;
  varint::Append(out, block.cid.size() + block.bytes.size());
  return out + block.cid + block.bytes;
}

inline std::string Car(const std::vector<std::string>& roots, const std::vector<Block>& blocks) {
  std::string out = CarHeader(roots);
  for (const Block& block : blocks) out += Section(block);
  return out;
}

}  // namespace quillcast::testing

#endif  // QUILLCAST_TESTS_CAR_BUILDER_H_
