/*
 * Builds the shared chain of directories that members point into, and spells out whole names from
 * it when one is asked for.
 */
#include "retrieve/member_source.h"

#include <string_view>
#include <utility>
#include <vector>

namespace quillcast {

std::shared_ptr<const MemberDirectory> MemberDirectory::In(std::shared_ptr<const MemberDirectory> parent,
                                                           std::string name) {
  auto made = std::make_shared<MemberDirectory>();
  // Depth and bytes are read from `parent` before it is moved from below.
  made->depth = parent ? parent->depth + 1 : 0;
  made->bytes = (parent ? parent->bytes : 0) + sizeof(MemberDirectory) + name.capacity();
  made->parent = std::move(parent);
  made->name = std::move(name);
  return made;
}

namespace {

// Climbs from the innermost directory to the root, then writes the pieces in reverse. Directories
// `r` and `a` with the name `f` reserve 1 + 2 + 2 = 5 characters for `r/a/f`.
std::string Joined(const MemberDirectory* directory, std::string_view name) {
  std::vector<const std::string*> pieces;
  std::size_t size = name.size();
  for (const MemberDirectory* at = directory; at != nullptr; at = at->parent.get()) {
    pieces.push_back(&at->name);
    size += at->name.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    out += **piece;
    out += '/';
  }
  out += name;
  return out;
}

}  // namespace

std::string WholeName(const Member& member) {
  return member.directory ? Joined(member.directory.get(), member.name) : member.name;
}

// The directory's own name is the last piece, so no slash follows it.
std::string WholeName(const MemberDirectory& directory) { return Joined(directory.parent.get(), directory.name); }

}  // namespace quillcast
