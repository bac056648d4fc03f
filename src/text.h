// Texts from peers and archives made fit to print, and random names.
#ifndef QUILLCAST_TEXT_H_
#define QUILLCAST_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillcast {

// `text` with its control characters shown as escapes instead of obeyed:
// C0 controls and DEL as "\xNN", the C1 controls of UTF-8 as "\u00NN".
// Characters in `keep` stay as they are.
std::string ControlsEscaped(std::string_view text, std::string_view keep = "");

// `text` between double quotes, with '"', '\', line feed, carriage return
// and tab escaped as in C and the other controls as ControlsEscaped does.
std::string Quoted(std::string_view text);

// `bytes` bytes from the system's random source, as lower-case hex digits.
std::string RandomHex(std::size_t bytes);

}  // namespace quillcast

#endif  // QUILLCAST_TEXT_H_
