/*
 * Checks CIDs in their two forms: text as a user types it, read by ParseCid, and binary as it
 * stands inside other data, read by TakeCid from the front of a view. Recorded CIDs go through
 * both readers, which must agree, and CidText must turn each result into the canonical text.
 * Further tables hold malformed input. ParseCid explains each refusal in an Error, while TakeCid
 * only returns false and leaves its view as it was.
 */
#include "ipfs/cid.h"

#include <gtest/gtest.h>

#include "bytes.h"
#include "ipfs/multibase.h"

namespace quillcast {
namespace {

using quillcast::testing::Hex;
using quillcast::testing::Unhex;

// Real CIDs from Kubo 0.43 (`ipfs add --only-hash` of "hello quillcast\n"
// and of a chunked file, with the texts `ipfs cid format -v 1 -b ...` gave
// for each base), with their binary form in hex.
struct Vector {
  std::string canonical;           // CidText
  std::vector<std::string> texts;  // other texts of the same CID
  std::uint64_t version;
  std::uint64_t codec;
  std::uint64_t hashCode;
  // The whole binary CID. For version 0 that is the multihash alone; for version 1 the version and
  // codec come first, as in 0170 before the same 1220 and digest in the second row.
  std::string binaryHex;
};

// The first two rows share one digest but remain different CIDs, each with its own canonical text.
// In the blake2b row the hash code 0xb220 needs a three-byte varint, a0e402. The upper-case texts
// must give the same CID as the lower-case ones.
const Vector kVectors[] = {
    // Defaults: CIDv0, dag-pb, sha2-256.
    {"QmQSzfBu4MWoyC8Tbh62bpXJ152JETV87MXUM1sRJNaLdn",
     {},
     0,
     kCodecDagPb,
     kSha2_256,
     "12201f576a780e9ef2acfe7abfcf23f6173cc5f04f95b059432aa795bb9a12282a19"},
    // The same hash as CIDv1.
    {"bafybeia7k5vhqdu66kwp46v7z4r7mfz4yxye7fnqlfbsvj4vxonbekbkde",
     {"k2jmtxs58cpoy7vx8xexedgs7jbhzn4jivpzeqfdo2tjnemdhxf6vk7t", "zdj7WXYF2cxupzQquSPLS3eUCMrdHDjwzuFyfw11pG67p9Eoi",
      "BAFYBEIA7K5VHQDU66KWP46V7Z4R7MFZ4YXYE7FNQLFBSVJ4VXONBEKBKDE",
      "K2JMTXS58CPOY7VX8XEXEDGS7JBHZN4JIVPZEQFDO2TJNEMDHXF6VK7T"},
     1,
     kCodecDagPb,
     kSha2_256,
     "017012201f576a780e9ef2acfe7abfcf23f6173cc5f04f95b059432aa795bb9a12282a19"},
    // --raw-leaves
    {"bafkreibcsweboboyxlhkourfxnenvqe7bpn43rijarsjtgebbcxoqf53w4",
     {"k2cwue9ifo1whjyggfoqwcs4l3nlkmblkbly92gvl1dh9n6hzdqyh1h3", "zb2rhYyHJSSDv6G2eEj3UCrWafC4XYs8bx22QCkK3S2hdBWqt",
      "BAFKREIBCSWEBOBOYXLHKOURFXNENVQE7BPN43RIJARSJTGEBBCXOQF53W4"},
     1,
     kCodecRaw,
     kSha2_256,
     "015512202295881705d8bacea75225bb48dac09f0bdbcdc509046499988108aee817bbb7"},
    // --hash blake2b-256
    {"bafk2bzacebyz2tubszchmkevof2o45vaqgp3fguljomkurs5olmywax4wzfvw",
     {"k3bguy6nzijq55keavw6zqfnkbp38pen1krzod6g0nm0az08gbcx3z0vihn",
      "zCT5htke5VUY4VnMWVEdCeGweU3TSQ6q8hWqUJ13GragEnqbjKsG"},
     1,
     kCodecRaw,
     kBlake2b_256,
     "0155a0e40220719d4e8196447628957174ee76a0819fb29a8b4b98aa465d72d98b02fcb64b5b"},
    // --inline: the identity hash holds the dag-pb block itself.
    {"bafyaagakcyeaeeqqnbswy3dpebyxk2lmnrrwc43ubimba",
     {"knj7ao273is85rbosiv6aut6uxhx68vsacoyv4flzww", "zrjkGSFoQBjsuaZ7WboJ6UYnRdUXRvv31rQuPV",
      "KNJ7AO273IS85RBOSIV6AUT6UXHX68VSACOYV4FLZWW"},
     1,
     kCodecDagPb,
     kIdentity,
     "017000180a160802121068656c6c6f207175696c6c636173740a1810"},
    // --hash sha2-512
    {"bafkrgqabfjoziepqda4sodn7l6oeksiau2rr5dsuiqg6cnwdthufgdqherumb5izspmoscvmjeve3maoznqywzg4gzfxxskkmq52kkdx232c2",
     {"kf1siq2v2le49cpk0r0kz3xmg6c8yysbpqprg16dttnlolnpb5kow92xg525yhb08tqeub3cbvon73l07w37vjr0h3obilqbsgmvwoppp",
      "zB7NCcqeQNXGb37Jxw9XFdtBegeWLuoRPCgBTGc5bMpgubGuvZiWWPepfEnTA6NRxKK3zd58b8e7yu2ENVsgEXrpGWVhN"},
     1,
     kCodecRaw,
     kSha2_512,
     "01551340012a5d9411f01839270dbf5f9c454900a6a31e8e54440de136c399e8530e072468c0f51993d8e90aac492a4db00ecb618b64dc"
     "364b7bc94a643ba52877d6f42d"},
    // A chunked file's root, --cid-version 1.
    {"bafybeih5lf4mk4v5i52dttuwb6y3nkcdw5nwa2q6evi7kme3nnbe7bvenm",
     {"k2jmtxxofiv6xuud34sevubzyoo8blpkfen29h4c8j7jrizzi1wld5yj", "zdj7WnUsMbQcnGTp8BYMQC4UcegmJHYYefPRWsnnwbP9yHQ42"},
     1,
     kCodecDagPb,
     kSha2_256,
     "01701220fd5978c572bd477439ce960fb1b6a843b75b606a1e2551f5309b6b424f86a46b"},
};

TEST(Cid, KuboTextsParseToTheirBinaryForm) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.canonical);
    std::vector<std::string> texts = v.texts;
    // The canonical text goes through the same checks as the others, so a row with no other texts
    // is still tested.
    texts.insert(texts.begin(), v.canonical);
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      Cid cid;
      Error e = ParseCid(text, cid);
      ASSERT_FALSE(e) << e.message;
      EXPECT_EQ(cid.version, v.version);
      EXPECT_EQ(cid.codec, v.codec);
      EXPECT_EQ(cid.hash.code, v.hashCode);
      EXPECT_EQ(Hex(cid.bytes), v.binaryHex);
      // The digest is the end of the binary form, which holds for both versions.
      EXPECT_TRUE(Hex(cid.bytes).ends_with(Hex(cid.hash.digest)));
      // The base of the input is not remembered: whatever it was, version 0 is written in
      // base58btc and version 1 in lower-case base32.
      EXPECT_EQ(CidText(cid), v.canonical);
    }
    // The binary form, as a CAR section or a dag-pb link holds it.
    const std::string binary = Unhex(v.binaryHex) + "next";
    // The extra "next" stands for the data after a CID in a larger buffer. TakeCid must find the
    // CID's end from its own length fields and move the view to just behind it.
    std::string_view in = binary;
    Cid cid;
    ASSERT_TRUE(TakeCid(in, cid));
    EXPECT_EQ(in, "next");
    Cid parsed;
    ASSERT_FALSE(ParseCid(v.canonical, parsed));
    EXPECT_EQ(cid, parsed);
    EXPECT_EQ(cid.version, v.version);
    EXPECT_EQ(cid.codec, v.codec);
    EXPECT_EQ(cid.hash.digest, parsed.hash.digest);
  }
}

