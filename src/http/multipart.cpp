/*
 * Produces a multipart request body with one part, either a file's bytes or a symlink's target, as
 * a stream that is pulled buffer by buffer. The factories build the head and tail text up front,
 * while file bytes are read only on demand. Read goes through head, content and tail in turn, with
 * stage_ and offset_ keeping its place between calls.
 */
#include "http/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/query.h"

namespace quillcast {

Error NewBoundary(std::string& out) { return fs::RandomHex(30, out); }

static std::string Head(std::string_view boundary, const std::string* abspath, std::string_view fileName,
                        std::string_view contentType) {
  // Header lines stand in ascending byte order of their names.
  std::string head = "--";
  head += boundary;
  head += "\r\n";
  if (abspath != nullptr) {
    head += "Abspath: ";
    head += *abspath;
    head += "\r\n";
  }
  head += "Content-Disposition: file; filename=\"";
  head += QueryEscape(fileName);
  head += "\"\r\nContent-Type: ";
  head += contentType;
  head += "\r\n\r\n";
  return head;
}

// The leading line break belongs to the delimiter, not the content: boundary "ab" gives
// "\r\n--ab--\r\n".
static std::string Tail(std::string_view boundary) {
  std::string tail = "\r\n--";
  tail += boundary;
  tail += "--\r\n";
  return tail;
}

// `content` must be open, since Read takes an invalid descriptor to mean inline content and would
// send an empty part.
MultipartBody MultipartBody::ForFile(std::string_view boundary, std::string_view abspath, std::string_view fileName,
                                     fs::Fd content, std::string shownPath) {
  MultipartBody body;
  std::string path(abspath);
  body.head_ = Head(boundary, &path, fileName, "application/octet-stream");
  body.content_ = std::move(content);
  body.shownPath_ = std::move(shownPath);
  body.tail_ = Tail(boundary);
  return body;
}

MultipartBody MultipartBody::ForSymlink(std::string_view boundary, std::string_view fileName, std::string target) {
  MultipartBody body;
  body.head_ = Head(boundary, nullptr, fileName, "application/symlink");
  body.inlineContent_ = std::move(target);
  body.tail_ = Tail(boundary);
  return body;
}

ReadResult MultipartBody::Read(std::span<char> buf) {
  std::size_t filled = 0;
  auto copyFrom = [&](const std::string& text) {
    std::size_t n = std::min(buf.size() - filled, text.size() - offset_);
    std::memcpy(buf.data() + filled, text.data() + offset_, n);
    filled += n;
    offset_ += n;
    // Empty text also moves on here, so an empty target cannot stall the loop.
    if (offset_ == text.size()) {
      ++stage_;
      offset_ = 0;
    }
  };
  // A failure is final: resuming with the tail would make a cut-off file look whole.
  if (failure_) return {0, failure_};
  while (filled < buf.size() && stage_ < 3) {
    if (stage_ == 0) {
      copyFrom(head_);
    } else if (stage_ == 2) {
      copyFrom(tail_);
    } else if (!content_.valid()) {
      std::size_t before = filled;
      copyFrom(inlineContent_);
      contentRead_ += filled - before;
    } else {
      // After a 200-byte head in a 16384-byte buffer, this asks for 16184 bytes.
      ssize_t n = ::read(content_.get(), buf.data() + filled, buf.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure_ = fs::SysError("read", shownPath_, errno);
        return {0, failure_};
      }
      if (n == 0) {
        ++stage_;
        offset_ = 0;
      }
      // At end of file n is 0, so the loop continues and the tail can fill the same buffer.
      filled += static_cast<std::size_t>(n);
      contentRead_ += static_cast<std::uint64_t>(n);
      // Hand out what we have rather than wait for a full buffer.
      if (n > 0) break;
    }
  }
  return {filled, {}};
}

}  // namespace quillcast
