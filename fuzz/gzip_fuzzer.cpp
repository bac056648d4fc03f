// A download's gzip coding undone by GzipReader, the body arriving in pieces
// of the size the input chooses and read back a few bytes or a buffer at a
// time. Checked: the outcome (the decoded bytes, or the error's kind and
// text) is the same as for the body arriving whole and read in one buffer,
// and every error begins with the request's prefix.
//
// Input: byte 0 chooses the piece size (bits 0-2) and the read size (bit
// 3), then the body.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/gzip_reader.h"

namespace {

struct Outcome {
  std::string text;
  quillcast::Error error;
};

Outcome Decode(const std::string& body, std::size_t piece, std::size_t readSize) {
  std::size_t at = 0;
  quillcast::GzipReader reader(
      [&](std::span<char> buf) -> quillcast::ReadResult {
        std::size_t n = std::min({piece, buf.size(), body.size() - at});
        std::memcpy(buf.data(), body.data() + at, n);
        at += n;
        return {n, {}};
      },
      "GET u: ");
  Outcome out;
  std::string buf(readSize, '\0');
  // Each read gives at least one byte or ends; a body of n bytes inflates to
  // at most about 1032 n bytes, so this bound is never reached by a loop
  // that makes progress.
  for (std::size_t guard = 0; guard <= 1100 * (body.size() + 1); ++guard) {
    quillcast::ReadResult got = reader.Read(buf);
    if (got.error || got.size == 0) {
      out.error = got.error;
      return out;
    }
    out.text.append(buf.data(), got.size);
  }
  std::fprintf(stderr, "the reader never ended\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 511, 4096, 1 << 20};
  const std::size_t piece = kPieces[data[0] & 7];
  const std::size_t readSize = (data[0] & 8) ? 1 : 4096;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = Decode(body, body.size() + 1, 1 << 16);
  const Outcome cut = Decode(body, piece, readSize);
  if (whole.text != cut.text || whole.error.kind != cut.error.kind || whole.error.message != cut.error.message) {
    std::fprintf(stderr, "pieces of %zu, reads of %zu: \"%s\" against \"%s\" whole\n", piece, readSize,
                 cut.error.message.c_str(), whole.error.message.c_str());
    std::abort();
  }
  if (whole.error && whole.error.message.rfind("GET u: ", 0) != 0) {
    std::fprintf(stderr, "an error without the request's prefix: %s\n", whole.error.message.c_str());
    std::abort();
  }
  return 0;
}
