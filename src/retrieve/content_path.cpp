#include "retrieve/content_path.h"

#include <array>
#include <utility>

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
  ContentPath path;
  std::string_view rest;
  if (!StripNamespace(text, path.ipns, rest)) return NotAContentPath(text);
  std::vector<std::string> pieces;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    if (!IsPathComponent(piece)) return NotAContentPath(text);
    pieces.emplace_back(piece);
  }
  if (pieces.empty()) return NotAContentPath(text);
  path.root = std::move(pieces.front());
  path.segments.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  out = std::move(path);
  return {};
}

}  // namespace quillcast
