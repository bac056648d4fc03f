/*
 * Drives CarReader over recorded CAR files and over streams built byte by byte, and checks what
 * comes out: roots, CIDs, blocks, the final offset, or the exact error. Most tests go through
 * ReadAll, which reads the header first and then sections until the end or a failure, and gathers
 * the results in a Listing. MemorySource feeds the bytes in chunks of a chosen size and can be
 * told to fail at a given position, which shows how far the reader went before it refused a
 * stream. Small helpers assemble the CBOR header and the length-prefixed sections.
 */
#include "ipfs/car_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bytes.h"
#include "ipfs/multihash.h"
#include "memory_source.h"
#include "ipfs/varint.h"

namespace quillcast {
namespace {

using quillcast::testing::MemorySource;
using quillcast::testing::TestData;
using quillcast::testing::Unhex;

// What one pass over a stream gave. cids and blocks run in parallel: blocks[i] is the content that
// came with cids[i], and a section that failed adds to neither.
struct Listing {
  std::vector<Cid> roots;
  std::vector<Cid> cids;
  std::vector<std::string> blocks;
  Error error;  // the first failure; empty when the stream ended cleanly
  std::uint64_t offset = 0;
};

// Reads the header and then sections until the end or the first failure, and also makes one call
// too many, to check that the reader's final state lasts. Blocks read before a failure stay in the
// Listing, so tests can check both the blocks and the error.
Listing ReadAll(ReadFn source) {
  CarReader reader(std::move(source));
  Listing out;
  // A header failure returns here, so offset stays 0 and the repeat check further down is not made
  // for it.
  if ((out.error = reader.ReadHeader(out.roots))) return out;
  // The bound keeps a reader that never reports its end from hanging the test; the streams used
  // here hold far fewer than 1000 sections.
  for (int guard = 0; guard < 1000; ++guard) {
    Cid cid;
    std::string_view block;
    bool end = false;
    if ((out.error = reader.NextBlock(cid, block, end))) break;
    if (end) {
      // The end and failures repeat.
      EXPECT_FALSE(reader.NextBlock(cid, block, end));
      EXPECT_TRUE(end);
      break;
    }
    out.cids.push_back(cid);
    // The view is copied into a string of its own, because the Listing outlives the reader that
    // handed it out.
    out.blocks.emplace_back(block);
  }
  // After a failure the next call must give the same kind and message again, not carry on with
  // whatever bytes follow the bad section.
  if (out.error) {
    Cid cid;
    std::string_view block;
    bool end = false;
    Error again = reader.NextBlock(cid, block, end);
    EXPECT_EQ(again.kind, out.error.kind);
    EXPECT_EQ(again.message, out.error.message);
  }
  out.offset = reader.offset();
  return out;
}

// Turns CIDs into text so that a failed comparison prints them in the form the tables use.
std::vector<std::string> Texts(const std::vector<Cid>& cids) {
  std::vector<std::string> out;
  for (const auto& cid : cids) out.push_back(CidText(cid));
  return out;
}

// CARs that Kubo 0.43 wrote: `ipfs dag export` of what `ipfs add` made, and
// its gateway's answers to GET /ipfs/CID?dag-scope=all with
// "Accept: application/vnd.ipld.car; version=1; order=dfs; dups=y".
const struct {
  // Name of the recorded file below car/ in the test data.
  const char* file;
  std::vector<std::string> cids;  // in stream order; the first is the root
} kKuboCars[] = {
    {"file-v0.car",  // --chunker=size-1024
     {"Qmd22XpL4K4LCugopHJ2NePoGssXv87Pd3Cjbhd9ZuZzpK", "Qmcke1s9KnE27zSyGnYTjdfKm7k3rpc2SnCEvJ9jJ1x8xh",
      "QmYFXYJcRHZjfuLeXb9hJUxqPeN6mTzDddjEzrGMTT8Y9Z", "QmYBzzhpuug2ESSC1U9zKAVtpeLwP3HxdCZ6zHQcQy2GAT"}},
    {"file-raw-v1.car",  // --raw-leaves --cid-version 1
     {"bafybeih5lf4mk4v5i52dttuwb6y3nkcdw5nwa2q6evi7kme3nnbe7bvenm",
      "bafkreibsegqiqsp2karcbpzcrbmwijtnoece4fc3q5lz5huwcjgzombpvq",
      "bafkreiedx2w6ps7gtxlqa573goay4czfcwrbypixbom6ivhf2nccov73fy",
      "bafkreiamsivwxqm3bft4ysd643oksrffrhrchakcp42ttalenc73if3e2q"}},
    {"file-blake2b.car",  // --hash blake2b-256
     {"bafykbzaced5awupswl53xsnbtrlx6ehabmp7mzxr5hssctb4uysqf45cwxbdo",
      "bafk2bzaceau6eh2ass24ulvogd4y6x5ms35rpfip2hfozykyx6my4xyxb2enw",
      "bafk2bzacedeu2ynfdanb72alvijswkmkrwr63w53poeypgjeapemrwhq75aiu",
      "bafk2bzacedp7jjktrji337zpczgezv4ej4oan6zaslnvw6xs6djf3k5p7mkou"}},
    {"file-sha512.car",  // --hash sha2-512
     {"bafybgqem5oa2woq574rqgnyz5wmwu6jr7tv6ga6koz5urtjlxrlyfemuaife6gvh5urom5eas26aofvm5j6iy5ivi673g4ohsujljqke3wmh6",
      "bafkrgqh4hx6ln2fswjud4fqqptr5ymsx6ftknjj7cjjdidh3foikqqucywkowgsmaamhtnx6zy2oqmmctpkxdcfwbpxsi5ps2ouv65aloknve",
      "bafkrgqfqvxgxumxbjl5nqm4cue3py3cxkebhhscdggnxzxeyrijln7hj77b2qrltbhotn62h5gaafsrqjo7wfomcrmb3c5n7sfrrzkyyvvpji",
      "bafkrgqcvex2ooaa4zvggrub46ewpg3i5ffvuemqu3ipx7ljsl6j2t2oucqemz2hpwu7szioyzjozmsbizue6akgigfuumcczvbtk3jqpcfif6"}},
    {"mtime.car", {"QmVgabctGA9eiSeimpgKPuF5CxGARrJoyH42syE6vXMGuu"}},  // --preserve-mode --preserve-mtime
    {"shard.car",  // a directory sharded at once (Import.UnixFSHAMTDirectorySizeThreshold 1B)
     {"QmWthwMiPYb8ufQTSVs7xXrBtXgkmpZPDqUJNS3vW9pRRK", "QmZGr1pTaCu3QrTnTkQQfWQSR6CLTddphZ7Nc1WjtnLpDf",
      "QmUCcNifcyiLh6NPvhcVLgjf7CDwuAEDZkhP6j3WVw1v3w", "QmVXR6iNv8sqfiNdRyvUzGjWcniw2vpHWyUbQYgfX8cLde",
      "QmciDJC6wrVPp8eeEAqewZdSHdbzBctr33h8Dp87PtNZ8A", "QmePtXbrai13P9U7DJxsHH3QK5Kc7DsAdjEKhNvZY84EeP",
      "QmYWZ4kQVSoJipBxCzE1o7tiqA6m6bYvASM4tEMN33tTc3"}},
    // A tree with a symlink, an empty file, a non-ASCII name and one file
    // twice; `dag export` sends each block once.
    {"tree-v0.car",
     {"QmSpJW8aguqePsqDUTvmcnJhX5w7H4a2owncBqhoz86gji", "QmV4STRyo1dygxGhZcr877TQ1M9AZuXhfm6HrXjxW1TYNP",
      "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH", "QmS9U51FvTAqDDVLJ5okMzeLjsEeg8JEG1rPmSq2oPahF6",
      "QmXqV9s3preX1RfsCdHasxyx5dPFo2K8RCpx29e1vCji5p", "QmRLgkLoSRyoLjkECGqdDhv2Uvxtv5tnVF2M8ZTigqwhxk",
      "QmTqx7WkjXZ4TnKaY7oWNWUMUpduWfizc9WChP5TgFZmQ1"}},
    // The same tree from the gateway with dups=y: the repeated file comes again.
    {"gateway-tree-dups.car",
     {"QmSpJW8aguqePsqDUTvmcnJhX5w7H4a2owncBqhoz86gji", "QmV4STRyo1dygxGhZcr877TQ1M9AZuXhfm6HrXjxW1TYNP",
      "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH", "QmS9U51FvTAqDDVLJ5okMzeLjsEeg8JEG1rPmSq2oPahF6",
      "QmXqV9s3preX1RfsCdHasxyx5dPFo2K8RCpx29e1vCji5p", "QmRLgkLoSRyoLjkECGqdDhv2Uvxtv5tnVF2M8ZTigqwhxk",
      "QmV4STRyo1dygxGhZcr877TQ1M9AZuXhfm6HrXjxW1TYNP", "QmTqx7WkjXZ4TnKaY7oWNWUMUpduWfizc9WChP5TgFZmQ1"}},
    {"tree-v1.car",  // --cid-version 1 (raw leaves)
     {"bafybeibpjitlrgc22rj3tljnmjmeknldi6bziwvlh5hjaytobkeuigdwf4",
      "bafkreifwvggzz2nc3ekjfch2hx2c2n34hzbhg6x5zwxxctrtycqqbniqma",
      "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku",
      "bafybeibysfkbozujnkzmx63h6nk4td2kmqcyhxhq67adb6vgr3mis24ble",
      "bafybeid7uakf5kzlejfwhviwcs3axetwrzarpwjixuce4bxfeoc2bnvpke",
      "bafkreihszaw6zxlrqhhzrfczfgtclgg3pzvuo7qr63qowcxjoaqo74krvu",
      "bafkreiamqxolwe7xh2v663opl3solhc2fjtwqkqo5cxwdbkglrgbeiniqe"}},
    // --inline: `dag export` sends the identity blocks too.
    {"tree-inline.car",
     {"QmPxHHyCcAuvxPpRZLMkqgTfkV9dR2Ao8rGgkJXJQPwDru", "bafyaadqkbqeaeeqgmfwha2dbbimam", "bafyaabqkaqeaegaa",
      "bafyaacykbeeaieqfmexhi6du", "QmSxG31Wem8uYhZTQxXobmnf7Z9EXL6Z5RVRjSL2DeKTtq", "bafyaadikbmeaeeqfmjsxiyikdacq",
      "bafyaadykbueaeeqhyosmhnwdxqfbqby"}},
};

// However the source cuts the stream, the same sections come out.
class KuboCars : public ::testing::TestWithParam<std::size_t> {};
// The parameter is the chunk size given to MemorySource. With 1, every multi-byte length, CID and
// block is split between reads; with 7 the cuts fall at shifting places inside the sections;
// 100000 brings many sections in one read.
INSTANTIATE_TEST_SUITE_P(Chunks, KuboCars, ::testing::Values(1, 7, 100000));

// Compares the order as well as the content: Texts(l.cids) must equal the table row, so a repeated
// block has to appear again at its place. The root is the first CID of each row, and each header
// must name just that one.
TEST_P(KuboCars, EverySectionReadAndEveryBlockHashesToItsCid) {
  for (const auto& car : kKuboCars) {
    SCOPED_TRACE(car.file);
    const std::string bytes = TestData(std::string("car/") + car.file);
    Listing l = ReadAll(MemorySource(bytes, GetParam()));
    ASSERT_FALSE(l.error) << l.error.message;
    EXPECT_EQ(Texts(l.roots), std::vector<std::string>{car.cids[0]});
    EXPECT_EQ(Texts(l.cids), car.cids);
    for (std::size_t i = 0; i < l.cids.size(); ++i) {
      // Confirms first that the CID's hash function is supported, so that a mismatch on the next
      // line means wrong block bytes and not an unknown function. For identity CIDs the digest is
      // the block itself.
      ASSERT_FALSE(CheckHashFunction(l.cids[i].hash));
      EXPECT_TRUE(HashMatches(l.cids[i].hash, l.blocks[i])) << CidText(l.cids[i]);
    }
    // The offset must reach the file's last byte, which shows that no bytes were left over after
    // the final section.
    EXPECT_EQ(l.offset, bytes.size());
  }
}

// Kubo's gateway answers a DAG it cannot finish with 200, what it has, and
// then "\n\n[Gateway Error: CAR stream truncated, response is incomplete]".
TEST_P(KuboCars, GatewayErrorTextFailsAsABadSection) {
  const struct {
    const char* file;
    const char* root;
    // How many whole sections come before the error text; 0 means that the header is followed by
    // the text directly.
    std::size_t blocks;
  } cases[] = {
      {"gateway-error-no-root.car", "QmUoc36eCqUFVA3faTywD6wEvPD6ET3g2n4WkHPp8ZbwNj", 0},
      {"gateway-error-missing-leaf.car", "QmSKyQ8dWE5W53GR7rK2NPgTUjDB7eYWHBfg1vNTzRnb7p", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = TestData(std::string("car/") + c.file);
    // The text begins where the next section's length should be. Its first byte, 0x0a, reads as a
    // length of 10, so the section is the ten bytes "\n[Gateway ", and these start with 0x0a,
    // which is no CID version the reader takes. Hence the error names the offset of the text
    // itself.
    const std::size_t text = bytes.find("\n\n[Gateway Error: CAR stream truncated, response is incomplete]");
    ASSERT_NE(text, std::string::npos);
    Listing l = ReadAll(MemorySource(bytes, GetParam()));
    EXPECT_EQ(Texts(l.roots), std::vector<std::string>{c.root});
    EXPECT_EQ(l.cids.size(), c.blocks);
    // What arrived before the error text is still good data, so each of those blocks must match
    // its CID.
    for (std::size_t i = 0; i < l.cids.size(); ++i) EXPECT_TRUE(HashMatches(l.cids[i].hash, l.blocks[i]));
    EXPECT_EQ(l.error.kind, ErrorKind::kBrokenAnswer);
    EXPECT_EQ(l.error.message, "car: section at offset " + std::to_string(text) + ": not a CID");
  }
}

// Streams made by hand.
const std::string kZero(1, '\0');
// A made-up digest that is not computed from the blocks it is paired with. That works because
// CarReader does not compare blocks with their CIDs; the Kubo tests above do so themselves with
// HashMatches.
const std::string kDigest(32, '\x5a');
// A binary CIDv0 is a bare multihash: 0x12 for sha2-256, 0x20 for 32 bytes, then the digest, 34
// bytes in all.
const std::string kRootCid = Unhex("1220") + kDigest;
// A CIDv1 puts version 1 and the raw codec 0x55 before the same multihash, which makes it 36
// bytes.
const std::string kRawCid = Unhex("01551220") + kDigest;

// The unsigned varint that CAR uses for lengths: seven bits a byte, lowest first, with the high
// bit set on all but the last byte. So 38 takes one byte and 65537 takes three.
std::string Varint(std::uint64_t value) {
  std::string out;
  varint::Append(out, value);
  return out;
}

// The one length covers the CID and the block together, with nothing to mark where the CID ends.
// kRootCid + "node" becomes the byte 38, then 34 bytes of CID and 4 of block.
std::string Framed(std::string_view bytes) { return Varint(bytes.size()) + std::string(bytes); }

// CBOR pieces: a text string, a byte string, a CID link (tag 42).
std::string Text(std::string_view s) {
  // The length sits in the low five bits of the first byte, which works only for texts shorter
  // than 24 bytes; "roots" starts with 0x65.
  return std::string(1, static_cast<char>(0x60 + s.size())) + std::string(s);
}
// 0x58 announces a length held in the next single byte, so b may have at most 255 bytes. With
// their leading 0x00, the CIDs used here take 35 or 37.
std::string ByteString(std::string_view b) { return "\x58" + std::string(1, static_cast<char>(b.size())) + std::string(b); }
// 0xd82a is tag 42, and the 0x00 in front of the CID is part of the link's encoding. The reader
// strips it: a root read back equals the CID without it.
std::string Link(std::string_view cid) { return Unhex("d82a") + ByteString(kZero + std::string(cid)); }

// A map of two entries, 0xa2. Both arguments are CBOR that is already encoded, so a test can put
// any value in either place; the default "\x01" is the integer 1.
std::string HeaderCbor(const std::string& roots, const std::string& version = "\x01") {
  return "\xa2" + Text("roots") + roots + Text("version") + version;
}

// A valid header with one root, 57 bytes: a length byte of 56 and the map. It is built from the
// constants above, which are initialized in the order they are written, so it must stay below
// them.
const std::string kHeader = Framed(HeaderCbor("\x81" + Link(kRootCid)));

TEST(CarReader, HandMadeStreamsRead) {
  // Two roots, a CIDv1 section, an empty block, and a block of exactly the
  // largest size.
  const std::string header = Framed(HeaderCbor("\x82" + Link(kRootCid) + Link(kRawCid)));
  // The limit applies to the block alone. This section's length is 36 more than kMaxBlockSize
  // because it also counts the CID, and it must still be accepted.
  const std::string big(kMaxBlockSize, 'b');
  const std::string stream =
      header + Framed(kRootCid + "node") + Framed(kRawCid) + Framed(kRawCid + big) + Framed(kRawCid + "tail");
  // 1 << 22 is 4 MiB, more than the whole stream, so one chunk could hold everything, while 1
  // splits even the largest block at each byte.
  for (std::size_t chunk : {1, 1000, 1 << 22}) {
    Listing l = ReadAll(MemorySource(stream, chunk));
    ASSERT_FALSE(l.error) << l.error.message;
    ASSERT_EQ(l.roots.size(), 2u);
    EXPECT_EQ(l.roots[0].bytes, kRootCid);
    EXPECT_EQ(l.roots[1].bytes, kRawCid);
    ASSERT_EQ(l.cids.size(), 4u);
    EXPECT_EQ(l.cids[0].bytes, kRootCid);
    EXPECT_EQ(l.blocks[0], "node");
    EXPECT_EQ(l.blocks[1], "");
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
    EXPECT_TRUE(l.blocks[2] == big);
    EXPECT_EQ(l.blocks[3], "tail");
    EXPECT_EQ(l.offset, stream.size());
  }
}

TEST(CarReader, OffsetsAfterEachPart) {
  const std::string stream = kHeader + Framed(kRootCid + "node") + Framed(kRawCid + "leaf");
  CarReader reader(MemorySource(stream));
  // Making the reader consumes nothing; reading starts with ReadHeader.
  EXPECT_EQ(reader.offset(), 0u);
  std::vector<Cid> roots;
  ASSERT_FALSE(reader.ReadHeader(roots));
  EXPECT_EQ(reader.offset(), kHeader.size());
  Cid cid;
  std::string_view block;
  bool end = false;
  ASSERT_FALSE(reader.NextBlock(cid, block, end));
  // One length byte (38), 34 bytes of CIDv0 and the 4 bytes of "node". The offset stands just
  // after the section that was returned, not after the bytes of the next one.
  EXPECT_EQ(reader.offset(), kHeader.size() + 1 + 34 + 4);
  ASSERT_FALSE(reader.NextBlock(cid, block, end));
  EXPECT_EQ(reader.offset(), stream.size());
}

// A malformed stream and the exact message it must produce; what only labels the case in the test
// output. The error kind is not stored, as each of these cases expects kBrokenAnswer.
struct Refusal {
  std::string what;
  std::string stream;
  std::string message;
  // Where the source fails if it is read further: a refusal that must come
  // "at once" meets that failure if it reads on.
  std::size_t failAt = SIZE_MAX;
};

// Runs each case with one-byte chunks and with 4 MiB chunks, as the refusal must not depend on how
// the bytes arrive. A reader that goes past failAt gets the source's own error instead, so both
// the kind and the message would differ.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 22}) {
      Listing l = ReadAll(MemorySource(c.stream, chunk, c.failAt));
      EXPECT_EQ(l.error.kind, ErrorKind::kBrokenAnswer);
      EXPECT_EQ(l.error.message, c.message);
    }
  }
}

