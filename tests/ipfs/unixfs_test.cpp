/*
 * Checks the decoder for the UnixFS message that sits in a dag-pb node's data field. Stored
 * samples and a message using every field must decode to exact values, and each faulty message in
 * a table must be refused with an exact text. Inputs are kept in named strings wherever more than
 * the type is read from the result. The fields must come in ascending order, and only blocksizes
 * may repeat.
 */
#include "ipfs/unixfs.h"

#include <gtest/gtest.h>

#include "bytes.h"

namespace quillcast {
namespace {

using quillcast::testing::Hex;
using quillcast::testing::Unhex;
using quillcast::testing::PbBytes;
using quillcast::testing::PbNumber;

// Copies the sizes into a vector for comparing, and checks that the count the range reports is the
// number that iterating yields.
std::vector<std::uint64_t> Sizes(const UnixfsData& d) {
  std::vector<std::uint64_t> sizes(d.blocksizes.begin(), d.blocksizes.end());
  EXPECT_EQ(sizes.size(), d.blocksizes.size());
  return sizes;
}

// The data fields of blocks Kubo 0.43 made (`ipfs add` of a directory, a
// chunked file, a sharded directory, a symlink, an empty file and a file
// with --preserve-mode --preserve-mtime).
TEST(Unixfs, KuboDataFields) {
  // One object is reused for all six samples, so each decode must also clear what the last one
  // set. The shard after the chunked file shows this: its blocksizes must be empty again.
  UnixfsData d;
  const std::string bytes1 = Unhex("0801");
  ASSERT_FALSE(DecodeUnixfsData(bytes1, d));
  EXPECT_EQ(d.type, UnixfsType::kDirectory);
  EXPECT_FALSE(d.data);
  EXPECT_FALSE(d.filesize);

  // 08 02 is the type. 18 b8 17 is the filesize, 0x38 + 0x17 * 128 = 3000. Each 20 starts one
  // blocksize: 80 08 is 1024, twice, and b8 07 is 952, which together make the 3000.
  const std::string bytes2 = Unhex("080218b81720800820800820b807");
  ASSERT_FALSE(DecodeUnixfsData(bytes2, d));
  EXPECT_EQ(d.type, UnixfsType::kFile);
  EXPECT_EQ(d.filesize, 3000u);
  EXPECT_EQ(Sizes(d), (std::vector<std::uint64_t>{1024, 1024, 952}));
  EXPECT_FALSE(d.data);

  const std::string bytes3 = Unhex("0805121a01010000050000000020000000000000000000000000001000002822308002");
  ASSERT_FALSE(DecodeUnixfsData(bytes3, d));
  EXPECT_EQ(d.type, UnixfsType::kHamtShard);
  EXPECT_EQ(Hex(d.data.value()), "0101000005000000002000000000000000000000000000100000");
  EXPECT_EQ(d.hashType, 0x22u);  // murmur3-x64-64
  EXPECT_EQ(d.fanout, 256u);
  EXPECT_TRUE(d.blocksizes.empty());

  const std::string bytes4 = Unhex("08041205612e747874");
  ASSERT_FALSE(DecodeUnixfsData(bytes4, d));
  EXPECT_EQ(d.type, UnixfsType::kSymlink);
  EXPECT_EQ(d.data, "a.txt");

  // The filesize is written as 0, so it is present, unlike the directory's, which is absent.
  const std::string bytes5 = Unhex("08021800");
  ASSERT_FALSE(DecodeUnixfsData(bytes5, d));
  EXPECT_EQ(d.type, UnixfsType::kFile);
  EXPECT_EQ(d.filesize, 0u);

  // Besides the content this sample has a mode, 38 a4 03, which is 420 or octal 0644, and an mtime
  // in field 8. Both must be accepted without disturbing the fields read below.
  const std::string bytes6 = Unhex("0802121068656c6c6f207175696c6c636173740a181038a403420b0894f9b3d9061541278633");
  ASSERT_FALSE(DecodeUnixfsData(bytes6, d));
  EXPECT_EQ(d.type, UnixfsType::kFile);
  EXPECT_EQ(d.data, "hello quillcast\n");
  EXPECT_EQ(d.filesize, 16u);
}

// Blocksizes may come as single varints or packed into one length-delimited field, and a message
// may mix the two.
TEST(Unixfs, EveryFieldAndBothBlocksizeForms) {
  std::string packed;
  // The packed bytes are 03 ac 02, so the second value spans two bytes and the decoder has to walk
  // varints, not bytes.
  varint::Append(packed, 3);
  varint::Append(packed, 300);
  // Seconds before 1970 take protobuf's ten-byte varint.
  const std::string mtime = Unhex("08ffffffffffffffffff01") + Unhex("1501000000");
  UnixfsData d;
  // Field 4 comes four times: 4, then 3 and 300 packed, then 5, then an empty pack that adds
  // nothing. The sizes add up to 312 while the filesize says 99, and the decoder does not compare
  // them.
  const std::string bytes = PbNumber(1, 5) + PbBytes(2, "bits") + PbNumber(3, 99) + PbNumber(4, 4) + PbBytes(4, packed) +
                            PbNumber(4, 5) + PbBytes(4, "") + PbNumber(5, 0x22) + PbNumber(6, 256) + PbNumber(7, 0755) +
                            PbBytes(8, mtime);
  Error e = DecodeUnixfsData(bytes, d);
  ASSERT_FALSE(e) << e.message;
  EXPECT_EQ(d.type, UnixfsType::kHamtShard);
  EXPECT_EQ(d.data, "bits");
  EXPECT_EQ(d.filesize, 99u);
  // The order is that of the bytes, across both forms.
  EXPECT_EQ(Sizes(d), (std::vector<std::uint64_t>{4, 3, 300, 5}));
  EXPECT_EQ(d.hashType, 0x22u);
  EXPECT_EQ(d.fanout, 256u);

  // The enum's values are the numbers on the wire. Type 6, the first one past them, is refused in
  // the next test.
  for (std::uint64_t type = 0; type <= 5; ++type) {
    // The input is a temporary that is gone after this line, so only the type is read from the
    // result.
    ASSERT_FALSE(DecodeUnixfsData(PbNumber(1, type), d));
    EXPECT_EQ(static_cast<std::uint64_t>(d.type), type);
  }
}

// Covers missing, repeated, misordered, mistyped and unknown fields, and the same rules again
// inside mtime.
TEST(Unixfs, NonCanonicalDataRefused) {
  // The shortest valid file message, put in front so that the fault after it is the only one.
  const std::string file = PbNumber(1, 2);
  // Some rows in numbers: 25 is 4 * 8 + 5, so blocksizes as a 32-bit field. The pack 01 80 00
  // holds a good 1 and then a zero spelled in two bytes. 1 << 32 is the first mode that does not
  // fit in 32 bits.
  const struct {
    std::string bytes;
    // Faults of order, repetition and type name the field, whereas those in the encoding beneath
    // give only its number. The prefix is added below.
    std::string why;
  } cases[] = {
      {"", "no Type"},
      {PbBytes(2, "x"), "no Type"},
      {PbNumber(1, 6), "unknown type 6"},
      {file + file, "Type twice"},
      {file + PbNumber(3, 5) + PbBytes(2, "x"), "Data after filesize"},
      {file + PbBytes(2, "a") + PbBytes(2, "b"), "Data twice"},
      {file + PbNumber(3, 1) + PbNumber(3, 1), "filesize twice"},
      {file + PbNumber(5, 1) + PbNumber(5, 1), "hashType twice"},
      {PbNumber(1, 5) + PbNumber(6, 256) + PbNumber(5, 0x22), "hashType after fanout"},
      {file + PbNumber(5, 1) + PbNumber(4, 1), "blocksizes after hashType"},
      {file + PbNumber(7, 1) + PbNumber(7, 1), "mode twice"},
      {file + PbBytes(8, "") + PbBytes(8, ""), "mtime twice"},
      {PbBytes(1, ""), "Type is length-delimited, not varint"},
      {file + PbNumber(2, 1), "Data is varint, not length-delimited"},
      {file + PbBytes(3, ""), "filesize is length-delimited, not varint"},
      {file + Unhex("2501000000"), "blocksizes is 32-bit, not varint"},
      {file + PbBytes(6, ""), "fanout is length-delimited, not varint"},
      {file + PbNumber(8, 1), "mtime is varint, not length-delimited"},
      {file + PbNumber(9, 1), "unknown field 9"},
      {file + PbBytes(100, ""), "unknown field 100"},
      {file + PbBytes(4, Unhex("80")), "packed blocksizes hold a bad varint"},
      {file + PbBytes(4, Unhex("0180 00")), "packed blocksizes hold a bad varint"},
      {file + PbNumber(7, 1ull << 32), "mode above 32 bits"},
      {file + PbBytes(8, PbNumber(3, 1)), "mtime: unknown field 3"},
      {file + PbBytes(8, PbNumber(2, 1)), "mtime: field 2 is varint"},
      {file + PbBytes(8, PbBytes(1, "")), "mtime: field 1 is length-delimited"},
      {file + PbBytes(8, PbNumber(1, 1) + PbNumber(1, 1)), "mtime: field 1 twice"},
      {file + PbBytes(8, Unhex("1501000000") + PbNumber(1, 1)), "mtime: field 1 after field 2"},
      {file + PbBytes(8, Unhex("08")), "mtime: field 1's varint is cut off, overlong or not minimal"},
      {file + Unhex("120541"), "field 2's length runs past the end"},
      {file + Unhex("1a00"), "filesize is length-delimited, not varint"},
      {Unhex("088200"), "field 1's varint is cut off, overlong or not minimal"},
      {file + Unhex("18"), "field 3's varint is cut off, overlong or not minimal"},
      {file + Unhex("0b"), "field 1 has wire type 3"},
  };
  for (const auto& c : cases) {
    // Many rows differ by a byte or two, so the hex shows which one failed.
    SCOPED_TRACE(Hex(c.bytes));
    UnixfsData d;
    Error e = DecodeUnixfsData(c.bytes, d);
    // The same kind as for a bad dag-pb block, as both are faults in received data and not in an
    // argument.
    EXPECT_EQ(e.kind, ErrorKind::kBrokenAnswer);
    EXPECT_EQ(e.message, "unixfs: " + c.why);
  }
}

}  // namespace
}  // namespace quillcast
