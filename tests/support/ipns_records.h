// IPNS records made by a test with keys of its own (Ed25519 from
// libcrypto), written field by field so that a test can break any one of
// them: the protobuf IpnsEntry, its DAG-CBOR data, the signature.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipfs/multibase.h"

namespace quillcast::testing {

// CBOR's head: major type and argument, in `width` bytes of argument (0:
// the shortest form).
inline std::string CborHead(unsigned major, std::uint64_t n, int width = 0) {
  if (width == 0) width = n < 24 ? -1 : n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8;
  std::string out;
  if (width < 0) return std::string(1, static_cast<char>(major << 5 | n));
  const int info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
  out += static_cast<char>(major << 5 | info);
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i) & 0xFF);
  return out;
}
inline std::string CborBytes(std::string_view b) { return CborHead(2, b.size()) + std::string(b); }
inline std::string CborText(std::string_view t) { return CborHead(3, t.size()) + std::string(t); }

// A protobuf field: varint (wire type 0) or bytes (wire type 2).
inline std::string Varint(std::uint64_t v) {
  std::string out;
  do {
    out += static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
  return out;
}
inline std::string PbVarint(int field, std::uint64_t v) { return Varint(field << 3) + Varint(v); }
inline std::string PbBytes(int field, std::string_view b) { return Varint(field << 3 | 2) + Varint(b.size()) + std::string(b); }

// Base36 lower case, as "k51..." names are written.
inline std::string Base36(std::string_view bytes) {
  std::vector<unsigned char> number(bytes.begin(), bytes.end());
  std::string digits;
  std::size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == 0) ++zeros;
  for (std::size_t start = zeros; start < number.size();) {
    unsigned rest = 0;
    for (std::size_t i = start; i < number.size(); ++i) {
      unsigned value = rest * 256 + number[i];
      number[i] = static_cast<unsigned char>(value / 36);
      rest = value % 36;
    }
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[rest];
    while (start < number.size() && number[start] == 0) ++start;
  }
  digits.append(zeros, '0');
  return std::string(digits.rbegin(), digits.rend());
}

// libp2p's PublicKey protobuf for a key of `type` (0 RSA, 1 Ed25519, 2 Secp256k1).
inline std::string PublicKeyProto(std::uint64_t type, std::string_view data) {
  return PbVarint(1, type) + PbBytes(2, data);
}

// A name for the key `proto`: "k51..." with the key inlined (identity
// multihash), or with `hashed` its sha2-256 (as an RSA key's name is).
inline std::string NameOf(std::string_view proto, bool hashed = false) {
  std::string multihash;
  if (hashed) {
    unsigned char digest[32];
    EVP_Digest(proto.data(), proto.size(), digest, nullptr, EVP_sha256(), nullptr);
    multihash = std::string("\x12\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32);
  } else {
    multihash = std::string(1, '\0') + Varint(proto.size()) + std::string(proto);
  }
  return "k" + Base36(std::string("\x01\x72", 2) + multihash);
}

class Ed25519Key {
 public:
  Ed25519Key() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
      throw std::runtime_error("no Ed25519 key");
    }
    key_.reset(made);
  }

  std::string Proto() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
    return PublicKeyProto(1, std::string(reinterpret_cast<char*>(raw), size));
  }
  std::string Name() const { return NameOf(Proto()); }

  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return std::string(reinterpret_cast<char*>(signature), size);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// A record's fields, each of which a test may change before Record() writes it.
struct RecordFields {
  std::string value;
  std::string validity = "2999-01-01T00:00:00.000000000Z";
  std::uint64_t validityType = 0, sequence = 1, ttl = 300000000000;
  // The data as the key signs it; empty: the DAG-CBOR map of the fields above.
  std::string data;
  std::optional<std::string> protobufValue;  // field 1; unset: the value itself
  std::optional<std::string> pubKey;         // field 7; unset: none
  bool flipSignature = false;
};

inline std::string RecordData(const RecordFields& f) {
  // DAG-CBOR's order: TTL, Value, Sequence, Validity, ValidityType.
  return CborHead(5, 5) + CborText("TTL") + CborHead(0, f.ttl) + CborText("Value") + CborBytes(f.value) +
         CborText("Sequence") + CborHead(0, f.sequence) + CborText("Validity") + CborBytes(f.validity) +
         CborText("ValidityType") + CborHead(0, f.validityType);
}

inline std::string Record(const Ed25519Key& signer, const RecordFields& f) {
  const std::string data = f.data.empty() ? RecordData(f) : f.data;
  std::string signature = signer.Sign("ipns-signature:" + data);
  if (f.flipSignature) signature[5] ^= 1;
  std::string out = PbBytes(1, f.protobufValue.value_or(f.value)) + PbVarint(3, f.validityType) +
                    PbBytes(4, f.validity) + PbVarint(5, f.sequence) + PbVarint(6, f.ttl);
  if (f.pubKey) out += PbBytes(7, *f.pubKey);
  return out + PbBytes(8, signature) + PbBytes(9, data);
}

}  // namespace quillcast::testing
