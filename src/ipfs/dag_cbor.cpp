/*
 * Decodes one DAG-CBOR value by recursive descent and refuses input that is not in the canonical
 * encoding. Decode starts a Reader at depth 0; Read takes a head (major type and argument) and
 * either fills the value itself or passes the argument to the reader for arrays, maps, links or
 * simple values, which call Read again for what they contain. All of them consume the same view,
 * so the order of calls is the order of the bytes. A reason in words travels back up unchanged at
 * the first failure, and an empty string means success.
 */
#include "ipfs/dag_cbor.h"

#include <cmath>
#include <cstring>

#include "base/text.h"

namespace quillcast::cbor {

namespace {

enum Major : unsigned { kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5, kTag = 6, kSimple = 7 };

constexpr std::uint64_t kCidTag = 42;

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0, least = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // `least` is the smallest code point that needs this many bytes. The bytes C0 80 decode to
      // 0, which is below 0x80, so they are refused as overlong.
      length = 2, point = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, point = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, point = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// DAG-CBOR's order of map keys: the shorter first, then bytewise.
bool KeyBefore(std::string_view a, std::string_view b) {
  // "b" comes before "aa" because length decides first; equal lengths are compared as unsigned
  // bytes.
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Takes one value, with everything nested in it, from the front of in_. Arrays and maps append
  // to `out` without clearing it, so the caller must pass a fresh Value. The depth is that of the
  // value being read, 0 at the top.
  std::string Read(Value& out, std::size_t depth) {
    unsigned major = 0;
    std::uint64_t argument = 0;
    bool isFloat = false;
    if (std::string why = Head(major, argument, isFloat); !why.empty()) return why;
    switch (major) {
      case kUnsigned:
      case kNegative:
        out.type = major == kUnsigned ? Value::Type::kUnsigned : Value::Type::kNegative;
        // The argument is stored as it is for both signs: -5 is written with argument 4, so number
        // is 4. This keeps the whole 64-bit range without overflow.
        out.number = argument;
        return {};
      case kBytes:
      case kText:
        if (argument > in_.size()) return "a string runs past the end";
        out.type = major == kBytes ? Value::Type::kBytes : Value::Type::kText;
        out.bytes.assign(in_.substr(0, argument));
        in_.remove_prefix(argument);
        if (major == kText && !IsUtf8(out.bytes)) return "a text string is not UTF-8";
        return {};
      case kArray:
        return ReadArray(argument, out, depth);
      case kMap:
        return ReadMap(argument, out, depth);
      case kTag:
        return ReadLink(argument, out, depth);
      default:
        return ReadSimple(argument, isFloat, out);
    }
  }

  bool AtEnd() const { return in_.empty(); }

 private:
  // The initial byte and its argument, which must be in its shortest form.
  std::string Head(unsigned& major, std::uint64_t& argument, bool& isFloat) {
    if (in_.empty()) return "the data is cut off";
    const auto initial = static_cast<unsigned char>(in_.front());
    in_.remove_prefix(1);
    // The top three bits are the major type and the low five the argument or its size. 0x63 gives
    // major 3 and argument 3, a text of three bytes; 0x19 gives major 0 and info 25, an integer in
    // the next two bytes.
    major = initial >> 5;
    const unsigned info = initial & 31;
    if (info < 24) {
      argument = info;
      return {};
    }
    if (info > 27) return info == 31 ? "an indefinite length" : "a reserved initial byte";
    const std::size_t size = std::size_t{1} << (info - 24);
    if (in_.size() < size) return "the data is cut off";
    argument = 0;
    for (std::size_t i = 0; i < size; ++i) argument = (argument << 8) | static_cast<unsigned char>(in_[i]);
    in_.remove_prefix(size);
    if (major == kSimple && info != 27) return info == 24 ? "a simple value other than false, true and null" : "a float that is not 64 bits";
    isFloat = major == kSimple;
    if (isFloat) return {};
    // The smallest argument that needs this size. The bytes 18 17 hold 23, which fits in the
    // initial byte, so they are refused; 18 18 holds 24 and passes. Floats have returned already,
    // since their argument is a bit pattern and not a count.
    const std::uint64_t least = size == 1 ? 24 : size == 2 ? 0x100 : size == 4 ? 0x10000 : 0x100000000;
    if (argument < least) return "an integer or length not in its shortest form";
    return {};
  }

  std::string ReadArray(std::uint64_t count, Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) return "nested too deeply";
    // An item takes at least one byte, so a larger count can be refused before any item is read.
    if (count > in_.size()) return "an array runs past the end";
    out.type = Value::Type::kArray;
    // Grown item by item, so that a count the input cannot fill costs nothing.
    for (std::uint64_t i = 0; i < count; ++i) {
      out.items.emplace_back();
      if (std::string why = Read(out.items.back(), depth + 1); !why.empty()) return why;
    }
    return {};
  }

