/*
 * Turns library errors and results into the text and exit codes that scripts read. Failed prints
 * an error and maps it to a status, and WriteResult gives a status for its own write, so a command
 * can return either value directly. JsonLine puts an object built by Published, PinObject or a
 * command on one line, while PinLine is the plain counterpart of PinObject.
 */
#include "results.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

namespace results {

int Failed(const quillcast::Error& error) {
  console::ErrorLine(error.message);
  if (error.kind == quillcast::ErrorKind::kInterrupted) return 130;
  // What the library refuses before it sends anything is a wrong argument
  // as much as what the command line refuses.
  if (error.kind == quillcast::ErrorKind::kInvalidArgument) return 2;
  return 1;
}

int WriteResult(std::string_view line, console::Source source) {
  int err = source == console::Source::kPeer ? quillcast::WritePeerText(STDOUT_FILENO, line)
                                              : quillcast::WriteAll(STDOUT_FILENO, line);
  if (err == 0) return 0;
  std::string reason = std::strerror(err);
  // The system's text may start with a capital, which would read oddly after the colon: "No space
  // left on device" becomes "no space left on device".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  console::ErrorLine("writing standard output: " + reason);
  return 1;
}

std::string JsonLine(const nlohmann::ordered_json& object) {
  // An indent of -1 keeps the object free of line breaks, so one line is one object.
  return object.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json Published(std::string_view hash, std::string_view format, std::string_view padLink,
                                 std::uint64_t size) {
  nlohmann::ordered_json object;
  object["hash"] = hash;
  object["format"] = format;
  object["pad"] = padLink;
  object["file"] = quillcast::LocalCopyPath(padLink, format);
  object["size"] = size;
  return object;
}

nlohmann::ordered_json PinObject(const quillcast::PinResult& pinned) {
  nlohmann::ordered_json object;
  object["requestid"] = pinned.pin.requestId;
  object["status"] = quillcast::PinStateName(pinned.pin.status);
  object["service"] = pinned.host;
  return object;
}

std::string PinLine(const quillcast::PinResult& pinned) {
  const std::string status(quillcast::PinStateName(pinned.pin.status));
  std::string line = status + " " + pinned.pin.cid + " at " + pinned.host;
  if (pinned.pin.status != quillcast::PinState::kPinned) line += " (request " + pinned.pin.requestId + ")";
  return line + "\n";
}

}  // namespace results
