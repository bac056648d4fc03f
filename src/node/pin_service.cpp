#include "node/pin_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "base/interrupt.h"
#include "base/text.h"
#include "http/http.h"
#include "http/query.h"
#include "ipfs/cid.h"

namespace quillcast {

namespace {

using namespace std::chrono_literals;

// An answer of the API is a PinStatus or a page of them; more than this is
// no answer of the service's but a fault or an attack, and is not held.
constexpr std::size_t kAnswerCap = 64 * 1024;

constexpr int kMaxRedirects = 10;
// A service that keeps saying "too many requests" is given up on after this
// many waits, and any one wait longer than the longest is not waited out.
constexpr int kMaxRetries = 10;
constexpr std::chrono::seconds kLongestRetryWait{600};
// How many pages of requests a listing reads at most, and how many on each.
constexpr int kMaxPages = 1000;
constexpr const char* kPageSize = "1000";

constexpr const char* kAllStatuses = "queued,pinning,pinned,failed";

const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The string values of an object, in the order sent; false when any is not
// a string.
bool ReadStrings(const nlohmann::json& object, std::vector<std::pair<std::string, std::string>>& out) {
  if (!object.is_object()) return false;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it.value().is_string()) return false;
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return true;
}

bool ReadState(const std::string& text, PinState& state) {
  for (PinState known : {PinState::kQueued, PinState::kPinning, PinState::kPinned, PinState::kFailed}) {
    if (text == PinStateName(known)) {
      state = known;
      return true;
    }
  }
  return false;
}

bool ReadPinStatusValue(const nlohmann::json& value, PinStatus& out, std::string& why) {
  out = PinStatus{};
  if (!value.is_object()) return why = "not an object", false;
  const nlohmann::json* id = Member(value, "requestid");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return why = "no \"requestid\"", false;
  }
  out.requestId = id->get<std::string>();
  const nlohmann::json* status = Member(value, "status");
  if (status == nullptr || !status->is_string()) return why = "no \"status\"", false;
  if (!ReadState(status->get<std::string>(), out.status)) {
    return why = "the unknown status " + DoubleQuoted(status->get<std::string>()), false;
  }
  if (const nlohmann::json* created = Member(value, "created")) {
    if (!created->is_string()) return why = "\"created\" is not a text", false;
    out.created = created->get<std::string>();
  }
  if (const nlohmann::json* pin = Member(value, "pin")) {
    if (!pin->is_object()) return why = "\"pin\" is not an object", false;
    const nlohmann::json* cid = Member(*pin, "cid");
    if (cid == nullptr || !cid->is_string()) return why = "no \"cid\" in \"pin\"", false;
    out.cid = cid->get<std::string>();
    if (const nlohmann::json* name = Member(*pin, "name")) {
      if (!name->is_string()) return why = "the pin's \"name\" is not a text", false;
      out.name = name->get<std::string>();
    }
    if (const nlohmann::json* meta = Member(*pin, "meta"); meta != nullptr && !ReadStrings(*meta, out.meta)) {
      return why = "the pin's \"meta\" is not an object of texts", false;
    }
  }
  if (const nlohmann::json* delegates = Member(value, "delegates")) {
    if (!delegates->is_array()) return why = "\"delegates\" is not a list", false;
    for (const nlohmann::json& d : *delegates) {
      if (!d.is_string()) return why = "\"delegates\" holds something other than a text", false;
      out.delegates.push_back(d.get<std::string>());
    }
  }
  if (const nlohmann::json* info = Member(value, "info"); info != nullptr && !ReadStrings(*info, out.info)) {
    return why = "\"info\" is not an object of texts", false;
  }
  return true;
}

// The API's error object, {"error":{"reason":...,"details":...}}, as
// "<reason>: <details>" (or "<reason>" alone); empty when the body holds
// none.
std::string ErrorObjectText(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return "";
  const nlohmann::json* error = Member(value, "error");
  if (error == nullptr || !error->is_object()) return "";
  const nlohmann::json* reason = Member(*error, "reason");
  if (reason == nullptr || !reason->is_string() || reason->get_ref<const std::string&>().empty()) return "";
  std::string text = reason->get<std::string>();
  const nlohmann::json* details = Member(*error, "details");
  if (details != nullptr && details->is_string() && !details->get_ref<const std::string&>().empty()) {
    text += ": " + details->get<std::string>();
  }
  return text;
}

