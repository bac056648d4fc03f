// What an IPNS name points at now, as the node resolves it.
#ifndef QUILLCAST_NAME_RESOLVE_H_
#define QUILLCAST_NAME_RESOLVE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "node/node_client.h"

namespace quillcast {

// Asks the node's name/resolve for arg=/ipns/<name> with nocache=true, so
// that a name published a moment ago gives its newest value rather than
// one the node's resolver keeps for the record's TTL, and sets `path` to
// the "/ipfs/..." path the answer names. A node that refuses nocache
// because it runs offline (js-ipfs: "cannot specify both offline and
// nocache") is asked once more without it: such a node resolves a name
// through its own store every time, for it keeps no cache of recursive
// resolutions. An answer without an /ipfs/ path fails with "name/resolve:
// the node's answer names no /ipfs/ path" (kBrokenAnswer).
Error ResolveName(const NodeClient& node, std::string_view name, std::chrono::milliseconds timeout, std::string& path,
                  Warnings& warnings);

}  // namespace quillcast

#endif  // QUILLCAST_NAME_RESOLVE_H_
