// Pin, Pins and Unpin, step by step: the node says where the content is, the
// pinning service is asked to hold it, and the wait lasts until it does.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/outcome.h"
#include "base/text.h"
#include "http/http.h"
#include "node/node_client.h"
#include "node/pin_service.h"
#include "quillcast/pins.h"

namespace quillcast {

namespace {

using namespace std::chrono_literals;

// The API takes at most this many origins, and a node's delegates beyond as
// many are not worth connecting to one by one.
constexpr std::size_t kMaxPeers = 20;
// The node's id answer lists its addresses; this is far beyond any node's.
constexpr std::size_t kMaxIdAnswer = 1 << 20;

constexpr auto kFirstPoll = 1000ms;
constexpr auto kLongestPoll = 10000ms;

Error StartPinning(const Options& options) {
  if (!options.pinService) return Error::Fail(ErrorKind::kInvalidArgument, "no pinning service is named");
  if (!options.pinToken.empty() && !IsPinToken(options.pinToken)) {
    return Error::Fail(ErrorKind::kInvalidArgument,
                       "the pinning service's access token holds a space, a control character or a byte beyond "
                       "ASCII, which cannot be sent");
  }
  return {};
}

std::optional<PinClock::time_point> DeadlineOf(const Options& options) {
  if (options.timeout.count() <= 0) return std::nullopt;
  return PinClock::now() + options.timeout;
}

PinServiceClient ClientOf(const Options& options, std::optional<PinClock::time_point> deadline) {
  return PinServiceClient(*options.pinService, options.pinToken, deadline, options.timeout);
}

NodeCommand Command(std::string name, const Options& options) {
  NodeCommand command;
  command.name = std::move(name);
  command.timeout = options.timeout;
  return command;
}

// The node's own addresses, each ending in "/p2p/<its id>", as its id
// command gives them: where the service can fetch the content from.
Error NodeOrigins(const NodeClient& node, const Options& options, std::vector<std::string>& origins,
                  Warnings& warnings) {
  std::unique_ptr<http::Response> answer;
  if (Error err = node.Run(Command("id", options), answer, warnings)) return err;
  std::string body;
  std::uint64_t beyond = 0;
  if (Error err = answer->ReadToEnd(body, kMaxIdAnswer, beyond)) return err;
  nlohmann::json id = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const auto peer = id.is_object() ? id.find("ID") : id.end();
  const auto addresses = id.is_object() ? id.find("Addresses") : id.end();
  if (beyond > 0 || peer == id.end() || !peer->is_string() || addresses == id.end() ||
      !(addresses->is_array() || addresses->is_null())) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "id: no peer id and addresses in the node's answer");
  }
  const std::string own = "/p2p/" + peer->get<std::string>();
  if (addresses->is_null()) return {};
  for (const nlohmann::json& address : *addresses) {
    if (!address.is_string() || origins.size() == kMaxPeers) continue;
    std::string text = address.get<std::string>();
    if (text.find("/p2p/") == std::string::npos) text += own;
    origins.push_back(std::move(text));
  }
  return {};
}

// Has the node connect to the service's nodes, so that they find the
// content at once; each that fails is only a warning, for the service may
// reach the node by the origins instead.
void ConnectDelegates(const NodeClient& node, const PinStatus& status, const Options& options, Warnings& warnings) {
  std::size_t tried = 0;
  for (const std::string& delegate : status.delegates) {
    if (tried++ == kMaxPeers) break;
    NodeCommand command = Command("swarm/connect", options);
    command.args = {delegate};
    std::unique_ptr<http::Response> answer;
    if (Error err = node.Run(std::move(command), answer, warnings)) {
      if (err.kind == ErrorKind::kInterrupted) return;
      warnings.push_back("warning: the node could not connect to the pinning service's node " + delegate + ": " +
                         err.message);
      continue;
    }
    answer->Drain();
  }
}

// The progress line's report of the wait.
class WaitReport {
 public:
  WaitReport(const ProgressFn& progress, std::string host) : progress_(progress), host_(std::move(host)) {}
  ~WaitReport() { Finish(); }

  void Tell(PinState state) {
    if (!progress_) return;
    Progress report;
    report.transfer = Transfer::kPin;
    report.pinService = host_;
    report.pinStatus = PinStateName(state);
    progress_(report);
    told_ = true;
  }

  // Called before anything is printed, so the line is gone first.
  void Finish() {
    if (!told_) return;
    Progress report;
    report.transfer = Transfer::kPin;
    report.finished = true;
    progress_(report);
    told_ = false;
  }

