// Where the IPFS node's HTTP API listens, and the credentials it may ask for.
#ifndef QUILLCAST_NODE_ADDRESS_H_
#define QUILLCAST_NODE_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillcast {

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

}  // namespace quillcast

#endif  // QUILLCAST_NODE_ADDRESS_H_
