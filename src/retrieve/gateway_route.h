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
// `path` is an /ipfs/ path (ResolveThroughGateway gives one for a name).
// Before anything is made or sent: the root must be a CID (kInvalidArgument "<root>: not a CID (...)") of dag-pb or raw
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
// The /ipfs/ path that `path` names, following the signed records of
// names through `gateway`: for each name, GET <gateway>/ipns/<name> asking
// for application/vnd.ipfs.ipns-record, the record checked as
// CheckIpnsRecord says, its value (an /ipfs/ or /ipns/ path) followed by
// the rest of the path; at most 8 names in a row ("too many names in a
// row"). An /ipfs/ path is given back as it is. A name that is not a key is
// refused before it is asked for: a DNSLink domain with "<name>: a DNSLink
// name cannot be checked; use the node route" (kInvalidArgument), a key
// other than Ed25519 inlined in the name with "unsupported key type <type>".
// A failure of a record's request reads "GET <gateway url>/ipns/<name>:
// <what>".
Error ResolveThroughGateway(const GatewayAddress& gateway, const ContentPath& path, std::chrono::milliseconds timeout,
                            ContentPath& resolved);

Error RetrieveFromGateway(const GatewayAddress& gateway, const ContentPath& path, std::string_view directory,
                          std::string_view name, const ProgressFn& report, std::chrono::milliseconds timeout);

}  // namespace quillcast

#endif  // QUILLCAST_GATEWAY_ROUTE_H_
