/*
 * Checks how a multihash is read from the front of a byte string, how hash functions are named,
 * which hashes can be checked, and whether content matches a hash. One short content with its
 * digests from three functions serves the reading and matching tests. Reading and checking are
 * separate steps: TakeMultihash accepts codes that CheckHashFunction then refuses.
 */
#include "ipfs/multihash.h"

#include <gtest/gtest.h>

#include "bytes.h"

namespace quillcast {
namespace {

using quillcast::testing::Unhex;

// "hello quillcast\n" as Kubo hashed it (`ipfs add --only-hash --raw-leaves`
// with --hash sha2-256, blake2b-256 and sha2-512).
const std::string kContent = "hello quillcast\n";
// The digest alone, 32 bytes; tests that need a whole multihash put the code and length in front.
const std::string kSha2_256Digest = Unhex("2295881705d8bacea75225bb48dac09f0bdbcdc509046499988108aee817bbb7");
const std::string kBlake2b256Digest = Unhex("719d4e8196447628957174ee76a0819fb29a8b4b98aa465d72d98b02fcb64b5b");
// 64 bytes, so its length prefix is 40 in hex.
const std::string kSha2_512Digest = Unhex(
    "012a5d9411f01839270dbf5f9c454900a6a31e8e54440de136c399e8530e0724"
    "68c0f51993d8e90aac492a4db00ecb618b64dc364b7bc94a643ba52877d6f42d");

// A multihash is a varint code, a varint length and that many digest bytes. For a0 e4 02 the code
// is 0x20 + (0x64 << 7) + (2 << 14) = 0xb220, and the 20 after it means 32 bytes.
TEST(Multihash, TakenFromTheFront) {
  const struct {
    std::string bytes;
    std::uint64_t code;
    std::string digest;
  } cases[] = {
      {Unhex("1220") + kSha2_256Digest, kSha2_256, kSha2_256Digest},
      {Unhex("a0e40220") + kBlake2b256Digest, kBlake2b_256, kBlake2b256Digest},
      {Unhex("1340") + kSha2_512Digest, kSha2_512, kSha2_512Digest},
      {Unhex("0003616263"), kIdentity, "abc"},
      {Unhex("0000"), kIdentity, ""},
      {Unhex("9999990105") + "12345", 0x264c99, "12345"},  // unknown codes are taken too
  };
  for (const auto& c : cases) {
    // The extra bytes prove that reading stops where the length says. The string is named because
    // the view below points into it.
    const std::string input = c.bytes + "after";
    std::string_view in = input;
    Multihash hash;
    ASSERT_TRUE(TakeMultihash(in, hash));
    EXPECT_EQ(hash.code, c.code);
    EXPECT_EQ(hash.digest, c.digest);
    // The view has moved past the multihash and nothing more, so a caller can go on reading from
    // it.
    EXPECT_EQ(in, "after");
  }
}

// In 80 12 the code reads as 0x12 << 7 = 2304, and the digest's first byte, 22, then becomes a
// length of 34 with only 31 bytes left. In 12 80 20 the length is 4096. The last row's length is
// 2^63 - 1, which must be compared with what is left without overflowing.
TEST(Multihash, CutOrBadVarintsRefused) {
  for (const std::string& bytes : {Unhex(""), Unhex("12"), Unhex("1220") + kSha2_256Digest.substr(0, 31),
                                   Unhex("8012") + kSha2_256Digest, Unhex("128020") + kSha2_256Digest,
                                   Unhex("12ffffffffffffffff7f") + kSha2_256Digest}) {
    std::string_view in = bytes;
    Multihash hash;
    EXPECT_FALSE(TakeMultihash(in, hash));
    // A refusal takes nothing from the input, not even a code that was read without trouble.
    EXPECT_EQ(in.size(), bytes.size());
  }
}

// The BLAKE2 codes count the digest size in bytes: 0xb220 is 0x20 = 32 bytes, so blake2b-256, and
// blake2s starts anew at 0xb241 with 8 bits. 0xb261 lies just past the last one and falls back to
// hex. Unknown codes are written in whole bytes, so 0x1234567 gains a leading zero.
TEST(Multihash, FunctionNames) {
  const struct {
    std::uint64_t code;
    const char* name;
  } cases[] = {
      {0x00, "identity"},   {0x11, "sha1"},          {0x12, "sha2-256"},       {0x13, "sha2-512"},
      {0x16, "sha3-256"},   {0x1b, "keccak-256"},    {0x1e, "blake3"},         {0x22, "murmur3-x64-64"},
      {0xd5, "md5"},        {0xb220, "blake2b-256"}, {0xb201, "blake2b-8"},    {0xb240, "blake2b-512"},
      {0xb241, "blake2s-8"}, {0xb260, "blake2s-256"}, {0x99, "0x99"},           {0x1234567, "0x01234567"},
      {0xb261, "0xb261"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashFunctionName(c.code), c.name);
}

// Identity may have any length, while the other three need their full digest. A wrong length is
// named in the message only for a supported function; otherwise the function itself is the reason.
TEST(Multihash, OnlyFullDigestsOfFourFunctionsAreCheckable) {
  const struct {
    std::uint64_t code;
    std::size_t digestSize;
    const char* refusal;  // nullptr: checkable
  } cases[] = {
      {kIdentity, 0, nullptr},
      {kIdentity, 1000, nullptr},
      {kSha2_256, 32, nullptr},
      {kSha2_512, 64, nullptr},
      {kBlake2b_256, 32, nullptr},
      {kSha2_256, 20, "unsupported hash function sha2-256 (digest of 20 bytes)"},
      {kSha2_256, 33, "unsupported hash function sha2-256 (digest of 33 bytes)"},
      {kSha2_512, 32, "unsupported hash function sha2-512 (digest of 32 bytes)"},
      {kBlake2b_256, 64, "unsupported hash function blake2b-256 (digest of 64 bytes)"},
      {0x16, 32, "unsupported hash function sha3-256"},
      {0x11, 20, "unsupported hash function sha1"},
      {0x1e, 32, "unsupported hash function blake3"},
      {0xb240, 64, "unsupported hash function blake2b-512"},
      {0x22, 8, "unsupported hash function murmur3-x64-64"},
      {0x4242, 32, "unsupported hash function 0x4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HashFunctionName(c.code));
    // The digest is filler, as the verdict depends on the code and the length alone.
    const Multihash hash{c.code, std::string(c.digestSize, 'd')};
    Error e = CheckHashFunction(hash);
    if (!c.refusal) {
      EXPECT_FALSE(e) << e.message;
    } else {
      EXPECT_EQ(e.kind, ErrorKind::kBrokenAnswer);
      EXPECT_EQ(e.message, c.refusal);
      // A hash that cannot be checked must count as no match, so a caller that skips
      // CheckHashFunction does not accept the content.
      EXPECT_FALSE(HashMatches(hash, kContent));
    }
  }
}

TEST(Multihash, BytesMatchOnlyTheirOwnDigest) {
  std::string flipped = kContent;
  // Changes one bit and keeps the length, so only a comparison of the digests can tell the two
  // apart.
  flipped[3] ^= 1;
  // For identity the digest is the content itself, so matching is a plain comparison of bytes.
  for (const Multihash& hash : {Multihash{kSha2_256, kSha2_256Digest}, Multihash{kBlake2b_256, kBlake2b256Digest},
                                Multihash{kSha2_512, kSha2_512Digest}, Multihash{kIdentity, kContent}}) {
    SCOPED_TRACE(HashFunctionName(hash.code));
    EXPECT_TRUE(HashMatches(hash, kContent));
    EXPECT_FALSE(HashMatches(hash, flipped));
    EXPECT_FALSE(HashMatches(hash, kContent.substr(1)));
    EXPECT_FALSE(HashMatches(hash, kContent + "\n"));
    EXPECT_FALSE(HashMatches(hash, ""));
  }
  // Another function's digest of the same bytes does not match.
  EXPECT_FALSE(HashMatches(Multihash{kBlake2b_256, kSha2_256Digest}, kContent));
  // Empty content is legitimate and matches the empty identity digest.
  EXPECT_TRUE(HashMatches(Multihash{kIdentity, ""}, ""));
}

}  // namespace
}  // namespace quillcast