std::string StatusLine(long status, const std::string& reason) {
  return std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

// "SCHEME://HOST[:PORT]" of an absolute http or https address, its host
// folded to lower case; empty for anything else.
std::string OriginOf(std::string_view url) {
  std::size_t end = url.find_first_of("/?#", url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
  std::optional<PinServiceAddress> at = ParsePinServiceAddress(url.substr(0, end));
  if (!at) return "";
  std::string host;
  for (char c : at->host) host += AsciiLower(c);
  at->host = host;
  at->path.clear();
  return PinServiceUrl(*at);
}

// Where a redirect points, as an absolute address: a Location that is one
// as it is, one that starts with a single "/" on the origin of `from`.
// Empty for any other (a relative path, a scheme-relative "//host").
std::string RedirectTarget(const std::string& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) return OriginOf(from) + location;
  if (http::HasWebScheme(location)) return location;
  return "";
}

// Retry-After as a number of seconds; an HTTP date, or nothing usable, is
// read as one second. A number too long to hold is the longest wait that
// can be told, which is no wait to take.
std::chrono::seconds RetryWait(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) return 1s;
  constexpr std::size_t kMostDigits = 15;
  if (value->size() > kMostDigits) return std::chrono::seconds(999'999'999'999'999);
  return std::chrono::seconds(std::stoll(*value));
}

// Whether two texts name the same content: the same codec and hash in any
// of a CID's written forms or versions (a service may give it in its own),
// else the same text.
bool SameContent(std::string_view a, std::string_view b) {
  Cid ca, cb;
  if (!ParseCid(a, ca) && !ParseCid(b, cb)) {
    return ca.codec == cb.codec && ca.hash.code == cb.hash.code && ca.hash.digest == cb.hash.digest;
  }
  return a == b;
}

// Whether `token` is anywhere in `body`, as it stands or in a JSON text
// once its escapes are read (keys included).
bool HoldsToken(const std::string& body, const std::string& token) {
  if (body.find(token) != std::string::npos) return true;
  bool held = false;
  nlohmann::json::parser_callback_t look = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if ((event == nlohmann::json::parse_event_t::key || event == nlohmann::json::parse_event_t::value) &&
        value.is_string() && value.get_ref<const std::string&>().find(token) != std::string::npos) {
      held = true;
    }
    return true;
  };
  const nlohmann::json read = nlohmann::json::parse(body, look, /*allow_exceptions=*/false);
  (void)read;
  return held;
}

ReadFn BodyReader(std::shared_ptr<const std::string> body) {
  auto offset = std::make_shared<std::size_t>(0);
  return [body, offset](std::span<char> buf) {
    std::size_t n = std::min(buf.size(), body->size() - *offset);
    std::copy_n(body->data() + *offset, n, buf.data());
    *offset += n;
    return ReadResult{n, {}};
  };
}

// The body, read no further than one byte beyond the cap: an answer that
// goes on is refused without being read to its end.
Error ReadCapped(http::Response& answer, std::string& body) {
  char buf[16384];
  for (;;) {
    ReadResult got = answer.Read(buf);
    if (got.error) return got.error;
    if (got.size == 0) return {};
    body.append(buf, got.size);
    if (body.size() > kAnswerCap) return answer.Fail(ErrorKind::kBrokenAnswer, "the service's answer is larger than 64 KiB");
  }
}

}  // namespace

