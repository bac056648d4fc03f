// Multihashes: a hash function's code, the digest's length and the digest,
// and the check that bytes hash to one. Hashing comes from libcrypto
// (sha2-256, sha2-512) and ipfs/blake2b (blake2b-256).
#ifndef QUILLCAST_MULTIHASH_H_
#define QUILLCAST_MULTIHASH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "quillcast/error.h"

namespace quillcast {

struct Multihash {
  std::uint64_t code = 0;
  std::string digest;
};

inline constexpr std::uint64_t kIdentity = 0x00, kSha2_256 = 0x12, kSha2_512 = 0x13, kBlake2b_256 = 0xb220;

// Takes a multihash (code varint, length varint, digest) from the front of
// `in` and advances `in` past it. Gives false, leaving `in` unchanged, when a
// varint is bad (see varint::Take) or the digest is cut off. Any code and any
// length are taken: whether they can be checked is CheckHashFunction's
// question.
bool TakeMultihash(std::string_view& in, Multihash& out);

// The hash function's name from the multicodec table ("sha2-256",
// "sha2-512", "identity", "blake2b-256", "sha3-256", "sha1", "blake3",
// "murmur3-x64-64", ...), for messages; an unknown code as "0x" and
// lower-case hex.
std::string HashFunctionName(std::uint64_t code);

// A code no name is known for: "0x" and lower-case hex, an even number of digits.
std::string MulticodecHex(std::uint64_t code);

// Empty when `hash` can be verified here: identity (any length: the digest
// is the content), sha2-256 and blake2b-256 with 32-byte digests, sha2-512
// with a 64-byte digest. Otherwise kBrokenAnswer with the text
// "unsupported hash function <name>", where a known function with a
// shortened digest reads "unsupported hash function sha2-256 (digest of 20
// bytes)". The caller may re-kind it (a CID the user gave).
Error CheckHashFunction(const Multihash& hash);

// Whether `bytes` hash to `hash` (identity: the digest equals the bytes).
// Precondition: CheckHashFunction(hash) passed; otherwise false.
bool HashMatches(const Multihash& hash, std::string_view bytes);

}  // namespace quillcast

#endif  // QUILLCAST_MULTIHASH_H_
