// The menu's and the dialogues' answer reading: the shared AnswerReader
// over a pipe as standard input, and the trimming and line-feed removal
// applied to each answer. Checked: the answers put together are the input
// exactly, each but the last ends in its one line feed, the loop ends, and
// trimming leaves a piece of the answer with no white space at its ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/thread.h"
#include "console.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void CheckTrim(const std::string& answer) {
  const std::string trimmed = console::TrimSpace(answer);
  if (answer.find(trimmed) == std::string::npos) Fail("trimming made text that was not in the answer");
  if (!trimmed.empty() && (AsciiSpace(trimmed.front()) || AsciiSpace(trimmed.back()))) {
    Fail("white space left at an end");
  }
  if (console::TrimSpace(trimmed) != trimmed) Fail("trimming twice trims more");
  const std::string flat = console::WithoutLineFeeds(answer);
  if (flat.find('\n') != std::string::npos) Fail("a line feed was left");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int savedInput = ::dup(STDIN_FILENO);
  const std::string input(reinterpret_cast<const char*>(data), size);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) Fail("pipe failed");
  // Written from a thread of its own (kept from one input to the next, as
  // the library's are in the fuzz targets), in uneven pieces, so the reader
  // meets answers split across reads and longer than its buffer.
  quillcast::Thread writer;
  const bool started = writer.Start([&] {
    std::size_t at = 0, piece = 1;
    while (at < input.size()) {
      std::size_t n = std::min(piece, input.size() - at);
      ssize_t w = ::write(pipeFds[1], input.data() + at, n);
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
      piece = piece * 3 % 5000 + 1;
    }
    ::close(pipeFds[1]);
  });
  if (!started) Fail("no thread for the writer");
  ::dup2(pipeFds[0], STDIN_FILENO);
  ::close(pipeFds[0]);

  console::AnswerReader reader;
  std::string joined;
  for (std::size_t round = 0;; ++round) {
    if (round > input.size() + 1) Fail("more answers than bytes");
    bool atEnd = false;
    std::string answer = reader.ReadLine(&atEnd);
    if (atEnd) {
      if (!answer.empty()) Fail("an answer at the end of input");
      break;
    }
    if (answer.empty()) Fail("an empty answer before the end");
    const std::size_t nl = answer.find('\n');
    if (nl != std::string::npos && nl != answer.size() - 1) Fail("an answer holds more than one line");
    joined += answer;
    CheckTrim(answer);
  }
  writer.Join();
  ::dup2(savedInput, STDIN_FILENO);
  if (joined != input) Fail("the answers are not the input");
  CheckTrim(input);
  return 0;
}
