/*
 * Reads a tar stream from a callback, strictly forwards and one member at a time, in the v7, ustar
 * and GNU layouts with pax and GNU long-name extensions. Next skips what the previous member left
 * unread, gathers extension headers until a member's own header follows, and merges them into an
 * Entry; ReadData then hands out that member's bytes. The two share remaining_, padding_ and
 * offset_, which must match what was taken from the source. The first failure is stored in failed_
 * and returned by every later Next or ReadData.
 */
#include "retrieve/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"

namespace quillcast::tar {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Header layout shared by v7, ustar and GNU headers.
constexpr std::size_t kNameAt = 0, kNameLen = 100;
constexpr std::size_t kModeAt = 100, kUidAt = 108, kGidAt = 116, kIdLen = 8;
constexpr std::size_t kSizeAt = 124, kMtimeAt = 136, kNumLen = 12;
constexpr std::size_t kChecksumAt = 148, kChecksumLen = 8;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kLinkAt = 157, kLinkLen = 100;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kPrefixAt = 345, kPrefixLen = 155;
constexpr std::size_t kGnuExtendedAt = 482;  // old GNU sparse headers only
constexpr std::size_t kSparseExtendedAt = 504;

enum class Format { kV7, kUstar, kGnu };

// A field that fills its whole width has no NUL, so the length limit matters: a 100-byte name ends
// there and does not run on into the mode field.
std::string_view Field(const char* block, std::size_t at, std::size_t len) {
  const char* start = block + at;
  const void* nul = std::memchr(start, '\0', len);
  return std::string_view(start, nul ? static_cast<const char*>(nul) - start : len);
}

bool AllZero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == 0; });
}

// Octal digits with optional leading spaces and a tail of spaces or NULs
// only, as every tar writer produces; an empty field is 0.
bool ParseOctal(const char* f, std::size_t len, std::uint64_t& out, bool needDigits) {
  std::size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool any = false;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    // From 2^60 on, another digit could overflow; below it, the result stays under 2^63.
    if (value >> 60) return false;
    value = value * 8 + static_cast<unsigned>(f[i] - '0');
    any = true;
  }
  for (; i < len && (f[i] == ' ' || f[i] == '\0'); ++i) {
  }
  if (i != len || (needDigits && !any)) return false;
  out = value;
  return true;
}

// A numeric field, octal or GNU base-256 (leading byte with its top bit set,
// two's complement big-endian, the next bit the sign).
bool ParseNumber(const char* f, std::size_t len, std::int64_t& out) {
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    // Negative values are inverted while they are gathered and inverted back at the end, so the
    // same overflow checks serve both signs: twelve 0xff bytes gather to 0 and come out as ~0,
    // which is -1.
    const unsigned char invert = (first & 0x40) ? 0xff : 0x00;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]) ^ invert;
      if (i == 0) c &= 0x7f;
      if (value >> 56) return false;
      value = value << 8 | c;
    }
    if (value >> 63) return false;
    out = invert ? ~static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
  }
  std::uint64_t value = 0;
  if (!ParseOctal(f, len, value, false) || value > static_cast<std::uint64_t>(kMaxInt)) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

bool ChecksumMatches(const char* block) {
  std::uint64_t stored = 0;
  if (!ParseOctal(block + kChecksumAt, kChecksumLen, stored, true)) return false;
  // The sum is defined over unsigned bytes, but some old writers summed
  // signed chars; tar accepts both and so do we.
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= kChecksumAt && i < kChecksumAt + kChecksumLen;
    // The checksum is computed with its own field taken as eight spaces, so the stored digits must
    // not enter the sum.
    const char c = inField ? ' ' : block[i];
    // A byte 0xe9 adds 233 to this sum and -23 to the other; a pure ASCII header gives the same in
    // both.
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return static_cast<std::int64_t>(stored) == unsignedSum || static_cast<std::int64_t>(stored) == signedSum;
}

bool DetectFormat(const char* block, Format& format) {
  const char* magic = block + kMagicAt;
  // POSIX asks for version "00", but writers differ (Maven's archiver puts
  // two NULs there) and GNU tar reads them all as ustar.
  if (std::memcmp(magic, "ustar\0", 6) == 0) {
    format = Format::kUstar;
  } else if (std::memcmp(magic, "ustar  \0", 8) == 0) {
    format = Format::kGnu;
  } else if (std::all_of(magic, magic + 6, [](char c) { return c == 0; })) {
    format = Format::kV7;
  } else {
    return false;
  }
  return true;
}

