// The IPNS record decoder and its DAG-CBOR reader. Byte 0 chooses:
//   0: the rest is DAG-CBOR. Checked: whatever is taken is its one
//      encoding, so writing the decoded value again gives the input back.
//   1: the rest is the data of a record that the target signs with a key
//      of its own and wraps in a protobuf, so the checks behind the
//      signature are reached; the record must be taken or refused with
//      one of the record messages, and a taken one must hold the fields.
//   else: the rest is a whole record sent for that key's name, checked as
//      it is (nearly always refused by the signature, after the protobuf).
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ipfs/dag_cbor.h"
#include "ipfs/ipns_record.h"
#include "ipfs/multibase.h"

namespace {

using quillcast::cbor::Value;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string Head(unsigned major, std::uint64_t n) {
  std::string out;
  if (n < 24) return std::string(1, static_cast<char>(major << 5 | n));
  const int width = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000 ? 4 : 8;
  out += static_cast<char>(major << 5 | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i) & 0xFF);
  return out;
}

std::string Encode(const Value& v) {
  switch (v.type) {
    case Value::Type::kUnsigned: return Head(0, v.number);
    case Value::Type::kNegative: return Head(1, v.number);
    case Value::Type::kBytes: return Head(2, v.bytes.size()) + v.bytes;
    case Value::Type::kText: return Head(3, v.bytes.size()) + v.bytes;
    case Value::Type::kArray: {
      std::string out = Head(4, v.items.size());
      for (const Value& item : v.items) out += Encode(item);
      return out;
    }
    case Value::Type::kMap: {
      std::string out = Head(5, v.items.size());
      for (std::size_t i = 0; i < v.items.size(); ++i) out += Head(3, v.keys[i].size()) + v.keys[i] + Encode(v.items[i]);
      return out;
    }
    case Value::Type::kLink: return "\xd8\x2a" + Head(2, v.bytes.size() + 1) + std::string(1, '\0') + v.bytes;
    case Value::Type::kFalse: return "\xf4";
    case Value::Type::kTrue: return "\xf5";
    case Value::Type::kNull: return "\xf6";
    case Value::Type::kFloat: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v.real, sizeof bits);
      std::string out = "\xfb";
      for (int i = 7; i >= 0; --i) out += static_cast<char>(bits >> (8 * i) & 0xFF);
      return out;
    }
  }
  return {};
}

std::string Field(int number, std::string_view bytes) {
  std::string out(1, static_cast<char>(number << 3 | 2));
  for (std::uint64_t n = bytes.size(); ; n >>= 7) {
    out += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  return out + std::string(bytes);
}

struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  std::string name;

  Key() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey.get(), raw, &size);
    const std::string proto = std::string("\x08\x01\x12\x20", 4) + std::string(reinterpret_cast<char*>(raw), 32);
    name = "b" + quillcast::EncodeBase32Lower(std::string("\x01\x72\x00\x24", 4) + proto);
  }

  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return std::string(reinterpret_cast<char*>(signature), size);
  }
};

void CheckRecord(const quillcast::IpnsName& name, const std::string& record) {
  quillcast::IpnsRecord out;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  quillcast::Error err = quillcast::CheckIpnsRecord(name, record, now, out);
  if (!err) {
    if (record.size() > quillcast::kMaxIpnsRecord) Fail("a record over the limit was taken");
    std::int64_t seconds = 0, nanoseconds = 0;
    if (!quillcast::ParseRfc3339(out.validity, seconds, nanoseconds) || seconds < 1700000000) {
      Fail("a record without a future Validity was taken");
    }
    return;
  }
  const std::string& m = err.message;
  const std::string prefix = "the record for " + name.text + " ";
  if (!m.starts_with(prefix + "is malformed: ") && m != prefix + "is not signed by its key" &&
      !m.starts_with(prefix + "expired at ") && !m.starts_with("unsupported key type ")) {
    std::fprintf(stderr, "message: %s\n", m.c_str());
    Fail("a refusal in no known words");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Key key;
  static const quillcast::IpnsName name = [] {
    quillcast::IpnsName parsed;
    if (quillcast::ParseIpnsName(key.name, parsed)) Fail("the target's own name is refused");
    return parsed;
  }();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: {
      Value value;
      if (quillcast::cbor::Decode(rest, value).empty() && Encode(value) != rest) Fail("taken DAG-CBOR is not its own encoding");
      break;
    }
    case 1:
      CheckRecord(name, Field(8, key.Sign("ipns-signature:" + rest)) + Field(9, rest));
      break;
    default:
      CheckRecord(name, rest);
  }
  return 0;
}
