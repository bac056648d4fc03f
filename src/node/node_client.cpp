#include "node/node_client.h"

#include "node/json_stream.h"
#include "base/text.h"

namespace quillcast {

namespace {

// A time limit running out ends the call as an interrupt does.
bool IsInterrupted(const Error& error) {
  return error.kind == ErrorKind::kInterrupted || error.kind == ErrorKind::kTimedOut;
}

// A failure answer's body is shown to the user; a node could make it as
// large as it likes, and more than this is no help to read.
constexpr std::size_t kShownBodyBytes = 64 * 1024;

// The body read to its end into the empty `shown`, which keeps the first
// kShownBodyBytes (cut before a character), counting the rest in
// `leftOut`; a failure stops reading and keeps what came.
Error ReadShownBody(http::Response& answer, std::string& shown, std::uint64_t& leftOut) {
  // A few bytes more show where the last whole character ends.
  Error err = answer.ReadToEnd(shown, kShownBodyBytes + 3, leftOut);
  std::size_t cut = CutBeforeCharacter(shown, kShownBodyBytes);
  leftOut += shown.size() - cut;
  shown.resize(cut);
  return err;
}

// Said after a body that was not shown whole.
std::string LeftOut(std::uint64_t bytes) {
  return bytes == 0 ? "" : "... (" + std::to_string(bytes) + " more bytes left out)";
}

// The node error a failure answer stands for, its body read to the end. The
// warnings about a body that could not be decoded are given only once the
// answer is over, so a transfer interrupted meanwhile warns about nothing.
Error DecodeNodeError(const std::string& command, http::Response& answer, Warnings& warned) {
  NodeError node;
  node.command = command;
  Warnings warnings;
  std::string contentType = answer.Header("Content-Type").value_or("");
  contentType = contentType.substr(0, contentType.find(';'));
  if (answer.status() == 404) {
    node.message = "command not found";
  } else if (contentType == "text/plain") {
    std::uint64_t leftOut = 0;
    Error err = ReadShownBody(answer, node.message, leftOut);
    if (IsInterrupted(err)) return err;
    node.message += LeftOut(leftOut);
    if (err) warnings.push_back("warning: reading the node's error answer failed: " + err.message);
  } else if (contentType == "application/json") {
    JsonValueStream values(answer.Reader(), kShownBodyBytes);
    std::uint64_t leftOut = 0;
    JsonField fields[] = {{"Message", &node.message, /*typeChecked=*/true, &leftOut},
                          {"Code", &node.code},
                          {"Command", &node.command}};
    bool end = false;
    Error err = values.Next(fields, end);
    if (IsInterrupted(err)) return err;
    node.message += LeftOut(leftOut);
    if (err || end) {
      warnings.push_back("warning: decoding the node's error answer failed: " + (end ? "no JSON value in it" : err.message));
    }
  } else {
    std::string body;
    std::uint64_t leftOut = 0;
    Error err = ReadShownBody(answer, body, leftOut);
    if (IsInterrupted(err)) return err;
    warnings.push_back("warning: the node's error answer has the unknown content type " + DoubleQuoted(contentType));
    if (err) warnings.push_back("warning: reading the node's error answer failed: " + err.message);
    node.message = "unknown error answer encoding: content type " + DoubleQuoted(contentType) + ", body " + DoubleQuoted(body) +
                   LeftOut(leftOut);
  }
  if (Error drained = answer.Drain(); IsInterrupted(drained)) return drained;
  warned.insert(warned.end(), warnings.begin(), warnings.end());
  return Error::FromNode(std::move(node));
}

}  // namespace

Error NodeAuthorization(std::string_view secret, std::string& header) {
  if (secret.empty()) return {};
  std::optional<std::string> value = NodeAuthorizationHeader(secret);
  if (!value) {
    return Error::Fail(ErrorKind::kInvalidArgument,
                       "the node's credentials are in neither form basic:USER:PASSWORD nor bearer:TOKEN");
  }
  header = std::move(*value);
  return {};
}

NodeClient::NodeClient(NodeAddress address, std::string authorization, std::string startHint)
    : address_(std::move(address)), authorization_(std::move(authorization)), startHint_(std::move(startHint)) {}

std::string NodeClient::Url(const NodeCommand& command) const {
  QueryPairs pairs;
  for (const std::string& arg : command.args) pairs.emplace_back("arg", arg);
  pairs.emplace_back("encoding", "json");
  pairs.emplace_back("stream-channels", "true");
  for (const auto& option : command.options) pairs.push_back(option);
  return address_.scheme + "://" + HostAndPort(address_) + "/api/v0/" + command.name + "?" +
         EncodeQuery(std::move(pairs));
}

// The local node on its usual port is the one a user can start right away,
// so the hint says how; any other address is only named, for it may be on
// another host.
std::string NodeClient::NoNodeHint() const {
  const NodeAddress usual;
  if (address_.scheme == usual.scheme && address_.host == usual.host && address_.port == usual.port) {
    return "; no IPFS node answered at " + HostAndPort(usual) + " (start one with " + startHint_ + ")";
  }
  return " (no IPFS node answered at " + HostAndPort(address_) + ")";
}

Error NodeClient::Run(NodeCommand command, std::unique_ptr<http::Response>& answer, Warnings& warnings) const {
  answer.reset();
  http::Request request;
  request.profile = http::Profile::kNode;
  request.method = "POST";
  request.url = Url(command);
  request.headers = std::move(command.headers);
  if (!authorization_.empty()) request.headers.push_back("Authorization: " + authorization_);
  request.body = std::move(command.body);
  request.observer = command.progress;
  request.timeout = command.timeout;
  std::unique_ptr<http::Response> response;
  if (Error err = http::Send(std::move(request), response)) {
    // A failure of our own body (the local copy could not be read) is no
    // sign of a missing node.
    if (err.kind == ErrorKind::kNoAnswer) err.message += NoNodeHint();
    return err;
  }
  if (response->status() >= 400) return DecodeNodeError(command.name, *response, warnings);
  answer = std::move(response);
  return {};
}

}  // namespace quillcast