// Types whose members never carry data, whatever their size field says.
bool HeaderOnly(char type, std::string_view name) {
  if (type >= '1' && type <= '6') return true;
  return type == '\0' && !name.empty() && name.back() == '/';
}

bool ParseDecimal(std::string_view text, std::uint64_t& out) {
  // Nineteen digits stay below 10^19 and fit 64 unsigned bits, so the loop needs no overflow
  // check; the signed limit is tested after it.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(kMaxInt)) return false;
  out = value;
  return true;
}

std::string At(std::uint64_t offset) { return " at offset " + std::to_string(offset); }

// Every failure of the archive itself: what is wrong, after "tar: ".
Error Damaged(std::string what) { return Error::Fail(ErrorKind::kBrokenAnswer, "tar: " + std::move(what)); }

}  // namespace

struct Reader::Header {
  std::array<char, kBlock> block;
  std::uint64_t at = 0;  // where the block starts in the stream
  Format format = Format::kV7;
  char type = 0;
  std::uint64_t size = 0;  // the size field
};

// What the extension headers before one member said. Next starts with a fresh one, so nothing
// carries over to the following member. `any` stays true even if a pax record deletes a value
// again, since a member must still follow.
struct Reader::Extensions {
  bool any = false;
  std::optional<std::string> longName, longLink, paxPath, paxLinkpath;
  std::optional<std::uint64_t> paxSize;
};

Reader::Reader(ReadFn source) : source_(std::move(source)) {}

// Makes the failure permanent. An error built with Damaged alone is not, until ReadExtension
// stores it.
Error Reader::Fail(std::string text) {
  failed_ = Damaged(std::move(text));
  return failed_;
}

// Fills dst across short reads. The end of the stream is no error here: it shows only as got < n,
// and the caller decides whether that is a regular end or a cut.
Error Reader::ReadExact(char* dst, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    ReadResult r = source_(std::span<char>(dst + got, n - got));
    if (r.error) {
      failed_ = r.error;
      return failed_;
    }
    if (r.size == 0) break;
    const std::size_t taken = std::min(r.size, n - got);
    got += taken;
    offset_ += taken;
  }
  return {};
}

Error Reader::ReadHeaderBlock(char* block, bool& atEnd) {
  const std::uint64_t start = offset_;
  std::size_t got = 0;
  if (Error e = ReadExact(block, kBlock, got)) return e;
  atEnd = got == 0;
  if (got != 0 && got != kBlock) return Fail("archive cut off inside the header" + At(start));
  return {};
}

Error Reader::Skip(std::uint64_t n, const char* what) {
  std::array<char, 4096> scratch;
  while (n > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    std::size_t got = 0;
    if (Error e = ReadExact(scratch.data(), want, got)) return e;
    n -= got;
    if (got < want) {
      return Fail(std::string("archive cut off inside the ") + what + " of " + DoubleQuoted(currentName_) +
                  At(offset_));
    }
  }
  return {};
}

Error Reader::ReadRecord(std::uint64_t size, std::uint64_t offset, std::string& out) {
  // Checked before the resize, so a wrong size field cannot make the reader allocate that much.
  if (size > kMaxRecordSize) {
    return Fail("extended header" + At(offset) + " is too large (" + std::to_string(size) + " bytes)");
  }
  out.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  if (Error e = ReadExact(out.data(), out.size(), got)) return e;
  std::array<char, kBlock> pad;
  // Records fill whole blocks: 700 bytes leave 188 in the last one and need 324 of padding. For
  // 1024 bytes the outer modulo turns 512 into 0.
  const std::size_t padSize = (kBlock - size % kBlock) % kBlock;
  std::size_t padGot = 0;
  if (got == out.size()) {
    if (Error e = ReadExact(pad.data(), padSize, padGot)) return e;
  }
  if (got != out.size() || padGot != padSize) {
    return Fail("archive cut off inside the extended header" + At(offset));
  }
  return {};
}

