// BLAKE2b (RFC 7693), unkeyed, for digests of 1 to 64 bytes: the hash of
// the multihash blake2b-256. Written here rather than linked: the system's
// libb2 brings OpenMP's runtime into every process that starts, some 0.6 MiB
// of memory and part of a millisecond, for a hash that most content never uses.
#ifndef QUILLCAST_BLAKE2B_H_
#define QUILLCAST_BLAKE2B_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace quillcast {

// Writes the BLAKE2b digest of `bytes` of out.size() bytes (1 to 64) into
// `out`; false, writing nothing, for another size.
bool Blake2b(std::string_view bytes, std::span<unsigned char> out);

}  // namespace quillcast

#endif  // QUILLCAST_BLAKE2B_H_