 private:
  const ProgressFn& progress_;
  std::string host_;
  bool told_ = false;
};

// "<key>: <value>; ..." of the service's info.
std::string InfoText(const PinStatus& status) {
  std::string text;
  for (const auto& [key, value] : status.info) text += (text.empty() ? "" : "; ") + key + ": " + value;
  return text;
}

Error PinFailed(const PinStatus& status, const std::string& host) {
  std::string info = InfoText(status);
  return Error::Fail(ErrorKind::kPinService, "pinning " + status.cid + " failed at " + host + " (request " +
                                                 status.requestId + ")" + (info.empty() ? "" : ": " + info));
}

// What stands when the wait ends unpinned: the request stays at the service.
Error LeftWaiting(Error cause, const PinStatus& status, const std::string& host, const Options& options) {
  const std::string stays = "request " + status.requestId + " stays at " + host;
  if (cause.kind == ErrorKind::kTimedOut) {
    return Error::Fail(ErrorKind::kTimedOut, "still " + std::string(PinStateName(status.status)) + " after " +
                                                 SecondsText(options.timeout) + "; " + stays);
  }
  if (cause.kind == ErrorKind::kInterrupted) return Error::Fail(ErrorKind::kInterrupted, "interrupted; " + stays);
  return cause;
}

// Asks for the request's status, first after a second and then less and
// less often, until the service says "pinned" (success) or "failed".
Error WaitPinned(const PinServiceClient& service, PinStatus& status, std::optional<PinClock::time_point> deadline,
                 const Options& options, WaitReport& report) {
  std::chrono::milliseconds interval = kFirstPoll;
  for (;;) {
    if (status.status == PinState::kPinned) return {};
    if (status.status == PinState::kFailed) return PinFailed(status, service.host());
    report.Tell(status.status);
    if (Error err = Pause(interval, deadline, [&] { report.Tell(status.status); })) {
      return LeftWaiting(err, status, service.host(), options);
    }
    PinStatus next;
    if (Error err = service.Status(status.requestId, next)) return LeftWaiting(err, status, service.host(), options);
    // The service's word on the request replaces ours, but for the content
    // it names, which a bare status answer may leave out.
    if (next.cid.empty()) next.cid = status.cid;
    status = std::move(next);
    interval = std::min<std::chrono::milliseconds>(kLongestPoll, interval * 3 / 2);
  }
}

// Once the new content is held, what is left of the old: every request for
// `oldCid`, and the replaced request itself; each that cannot be deleted is
// a warning, for the new content is pinned.
void RemoveReplaced(const PinServiceClient& service, const std::string& replaced, const std::string& oldCid,
                    const std::string& keep, Warnings& warnings) {
  std::vector<std::string> ids;
  if (!replaced.empty()) ids.push_back(replaced);
  std::vector<PinStatus> left;
  if (!oldCid.empty()) {
    if (Error err = service.List(oldCid, left)) {
      warnings.push_back("warning: the requests left for " + oldCid + " could not be listed: " + err.message);
    }
  }
  for (const PinStatus& status : left) {
    if (status.cid == oldCid && std::find(ids.begin(), ids.end(), status.requestId) == ids.end()) {
      ids.push_back(status.requestId);
    }
  }
  for (const std::string& id : ids) {
    if (id == keep) continue;
    bool found = false;
    if (Error err = service.Remove(id, found)) {
      warnings.push_back("warning: request " + id + " for " + oldCid + " could not be deleted: " + err.message);
    }
  }
}

