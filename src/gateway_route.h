// Get's route through a trustless gateway: the CAR request, the checks of
// its answer's head, and the walk of its blocks into the unpacker.
#ifndef QUILLCAST_GATEWAY_ROUTE_H_
#define QUILLCAST_GATEWAY_ROUTE_H_

#include <string_view>

#include "quillcast/error.h"
#include "quillcast/node_address.h"
#include "quillcast/progress.h"

namespace quillcast {

// Retrieves `hash` (a CID as the user writes it: CIDv0, or CIDv1 in
// multibase b, k or z) from `gateway` and unpacks it into
// "<directory>/<name>", as Get's node route unpacks the node's tar.
//
// Before anything is made or sent, the CID must parse (kInvalidArgument
// "<hash>: not a CID (...)"), name dag-pb or raw content ("<hash>: not
// UnixFS content (codec dag-cbor)") and a hash function that can be checked
// ("unsupported hash function <name>"). Then `directory` is made (0777, a
// failure ignored) and GET <gateway>/ipfs/<hash>?dag-scope=all goes out
// asking for application/vnd.ipld.car; version=1; order=dfs; dups=y, as a
// download goes out: proxies from the environment, redirects, gzip. The
// answer must have status 200 (else "<status> <reason>", with the first line
// of a plain-text body) and the CAR type with order=dfs and, if named,
// version 1; its dups says whether repeats come again. The blocks are
// checked as CarMembers says. Every failure of the request or its answer
// reads "GET <gateway url>/ipfs/<hash>: <what>", the query left out.
// `report` is told of the retrieval (Transfer::kRetrieve, the bytes
// received), finished before this returns.
Error RetrieveFromGateway(const GatewayAddress& gateway, std::string_view hash, std::string_view directory,
                          std::string_view name, const ProgressFn& report);

}  // namespace quillcast

#endif  // QUILLCAST_GATEWAY_ROUTE_H_
