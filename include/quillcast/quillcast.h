// quillcast: copies documents between a collaborative pad server and IPFS.
//
// The two operations talk to the IPFS node whose HTTP API listens on
// 127.0.0.1:5001 (or where Options say) and keep their files below the current working directory:
// "addedPads" for local copies of published pads, "gettedPads" for retrieved
// content. Both report failures as values; nothing here throws.
#ifndef QUILLCAST_QUILLCAST_H_
#define QUILLCAST_QUILLCAST_H_

#include <array>
#include <cstdint>
#include <functional>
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
};

// The outcome of an operation: success, or a failure of some kind with the
// text the console shows. A node's own failure also carries its fields, as
// the node sent them. The message holds what peers sent as they sent it,
// control characters included; it is made terminal-safe only where it is
// written out (WritePeerText), so print it through that.
struct Error {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;
  std::optional<NodeError> node;

  explicit operator bool() const { return kind != ErrorKind::kNone; }

  static Error Fail(ErrorKind kind, std::string message) { return Error{kind, std::move(message), std::nullopt}; }
  static Error FromNode(NodeError node);
};

// Where the IPFS node's HTTP API listens.
struct NodeAddress {
  std::string scheme = "http";     // "http" or "https"
  std::string host = "127.0.0.1";  // a name or an address; IPv6 without brackets
  int port = 5001;
};

// Reads a node address written as a multiaddr (/ip4/A/tcp/P, /ip6/A/tcp/P,
// /dns/HOST/tcp/P, /dns4/..., /dns6/...) or as a URL http://HOST:PORT or
// https://HOST:PORT (a trailing "/" ignored). The port is required and lies
// in 1..65535; an ip4 or ip6 host must be a whole address, an IPv6 host in a
// URL stands in brackets; a URL carries no user, path or query. /dns4 and
// /dns6 are read as /dns: the name is looked up in either family. Anything
// else gives nothing.
std::optional<NodeAddress> ParseNodeAddress(std::string_view text);

// "HOST:PORT", with an IPv6 host in brackets: how messages name the node.
std::string HostAndPort(const NodeAddress& address);

// The Authorization header value for a secret in the node's own form:
// "basic:USER:PASSWORD" gives "Basic " and the base64 of "USER:PASSWORD",
// "bearer:TOKEN" gives "Bearer TOKEN". Anything else (another or no type, a
// basic secret without a ":" between user and password, an empty token, a
// control character) gives nothing.
std::optional<std::string> NodeAuthorizationHeader(std::string_view secret);

// Which transfer a progress report is about.
enum class Transfer {
  kDownload,  // the pad's export, from the pad server
  kUpload,    // the local copy, to the node
  kRetrieve,  // the node's answer to a get
};

struct Progress {
  Transfer transfer = Transfer::kDownload;
  std::uint64_t done = 0;                 // bytes moved so far in this transfer
  std::optional<std::uint64_t> expected;  // the total, when it is known
  bool finished = false;                  // the transfer is over, whatever its outcome
};

// Called on the thread that called Add or Get: once when a transfer begins,
// whenever bytes have moved, and at least every 250 ms while a transfer
// waits, so a caller can tell a stall from progress; then once with
// `finished` set when it is over, before the operation prints anything or
// returns, so a caller that draws progress can clear it first. The download
// counts the bytes received (before gzip is undone) against Content-Length;
// the upload counts the local copy's bytes sent against its size; the
// retrieval counts the bytes received, against a Content-Length only if the
// node sends one (nodes stream archives without). The library itself
// never writes progress. The callback must be quick and must not call Add or
// Get.
using ProgressFn = std::function<void(const Progress&)>;

struct Options {
  NodeAddress node;
  // Sent to the node, and only to the node, as its Authorization header, in
  // the node's own form "basic:USER:PASSWORD" or "bearer:TOKEN" (see
  // NodeAuthorizationHeader); empty sends none. Never part of any message. A
  // secret in neither form fails the call as an invalid argument before
  // anything is printed, made or sent.
  std::string nodeAuthorization;
  // Whether Add and Get print their failures on standard output before they
  // return them.
  bool printFailures = true;
  ProgressFn progress;
};

// The formats a pad can be published in, as Add takes them ("md" is the
// pad server's markdown export).
inline constexpr std::array<std::string_view, 5> kFormats{"md", "txt", "html", "pdf", "odt"};

// Whether Add takes `format`: one of kFormats, exactly as written there.
bool IsFormat(std::string_view format);

struct AddResult {
  std::string hash;  // empty unless the call succeeded
  Error error;
};

// Publishes one pad.
//
// `format` must be one of kFormats (IsFormat); anything else fails with "No valid extension" before anything is printed or made.
// Downloads `padLink` + "/export/" + export name (http or https only),
// replaces "addedPads/<pad name>.<format>" with the body atomically, then
// adds that copy to the node and returns the last "Hash" of the node's
// answer.
//
// A final answer (after redirects) with status 400 or above fails with
// "GET <url>: <status> <reason phrase>" (kind kPadServer; the reason left
// out when the server sent none; a 404 to the markdown export adds a hint
// to try txt or html). Then, as when no answer arrives, the local copy is
// left as it was and nothing is sent to the node.
//
// Unless options.printFailures is false, every failure after the format
// check is printed on standard output before it is returned; warnings
// about undecodable node error answers go to standard error.
AddResult Add(std::string_view padLink, std::string_view format);
AddResult Add(std::string_view padLink, std::string_view format, const Options& options);

// Retrieves the content behind `hash` through the node and unpacks the node's
// tar answer to "gettedPads/<name>". Entries that would land outside that
// path or pass through a symbolic link are refused. Each file is written
// under a temporary name and renamed into place when complete, so a failed
// retrieval never leaves a torn file; entries completed before a failure
// stay. The answer is received on the calling thread while up to three
// threads of Get's own write the files; they have ended when Get returns,
// and what they make appears in the archive's order. Unless
// options.printFailures is false, every failure is printed on standard
// output before it is returned.
Error Get(std::string_view hash, std::string_view name);
Error Get(std::string_view hash, std::string_view name, const Options& options);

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

// Asks the transfer in progress, if any, to stop: it then fails with
// "interrupted" (kind kInterrupted). Safe to call from a signal handler. The
// request stays in force, for calls of Add and Get that begin later too,
// until ClearInterrupt().
void Interrupt() noexcept;

// Withdraws a request made by Interrupt(). A caller that cancels transfers
// from a signal handler calls it where it starts to let the signal cancel,
// before Add or Get, so that a signal arriving in between is not lost.
void ClearInterrupt() noexcept;

}  // namespace quillcast

#endif  // QUILLCAST_QUILLCAST_H_
