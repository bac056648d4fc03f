/*
 * Builds tar archives in memory, reads them back through the reader, and checks the members, the
 * data and the error texts. Most tests go through one helper that calls Next for a member and then
 * ReadData until it gives nothing, collecting everything up to the end or the first failure. The
 * source can be told how many bytes to deliver at once, so the same archive is also read with
 * headers and data split at awkward places. Tests that need to see the requests made to the
 * source, or what follows a failure, drive the reader directly.
 */
#include "retrieve/tar_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_source.h"
#include "tar_builder.h"
#include "base/text.h"

namespace quillcast::tar {
namespace {

using quillcast::testing::Header;
using quillcast::testing::MemorySource;
using quillcast::testing::TarBuilder;

struct Member {
  Entry entry;
  std::string data;
};

// What was read before the archive ended or failed. A member whose data fails partway is not in
// the list, and an empty error means a proper end.
struct Listing {
  std::vector<Member> members;
  Error error;
};

// Reads the whole archive; `readData` false leaves every member's data to
// the reader to skip.
Listing ReadAll(const std::string& archive, std::size_t chunk, bool readData = true, std::size_t buf = 100) {
  Reader reader(MemorySource(archive, chunk));
  Listing out;
  // The bound keeps a reader that never reports an end from hanging the test run.
  for (int guard = 0; guard < 100000; ++guard) {
    Member m;
    bool end = false;
    // With readData false the previous member's data is still unread at this call, so Next itself
    // has to get past it and its padding.
    out.error = reader.Next(m.entry, end);
    if (out.error || end) return out;
    if (readData) {
      std::vector<char> piece(buf);
      for (;;) {
        ReadResult r = reader.ReadData(piece);
        if (r.error) {
          out.error = r.error;
          return out;
        }
        // Zero bytes without an error end this member's data, not the archive. The error is looked
        // at first so that a failed read is not taken for that end.
        if (r.size == 0) break;
        m.data.append(piece.data(), r.size);
      }
    }
    out.members.push_back(std::move(m));
  }
  // Reached only when the guard runs out, so a reader that loops shows up as an error instead of a
  // long, seemingly good listing.
  out.error = Error::Fail(ErrorKind::kBrokenAnswer, "no end");
  return out;
}

// Every well-formed archive must read the same whichever way the source
// cuts it and whether or not the data is read.
class ChunkTest : public ::testing::TestWithParam<std::size_t> {};
// 7 does not divide 512 (73 * 7 + 1), so deliveries drift across block edges; 1 splits every
// field, 512 matches the blocks, and 100000 exceeds most of these archives.
INSTANTIATE_TEST_SUITE_P(Chunks, ChunkTest, ::testing::Values(1, 7, 512, 100000));

// Long-name and PAX records change the member after them and are not listed themselves, whereas
// the global 'g' header comes out as a member of its own. Each override must also end with its
// member, or the names that follow would be wrong.
TEST_P(ChunkTest, FormatsAndExtensionRecords) {
  const std::string longName = "R/" + std::string(150, 'n') + "/" + std::string(120, 'f');
  const std::string longLink = std::string(300, 'l');
  const std::string content(1300, 'c');
  const std::string archive =
      TarBuilder()
          .Dir("R/")
          .File("R/plain.txt", content)
          .Add(Header("b.txt").Prefix("R/" + std::string(140, 'p')), "prefixed")
          .GnuLong('L', longName)
          .GnuLong('K', longLink)
          .Add(Header("short").Type('2').Linkname("ignored"))
          .Pax({{"path", "R/pax/" + std::string(200, 'x')}, {"linkpath", "t"}, {"mtime", "1.5"}})
          .Add(Header("R/overridden").Type('2').Linkname("old"))
          // A PAX size wins over the header's size field.
          .Pax({{"size", "5"}})
          .Raw(quillcast::testing::HeaderBlock(Header("R/paxsize").Size(0)))
          .Data("12345")
          .Add(Header("R/v7").Type('\0').Magic(std::string(8, '\0')), "old")
          .Add(Header("R/lnk").Type('1').Linkname("R/plain.txt").Size(999))
          .Add(Header("g").Type('g'), "9 k=val\n")
          .End()
          .Raw(std::string(5000, 'J'))  // record padding past the end is not read
          .str();

  for (bool readData : {true, false}) {
    SCOPED_TRACE(readData);
    Listing got = ReadAll(archive, GetParam(), readData);
    ASSERT_FALSE(got.error) << got.error.message;
    // Nine are left: the directory, the plain and prefixed files, the long-named link, the two
    // members changed by PAX, the v7 file, the hard link and the global header.
    ASSERT_EQ(got.members.size(), 9u);
    const auto& m = got.members;
    EXPECT_EQ(m[0].entry.type, '5');
    EXPECT_EQ(m[0].entry.name, "R/");
    EXPECT_EQ(m[1].entry.name, "R/plain.txt");
    EXPECT_EQ(m[1].entry.size, content.size());
    EXPECT_EQ(m[1].entry.mode, 0644u);
    EXPECT_EQ(m[2].entry.name, "R/" + std::string(140, 'p') + "/b.txt");
    EXPECT_EQ(m[3].entry.name, longName);
    EXPECT_EQ(m[3].entry.linkname, longLink);
    EXPECT_EQ(m[3].entry.type, '2');
    EXPECT_EQ(m[4].entry.name, "R/pax/" + std::string(200, 'x'));
    EXPECT_EQ(m[4].entry.linkname, "t");
    EXPECT_EQ(m[5].entry.name, "R/paxsize");
    // The header's own field says 0. A reader that believed it would take the block holding
    // "12345" for the next header.
    EXPECT_EQ(m[5].entry.size, 5u);
    EXPECT_EQ(m[6].entry.type, '\0');
    EXPECT_EQ(m[6].entry.name, "R/v7");
    EXPECT_EQ(m[7].entry.type, '1');
    // The header claims 999 bytes but none follow. Honouring that number would swallow the global
    // header and the end blocks.
    EXPECT_EQ(m[7].entry.size, 0u) << "links carry no data";
    EXPECT_EQ(m[8].entry.type, 'g');
    if (readData) {
      EXPECT_EQ(m[1].data, content);
      EXPECT_EQ(m[2].data, "prefixed");
      EXPECT_EQ(m[5].data, "12345");
      EXPECT_EQ(m[6].data, "old");
      EXPECT_EQ(m[8].data, "9 k=val\n");
    }
    // The offset is where the member's own header starts. Counting back from the end: 5000 bytes
    // of junk, two end blocks (1024), the block holding the 8 data bytes, and the header block
    // itself.
    EXPECT_EQ(m[8].entry.offset, archive.size() - 5000 - 1024 - 512 - 512);
  }
}

// The size field is the 12 bytes from 124 and the modification time the 12 from 136. If a size is
// misread, the following header is looked for in the wrong place, so all three members arriving
// also proves the sizes.
TEST_P(ChunkTest, NumbersInEveryEncoding) {
  const std::string data(70000, 'd');
  const std::string archive =
      TarBuilder()
          .Add(Header("b256").Tweak([&](char* b) {
                      std::memset(b + 124, 0, 12);
                      // The top bit of the first byte marks a base-256 number; the value fills the
                      // field from its right end, 65536 + 17 * 256 + 112 = 70000.
                      b[124] = static_cast<char>(0x80);
                      b[133] = 0x01;  // 70000 = 0x011170
                      b[134] = 0x11;
                      b[135] = 0x70;
                      std::memset(b + 136, 0xff, 12);  // base-256 -1: times before 1970 are fine
                    }))
          .Data(data)
          .Add(Header("spaces").Tweak([](char* b) { std::memcpy(b + 124, "         14 ", 12); }))
          .Data("twelve bytes")
          // An owner name byte above 127 makes the signed sum differ.
          .Add(Header("signed").Tweak([](char* b) { b[265] = static_cast<char>(0xe9); }).Damage([](char* b) {
                      unsigned sum = 0;
                      for (int i = 0; i < 512; ++i) {
                        // The checksum's own eight bytes count as spaces, as the format demands.
                        // Read as signed, 0xe9 is -23 instead of 233, which puts this sum 256
                        // below the unsigned one.
                        sum += static_cast<unsigned>(i >= 148 && i < 156 ? ' ' : static_cast<signed char>(b[i]));
                      }
                      std::snprintf(b + 148, 8, "%06o", sum);
                    }))
          .End()
          .str();
  Listing got = ReadAll(archive, GetParam());
  ASSERT_FALSE(got.error) << got.error.message;
  ASSERT_EQ(got.members.size(), 3u);
  EXPECT_EQ(got.members[0].data, data);
  EXPECT_EQ(got.members[1].data, "twelve bytes");
  EXPECT_EQ(got.members[2].entry.name, "signed");
}

// Nothing at all, one zero block or two are each a proper end, and after a member a single zero
// block is enough. A member with no zero block after it is an error, which the damaged archives
// below cover.
TEST_P(ChunkTest, CleanEnds) {
  const std::string one = TarBuilder().File("a", "x").str();
  for (const std::string& archive : {std::string(), std::string(1024, '\0'), std::string(512, '\0'),
                                     one + std::string(512, '\0'), one + std::string(1024, '\0')}) {
    Listing got = ReadAll(archive, GetParam());
    EXPECT_FALSE(got.error) << archive.size() << ": " << got.error.message;
  }
}

TEST(TarReader, UstarWhateverItsVersionField) {
  // Maven's archiver writes two NULs where POSIX puts "00"; GNU tar reads
  // every "ustar" NUL header as ustar, prefix field included.
  for (const std::string& version : {std::string("00"), std::string(2, '\0'), std::string(" 1")}) {
    SCOPED_TRACE(quillcast::DoubleQuoted(version));
    const std::string archive = TarBuilder()
                                    .Add(Header("b.txt").Magic("ustar" + std::string(1, '\0') + version).Prefix("R/sub"),
                                         "versioned")
                                    .End()
                                    .str();
    // The prefix is joined to the name with a slash, so a reader that took the header for an older
    // format would give just "b.txt".
    Listing got = ReadAll(archive, 7);
    ASSERT_FALSE(got.error) << got.error.message;
    ASSERT_EQ(got.members.size(), 1u);
    EXPECT_EQ(got.members[0].entry.name, "R/sub/b.txt");
    EXPECT_EQ(got.members[0].data, "versioned");
  }
}

// Byte 482 of the header announces a first map block, byte 504 of that block a second, and the
// zero there in the second ends the chain. The size of 3 counts only the data, so map blocks must
// be skipped before it; otherwise "abc" would come out as NULs.
TEST(TarReader, OldGnuSparseMapBlocksAreSkipped) {
  std::string ext(512, '\0');
  ext[504] = 1;  // another map block follows
  const std::string archive = TarBuilder()
                                  .Add(Header("sparse").Type('S').Size(3).Magic(std::string("ustar  \0", 8)).Tweak([](char* b) { b[482] = 1; }))
                                  .Raw(ext)
                                  .Raw(std::string(512, '\0'))
                                  .Data("abc")
                                  .File("after", "ok")
                                  .End()
                                  .str();
  Listing got = ReadAll(archive, 1);
  ASSERT_FALSE(got.error) << got.error.message;
  ASSERT_EQ(got.members.size(), 2u);
  EXPECT_EQ(got.members[0].entry.type, 'S');
  EXPECT_EQ(got.members[0].data, "abc");
  // Reading the next member correctly shows that the map blocks were left out of the padding
  // arithmetic too.
  EXPECT_EQ(got.members[1].data, "ok");
}

// The reader must not gather a member's data in a large buffer of its own. With a 1 MiB member
// read 100 bytes at a time, the source is never asked for more than one 512-byte block.
TEST(TarReader, DataIsPulledInTheCallersPieces) {
  const std::string archive = TarBuilder().File("big", std::string(1 << 20, 'b')).End().str();
  std::size_t largest = 0;
  ReadFn inner = MemorySource(archive);
  Reader reader([&](std::span<char> buf) {
    largest = std::max(largest, buf.size());
    return inner(buf);
  });
  Entry entry;
  bool end = false;
  ASSERT_FALSE(reader.Next(entry, end));
  char piece[100];
  std::uint64_t total = 0;
  // The loop looks only at the size, so the total below is what proves that the whole member came
  // through.
  for (ReadResult r; (r = reader.ReadData(piece)).size > 0;) total += r.size;
  EXPECT_EQ(total, 1u << 20);
  EXPECT_LE(largest, 512u);
}

// The source breaks at byte 1000: the header takes 512, leaving 488 of the 2000 data bytes. The
// first read therefore succeeds with what there is, and the second meets the failure.
TEST(TarReader, SourceFailurePassesUnchangedAndSticks) {
  const std::string archive = TarBuilder().File("a", std::string(2000, 'a')).End().str();
  Reader reader(MemorySource(archive, SIZE_MAX, 1000));
  Entry entry;
  bool end = false;
  ASSERT_FALSE(reader.Next(entry, end));
  char buf[4096];
  ReadResult r = reader.ReadData(buf);
  ASSERT_FALSE(r.error);
  r = reader.ReadData(buf);
  EXPECT_EQ(r.error.message, "interrupted");
  // After a failure Next repeats it instead of trying to skip the rest of the data. The text is
  // compared whole, so a source's error gets no "tar: " in front, unlike the reader's own.
  Error again = reader.Next(entry, end);
  EXPECT_EQ(again.message, "interrupted");
}

struct BadCase {
  const char* what;
  std::string archive;
  const char* error;  // a part of the message
};

std::vector<BadCase> BadCases() {
  // One header block and one data block, 1024 bytes in all, without end blocks. The cuts below
  // follow from that: 511 falls in the header, 514 after two of the five data bytes, and 600 in
  // the padding, which starts at 517.
  const std::string file = TarBuilder().File("a", "12345").str();
  // Exactly 12 bytes are copied whatever NULs they hold, so a text passed in must have at least
  // 12, its closing NUL included.
  auto sizeField = [](const char* text) {
    return TarBuilder()
        .Add(Header("a").Tweak([text](char* b) { std::memcpy(b + 124, text, 12); }))
        .End()
        .str();
  };
  // Records go in as written, so their lengths can be wrong. A length counts its own digits, the
  // space and the newline: "12 path=abc\n" would be right. The records lacking "=", a key or the
  // newline have correct lengths, so only that one defect can fail them.
  auto pax = [](std::string records) { return TarBuilder().PaxRaw(records).File("a", "").End().str(); };
  return {
      {"damaged checksum",
       TarBuilder().Add(Header("a").Damage([](char* b) { b[0] ^= 1; })).End().str(),
       "tar: damaged header at offset 0: checksum mismatch"},
      {"unparsable checksum", TarBuilder().Add(Header("a").Damage([](char* b) { b[150] = 'x'; })).End().str(),
       "checksum mismatch"},
      {"unknown magic", TarBuilder().Add(Header("a").Magic("junk!")).End().str(), "unknown format"},
      {"cut inside a header", file.substr(0, 511), "tar: archive cut off inside the header at offset 0"},
      {"cut inside the second header", file + std::string(300, 'h'), "cut off inside the header at offset 1024"},
      {"cut inside data", file.substr(0, 514), "tar: archive cut off inside the data of \"a\""},
      {"cut inside padding", file.substr(0, 600), "cut off inside the padding of \"a\""},
      {"no end blocks after a member", file, "no end-of-archive blocks"},
      {"lone zero block, then more", file + std::string(512, '\0') + file, "lone zero block at offset 1024"},
      {"size larger than the stream", TarBuilder().Add(Header("a").Size(100000)).Data("abc").End().str(),
       "cut off inside the data"},
      {"negative base-256 size", sizeField("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00"), "negative size"},
      {"base-256 size past 63 bits", sizeField("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
       "invalid size field"},
      {"size with a stray byte", sizeField("0000000001x\0"), "invalid size field"},
      {"size with inner space", sizeField("00000 00001\0"), "invalid size field"},
      {"damaged mode", TarBuilder().Add(Header("a").Tweak([](char* b) { b[101] = '9'; })).End().str(),
       "invalid numeric field"},
      {"PAX length too long", pax("99 path=a\n"), "malformed record"},
      {"PAX length too short", pax("5 path=abc\n"), "malformed record"},
      {"PAX length zero", pax("0 path=a\n"), "malformed record"},
      {"PAX length with leading zero", pax("012 path=abc\n"), "malformed record"},
      {"PAX record without newline", pax("12 path=abc "), "malformed record"},
      {"PAX record without =", pax("11 pathabc\n"), "malformed record"},
      {"PAX record with empty key", pax("9 =value\n"), "malformed record"},
      {"PAX junk after records", pax(TarBuilder::Record("path", "a") + std::string(3, '\0')), "malformed record"},
      {"PAX path with NUL", pax(TarBuilder::Record("path", std::string("a\0b", 3))), "path holds a NUL byte"},
      {"PAX size not a number", pax(TarBuilder::Record("size", "-1")), "invalid size \"-1\""},
      {"PAX size too large", pax(TarBuilder::Record("size", "99999999999999999999")), "invalid size"},
      {"PAX sparse file", pax(TarBuilder::Record("GNU.sparse.major", "1")), "sparse file at offset 0 is not supported"},
      {"extended header too large", TarBuilder().Add(Header("x").Type('x').Size((1 << 20) + 1)).End().str(),
       "extended header at offset 0 is too large (1048577 bytes)"},
      {"extended header cut", TarBuilder().Add(Header("x").Type('x').Size(600)).Raw("20 path=").str(),
       "cut off inside the extended header at offset 0"},
      {"extended header then the end", TarBuilder().Pax({{"path", "a"}}).End().str(),
       "ends after an extended header"},
      {"long name then the end of the stream", TarBuilder().GnuLong('L', "a").str(),
       "cut off after an extended header"},
      {"long name with NUL inside", TarBuilder().GnuLong('L', std::string("a\0../../x", 9)).File("a", "").End().str(),
       "long name record at offset 0: it holds a NUL byte"},
  };
}

TEST(TarReader, DamagedArchivesFailClearly) {
  for (const BadCase& c : BadCases()) {
    // Byte by byte and all at once, the same damage must give the same message, offsets included.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.what) + " chunk " + std::to_string(chunk));
      Listing got = ReadAll(c.archive, chunk);
      ASSERT_TRUE(got.error);
      EXPECT_NE(got.error.message.find(c.error), std::string::npos) << got.error.message;
      // Searching backwards from position 0 can match only at the very start, so this checks the
      // prefix.
      EXPECT_EQ(got.error.message.rfind("tar: ", 0), 0u) << got.error.message;
    }
  }
}

}  // namespace
}  // namespace quillcast::tar
