// Progress reports of a running transfer, for a caller that shows them.
#ifndef QUILLCAST_PROGRESS_H_
#define QUILLCAST_PROGRESS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillcast {

// Which transfer a progress report is about.
enum class Transfer {
  kDownload,  // the pad's export, from the pad server
  kUpload,    // the local copy, to the node
  kRetrieve,  // the node's answer to a get
  kPin,       // the wait for a pinning service to pin (no bytes move)
};

// What a transfer waited for when it was last reported.
enum class WaitingFor {
  kPeer,  // the peer: its answer to come, or room to send
  kDisk,  // quillcast's own writing of what came (the retrieval's files)
};

struct Progress {
  Transfer transfer = Transfer::kDownload;
  std::uint64_t done = 0;                 // bytes moved so far in this transfer
  std::optional<std::uint64_t> expected;  // the total, when it is known
  bool finished = false;                  // the transfer is over, whatever its outcome
  // kDisk while a retrieval receives nothing because its files are being
  // written more slowly than the node sends them.
  WaitingFor waitingFor = WaitingFor::kPeer;
  // kPin: the service's host and the request's status as it last said it
  // ("queued", "pinning").
  std::string pinService{};
  std::string pinStatus{};
};

// Called on the thread that called Add or Get: once when a transfer begins,
// whenever bytes have moved, and at least every 250 ms while a transfer
// waits (for its peer or for its own writing), so a caller can tell a stall
// from progress, and who stalls; then once with
// `finished` set when it is over, before the operation prints anything or
// returns, so a caller that draws progress can clear it first. The download
// counts the bytes received (before gzip is undone) against Content-Length;
// the upload counts the local copy's bytes sent against its size; the
// retrieval counts the files' data as it is unpacked against the node's
// X-Content-Length (Kubo sends it; it counts that data, not the archive's),
// and without it the bytes received, against a Content-Length only if the
// node sends one (nodes stream archives without). The library itself
// never writes progress. The callback must be quick and must not call Add or
// Get.
using ProgressFn = std::function<void(const Progress&)>;

// A byte count as a progress line and the library's messages write it, in
// binary units: "512 B", "3.2 KiB", "3.2 MiB", "1.0 GiB". One decimal from
// KiB up; a count that would round to 1024.0 of a unit is shown in the next
// one; GiB is the largest ("5120.0 GiB").
std::string ByteCount(std::uint64_t count);

}  // namespace quillcast

#endif  // QUILLCAST_PROGRESS_H_
