// IPNS names and their signed records: which key a name stands for, and
// whether a record someone sent for it was signed by that key, is whole
// and is still valid. Only Ed25519 keys are taken; signatures are checked
// with libcrypto.
#ifndef QUILLCAST_IPNS_RECORD_H_
#define QUILLCAST_IPNS_RECORD_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipfs/multihash.h"
#include "quillcast/error.h"

namespace quillcast {

// The most bytes a record may take.
inline constexpr std::size_t kMaxIpnsRecord = 10 * 1024;

struct IpnsName {
  std::string text;  // as written, for messages
  Multihash hash;    // identity (the key inlined) or sha2-256 of the key
  // The name's public key in libp2p's protobuf form, when the name inlines it.
  std::optional<std::string> publicKey;
};

// Reads a name written as a CIDv1 of codec libp2p-key (base36 "k51...",
// base32 "b...") or as a peer ID in base58btc ("12D3KooW...", "Qm..."):
// different texts of the same name give the same hash. Fails with
// kInvalidArgument "<text>: not a name (...)" for anything else, and with
// "unsupported key type <type>" for a name that inlines a key other than
// Ed25519.
Error ParseIpnsName(std::string_view text, IpnsName& out);

// Whether `text` reads as a name ParseIpnsName takes, of whatever key type.
bool IsIpnsKeyName(std::string_view text);

struct IpnsRecord {
  std::string value;     // a path, "/ipfs/..." or "/ipns/..."
  std::string validity;  // RFC 3339, as written
  std::uint64_t sequence = 0;
  std::uint64_t ttl = 0;  // nanoseconds
};

// Checks `bytes`, a record sent for `name`, and gives what its signed data
// holds: at most
// kMaxIpnsRecord bytes; the protobuf IpnsEntry decoded strictly (no field
// twice or of the wrong wire type, nothing cut off); signatureV2 made with
// the name's Ed25519 key (inlined in the name, when a pubKey in the record
// must be the same key; else the record's pubKey, whose sha2-256 must be
// the name's hash) over "ipns-signature:" followed by `data`; `data` strict
// DAG-CBOR, a map holding Value, Validity, ValidityType 0, Sequence and TTL,
// each equal to the protobuf's field of that meaning where it is given;
// Validity an RFC 3339 time after `now`. Failures (kBrokenAnswer):
// "the record for <name> is not signed by its key", "the record for <name>
// expired at <time>", "the record for <name> is malformed: <what>", and
// "unsupported key type <type>" when the record's key is not Ed25519.
Error CheckIpnsRecord(const IpnsName& name, std::string_view bytes, std::chrono::system_clock::time_point now,
                      IpnsRecord& out);

// Reads an RFC 3339 time ("2027-01-04T10:00:00.5Z", "...+01:00") as
// seconds since the Unix epoch and nanoseconds within the second; false if
// it is not one.
bool ParseRfc3339(std::string_view text, std::int64_t& seconds, std::int64_t& nanoseconds);

}  // namespace quillcast

#endif  // QUILLCAST_IPNS_RECORD_H_
