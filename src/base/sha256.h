// SHA-256 over bytes that arrive in pieces, for comparing a large file with
// another without holding either.
#ifndef QUILLCAST_SHA256_H_
#define QUILLCAST_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillcast {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes to what is hashed.
  void Update(const void* data, std::size_t size);

  // The digest of everything added since the start; the hash is done then.
  Sha256Digest Finish();

 private:
  struct State;
  State* state_;
};

}  // namespace quillcast

#endif  // QUILLCAST_SHA256_H_
