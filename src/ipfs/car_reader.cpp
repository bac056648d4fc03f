/*
 * Pulls a CAR stream through a 64 KiB input buffer. ReadHeader must come first; each NextBlock
 * then reads a length, parses the CID inside the input buffer and copies the block into `block_`.
 * Fill and ReadExact are the two ways bytes arrive, and `offset_` moves only as bytes are taken,
 * so messages can name where a part began. Errors are kept in `failure_`, which the public read
 * calls test first.
 */
#include "ipfs/car_reader.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ipfs/varint.h"

namespace quillcast {
namespace {

using nlohmann::json;

constexpr std::size_t kInputSize = 64 * 1024;
static_assert(kMaxCidSize <= kInputSize, "a section's CID is parsed from the input buffer");

// The CBOR nesting a header may have: it needs three (map, array, tagged CID).
constexpr std::size_t kMaxCborDepth = 16;

// Why `in` is not one well-formed CBOR item of definite lengths, nested at
// most kMaxCborDepth deep and tagged only with 42, or empty. Run before the
// item is decoded, so that the decoder, which recurses, never meets a deep
// one.
std::string CheckCborShape(std::string_view in) {
  // An explicit stack in place of recursion. A map of 2 pairs pushes 4, one for each key and
  // value; a level is popped when its count reaches 0.
  std::vector<std::uint64_t> pending{1};  // items still to come at each open level
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    if (in.empty()) return "CBOR cut off";
    const auto initial = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    const unsigned major = initial >> 5, info = initial & 31;
    std::uint64_t arg = info;
    if (info >= 24 && info <= 27) {
      // `info` 24, 25, 26 and 27 mean an argument of 1, 2, 4 and 8 bytes, highest byte first.
      const std::size_t size = std::size_t{1} << (info - 24);
      if (in.size() < size) return "CBOR cut off";
      arg = 0;
      for (std::size_t i = 0; i < size; ++i) arg = (arg << 8) | static_cast<unsigned char>(in[i]);
      in.remove_prefix(size);
    } else if (info == 31) {
      return "CBOR of indefinite length";
    } else if (info > 27) {
      return "CBOR with a reserved head";
    }
    --pending.back();
    // Integers, simple values and floats need no case: their bytes were all taken with the
    // argument.
    switch (major) {
      case 2:  // byte and text strings
      case 3:
        if (arg > in.size()) return "CBOR cut off";
        in.remove_prefix(arg);
        break;
      case 4:  // arrays and maps
      case 5:
        // Every element takes at least one byte, so a count above the bytes left cannot be met.
        // This also keeps `arg * 2` from overflowing.
        if (arg > in.size()) return "CBOR cut off";
        if (pending.size() >= kMaxCborDepth) return "CBOR nested too deeply";
        pending.push_back(major == 5 ? arg * 2 : arg);
        break;
      case 6:  // a tag: its content fills the same place
        // dag-cbor has only tag 42 (a CID). The decoder recurses into the
        // others, so a chain of them would run as deep as one of arrays.
        if (arg != 42) return "CBOR tag " + std::to_string(arg) + ", not 42";
        ++pending.back();
        break;
    }
  }
  if (!in.empty()) return "bytes after the CBOR";
  return {};
}

// Why `header` is not a CARv1 header, or empty when `roots` holds its roots.
std::string DecodeHeader(std::string_view bytes, std::vector<Cid>& roots) {
  if (std::string why = CheckCborShape(bytes); !why.empty()) return why;
  json header;
  try {
    // Strict, and without exceptions: a failure gives a discarded value, tested below. Storing
    // tags turns tag 42 into the binary value's subtype, which the check of the roots relies on.
    header = json::from_cbor(bytes, true, false, json::cbor_tag_handler_t::store);
  } catch (const std::exception&) {
    return "not CBOR";
  }
  if (header.is_discarded()) return "not CBOR";
  if (!header.is_object()) return "not a map";
  for (const auto& [key, value] : header.items())
    if (key != "roots" && key != "version") return "unknown key \"" + key + "\"";
  const auto version = header.find("version");
  if (version == header.end()) return "no version";
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return "version " + version->dump() + ", not 1";
  const auto list = header.find("roots");
  if (list == header.end()) return "no roots";
  if (!list->is_array()) return "roots not a list";
  if (list->empty()) return "no roots";
  // Up to here the caller's list is untouched; a bad root further on leaves the ones before it in
  // the list.
  roots.clear();
  for (const auto& item : *list) {
    if (!item.is_binary() || !item.get_binary().has_subtype() || item.get_binary().subtype() != 42)
      return "a root that is not a CID link";
    const auto& link = item.get_binary();
    std::string_view in(reinterpret_cast<const char*>(link.data()), link.size());
    Cid cid;
    if (in.empty() || in[0] != '\0') return "a root CID without its 0x00 prefix";
    in.remove_prefix(1);
    if (!TakeCid(in, cid) || !in.empty()) return "a root that is not a CID";
    roots.push_back(std::move(cid));
  }
  return {};
}

}  // namespace

