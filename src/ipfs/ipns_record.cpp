/*
 * Parses IPNS names and checks the signed records published under them. ParseIpnsName turns the
 * text into a multihash, and into a public key when the hash is an identity one that holds the key
 * itself. CheckIpnsRecord then splits the record's protobuf into an Entry, finds the key that
 * belongs to the name, verifies the signature over the data field, and only after that decodes the
 * data and compares its expiry with the given time. The result comes from the signed CBOR; the
 * protobuf's own copies of those fields serve only to be compared with it.
 */
#include "ipfs/ipns_record.h"

#include <openssl/evp.h>

#include <memory>

#include "ipfs/cid.h"
#include "ipfs/dag_cbor.h"
#include "ipfs/multibase.h"
#include "ipfs/protobuf_wire.h"

namespace quillcast {

namespace {

// libp2p's KeyType.
enum KeyType : std::uint64_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };
constexpr std::size_t kEd25519KeySize = 32, kEd25519SignatureSize = 64;
constexpr std::string_view kSignaturePrefix = "ipns-signature:";

// A type outside the enum is given as its number, so an error message can still say what was
// found.
std::string KeyTypeName(std::uint64_t type) {
  switch (type) {
    case kRsa:
      return "RSA";
    case kEd25519:
      return "Ed25519";
    case kSecp256k1:
      return "Secp256k1";
    case kEcdsa:
      return "ECDSA";
  }
  return std::to_string(type);
}

Error UnsupportedKey(ErrorKind kind, std::uint64_t type) {
  return Error::Fail(kind, "unsupported key type " + KeyTypeName(type));
}

struct PublicKey {
  std::uint64_t type = 0;
  std::string data;
};

// libp2p's PublicKey protobuf: Type (1) and Data (2), each once.
std::string DecodePublicKey(std::string_view in, PublicKey& out) {
  // The flags tell a missing field from one with a zero value: RSA is type 0, which is also the
  // default of PublicKey. The two fields may come in either order, and a repeated one falls
  // through to the error branch.
  bool haveType = false, haveData = false;
  while (!in.empty()) {
    protobuf::Field field;
    if (std::string why = protobuf::TakeField(in, field); !why.empty()) return "its key: " + why;
    if (field.number == 1 && field.wireType == protobuf::kVarint && !haveType) {
      out.type = field.value;
      haveType = true;
    } else if (field.number == 2 && field.wireType == protobuf::kLengthDelimited && !haveData) {
      out.data.assign(field.bytes);
      haveData = true;
    } else {
      return "its key has field " + std::to_string(field.number) + " twice, of the wrong type or unknown";
    }
  }
  if (!haveType || !haveData) return "its key lacks a type or data";
  return {};
}

Error NotAName(std::string_view text, std::string_view why) {
  return Error::Fail(ErrorKind::kInvalidArgument, std::string(text) + ": not a name (" + std::string(why) + ")");
}

// The name's multihash from its text.
Error NameHash(std::string_view text, Multihash& out) {
  std::string bytes;
  // A bare peer ID is base58btc without a multibase prefix. An identity multihash starts with a
  // zero byte, which base58btc writes as '1', and a sha2-256 one starts with "Qm". This test must
  // come before ParseCid, which would read "Qm..." as a CIDv0 and so fail the version check below.
  if (text.starts_with('1') || text.starts_with('Q')) {
    if (Error err = DecodeBase58btc(text, bytes)) return NotAName(text, "not base58btc");
  } else {
    Cid cid;
    if (Error err = ParseCid(text, cid)) return NotAName(text, "neither a peer ID nor a CID of a key");
    if (cid.version != 1 || cid.codec != kCodecLibp2pKey) {
      return NotAName(text, "a CID of " + CodecName(cid.codec) + ", not libp2p-key");
    }
    out = cid.hash;
    return {};
  }
  std::string_view in(bytes);
  // The multihash must fill the decoded bytes exactly; trailing bytes would let several texts
  // stand for one name.
  if (!TakeMultihash(in, out) || !in.empty()) return NotAName(text, "not a multihash");
  return {};
}

// A malformed-record failure.
Error Malformed(const IpnsName& name, std::string_view what) {
  return Error::Fail(ErrorKind::kBrokenAnswer, "the record for " + name.text + " is malformed: " + std::string(what));
}

Error NotSigned(const IpnsName& name) {
  return Error::Fail(ErrorKind::kBrokenAnswer, "the record for " + name.text + " is not signed by its key");
}

// IpnsEntry's fields, each at most once.
struct Entry {
  // The strings are views into the record's bytes, which must outlive the Entry. Being optional,
  // they keep an absent field apart from one that is present but empty or zero.
  std::optional<std::string_view> value, signatureV1, validity, pubKey, signatureV2, data;
  std::optional<std::uint64_t> validityType, sequence, ttl;
};

std::string DecodeEntry(std::string_view in, Entry& out) {
  while (!in.empty()) {
    protobuf::Field field;
    if (std::string why = protobuf::TakeField(in, field); !why.empty()) return why;
    // The switch sets one of these two pointers, and the pointer that is set then decides the wire
    // type to expect and where the value is stored. The type, duplicate and assignment steps are
    // thus written once for all nine fields.
    std::optional<std::string_view>* bytes = nullptr;
    std::optional<std::uint64_t>* number = nullptr;
    switch (field.number) {
      case 1: bytes = &out.value; break;
      case 2: bytes = &out.signatureV1; break;
      case 3: number = &out.validityType; break;
      case 4: bytes = &out.validity; break;
      case 5: number = &out.sequence; break;
      case 6: number = &out.ttl; break;
      case 7: bytes = &out.pubKey; break;
      case 8: bytes = &out.signatureV2; break;
      case 9: bytes = &out.data; break;
      default: continue;  // a later version's field, outside what is signed
    }
    const std::string name = "field " + std::to_string(field.number);
    const auto wanted = bytes != nullptr ? protobuf::kLengthDelimited : protobuf::kVarint;
    if (field.wireType != wanted) return name + " is " + protobuf::WireTypeName(field.wireType) + ", not " + protobuf::WireTypeName(wanted);
    if ((bytes != nullptr && bytes->has_value()) || (number != nullptr && number->has_value())) return name + " is given twice";
    if (bytes != nullptr) *bytes = field.bytes;
    if (number != nullptr) *number = field.value;
  }
  return {};
}

// Gives false both for a signature that does not match and for a failure inside OpenSSL, so the
// caller sees either as an unsigned record. The sizes are checked first because the key and
// signature come from outside. No digest is named in the init call, since Ed25519 does its own
// hashing and takes the message in one piece.
bool VerifyEd25519(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The key the record must be signed with: the name's own, or the record's
// pubKey when it hashes to the name.
Error SigningKey(const IpnsName& name, const Entry& entry, std::string& key) {
  // This holds the key in its protobuf encoding, because that is the form in which a name carries
  // or hashes it. Comparison and hashing therefore work on the encoded bytes, and decoding comes
  // only once they are tied to the name.
  std::string encoded;
  if (name.publicKey) {
    // pubKey is redundant when the name holds the key, but if it is given it must be the same,
    // byte for byte.
    if (entry.pubKey && *entry.pubKey != *name.publicKey) return NotSigned(name);
    encoded = *name.publicKey;
  } else {
    if (!entry.pubKey) return Malformed(name, "it holds no public key, which a name of a hashed key needs");
    encoded.assign(*entry.pubKey);
    // Without this check anyone's key could sign for the name: the record supplies the key, and
    // the hash in the name is what binds the two.
    if (!HashMatches(name.hash, encoded)) return NotSigned(name);
  }
  PublicKey parsed;
  if (std::string why = DecodePublicKey(encoded, parsed); !why.empty()) return Malformed(name, why);
  if (parsed.type != kEd25519) return UnsupportedKey(ErrorKind::kBrokenAnswer, parsed.type);
  key = std::move(parsed.data);
  return {};
}

// The signed data's fields, each of its type and equal to the protobuf's.
Error ReadData(const IpnsName& name, const Entry& entry, IpnsRecord& out) {
  // The caller must have made sure that entry.data is present, as CheckIpnsRecord does before it
  // verifies the signature.
  cbor::Value data;
  if (std::string why = cbor::Decode(*entry.data, data); !why.empty()) return Malformed(name, "its data: " + why);
  if (data.type != cbor::Value::Type::kMap) return Malformed(name, "its data is not a map");
  struct Bytes {
    const char* key;
    std::optional<std::string_view> given;
    std::string* into;
  };
  std::string validityType;
  Bytes texts[] = {{"Value", entry.value, &out.value}, {"Validity", entry.validity, &out.validity}};
  for (Bytes& field : texts) {
    const cbor::Value* v = data.Member(field.key);
    if (v == nullptr || v->type != cbor::Value::Type::kBytes) return Malformed(name, std::string("its data holds no ") + field.key + " bytes");
    // The protobuf copy may be absent, and then the signed value stands alone. When it is there it
    // must agree, so a reader of either copy gets the same answer.
    if (field.given && *field.given != v->bytes) return Malformed(name, std::string(field.key) + " differs between its data and its protobuf");
    *field.into = v->bytes;
  }
  // ValidityType is checked below and not passed on, so it goes into a local rather than the
  // record.
  std::uint64_t type = 0;
  struct Number {
    const char* key;
    std::optional<std::uint64_t> given;
    std::uint64_t* into;
  } numbers[] = {{"ValidityType", entry.validityType, &type},
                 {"Sequence", entry.sequence, &out.sequence},
                 {"TTL", entry.ttl, &out.ttl}};
  for (Number& field : numbers) {
    const cbor::Value* v = data.Member(field.key);
    if (v == nullptr || v->type != cbor::Value::Type::kUnsigned) return Malformed(name, std::string("its data holds no ") + field.key + " number");
    if (field.given && *field.given != v->number) return Malformed(name, std::string(field.key) + " differs between its data and its protobuf");
    *field.into = v->number;
  }
  if (type != 0) return Malformed(name, "ValidityType " + std::to_string(type) + " (only 0, an end of life, is known)");
  return {};
}

int Digits(std::string_view text, std::size_t at, std::size_t count) {
  // Text that is too short gives -1 just as a non-digit does, which lets ParseRfc3339 use a valid
  // result as proof that the characters are there.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its very end. January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 makes the division
  // round down for negative years, so that yoe lies between 0 and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. The month becomes 0 for March up to 11 for February; adding
  // -3 to an unsigned value wraps round to the right result. From March on, five months have 153
  // days, so April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date the year becomes
  // 1969, era 4 and yoe 369; doy is 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Error ParseIpnsName(std::string_view text, IpnsName& out) {
  IpnsName name;
  name.text = text;
  if (Error err = NameHash(text, name.hash)) return err;
  // An identity hash is the encoded key itself, so the key can be checked now. For a sha2-256 name
  // the key is known only when a record brings it, and SigningKey then checks its type.
  if (name.hash.code == kIdentity) {
    PublicKey key;
    if (std::string why = DecodePublicKey(name.hash.digest, key); !why.empty()) return NotAName(text, why);
    if (key.type != kEd25519) return UnsupportedKey(ErrorKind::kInvalidArgument, key.type);
    if (key.data.size() != kEd25519KeySize) return NotAName(text, "its Ed25519 key is not 32 bytes");
    name.publicKey = name.hash.digest;
  } else if (name.hash.code != kSha2_256 || name.hash.digest.size() != 32) {
    return NotAName(text, "its hash is neither identity nor sha2-256");
  }
  out = std::move(name);
  return {};
}

// Wider than ParseIpnsName: an identity name passes with any key type and any key length, as long
// as its protobuf decodes. True therefore means that the text has the form of a key's name, not
// that its records can be verified.
bool IsIpnsKeyName(std::string_view text) {
  Multihash hash;
  if (NameHash(text, hash)) return false;
  PublicKey key;
  if (hash.code == kIdentity) return DecodePublicKey(hash.digest, key).empty();
  return hash.code == kSha2_256 && hash.digest.size() == 32;
}

Error CheckIpnsRecord(const IpnsName& name, std::string_view bytes, std::chrono::system_clock::time_point now,
                      IpnsRecord& out) {
  // The size is checked before any parsing, which bounds the work that a record can cause.
  if (bytes.size() > kMaxIpnsRecord) return Malformed(name, "larger than 10 KiB");
  Entry entry;
  if (std::string why = DecodeEntry(bytes, entry); !why.empty()) return Malformed(name, why);
  if (!entry.signatureV2) return Malformed(name, "it has no signatureV2");
  if (!entry.data) return Malformed(name, "it has no data");
  std::string key;
  if (Error err = SigningKey(name, entry, key)) return err;
  // The signature covers this prefix followed by the data field exactly as it was received, so the
  // bytes must not be decoded and encoded again first.
  std::string message(kSignaturePrefix);
  message += *entry.data;
  // Nothing in the data is decoded until the signature has been verified.
  if (!VerifyEd25519(key, *entry.signatureV2, message)) return NotSigned(name);
  IpnsRecord record;
  if (Error err = ReadData(name, entry, record)) return err;
  std::int64_t endSeconds = 0, endNanoseconds = 0;
  if (!ParseRfc3339(record.validity, endSeconds, endNanoseconds)) {
    return Malformed(name, "its Validity is not an RFC 3339 time");
  }
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t nowSeconds = since / 1000000000, nowNanoseconds = since % 1000000000;
  // The end itself no longer counts: a record whose Validity equals `now` to the nanosecond has
  // expired.
  if (endSeconds < nowSeconds || (endSeconds == nowSeconds && endNanoseconds <= nowNanoseconds)) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "the record for " + name.text + " expired at " + record.validity);
  }
  // Written last, so a failed check leaves the caller's record as it was.
  out = std::move(record);
  return {};
}

