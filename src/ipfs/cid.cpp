/*
 * Converts CIDs between text, binary form and the parsed struct. ParseCid decodes the text to
 * bytes and passes them to TakeCid, which reads one CID from the front of a view and advances it,
 * so that the caller can see what is left over. TakeCid also keeps the exact bytes it consumed,
 * and CidText encodes those bytes rather than building them again from codec and hash.
 */
#include "ipfs/cid.h"

#include "ipfs/multibase.h"
#include "ipfs/varint.h"

namespace quillcast {
namespace {

struct NamedCodec {
  std::uint64_t code;
  const char* name;
};

// From the multicodec table: the codecs one is likely to meet in a CID.
constexpr NamedCodec kCodecNames[] = {
    {kCodecCbor, "cbor"},
    {kCodecRaw, "raw"},
    {kCodecDagPb, "dag-pb"},
    {kCodecDagCbor, "dag-cbor"},
    {kCodecLibp2pKey, "libp2p-key"},
    {kCodecGitRaw, "git-raw"},
    {0x7b, "torrent-info"},
    {0x7c, "torrent-file"},
    {kCodecDagJose, "dag-jose"},
    {kCodecDagCose, "dag-cose"},
    {0x90, "eth-block"},
    {0xb0, "bitcoin-block"},
    {0xc0, "zcash-block"},
    {kCodecDagJson, "dag-json"},
    {kCodecJson, "json"},
    {kCodecCar, "car"},
    {kCodecIpnsRecord, "ipns-record"},
    {0xf101, "fil-commitment-unsealed"},
    {0xf102, "fil-commitment-sealed"},
};

// A CIDv0's binary form: the sha2-256 multihash's code and length, then 32 bytes.
constexpr std::size_t kV0Size = 34;

// Looks at two bytes only, so true does not mean that all 34 are there; callers check the length.
// A CIDv1 starts with the byte 1, so the two forms cannot be confused.
bool IsV0Binary(std::string_view in) { return in.size() >= 2 && in[0] == 0x12 && in[1] == 0x20; }

Error NotACid(std::string_view text, std::string_view why) {
  return Error::Fail(ErrorKind::kInvalidArgument, std::string(text) + ": not a CID (" + std::string(why) + ")");
}

}  // namespace

bool TakeCid(std::string_view& in, Cid& out) {
  // Reading goes through a copy, so a failure at any step leaves `in` where it stood.
  std::string_view rest = in;
  if (IsV0Binary(rest)) {
    if (rest.size() < kV0Size) return false;
    Multihash hash;
    if (!TakeMultihash(rest, hash)) return false;
    out.version = 0;
    out.codec = kCodecDagPb;
    out.hash = std::move(hash);
  } else {
    std::uint64_t version = 0, codec = 0;
    Multihash hash;
    if (!varint::Take(rest, version) || version != 1 || !varint::Take(rest, codec) || !TakeMultihash(rest, hash))
      return false;
    out.version = 1;
    out.codec = codec;
    out.hash = std::move(hash);
  }
  // The consumed length is the difference of the two sizes: if 100 bytes came in and 64 remain,
  // the first 36 are the CID. This has to happen before `in` is moved on.
  out.bytes.assign(in.substr(0, in.size() - rest.size()));
  in = rest;
  return true;
}

Error ParseCid(std::string_view text, Cid& out) {
  // Far above any real CID; keeps the quadratic base conversions short.
  constexpr std::size_t kMaxText = 4096;
  if (text.empty()) return NotACid(text, "empty");
  if (text.size() > kMaxText) return NotACid(text, "longer than " + std::to_string(kMaxText) + " characters");
  std::string bytes;
  // A CIDv0 has no multibase prefix, so it must be recognised before DecodeMultibase takes its
  // first letter for one.
  if (text.substr(0, 2) == "Qm") {
    if (text.size() != 46) return NotACid(text, "a CIDv0 has 46 characters, not " + std::to_string(text.size()));
    if (Error e = DecodeBase58btc(text, bytes)) return NotACid(text, e.message);
    std::string_view in = bytes;
    if (!IsV0Binary(in) || in.size() != kV0Size || !TakeCid(in, out)) return NotACid(text, "not a sha2-256 multihash");
    return {};
  }
  if (Error e = DecodeMultibase(text, bytes)) return NotACid(text, e.message);
  std::string_view in = bytes;
  if (IsV0Binary(in)) return NotACid(text, "a CIDv0 is written in base58btc without a prefix");
  // The version is read from a second view so that the error can name it; TakeCid then reads the
  // CID again from its first byte.
  std::string_view versionPart = in;
  std::uint64_t version = 0;
  if (!varint::Take(versionPart, version)) return NotACid(text, "bad version varint");
  if (version != 1) return NotACid(text, "version " + std::to_string(version));
  if (!TakeCid(in, out)) return NotACid(text, "bad codec or multihash");
  if (!in.empty()) return NotACid(text, std::to_string(in.size()) + " bytes after the multihash");
  return {};
}

std::string CodecName(std::uint64_t codec) {
  for (const auto& [code, name] : kCodecNames)
    if (code == codec) return name;
  return MulticodecHex(codec);
}

std::string CidText(const Cid& cid) {
  if (cid.version == 0) return EncodeBase58btc(cid.bytes);
  return "b" + EncodeBase32Lower(cid.bytes);
}

}  // namespace quillcast