std::string PinRequestBody(const PinRequest& request) {
  nlohmann::ordered_json body;
  body["cid"] = request.cid;
  if (!request.name.empty()) body["name"] = request.name;
  if (!request.origins.empty()) body["origins"] = request.origins;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  for (const auto& [key, value] : request.meta) meta[key] = value;
  if (!meta.empty()) body["meta"] = meta;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ReadPinStatus(std::string_view json, PinStatus& out, std::string& why) {
  nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return why = "not JSON", false;
  return ReadPinStatusValue(value, out, why);
}

std::string SecondsText(std::chrono::milliseconds limit) {
  std::string seconds = std::to_string(limit.count() / 1000);
  if (long long part = limit.count() % 1000; part != 0) {
    std::string fraction = std::to_string(1000 + part).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    seconds += "." + fraction;
  }
  return seconds + " s";
}

Error Pause(std::chrono::milliseconds length, std::optional<PinClock::time_point> deadline,
            const std::function<void()>& tick) {
  const PinClock::time_point until = PinClock::now() + length;
  for (;;) {
    if (InterruptRequested()) return Interrupted();
    const PinClock::time_point now = PinClock::now();
    if (deadline && now >= *deadline) return Error::Fail(ErrorKind::kTimedOut, "");
    if (now >= until) return {};
    if (tick) tick();
    PinClock::time_point next = std::min(until, now + 100ms);
    if (deadline) next = std::min(next, *deadline);
    std::this_thread::sleep_until(next);
  }
}

PinServiceClient::PinServiceClient(PinServiceAddress address, std::string token,
                                   std::optional<PinClock::time_point> deadline, std::chrono::milliseconds limit)
    : address_(std::move(address)),
      base_(PinServiceUrl(address_)),
      host_(PinServiceHost(address_)),
      token_(std::move(token)),
      deadline_(deadline),
      limit_(limit) {}

Error PinServiceClient::ExchangeOnce(const std::string& method, const std::string& url, const std::string& body,
                                     std::optional<std::string>& location, std::optional<std::string>& retryAfter,
                                     Answer& out) const {
  http::Request request;
  request.profile = http::Profile::kService;
  request.method = method;
  request.url = url;
  request.headers = {"Accept: application/json"};
  // Every address handed here is on the service's own origin; the check
  // stands where the header is added, so no later change can send it
  // anywhere else.
  if (!token_.empty() && OriginOf(url) == OriginOf(base_)) request.headers.push_back("Authorization: Bearer " + token_);
  if (!body.empty()) {
    request.headers.push_back("Content-Type: application/json");
    request.body = BodyReader(std::make_shared<const std::string>(body));
  }
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - PinClock::now());
    if (left.count() <= 0) {
      return Error::Fail(ErrorKind::kTimedOut, http::ErrorPrefix(method, url) + "timed out after " + SecondsText(limit_));
    }
    request.timeout = left;
  }
  std::unique_ptr<http::Response> answer;
  Error sent = http::Send(std::move(request), answer);
  if (!sent) sent = ReadCapped(*answer, out.body);
  if (sent.kind == ErrorKind::kTimedOut) {
    return Error::Fail(ErrorKind::kTimedOut, http::ErrorPrefix(method, url) + "timed out after " + SecondsText(limit_));
  }
  if (sent.kind == ErrorKind::kNoAnswer && !answer) sent.message += " (no pinning service answered at " + host_ + ")";
  if (sent) return sent;
  out.status = answer->status();
  location = answer->Header("Location");
  retryAfter = answer->Header("Retry-After");
  // What the service says goes into messages and results: one that tells
  // the token back is not shown, nor followed where it points. (A refusal
  // of the token shows no body.)
  const bool bodyShown = out.status != 401 && out.status != 403;
  if (!token_.empty() && (answer->reason().find(token_) != std::string::npos ||
                          (location && location->find(token_) != std::string::npos) ||
                          (bodyShown && HoldsToken(out.body, token_)))) {
    return answer->Fail(ErrorKind::kBrokenAnswer, "the service's answer holds the access token, and is not shown");
  }
  if (out.status < 400) return {};
  const std::string text = ErrorObjectText(out.body);
  const std::string line = StatusLine(out.status, answer->reason());
  if (out.status == 401 || out.status == 403) {
    return answer->Fail(ErrorKind::kPinService, token_.empty()
                                                    ? "the pinning service asks for an access token (" + line + ")"
                                                    : "the pinning service refused the access token (" + line + ")");
  }
  // A 429 is the caller's to wait out; what it said is kept for the
  // message should the wait be too long.
  if (out.status == 429) {
    out.body = text.empty() ? line : text;
    return {};
  }
  return answer->Fail(ErrorKind::kPinService, text.empty() ? line : text);
}

