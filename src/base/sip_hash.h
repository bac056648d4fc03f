// SipHash-2-4, the keyed hash of short inputs: with a key the sender of the
// inputs does not know, it cannot choose inputs that fall together, so work
// spread by it stays spread whatever the inputs are.
#ifndef QUILLCAST_SIP_HASH_H_
#define QUILLCAST_SIP_HASH_H_

#include <cstdint>
#include <string_view>

namespace quillcast {

struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;

  // A key from the system's random source (std::random_device).
  static SipKey Random();
};

// SipHash-2-4 of `bytes` under `key`, the key's bytes k0 then k1, each
// little-endian, as the reference implementation reads its 16-byte key.
std::uint64_t SipHash24(const SipKey& key, std::string_view bytes);

}  // namespace quillcast

#endif  // QUILLCAST_SIP_HASH_H_
