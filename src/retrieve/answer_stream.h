// The CAR answer as the walk reads it: the header, then one section at a
// time with a look at the next before it is taken. Its failures are told as
// the answer's, except a failure of the source itself, which passes on as it
// is; a gateway's in-band failure text after the data ("[Gateway Error:
// ...]") is reported as that text, for which the stream's last bytes are
// kept.
#ifndef QUILLCAST_ANSWER_STREAM_H_
#define QUILLCAST_ANSWER_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"
#include "ipfs/car_reader.h"
#include "ipfs/cid.h"
#include "quillcast/error.h"
#include "retrieve/walk_nodes.h"

namespace quillcast {

class AnswerStream {
 public:
  AnswerStream(ReadFn source, const AnswerFaults& faults);
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  Error ReadHeader(std::vector<Cid>& roots);

  // Reads the next section, unless it is read already; `end` at the clean
  // end of the stream. Its CID is then section(), until Take.
  Error Section(bool& end);
  const Cid& section() const { return peekedCid_; }
  // The block of the section read (Section must have found one): valid
  // until the next Section.
  std::string_view Take();
  // The buffer holding the block taken last (CarReader::ReleaseBlock),
  // before the next Section.
  std::vector<char> ReleaseTaken() { return car_.ReleaseBlock(); }
  // The size of the buffer ReleaseTaken would give.
  std::size_t TakenCapacity() const { return car_.BlockCapacity(); }

  // Fails unless the stream ends here.
  Error ExpectEnd();

  // Bytes of the stream taken so far (CarReader::offset).
  std::uint64_t offset() const { return car_.offset(); }

 private:
  Error StreamFailure(Error error);
  void Received(std::string_view fresh);

  const AnswerFaults& faults_;
  ReadFn source_;
  CarReader car_;

  // What the source gave: how much, the last of it (where a gateway's text
  // after the data is looked for), and whether it failed itself.
  std::uint64_t received_ = 0;
  std::string tail_;
  bool sourceFailed_ = false;
  bool sourceEnded_ = false;

  // The section read ahead.
  bool peeked_ = false;
  bool peekedEnd_ = false;
  Cid peekedCid_;
  std::string_view peekedBlock_;
};

}  // namespace quillcast

#endif  // QUILLCAST_ANSWER_STREAM_H_