CarReader::CarReader(ReadFn source) : source_(std::move(source)), input_(kInputSize) {}

Error CarReader::Fail(std::string text) {
  failure_ = Error::Fail(ErrorKind::kBrokenAnswer, "car: " + std::move(text));
  return failure_;
}

Error CarReader::Fill(std::size_t n, std::size_t& got) {
  // Moves the unread bytes to the front only when `n` bytes would not fit behind `start_`: with
  // `start_` at 65000, asking for 1024 would pass the end at 65536.
  if (end_ - start_ < n && start_ + n > input_.size()) {
    std::memmove(input_.data(), input_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n && !sourceDone_) {
    // The span is never empty, since fewer than `n` bytes are held and `n` fit behind `start_`.
    // That matters because a read of size 0 is taken as the end of the source.
    ReadResult r = source_(std::span<char>(input_.data() + end_, input_.size() - end_));
    if (r.error) {
      failure_ = std::move(r.error);
      return failure_;
    }
    if (r.size == 0) sourceDone_ = true;
    end_ += r.size;
  }
  got = end_ - start_;
  return {};
}

Error CarReader::ReadLength(std::uint64_t& length, bool& atEnd) {
  const std::uint64_t at = offset_;
  char bytes[varint::kMaxBytes];
  std::size_t n = 0;
  atEnd = false;
  for (;;) {
    std::size_t got = 0;
    // Asks for one byte at a time, so a short length at the end of the stream does not wait for
    // bytes that may never come.
    if (Error e = Fill(1, got)) return e;
    if (got == 0) {
      if (n == 0) {
        atEnd = true;
        return {};
      }
      return Fail("stream cut off in the length at offset " + std::to_string(at));
    }
    bytes[n++] = input_[start_++];
    // A clear high bit marks the last byte: 300 arrives as 0xAC 0x02, and the loop stops after
    // 0x02.
    if (!(static_cast<unsigned char>(bytes[n - 1]) & 0x80)) break;
    if (n == varint::kMaxBytes) return Fail("length at offset " + std::to_string(at) + " longer than 9 bytes");
  }
  std::string_view in(bytes, n);
  if (!varint::Take(in, length)) return Fail("length at offset " + std::to_string(at) + " not minimally encoded");
  offset_ += n;
  return {};
}

// Empties the input buffer first, then reads on from the source. A stream that ends early is no
// error here: `cut` is set and the caller words the failure, knowing which part was being read.
Error CarReader::ReadExact(char* dst, std::size_t n, bool& cut) {
  cut = false;
  while (n > 0) {
    if (start_ == end_) {
      if (sourceDone_) {
        cut = true;
        return {};
      }
      // Reached only with the input buffer empty, so reading past it keeps the bytes in order. A
      // smaller `n` goes through Fill, whose limit it then respects.
      if (n >= input_.size()) {
        // Large blocks go straight to their buffer instead of through ours.
        ReadResult r = source_(std::span<char>(dst, n));
        if (r.error) {
          failure_ = std::move(r.error);
          return failure_;
        }
        if (r.size == 0) sourceDone_ = true;
        dst += r.size;
        n -= r.size;
        offset_ += r.size;
        continue;
      }
      std::size_t got = 0;
      // `got` can be ignored: if the source ends short, the loop copies what came and then finds
      // the buffer empty and `sourceDone_` set.
      if (Error e = Fill(n, got)) return e;
      continue;
    }
    const std::size_t take = std::min(n, end_ - start_);
    std::memcpy(dst, input_.data() + start_, take);
    start_ += take;
    dst += take;
    n -= take;
    offset_ += take;
  }
  return {};
}

Error CarReader::ReadHeader(std::vector<Cid>& roots) {
  if (failure_) return failure_;
  if (headerRead_) return Fail("header read twice");
  headerRead_ = true;
  std::uint64_t length = 0;
  bool atEnd = false;
  if (Error e = ReadLength(length, atEnd)) return e;
  if (atEnd) return Fail("empty stream, no header");
  if (length == 0) return Fail("header of 0 bytes");
  if (length > kMaxCarHeaderSize) return Fail("header of " + std::to_string(length) + " bytes, over 64 KiB");
  // Allocated only after the length has passed the 64 KiB limit.
  std::string bytes(length, '\0');
  bool cut = false;
  if (Error e = ReadExact(bytes.data(), bytes.size(), cut)) return e;
  if (cut) return Fail("stream cut off in the header");
  if (std::string why = DecodeHeader(bytes, roots); !why.empty()) return Fail("header: " + why);
  return {};
}

Error CarReader::NextBlock(Cid& cid, std::string_view& block, bool& end) {
  end = false;
  if (failure_) return failure_;
  if (!headerRead_) return Fail("blocks read before the header");
  if (finished_) {
    end = true;
    return {};
  }
  // Taken before the length is read, so messages point at the section's first byte, not at its
  // CID.
  const std::uint64_t at = offset_;
  auto section = [at] { return "section at offset " + std::to_string(at); };
  std::uint64_t length = 0;
  bool atEnd = false;
  if (Error e = ReadLength(length, atEnd)) return e;
  if (atEnd) {
    finished_ = true;
    end = true;
    return {};
  }
  if (length == 0) return Fail("empty " + section());
  // A first bound, as the CID's size is not yet known: it lets through up to 2097152 + 1024 bytes.
  // The exact test follows the CID: a length of 2098000 with a 36-byte CID passes here, but leaves
  // 2097964 and fails there.
  if (length > kMaxBlockSize + kMaxCidSize)
    return Fail("block larger than 2 MiB (" + section() + " claims " + std::to_string(length) + " bytes)");
  // Never more than the section itself, so a CID cannot run into the next section, and a short
  // last section does not wait for 1024 bytes.
  const std::size_t window = std::min<std::uint64_t>(length, kMaxCidSize);
  std::size_t got = 0;
  if (Error e = Fill(window, got)) return e;
  if (got < window) return Fail("stream cut off in the " + section());
  std::string_view in(input_.data() + start_, window);
  Cid taken;
  if (!TakeCid(in, taken)) return Fail(section() + ": not a CID");
  // TakeCid removes the CID from the front of `in`: if 988 of 1024 bytes remain, it took 36. Only
  // those are taken from the input; the rest of the window is the start of the block.
  const std::size_t cidSize = window - in.size();
  start_ += cidSize;
  offset_ += cidSize;
  const std::uint64_t blockSize = length - cidSize;
  if (blockSize > kMaxBlockSize)
    return Fail("block larger than 2 MiB (" + section() + " holds " + std::to_string(blockSize) + " bytes)");
  // The buffer may be longer than this block, so the view below is cut to `blockSize`. After
  // ReleaseBlock it is empty and grows anew.
  if (block_.size() < blockSize) block_.resize(blockSize);
  bool cut = false;
  if (Error e = ReadExact(block_.data(), blockSize, cut)) return e;
  if (cut) return Fail("stream cut off in the " + section());
  // The outputs are set only once the whole section is in, so a failure leaves the caller's `cid`
  // and `block` variables as they were.
  cid = std::move(taken);
  block = std::string_view(block_.data(), blockSize);
  return {};
}

}  // namespace quillcast
