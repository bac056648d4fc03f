// A CAR answer walked as UnixFS (CarMembers) and unpacked into a scratch
// root, with the containment checks of containment.h: nothing outside the
// root may exist or change, no temporary file may be left, and while the
// unpacker runs every descriptor it opens must resolve inside the root and
// every name it makes must be one plain component. Checked besides: the walk
// yields the same members, the same data and the same failure whether the
// answer arrives whole or in pieces (the members the unpacker took are a
// beginning of those of the whole answer).
//
// A mutated block no longer hashes to its CID, so most inputs would stop at
// the first block. Unless told otherwise, the target first mends the
// hashes: from the last section to the first, each sha2-256, sha2-512 and
// blake2b-256 CID gets the digest of its block, and the links that named it
// (in the dag-pb blocks before it and in the header) name it anew, so that
// the walk goes as deep as the input's shape allows.
//
// Input: three mode bytes, the path below the root, then the CAR.
//   byte 0, bits 0-1: source piece size (whole, 1, 511, 4096 bytes)
//   byte 0, bit 2:    the root exists as a directory beforehand
//   byte 0, bit 3:    the root exists as a file beforehand
//   byte 0, bit 4:    the hashes are left as they are
//   byte 0, bits 5-6: the file system played (containment.h's BeginInput)
//   byte 1, bits 0-1: repeats: sent again, not sent again, unstated, sent
//   byte 1, bit 2:    the root asked for is the first section's CID, not
//                     the header's first root
//   byte 1, bit 3:    the whole walk skips the data of every other member
//                     unread (the first, the third, ...)
//   byte 2:           the length of the path ("/"-separated segments)
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipfs/blake2b.h"
#include "ipfs/dag_pb.h"
#include "ipfs/hamt.h"
#include "ipfs/multihash.h"
#include "ipfs/unixfs.h"
#include "retrieve/car_members.h"
#include "containment.h"
#include "retrieve/unpack.h"
#include "ipfs/varint.h"

namespace {

namespace fuzzing = quillcast::fuzzing;

// ---- mending the hashes

struct Section {
  std::size_t cidAt = 0, cidSize = 0;
  std::size_t digestAt = 0, digestSize = 0;
  std::uint64_t hashCode = 0;
  std::uint64_t codec = 0;
  std::size_t blockAt = 0, blockSize = 0;
};

bool TakeVarint(const std::string& car, std::size_t& at, std::uint64_t& value) {
  std::string_view in(car.data() + at, car.size() - at);
  const std::size_t before = in.size();
  if (!quillcast::varint::Take(in, value)) return false;
  at += before - in.size();
  return true;
}

// The header's place and the sections the framing holds, as far as it
// holds them.
bool Frame(const std::string& car, std::size_t& headerAt, std::size_t& headerSize, std::vector<Section>& sections) {
  std::size_t at = 0;
  std::uint64_t length = 0;
  if (!TakeVarint(car, at, length) || length > car.size() - at) return false;
  headerAt = at;
  headerSize = static_cast<std::size_t>(length);
  at += headerSize;
  while (at < car.size()) {
    if (!TakeVarint(car, at, length) || length > car.size() - at) break;
    const std::size_t end = at + static_cast<std::size_t>(length);
    std::string_view in(car.data() + at, end - at);
    quillcast::Cid cid;
    if (!quillcast::TakeCid(in, cid)) break;
    Section s;
    s.cidAt = at;
    s.cidSize = cid.bytes.size();
    s.digestSize = cid.hash.digest.size();
    s.digestAt = at + s.cidSize - s.digestSize;
    s.hashCode = cid.hash.code;
    s.codec = cid.codec;
    s.blockAt = at + s.cidSize;
    s.blockSize = end - s.blockAt;
    sections.push_back(s);
    at = end;
  }
  return true;
}

// The digest of `bytes` by the function `code`, when it has `size` bytes.
std::optional<std::string> Digest(std::uint64_t code, std::size_t size, std::string_view bytes) {
  std::string out(size, '\0');
  const EVP_MD* md = code == quillcast::kSha2_256 ? EVP_sha256() : code == quillcast::kSha2_512 ? EVP_sha512() : nullptr;
  if (md != nullptr) {
    if (static_cast<std::size_t>(EVP_MD_size(md)) != size) return std::nullopt;
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md, nullptr) != 1) {
      return std::nullopt;
    }
    return out;
  }
  if (code == quillcast::kBlake2b_256 && size == 32) {
    if (!quillcast::Blake2b(bytes, std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), size))) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

