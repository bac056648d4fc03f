// Requests to the IPFS node's HTTP API and the node's failure answers.
#ifndef QUILLCAST_NODE_CLIENT_H_
#define QUILLCAST_NODE_CLIENT_H_

#include <memory>
#include <string>
#include <vector>

#include "http.h"
#include "query.h"

namespace quillcast {

struct NodeCommand {
  std::string name;                // "add", "get"
  std::vector<std::string> args;   // each becomes an "arg" pair, in order
  QueryPairs options;              // the command's own options
  std::vector<std::string> headers;
  ReadFn body;                     // streamed with chunked coding; none: empty body
};

class NodeClient {
 public:
  // `address` is host and port without a scheme, e.g. "127.0.0.1:5001".
  explicit NodeClient(std::string address);

  // "http://<address>/api/v0/<command>?<query>", with encoding=json and
  // stream-channels=true among the options.
  std::string Address(const NodeCommand& command) const;

  // Sends the command on a connection of its own. An answer below 400 is
  // handed over with its body unread. An answer of 400 or above becomes a
  // node error (its body read, decoded and drained), with warnings about an
  // undecodable body on standard error. No answer at all gives the transport
  // error, which says that no node answered.
  Error Run(NodeCommand command, std::unique_ptr<http::Response>& answer) const;

 private:
  std::string address_;
};

// The node error an answer of status 400 or above stands for; reads the body.
NodeError DecodeNodeError(const std::string& command, http::Response& answer);

// The node address used by Add and Get.
inline constexpr const char* kNodeAddress = "127.0.0.1:5001";

}  // namespace quillcast

#endif  // QUILLCAST_NODE_CLIENT_H_
