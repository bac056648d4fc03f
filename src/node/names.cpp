// Publishing under the node's IPNS names: the key made when it is missing,
// then the name pointed at the content.
#include <nlohmann/json.hpp>

#include "node/json_stream.h"
#include "node/node_client.h"
#include "base/outcome.h"
#include "quillcast/names.h"
#include "base/text.h"

namespace quillcast {

namespace {

constexpr std::size_t kMaxKeyName = 64;

// The most of a name/publish answer's texts that is read.
constexpr std::size_t kMaxPublishedText = 4096;

// A key list holds about a hundred bytes a key; this is far beyond any node's.
constexpr std::size_t kMaxKeyListAnswer = 8 << 20;

NodeCommand Command(std::string name, const Options& options) {
  NodeCommand command;
  command.name = std::move(name);
  command.timeout = options.timeout;
  return command;
}

// The member `name` of `object`: matched exactly, else without regard to
// case, as the node's own decoder matches keys.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(name); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoringAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Whether the node's key/list names `key`.
Error HasKey(const NodeClient& node, std::string_view key, const Options& options, bool& found, Warnings& warnings) {
  std::unique_ptr<http::Response> answer;
  if (Error err = node.Run(Command("key/list", options), answer, warnings)) return err;
  std::string body;
  std::uint64_t beyond = 0;
  if (Error err = answer->ReadToEnd(body, kMaxKeyListAnswer, beyond)) return err;
  nlohmann::json list = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const nlohmann::json* keys = Member(list, "Keys");
  if (beyond > 0 || keys == nullptr || !(keys->is_array() || keys->is_null())) {
    return Error::Fail(ErrorKind::kBrokenAnswer, "key/list: no list of keys in the node's answer");
  }
  found = false;
  if (keys->is_null()) return {};
  for (const nlohmann::json& entry : *keys) {
    const nlohmann::json* name = Member(entry, "Name");
    if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == key) found = true;
  }
  return {};
}

Error MakeKey(const NodeClient& node, std::string_view key, const Options& options, Warnings& warnings) {
  NodeCommand command = Command("key/gen", options);
  command.args = {std::string(key)};
  command.options = {{"type", "ed25519"}};
  std::unique_ptr<http::Response> answer;
  if (Error err = node.Run(std::move(command), answer, warnings)) return err;
  return answer->Drain();
}

// The key's id that the node's answer names, as "/ipns/<id>", once the
// answer shows the name now points at the path asked for.
NameResult Publish(const NodeClient& node, std::string_view hash, std::string_view key, const Options& options,
                   Warnings& warnings) {
  NodeCommand command = Command("name/publish", options);
  const std::string path = "/ipfs/" + std::string(hash);
  command.args = {path};
  command.options = {{"key", std::string(key)}, {"allow-offline", "true"}};
  std::unique_ptr<http::Response> answer;
  if (Error err = node.Run(std::move(command), answer, warnings)) return {"", err};
  // Neither text is of use beyond a path's length; a longer one is no path
  // asked for, and is shown cut.
  JsonValueStream values(answer->Reader(), kMaxPublishedText);
  std::string id, value;
  std::uint64_t valueLeftOut = 0;
  JsonField fields[] = {{"Name", &id}, {"Value", &value, /*typeChecked=*/true, &valueLeftOut}};
  bool end = false;
  if (Error err = values.Next(fields, end)) return {"", err};
  if (Error err = answer->Drain()) return {"", err};
  if (end || id.empty()) return {"", Error::Fail(ErrorKind::kBrokenAnswer, "name/publish: no name in the node's answer")};
  if (value != path || valueLeftOut != 0) {
    const std::string published = value.empty() && valueLeftOut == 0 ? "nothing" : value + (valueLeftOut ? "..." : "");
    return {"", Error::Fail(ErrorKind::kBrokenAnswer, "name/publish: the node published " + published + ", not " + path)};
  }
  return {"/ipns/" + id, {}};
}

NameResult PublishWith(const NodeClient& node, std::string_view hash, std::string_view key, const Options& options,
                       Warnings& warnings) {
  bool found = false;
  if (Error err = HasKey(node, key, options, found, warnings)) return {"", err};
  if (!found) {
    if (Error err = MakeKey(node, key, options, warnings)) return {"", err};
  }
  return Publish(node, hash, key, options, warnings);
}

}  // namespace

bool IsKeyName(std::string_view key) {
  // The node keeps each key in a file of its name, and refuses a name that
  // begins with ".".
  if (key.empty() || key.size() > kMaxKeyName || key.front() == '.' || key.front() == '-') return false;
  for (char c : key) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

NameResult PublishName(std::string_view hash, std::string_view key) { return PublishName(hash, key, Options{}); }

NameResult PublishName(std::string_view hash, std::string_view key, const Options& options) {
  if (!IsKeyName(key)) return {"", Error::Fail(ErrorKind::kInvalidArgument, "not a key name: " + std::string(key))};
  if (hash.empty()) return {"", Error::Fail(ErrorKind::kInvalidArgument, "no hash to publish")};
  std::string authorization;
  if (Error err = NodeAuthorization(options.nodeAuthorization, authorization)) return {"", err};
  Outcome outcome;
  NameResult result = PublishWith(NodeClient(options.node, authorization, options.nodeStartHint), hash, key, options, outcome.warnings);
  outcome.error = std::move(result.error);
  if (Error err = Conclude(std::move(outcome), options.printFailures)) return {"", err};
  return result;
}

}  // namespace quillcast
