// How an operation is to talk to the node, a gateway and the user.
#ifndef QUILLCAST_OPTIONS_H_
#define QUILLCAST_OPTIONS_H_

#include <chrono>
#include <optional>
#include <string>

#include "quillcast/node_address.h"
#include "quillcast/progress.h"

namespace quillcast {

struct Options {
  NodeAddress node;
  // Sent to the node, and only to the node, as its Authorization header, in
  // the node's own form "basic:USER:PASSWORD" or "bearer:TOKEN" (see
  // NodeAuthorizationHeader); empty sends none. Never part of any message. A
  // secret in neither form fails the call as an invalid argument before
  // anything is printed, made or sent.
  std::string nodeAuthorization;
  // Where Get retrieves from instead of the node: a trustless gateway whose
  // CAR answer is checked block by block (see Get). Add still uses the node.
  std::optional<GatewayAddress> gateway;
  // The pinning service Pin, Pins and Unpin ask (pins.h); none: they fail
  // as an invalid argument before anything is sent.
  std::optional<PinServiceAddress> pinService;
  // The service's access token, sent as "Authorization: Bearer <token>" to
  // the service's own origin (scheme, host and port) and nowhere else;
  // empty sends none. Never part of any message.
  std::string pinToken;
  // Whether Add and Get print their failures on standard output as they
  // return them.
  bool printFailures = true;
  ProgressFn progress;
  // A transfer (each request of an operation: the pad server's download,
  // the upload to the node, a retrieval, each step of publishing a name) not
  // finished within this time fails with "<METHOD> <url>: timed out after
  // <N> s" (kind
  // kTimedOut) and leaves things as an interrupt does: nothing stored under
  // a final name by the transfer that ran out. Zero: no limit (the default;
  // nothing changes).
  std::chrono::milliseconds timeout{0};
  // 1 makes Add ask the node for a CIDv1 ("cid-version=1" in the add
  // request; the node then uses raw leaves, and the hash reads "bafy...");
  // 0 sends the request exactly as before. Any other value fails Add as an
  // invalid argument before anything is printed, made or sent.
  int cidVersion = 0;
  // How the no-node hint says to start the local node, when nothing answers
  // at the usual address: "start one with <this>". A program that knows of a
  // better way where it runs (quillcast-cli in a build tree of its sources:
  // its scripts/start) says so here.
  std::string nodeStartHint = "`ipfs daemon`";
};

}  // namespace quillcast

#endif  // QUILLCAST_OPTIONS_H_
