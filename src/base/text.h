// Texts from peers and archives made fit to print, URLs shown without their
// credentials, and ASCII case folding and trimming.
#ifndef QUILLCAST_TEXT_H_
#define QUILLCAST_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillcast {

// `text` with its control characters shown as escapes instead of obeyed:
// C0 controls and DEL as "\xNN", the C1 controls of UTF-8 as "\u00NN",
// and a byte 0x80 to 0x9F that is no part of a well-formed UTF-8 character
// as "\xNN" (8-bit terminals take it for a C1 control: 0x9B is CSI). All
// other valid UTF-8 stays, and so do the bytes 0xA0 to 0xFF outside one.
// Characters in `keep` (ASCII only) stay as they are.
std::string ControlsEscaped(std::string_view text, std::string_view keep = "");

// `text` between double quotes, with '"', '\', line feed, carriage return
// and tab escaped as in C and the other controls as ControlsEscaped does.
std::string DoubleQuoted(std::string_view text);

// Where to cut `text` to keep at most `at` bytes without splitting a UTF-8
// character: `at` itself (or the whole length, when shorter), else the
// start of the character `at` falls inside.
std::size_t CutBeforeCharacter(std::string_view text, std::size_t at);

// `url` as it may be shown: its user part (the "user:password@" before the
// host) replaced by "***", so that no message shows a password. The user
// part runs from the scheme's "//" (from the start when there is none) to
// the last "@" before the first "/" that follows an "@": a password may
// hold "/", "?" or "#" unescaped, and no text that may be one is shown,
// even where that hides an "@" of the path or query along with the host.
// A URL without "@" stays as it is.
std::string UserPartHidden(std::string_view url);

// `c` with A to Z folded to a to z; every other byte as it is. Header names,
// schemes and content codings are compared this way, never by locale.
char AsciiLower(char c);

// Whether `a` and `b` are equal once folded by AsciiLower.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the bytes of `chars` at either end.
std::string_view TrimmedOf(std::string_view text, std::string_view chars);

}  // namespace quillcast

#endif  // QUILLCAST_TEXT_H_