TEST(CarReader, BadHeadersRefused) {
  const std::string link = Link(kRootCid);
  const std::string roots = "\x81" + link;
  // The 65537-byte header fails at its length: the source breaks right after those three bytes, so
  // none of the body may be read. The runs of 60000 bytes stay under 64 KiB and so do reach the
  // CBOR parser, which must stop at the first foreign tag and limit its nesting depth. The count
  // of 2^64 - 1 items must fail because the data ends, not by trying to make room for them.
  std::vector<Refusal> cases = {
      {"empty stream", "", "car: empty stream, no header"},
      {"empty header", kZero, "car: header of 0 bytes"},
      {"too long", Varint(65537) + std::string(70000, 'x'), "car: header of 65537 bytes, over 64 KiB",
       Varint(65537).size()},
      {"cut in its length", "\x80", "car: stream cut off in the length at offset 0"},
      {"cut", Varint(60) + HeaderCbor(roots).substr(0, 40), "car: stream cut off in the header"},
      {"length not minimal", Unhex("8000"), "car: length at offset 0 not minimally encoded"},
      {"length of ten bytes", Unhex("ffffffffffffffffff01"), "car: length at offset 0 longer than 9 bytes"},
      {"an array", Framed("\x81" + link), "car: header: not a map"},
      {"version 2", Framed(HeaderCbor(roots, "\x02")), "car: header: version 2, not 1"},
      {"version as text", Framed(HeaderCbor(roots, Text("1"))), "car: header: version \"1\", not 1"},
      {"version negative", Framed(HeaderCbor(roots, "\x20")), "car: header: version -1, not 1"},
      {"no version", Framed("\xa1" + Text("roots") + roots), "car: header: no version"},
      {"no roots", Framed("\xa1" + Text("version") + "\x01"), "car: header: no roots"},
      {"empty roots", Framed(HeaderCbor("\x80")), "car: header: no roots"},
      {"roots a map", Framed(HeaderCbor("\xa0")), "car: header: roots not a list"},
      {"roots a link", Framed(HeaderCbor(link)), "car: header: roots not a list"},
      {"another key", Framed("\xa3" + Text("roots") + roots + Text("extra") + "\x01" + Text("version") + "\x01"),
       "car: header: unknown key \"extra\""},
      {"a root without tag 42", Framed(HeaderCbor("\x81" + ByteString(kZero + kRootCid))),
       "car: header: a root that is not a CID link"},
      {"a root with tag 43", Framed(HeaderCbor("\x81\xd8\x2b" + ByteString(kZero + kRootCid))),
       "car: header: CBOR tag 43, not 42"},
      {"tags on tags", Framed(std::string(60000, '\xc6') + "\x01"), "car: header: CBOR tag 6, not 42"},
      {"tag 42 twice", Framed(HeaderCbor("\x81\xd8\x2a" + Link(kRootCid))), "car: header: not CBOR"},
      {"tag 42 of a text", Framed(HeaderCbor("\x81\xd8\x2a" + Text("QmRoot"))), "car: header: not CBOR"},
      {"a root without the 0x00", Framed(HeaderCbor("\x81\xd8\x2a" + ByteString(kRootCid))),
       "car: header: a root CID without its 0x00 prefix"},
      {"a root with bytes after its CID", Framed(HeaderCbor("\x81\xd8\x2a" + ByteString(kZero + kRootCid + "x"))),
       "car: header: a root that is not a CID"},
      {"a root of version 2", Framed(HeaderCbor("\x81\xd8\x2a" + ByteString(kZero + Unhex("02551220") + kDigest))),
       "car: header: a root that is not a CID"},
      {"bytes after the CBOR", Framed(HeaderCbor(roots) + kZero), "car: header: bytes after the CBOR"},
      {"CBOR cut off", Framed(HeaderCbor(roots).substr(0, 30)), "car: header: CBOR cut off"},
      {"a count past the end", Framed(Unhex("9bffffffffffffffff")), "car: header: CBOR cut off"},
      {"indefinite length", Framed("\xbf" + Text("roots") + roots + Text("version") + "\x01\xff"),
       "car: header: CBOR of indefinite length"},
      {"reserved head", Framed("\x1c"), "car: header: CBOR with a reserved head"},
      {"nested deeply", Framed(std::string(60000, '\x81') + "\x01"), "car: header: CBOR nested too deeply"},
      {"a key that is not text", Framed("\xa3\x01\x01" + HeaderCbor(roots).substr(1)), "car: header: not CBOR"},
  };
  // 0xf8 takes its simple value from the byte that follows, here 32.
  cases.push_back({"a simple value CBOR decoders do not take", Framed("\xf8\x20"), "car: header: not CBOR"});
  ExpectRefusals(cases);
}

