#include "base/sip_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace quillcast {
namespace {

// The reference vectors: key 00 01 .. 0f, messages 00 01 .. of each length.
TEST(SipHashTest, GivesTheReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(SipHash24(key, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(SipHash24(key, message), 0xa129ca6149be45e5ULL);
  EXPECT_NE(SipHash24(SipKey::Random(), message), SipHash24(SipKey::Random(), message));
}

}  // namespace
}  // namespace quillcast
