#include "http/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quillcast {

namespace {

constexpr std::size_t kInputSize = 64 * 1024;
constexpr unsigned char kMagic[] = {0x1f, 0x8b};

}  // namespace

struct GzipReader::Inflater {
  z_stream stream = {};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

GzipReader::GzipReader(ReadFn source, std::string errorPrefix)
    : source_(std::move(source)),
      errorPrefix_(std::move(errorPrefix)),
      inflater_(std::make_unique<Inflater>()),
      input_(std::make_unique<char[]>(kInputSize)) {}

GzipReader::~GzipReader() = default;

ReadResult GzipReader::Fail(Error error) {
  failure_ = std::move(error);
  return {0, failure_};
}

// Makes at least `count` input bytes available (fewer only at the source's
// end or failure), keeping those not yet used; false when there are none
// and some were asked for.
bool GzipReader::FillInput(std::size_t count, Error& failure) {
  if (count == 0) return true;
  if (inputEnd_ - inputBegin_ >= count) return true;
  std::memmove(input_.get(), input_.get() + inputBegin_, inputEnd_ - inputBegin_);
  inputEnd_ -= inputBegin_;
  inputBegin_ = 0;
  while (inputEnd_ < count) {
    ReadResult got = source_(std::span<char>(input_.get() + inputEnd_, kInputSize - inputEnd_));
    failure = got.error;
    if (got.error || got.size == 0) break;
    inputEnd_ += got.size;
  }
  return !failure && inputEnd_ > 0;
}

ReadResult GzipReader::Read(std::span<char> buf) {
  if (failure_) return {0, failure_};
  if (ended_ || buf.empty()) return {};
  z_stream& z = inflater_->stream;
  if (!inflater_->ready) {
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      return Fail(Error::Fail(ErrorKind::kBrokenAnswer, errorPrefix_ + "out of memory"));
    }
    inflater_->ready = true;
  }
  for (;;) {
    Error sourceFailure;
    // Between members the two magic bytes are needed to tell another
    // member from stray bytes, however the body was cut into pieces. While
    // zlib may still hold decoded bytes, no more input is needed.
    const std::size_t needed = betweenMembers_ ? sizeof kMagic : outputHeld_ ? 0 : 1;
    if (!FillInput(needed, sourceFailure)) {
      if (sourceFailure) return Fail(std::move(sourceFailure));
      if (betweenMembers_) {
        ended_ = true;
        return {};
      }
      return Fail(Error::Fail(ErrorKind::kBrokenAnswer, errorPrefix_ + "gzip data ended early"));
    }
    if (betweenMembers_) {
      // Only the start of another member may follow a whole one. A lone
      // first magic byte at the end is a member cut short.
      const auto* next = reinterpret_cast<const unsigned char*>(input_.get() + inputBegin_);
      const std::size_t have = inputEnd_ - inputBegin_;
      if (next[0] != kMagic[0] || (have > 1 && next[1] != kMagic[1])) {
        return Fail(Error::Fail(ErrorKind::kBrokenAnswer, errorPrefix_ + "stray bytes after the gzip data"));
      }
      inflateReset(&z);
      betweenMembers_ = false;
    }
    z.next_in = reinterpret_cast<Bytef*>(input_.get() + inputBegin_);
    z.avail_in = static_cast<uInt>(inputEnd_ - inputBegin_);
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    const int rc = inflate(&z, Z_NO_FLUSH);
    inputBegin_ = inputEnd_ - z.avail_in;
    const auto produced = static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - buf.data());
    // A full buffer may have left decoded bytes inside zlib.
    outputHeld_ = z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      betweenMembers_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = z.msg != nullptr ? z.msg : "invalid data";
      // What was decoded before the damage goes out first, as it would have
      // had the damaged bytes arrived later.
      ReadResult failed = Fail(Error::Fail(ErrorKind::kBrokenAnswer, errorPrefix_ + "bad gzip data: " + why));
      if (produced > 0) return {produced, {}};
      return failed;
    }
    if (produced > 0) return {produced, {}};
  }
}

}  // namespace quillcast
