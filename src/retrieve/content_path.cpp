#include "retrieve/content_path.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "ipfs/cid.h"
#include "ipfs/ipns_record.h"

namespace quillcast {

namespace {

struct Namespace {
  std::string_view prefix;
  bool ipns;
};

// "/ipfs" and "/ipns" stand alone or before a "/"; the URL forms are
// complete prefixes.
constexpr std::array<Namespace, 4> kNamespaces{{
    {"/ipfs", false},
    {"/ipns", true},
    {"ipfs://", false},
    {"ipns://", true},
}};

Error NotAContentPath(std::string_view text) {
  return Error::Fail(ErrorKind::kInvalidArgument, "not a content path: " + std::string(text));
}

// The text after a namespace that `text` begins with, or after none.
// Nothing when it begins with "/" in no namespace known here.
bool StripNamespace(std::string_view text, bool& ipns, std::string_view& rest) {
  for (const Namespace& ns : kNamespaces) {
    if (!text.starts_with(ns.prefix)) continue;
    std::string_view after = text.substr(ns.prefix.size());
    if (ns.prefix.back() != '/' && !after.empty() && after.front() != '/') continue;
    ipns = ns.ipns;
    rest = after;
    return true;
  }
  ipns = false;
  rest = text;
  return !text.starts_with('/');
}

// The pieces of `rest` between its slashes, the empty ones dropped. False
// for a "." or ".." piece or a NUL.
bool SplitSegments(std::string_view rest, std::vector<std::string>& pieces) {
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (!IsPathComponent(piece)) return false;
    pieces.emplace_back(piece);
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A link's path with its percent-escapes undone, segment by segment. False
// for a malformed escape, or one that puts "/" or NUL inside a segment.
bool DecodedSegments(std::string_view path, std::vector<std::string>& pieces) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view raw = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::string piece;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        piece += raw[i];
        continue;
      }
      if (i + 2 >= raw.size()) return false;
      const int high = HexDigit(raw[i + 1]), low = HexDigit(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      piece += static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (piece.empty()) continue;
    if (!IsPathComponent(piece)) return false;
    pieces.push_back(std::move(piece));
  }
  return true;
}

// A subdomain gateway's first label: a CIDv1 as subdomains carry it
// (base32 or base36, in the lower case a host name comes in), or for
// /ipns/ a key's name.
bool IsSubdomainRoot(const std::string& label, bool ipns) {
  if (label.empty() || (label.front() != 'b' && label.front() != 'k')) return false;
  if (ipns) return IsIpnsKeyName(label);
  Cid cid;
  return !ParseCid(label, cid);
}

// Reads a gateway link: the path form http(s)://HOST[:PORT]/ipfs|ipns/...
// or the subdomain form http(s)://<root>.ipfs|ipns.HOST[:PORT]/..., its
// query and fragment dropped.
bool ParseGatewayLink(std::string_view link, ContentPath& out) {
  std::string_view rest = link.substr(link.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (authority.empty()) return false;
  std::vector<std::string> pieces;
  if (!DecodedSegments(path, pieces)) return false;

  std::string host(authority.substr(authority.rfind('@') + 1));
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  for (char& c : host) c = AsciiLower(c);
  const std::size_t firstDot = host.find('.');
  const std::size_t secondDot = firstDot == std::string::npos ? firstDot : host.find('.', firstDot + 1);
  if (secondDot != std::string::npos) {
    const std::string space = host.substr(firstDot + 1, secondDot - firstDot - 1);
    if (space == "ipfs" || space == "ipns") {
      ContentPath subdomain;
      subdomain.ipns = space == "ipns";
      subdomain.root = host.substr(0, firstDot);
      // A first label that is no CID or key leaves a host such as
      // gateway.ipfs.io, whose links are of the path form.
      if (IsSubdomainRoot(subdomain.root, subdomain.ipns)) {
        subdomain.segments = std::move(pieces);
        out = std::move(subdomain);
        return true;
      }
    }
  }
  if (pieces.size() < 2 || (pieces[0] != "ipfs" && pieces[0] != "ipns")) return false;
  ContentPath named;
  named.ipns = pieces[0] == "ipns";
  named.root = std::move(pieces[1]);
  named.segments.assign(std::make_move_iterator(pieces.begin() + 2), std::make_move_iterator(pieces.end()));
  out = std::move(named);
  return true;
}

bool IsWebLink(std::string_view text) {
  auto startsWith = [text](std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
  };
  return startsWith("http://") || startsWith("https://");
}

}  // namespace

bool IsPathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string ContentPath::NodeArgument() const {
  if (!ipns && segments.empty()) return root;
  std::string argument = ipns ? "/ipns/" : "/ipfs/";
  argument += root;
  for (const std::string& segment : segments) {
    argument += '/';
    argument += segment;
  }
  return argument;
}

std::string ContentPath::LocalName() const { return segments.empty() ? root : segments.back(); }

MembersBelowPath::MembersBelowPath(MemberSource& archive, const ContentPath& path) : archive_(archive) {
  if (path.segments.empty()) return;
  above_ = path.root + "/";
  for (std::size_t i = 0; i + 1 < path.segments.size(); ++i) above_ += path.segments[i] + "/";
}

Error MembersBelowPath::Next(Member& member, bool& end) {
  Error err = archive_.Next(member, end);
  if (!err && !end && !member.directory && !above_.empty() && member.name.size() > above_.size() && member.name.starts_with(above_)) {
    member.name.erase(0, above_.size());
  }
  return err;
}

ReadResult MembersBelowPath::ReadData(std::span<char> buf) { return archive_.ReadData(buf); }

Error ParseContentPath(std::string_view text, ContentPath& out) {
  if (text.find('\0') != std::string_view::npos) return NotAContentPath(text);
  if (IsWebLink(text)) {
    if (ParseGatewayLink(text, out)) return {};
    return Error::Fail(ErrorKind::kInvalidArgument, "not a content path: " + std::string(text) +
                                                        " (a link to a gateway's /ipfs/ or /ipns/ path is taken)");
  }
  ContentPath path;
  std::string_view rest;
  if (!StripNamespace(text, path.ipns, rest)) return NotAContentPath(text);
  std::vector<std::string> pieces;
  if (!SplitSegments(rest, pieces) || pieces.empty()) return NotAContentPath(text);
  path.root = std::move(pieces.front());
  path.segments.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  out = std::move(path);
  return {};
}

}  // namespace quillcast
