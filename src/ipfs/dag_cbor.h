// DAG-CBOR, the strict subset of CBOR that IPLD writes: one encoding for
// every value, so that signed bytes have a single meaning.
#ifndef QUILLCAST_DAG_CBOR_H_
#define QUILLCAST_DAG_CBOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillcast::cbor {

struct Value {
  enum class Type { kUnsigned, kNegative, kBytes, kText, kArray, kMap, kLink, kFalse, kTrue, kNull, kFloat };
  Type type = Type::kNull;
  std::uint64_t number = 0;  // kUnsigned: the value; kNegative: -1 - the value
  double real = 0;           // kFloat
  std::string bytes;         // kBytes, kText (UTF-8), kLink (the binary CID, without the 0x00 prefix)
  std::vector<Value> items;  // kArray: the items; kMap: the values, in the order written
  std::vector<std::string> keys;  // kMap: the key of each of `items`

  // The member named `key` of a map, or null.
  const Value* Member(std::string_view key) const;
};

// The deepest nesting of arrays and maps taken.
inline constexpr std::size_t kMaxDepth = 64;

// Decodes `in` as exactly one DAG-CBOR value. Empty on success; otherwise
// why not, in a few words: anything cut off or left over after the value,
// an integer, length or float not in its shortest form, an indefinite
// length, a map key that is not text, keys out of DAG-CBOR's order (shorter
// first, then bytewise) or given twice, a tag other than 42 (a CID link,
// whose bytes start with 0x00), a simple value other than false, true and
// null, a float that is not 64 bits or is NaN or infinite, text that is not
// UTF-8, nesting deeper than kMaxDepth. `out` is unspecified after a failure.
std::string Decode(std::string_view in, Value& out);

}  // namespace quillcast::cbor

#endif  // QUILLCAST_DAG_CBOR_H_
