// Blocks kept while one CAR answer is walked, for a gateway that sends a
// block only the first time the DAG uses it (dups=n): where the DAG uses it
// again, it is read back from here. The blocks go to an unnamed file that
// vanishes when the store goes away, so memory holds only where each block
// lies (some 50 bytes a block) and nothing is left on disk, however the walk
// ends.
#ifndef QUILLCAST_BLOCK_STORE_H_
#define QUILLCAST_BLOCK_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fs.h"
#include "quillcast/error.h"

namespace quillcast {

class BlockStore {
 public:
  // The file is made on the first Keep, in `directory` (as the user knows
  // it, for messages).
  explicit BlockStore(std::string directory) : directory_(std::move(directory)) {}

  // Keeps `block` under the binary CID `cid`; a CID kept before is kept once.
  Error Keep(std::string_view cid, std::string_view block);

  bool Holds(std::string_view cid) const;

  // The block kept under `cid` (Holds must be true) into `block`. The bytes
  // come from a file: the caller checks them against the CID again.
  Error Read(std::string_view cid, std::string& block) const;

 private:
  struct Place {
    std::uint64_t offset = 0;  // of the CID's bytes, which the block follows
    std::uint32_t cidSize = 0;
    std::uint32_t blockSize = 0;
  };
  // Finds `cid` among the places under its key, reading the stored CID to
  // tell keys that collide apart.
  Error Find(std::string_view cid, const Place*& found) const;

  std::string directory_;
  fs::Fd file_;
  std::uint64_t size_ = 0;
  // By a 64-bit digest of the CID: the CID itself is in the file.
  std::unordered_multimap<std::uint64_t, Place> places_;
};

}  // namespace quillcast

#endif  // QUILLCAST_BLOCK_STORE_H_