TEST(CarReader, BadSectionsRefused) {
  // Sections start right after the header, so at is "57", the position of the bad section's length
  // byte in most cases.
  const std::string at = std::to_string(kHeader.size());
  const std::string section = "car: section at offset " + at;
  const std::string big(kMaxBlockSize + 1, 'b');
  // A length of 36 + 2097153 = 2097189 is still below kMaxBlockSize + kMaxCidSize = 2098176, so
  // the length alone cannot refuse it. Only when the CID proves to be 36 bytes long is the block
  // known to be one byte too big.
  const std::string over = Varint(kRawCid.size() + big.size()) + kRawCid;
  // Lengths that no CID and block could fill are refused before any of the section is read, which
  // failAt checks by breaking the source right after the length. In the last case the text follows
  // the header without newlines: '[' reads as a length of 91 with only 60 bytes left, so the
  // stream counts as cut off rather than as holding a bad CID.
  std::vector<Refusal> cases = {
      {"2^60", kHeader + Varint(1ull << 60) + "more",
       "car: block larger than 2 MiB (section at offset " + at + " claims 1152921504606846976 bytes)",
       kHeader.size() + 9},
      {"past any CID and block", kHeader + Varint(kMaxBlockSize + kMaxCidSize + 1) + "more",
       "car: block larger than 2 MiB (section at offset " + at + " claims 2098177 bytes)",
       kHeader.size() + Varint(kMaxBlockSize + kMaxCidSize + 1).size()},
      // Found once the CID is read (the reader takes the first kMaxCidSize
      // bytes of a section to find it), before the rest of the block is.
      {"one byte over", kHeader + over + big,
       "car: block larger than 2 MiB (section at offset " + at + " holds 2097153 bytes)",
       kHeader.size() + Varint(kRawCid.size() + big.size()).size() + kMaxCidSize},
      {"cut in the block", kHeader + Framed(kRawCid + std::string(100, 'x')).substr(0, 80),
       "car: stream cut off in the section at offset " + at},
      {"cut in the CID", kHeader + Varint(2000) + kRawCid.substr(0, 20), "car: stream cut off in the section at offset " + at},
      {"cut before the CID", kHeader + Varint(2000), "car: stream cut off in the section at offset " + at},
      {"cut in the length", kHeader + Unhex("8080"), "car: stream cut off in the length at offset " + at},
      {"cut in the next length", kHeader + Framed(kRawCid + "x") + Unhex("80"),
       "car: stream cut off in the length at offset " + std::to_string(kHeader.size() + 38)},
      {"a length of ten bytes", kHeader + Unhex("ffffffffffffffffff01"), "car: length at offset " + at + " longer than 9 bytes"},
      {"a length not minimal", kHeader + Unhex("a500") + kRawCid, "car: length at offset " + at + " not minimally encoded"},
      {"empty", kHeader + Unhex("00") + Framed(kRawCid), "car: empty section at offset " + at},
      {"CID version 2", kHeader + Framed("\x02\x55\x12\x20" + kDigest + "x"), section + ": not a CID"},
      {"CID cut by the section", kHeader + Framed(kRawCid.substr(0, 30)) + Framed(kRawCid), section + ": not a CID"},
      {"the gateway's text at once", kHeader + "[Gateway Error: CAR stream truncated, response is incomplete]",
       "car: stream cut off in the section at offset " + at},
  };
  ExpectRefusals(cases);
}

TEST(CarReader, SourceFailurePassesThroughAndRepeats) {
  const std::string stream = kHeader + Framed(kRawCid + std::string(5000, 'x'));
  // The four positions fall in the header, in the section's two-byte length (5036), in its CID and
  // in its block. Wherever the source fails, its error comes through unchanged, without a "car:"
  // prefix, and no partly read section is listed.
  for (std::size_t failAt : {std::size_t{3}, kHeader.size() + 1, kHeader.size() + 20, kHeader.size() + 2000}) {
    Listing l = ReadAll(MemorySource(stream, 1000, failAt));
    EXPECT_EQ(l.error.kind, ErrorKind::kInterrupted);
    EXPECT_EQ(l.error.message, "interrupted");
    EXPECT_TRUE(l.cids.empty());
  }
}

// ReadHeader has to be called first. The stream here is a valid header, so the refusal comes only
// from the order of the calls.
TEST(CarReader, BlocksBeforeTheHeaderRefused) {
  CarReader reader(MemorySource(kHeader));
  Cid cid;
  std::string_view block;
  bool end = false;
  EXPECT_EQ(reader.NextBlock(cid, block, end).message, "car: blocks read before the header");
}

}  // namespace
}  // namespace quillcast
