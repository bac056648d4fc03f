/*
 * Turns an IPNS name into an /ipfs/ path with one name/resolve request, or two when the first
 * meets one particular refusal. Ask makes a single request and checks its answer; ResolveName
 * decides whether to repeat it without nocache.
 */
#include "node/name_resolve.h"

#include "node/json_stream.h"

namespace quillcast {

namespace {

// Compared with the node's whole message, so a refusal worded differently is returned to the
// caller, not retried.
constexpr std::string_view kOfflineRefusal = "cannot specify both offline and nocache";

Error Ask(const NodeClient& node, std::string_view name, bool nocache, std::chrono::milliseconds timeout,
          std::string& path, Warnings& warnings) {
  NodeCommand command;
  command.name = "name/resolve";
  command.args = {"/ipns/" + std::string(name)};
  if (nocache) command.options = {{"nocache", "true"}};
  command.timeout = timeout;
  std::unique_ptr<http::Response> answer;
  if (Error err = node.Run(std::move(command), answer, warnings)) return err;
  JsonValueStream values(answer->Reader());
  // Next can fill a field and still fail, so the text lands here first and `path` changes only on
  // success.
  std::string resolved;
  JsonField fields[] = {{"Path", &resolved}};
  bool end = false;
  if (Error err = values.Next(fields, end)) return err;
  if (Error err = answer->Drain()) return err;
  // A blank answer sets `end`; a null or absent Path leaves `resolved` empty and fails the prefix
  // test, as "/ipns/x" does.
  if (end || !resolved.starts_with("/ipfs/")) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "name/resolve: the node's answer names no /ipfs/ path");
  }
  path = std::move(resolved);
  return {};
}

}  // namespace

Error ResolveName(const NodeClient& node, std::string_view name, std::chrono::milliseconds timeout, std::string& path,
                  Warnings& warnings) {
  Error err = Ask(node, name, /*nocache=*/true, timeout, path, warnings);
  if (err.kind == ErrorKind::kNode && err.node && err.node->message == kOfflineRefusal) {
    // The repeat gets the full timeout again, so both requests together may take up to twice
    // `timeout`.
    return Ask(node, name, /*nocache=*/false, timeout, path, warnings);
  }
  return err;
}

}  // namespace quillcast
