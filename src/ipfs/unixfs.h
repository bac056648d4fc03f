// The UnixFS Data message that a dag-pb node's data field carries: what the
// node is (file, directory, symlink, HAMT shard ...) and, for files, the
// sizes that its links' content must add up to.
#ifndef QUILLCAST_UNIXFS_H_
#define QUILLCAST_UNIXFS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct UnixfsData {
  UnixfsType type = UnixfsType::kRaw;
  std::optional<std::string> data;
  std::optional<std::uint64_t> filesize;
  std::vector<std::uint64_t> blocksizes;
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
// fanout on a file ...) is the caller's question. `out` is unspecified after
// a failure.
Error DecodeUnixfsData(std::string_view bytes, UnixfsData& out);

}  // namespace quillcast

#endif  // QUILLCAST_UNIXFS_H_
