/*
 * Hashes generated inputs and one short fixed string with Blake2b and compares the hex of each
 * result with a recorded digest. The size of the output vector picks the digest length, so the
 * same input is hashed to 32 and to 64 bytes by one function, and the returned bool tells whether
 * that length was accepted. The last checks ask for lengths that must be refused.
 */
#include "ipfs/blake2b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"

namespace quillcast {
namespace {

using quillcast::testing::Hex;

// Digests from another implementation (CPython's hashlib.blake2b) of
// inputs on and around the 128-byte block's edges, at the two sizes the
// multihash table uses; and RFC 7693's own example.
TEST(Blake2b, DigestsOnAndAroundBlockEdges) {
  // Byte i is (i * 7 + 3) mod 256, so an input starts 3, 10, 17. The pattern repeats only after
  // 256 bytes, and bytes 128 apart differ, so swapping the two blocks of the 256-byte input would
  // change its digest.
  auto input = [](std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    return bytes;
  };
  const struct {
    std::size_t size;
    std::string digest32, digest64;
  } cases[] = {
      {0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8",
       "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
      {1, "e88bd757ad5b9bedf372d8d3f0cf6c962a469db61a265f6418e1ffed86da29ec",
       "4fe4da61bcc756071b226843361d74944c72245d23e8245ea678c13fdcd7fe2ae529cf999ad99cc24f7a73416a18ba53e76c0afef83b16a568b12fbfc1a2674d"},
      {127, "c9ae3859964b35f04c54b36d33cf299d7290ee621005d28e51598a943560aaaa",
       "71546bbf9110ad184cc60f2eb120fcfd9b4dbbca7a7f1270045b8a23a6a4f4330f65c1f030dd2f5fabc6c57617242c37cf427bd90407fac5b9deffd3ae888c39"},
      {128, "f0501d06597880592bc49234eef100ec1ff349058d0e9d9b753504e24af86dd6",
       "2d9e329f42afa3601d646692b81c13e87fcaff5bf15972e9813d7373cb6d181f9599f4d513d4af4fd6ebd37497aceb29aba5ee23ed764d8510b552bd088814fb"},
      {129, "a34a4e1e03c541dfbf3099c4b6c143c022ced65c28bd7e8a10e0a098461aecf0",
       "47889df9eb4d717afc5019df5c6a83df00a0b8677395e078cd5778ace0f338a618e68b7d9afb065d9e6a01ccd31d109447e7fae771c3ee3e105709194122ba2b"},
      {256, "d93ebb9c802f5630ab22516fd82b6c21bc8bd551d531349b715f046ed11ed871",
       "91019c558584980249ca43eceed27e19f1c3c24161b93eed1eee2a6a774f60bf8a81b43750870bee1698feac9c5336ae4d5c842e7ead159bf3916387e8ded9ae"},
      {100000, "20b8634b7228973e5a49a5f6857b7fe2e879a928f797a682928c00eaa8fb7776",
       "f130f41a8afb982b8a555846596c54fd876e394ec8316f89c43c4d7173847c5f3321719968a3c49f107d87ce3db3650957d79d535ea8294bd3cc1f1f40c9ba24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = input(c.size);
    // The sizes are the request, not just room for the result. BLAKE2b mixes the digest length
    // into its starting state, so digest32 is not the first half of digest64 and each needs its
    // own recorded value.
    std::vector<unsigned char> out32(32), out64(64);
    ASSERT_TRUE(Blake2b(bytes, out32));
    ASSERT_TRUE(Blake2b(bytes, out64));
    EXPECT_EQ(Hex(std::string(out32.begin(), out32.end())), c.digest32);
    EXPECT_EQ(Hex(std::string(out64.begin(), out64.end())), c.digest64);
  }
  std::vector<unsigned char> rfc(64);
  ASSERT_TRUE(Blake2b("abc", rfc));
  EXPECT_EQ(Hex(std::string(rfc.begin(), rfc.end())),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // An empty vector asks for no digest at all, and 65 is one byte more than the longest digest
  // BLAKE2b defines.
  std::vector<unsigned char> none, tooLong(65);
  EXPECT_FALSE(Blake2b("abc", none));
  EXPECT_FALSE(Blake2b("abc", tooLong));
}

}  // namespace
}  // namespace quillcast
