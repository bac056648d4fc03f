/*
 * Splits multihashes off a byte string, names their functions and compares content with their
 * digests. Parsing accepts whatever code and length it finds; CheckHashFunction then narrows these
 * to the functions and digest sizes that can be computed here. HashMatches runs that check itself
 * before hashing, so its comparisons can rely on the digest's length.
 */
#include "ipfs/multihash.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "ipfs/blake2b.h"
#include "ipfs/varint.h"

namespace quillcast {
namespace {

struct NamedCode {
  std::uint64_t code;
  const char* name;
};

// From the multicodec table: the functions one is likely to meet in a CID.
constexpr NamedCode kHashNames[] = {
    {0x00, "identity"},
    {0x11, "sha1"},
    {0x12, "sha2-256"},
    {0x13, "sha2-512"},
    {0x14, "sha3-512"},
    {0x15, "sha3-384"},
    {0x16, "sha3-256"},
    {0x17, "sha3-224"},
    {0x18, "shake-128"},
    {0x19, "shake-256"},
    {0x1a, "keccak-224"},
    {0x1b, "keccak-256"},
    {0x1c, "keccak-384"},
    {0x1d, "keccak-512"},
    {0x1e, "blake3"},
    {0x20, "sha2-384"},
    {0x22, "murmur3-x64-64"},
    {0x23, "murmur3-32"},
    {0x56, "dbl-sha2-256"},
    {0xd4, "md4"},
    {0xd5, "md5"},
    {0x1012, "sha2-256-trunc254-padded"},
    {0x1013, "sha2-224"},
    {0x1014, "sha2-512-224"},
    {0x1015, "sha2-512-256"},
    {0x1022, "murmur3-x64-128"},
    {0x1052, "ripemd-128"},
    {0x1053, "ripemd-160"},
    {0x1054, "ripemd-256"},
    {0x1055, "ripemd-320"},
    {0x1100, "x11"},
    {0x1d01, "kangarootwelve"},
    {0x534d, "sm3-256"},
};

// A failure in libcrypto counts as a mismatch. The sizes are compared first so that memcmp cannot
// read past the end of `digest`.
bool EvpDigestEquals(const EVP_MD* md, std::string_view bytes, std::string_view digest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1) return false;
  return size == digest.size() && std::memcmp(out.data(), digest.data(), size) == 0;
}

}  // namespace

std::string MulticodecHex(std::uint64_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop runs at least once, so that code 0 still gets a digit and reads "0x00" after padding;
  // 0x300 reads "0x0300".
  do {
    out.insert(out.begin(), kDigits[code & 15]);
    code >>= 4;
  } while (code != 0);
  if (out.size() % 2) out.insert(out.begin(), '0');
  return "0x" + out;
}

bool TakeMultihash(std::string_view& in, Multihash& out) {
  // Works on a copy, so a failure at any step leaves both `in` and `out` as they were.
  std::string_view rest = in;
  std::uint64_t code = 0, length = 0;
  if (!varint::Take(rest, code) || !varint::Take(rest, length) || length > rest.size()) return false;
  out.code = code;
  out.digest.assign(rest.substr(0, length));
  rest.remove_prefix(length);
  in = rest;
  return true;
}

std::string HashFunctionName(std::uint64_t code) {
  for (const auto& [c, name] : kHashNames)
    if (c == code) return name;
  // The blake2 families take a block of codes, one per digest size in bits.
  if (code >= 0xb201 && code <= 0xb240) return "blake2b-" + std::to_string((code - 0xb200) * 8);
  // The offset into the block counts bytes of digest: 0xb260 is 0x20, or 32, past 0xb240 and reads
  // "blake2s-256". Codes outside both blocks fall through to hex.
  if (code >= 0xb241 && code <= 0xb260) return "blake2s-" + std::to_string((code - 0xb240) * 8);
  return MulticodecHex(code);
}

Error CheckHashFunction(const Multihash& hash) {
  std::size_t full = 0;
  switch (hash.code) {
    case kIdentity:
      return {};
    case kSha2_256:
    case kBlake2b_256:
      full = 32;
      break;
    case kSha2_512:
      full = 64;
      break;
    default:
      return Error::Fail(ErrorKind::kBrokenAnswer, "unsupported hash function " + HashFunctionName(hash.code));
  }
  // Only the full length passes: a shortened digest is refused even if it is a true prefix of the
  // hash.
  if (hash.digest.size() == full) return {};
  return Error::Fail(ErrorKind::kBrokenAnswer, "unsupported hash function " + HashFunctionName(hash.code) +
                                                   " (digest of " + std::to_string(hash.digest.size()) + " bytes)");
}

bool HashMatches(const Multihash& hash, std::string_view bytes) {
  // An Error tests true when it holds a failure, so an unsupported hash gives false here.
  if (CheckHashFunction(hash)) return false;
  switch (hash.code) {
    case kIdentity:
      return bytes == hash.digest;
    case kSha2_256:
      return EvpDigestEquals(EVP_sha256(), bytes, hash.digest);
    case kSha2_512:
      return EvpDigestEquals(EVP_sha512(), bytes, hash.digest);
    case kBlake2b_256: {
      std::array<unsigned char, 32> out;
      if (!Blake2b(bytes, out)) return false;
      // CheckHashFunction has already fixed this digest at 32 bytes, which keeps the comparison
      // within it.
      return std::memcmp(out.data(), hash.digest.data(), out.size()) == 0;
    }
  }
  // Supporting another function takes a case here as well as in CheckHashFunction; with only the
  // latter, its content would never match.
  return false;
}

}  // namespace quillcast
