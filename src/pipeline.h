// The retrieval pipeline: a stream of archive members (a tar or CAR answer) is received and parsed on the calling
// thread while worker threads of its own do the file-system work, the two
// sides joined by a bounded queue of buffers. Receiving then hides behind
// writing instead of adding to it, a tree of small files is written by
// several workers at once, and memory stays flat whatever the stream holds.
#ifndef QUILLCAST_PIPELINE_H_
#define QUILLCAST_PIPELINE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "quillcast/error.h"
#include "stream.h"
#include "member_source.h"

namespace quillcast::pipeline {

// Member data travels in pieces of this size: the reader is never asked for
// more at a time, every piece starts at a multiple of it within its member's
// data, and every piece but a member's last is whole.
inline constexpr std::size_t kPiece = 4096;

class Queue;
struct Slot;

struct Options {
  // The queue: `buffers` buffers of `bufferSize` bytes of member data each
  // (a multiple of kPiece), allocated once for the whole run. A member's
  // data that fits in one buffer travels in one.
  std::size_t buffers = 8;
  std::size_t bufferSize = 64 * 1024;
  // Worker threads; 0 picks one per processor this process may run on, at
  // most 3.
  std::size_t workers = 0;
  // Returns a failure once the work is to stop at once (Ctrl-C), an empty
  // error until then. Called on every thread; may be left empty.
  std::function<Error()> interruption;
};

// A worker's end of the queue. Next and ReadData mean what MemberSource's
// calls mean; the members come in stream order, each to exactly one worker,
// with all of its data, and the reader's end or failure comes at the place
// in the stream where it was met (a damaged header, a stream cut off inside
// a member, an interrupted transfer).
//
// Turns: a worker prepares a member where nobody can see it (a file written
// under no name yet) and then hands over what is left to do (giving the file
// its name) with Finish; handed-over effects run in stream order, each once
// every earlier member's have run, on whichever worker's thread gets there
// first, and the member is finished when they have run. Work that cannot be
// handed over (making a directory the worker itself goes on using) waits
// for the member's turn with WaitTurn first. Either way the visible effects
// of the whole run happen in stream order.
class Members {
 public:
  // As MemberSource::Next: leaves the member in hand to be finished in its
  // turn (with nothing more to do, unless Finish handed something over) and
  // takes the next one in the stream, passing over what was left unread of
  // the one before. After the end or a failure every further call repeats
  // it; once the run has failed elsewhere, it returns that failure.
  Error Next(Member& entry, bool& end);

  // As MemberSource::ReadData: at most buf.size() bytes of the member's data,
  // never past the end of a piece, so a caller that reads into kPiece-sized
  // buffers gets each piece whole in one call. 0 without error: the member's
  // data is done.
  ReadResult ReadData(std::span<char> buf);

  // The next piece of the member's data, in place: whole but for the data's
  // last, and valid until the next call. Empty without error: the member's
  // data is done.
  Error NextPiece(std::span<const char>& piece);

  // The member's place in the stream, from 0.
  std::size_t index() const { return index_; }

  // Hands over the member's remaining effects (may be empty) to run in its
  // turn; their failure counts there. Next hands over nothing for a member
  // not handed over yet. A failure means the run is over: `effects` will
  // never run and is dropped, at the latest when Run returns.
  Error Finish(std::function<Error()> effects);

  // Waits until the first `count` members of the stream are finished. A
  // failure means the run is over (it failed at an earlier member, or was
  // interrupted): the worker is to drop what it prepared and return.
  Error WaitUntilFinished(std::size_t count);
  Error WaitTurn() { return WaitUntilFinished(index_); }

 private:
  friend Error Run(MemberSource&, const std::function<Error(Members&)>&, const Options&);
  Members(Queue* queue, std::size_t worker, MemberSource* direct) : queue_(queue), worker_(worker), direct_(direct) {}
  bool Take(bool ownData);

  Queue* queue_;
  std::size_t worker_;
  MemberSource* direct_;  // when no worker thread could start: read in place
  const Slot* current_ = nullptr;
  std::size_t offset_ = 0;
  std::size_t index_ = 0;
  std::size_t directCount_ = 0;
  std::unique_ptr<char[]> directPiece_;
  bool holding_ = false;     // a member taken
  bool handedOver_ = false;  // its effects handed over
  bool ended_ = false;
  Error failed_;
};

// Calls `apply` once on each worker thread, fed through Members with what
// `reader` yields, while this thread pulls the stream through `reader`.
// `apply`, and the effects it hands over, must be safe to run on several
// threads at once. Returns once every worker has ended: the failure of the
// earliest member in stream order that failed, else the reader's failure,
// else success.
//
// Order: members are handed out in stream order and finished in stream
// order, so the first failure in stream order wins: a worker's failure for
// an earlier member wins over the reader's failure later in the stream, and
// a failure of the reader comes out after everything received before it has
// been handed over. A failure `apply` returns counts in its member's turn
// (after that member, if its effects were handed over), and not at all if
// an earlier member failed. Workers get at most 64 members ahead of the
// last one finished.
//
// Stopping: once a failure counts, every worker's next call returns it and
// receiving stops at the next buffer; what was received and not yet handed
// out is dropped, so nothing happens for a member after the failed one. At
// most the queue's capacity is read past what the workers took; the reader
// is left where receiving stopped, for the caller to drain the rest.
//
// Interruption: once `options.interruption` reports a failure (it is asked
// at every buffer and turn, and while any side waits, at least every
// 20 ms), that failure counts at once, whatever is queued or in preparation.
//
// Memory: the queue's buffers, plus the names of the members in it, plus
// what the handed-over effects hold (at most 64 of them). A member whose
// name and link name together exceed `bufferSize` is queued only once the
// queue is empty, so long names cannot multiply.
//
// If no thread can be started, `apply` runs on this thread reading `reader`
// directly: the same results, without the overlap.
Error Run(MemberSource& reader, const std::function<Error(Members&)>& apply, const Options& options = {});

}  // namespace quillcast::pipeline

#endif  // QUILLCAST_PIPELINE_H_
