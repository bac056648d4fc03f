/*
 * Checks the dag-pb decoder against stored blocks, hand-built blocks and a table of malformed
 * ones. A decoded node holds views into the bytes it was read from, so a block has to outlive
 * every use of its node; the tests keep blocks in named strings or in the case table for that
 * reason. Links are copied out of the node into a vector for indexing, and each hash is then
 * parsed as a CID and compared as text. Refusals are compared by error kind and by the full
 * message, so a change of wording in the decoder shows up here.
 */
#include "ipfs/dag_pb.h"

#include <gtest/gtest.h>

#include "bytes.h"
#include "ipfs/cid.h"

namespace quillcast {
namespace {

using quillcast::testing::Hex;
using quillcast::testing::Unhex;
using quillcast::testing::PbBytes;
using quillcast::testing::PbNumber;

// The node's links, read out of the block.
std::vector<PbLink> Links(const PbNode& node) { return std::vector<PbLink>(node.links.begin(), node.links.end()); }

// The view is taken by value, so TakeCid moves only this local copy forward and the caller's hash
// stays whole. Nothing may be left over afterwards, which proves that the hash is exactly one CID.
// The checks are EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so
// need a void function.
Cid CidOf(std::string_view bytes) {
  Cid cid;
  EXPECT_TRUE(TakeCid(bytes, cid));
  EXPECT_TRUE(bytes.empty());
  return cid;
}

// What a link is expected to hold. Both optionals keep an absent field apart from one written as
// empty or zero: the chunked files below have links with a name that is present but empty.
struct Link {
  std::string cid;  // CidText
  std::optional<std::string> name;
  std::optional<std::uint64_t> tsize;
};

// Blocks as Kubo 0.43 stored them (`ipfs block get`), with what
// `ipfs dag get` shows of them.
const struct {
  // Shown through SCOPED_TRACE when a check on this block fails.
  const char* what;
  const char* hex;
  // In block order. As an example of the sizes, the directory's last link ends in 18 c5 01: 18 is
  // field 3 as a varint, and c5 01 gives 0x45 + 1 * 128 = 197.
  std::vector<Link> links;
  // The data field's contents without its tag and length. The directory block ends in 0a 02 08 01:
  // 0a is field 1, length-delimited, 02 is the length, and 0801 is what must come out.
  std::optional<std::string> dataHex;
} kKuboBlocks[] = {
    {"directory",
     "122d0a22122063daa937a9f825754bb3f5368c34e266d14a96f79f0dbc8a7db114f04f6c08241205612e747874180e122d0a221220bfcc"
     "da787baba32b59c78450ac3d20b633360b43992c77289f9ed46d843561e61205656d7074791806122c0a2212203891541766896ab2cbfb"
     "67f355c98f4a640583dcf0f7c030faa68ed8896b815912046c696e6b180b122c0a2212208d1c388ca10bdfa4995a0e814a951d1e777da4"
     "e0a6e32142502aa190c0a9dabb120373756218c5010a020801",
     {{"QmV4STRyo1dygxGhZcr877TQ1M9AZuXhfm6HrXjxW1TYNP", "a.txt", 14},
      {"QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH", "empty", 6},
      {"QmS9U51FvTAqDDVLJ5okMzeLjsEeg8JEG1rPmSq2oPahF6", "link", 11},
      {"QmXqV9s3preX1RfsCdHasxyx5dPFo2K8RCpx29e1vCji5p", "sub", 197}},
     "0801"},
    {"chunked file, dag-pb leaves",
     "12290a221220d628c59a69c0342850dec189811c9b0940b48d3ceeaf2e9329e32dca28f780521200188b0812290a2212209344dbf48c7f"
     "abb4761989c97dfac4497311b5e40e794a37731bc813cc608fc41200188b0812290a221220925d9462bbf21254aeafef8b308fbe27bbd2"
     "81d8cc9ea40346a7400b7dd85888120018c3070a0e080218b81720800820800820b807",
     {{"Qmcke1s9KnE27zSyGnYTjdfKm7k3rpc2SnCEvJ9jJ1x8xh", "", 1035},
      {"QmYFXYJcRHZjfuLeXb9hJUxqPeN6mTzDddjEzrGMTT8Y9Z", "", 1035},
      {"QmYBzzhpuug2ESSC1U9zKAVtpeLwP3HxdCZ6zHQcQy2GAT", "", 963}},
     "080218b81720800820800820b807"},
    {"chunked file, raw leaves",
     "122b0a24015512203221a08849fa502220bf22885964266d71044e145b87579e9e96124d97302fac1200188008122b0a240155122083be"
     "ade7cbe69dd70077fb33818e0b2515a21c3d170b99e454e5d3442757fb2e1200188008122b0a24015512200c922b6bc19b0967cc487ee6"
     "dca944a589e22381427f3539816468bfb41764d4120018b8070a0e080218b81720800820800820b807",
     {{"bafkreibsegqiqsp2karcbpzcrbmwijtnoece4fc3q5lz5huwcjgzombpvq", "", 1024},
      {"bafkreiedx2w6ps7gtxlqa573goay4czfcwrbypixbom6ivhf2nccov73fy", "", 1024},
      {"bafkreiamsivwxqm3bft4ysd643oksrffrhrchakcp42ttalenc73if3e2q", "", 952}},
     "080218b81720800820800820b807"},
    {"HAMT shard",
     "12340a221220a27704183df1a13f0a6839ab251ad5948cd7dfd2260e390a711573e4f6958122120c313466696c652d322e747874181012"
     "340a2212205716d5f1e34845cedf9978e99c58e606091f94d6b9d9e9b7a4996372ae88163e120c383566696c652d332e74787418101234"
     "0a2212206ac3ceea897fcfd752cee690f383aa130b28b49ccb4e421d80abde5ecd5e75a1120c413866696c652d362e747874181012340a"
     "221220d589a93551f06f875f23d68b6cf05618e42c8f5f1eb1acbf824a8ae2f1adf357120c414166696c652d342e747874181012340a22"
     "1220ee8f5bba10cd29f5d8e1f8e5d097446cd3c79f4d4a101fc4e487fe8b72832514120c433066696c652d352e747874181012340a2212"
     "20971e4ba999d173bc9f492ce593d40dc164945eed491f16f7defb5e536befe530120c433866696c652d312e74787418100a230805121a"
     "01010000050000000020000000000000000000000000001000002822308002",
     {{"QmZGr1pTaCu3QrTnTkQQfWQSR6CLTddphZ7Nc1WjtnLpDf", "14file-2.txt", 16},
      {"QmUCcNifcyiLh6NPvhcVLgjf7CDwuAEDZkhP6j3WVw1v3w", "85file-3.txt", 16},
      {"QmVXR6iNv8sqfiNdRyvUzGjWcniw2vpHWyUbQYgfX8cLde", "A8file-6.txt", 16},
      {"QmciDJC6wrVPp8eeEAqewZdSHdbzBctr33h8Dp87PtNZ8A", "AAfile-4.txt", 16},
      {"QmePtXbrai13P9U7DJxsHH3QK5Kc7DsAdjEKhNvZY84EeP", "C0file-5.txt", 16},
      {"QmYWZ4kQVSoJipBxCzE1o7tiqA6m6bYvASM4tEMN33tTc3", "C8file-1.txt", 16}},
     "0805121a01010000050000000020000000000000000000000000001000002822308002"},
    {"symlink", "0a0908041205612e747874", {}, "08041205612e747874"},
    {"empty file", "0a0408021800", {}, "08021800"},
};

// Decodes each stored block and compares its links in order, then its data.
TEST(DagPb, KuboBlocks) {
  for (const auto& b : kKuboBlocks) {
    SCOPED_TRACE(b.what);
    PbNode node;
    const std::string block = Unhex(b.hex);  // the node views it
    Error e = DecodePbNode(block, node);
    // Stops at the first block that fails to decode, as the checks below would only read a
    // half-filled node.
    ASSERT_FALSE(e) << e.message;
    const std::vector<PbLink> links = Links(node);
    // The count the node reports and the number of links that iterating yields are checked
    // separately, since they could disagree. Both are ASSERTs because the loop below indexes the
    // two vectors together.
    ASSERT_EQ(node.links.size(), b.links.size());
    ASSERT_EQ(links.size(), b.links.size());
    for (std::size_t i = 0; i < b.links.size(); ++i) {
      // Comparing text covers both CID forms in the table: the Qm texts are bare sha2-256
      // multihashes, and the bafkrei ones carry a version and the raw codec.
      EXPECT_EQ(CidText(CidOf(links[i].hash)), b.links[i].cid);
      EXPECT_EQ(links[i].name, b.links[i].name);
      EXPECT_EQ(links[i].tsize, b.links[i].tsize);
    }
    // Presence is settled first, so that the dereference of dataHex below happens only when both
    // sides hold a value.
    ASSERT_EQ(node.data.has_value(), b.dataHex.has_value());
    if (node.data) {
      EXPECT_EQ(Hex(*node.data), *b.dataHex);
    }
  }
}

// A version 0 CID, which is just a multihash: 12 for sha2-256, 20 for 32 bytes, then the digest,
// 34 bytes in all.
const std::string kCid = Unhex("122063daa937a9f825754bb3f5368c34e266d14a96f79f0dbc8a7db114f04f6c0824");
// A version 1 CID: 01 for the version and 55 for raw, then the multihash, 36 bytes in all.
const std::string kRawCid = Unhex("015512203221a08849fa502220bf22885964266d71044e145b87579e9e96124d97302fac");

// Every part of a node may be missing except a link's hash, and a missing part must stay
// distinguishable from an empty one.
TEST(DagPb, OptionalPartsAndOrder) {
  PbNode node;
  // A block of no bytes is a valid node with neither links nor data.
  ASSERT_FALSE(DecodePbNode("", node));
  EXPECT_TRUE(node.links.empty());
  EXPECT_FALSE(node.data);

  // Encoded as 0a 00, a data field of length zero.
  const std::string empty = PbBytes(1, "");
  ASSERT_FALSE(DecodePbNode(empty, node));
  // An empty optional never equals a value, so this also proves that data is present.
  EXPECT_EQ(node.data, "");

  // The explicit length keeps the zero byte, where a plain C string would end after "a/b".
  // Slashes, zero bytes and bytes that are not UTF-8 must come through unchanged.
  const std::string oddName("a/b\0\xff", 5);
  // The four links cover each combination of the optional fields: neither, both but empty and
  // zero, the name alone, the size alone. The links (field 2) come before the data (field 1),
  // which is the only order the decoder takes.
  const std::string block = PbBytes(2, PbBytes(1, kRawCid)) +
                            PbBytes(2, PbBytes(1, kCid) + PbBytes(2, "") + PbNumber(3, 0)) +
                            PbBytes(2, PbBytes(1, kCid) + PbBytes(2, oddName)) + PbBytes(2, PbBytes(1, kCid) + PbNumber(3, 7)) +
                            PbBytes(1, "data");
  ASSERT_FALSE(DecodePbNode(block, node));
  ASSERT_EQ(node.links.size(), 4u);
  const std::vector<PbLink> links = Links(node);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].hash, kRawCid);
  // The codec comes from the CID's own bytes, so a link to a raw leaf can be told from a link to
  // another node.
  EXPECT_EQ(CidOf(links[0].hash).codec, kCodecRaw);
  EXPECT_FALSE(links[0].name);
  EXPECT_FALSE(links[0].tsize);
  EXPECT_EQ(links[1].name, "");
  // A size written as 0 is kept as 0, unlike the first link's, which is absent.
  EXPECT_EQ(links[1].tsize, 0u);
  EXPECT_EQ(links[2].name, oddName);
  EXPECT_FALSE(links[2].tsize);
  EXPECT_FALSE(links[3].name);
  EXPECT_EQ(links[3].tsize, 7u);
  EXPECT_EQ(node.data, "data");
}

