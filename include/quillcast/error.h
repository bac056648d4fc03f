// quillcast's failures: what every operation returns instead of throwing.
#ifndef QUILLCAST_ERROR_H_
#define QUILLCAST_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quillcast {

// A failure reported by the IPFS node itself (an answer with status 400 or
// above). Its text is "<command>: [<code>: ]<message>".
struct NodeError {
  std::string command;
  std::string message;
  std::int64_t code = 0;
};

// What kind of failure an Error is. Callers decide by the kind, never by
// comparing message texts.
enum class ErrorKind {
  kNone,             // success
  kInvalidArgument,  // an argument was refused before anything was done ("No valid extension")
  kNoAnswer,         // a peer could not be reached or sent no answer (refused, name lookup, TLS, redirects)
  kPadServer,        // the pad server's final answer had a failure status (400 or above)
  kNode,             // the IPFS node reported a failure; Error::node holds its fields
  kBrokenAnswer,     // an answer broke off or could not be decoded (body, gzip, JSON, tar)
  kFileSystem,       // a local file or directory could not be made, read or written
  kRefusedEntry,     // an archive entry was refused (outside the root, through a link, unknown type)
  kInterrupted,      // the transfer was cancelled by Interrupt()
  kTimedOut,         // the transfer did not finish within Options::timeout ("timed out after N s")
  kPinService,       // a pinning service refused a request, or the pin failed there
};

// The outcome of an operation: success, or a failure of some kind with the
// text the console shows. A node's own failure also carries its fields, as
// the node sent them. The message holds what peers sent as they sent it,
// control characters included; it is made terminal-safe only where it is
// written out (WritePeerText in terminal.h), so print it through that.
struct Error {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;
  std::optional<NodeError> node;

  explicit operator bool() const { return kind != ErrorKind::kNone; }

  static Error Fail(ErrorKind kind, std::string message) { return Error{kind, std::move(message), std::nullopt}; }
  static Error FromNode(NodeError node);
};

}  // namespace quillcast

#endif  // QUILLCAST_ERROR_H_
