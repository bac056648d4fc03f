// The retrieval pipeline: a stream of archive members (a tar or CAR answer)
// is received and parsed on the calling thread while worker threads of its
// own do the file-system work. Receiving then hides behind writing instead
// of adding to it, a tree of small files is written by several workers at
// once, and memory stays flat whatever the stream holds.
//
// Three pieces, each in a file of its own: the ring of buffers that joins
// the receiving thread to the workers (buffer_ring.h), the sequencer that
// runs the members' effects and decides the outcome in stream order
// (sequencer.h), and the cursor through which a worker takes its members
// (member_cursor.h). Run puts them together.
#ifndef QUILLCAST_PIPELINE_H_
#define QUILLCAST_PIPELINE_H_

#include <cstddef>
#include <functional>

#include "retrieve/member_cursor.h"
#include "retrieve/member_source.h"
#include "quillcast/error.h"

namespace quillcast::pipeline {

struct Options {
  // The ring: `buffers` buffers of `bufferSize` bytes of member data each
  // (a multiple of kPiece), allocated once for the whole run. A member's
  // data that fits in one buffer travels in one.
  std::size_t buffers = 8;
  std::size_t bufferSize = 64 * 1024;
  // Worker threads; 0 picks one per processor this process may run on, at
  // most 3.
  std::size_t workers = 0;
  // Returns a failure once the work is to stop at once (Ctrl-C), an empty
  // error until then. Asked on the receiving thread: at every buffer, after
  // a failure of the source, and while it waits, at least every 20 ms. May
  // be left empty.
  std::function<Error()> interruption;
  // Called on the receiving thread at least every 20 ms while it waits for
  // the workers: for room in the ring, or, once the stream has ended, for
  // them to finish. May be left empty.
  std::function<void()> whileWaiting;
  // Called once, on whichever thread, when the run fails (or is
  // interrupted): the source may still be coming, and a read of it that
  // waits for its peer is to return soon, with a failure of its own that
  // counts for nothing. May be left empty.
  std::function<void()> stopReading;
};

// Calls `apply` once on each worker thread, with a cursor fed with what
// `source` yields, while this thread pulls the stream through `source`.
// `apply`, and the effects it hands over, must be safe to run on several
// threads at once. Returns once every worker has ended: the failure of the
// earliest member in stream order that failed, else the source's failure,
// else success.
//
// Order: members are handed out in stream order and done in stream order,
// so the first failure in stream order wins: a worker's failure for an
// earlier member wins over the source's failure later in the stream, and a
// failure of the source comes out after everything received before it has
// been handed over. A failure `apply` returns counts in its member's turn
// (after that member, if its effects were handed over), and not at all if
// an earlier member failed. Workers get at most 64 members ahead of the
// first one not done.
//
// Stopping: once a failure counts, every worker's next call returns it,
// `options.stopReading` is called, and receiving stops at the next buffer
// or read; what was received and not yet handed out is dropped, so nothing
// happens for a member after the failed one. At most the ring's capacity is
// read past what the workers took; the source is left where receiving
// stopped.
//
// Interruption: once `options.interruption` reports a failure, that failure
// counts at once, whatever is queued or in preparation.
//
// Memory: the ring's buffers, plus the names of the members in it, plus
// what the handed-over effects hold (at most 64 of them). A member whose
// name and link name together exceed `bufferSize` is queued only once the
// ring is empty, so long names cannot multiply.
//
// If no thread can be started, `apply` runs on this thread reading `source`
// directly: the same results, without the overlap.
Error Run(MemberSource& source, const std::function<Error(MemberCursor&)>& apply, const Options& options = {});

}  // namespace quillcast::pipeline

#endif  // QUILLCAST_PIPELINE_H_