// Each block breaks one rule of the encoding, such as field order, repetition, wire type, length
// or minimal varints, and must be refused, not repaired.
TEST(DagPb, NonCanonicalBlocksRefused) {
  // The smallest valid link, a hash alone. It also serves as a good first link, so that the faulty
  // one after it is reported as link 1.
  const std::string link = PbBytes(2, PbBytes(1, kCid));
  // A tag is the field number times 8 plus the wire type, so 0d is field 1 with type 5 (32-bit),
  // and 02 is field number 0. The length in 0a 23 claims 35 bytes where the CID has 34. The length
  // 81 00 spells 1 in two bytes, so it is not minimal.
  const struct {
    std::string block;
    // Without the "dag-pb: " prefix, which the check below adds.
    std::string why;
  } cases[] = {
      // The node's fields.
      {PbBytes(3, ""), "unknown field 3 in the node"},
      {link + PbBytes(15, "x"), "unknown field 15 in the node"},
      {PbNumber(1, 5), "field 1 is varint, not length-delimited"},
      {PbNumber(2, 5), "field 2 is varint, not length-delimited"},
      {Unhex("0d00000000"), "field 1 is 32-bit, not length-delimited"},
      {PbBytes(1, "a") + link, "a link after the data"},
      {link + PbBytes(1, "a") + link, "a link after the data"},
      {PbBytes(1, "a") + PbBytes(1, "b"), "two data fields"},
      // A link's fields.
      {PbBytes(2, ""), "link 0: no Hash"},
      {PbBytes(2, PbBytes(2, "name") + PbNumber(3, 1)), "link 0: no Hash"},
      {PbBytes(2, PbBytes(1, kCid) + PbBytes(1, kCid)), "link 0: field 1 twice"},
      {PbBytes(2, PbBytes(2, "n") + PbBytes(1, kCid)), "link 0: field 1 after field 2"},
      {PbBytes(2, PbBytes(1, kCid) + PbNumber(3, 1) + PbBytes(2, "n")), "link 0: field 2 after field 3"},
      {link + PbBytes(2, PbBytes(1, kCid) + PbNumber(3, 1) + PbNumber(3, 2)), "link 1: field 3 twice"},
      {PbBytes(2, PbBytes(1, kCid) + PbBytes(2, "a") + PbBytes(2, "b")), "link 0: field 2 twice"},
      {PbBytes(2, PbBytes(1, kCid) + PbBytes(3, "x")), "link 0: field 3 is length-delimited, not varint"},
      {PbBytes(2, PbNumber(1, 3)), "link 0: field 1 is varint, not length-delimited"},
      {PbBytes(2, PbBytes(1, kCid) + PbNumber(2, 3)), "link 0: field 2 is varint, not length-delimited"},
      {PbBytes(2, PbBytes(1, kCid) + PbBytes(4, "")), "link 0: unknown field 4"},
      {PbBytes(2, PbBytes(1, Unhex("010203"))), "link 0: Hash is not a CID"},
      {PbBytes(2, PbBytes(1, kCid + "x")), "link 0: Hash is not a CID"},
      {PbBytes(2, PbBytes(1, kCid.substr(0, 33))), "link 0: Hash is not a CID"},
      {PbBytes(2, PbBytes(1, "")), "link 0: Hash is not a CID"},
      // Lengths and varints.
      {Unhex("0a0541"), "field 1's length runs past the end"},
      {link.substr(0, link.size() - 1), "field 2's length runs past the end"},
      {PbBytes(2, Unhex("0a23") + kCid), "link 0: field 1's length runs past the end"},
      {Unhex("0affffffffffffffffff01"), "field 1's length runs past the end"},
      {Unhex("0a"), "field 1's length is cut off, overlong or not minimal"},
      {Unhex("0a8100") + "x", "field 1's length is cut off, overlong or not minimal"},
      {PbBytes(2, PbBytes(1, kCid) + Unhex("188000")), "link 0: field 3's varint is cut off, overlong or not minimal"},
      {PbBytes(2, PbBytes(1, kCid) + Unhex("18ffffffffffffffffff7f")),
       "link 0: field 3's varint is cut off, overlong or not minimal"},
      {Unhex("8a"), "bad field tag"},
      {Unhex("8a0000"), "bad field tag"},
      {Unhex("0b"), "field 1 has wire type 3"},
      {Unhex("0c"), "field 1 has wire type 4"},
      {Unhex("0e"), "field 1 has wire type 6"},
      {Unhex("0200"), "field number 0"},
  };
  for (const auto& c : cases) {
    // Several cases share one message, so the block's hex is what identifies a failing row.
    SCOPED_TRACE(Hex(c.block));
    PbNode node;
    Error e = DecodePbNode(c.block, node);
    EXPECT_EQ(e.kind, ErrorKind::kBrokenAnswer);
    // The whole text must match, including the link's index, counted from 0, and the field number.
    EXPECT_EQ(e.message, "dag-pb: " + c.why);
  }
}

}  // namespace
}  // namespace quillcast
