// The members a retrieval worker takes, one after another, and how it
// hands over what each leaves to do. Two kinds: one fed through the ring
// of buffers, for a worker thread among several, and one reading the
// stream in place, for a run on the calling thread alone (when no thread
// could start). The unpacker is written once against this interface and
// gets the same results from either.
#ifndef QUILLCAST_MEMBER_CURSOR_H_
#define QUILLCAST_MEMBER_CURSOR_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "retrieve/member_source.h"
#include "quillcast/error.h"
#include "base/stream.h"

namespace quillcast::pipeline {

class BufferRing;
class Sequencer;
struct Slot;

// Member data travels in pieces of this size: the source is never asked for
// more at a time, every piece starts at a multiple of it within its member's
// data, and every piece but a member's last is whole.
inline constexpr std::size_t kPiece = 4096;

// Next and ReadData mean what MemberSource's calls mean; the members come in
// stream order, each to exactly one worker, with all of its data, and the
// stream's end or failure comes at the place in the stream where it was met
// (a damaged header, a stream cut off inside a member, an interrupted
// transfer).
//
// Turns: a worker prepares a member where nobody can see it (a file written
// under no name yet) and then hands over what is left to do (giving the file
// its name) with HandOver; handed-over effects run in stream order, each once
// every earlier member's have run, on whichever worker's thread gets there
// first, and the member is done when they have run. Work that cannot be
// handed over (making a directory the worker itself goes on using) waits for
// the member's turn with WaitTurn first. Either way the visible effects of
// the whole run happen in stream order.
class MemberCursor {
 public:
  virtual ~MemberCursor() = default;

  // As MemberSource::Next: hands over what the member in hand left to do
  // (nothing, unless HandOver was called for it) and takes the next one in
  // the stream, passing over what was left unread of the one before. After
  // the end or a failure every further call repeats it; once the run has
  // failed elsewhere, it returns that failure.
  virtual Error Next(Member& member, bool& end) = 0;

  // As MemberSource::ReadData: at most buf.size() bytes of the member's data,
  // never past the end of a piece, so a caller that reads into kPiece-sized
  // buffers gets each piece whole in one call. 0 without error: the member's
  // data is done.
  virtual ReadResult ReadData(std::span<char> buf) = 0;

  // The next piece of the member's data, in place: whole but for the data's
  // last, and valid until the next call. Empty without error: the member's
  // data is done.
  virtual Error NextPiece(std::span<const char>& piece) = 0;

  // The member's place in the stream, from 0.
  virtual std::size_t index() const = 0;

  // Hands over the member's remaining effects (may be empty) to run in its
  // turn; their failure counts there. At most once for each member. A
  // failure means the run is over: `effects` will never run and
  // is dropped, at the latest when the run returns.
  virtual Error HandOver(std::function<Error()> effects) = 0;

  // Waits until the first `count` members of the stream are done. A failure
  // means the run is over (it failed at an earlier member, or was
  // interrupted): the worker is to drop what it prepared and return.
  virtual Error WaitUntilDone(std::size_t count) = 0;
  Error WaitTurn() { return WaitUntilDone(index()); }
};

// A worker thread's cursor: members from the ring, turns from the
// sequencer. At most `window` members past the first one not done are
// taken at a time (each may hold an open file until its turn).
class RingCursor final : public MemberCursor {
 public:
  RingCursor(BufferRing& ring, Sequencer& sequencer, std::size_t worker, std::size_t window)
      : ring_(ring), sequencer_(sequencer), worker_(worker), window_(window) {}

  Error Next(Member& member, bool& end) override;
  ReadResult ReadData(std::span<char> buf) override;
  Error NextPiece(std::span<const char>& piece) override;
  std::size_t index() const override { return index_; }
  Error HandOver(std::function<Error()> effects) override;
  Error WaitUntilDone(std::size_t count) override;

  // What the worker returned, counted where it belongs: a failure at the
  // member in hand (after it, once that member's effects were handed over),
  // or at the stream place where the worker stopped; success hands over
  // what the member in hand left to do.
  void Returned(Error returned);

 private:
  // Takes the next slot; false, with failed_ set, at a failure.
  bool Take(bool ownData);
  // The current slot's data not yet read, at most up to the end of a piece;
  // false, with failed_ set, at a failure.
  bool Unread(std::size_t& offset, std::size_t& size);

  BufferRing& ring_;
  Sequencer& sequencer_;
  const std::size_t worker_;
  const std::size_t window_;
  const Slot* current_ = nullptr;
  std::size_t offset_ = 0;  // read so far of the current slot's data
  std::size_t index_ = 0;
  bool holding_ = false;     // a member taken
  bool handedOver_ = false;  // its effects handed over
  bool ended_ = false;
  Error failed_;
};

// The calling thread's cursor when no worker thread could start: the
// source read in place, effects run at once.
class DirectCursor final : public MemberCursor {
 public:
  explicit DirectCursor(MemberSource& source) : source_(source) {}

  Error Next(Member& member, bool& end) override;
  ReadResult ReadData(std::span<char> buf) override { return source_.ReadData(buf); }
  Error NextPiece(std::span<const char>& piece) override;
  std::size_t index() const override { return index_; }
  Error HandOver(std::function<Error()> effects) override { return effects ? effects() : Error(); }
  Error WaitUntilDone(std::size_t) override { return {}; }

 private:
  MemberSource& source_;
  std::size_t index_ = 0;
  std::size_t taken_ = 0;
  std::unique_ptr<char[]> piece_;
};

}  // namespace quillcast::pipeline

#endif  // QUILLCAST_MEMBER_CURSOR_H_
