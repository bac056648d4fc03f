#include "base/sha256.h"

#include <openssl/sha.h>

namespace quillcast {

// SHA256_CTX rather than an EVP context: it cannot fail to be made, so the
// hash has no failure of its own to report.
struct Sha256::State {
  SHA256_CTX ctx;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha256::Sha256() : state_(new State) { SHA256_Init(&state_->ctx); }

Sha256::~Sha256() { delete state_; }

void Sha256::Update(const void* data, std::size_t size) { SHA256_Update(&state_->ctx, data, size); }

Sha256Digest Sha256::Finish() {
  Sha256Digest digest;
  SHA256_Final(digest.data(), &state_->ctx);
  return digest;
}

#pragma GCC diagnostic pop

}  // namespace quillcast
