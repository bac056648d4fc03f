// dag-pb blocks: the PBNode/PBLink protobuf that UnixFS nodes are stored
// in, decoded strictly as go-codec-dagpb decodes it, so that one node has
// one encoding and a block that is not canonical is refused. A decoded node
// is read in place: its data and links are views into the block, so a leaf
// costs no copy and a block of 190,000 links no more memory than its own
// bytes.
#ifndef QUILLCAST_DAG_PB_H_
#define QUILLCAST_DAG_PB_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "quillcast/error.h"

namespace quillcast {

// One link, as it lies in the block: views into it.
struct PbLink {
  std::string_view hash;                 // one binary CID, whole (TakeCid takes all of it)
  std::optional<std::string_view> name;  // as stored: any bytes
  std::optional<std::uint64_t> tsize;
};

struct PbNode;

// The links of a decoded node, in the block's order: the bytes of its link
// fields, checked by DecodePbNode, read again one link at a time.
class PbLinks {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = PbLink;
    using difference_type = std::ptrdiff_t;
    using pointer = const PbLink*;
    using reference = const PbLink&;

    Iterator() = default;
    const PbLink& operator*() const { return link_; }
    const PbLink* operator->() const { return &link_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const {
      return atEnd_ == other.atEnd_ && (atEnd_ || rest_.data() == other.rest_.data());
    }

   private:
    friend class PbLinks;
    explicit Iterator(std::string_view fields) : rest_(fields), atEnd_(false) { ++*this; }
    std::string_view rest_;
    PbLink link_;
    bool atEnd_ = true;
  };

  PbLinks() = default;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const { return count_ == 0 ? Iterator() : Iterator(fields_); }
  Iterator end() const { return Iterator(); }

 private:
  friend Error DecodePbNode(std::string_view block, PbNode& out);
  std::string_view fields_;
  std::size_t count_ = 0;
};

struct PbNode {
  PbLinks links;
  std::optional<std::string_view> data;  // a view into the block
};

// Decodes a whole dag-pb block. In the bytes the links (field 2) come first,
// then at most one data field (field 1); inside a link Hash (1), Name (2),
// Tsize (3) in that order, each at most once, Hash required and exactly one
// binary CID. Every field's wire type is the one it is declared with
// (length-delimited, Tsize a varint); varints are minimal and below 2^63.
// Unknown fields, duplicates, fields out of order, truncated or overlong
// lengths all fail with kBrokenAnswer "dag-pb: <what>". `out` views `block`,
// which must outlive it; it is unspecified after a failure.
Error DecodePbNode(std::string_view block, PbNode& out);

}  // namespace quillcast

#endif  // QUILLCAST_DAG_PB_H_
