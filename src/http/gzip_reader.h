// Undoing gzip content coding (RFC 1952) on a pulled body, so that a body
// cut short of its end and check value is an error and not a short file.
#ifndef QUILLCAST_GZIP_READER_H_
#define QUILLCAST_GZIP_READER_H_

#include <memory>
#include <string>

#include "base/stream.h"

namespace quillcast {

class GzipReader {
 public:
  // `source` gives the coded bytes. The reader's own errors begin with
  // `errorPrefix` ("GET <url>: ").
  GzipReader(ReadFn source, std::string errorPrefix);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills `buf` with decoded bytes, as a ReadFn does. The body may hold
  // several members one after another, as gzip allows; it ends cleanly only
  // after a whole member. Failures (kind kBrokenAnswer unless the source's
  // own, which is passed on as it is):
  //   "<prefix>gzip data ended early"             the source ended inside a member
  //   "<prefix>stray bytes after the gzip data"   bytes follow a member that do not begin another
  //   "<prefix>bad gzip data: <zlib's reason>"    anything zlib cannot decode
  ReadResult Read(std::span<char> buf);

 private:
  struct Inflater;
  ReadResult Fail(Error error);
  bool FillInput(std::size_t count, Error& failure);

  ReadFn source_;
  std::string errorPrefix_;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<char[]> input_;
  std::size_t inputBegin_ = 0;
  std::size_t inputEnd_ = 0;
  bool betweenMembers_ = false;  // at least one member is whole and no other has begun
  bool outputHeld_ = false;      // zlib filled the last buffer and may hold more
  bool ended_ = false;
  Error failure_;
};

}  // namespace quillcast

#endif  // QUILLCAST_GZIP_READER_H_
