// Reading a node address as the IPFS tools write it (a multiaddr or a URL),
// and credentials in the form the node itself is configured with (its
// API.Authorizations), turned into the header value the node compares
// against.
#include "quillcast/node_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace quillcast {

namespace {

std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Decimal digits only, 1 to 65535: a port a connection can be made to.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return port;
}

bool IsIPv4(std::string_view text) {
  in_addr addr;
  return inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool IsIPv6(std::string_view text) {
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

// Whether a label reads as a number in an IPv4 address as URL parsers,
// libcurl and resolvers take one: decimal (or octal) digits, or "0x" and
// hexadecimal digits.
bool IsNumberLabel(std::string_view label) {
  const bool hex = label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
  if (hex) label.remove_prefix(2);
  for (char c : label) {
    bool digit = c >= '0' && c <= '9';
    if (!digit && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) return false;
  }
  return true;
}

// A host name as DNS writes it: dot-separated labels of letters, digits,
// "-" and "_" (service names), none empty, none starting or ending with "-";
// one trailing dot, the root, allowed. A last label that is a number is no
// name but a malformed address ("1.2.3", "300.1.1.1", "2.0.0x1"), which
// libcurl and resolvers would read as some address ("2.0.0x1" as 2.0.0.1)
// while messages named the text.
bool IsHostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  for (std::string_view label : SplitAt(text, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
  }
  return !IsNumberLabel(last);
}

// Where a peer's HTTP server listens, as both forms below give it.
struct Endpoint {
  std::string scheme;
  std::string host;
  int port = 0;
};

// /ip4/A/tcp/P, /ip6/A/tcp/P, /dns/HOST/tcp/P, /dns4/HOST/tcp/P,
// /dns6/HOST/tcp/P. /dns4 and /dns6 name the address family the name is
// looked up in; the lookup here takes whichever answers. With `webSuffix`,
// /http, /https or /tls/http may follow, as gateways' addresses are written.
std::optional<Endpoint> ParseMultiaddr(std::string_view text, bool webSuffix) {
  std::vector<std::string_view> parts = SplitAt(text.substr(1), '/');
  std::string scheme = "http";
  if (webSuffix && parts.size() == 5 && (parts[4] == "http" || parts[4] == "https")) {
    scheme = parts[4];
    parts.pop_back();
  } else if (webSuffix && parts.size() == 6 && parts[4] == "tls" && parts[5] == "http") {
    scheme = "https";
    parts.resize(4);
  }
  if (parts.size() != 4 || parts[2] != "tcp") return std::nullopt;
  std::string_view protocol = parts[0], host = parts[1];
  bool hostOk = protocol == "ip4"   ? IsIPv4(host)
                : protocol == "ip6" ? IsIPv6(host)
                : protocol == "dns" || protocol == "dns4" || protocol == "dns6" ? IsHostName(host)
                                                                                 : false;
  std::optional<int> port = ParsePort(parts[3]);
  if (!hostOk || !port) return std::nullopt;
  return Endpoint{scheme, std::string(host), *port};
}

// http://HOST[:PORT] or https://HOST[:PORT]: no user, no path, no query.
// The scheme is read without regard to case, as URLs allow. Without
// `portOptional` the port must be given; else it defaults to the scheme's.
std::optional<Endpoint> ParseUrl(std::string_view text, bool portOptional) {
  std::string scheme;
  for (std::string_view known : {"http://", "https://"}) {
    if (EqualsIgnoringAsciiCase(text.substr(0, known.size()), known)) scheme = known.substr(0, known.size() - 3);
  }
  if (scheme.empty()) return std::nullopt;
  std::string_view authority = text.substr(scheme.size() + 3);
  std::size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address, not before a port.
  if (colon != std::string_view::npos && authority.find(']', colon) != std::string_view::npos) {
    colon = std::string_view::npos;
  }
  std::optional<int> port = scheme == "https" ? 443 : 80;
  if (colon != std::string_view::npos) {
    port = ParsePort(authority.substr(colon + 1));
  } else if (!portOptional) {
    return std::nullopt;
  }
  if (!port) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!IsIPv6(host)) return std::nullopt;
  } else if (!IsIPv4(host) && !IsHostName(host)) {
    return std::nullopt;
  }
  return Endpoint{scheme, std::string(host), *port};
}

// Either form. Spaces, controls and bytes beyond ASCII have no place in
// either; refusing them here keeps them out of every check.
std::optional<Endpoint> ParseEndpoint(std::string_view text, bool gateway) {
  for (unsigned char c : text) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return text.front() == '/' ? ParseMultiaddr(text, gateway) : ParseUrl(text, gateway);
}

std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::optional<NodeAddress> ParseNodeAddress(std::string_view text) {
  std::optional<Endpoint> at = ParseEndpoint(text, false);
  if (!at) return std::nullopt;
  return NodeAddress{at->scheme, at->host, at->port};
}

std::optional<GatewayAddress> ParseGatewayAddress(std::string_view text) {
  std::optional<Endpoint> at = ParseEndpoint(text, true);
  if (!at) return std::nullopt;
  return GatewayAddress{at->scheme, at->host, at->port};
}

std::string GatewayUrl(const GatewayAddress& address) {
  const bool defaultPort = address.port == (address.scheme == "https" ? 443 : 80);
  return address.scheme + "://" + Bracketed(address.host) + (defaultPort ? "" : ":" + std::to_string(address.port));
}

std::optional<PinServiceAddress> ParsePinServiceAddress(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::size_t slash = text.find('/', schemeEnd + 3);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  // A query or a fragment would end up in the middle of every request's
  // address, before "/pins".
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::optional<Endpoint> at = ParseUrl(text.substr(0, slash), true);
  if (!at) return std::nullopt;
  return PinServiceAddress{at->scheme, at->host, at->port, std::string(path)};
}

std::string PinServiceHost(const PinServiceAddress& address) {
  const bool defaultPort = address.port == (address.scheme == "https" ? 443 : 80);
  return Bracketed(address.host) + (defaultPort ? "" : ":" + std::to_string(address.port));
}

std::string PinServiceUrl(const PinServiceAddress& address) {
  return address.scheme + "://" + PinServiceHost(address) + address.path;
}

std::string HostAndPort(const NodeAddress& address) { return Bracketed(address.host) + ":" + std::to_string(address.port); }

namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// A header value may not carry controls: a line feed in a secret would end
// the header and start another.
bool HasControls(std::string_view text) {
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> NodeAuthorizationHeader(std::string_view secret) {
  constexpr std::string_view kBasic = "basic:", kBearer = "bearer:";
  if (HasControls(secret)) return std::nullopt;
  if (secret.starts_with(kBasic)) {
    std::string_view userAndPassword = secret.substr(kBasic.size());
    if (userAndPassword.find(':') == std::string_view::npos) return std::nullopt;
    return "Basic " + Base64(userAndPassword);
  }
  if (secret.starts_with(kBearer)) {
    std::string_view token = secret.substr(kBearer.size());
    if (token.empty()) return std::nullopt;
    return "Bearer " + std::string(token);
  }
  return std::nullopt;
}

}  // namespace quillcast