Error PinServiceClient::Exchange(const std::string& method, const std::string& url, const std::string& body,
                                 Answer& out) const {
  std::string target = url;
  std::string how = method;
  std::string sentBody = body;
  int redirects = 0, retries = 0;
  for (;;) {
    out = Answer{};
    std::optional<std::string> location, retryAfter;
    if (Error err = ExchangeOnce(how, target, sentBody, location, retryAfter, out)) return err;
    const std::string prefix = http::ErrorPrefix(how, target);
    if (out.status == 429) {
      std::chrono::seconds wait = RetryWait(retryAfter);
      const bool pastLimit = deadline_ && PinClock::now() + wait > *deadline_;
      if (pastLimit || wait > kLongestRetryWait || ++retries > kMaxRetries) {
        return Error::Fail(ErrorKind::kPinService, prefix + out.body + " (the service asks to wait " +
                                                       SecondsText(wait) + (pastLimit ? ", beyond the time limit)" : ")"));
      }
      if (Error err = Pause(wait, deadline_, {})) {
        if (err.kind == ErrorKind::kTimedOut) err.message = prefix + "timed out after " + SecondsText(limit_);
        return err;
      }
      continue;
    }
    if (out.status >= 300 && out.status < 400 && location) {
      const std::string next = RedirectTarget(target, *location);
      const std::string origin = OriginOf(next);
      if (origin.empty()) {
        return Error::Fail(ErrorKind::kPinService, prefix + "redirected to an address that cannot be used");
      }
      if (origin != OriginOf(base_)) {
        return Error::Fail(ErrorKind::kPinService,
                           prefix + "redirected to another origin, " + origin +
                               "; not followed, as the access token goes to the pinning service only");
      }
      if (++redirects > kMaxRedirects) {
        return Error::Fail(ErrorKind::kPinService, prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      if (out.status == 303) {
        how = "GET";
        sentBody.clear();
      }
      target = next;
      continue;
    }
    if (out.status < 200 || out.status >= 300) {
      return Error::Fail(ErrorKind::kPinService, prefix + "unexpected status " + std::to_string(out.status));
    }
    return {};
  }
}

Error PinServiceClient::ReadStatus(const std::string& method, const std::string& url, const Answer& answer,
                                   PinStatus& out) const {
  std::string why;
  if (ReadPinStatus(answer.body, out, why)) return {};
  return Error::Fail(ErrorKind::kBrokenAnswer,
                     http::ErrorPrefix(method, url) + "the service's answer is no pin status (" + why + ")");
}

Error PinServiceClient::Add(const PinRequest& request, std::string_view replaces, PinStatus& out) const {
  const std::string url = base_ + "/pins" + (replaces.empty() ? "" : "/" + PathSegmentEscape(replaces));
  Answer answer;
  if (Error err = Exchange("POST", url, PinRequestBody(request), answer)) return err;
  if (Error err = ReadStatus("POST", url, answer, out)) return err;
  // Success told for other content would leave this content unpinned.
  if (!out.cid.empty() && !SameContent(out.cid, request.cid)) {
    return Error::Fail(ErrorKind::kBrokenAnswer, http::ErrorPrefix("POST", url) + "the service's answer is about " +
                                                     out.cid + ", not " + request.cid);
  }
  return {};
}

Error PinServiceClient::Status(std::string_view requestId, PinStatus& out) const {
  const std::string url = base_ + "/pins/" + PathSegmentEscape(requestId);
  Answer answer;
  if (Error err = Exchange("GET", url, "", answer)) return err;
  if (Error err = ReadStatus("GET", url, answer, out)) return err;
  if (out.requestId != requestId) {
    return Error::Fail(ErrorKind::kBrokenAnswer, http::ErrorPrefix("GET", url) + "the service's answer is about request " +
                                                     out.requestId + ", not " + std::string(requestId));
  }
  return {};
}

Error PinServiceClient::List(std::string_view cid, std::vector<PinStatus>& out) const {
  out.clear();
  std::set<std::string> seen;
  std::string before;
  for (int page = 0; page < kMaxPages; ++page) {
    QueryPairs query = {{"limit", kPageSize}, {"status", kAllStatuses}};
    if (cid.empty()) query.emplace_back("meta", R"({"app":"quillcast"})");
    if (!cid.empty()) query.emplace_back("cid", std::string(cid));
    if (!before.empty()) query.emplace_back("before", before);
    const std::string url = base_ + "/pins?" + EncodeQuery(std::move(query));
    Answer answer;
    if (Error err = Exchange("GET", url, "", answer)) return err;
    nlohmann::json list = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json* count = list.is_object() ? Member(list, "count") : nullptr;
    const nlohmann::json* results = list.is_object() ? Member(list, "results") : nullptr;
    if (count == nullptr || !count->is_number_unsigned() || results == nullptr || !results->is_array()) {
      return Error::Fail(ErrorKind::kBrokenAnswer,
                         http::ErrorPrefix("GET", url) + "the service's answer is no list of pin statuses");
    }
    bool added = false;
    std::string oldest;
    for (const nlohmann::json& value : *results) {
      PinStatus status;
      std::string why;
      if (!ReadPinStatusValue(value, status, why)) {
        return Error::Fail(ErrorKind::kBrokenAnswer,
                           http::ErrorPrefix("GET", url) + "the service's answer holds no pin status (" + why + ")");
      }
      if (oldest.empty() || status.created < oldest) oldest = status.created;
      if (seen.insert(status.requestId).second) {
        out.push_back(std::move(status));
        added = true;
      }
    }
    // A page that brings nothing new, or has no time to page on by, ends
    // the listing even where the count says more: a service whose "before"
    // keeps its boundary would otherwise give the same page for ever.
    if (out.size() >= count->get<std::uint64_t>() || !added || oldest.empty() || oldest == before) return {};
    before = oldest;
  }
  return {};
}

Error PinServiceClient::Remove(std::string_view requestId, bool& found) const {
  const std::string url = base_ + "/pins/" + PathSegmentEscape(requestId);
  Answer answer;
  Error err = Exchange("DELETE", url, "", answer);
  found = !(err && err.kind == ErrorKind::kPinService && answer.status == 404);
  return found ? err : Error{};
}

}  // namespace quillcast
