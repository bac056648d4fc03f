/*
 * Checks DecodeUnixfsData from three sides: known blocks must give known fields, hand-built
 * messages must be read in full, and malformed ones must be refused with an exact message. The
 * decoder fills the struct passed to it and returns an Error that tests false on success. Bytes
 * and Number encode single protobuf fields through varint::Append, and the tests join the results,
 * so the order of the joined pieces is the wire order the decoder judges.
 */
#include "unixfs.h"

#include <gtest/gtest.h>

#include "bytes.h"
#include "varint.h"

namespace quillcast {
namespace {

using quillcast::testing::Hex;
using quillcast::testing::Unhex;

// The data fields of blocks Kubo 0.43 made (`ipfs add` of a directory, a
// chunked file, a sharded directory, a symlink, an empty file and a file
// with --preserve-mode --preserve-mtime).
TEST(Unixfs, KuboDataFields) {
  // One struct serves all the decodes, so a field left over from an earlier block would show, as
  // in the check for empty blocksizes after the chunked file.
  UnixfsData d;
  ASSERT_FALSE(DecodeUnixfsData(Unhex("0801"), d));
  EXPECT_EQ(d.type, UnixfsType::kDirectory);
  EXPECT_FALSE(d.data);
  EXPECT_FALSE(d.filesize);

  // Tag 18 is field 3, and b817 is 0x38 + 0x17 * 128 = 3000. Each block size has its own tag 20:
  // 8008 is 1024 and b807 is 952, which add up to the file size.
  ASSERT_FALSE(DecodeUnixfsData(Unhex("080218b81720800820800820b807"), d));
  EXPECT_EQ(d.type, UnixfsType::kFile);
  EXPECT_EQ(d.filesize, 3000u);
  EXPECT_EQ(d.blocksizes, (std::vector<std::uint64_t>{1024, 1024, 952}));
  EXPECT_FALSE(d.data);

  ASSERT_FALSE(DecodeUnixfsData(Unhex("0805121a01010000050000000020000000000000000000000000001000002822308002"), d));
  EXPECT_EQ(d.type, UnixfsType::kHamtShard);
  EXPECT_EQ(Hex(d.data.value()), "0101000005000000002000000000000000000000000000100000");
  EXPECT_EQ(d.hashType, 0x22u);  // murmur3-x64-64
  EXPECT_EQ(d.fanout, 256u);
  EXPECT_TRUE(d.blocksizes.empty());

  ASSERT_FALSE(DecodeUnixfsData(Unhex("08041205612e747874"), d));
  EXPECT_EQ(d.type, UnixfsType::kSymlink);
  EXPECT_EQ(d.data, "a.txt");

  // The size is present with value 0, which must differ from the absent one of the directory
  // above.
  ASSERT_FALSE(DecodeUnixfsData(Unhex("08021800"), d));
  EXPECT_EQ(d.type, UnixfsType::kFile);
  EXPECT_EQ(d.filesize, 0u);

  // This block also carries a mode (38a403, octal 0644) and an mtime; they must be accepted,
  // though their values are not compared.
  ASSERT_FALSE(DecodeUnixfsData(
      Unhex("0802121068656c6c6f207175696c6c636173740a181038a403420b0894f9b3d9061541278633"), d));
  EXPECT_EQ(d.type, UnixfsType::kFile);
  EXPECT_EQ(d.data, "hello quillcast\n");
  EXPECT_EQ(d.filesize, 16u);
}

// Encodes a length-delimited field, wire type 2: Bytes(2, "x") gives 12 01 78.
std::string Bytes(std::uint64_t field, std::string_view bytes) {
  std::string out;
  varint::Append(out, field << 3 | 2);
  varint::Append(out, bytes.size());
  out += bytes;
  return out;
}

// Encodes a varint field, wire type 0: Number(3, 5) gives 18 05.
std::string Number(std::uint64_t field, std::uint64_t value) {
  std::string out;
  varint::Append(out, field << 3);
  varint::Append(out, value);
  return out;
}

TEST(Unixfs, EveryFieldAndBothBlocksizeForms) {
  // Becomes 03 ac 02. Placed between the single values 4 and 5, it must yield 4, 3, 300, 5 in wire
  // order, and the empty packed field must add nothing.
  std::string packed;
  varint::Append(packed, 3);
  varint::Append(packed, 300);
  // Seconds before 1970 take protobuf's ten-byte varint.
  const std::string mtime = Unhex("08ffffffffffffffffff01") + Unhex("1501000000");
  UnixfsData d;
  Error e = DecodeUnixfsData(Number(1, 5) + Bytes(2, "bits") + Number(3, 99) + Number(4, 4) + Bytes(4, packed) +
                                 Number(4, 5) + Bytes(4, "") + Number(5, 0x22) + Number(6, 256) + Number(7, 0755) +
                                 Bytes(8, mtime),
                             d);
  ASSERT_FALSE(e) << e.message;
  EXPECT_EQ(d.type, UnixfsType::kHamtShard);
  EXPECT_EQ(d.data, "bits");
  EXPECT_EQ(d.filesize, 99u);
  EXPECT_EQ(d.blocksizes, (std::vector<std::uint64_t>{4, 3, 300, 5}));
  EXPECT_EQ(d.hashType, 0x22u);
  EXPECT_EQ(d.fanout, 256u);

  // The enum values equal the wire numbers from 0 to 5; 6 is among the refused cases below.
  for (std::uint64_t type = 0; type <= 5; ++type) {
    ASSERT_FALSE(DecodeUnixfsData(Number(1, type), d));
    EXPECT_EQ(static_cast<std::uint64_t>(d.type), type);
  }
}

TEST(Unixfs, NonCanonicalDataRefused) {
  // The shortest valid start, 08 02, so that the bytes added after it are what gets refused.
  const std::string file = Number(1, 2);
  // The raw hex cases hold what the helpers cannot write. In 0180 00 a good 1 is followed by a
  // zero spread over two bytes, which is not minimal; 120541 announces five bytes and has one; 0b
  // is field 1 with wire type 3.
  const struct {
    std::string bytes;
    std::string why;
  } cases[] = {
      {"", "no Type"},
      {Bytes(2, "x"), "no Type"},
      {Number(1, 6), "unknown type 6"},
      {file + file, "Type twice"},
      {file + Number(3, 5) + Bytes(2, "x"), "Data after filesize"},
      {file + Bytes(2, "a") + Bytes(2, "b"), "Data twice"},
      {file + Number(3, 1) + Number(3, 1), "filesize twice"},
      {file + Number(5, 1) + Number(5, 1), "hashType twice"},
      {Number(1, 5) + Number(6, 256) + Number(5, 0x22), "hashType after fanout"},
      {file + Number(5, 1) + Number(4, 1), "blocksizes after hashType"},
      {file + Number(7, 1) + Number(7, 1), "mode twice"},
      {file + Bytes(8, "") + Bytes(8, ""), "mtime twice"},
      {Bytes(1, ""), "Type is length-delimited, not varint"},
      {file + Number(2, 1), "Data is varint, not length-delimited"},
      {file + Bytes(3, ""), "filesize is length-delimited, not varint"},
      {file + Unhex("2501000000"), "blocksizes is 32-bit, not varint"},
      {file + Bytes(6, ""), "fanout is length-delimited, not varint"},
      {file + Number(8, 1), "mtime is varint, not length-delimited"},
      {file + Number(9, 1), "unknown field 9"},
      {file + Bytes(100, ""), "unknown field 100"},
      {file + Bytes(4, Unhex("80")), "packed blocksizes hold a bad varint"},
      {file + Bytes(4, Unhex("0180 00")), "packed blocksizes hold a bad varint"},
      {file + Number(7, 1ull << 32), "mode above 32 bits"},
      {file + Bytes(8, Number(3, 1)), "mtime: unknown field 3"},
      {file + Bytes(8, Number(2, 1)), "mtime: field 2 is varint"},
      {file + Bytes(8, Bytes(1, "")), "mtime: field 1 is length-delimited"},
      {file + Bytes(8, Number(1, 1) + Number(1, 1)), "mtime: field 1 twice"},
      {file + Bytes(8, Unhex("1501000000") + Number(1, 1)), "mtime: field 1 after field 2"},
      {file + Bytes(8, Unhex("08")), "mtime: field 1's varint is cut off, overlong or not minimal"},
      {file + Unhex("120541"), "field 2's length runs past the end"},
      {file + Unhex("1a00"), "filesize is length-delimited, not varint"},
      {Unhex("088200"), "field 1's varint is cut off, overlong or not minimal"},
      {file + Unhex("18"), "field 3's varint is cut off, overlong or not minimal"},
      {file + Unhex("0b"), "field 1 has wire type 3"},
  };
  for (const auto& c : cases) {
    // The messages repeat between cases, so a failure also prints the input bytes in hex.
    SCOPED_TRACE(Hex(c.bytes));
    UnixfsData d;
    Error e = DecodeUnixfsData(c.bytes, d);
    EXPECT_EQ(e.kind, ErrorKind::kBrokenAnswer);
    // The whole text is compared, so rewording a message in the decoder means changing this table
    // too.
    EXPECT_EQ(e.message, "unixfs: " + c.why);
  }
}

}  // namespace
}  // namespace quillcast
