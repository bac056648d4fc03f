/*
 * Turns a node's error report into one message, with the report kept beside it.
 */
#include "quillcast/error.h"

namespace quillcast {

// An empty command or zero code is left out: "add", 5, "busy" give "add: 5: busy".
Error Error::FromNode(NodeError node) {
  std::string text;
  if (!node.command.empty()) text += node.command + ": ";
  if (node.code != 0) text += std::to_string(node.code) + ": ";
  text += node.message;
  return Error{ErrorKind::kNode, std::move(text), std::move(node)};
}

}  // namespace quillcast
