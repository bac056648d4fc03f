// Requests to a pinning service (the IPFS Pinning Service API): where each
// goes, the access token that goes with it and nowhere else, and the
// service's answers read strictly into PinStatus values.
#ifndef QUILLCAST_PIN_SERVICE_H_
#define QUILLCAST_PIN_SERVICE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillcast/error.h"
#include "quillcast/node_address.h"
#include "quillcast/pins.h"

namespace quillcast {

using PinClock = std::chrono::steady_clock;

// What a new request asks the service to hold.
struct PinRequest {
  std::string cid;
  std::string name;                  // left out when empty
  std::vector<std::string> origins;  // left out when empty
  std::vector<std::pair<std::string, std::string>> meta;
};

// The request's body as the API takes it: {"cid","name","origins","meta"}.
std::string PinRequestBody(const PinRequest& request);

// Reads one PinStatus strictly: an object with a non-empty string
// "requestid", a "status" among the four the API knows, and, where present,
// "created" a string, "pin" an object whose "cid" is a string and whose
// "name" and "meta" values are strings, "delegates" an array of strings and
// "info" an object of strings. `why` says what is wrong otherwise.
bool ReadPinStatus(std::string_view json, PinStatus& out, std::string& why);

// "30 s", "0.25 s": a time limit as messages give it.
std::string SecondsText(std::chrono::milliseconds limit);

// Waits `length`, or until Interrupt() ("interrupted") or the `deadline`
// (kTimedOut, with no message of its own), calling `tick` at least every
// 100 ms.
Error Pause(std::chrono::milliseconds length, std::optional<PinClock::time_point> deadline,
            const std::function<void()>& tick);

class PinServiceClient {
 public:
  // A client of the service at `address`. A non-empty `token` (one that
  // IsPinToken takes) goes as "Authorization: Bearer <token>" with every
  // request to the service's own origin and with none elsewhere; no message
  // holds it. With a `deadline`, every request must be over by then, else
  // it fails with "<method> <url>: timed out after <limit> s" (kTimedOut).
  PinServiceClient(PinServiceAddress address, std::string token, std::optional<PinClock::time_point> deadline,
                   std::chrono::milliseconds limit);

  // PinServiceHost of the service.
  const std::string& host() const { return host_; }

  // POST <base>/pins, or POST <base>/pins/<replaces> when `replaces` is not
  // empty; the accepted request's PinStatus.
  Error Add(const PinRequest& request, std::string_view replaces, PinStatus& out) const;
  // GET <base>/pins/<requestid>.
  Error Status(std::string_view requestId, PinStatus& out) const;
  // Every request of any status: those for `cid` when it is not empty,
  // else those whose meta holds "app":"quillcast"; page after page by
  // "before" until the service's count is reached.
  Error List(std::string_view cid, std::vector<PinStatus>& out) const;
  // DELETE <base>/pins/<requestid>; `found` false when the service answers
  // 404 (the request is gone already).
  Error Remove(std::string_view requestId, bool& found) const;

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // One exchange by the rules above: same-origin redirects followed (10 at
  // most), 429 waited out, a failure status turned into its error; `url`
  // names the request in every message.
  Error Exchange(const std::string& method, const std::string& url, const std::string& body, Answer& out) const;
  Error ExchangeOnce(const std::string& method, const std::string& url, const std::string& body,
                     std::optional<std::string>& location, std::optional<std::string>& retryAfter,
                     Answer& out) const;
  Error ReadStatus(const std::string& method, const std::string& url, const Answer& answer, PinStatus& out) const;

  PinServiceAddress address_;
  std::string base_;
  std::string host_;
  std::string token_;
  std::optional<PinClock::time_point> deadline_;
  std::chrono::milliseconds limit_;
};

}  // namespace quillcast

#endif  // QUILLCAST_PIN_SERVICE_H_