TEST(Cid, UserTextsRefused) {
  // Encoded again below with one part changed at a time, so that the base32 is valid and the
  // refusal comes from the bytes inside.
  const std::string v1Binary = Unhex("015512202295881705d8bacea75225bb48dac09f0bdbcdc509046499988108aee817bbb7");
  const std::string v0Binary = Unhex("12201f576a780e9ef2acfe7abfcf23f6173cc5f04f95b059432aa795bb9a12282a19");
  const std::string v0 = "QmQSzfBu4MWoyC8Tbh62bpXJ152JETV87MXUM1sRJNaLdn";
  const std::string v1 = "bafkreibcsweboboyxlhkourfxnenvqe7bpn43rijarsjtgebbcxoqf53w4";
  // The 36 bytes of v1 take 58 base32 characters after the "b". With one dropped, 57 is a length
  // no whole number of bytes gives; with two dropped, 56 decode to 35 bytes and the digest is one
  // short. Those 58 characters carry 290 bits for 288, so the last two bits must be zero: ending
  // in '5' (11101) instead of '4' (11100) sets one of them.
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "empty"},
      {v0.substr(0, 45), "a CIDv0 has 46 characters, not 45"},
      {v0 + "a", "a CIDv0 has 46 characters, not 47"},
      {v0.substr(0, 45) + "0", "character '0' is not base58btc"},
      // 46 characters of base58 after "Qm" that are not a sha2-256 multihash.
      {"Qm" + std::string(44, 'z'), "not a sha2-256 multihash"},
      {v1.substr(0, v1.size() - 1), "base32 lower case of a length no bytes encode to"},
      {v1.substr(0, v1.size() - 2), "bad codec or multihash"},  // the digest is cut off
      {"b" + EncodeBase32Lower(v1Binary + "x"), "1 bytes after the multihash"},
      {"b" + EncodeBase32Lower(Unhex("02") + v1Binary.substr(1)), "version 2"},
      {"b" + EncodeBase32Lower(Unhex("00") + v1Binary.substr(1)), "version 0"},
      {"b" + EncodeBase32Lower(Unhex("8100") + v1Binary.substr(1)), "bad version varint"},
      {"b" + EncodeBase32Lower(Unhex("018000") + v1Binary.substr(2)), "bad codec or multihash"},
      {"b" + EncodeBase32Lower(""), "bad version varint"},
      {"z" + EncodeBase58btc(v0Binary), "a CIDv0 is written in base58btc without a prefix"},
      {"bafkreibcsweboboyxlhkourfxnenvqe7bpn43rijarsjtgebbcxoqf53w5", "base32 lower case with non-zero bits after the last byte"},
      {"bafkreibcsweboboyxlhkourfxnenvqe7bpn43rijarsjTgebbcxoqf53w4", "character 'T' is not base32 lower case"},
      {"f015512202295881705d8bacea75225bb48dac09f0bdbcdc509046499988108aee817bbb7", "unknown multibase prefix 'f'"},
      {"/ipfs/" + v1, "unknown multibase prefix '/'"},
      {" " + v1, "unknown multibase prefix"},
      {v1 + "\na", "byte 0x0a is not base32 lower case"},
      {"b" + std::string(5000, 'a'), "longer than 4096 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cid cid;
    Error e = ParseCid(c.text, cid);
    EXPECT_EQ(e.kind, ErrorKind::kInvalidArgument);
    // The message repeats the refused text in full, even the one of 5001 characters, and then
    // gives the reason in brackets.
    EXPECT_EQ(e.message, c.text + ": not a CID (" + c.why + ")");
  }
}

