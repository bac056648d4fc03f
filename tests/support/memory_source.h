// A pulled stream served from memory, for tests of the readers.
#ifndef QUILLCAST_TESTS_MEMORY_SOURCE_H_
#define QUILLCAST_TESTS_MEMORY_SOURCE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/stream.h"

namespace quillcast::testing {

// Serves `data` in pieces of at most `chunk` bytes, then the end. With
// `failAt`, fails once that many bytes have gone out, with `failure`
// ("interrupted" unless told otherwise); failAt = data.size() fails where
// the data ends instead of ending.
inline ReadFn MemorySource(std::string data, std::size_t chunk = SIZE_MAX, std::size_t failAt = SIZE_MAX,
                           Error failure = Error::Fail(ErrorKind::kInterrupted, "interrupted")) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, chunk, failAt, failure](std::span<char> buf) -> ReadResult {
    auto& [bytes, pos] = *state;
    if (pos >= failAt) return {0, failure};
    std::size_t n = std::min({buf.size(), chunk, bytes.size() - pos, failAt - pos});
    std::memcpy(buf.data(), bytes.data() + pos, n);
    pos += n;
    return {n, {}};
  };
}

}  // namespace quillcast::testing

#endif  // QUILLCAST_TESTS_MEMORY_SOURCE_H_