using Renames = std::unordered_map<std::string, std::string>;

// Rewrites the links in a dag-pb block: a PBLink's Hash is field 1, length
// delimited (0x0a, its length, the CID).
void RenameLinks(std::string& car, std::size_t at, std::size_t size, const Renames& renames) {
  for (std::size_t i = at; i + 2 < at + size; ++i) {
    if (car[i] != 0x0a) continue;
    const std::size_t length = static_cast<unsigned char>(car[i + 1]);
    if (length >= 0x80 || i + 2 + length > at + size) continue;
    auto found = renames.find(car.substr(i + 2, length));
    if (found != renames.end()) car.replace(i + 2, length, found->second);
  }
}

// Rewrites the header's roots: tag 42, a byte string, 0x00, the CID.
void RenameRoots(std::string& car, std::size_t at, std::size_t size, const Renames& renames) {
  for (std::size_t i = at; i + 4 < at + size; ++i) {
    if (static_cast<unsigned char>(car[i]) != 0xd8 || car[i + 1] != 0x2a) continue;
    const unsigned char head = static_cast<unsigned char>(car[i + 2]);
    std::size_t length = 0, start = 0;
    if (head >= 0x41 && head <= 0x57) {
      length = head - 0x40;
      start = i + 3;
    } else if (head == 0x58) {
      length = static_cast<unsigned char>(car[i + 3]);
      start = i + 4;
    } else {
      continue;
    }
    if (length < 2 || start + length > at + size || car[start] != 0) continue;
    auto found = renames.find(car.substr(start + 1, length - 1));
    if (found != renames.end()) car.replace(start + 1, length - 1, found->second);
  }
}

void MendHashes(std::string& car) {
  std::size_t headerAt = 0, headerSize = 0;
  std::vector<Section> sections;
  if (!Frame(car, headerAt, headerSize, sections)) return;
  Renames renames;  // a CID as the input wrote it: as it now reads
  for (auto s = sections.rbegin(); s != sections.rend(); ++s) {
    if (s->codec == quillcast::kCodecDagPb) RenameLinks(car, s->blockAt, s->blockSize, renames);
    const std::string old = car.substr(s->cidAt, s->cidSize);
    std::optional<std::string> digest =
        Digest(s->hashCode, s->digestSize, std::string_view(car.data() + s->blockAt, s->blockSize));
    if (!digest) continue;
    car.replace(s->digestAt, s->digestSize, *digest);
    renames[old] = car.substr(s->cidAt, s->cidSize);
  }
  RenameRoots(car, headerAt, headerSize, renames);
}

// The CID to ask for: the header's first root, or the first section's.
quillcast::Cid Requested(const std::string& car, bool firstSection) {
  std::size_t headerAt = 0, headerSize = 0;
  std::vector<Section> sections;
  quillcast::Cid cid;
  if (Frame(car, headerAt, headerSize, sections)) {
    if (firstSection && !sections.empty()) {
      std::string_view in(car.data() + sections[0].cidAt, sections[0].cidSize);
      if (quillcast::TakeCid(in, cid)) return cid;
    }
    for (std::size_t i = headerAt; i + 4 < headerAt + headerSize; ++i) {
      if (static_cast<unsigned char>(car[i]) != 0xd8 || car[i + 1] != 0x2a || car[i + 4] != 0) continue;
      const unsigned char head = static_cast<unsigned char>(car[i + 2]);
      if (head != 0x58) continue;
      const std::size_t length = static_cast<unsigned char>(car[i + 3]);
      if (length < 2 || i + 4 + length > headerAt + headerSize) continue;
      std::string_view in(car.data() + i + 5, length - 1);
      if (quillcast::TakeCid(in, cid)) return cid;
    }
  }
  // An empty directory's CID: the answer cannot name it.
  if (quillcast::ParseCid("QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn", cid)) std::abort();
  return cid;
}

