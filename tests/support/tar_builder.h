// Test helpers: a tar writer that can also write malformed headers on
// purpose, and byte sources for the reader.
#ifndef QUILLCAST_TESTS_TAR_BUILDER_H_
#define QUILLCAST_TESTS_TAR_BUILDER_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/stream.h"

namespace quillcast::testing {

// One header as the writer lays it out; `tweak` may change any byte before
// the checksum is computed, `damage` after.
struct Header {
  explicit Header(std::string n) : name(std::move(n)) {}
  Header& Type(char t) { type = t; return *this; }
  Header& Linkname(std::string l) { linkname = std::move(l); return *this; }
  Header& Size(std::uint64_t s) { size = s; return *this; }
  Header& Magic(std::string m) { magic = std::move(m); return *this; }
  Header& Prefix(std::string p) { prefix = std::move(p); return *this; }
  Header& Tweak(std::function<void(char*)> f) { tweak = std::move(f); return *this; }
  Header& Damage(std::function<void(char*)> f) { damage = std::move(f); return *this; }

  std::string name;
  char type = '0';
  std::string linkname;
  // Add with data overwrites this; Add without data writes it as set, so a header can claim bytes
  // that do not follow.
  std::uint64_t size = 0;
  // The literal is split because "\000" would be read as one octal escape. The explicit length 8
  // keeps the NUL that would otherwise end the string.
  std::string magic = std::string("ustar\0" "00", 8);
  std::string prefix;
  std::function<void(char*)> tweak;
  std::function<void(char*)> damage;
};

// Fills the field with len - 1 zero-padded digits and a NUL: 0644 in 8 bytes becomes "0000644". A
// value with more digits loses its last ones, so the 12-byte size field holds at most 8589934591.
inline void PutOctal(char* field, std::size_t len, std::uint64_t value) {
  std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(value));
}

// Strings longer than their field are cut without notice; one of exactly the field's length leaves
// no NUL behind it.
inline std::string HeaderBlock(const Header& h) {
  std::string block(512, '\0');
  char* b = block.data();
  std::memcpy(b, h.name.data(), std::min<std::size_t>(h.name.size(), 100));
  PutOctal(b + 100, 8, 0644);
  PutOctal(b + 108, 8, 1000);
  PutOctal(b + 116, 8, 1000);
  PutOctal(b + 124, 12, h.size);
  PutOctal(b + 136, 12, 1700000000);
  b[156] = h.type;
  std::memcpy(b + 157, h.linkname.data(), std::min<std::size_t>(h.linkname.size(), 100));
  std::memcpy(b + 257, h.magic.data(), std::min<std::size_t>(h.magic.size(), 8));
  std::memcpy(b + 345, h.prefix.data(), std::min<std::size_t>(h.prefix.size(), 155));
  if (h.tweak) h.tweak(b);
  // The checksum is taken with its own field read as eight spaces, so they must be in place before
  // the sum. It cannot exceed 512 * 255 = 130560, octal 377000, which fits the six digits.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(b + 148, 8, "%06o", sum);  // six digits, NUL, space
  b[155] = ' ';
  if (h.damage) h.damage(b);
  return block;
}

// Collects an archive in one string through chained calls. Order and completeness are left to the
// caller, so broken archives can be built too.
class TarBuilder {
 public:
  TarBuilder& Add(Header h, std::string_view data) {
    h.size = data.size();
    return Raw(HeaderBlock(h)).Data(data);
  }
  TarBuilder& Add(Header h) { return Raw(HeaderBlock(h)); }
  TarBuilder& File(std::string name, std::string_view content) { return Add(Header(std::move(name)), content); }
  TarBuilder& Dir(std::string name) { return Add(Header(std::move(name)).Type('5')); }
  TarBuilder& Symlink(std::string name, std::string target) {
    return Add(Header(std::move(name)).Type('2').Linkname(std::move(target)));
  }
  TarBuilder& Entry(char type, std::string name, std::string linkname = "") {
    return Add(Header(std::move(name)).Type(type).Linkname(std::move(linkname)));
  }
  // A PAX 'x' header holding `records` as given (lengths already in them).
  TarBuilder& PaxRaw(std::string_view records) { return Add(Header("PaxHeader").Type('x'), records); }
  TarBuilder& Pax(const std::vector<std::pair<std::string, std::string>>& records) {
    std::string out;
    for (const auto& [key, value] : records) out += Record(key, value);
    return PaxRaw(out);
  }
  // The name is stored as data with a closing NUL, which the header's size counts.
  TarBuilder& GnuLong(char type, std::string_view name) {
    std::string data(name);
    data += '\0';
    return Add(Header("././@LongLink").Type(type).Magic(std::string("ustar  \0", 8)), data);
  }
  // Pads with zeros to the next 512-byte boundary: 513 bytes get 511 more, while 512 or none get
  // nothing.
  TarBuilder& Data(std::string_view data) {
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& Raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }
  // Two zero blocks of 512 bytes. Nothing adds them by itself, so an archive without this call has
  // no end marker.
  TarBuilder& End() { return Raw(std::string(1024, '\0')); }
  const std::string& str() const { return out_; }

  // The length counts its own digits, so it is searched upwards from one digit. For path=ab the
  // body is 9: 10 fails because 2 + 9 is 11, and 11 fits, giving "11 path=ab" and a line feed.
  static std::string Record(const std::string& key, const std::string& value) {
    const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + key + "=" + value + "\n";
  }

 private:
  std::string out_;
};

}  // namespace quillcast::testing

#endif  // QUILLCAST_TESTS_TAR_BUILDER_H_
