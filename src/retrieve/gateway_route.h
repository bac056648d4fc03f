// Get's route through a trustless gateway: the CAR request, the checks of
// its answer's head, and the walk of its blocks into the unpacker.
#ifndef QUILLCAST_GATEWAY_ROUTE_H_
#define QUILLCAST_GATEWAY_ROUTE_H_

#include <chrono>
#include <string_view>

#include "retrieve/content_path.h"
#include "quillcast/error.h"
#include "quillcast/node_address.h"
#include "quillcast/progress.h"

namespace quillcast {

// Retrieves the content at `path` from `gateway` and unpacks it into
// "<directory>/<name>", as Get's node route unpacks the node's tar: entry 0
// is the path's end, named by its last segment (the root CID when it has
// none).
//
// Before anything is made or sent: an /ipns/ path is refused
// (kInvalidArgument): what a gateway sends for a name cannot be checked
// without the name's signed record, which is not verified here. The root
// must be a CID (kInvalidArgument "<root>: not a CID (...)") of dag-pb or raw
// content ("<root>: not UnixFS content (codec dag-cbor)") under a hash
// function that can be checked ("unsupported hash function <name>"). Then
// `directory` is made (0777; one that is there is taken as it is, one that
// cannot be made fails with "mkdir <directory>: <cause>") and GET
// <gateway>/ipfs/<root>[/<segments, escaped>]?dag-scope=all goes out asking
// for application/vnd.ipld.car; version=1; order=dfs; dups=y, as a download
// goes out: proxies from the environment, redirects, gzip, and `timeout`
// for the whole exchange (0: none). The answer must have status 200 (else
// "<status> <reason>", with the first line of a plain-text body) and the
// CAR type with order=dfs and, if named, version 1; its dups says whether
// repeats come again. The blocks are checked as CarMembers says, the path's
// from the root down first. Every failure of the request or its answer reads
// "GET <gateway url>/ipfs/<root>[/<path>]: <what>", the query left out.
// `report` is told of the retrieval (Transfer::kRetrieve, the bytes
// received), finished before this returns.
Error RetrieveFromGateway(const GatewayAddress& gateway, const ContentPath& path, std::string_view directory,
                          std::string_view name, const ProgressFn& report, std::chrono::milliseconds timeout);

}  // namespace quillcast

#endif  // QUILLCAST_GATEWAY_ROUTE_H_
