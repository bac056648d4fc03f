// The UnixFS Data message that a dag-pb node's data field carries: what the
// node is (file, directory, symlink, HAMT shard ...) and, for files, the
// sizes that its links' content must add up to.
#ifndef QUILLCAST_UNIXFS_H_
#define QUILLCAST_UNIXFS_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "quillcast/error.h"

namespace quillcast {

enum class UnixfsType : std::uint64_t {
  kRaw = 0,
  kDirectory = 1,
  kFile = 2,
  kMetadata = 3,
  kSymlink = 4,
  kHamtShard = 5,
};

struct UnixfsData;

// A file node's blocksizes, in order: the bytes of its blocksizes fields,
// checked by DecodeUnixfsData, read again one size at a time (a node of
// 190,000 links keeps them in its block, not in a list beside it).
class Blocksizes {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = const std::uint64_t&;

    Iterator() = default;
    const std::uint64_t& operator*() const { return size_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return left_ == other.left_; }

   private:
    friend class Blocksizes;
    Iterator(std::string_view fields, std::size_t count) : fields_(fields), left_(count + 1) { ++*this; }
    std::string_view fields_;  // the fields after the one being read
    std::string_view packed_;  // what is left of a packed field
    std::uint64_t size_ = 0;
    std::size_t left_ = 0;  // sizes from this one on, 0 at the end
  };

  Blocksizes() = default;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const { return Iterator(fields_, count_); }
  Iterator end() const { return Iterator(); }

 private:
  friend Error DecodeUnixfsData(std::string_view bytes, UnixfsData& out);
  std::string_view fields_;
  std::size_t count_ = 0;
};

struct UnixfsData {
  UnixfsType type = UnixfsType::kRaw;
  std::optional<std::string_view> data;  // a view into the bytes decoded
  std::optional<std::uint64_t> filesize;
  Blocksizes blocksizes;
  std::optional<std::uint64_t> hashType;
  std::optional<std::uint64_t> fanout;
};

// Decodes the message: Type 1 (required, one of UnixfsType), Data 2,
// filesize 3, blocksizes 4 (repeated, each occurrence packed or not, as
// protobuf allows), hashType 5, fanout 6, mode 7 and mtime 8 (checked for
// form, then dropped: retrieval ignores them). Strict as DecodePbNode is:
// fields in ascending order, the non-repeated ones at most once, wire types
// exact, minimal varints, unknown fields and truncated lengths fail with
// kBrokenAnswer "unixfs: <what>". Whether the fields suit the type (a
// fanout on a file ...) is the caller's question. `out` views `bytes`, which
// must outlive it; it is unspecified after a failure.
Error DecodeUnixfsData(std::string_view bytes, UnixfsData& out);

}  // namespace quillcast

#endif  // QUILLCAST_UNIXFS_H_
