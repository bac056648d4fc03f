// Hashing a file's leaves on a thread of its own while the stream goes on:
// on the receiving thread, hashing 256 MiB costs about a fifth of the time
// the CAR takes to arrive. A leaf's bytes may be handed on before its check
// is done, as long as nothing made of them counts until Settle has said that
// every block handed in checked out.
#ifndef QUILLCAST_BLOCK_CHECKER_H_
#define QUILLCAST_BLOCK_CHECKER_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "ipfs/cid.h"

namespace quillcast {

class BlockChecker {
 public:
  // Copies in flight at most, and the largest block taken.
  static constexpr std::size_t kSlots = 2;
  static constexpr std::size_t kLargest = 264 * 1024;
  // Where a block is hashed costs least, as measured on loopback (1 GiB in
  // leaves of 256 KiB, wall time): blocks below kSmallest cost less to hash
  // than to hand over; larger ones are worth handing over only when this
  // process may run on more than two processors (four: 1.17 s hashed on
  // the receiving thread, 0.97 s handed over), for on two the hashing
  // thread takes its time from the receiving and writing ones and the
  // copies are extra work (1.16 s against 1.40 s; at 64 MiB 83 against
  // 100 ms).
  static constexpr std::size_t kSmallest = 16 * 1024;
  static bool HandOverPays();

  BlockChecker() = default;
  ~BlockChecker();
  BlockChecker(const BlockChecker&) = delete;
  BlockChecker& operator=(const BlockChecker&) = delete;

  // Takes a copy of `block` (at most kLargest bytes) to be checked against
  // `cid` (whose hash function CheckHashFunction accepted), waiting while
  // kSlots copies are in flight, and gives the copy: valid until the next
  // Take. False when the thread cannot start: the caller checks the block
  // itself.
  bool Take(const Cid& cid, std::string_view block, std::string_view& copy);

  // Waits until every block taken is checked; the CID of the first, in the
  // order taken, whose bytes did not hash to it. Blocks taken after a
  // failure are not checked.
  std::optional<Cid> Settle();

 private:
  struct Slot {
    Cid cid;
    std::string bytes;
    bool queued = false;  // taken and not yet checked
    bool held = false;    // still the caller's to read
    bool free() const { return !queued && !held; }
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> queue_;  // slots to check, in the order taken
  std::size_t held_ = SIZE_MAX;    // the slot the caller still reads
  bool checking_ = false;           // the thread is hashing a slot
  std::optional<Cid> failed_;
  bool stop_ = false;
  bool started_ = false;
  bool cannotStart_ = false;
  Thread thread_;
};

}  // namespace quillcast

#endif  // QUILLCAST_BLOCK_CHECKER_H_
