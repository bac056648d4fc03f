// Content identifiers: the version, the codec that says how the block is
// encoded, and the multihash of the block. Parsed from the text a user
// writes and from the binary form in CAR sections and dag-pb links.
#ifndef QUILLCAST_CID_H_
#define QUILLCAST_CID_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "ipfs/multihash.h"
#include "quillcast/error.h"

namespace quillcast {

inline constexpr std::uint64_t kCodecCbor = 0x51, kCodecRaw = 0x55, kCodecDagPb = 0x70, kCodecDagCbor = 0x71,
                               kCodecLibp2pKey = 0x72, kCodecGitRaw = 0x78, kCodecDagJose = 0x85,
                               kCodecDagCose = 0x86, kCodecDagJson = 0x0129, kCodecJson = 0x0200,
                               kCodecCar = 0x0202, kCodecIpnsRecord = 0x0300;

struct Cid {
  std::uint64_t version = 0;  // 0 or 1
  std::uint64_t codec = 0;    // kCodecDagPb for v0
  Multihash hash;
  std::string bytes;  // the binary form, as it appears in a CAR and in dag-pb links
  bool operator==(const Cid& other) const { return bytes == other.bytes; }
};

// A CID as the user writes it: CIDv0 "Qm..." (46 characters of base58btc
// holding a sha2-256 multihash) or CIDv1 in multibase 'b', 'B', 'k', 'K' or
// 'z', the decoded bytes exactly one binary CIDv1 (nothing after it). The
// hash function is not checked here (CheckHashFunction). Failures are
// kInvalidArgument "<text>: not a CID (<why>)", with the text as given;
// `out` is unspecified after one.
Error ParseCid(std::string_view text, Cid& out);

// A binary CID from the front of `in`, advancing `in` past it: v0 is the
// bare 34-byte sha2-256 multihash (0x12 0x20 ...), v1 is the varint 1, the
// codec varint and a multihash. Gives false, leaving `in` unchanged, for
// another version, a bad varint or a cut-off multihash.
bool TakeCid(std::string_view& in, Cid& out);

// The codec's name from the multicodec table ("dag-pb", "raw",
// "dag-cbor", "dag-json", "libp2p-key", "dag-jose", "json", "cbor", ...), for
// messages; an unknown code as "0x" and lower-case hex.
std::string CodecName(std::uint64_t codec);

// The canonical text: base58btc for v0, 'b' and base32 lower case for v1.
std::string CidText(const Cid& cid);

}  // namespace quillcast

#endif  // QUILLCAST_CID_H_