  std::string ReadMap(std::uint64_t count, Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) return "nested too deeply";
    // An entry takes at least two bytes, one for the key and one for the value. Halving the size,
    // rather than doubling the count, cannot overflow.
    if (count > in_.size() / 2) return "a map runs past the end";
    out.type = Value::Type::kMap;
    for (std::uint64_t i = 0; i < count; ++i) {
      Value key;
      if (std::string why = Read(key, depth + 1); !why.empty()) return why;
      if (key.type != Value::Type::kText) return "a map key is not a text string";
      if (!out.keys.empty()) {
        // Comparing with the previous key is enough to find duplicates: a repeat of an earlier key
        // would be out of order. The reference is finished with before the push_back below, which
        // may move the strings.
        const std::string& last = out.keys.back();
        if (last == key.bytes) return "the map key " + DoubleQuoted(key.bytes) + " is given twice";
        if (!KeyBefore(last, key.bytes)) return "the map's keys are not in order";
      }
      out.keys.push_back(std::move(key.bytes));
      out.items.emplace_back();
      if (std::string why = Read(out.items.back(), depth + 1); !why.empty()) return why;
    }
    return {};
  }

  std::string ReadLink(std::uint64_t tag, Value& out, std::size_t depth) {
    if (tag != kCidTag) return "tag " + std::to_string(tag) + " (only 42, a link, is taken)";
    // A link counts as a level of nesting, so a chain of tags inside tags is bounded like arrays
    // and maps are.
    if (depth >= kMaxDepth) return "nested too deeply";
    Value inner;
    if (std::string why = Read(inner, depth + 1); !why.empty()) return why;
    if (inner.type != Value::Type::kBytes || inner.bytes.empty() || inner.bytes.front() != '\0') {
      return "a link is not bytes starting with 0x00";
    }
    out.type = Value::Type::kLink;
    out.bytes = inner.bytes.substr(1);
    return {};
  }

  static std::string ReadSimple(std::uint64_t argument, bool isFloat, Value& out) {
    if (isFloat) {
      double real = 0;
      // Head has already assembled the big-endian bytes into an integer, so copying its bits gives
      // the double on any host that uses IEEE 754.
      std::memcpy(&real, &argument, sizeof real);
      if (!std::isfinite(real)) return "a float that is NaN or infinite";
      out.type = Value::Type::kFloat;
      out.real = real;
      return {};
    }
    switch (argument) {
      case 20:
        out.type = Value::Type::kFalse;
        return {};
      case 21:
        out.type = Value::Type::kTrue;
        return {};
      case 22:
        out.type = Value::Type::kNull;
        return {};
    }
    return "the simple value " + std::to_string(argument) + " (only false, true and null are taken)";
  }

  std::string_view in_;
};

}  // namespace

const Value* Value::Member(std::string_view key) const {
  if (type != Type::kMap) return nullptr;
  // keys and items run in parallel, so the index of the key is the index of its value. The pointer
  // lasts as long as the map's items are not changed.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

std::string Decode(std::string_view in, Value& out) {
  Reader reader(in);
  if (std::string why = reader.Read(out, 0); !why.empty()) return why;
  if (!reader.AtEnd()) return "bytes follow the value";
  return {};
}

}  // namespace quillcast::cbor