// ---- the walk, recorded

// What a walk yielded: each member and a digest of its data, then how it
// ended (an empty text for the clean end), if it got there.
struct Record {
  struct Entry {
    char type;
    std::string name, linkname;
    std::uint64_t size;
    std::uint64_t read = 0;
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    bool skipped = false;  // its data left unread
  };
  std::vector<Entry> members;
  std::optional<std::string> ending;
  std::uint64_t bytes = 0;
};

// A MemberSource that records what passes through it.
class Recording final : public quillcast::MemberSource {
 public:
  Recording(quillcast::MemberSource& inner, Record& record) : inner_(inner), record_(record) {}

  quillcast::Error Next(quillcast::Member& member, bool& end) override {
    quillcast::Error err = inner_.Next(member, end);
    if (record_.ending) return err;
    if (err) {
      record_.ending = err.message;
    } else if (end) {
      record_.ending = "";
    } else {
      record_.members.push_back({member.type, quillcast::WholeName(member), member.linkname, member.size});
    }
    return err;
  }

  quillcast::ReadResult ReadData(std::span<char> buf) override {
    quillcast::ReadResult got = inner_.ReadData(buf);
    if (record_.ending) return got;
    if (got.error) {
      record_.ending = got.error.message;
    } else if (!record_.members.empty()) {
      Record::Entry& entry = record_.members.back();
      for (std::size_t i = 0; i < got.size; ++i) {
        entry.digest = (entry.digest ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ULL;
      }
      entry.read += got.size;
      record_.bytes += got.size;
    }
    return got;
  }

 private:
  quillcast::MemberSource& inner_;
  Record& record_;
};

// Walks past this many members or data bytes are left unpacked: repeats
// that are not sent again may stand for far more than the answer holds.
constexpr std::size_t kMostMembers = 20000;
constexpr std::uint64_t kMostBytes = 4 << 20;

quillcast::ReadFn Source(const std::string& car, std::size_t piece) {
  std::size_t pos = 0;
  return [&car, piece, pos](std::span<char> buf) mutable -> quillcast::ReadResult {
    std::size_t n = std::min({buf.size(), piece, car.size() - pos});
    std::memcpy(buf.data(), car.data() + pos, n);
    pos += n;
    return {n, {}};
  };
}

quillcast::CarWalk Walk(const quillcast::Cid& root, const std::vector<std::string>& segments,
                        quillcast::Repeats repeats) {
  quillcast::CarWalk walk;
  walk.root = root;
  walk.segments = segments;
  walk.name = "Qm";
  walk.repeats = repeats;
  walk.keepDirectory = fuzzing::ScratchHolder();
  walk.messagePrefix = "GET g/ipfs/Qm: ";
  return walk;
}

// The whole walk, reading every member's data (or, `skipping`, that of
// every other member, the rest skipped unread). False when it is too large
// to unpack.
bool WalkWhole(const std::string& car, const quillcast::CarWalk& walk, bool skipping, Record& record) {
  quillcast::CarMembers members(Source(car, SIZE_MAX), walk);
  Recording recording(members, record);
  std::vector<char> buf(4096);
  for (;;) {
    if (record.members.size() > kMostMembers || record.bytes > kMostBytes) return false;
    quillcast::Member member;
    bool end = false;
    if (recording.Next(member, end) || end) return true;
    // Skipping walks the data as reading does (the walker holds a file to
    // its size), so it counts against the same bound.
    if (skipping && record.members.size() % 2 == 1 && member.size <= kMostBytes - record.bytes) {
      record.members.back().skipped = true;
      record.bytes += member.size;
      continue;
    }
    for (;;) {
      quillcast::ReadResult got = recording.ReadData(buf);
      if (got.error || got.size == 0) break;
      if (record.bytes > kMostBytes) return false;
    }
  }
}

[[noreturn]] void Differs(const std::string& what) {
  std::string shown;
  for (unsigned char c : what) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
    shown += escaped;
  }
  std::fprintf(stderr, "the walk differs in pieces: %s\n", shown.c_str());
  std::abort();
}

