/*
 * Places directory entry names in HAMT shards and checks what a shard says of itself. ReadShape
 * turns a shard's metadata into a Shape, on whose limits BucketOf and BucketPrefix rely. To look
 * up a name, BucketOf cuts the bits for this level out of the name's hash, Occupied tells whether
 * the bucket is in use, and BucketPrefix gives the text with which the link's name begins.
 */
#include "ipfs/hamt.h"

#include <bit>

#include "ipfs/unixfs.h"

namespace quillcast::hamt {

namespace {

Error Broken(const std::string& why) { return Error::Fail(ErrorKind::kBrokenAnswer, "HAMT shard: " + why); }

// `r` must be from 1 to 63, as a shift by 64 is undefined.
std::uint64_t Rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t Mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Assembled byte by byte, so neither the alignment of the input nor the host's byte order changes
// the hash.
std::uint64_t LittleEndian64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t Murmur3X64_64(std::string_view bytes) {
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::uint64_t h1 = 0, h2 = 0;
  const std::size_t blocks = n / 16;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k1 = LittleEndian64(data + i * 16), k2 = LittleEndian64(data + i * 16 + 8);
    k1 *= c1;
    k1 = Rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = Rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = Rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = Rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  const unsigned char* tail = data + blocks * 16;
  const std::size_t rest = n & 15;
  std::uint64_t k1 = 0, k2 = 0;
  // Up to 15 bytes remain. With 10 of them, bytes 8 and 9 go into k2 and bytes 0 to 7 into k1, the
  // last byte highest in each.
  for (std::size_t i = rest; i > 8; --i) k2 = (k2 << 8) | tail[i - 1];
  for (std::size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 = (k1 << 8) | tail[i - 1];
  if (rest > 8) {
    k2 *= c2;
    k2 = Rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  if (rest > 0) {
    k1 *= c1;
    k1 = Rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }
  h1 ^= n;
  h2 ^= n;
  h1 += h2;
  h2 += h1;
  h1 = Mix(h1);
  h2 = Mix(h2);
  h1 += h2;
  return h1;
}

Error ReadShape(const UnixfsData& data, std::size_t links, Shape& out) {
  if (!data.hashType || *data.hashType != kMurmur3X64_64) {
    return Broken(data.hashType ? "hash function " + std::to_string(*data.hashType) + ", not murmur3-x64-64"
                                : "no hash function");
  }
  if (!data.fanout) return Broken("no fanout");
  const std::uint64_t fanout = *data.fanout;
  if (fanout < 2 || fanout > kMaxFanout || !std::has_single_bit(fanout)) {
    return Broken("fanout " + std::to_string(fanout) + " is not a power of 2 from 2 to " + std::to_string(kMaxFanout));
  }
  out.fanout = fanout;
  out.bits = static_cast<unsigned>(std::countr_zero(fanout));
  out.prefixLength = 0;
  // Counts the hex digits of the highest bucket: a fanout of 256 has top bucket 0xFF and gives 2
  // digits, while 512 has 0x1FF and gives 3.
  for (std::uint64_t top = fanout - 1; top > 0; top >>= 4) ++out.prefixLength;

  if (!data.data) return Broken("no bitfield");
  const std::string_view bitfield = *data.data;
  if (bitfield.size() > (fanout + 7) / 8) return Broken("a bitfield longer than its fanout");
  std::size_t occupied = 0;
  for (std::size_t i = 0; i < bitfield.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bitfield[bitfield.size() - 1 - i]);
    occupied += static_cast<std::size_t>(std::popcount(byte));
    // Bits for buckets the fanout does not have.
    if (fanout < 8 && (byte >> fanout) != 0) return Broken("a bitfield marking buckets beyond its fanout");
  }
  if (occupied != links) {
    return Broken("its bitfield marks " + std::to_string(occupied) + " buckets but it has " + std::to_string(links) +
                  " links");
  }
  return {};
}

bool Occupied(std::string_view bitfield, std::uint64_t bucket) {
  // Bucket 10 is bit 2 of the second byte from the end. A bitfield may leave out its leading zero
  // bytes, so a bucket beyond its start is simply empty.
  const std::uint64_t byteFromEnd = bucket / 8;
  if (byteFromEnd >= bitfield.size()) return false;
  const auto byte = static_cast<unsigned char>(bitfield[bitfield.size() - 1 - byteFromEnd]);
  return ((byte >> (bucket % 8)) & 1) != 0;
}

bool BucketOf(std::string_view name, unsigned bitsUsed, const Shape& shape, std::uint64_t& bucket) {
  // Since bits is at least 1 in a checked shape, this also keeps both shifts below 64. With 8 bits
  // used and 8 per level, the left shift drops the top byte and the right shift leaves the second
  // one.
  if (bitsUsed + shape.bits > 64) return false;
  bucket = (Murmur3X64_64(name) << bitsUsed) >> (64 - shape.bits);
  return true;
}

std::string BucketPrefix(std::uint64_t bucket, const Shape& shape) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string prefix(shape.prefixLength, '0');
  // Digits are filled from the right over the zeros: bucket 10 with two digits becomes "0A".
  for (std::size_t i = shape.prefixLength; i > 0 && bucket > 0; --i, bucket >>= 4) prefix[i - 1] = kDigits[bucket & 15];
  return prefix;
}

}  // namespace hamt
