// Remote pinning: asking a pinning service (the IPFS Pinning Service API,
// as hosted services and IPFS Cluster serve it) to keep content online, so
// that it stays reachable when the node that added it is gone.
#ifndef QUILLCAST_PINS_H_
#define QUILLCAST_PINS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillcast/error.h"
#include "quillcast/options.h"

namespace quillcast {

// Whether `token` may be sent as "Authorization: Bearer <token>": not
// empty, and no control character, space or non-ASCII byte in it.
bool IsPinToken(std::string_view token);

// Where a request stands at the service.
enum class PinState { kQueued, kPinning, kPinned, kFailed };

// "queued", "pinning", "pinned", "failed": the API's own words.
std::string_view PinStateName(PinState state);

// One request as the service describes it (a PinStatus).
struct PinStatus {
  std::string requestId;
  PinState status = PinState::kQueued;
  std::string cid;
  std::string name;     // the pin's name; may be empty
  std::string created;  // as the service wrote it (RFC 3339)
  std::vector<std::pair<std::string, std::string>> meta;  // in the order sent
  std::vector<std::string> delegates;  // multiaddrs of the service's nodes
  std::vector<std::pair<std::string, std::string>> info;  // in the order sent
};

// What Pin asks of the service beside the CID.
struct PinOptions {
  // The request's name (Add gives the pad's name); empty sends none.
  std::string name;
  // Sent in "meta" after "app":"quillcast", which every request of
  // quillcast's carries so that Pins finds them (e.g. "pad", "format"). A
  // value that is an http or https link goes with its user part
  // ("user:password@") as "***": the service is no party to the pad's
  // password, and shows its requests to whoever holds its token.
  std::vector<std::pair<std::string, std::string>> meta;
  // Return once the service has accepted the request, without waiting for
  // it to be pinned.
  bool background = false;
  // A request of quillcast's to replace (POST <base>/pins/<requestid>), so
  // that the service holds the new content in its place; empty: a new
  // request. `replacesCid` is the content it was for.
  std::string replaces;
  std::string replacesCid;
};

struct PinResult {
  PinStatus pin;     // the request and its last status; empty unless the call succeeded
  std::string host;  // PinServiceHost of the service
  Error error;
};

// Asks options.pinService to pin `hash` and waits until it is pinned.
//
// The origins sent are the node's own addresses (its /api/v0/id, each with
// "/p2p/<its id>"); a node that cannot say them is a warning, not a
// failure. The request goes out as POST <base>/pins (or, replacing, POST
// <base>/pins/<replaces>) with {"cid","name","origins","meta"} and the
// access token options.pinToken as "Authorization: Bearer <token>". The
// node is then told to connect to each of the service's delegates
// (swarm/connect; each failure a warning), so the service can fetch the
// content. Then GET <base>/pins/<requestid> about every second, backing off
// to every 10 s, until the status is "pinned"; options.progress is told of
// the wait (Transfer::kPin) at least every 250 ms.
//
// "failed" fails (kind kPinService) with the service's info, if any. A
// replace that comes back "failed", or that the service refuses (a warning
// then), is followed by a new request for `hash`, and once that is pinned,
// the requests left for `replacesCid` are deleted, so the old content is
// never let go before the new one is held. With
// options.timeout set, the whole call must be over within it, else it
// fails with "still <status> after <N> s; request <id> stays at <host>"
// (kTimedOut); Interrupt() gives "interrupted; request <id> stays at
// <host>" once the request has been accepted. With `background`, it returns
// as soon as the service has accepted the request.
//
// The token goes to the service's own origin only: a redirect to another
// scheme, host or port is refused, and no message holds the token. 401 and
// 403 say that the service refused the token; any other failure status
// shows the service's error as "<reason>: <details>"; 429 waits as
// Retry-After says, within the time limit. An answer is read to at most
// 64 KiB and parsed strictly: one that is no PinStatus (no requestid or
// status, an unknown status) is a broken answer (kBrokenAnswer). No
// service, or a token IsPinToken refuses, fails as an invalid argument
// before anything is sent. Writes as Add does, as it returns.
PinResult Pin(std::string_view hash, const PinOptions& pin, const Options& options);

struct PinsResult {
  std::vector<PinStatus> pins;  // every request quillcast made, in the service's order
  std::string host;
  Error error;
};

// Every request made by quillcast at options.pinService, whatever its
// status: GET <base>/pins?limit=1000&meta={"app":"quillcast"}&status=
// queued,pinning,pinned,failed, page after page by "before" until the
// service's count is reached. Errors, limits and writing as for Pin.
PinsResult Pins(const Options& options);

struct UnpinResult {
  std::vector<std::string> removed;  // the request ids deleted
  std::string host;
  Error error;
};

// Deletes every request for `cid` at options.pinService (DELETE
// <base>/pins/<requestid> for each that GET <base>/pins?cid=<cid> lists,
// whatever its status). None fails with "not pinned at <host>" (kind
// kPinService). Errors, limits and writing as for Pin.
UnpinResult Unpin(std::string_view cid, const Options& options);

}  // namespace quillcast

#endif  // QUILLCAST_PINS_H_
