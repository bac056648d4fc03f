// The retrieval pipeline: a tar stream is received and parsed on the calling
// thread while a worker thread of its own does the file-system work, the two
// joined by a bounded queue of buffers. Receiving then hides behind writing
// instead of adding to it, and memory stays flat whatever the stream holds.
#ifndef QUILLCAST_PIPELINE_H_
#define QUILLCAST_PIPELINE_H_

#include <cstddef>
#include <functional>
#include <span>

#include "quillcast/quillcast.h"
#include "stream.h"
#include "tar_reader.h"

namespace quillcast::pipeline {

// Member data travels in pieces of this size: the reader is never asked for
// more at a time, and every piece but a member's last starts at a multiple
// of it within the member's data.
inline constexpr std::size_t kPiece = 4096;

class Queue;
struct Slot;

struct Options {
  // The queue: `buffers` buffers of `bufferSize` bytes of member data each
  // (a multiple of kPiece), allocated once for the whole run.
  std::size_t buffers = 8;
  std::size_t bufferSize = 64 * 1024;
  // Returns a failure once the work is to stop at once (Ctrl-C), an empty
  // error until then. Called on both threads; may be left empty.
  std::function<Error()> interruption;
};

// The worker's end of the queue. Its two calls mean what tar::Reader's mean,
// and they yield exactly what the reader yielded, in the same order: every
// member with its data, the clean end, or the reader's failure at the place
// in the stream where it struck (a damaged header, a stream cut off inside a
// member, an interrupted transfer). After the end or a failure every further
// call repeats it.
class Members {
 public:
  // As tar::Reader::Next: moves to the next member, passing over what was
  // left unread of the current one.
  Error Next(tar::Entry& entry, bool& end);

  // As tar::Reader::ReadData: at most buf.size() bytes of the current
  // member's data, and never past the end of a piece, so a caller that
  // reads into kPiece-sized buffers gets each piece whole in one call.
  // 0 without error: the member's data is done.
  ReadResult ReadData(std::span<char> buf);

 private:
  friend Error Run(tar::Reader&, const std::function<Error(Members&)>&, const Options&);
  explicit Members(Queue* queue, tar::Reader* direct) : queue_(queue), direct_(direct) {}
  bool Advance();

  Queue* queue_;
  tar::Reader* direct_;  // when no worker thread could start: read in place
  const Slot* current_ = nullptr;
  std::size_t offset_ = 0;
  bool ended_ = false;
  Error failed_;
};

// Calls `apply` on a worker thread of its own, fed through Members with what
// `reader` yields, while this thread pulls the stream through `reader`.
// Returns `apply`'s result, once the worker has ended.
//
// Order: `apply` sees the stream in stream order, so its effects happen in
// stream order and the error it returns is the first failure in stream
// order: its own for an earlier member wins over a failure of the reader
// later in the stream, and a failure of the reader comes out after
// everything received before it has been handed over.
//
// Stopping: once `apply` returns, receiving stops at the next buffer; what
// was received and not yet taken is dropped without effect, so nothing
// happens for a member after the one `apply` failed on. At most the queue's
// capacity is read past what `apply` took; the reader is left where
// receiving stopped, for the caller to drain the rest of the stream.
//
// Interruption: once `options.interruption` reports a failure (it is asked
// on both sides at every buffer, and while either side waits, at least every
// 20 ms), receiving stops, and Members returns that failure at its next call
// without handing out what is still queued. `apply` is expected to drop
// whatever it has not finished, so nothing is left half-made.
//
// Memory: the queue's buffers, plus the names of the members in it. A member
// whose name and link name together exceed `bufferSize` is queued only once
// the queue is empty, so long names cannot multiply.
//
// If no thread can be started, `apply` runs on this thread, reading `reader`
// directly: the same results, without the overlap.
Error Run(tar::Reader& reader, const std::function<Error(Members&)>& apply, const Options& options = {});

}  // namespace quillcast::pipeline

#endif  // QUILLCAST_PIPELINE_H_