TEST(Cid, BinaryFormsRefused) {
  const std::string digest = Unhex("2295881705d8bacea75225bb48dac09f0bdbcdc509046499988108aee817bbb7");
  // These are handed over as bytes, without a multibase prefix. Several are cut one byte short or
  // have one field changed, so each stops at a different step of the reading.
  for (const std::string& bytes : {
           std::string(),
           Unhex("1220") + digest.substr(0, 31),      // a CIDv0 cut off
           Unhex("0155") + Unhex("1220") + digest.substr(1),  // a CIDv1's digest cut off
           Unhex("025512 20") + digest,                // version 2
           Unhex("005512 20") + digest,                // version 0 is never written out
           Unhex("12") + Unhex("21") + digest + "x",   // 0x12 not followed by 0x20 reads as version 18
           Unhex("01d500 1220") + digest,              // a codec varint not minimal
           Unhex("01"),
       }) {
    SCOPED_TRACE(Hex(bytes));
    std::string_view in = bytes;
    Cid cid;
    EXPECT_FALSE(TakeCid(in, cid));
    // A refusal must consume nothing, even when the version or codec had already been read, so the
    // caller still holds the bytes from where the CID should have started.
    EXPECT_EQ(in.size(), bytes.size());
  }
}

TEST(Cid, CodecNames) {
  // A codec without a name is shown in hex with an even number of digits: 0x12345 becomes
  // "0x012345" and 0 becomes "0x00".
  const struct {
    std::uint64_t codec;
    const char* name;
  } cases[] = {
      {kCodecDagPb, "dag-pb"},     {kCodecRaw, "raw"},         {kCodecDagCbor, "dag-cbor"},
      {kCodecDagJson, "dag-json"}, {kCodecLibp2pKey, "libp2p-key"}, {kCodecDagJose, "dag-jose"},
      {kCodecJson, "json"},        {kCodecCbor, "cbor"},       {kCodecGitRaw, "git-raw"},
      {0x12345, "0x012345"},       {0x00, "0x00"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodecName(c.codec), c.name);
}

}  // namespace
}  // namespace quillcast