bool ParseRfc3339(std::string_view t, std::int64_t& seconds, std::int64_t& nanoseconds) {
  // The fixed part is 19 characters, "2024-05-06T07:08:09", and the numbers are read by position.
  // Separators are checked afterwards.
  const int year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  const int hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  // The order matters: second >= 0 shows that the text has at least 19 characters, and only then
  // are the separators indexed. The month is also in range before it is used as an index into
  // kDays. Second 60 passes here and is checked again once the offset is known.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':') {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < t.size() && t[at] == '.') {
    std::size_t digits = 0;
    // Digits after the ninth are read but dropped, so finer fractions are cut to a whole
    // nanosecond and not rounded.
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++digits) {
      if (digits < 9) fraction = fraction * 10 + (t[at] - '0');
    }
    if (digits == 0) return false;
    // Pads to nine digits: ".5" gives 5 and then 500000000.
    for (; digits < 9; ++digits) fraction *= 10;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    // A valid minute at + 4 shows that the colon's place at + 3 lies within the text.
    const int oh = Digits(t, at + 1, 2), om = Digits(t, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || t[at + 3] != ':') return false;
    // Seconds by which local time is ahead of UTC. "+02:00" gives 7200, which is subtracted below,
    // so 02:00:00+02:00 becomes midnight UTC.
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return false;
  }
  if (at != t.size()) return false;
  // A leap second comes only as the last second of a UTC day.
  if (second == 60 && ((hour * 3600 + minute * 60 - offset) % 86400 + 86400) % 86400 != 86340) return false;
  // A leap second gets the same number as the first second of the next day, since Unix time has no
  // value of its own for it.
  seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  nanoseconds = fraction;
  return true;
}

}  // namespace quillcast
