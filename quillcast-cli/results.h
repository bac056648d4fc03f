// How the commands for scripts report: each result alone on standard
// output, as a plain line or as one JSON object on a line; each failure
// alone on standard error.
#ifndef QUILLCAST_CLI_RESULTS_H_
#define QUILLCAST_CLI_RESULTS_H_

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "console.h"
#include "quillcast/quillcast.h"

namespace results {

// Writes a failure (console::ErrorLine) and gives its exit status: 130
// when Ctrl-C cancelled the step, 2 for an argument the library refused
// before sending anything (a text that is no content path), else 1.
int Failed(const quillcast::Error& error);

// Writes a result line to standard output. A result that cannot be written
// (a full disk behind a redirection) is a failure too, since a script would
// otherwise take an empty answer for one: that is reported and gives 1;
// success gives 0.
int WriteResult(std::string_view line, console::Source source);

// The object on one line, as --json prints it: escaped to plain ASCII, so a
// peer's words cannot drive a terminal and bytes that are not UTF-8 become
// U+FFFD; then a line feed.
std::string JsonLine(const nlohmann::ordered_json& object);

// The fields every published pad reports under --json: "hash", "format",
// "pad" (the link as given), "file" (the local copy) and "size" (its bytes).
nlohmann::ordered_json Published(std::string_view hash, std::string_view format, std::string_view padLink,
                                 std::uint64_t size);

// What --json says of a pin: {"requestid","status","service"}.
nlohmann::ordered_json PinObject(const quillcast::PinResult& pinned);

// The plain line of a pin: "pinned <cid> at <host>" once pinned; for a
// request left to the service (--pin-background), "<status> <cid> at
// <host> (request <id>)".
std::string PinLine(const quillcast::PinResult& pinned);

}  // namespace results

#endif  // QUILLCAST_CLI_RESULTS_H_
