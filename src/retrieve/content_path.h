// The texts `get` takes to name content: a plain hash, or a path in one of
// the forms IPFS tools print and accept.
#ifndef QUILLCAST_CONTENT_PATH_H_
#define QUILLCAST_CONTENT_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "retrieve/member_source.h"
#include "quillcast/error.h"

namespace quillcast {

struct ContentPath {
  bool ipns = false;                  // /ipns/<name>... or ipns://<name>...
  std::string root;                   // the CID or name after the namespace
  std::vector<std::string> segments;  // the path below it, non-empty segments only

  // What the node's commands take: "/ipfs/<root>/<segment>/..." or
  // "/ipns/<root>/...", except that a CID with no path below it stays the
  // plain CID, so a plain hash reaches the node exactly as it was typed.
  std::string NodeArgument() const;
  // The last segment, or the root when there is none: the name `ipfs get`
  // gives its output. Never empty, ".", ".." nor holding "/" or NUL.
  std::string LocalName() const;
};

// The members of a node's archive for a content path, named from the last
// segment down, as Kubo names them ("file.txt", "file.txt/a"). js-ipfs names
// them from the root ("<cid>/sub/file.txt"); a member whose name begins
// with the path above the last segment ("<cid>/sub/") loses that part, so
// the last segment stands for the extraction root with either node. Other
// names, and everything for a path without segments, pass unchanged.
class MembersBelowPath : public MemberSource {
 public:
  MembersBelowPath(MemberSource& archive, const ContentPath& path);

  Error Next(Member& member, bool& end) override;
  ReadResult ReadData(std::span<char> buf) override;

 private:
  MemberSource& archive_;
  std::string above_;  // "<root>/<segment>/.../" up to the last segment; empty: nothing to drop
};

// Whether `name` can stand alone as one name in a directory: not empty, not
// "." or "..", without "/" or NUL.
bool IsPathComponent(std::string_view name);

// Reads a plain hash (taken as it is), "/ipfs/<cid>[/<path>]",
// "/ipns/<name>[/<path>]", "ipfs://<cid>[/<path>]", "ipns://<name>[/<path>]"
// or "<cid>/<path>". Empty segments are dropped, so a trailing "/" is
// ignored. A gateway link names the same content: the path form
// "http(s)://HOST[:PORT]/ipfs/<cid>[/<path>]" (or /ipns/<name>) and the
// subdomain form "http(s)://<cid>.ipfs.HOST[:PORT][/<path>]" (or
// <name>.ipns.), its query and fragment dropped and its percent-escapes
// undone; only the content is taken from it, never the host. A subdomain
// label that is not a CIDv1 in base32 or base36 (for ipns, a key's name)
// where the path is not of the path form either, an escape that is malformed or would put "/" or NUL inside a segment,
// and any other http(s) link fail with "not a content path: <link> (a link
// to a gateway's /ipfs/ or /ipns/ path is taken)". A text without a root or last segment, with a "." or ".."
// segment anywhere, with a NUL, or beginning with "/" but in no namespace
// here fails with "not a content path: <text>" (kind kInvalidArgument; the
// text as given, to be made terminal-safe where printed), and `out` is left
// as it was.
Error ParseContentPath(std::string_view text, ContentPath& out);

}  // namespace quillcast

#endif  // QUILLCAST_CONTENT_PATH_H_
