/*
 * Computes an unkeyed BLAKE2b digest in one call. The state starts from the IV mixed with the
 * digest size, takes in the message in 128-byte blocks through Compress, and is then written out
 * cut to the requested size. The running byte count and the final-block flag go into each
 * compression, so both must be exact.
 */
#include "ipfs/blake2b.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace quillcast {
namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The order in which each of the 12 rounds takes the message words. The last two rows repeat the
// first two, so the loop needs no index modulo 10.
constexpr unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr std::size_t kBlock = 128;

std::uint64_t Rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Assembles the word from its lowest byte up, which gives the same value on any host byte order
// and needs no alignment.
std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The compression function F: `block` into `h`, `counter` bytes taken so
// far, `last` for the final block.
void Compress(std::array<std::uint64_t, 8>& h, const unsigned char* block, std::uint64_t counter, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= counter;  // the counter's high word stays 0: no input here reaches 2^64 bytes
  if (last) v[14] = ~v[14];
  auto g = [&v](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 63);
  };
  // The first four calls mix the columns of the 4x4 state, the next four its diagonals, so a
  // change in one column spreads to the others.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

bool Blake2b(std::string_view bytes, std::span<unsigned char> out) {
  if (out.empty() || out.size() > 64) return false;
  std::array<std::uint64_t, 8> h = kIv;
  h[0] ^= 0x01010000ULL ^ out.size();  // depth 1, fanout 1, no key
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  std::uint64_t counter = 0;
  // Every block but the last is compressed as it comes; the last (possibly
  // empty, then all zeros) is padded and marked.
  while (left > kBlock) {
    // The count includes the block about to be compressed, so it is raised first.
    counter += kBlock;
    Compress(h, in, counter, false);
    in += kBlock;
    left -= kBlock;
  }
  unsigned char last[kBlock] = {};
  // The test avoids a memcpy from the null pointer that an empty view may hold.
  if (left > 0) std::memcpy(last, in, left);
  // Counts message bytes only, not the padding: 130 bytes give counters 128 and then 130. An input
  // of exactly 128 bytes skips the loop and is compressed once, here, as the last block.
  counter += left;
  Compress(h, last, counter, true);
  // Words are written lowest byte first: out[9] is bits 8 to 15 of h[1].
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(h[i / 8] >> (8 * (i % 8)));
  return true;
}

}  // namespace quillcast
