// Where the IPFS node's HTTP API listens, and the credentials it may ask
// for; where a trustless gateway listens.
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

// A gateway that answers GET /ipfs/<cid> with a CAR (a Trustless Gateway):
// Kubo's own gateway, a cluster peer's node, a public one.
struct GatewayAddress {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // a name or an address; IPv6 without brackets
  int port = 80;
};

// Reads a gateway address written as a URL http://HOST[:PORT] or
// https://HOST[:PORT] (ports 80 and 443 when left out, an IPv6 host in
// brackets, a trailing "/" ignored, no user, path or query), or as a
// multiaddr /ip4|ip6|dns|dns4|dns6/HOST/tcp/PORT followed by nothing or
// /http (http), /https or /tls/http (https). Hosts and ports are checked as
// ParseNodeAddress checks them. Anything else gives nothing.
std::optional<GatewayAddress> ParseGatewayAddress(std::string_view text);

// "SCHEME://HOST[:PORT]", the port left out when it is the scheme's own:
// what every gateway request's URL starts with, and how messages name it.
std::string GatewayUrl(const GatewayAddress& address);

// A pinning service: the base address of its IPFS Pinning Service API,
// "<base>/pins" being its collection of requests.
struct PinServiceAddress {
  std::string scheme = "https";  // "http" or "https"
  std::string host;              // a name or an address; IPv6 without brackets
  int port = 443;
  std::string path;              // "" or "/PATH", without a trailing "/"
};

// Reads a pinning service's base address: http://HOST[:PORT][/PATH] or
// https://HOST[:PORT][/PATH] (ports 80 and 443 when left out, an IPv6 host
// in brackets, a trailing "/" ignored, no user part, query or fragment).
// Anything else gives nothing.
std::optional<PinServiceAddress> ParsePinServiceAddress(std::string_view text);

// "SCHEME://HOST[:PORT]/PATH", the port left out when it is the scheme's
// own: what every request to the service starts with.
std::string PinServiceUrl(const PinServiceAddress& address);

// "HOST[:PORT]", as PinServiceUrl writes them: how messages name the
// service ("pinned <cid> at <host>").
std::string PinServiceHost(const PinServiceAddress& address);

// The Authorization header value for a secret in the node's own form:
// "basic:USER:PASSWORD" gives "Basic " and the base64 of "USER:PASSWORD",
// "bearer:TOKEN" gives "Bearer TOKEN". Anything else (another or no type, a
// basic secret without a ":" between user and password, an empty token, a
// control character) gives nothing.
std::optional<std::string> NodeAuthorizationHeader(std::string_view secret);

}  // namespace quillcast

#endif  // QUILLCAST_NODE_ADDRESS_H_
