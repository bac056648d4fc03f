/*
 * Hashes bytes under a two-word key: four state words seeded from the key absorb the input eight
 * bytes at a time, then a closing block, and are mixed further before they fold into one result.
 */
#include "base/sip_hash.h"

#include <random>

namespace quillcast {

namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }

  void Compress(std::uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

SipKey SipKey::Random() {
  std::random_device source;
  const auto word = [&source] { return (std::uint64_t{source()} << 32) ^ source(); };
  SipKey key;
  key.k0 = word();
  key.k1 = word();
  return key;
}

std::uint64_t SipHash24(const SipKey& key, std::string_view bytes) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    // Going from byte 7 down leaves byte 0 in the low bits, whatever the machine's byte order.
    for (int i = 7; i >= 0; --i) m = m << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    s.Compress(m);
  }
  // At most seven bytes remain, so the top byte is free for the length modulo 256: an input of 11
  // bytes leaves three, at shifts 0, 8 and 16, under a top byte of 0x0b.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  s.Compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quillcast