// The unpacker's walk (in pieces, possibly cut short where the unpacker
// stopped) is a beginning of the whole one. Skipping a member's data in the
// whole walk changes nothing else: the same members follow, and a fault in
// the data skipped is told as when it is read, at the same member.
void CheckSame(const Record& whole, const Record& cut) {
  if (cut.members.size() > whole.members.size()) Differs("more members");
  for (std::size_t i = 0; i < cut.members.size(); ++i) {
    const Record::Entry &a = whole.members[i], &b = cut.members[i];
    if (a.type != b.type || a.name != b.name || a.linkname != b.linkname || a.size != b.size) {
      Differs("member " + std::to_string(i) + " \"" + b.name + "\" against \"" + a.name + "\"");
    }
    if (a.skipped) continue;
    if (b.read == a.read && b.digest != a.digest) Differs("the data of member " + std::to_string(i));
    if (b.read > a.read) Differs("more data in member " + std::to_string(i));
  }
  if (cut.ending) {
    if (!whole.ending || cut.members.size() != whole.members.size() || *cut.ending != *whole.ending) {
      Differs("ended with \"" + *cut.ending + "\" against \"" + whole.ending.value_or("(no end)") + "\"");
    }
  }
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> segments;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view s = path.substr(start, slash - start);
    if (!s.empty() && s != "." && s != ".." && s.find('\0') == std::string_view::npos) segments.emplace_back(s);
    start = slash + 1;
  }
  return segments;
}

// ---- what the walk must refuse

// No two members of one walk share a name: a directory names each entry
// once, and a sharded one holds a name in one place only, so that the
// second copy of a name is refused before it is given out.
void CheckNamedOnce(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) fuzzing::Violation("the walk gave \"" + name + "\" twice");
  }
}