// Applies the records in order, so a later one for the same key replaces an earlier one; keys not
// listed here are ignored. Errors are returned without being stored, which the caller does.
Error Reader::ApplyPax(std::string_view data, std::uint64_t offset, Extensions& pending) {
  const Error bad = Damaged("damaged extended header" + At(offset) + ": malformed record");
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || data[0] == '0') return bad;
    std::uint64_t length = 0;
    if (!ParseDecimal(data.substr(0, space), length)) return bad;
    // Shortest record: "<length> k=\n".
    if (length < space + 4 || length > data.size() || data[length - 1] != '\n') return bad;
    // The length counts its own digits, the space and the newline: for "12 path=a/b" and a newline
    // it is 12, the space is at 2, and the record is the 8 bytes from 3 on.
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad;
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key.find('\0') != std::string_view::npos) return bad;

    // An empty value deletes the keyword: the header's own field counts again.
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) {
        return Damaged("extended header" + At(offset) + ": " + std::string(key) + " holds a NUL byte");
      }
      auto& slot = key == "path" ? pending.paxPath : pending.paxLinkpath;
      if (value.empty()) {
        slot.reset();
      } else {
        slot = std::string(value);
      }
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty()) {
        pending.paxSize.reset();
      } else if (!ParseDecimal(value, size)) {
        return Damaged("damaged extended header" + At(offset) + ": invalid size " + DoubleQuoted(value));
      } else {
        pending.paxSize = size;
      }
    } else if (key.starts_with("GNU.sparse.")) {
      // A sparse member's data is a map followed by fragments; taking it for
      // the file's bytes would write something else than was archived.
      return Damaged("sparse file" + At(offset) + " is not supported");
    }
  }
  return {};
}

namespace {

Error TakeLongName(std::string& data, std::uint64_t offset, std::optional<std::string>& slot) {
  while (!data.empty() && data.back() == '\0') data.pop_back();
  if (data.find('\0') != std::string::npos) {
    return Damaged("damaged long name record" + At(offset) + ": it holds a NUL byte");
  }
  slot = std::move(data);
  return {};
}

}  // namespace

// Writes entry only when a member is returned; at the end or on a failure it keeps its old
// content.
Error Reader::Next(Entry& entry, bool& end) {
  end = false;
  if (failed_) return failed_;
  if (ended_) {
    end = true;
    return {};
  }
  // Unread data and padding must go first, or their bytes would be parsed as a header.
  if (Error e = Skip(remaining_, "data")) return e;
  remaining_ = 0;
  if (Error e = Skip(padding_, "padding")) return e;
  padding_ = 0;

  Extensions pending;
  for (;;) {
    Header header;
    if (Error e = ReadHeader(pending.any, header, end)) return e;
    if (end) {
      ended_ = true;
      return {};
    }
    if (header.type == 'x' || header.type == 'L' || header.type == 'K') {
      if (Error e = ReadExtension(header, pending)) return e;
      continue;
    }
    if (Error e = MakeEntry(header, pending, entry)) return e;
    ++members_;
    return {};
  }
}

// Two zero blocks end the archive, and a single one as the last block of the stream is accepted
// too. A stream without any bytes counts as an empty archive, but once a header was seen a missing
// end marker is a failure, because the stream may have been cut exactly between two members.
Error Reader::ReadHeader(bool afterExtension, Header& header, bool& end) {
  header.at = offset_;
  bool atEnd = false;
  if (Error e = ReadHeaderBlock(header.block.data(), atEnd)) return e;
  if (!atEnd && AllZero(header.block.data())) {
    std::array<char, kBlock> second;
    if (Error e = ReadHeaderBlock(second.data(), atEnd)) return e;
    if (!atEnd && !AllZero(second.data())) {
      return Fail("damaged archive: a lone zero block" + At(header.at) + " is followed by more data");
    }
    if (afterExtension) return Fail("archive ends after an extended header, before its member" + At(header.at));
    end = true;
    return {};
  }
  if (atEnd) {
    if (afterExtension) {
      return Fail("archive cut off after an extended header, before its member" + At(header.at));
    }
    if (sawHeader_) return Fail("archive cut off" + At(header.at) + ": no end-of-archive blocks");
    end = true;
    return {};
  }
  sawHeader_ = true;
  return DecodeHeader(header);
}

Error Reader::DecodeHeader(Header& header) {
  const char* h = header.block.data();
  // The checksum comes first, so that corruption is reported as such and not as whichever field it
  // happened to hit.
  if (!ChecksumMatches(h)) return Fail("damaged header" + At(header.at) + ": checksum mismatch");
  if (!DetectFormat(h, header.format)) return Fail("damaged header" + At(header.at) + ": unknown format");
  header.type = h[kTypeAt];
  std::int64_t size = 0;
  if (!ParseNumber(h + kSizeAt, kNumLen, size)) {
    return Fail("damaged header" + At(header.at) + ": invalid size field");
  }
  // Base-256 can express a negative size, which the cast below would turn into a huge one.
  if (size < 0) return Fail("damaged header" + At(header.at) + ": negative size " + std::to_string(size));
  header.size = static_cast<std::uint64_t>(size);
  return {};
}

