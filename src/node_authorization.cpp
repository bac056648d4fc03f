// Credentials for a node that asks for them, in the form the node itself is
// configured with (its API.Authorizations), turned into the header value the
// node compares against.
#include "quillcast/quillcast.h"

namespace quillcast {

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
