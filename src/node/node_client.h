// Requests to the IPFS node's HTTP API, by the rules every command follows:
// the request address and query, a connection of its own, no proxy, and
// the node's failure answers turned into node errors.
#ifndef QUILLCAST_NODE_CLIENT_H_
#define QUILLCAST_NODE_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "base/outcome.h"
#include "quillcast/node_address.h"
#include "http/query.h"

namespace quillcast {

struct NodeCommand {
  std::string name;                // "add", "get"
  std::vector<std::string> args;   // each becomes an "arg" pair, in order
  QueryPairs options;              // the command's own options
  std::vector<std::string> headers;
  ReadFn body;                     // streamed with chunked coding; none: empty body
  http::Observer* progress = nullptr;  // see http::Request::observer
  std::chrono::milliseconds timeout{0};  // see http::Request::timeout
};

// The Authorization header value for the node's credentials `secret`
// (Options::nodeAuthorization), empty for none. A secret in neither of the
// node's forms fails before anything is made or sent, and the error does
// not repeat it.
Error NodeAuthorization(std::string_view secret, std::string& header);

class NodeClient {
 public:
  // A client of the node whose API listens at `address` (Options::node).
  // A non-empty `authorization` is sent as the Authorization header of
  // every request (a value NodeAuthorizationHeader made); it goes nowhere
  // else, and no message holds it. `startHint` is how the no-node hint
  // says to start the local node (Options::nodeStartHint).
  explicit NodeClient(NodeAddress address, std::string authorization = "", std::string startHint = "`ipfs daemon`");

  // "<scheme>://<host>:<port>/api/v0/<command>?<query>", with encoding=json
  // and stream-channels=true among the options.
  std::string Url(const NodeCommand& command) const;

  // Sends the command with POST. An answer below 400 is handed over with its
  // body unread. An answer of 400 or above becomes a node error (kind kNode)
  // once its body has been read, decoded and drained; what made its body
  // undecodable is added to `warnings`, for the caller to print. Of a body
  // taken as text, and of a JSON body's "Message" (its text as written,
  // escapes and all), at most the first 64 KiB go into the message (cut
  // before a character), followed by "... (<N> more bytes left out)"; the
  // rest is read and thrown away, never held. No answer at all gives the transport
  // error (kind kNoAnswer), which adds that no IPFS node answered: for the
  // default address "; no IPFS node answered at 127.0.0.1:5001 (start one
  // with <startHint>)", for any other
  // " (no IPFS node answered at <host>:<port>)".
  // Interrupt() at any point gives "interrupted", with no warning.
  Error Run(NodeCommand command, std::unique_ptr<http::Response>& answer, Warnings& warnings) const;

 private:
  std::string NoNodeHint() const;

  NodeAddress address_;
  std::string authorization_;
  std::string startHint_;
};

}  // namespace quillcast

#endif  // QUILLCAST_NODE_CLIENT_H_