// After a walk that ended cleanly, every entry of every HAMT shard it took
// hashes to its bucket at every level from its directory's top shard down:
// checked from the CAR's blocks, apart from the walker.
void CheckHamtPlacement(const std::string& car, const quillcast::Cid& root) {
  std::size_t headerAt = 0, headerSize = 0;
  std::vector<Section> sections;
  if (!Frame(car, headerAt, headerSize, sections)) return;
  std::unordered_map<std::string, std::string_view> blocks;
  for (const Section& s : sections) {
    blocks.emplace(car.substr(s.cidAt, s.cidSize), std::string_view(car.data() + s.blockAt, s.blockSize));
  }
  // A block to look at: a sub-shard with the bits its buckets above took,
  // or anything else from the top.
  struct Visit {
    quillcast::Cid cid;
    bool subShard = false;
    unsigned bitsUsed = 0;
    std::uint64_t prefix = 0;
  };
  std::vector<Visit> work = {{root}};
  // A link's CID, which DecodePbNode found to be one.
  const auto target = [](const quillcast::PbLink& link) {
    quillcast::Cid cid;
    std::string_view bytes = link.hash;
    quillcast::TakeCid(bytes, cid);
    return cid;
  };
  // Repeats may stand for far more than the answer holds.
  for (std::size_t visits = 0; !work.empty() && visits < 4 * kMostMembers; ++visits) {
    const Visit at = std::move(work.back());
    work.pop_back();
    std::string_view block = at.cid.hash.digest;
    if (at.cid.hash.code != quillcast::kIdentity) {
      auto found = blocks.find(at.cid.bytes);
      if (found == blocks.end()) continue;
      block = found->second;
    }
    quillcast::PbNode node;
    quillcast::UnixfsData data;
    if (at.cid.codec != quillcast::kCodecDagPb || quillcast::DecodePbNode(block, node) ||
        quillcast::DecodeUnixfsData(node.data ? std::string_view(*node.data) : std::string_view(), data)) {
      continue;
    }
    if (data.type == quillcast::UnixfsType::kDirectory && !at.subShard) {
      for (const quillcast::PbLink& link : node.links) work.push_back({target(link)});
      continue;
    }
    quillcast::hamt::Shape shape;
    if (data.type != quillcast::UnixfsType::kHamtShard || quillcast::hamt::ReadShape(data, node.links.size(), shape) ||
        at.bitsUsed + shape.bits > 64) {
      continue;
    }
    for (const quillcast::PbLink& link : node.links) {
      const std::string name(link.name.value_or(std::string_view()));
      std::uint64_t bucket = 0;
      bool hex = name.size() >= shape.prefixLength;
      for (std::size_t i = 0; hex && i < shape.prefixLength; ++i) {
        const char c = name[i];
        hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        bucket = bucket * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
      }
      if (!hex) continue;
      const std::uint64_t placed = (at.prefix << shape.bits) | bucket;
      const unsigned through = at.bitsUsed + shape.bits;
      if (name.size() == shape.prefixLength) {
        work.push_back({target(link), true, through, placed});
        continue;
      }
      const std::string entry = name.substr(shape.prefixLength);
      if (quillcast::hamt::Murmur3X64_64(entry) >> (64 - through) != placed) {
        fuzzing::Violation("the walk took HAMT entry \"" + entry + "\" in a bucket its hash does not lead to");
      }
      work.push_back({target(link)});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = fuzzing::ScratchRoot("car_walk_fuzzer");
  if (size < 3 || size - 3 < data[2]) return -1;
  const std::uint8_t mode = data[0];
  static constexpr std::size_t kPieces[] = {SIZE_MAX, 1, 511, 4096};
  static constexpr quillcast::Repeats kRepeats[] = {quillcast::Repeats::kSent, quillcast::Repeats::kNotSent,
                                                    quillcast::Repeats::kUnstated, quillcast::Repeats::kSent};
  const std::size_t piece = kPieces[mode & 3];
  const std::vector<std::string> segments =
      Segments(std::string_view(reinterpret_cast<const char*>(data + 3), data[2]));
  std::string car(reinterpret_cast<const char*>(data + 3 + data[2]), size - 3 - data[2]);
  if (!(mode & 16)) MendHashes(car);
  const quillcast::CarWalk walk = Walk(Requested(car, data[1] & 4), segments, kRepeats[data[1] & 3]);

  fuzzing::BeginInput((mode & 4)   ? fuzzing::RootBefore::kDirectory
                      : (mode & 8) ? fuzzing::RootBefore::kFile
                                   : fuzzing::RootBefore::kAbsent,
                      (mode >> 5) & 3);
  Record whole;
  std::set<std::string> names;
  if (WalkWhole(car, walk, data[1] & 8, whole)) {
    for (const Record::Entry& entry : whole.members) fuzzing::AddNamePieces(entry.name, names);
    Record cut;
    quillcast::CarMembers members(Source(car, piece), walk);
    Recording recording(members, cut);
    fuzzing::Armed([&] { (void)quillcast::Unpack(recording, root, {}, fuzzing::kWorkers); });
    CheckSame(whole, cut);
  }
  std::vector<std::string> given;
  for (const Record::Entry& entry : whole.members) given.push_back(entry.name);
  CheckNamedOnce(given);
  if (whole.ending == "" && segments.empty()) CheckHamtPlacement(car, walk.root);
  fuzzing::EndInput(names);
  return 0;
}
