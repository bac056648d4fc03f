// The rules of UnixFS HAMT shards, the nodes a large directory is split
// into: which bucket an entry name hashes to, how a link's name carries its
// bucket, and what a shard must say about itself. Entries are placed by the
// first 64 bits of murmur3's x64 128-bit hash (multicodec murmur3-x64-64,
// 0x22), consumed from the most significant bit, a shard's width of bits
// per level.
#ifndef QUILLCAST_HAMT_H_
#define QUILLCAST_HAMT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "quillcast/error.h"

namespace quillcast {

struct UnixfsData;

namespace hamt {

inline constexpr std::uint64_t kMurmur3X64_64 = 0x22;

// The most buckets a shard may have: far above the 256 that importers use,
// low enough that a shard's description stays small.
inline constexpr std::uint64_t kMaxFanout = 1 << 16;

// What a shard says of itself, checked.
struct Shape {
  std::uint64_t fanout = 0;       // buckets: a power of 2
  unsigned bits = 0;              // hash bits one level consumes: log2(fanout)
  std::size_t prefixLength = 0;   // hex digits of a link name's bucket prefix: those of fanout - 1
};

// The shard's shape, from the UnixFS data of a node of type HAMTShard:
// hashType must be murmur3-x64-64, fanout a power of 2 from 2 to
// kMaxFanout, and the data field a bitfield of the occupied buckets (big
// endian, bucket 0 the lowest bit, at most fanout/8 bytes rounded up) whose
// set bits number `links`. Fails with kBrokenAnswer "HAMT shard: <why>".
Error ReadShape(const UnixfsData& data, std::size_t links, Shape& out);

// Whether `bucket` is marked occupied in the shard's bitfield (its data
// field, as ReadShape accepted it).
bool Occupied(std::string_view bitfield, std::uint64_t bucket);

// The first 64 bits of MurmurHash3 x64 128 with seed 0: h1 of the pair.
std::uint64_t Murmur3X64_64(std::string_view bytes);

// The bucket `name` falls in at a shard whose levels above consumed
// `bitsUsed` bits of its hash; false when the 64 bits run out first (a
// shard nested deeper than the hash can place anything).
bool BucketOf(std::string_view name, unsigned bitsUsed, const Shape& shape, std::uint64_t& bucket);

// The bucket as a link's name begins with it: upper-case hex, zero-padded
// to shape.prefixLength digits.
std::string BucketPrefix(std::uint64_t bucket, const Shape& shape);

}  // namespace hamt
}  // namespace quillcast

#endif  // QUILLCAST_HAMT_H_
