// Writing text out to a terminal or a pipe: whole, unbuffered, and a peer's
// words made harmless on the way.
#ifndef QUILLCAST_TERMINAL_H_
#define QUILLCAST_TERMINAL_H_

#include <string>
#include <string_view>

namespace quillcast {

// A text from a peer made safe to print on a terminal: control characters
// other than tab and line feed, DEL, and the C1 controls, written in UTF-8
// or as lone bytes, are shown as escapes ("\x1b", "\u009b", "\x9b"), so a
// hostile peer cannot drive the terminal; valid UTF-8 stays as it is. Error
// messages and the hash the node reports hold the peer's text raw; this is
// applied once, where they are written out (WritePeerText).
std::string TerminalSafe(std::string_view text);

// Writes all of `text` to descriptor `fd` at once, unbuffered, going on
// after short and interrupted writes. Returns 0, or the errno of the write
// that failed (EPIPE when the reader has gone and SIGPIPE is ignored).
int WriteAll(int fd, std::string_view text);

// The one way a text that may hold a peer's words is written out: as
// TerminalSafe shows it, through WriteAll. Add and Get print their failures
// and warnings through it; a caller printing an Error's message or a hash
// should too. Text the user typed needs none of it.
int WritePeerText(int fd, std::string_view text);

}  // namespace quillcast

#endif  // QUILLCAST_TERMINAL_H_
