// Writing text out: whole, unbuffered, and peer text made safe on the way.
#include "quillcast/terminal.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace quillcast {

std::string TerminalSafe(std::string_view text) { return ControlsEscaped(text, "\t\n"); }

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int WritePeerText(int fd, std::string_view text) { return WriteAll(fd, TerminalSafe(text)); }

}  // namespace quillcast
