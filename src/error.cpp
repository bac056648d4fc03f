/*
 * Turns a node's error answer into an Error whose text can be printed, while the node's own fields
 * travel along unescaped.
 */
#include "quillcast/quillcast.h"

#include <cstdio>

namespace quillcast {

Error Error::FromNode(NodeError node) {
  std::string text;
  if (!node.command.empty()) text += node.command + ": ";
  // Empty parts leave no stray separator: command "add", code 0 and message "x" give "add: x".
  if (node.code != 0) text += std::to_string(node.code) + ": ";
  text += node.message;
  text = TerminalSafe(text);
  return Error{true, std::move(text), std::move(node)};
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace quillcast
