// Node and gateway addresses and node credentials as the user writes them.
// Checked, for every input read as either address and as a secret:
//  - an accepted address has a scheme of "http" or "https", a host of
//    printable ASCII without "/", "@", "?" or "#", and a port in 1..65535;
//  - written again as a URL (scheme, "://", HostAndPort; GatewayUrl) and as
//    a multiaddr, it reads back as the same address;
//  - libcurl reads that URL as the same host and port, so that what the
//    messages name is where the requests go;
//  - every node address is a gateway address, the same one;
//  - a credential header value holds no control byte, and undoes to the
//    secret it was made from: "Basic " and the base64 of USER:PASSWORD, or
//    "Bearer " and the token; a secret in either form without controls is
//    never refused.
//
// Input: the text.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "quillcast/node_address.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what.c_str(), text.c_str());
  std::abort();
}

bool Same(const quillcast::NodeAddress& a, const quillcast::NodeAddress& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string Url(const quillcast::NodeAddress& address) {
  return address.scheme + "://" + quillcast::HostAndPort(address);
}

bool IsIPv4(const std::string& host) {
  in_addr addr;
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// The multiaddr of a host and port (an https node has none in the form the
// node is read from).
std::string Multiaddr(const std::string& host, int port) {
  const char* protocol = host.find(':') != std::string::npos ? "ip6" : IsIPv4(host) ? "ip4" : "dns";
  return "/" + std::string(protocol) + "/" + host + "/tcp/" + std::to_string(port);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether libcurl takes `url` to the same host and port. An IPv6 host is
// compared as an address, since libcurl may write it differently.
void CheckCurlAgrees(const std::string& host, int port, const std::string& url) {
  CURLU* u = curl_url();
  char* curlHostText = nullptr;
  char* curlPortText = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) Fail("libcurl refuses the URL", url);
  if (curl_url_get(u, CURLUPART_HOST, &curlHostText, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_PORT, &curlPortText, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    Fail("libcurl gives no host or port for", url);
  }
  std::string curlHost(curlHostText), curlPort(curlPortText);
  curl_free(curlHostText);
  curl_free(curlPortText);
  curl_url_cleanup(u);
  if (curlPort != std::to_string(port)) Fail("libcurl reads another port in", url);
  if (host.find(':') != std::string::npos) {
    in6_addr ours, theirs;
    if (curlHost.size() < 2 || curlHost.front() != '[' || curlHost.back() != ']' ||
        inet_pton(AF_INET6, host.c_str(), &ours) != 1 ||
        inet_pton(AF_INET6, curlHost.substr(1, curlHost.size() - 2).c_str(), &theirs) != 1 ||
        std::memcmp(&ours, &theirs, sizeof ours) != 0) {
      Fail("libcurl reads another IPv6 host in", url);
    }
  } else if (!EqualsIgnoringCase(curlHost, host)) {
    Fail("libcurl reads another host (" + curlHost + ") in", url);
  }
}

template <typename Address>
void CheckFields(const Address& address, const std::string& text) {
  if (address.scheme != "http" && address.scheme != "https") Fail("a scheme neither http nor https", text);
  if (address.port < 1 || address.port > 65535) Fail("a port out of range", text);
  if (address.host.empty()) Fail("an empty host", text);
  for (unsigned char c : address.host) {
    if (c <= ' ' || c > '~' || c == '/' || c == '@' || c == '?' || c == '#') Fail("a host with a stray byte", text);
  }
}

std::optional<quillcast::NodeAddress> CheckNodeAddress(const std::string& text) {
  std::optional<quillcast::NodeAddress> address = quillcast::ParseNodeAddress(text);
  if (!address) return address;
  CheckFields(*address, text);
  const std::string url = Url(*address);
  std::optional<quillcast::NodeAddress> again = quillcast::ParseNodeAddress(url);
  if (!again || !Same(*again, *address)) Fail("written as " + url + ", it reads otherwise", text);
  if (address->scheme == "http") {
    const std::string multiaddr = Multiaddr(address->host, address->port);
    again = quillcast::ParseNodeAddress(multiaddr);
    if (!again || !Same(*again, *address)) Fail("written as " + multiaddr + ", it reads otherwise", text);
  }
  CheckCurlAgrees(address->host, address->port, url);
  return address;
}

void CheckGatewayAddress(const std::string& text, const std::optional<quillcast::NodeAddress>& node) {
  std::optional<quillcast::GatewayAddress> address = quillcast::ParseGatewayAddress(text);
  if (node && (!address || address->scheme != node->scheme || address->host != node->host ||
               address->port != node->port)) {
    Fail("a node address read otherwise as a gateway's", text);
  }
  if (!address) return;
  CheckFields(*address, text);
  const auto same = [&](const std::optional<quillcast::GatewayAddress>& again) {
    return again && again->scheme == address->scheme && again->host == address->host && again->port == address->port;
  };
  const std::string url = quillcast::GatewayUrl(*address);
  if (!same(quillcast::ParseGatewayAddress(url))) Fail("written as " + url + ", it reads otherwise", text);
  const std::string multiaddr =
      Multiaddr(address->host, address->port) + (address->scheme == "https" ? "/https" : "");
  if (!same(quillcast::ParseGatewayAddress(multiaddr))) Fail("written as " + multiaddr + ", it reads otherwise", text);
  CheckCurlAgrees(address->host, address->port, url);
}

bool HasControls(std::string_view text) {
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

std::string Unbase64(std::string_view text, bool& ok) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  ok = text.size() % 4 == 0;
  std::uint32_t group = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    std::size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos || padding > 0) ok = false;
    group = (group << 6) | static_cast<std::uint32_t>(digit & 63);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xff);
    }
  }
  if (padding > 2) ok = false;
  return out;
}

void CheckSecret(const std::string& secret) {
  std::optional<std::string> header = quillcast::NodeAuthorizationHeader(secret);
  const std::string_view s = secret;
  const bool basic = s.starts_with("basic:") && s.substr(6).find(':') != std::string_view::npos;
  const bool bearer = s.starts_with("bearer:") && s.size() > 7;
  if (!header) {
    if ((basic || bearer) && !HasControls(s)) Fail("a well-formed secret refused", secret);
    return;
  }
  if (HasControls(*header)) Fail("a control byte in the header value for", secret);
  if (header->starts_with("Basic ")) {
    bool ok = false;
    std::string decoded = Unbase64(std::string_view(*header).substr(6), ok);
    if (!basic || !ok || decoded != s.substr(6)) Fail("a Basic value that does not undo to the secret", secret);
  } else if (header->starts_with("Bearer ")) {
    if (!bearer || std::string_view(*header).substr(7) != s.substr(7)) Fail("a Bearer value that is not the token", secret);
  } else {
    Fail("a header value of neither type for", secret);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckGatewayAddress(text, CheckNodeAddress(text));
  CheckSecret(text);
  return 0;
}
