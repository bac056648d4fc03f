// A pulled byte stream: the shape in which answer bodies travel between the
// HTTP layer and the readers that decode them.
#ifndef QUILLCAST_STREAM_H_
#define QUILLCAST_STREAM_H_

#include <cstddef>
#include <functional>
#include <span>

#include "quillcast/error.h"

namespace quillcast {

struct ReadResult {
  std::size_t size = 0;  // bytes placed in the buffer; 0 with no error is the end
  Error error;
};

// Fills at most buf.size() bytes; blocks until at least one byte, the end or
// a failure. After the end or a failure every further call repeats it.
using ReadFn = std::function<ReadResult(std::span<char> buf)>;

}  // namespace quillcast

#endif  // QUILLCAST_STREAM_H_