PinResult PinWith(std::string_view hash, const PinOptions& pin, const Options& options, Outcome& outcome,
                  WaitReport& report) {
  const std::optional<PinClock::time_point> deadline = DeadlineOf(options);
  const PinServiceClient service = ClientOf(options, deadline);
  PinResult result;
  result.host = service.host();
  std::string authorization;
  if (Error err = NodeAuthorization(options.nodeAuthorization, authorization)) return {{}, result.host, err};
  const NodeClient node(options.node, authorization, options.nodeStartHint);

  PinRequest request;
  request.cid = std::string(hash);
  request.name = pin.name;
  request.meta = {{"app", "quillcast"}};
  for (const auto& entry : pin.meta) {
    if (entry.first == "app") continue;
    request.meta.emplace_back(entry.first, http::HasWebScheme(entry.second) ? UserPartHidden(entry.second) : entry.second);
  }
  if (Error err = NodeOrigins(node, options, request.origins, outcome.warnings)) {
    if (err.kind == ErrorKind::kInterrupted) return {{}, result.host, err};
    outcome.warnings.push_back("warning: the node did not say its addresses, so the pinning service is told no "
                               "origins: " + err.message);
  }

  const bool replacing = !pin.replaces.empty();
  PinStatus status;
  bool afresh = false;
  Error waited = service.Add(request, pin.replaces, status);
  if (waited && replacing && waited.kind == ErrorKind::kPinService) {
    // The request to replace may be gone (deleted by hand, or let go by the
    // service), and the new content must be held all the same.
    outcome.warnings.push_back("warning: the pinning service did not replace request " + pin.replaces + " (" +
                               waited.message + "); asking afresh");
    afresh = true;
  } else if (waited) {
    return {{}, result.host, waited};
  } else {
    if (status.cid.empty()) status.cid = request.cid;
    ConnectDelegates(node, status, options, outcome.warnings);
    if (pin.background && !(replacing && status.status == PinState::kFailed)) return {status, result.host, {}};
    waited = pin.background ? PinFailed(status, service.host()) : WaitPinned(service, status, deadline, options, report);
    // The replace went wrong at the service (IPFS Cluster runs the new pin
    // and the old unpin at once, and the pin may lose): ask afresh.
    afresh = waited && replacing && status.status == PinState::kFailed;
  }
  if (afresh) {
    // The old content is let go only once the new is held.
    if (Error err = service.Add(request, "", status)) return {{}, result.host, err};
    if (status.cid.empty()) status.cid = request.cid;
    ConnectDelegates(node, status, options, outcome.warnings);
    if (pin.background) return {status, result.host, {}};
    waited = WaitPinned(service, status, deadline, options, report);
    if (!waited) RemoveReplaced(service, pin.replaces, pin.replacesCid, status.requestId, outcome.warnings);
  }
  if (waited) return {{}, result.host, waited};
  return {status, result.host, {}};
}

}  // namespace

bool IsPinToken(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

std::string_view PinStateName(PinState state) {
  switch (state) {
    case PinState::kQueued: return "queued";
    case PinState::kPinning: return "pinning";
    case PinState::kPinned: return "pinned";
    case PinState::kFailed: return "failed";
  }
  return "";
}

PinResult Pin(std::string_view hash, const PinOptions& pin, const Options& options) {
  if (Error err = StartPinning(options)) return {{}, "", err};
  if (hash.empty()) return {{}, "", Error::Fail(ErrorKind::kInvalidArgument, "no hash to pin")};
  Outcome outcome;
  PinResult result;
  {
    WaitReport report(options.progress, PinServiceHost(*options.pinService));
    result = PinWith(hash, pin, options, outcome, report);
  }
  outcome.error = result.error;
  if (Error err = Conclude(std::move(outcome), options.printFailures)) return {{}, result.host, err};
  return result;
}

PinsResult Pins(const Options& options) {
  if (Error err = StartPinning(options)) return {{}, "", err};
  const PinServiceClient service = ClientOf(options, DeadlineOf(options));
  PinsResult result;
  result.host = service.host();
  Outcome outcome;
  outcome.error = service.List("", result.pins);
  if (Error err = Conclude(std::move(outcome), options.printFailures)) return {{}, result.host, err};
  return result;
}

UnpinResult Unpin(std::string_view cid, const Options& options) {
  if (Error err = StartPinning(options)) return {{}, "", err};
  if (cid.empty()) return {{}, "", Error::Fail(ErrorKind::kInvalidArgument, "no hash to unpin")};
  const PinServiceClient service = ClientOf(options, DeadlineOf(options));
  UnpinResult result;
  result.host = service.host();
  Outcome outcome;
  std::vector<PinStatus> listed;
  outcome.error = service.List(cid, listed);
  for (const PinStatus& status : listed) {
    if (outcome.error) break;
    // The service was asked for this content only; what else it lists is
    // not ours to delete.
    if (status.cid != cid) continue;
    bool found = false;
    outcome.error = service.Remove(status.requestId, found);
    if (found && !outcome.error) result.removed.push_back(status.requestId);
  }
  if (!outcome.error && result.removed.empty()) {
    outcome.error = Error::Fail(ErrorKind::kPinService, "not pinned at " + result.host);
  }
  if (Error err = Conclude(std::move(outcome), options.printFailures)) return {{}, result.host, err};
  return result;
}

}  // namespace quillcast
