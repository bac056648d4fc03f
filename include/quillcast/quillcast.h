// quillcast: copies documents between a collaborative pad server and IPFS.
//
// The two operations talk to the IPFS node whose HTTP API listens on
// 127.0.0.1:5001 and keep their files below the current working directory:
// "addedPads" for local copies of published pads, "gettedPads" for retrieved
// content. Both report failures as values; nothing here throws.
#ifndef QUILLCAST_QUILLCAST_H_
#define QUILLCAST_QUILLCAST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillcast {

// A failure reported by the IPFS node itself (an answer with status 400 or
// above). Its text is "<command>: [<code>: ]<message>".
struct NodeError {
  std::string command;
  std::string message;
  std::int64_t code = 0;
};

// The outcome of an operation: success, or a failure with the text the
// console shows. A node's own failure also carries its fields, as the node
// sent them; the text is made of them, terminal-safe (see TerminalSafe).
struct Error {
  bool failed = false;
  std::string message;
  std::optional<NodeError> node;

  explicit operator bool() const { return failed; }

  static Error Fail(std::string message) { return Error{true, std::move(message), std::nullopt}; }
  static Error FromNode(NodeError node);
};

struct AddResult {
  std::string hash;  // empty unless the call succeeded
  Error error;
};

// Publishes one pad.
//
// `format` must be one of "md", "txt", "html", "pdf", "odt"; anything else
// fails with "No valid extension" before anything is printed or made.
// Downloads `padLink` + "/export/" + export name (http or https only; the
// status of the answer is not looked at), replaces "addedPads/<pad
// name>.<format>" with the body atomically, then adds that copy to the node
// and returns the last "Hash" of the node's answer.
//
// Every failure after the format check is printed on standard output before
// it is returned; warnings about undecodable node error answers go to
// standard error.
AddResult Add(std::string_view padLink, std::string_view format);

// Retrieves the content behind `hash` through the node and unpacks the node's
// tar answer to "gettedPads/<name>". Entries that would land outside that
// path or pass through a symbolic link are refused. Each file is written
// under a temporary name and renamed into place when complete, so a failed
// retrieval never leaves a torn file; entries completed before a failure
// stay. Every failure is printed on standard output before it is returned.
Error Get(std::string_view hash, std::string_view name);

// A text from a peer made safe to print on a terminal: control characters
// other than tab and line feed, DEL and the C1 controls are shown as escapes
// ("\x1b", "\u009b"), so a hostile peer cannot drive the terminal. Error
// texts made from a peer's words, and the hash the node reports, are already
// safe when the console prints them through this.
std::string TerminalSafe(std::string_view text);

// Asks the transfer in progress, if any, to stop: it then fails with
// "interrupted". Safe to call from a signal handler. The request stays in
// force until the next call of Add or Get begins.
void Interrupt() noexcept;

}  // namespace quillcast

#endif  // QUILLCAST_QUILLCAST_H_
