// dag-pb blocks: the PBNode/PBLink protobuf that UnixFS nodes are stored
// in, decoded strictly as go-codec-dagpb decodes it, so that one node has
// one encoding and a block that is not canonical is refused.
#ifndef QUILLCAST_DAG_PB_H_
#define QUILLCAST_DAG_PB_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipfs/cid.h"
#include "quillcast/error.h"

namespace quillcast {

struct PbLink {
  Cid hash;
  std::optional<std::string> name;  // as stored: any bytes
  std::optional<std::uint64_t> tsize;
};

struct PbNode {
  std::vector<PbLink> links;  // in the block's order
  std::optional<std::string> data;
};

// Decodes a whole dag-pb block. In the bytes the links (field 2) come first,
// then at most one data field (field 1); inside a link Hash (1), Name (2),
// Tsize (3) in that order, each at most once, Hash required and exactly one
// binary CID. Every field's wire type is the one it is declared with
// (length-delimited, Tsize a varint); varints are minimal and below 2^63.
// Unknown fields, duplicates, fields out of order, truncated or overlong
// lengths all fail with kBrokenAnswer "dag-pb: <what>". `out` is
// unspecified after a failure.
Error DecodePbNode(std::string_view block, PbNode& out);

}  // namespace quillcast

#endif  // QUILLCAST_DAG_PB_H_
