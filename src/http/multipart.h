// The body of the node's add request: one multipart/form-data part holding a
// file (or a symbolic link), produced piece by piece while it is sent.
#ifndef QUILLCAST_MULTIPART_H_
#define QUILLCAST_MULTIPART_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/stream.h"

namespace quillcast {

// 60 lower-case hex digits from 30 bytes of the system's random source;
// fails as fs::RandomHex does.
Error NewBoundary(std::string& out);

class MultipartBody {
 public:
  // A regular file. `content` is read as the body goes out; `abspath` goes
  // into the "Abspath" header unescaped; `fileName` is escaped as a query
  // component in the disposition. `shownPath` names the file in read errors.
  static MultipartBody ForFile(std::string_view boundary, std::string_view abspath, std::string_view fileName,
                               fs::Fd content, std::string shownPath);

  // A symbolic link: its target text is the content, with no "Abspath".
  static MultipartBody ForSymlink(std::string_view boundary, std::string_view fileName, std::string target);

  // Fills buf with the next bytes of the body; size 0 marks the end.
  ReadResult Read(std::span<char> buf);

  // How many bytes of the file (or link target) Read has handed out.
  std::uint64_t ContentRead() const { return contentRead_; }

 private:
  std::string head_;
  std::string inlineContent_;
  fs::Fd content_;
  std::string shownPath_;
  std::string tail_;
  int stage_ = 0;  // 0 head, 1 content, 2 tail, 3 done
  std::size_t offset_ = 0;
  std::uint64_t contentRead_ = 0;
  Error failure_;
};

}  // namespace quillcast

#endif  // QUILLCAST_MULTIPART_H_