Error Reader::ReadExtension(const Header& header, Extensions& pending) {
  std::string data;
  if (Error e = ReadRecord(header.size, header.at, data)) return e;
  Error e = header.type == 'x'   ? ApplyPax(data, header.at, pending)
            : header.type == 'L' ? TakeLongName(data, header.at, pending.longName)
                                 : TakeLongName(data, header.at, pending.longLink);
  if (e) {
    failed_ = e;
    return e;
  }
  pending.any = true;
  return {};
}

Error Reader::MakeEntry(const Header& header, Extensions& pending, Entry& entry) {
  const char* h = header.block.data();
  std::int64_t mode = 0, number = 0;
  // The owner ids and the time are parsed only to reject a damaged header; their values are
  // dropped. The mode limit is seven octal digits, or 21 bits, so the cast to 32 bits loses
  // nothing.
  if (!ParseNumber(h + kModeAt, kIdLen, mode) || mode < 0 || mode > 07777777 ||
      !ParseNumber(h + kUidAt, kIdLen, number) || !ParseNumber(h + kGidAt, kIdLen, number) ||
      !ParseNumber(h + kMtimeAt, kNumLen, number)) {
    return Fail("damaged header" + At(header.at) + ": invalid numeric field");
  }

  Entry out;
  out.type = header.type;
  out.offset = header.at;
  out.mode = static_cast<std::uint32_t>(mode);
  out.name = std::string(Field(h, kNameAt, kNameLen));
  // GNU headers use these bytes for other fields, which must not end up in the name.
  if (header.format == Format::kUstar) {
    const std::string_view prefix = Field(h, kPrefixAt, kPrefixLen);
    if (!prefix.empty()) out.name = std::string(prefix) + "/" + out.name;
  }
  out.linkname = std::string(Field(h, kLinkAt, kLinkLen));
  // The order sets the precedence: pax wins over a GNU long name, which wins over the header's own
  // field.
  if (pending.longName) out.name = std::move(*pending.longName);
  if (pending.longLink) out.linkname = std::move(*pending.longLink);
  if (pending.paxPath) out.name = std::move(*pending.paxPath);
  if (pending.paxLinkpath) out.linkname = std::move(*pending.paxLinkpath);
  out.size = pending.paxSize ? *pending.paxSize : header.size;
  // Needs the final name, and must come before remaining_ and padding_ are derived: a directory
  // whose size field says 4096 gets 0 for both, so the very next block is read as a header.
  if (HeaderOnly(header.type, out.name)) out.size = 0;
  currentName_ = out.name;

  if (header.format == Format::kGnu && header.type == 'S' && h[kGnuExtendedAt] != 0) {
    if (Error e = SkipSparseMap()) return e;
  }
  remaining_ = out.size;
  padding_ = (kBlock - out.size % kBlock) % kBlock;
  entry = std::move(out);
  return {};
}

// Old GNU sparse members continue their map in extra blocks before the data.
Error Reader::SkipSparseMap() {
  // A flag in each block says whether another follows. The map itself is thrown away, so ReadData
  // hands out the stored fragments without the holes between them.
  for (bool more = true; more;) {
    std::array<char, kBlock> ext;
    bool atEnd = false;
    if (Error e = ReadHeaderBlock(ext.data(), atEnd)) return e;
    if (atEnd) return Fail("archive cut off inside the sparse map of " + DoubleQuoted(currentName_) + At(offset_));
    more = ext[kSparseExtendedAt] != 0;
  }
  return {};
}

// Makes at most one read of the source, so fewer bytes than buf holds may come. Size 0 without an
// error means that the member's data is finished or buf was empty; a stream that ends early is a
// failure instead.
ReadResult Reader::ReadData(std::span<char> buf) {
  if (failed_) return {0, failed_};
  if (remaining_ == 0 || buf.empty()) return {0, {}};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  ReadResult r = source_(buf.first(want));
  if (r.error) {
    failed_ = r.error;
    return {0, failed_};
  }
  if (r.size == 0) {
    return {0, Fail("archive cut off inside the data of " + DoubleQuoted(currentName_) + At(offset_))};
  }
  const std::size_t taken = std::min(r.size, want);
  remaining_ -= taken;
  offset_ += taken;
  // Only data taken through ReadData is reported; what Next skips is not.
  if (dataSeen_) dataSeen_(taken);
  return {taken, {}};
}

}  // namespace quillcast::tar
