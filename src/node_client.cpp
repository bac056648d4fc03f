/*
 * Sends commands to the node's HTTP API as POST requests and sorts what comes back into a usable
 * response or an error. Run builds the URL through Address, sends the request, and returns
 * transport errors and node errors by separate paths. For a status of 400 or above,
 * DecodeNodeError reads the body by its content type; trouble with that body goes to standard
 * error as a warning, so the caller still gets a node error.
 */
#include "node_client.h"

#include <cstdio>
#include <iostream>

#include "json_stream.h"
#include "text.h"

namespace quillcast {

NodeClient::NodeClient(std::string address) : address_(std::move(address)) {}

std::string NodeClient::Address(const NodeCommand& command) const {
  QueryPairs pairs;
  for (const std::string& arg : command.args) pairs.emplace_back("arg", arg);
  pairs.emplace_back("encoding", "json");
  pairs.emplace_back("stream-channels", "true");
  for (const auto& option : command.options) pairs.push_back(option);
  return "http://" + address_ + "/api/v0/" + command.name + "?" + EncodeQuery(std::move(pairs));
}

// `answer` is cleared first and set only on success, so after any error it is null.
Error NodeClient::Run(NodeCommand command, std::unique_ptr<http::Response>& answer) const {
  answer.reset();
  http::Request request;
  request.profile = http::Profile::kNode;
  request.method = "POST";
  request.url = Address(command);
  request.headers = std::move(command.headers);
  request.body = std::move(command.body);
  std::unique_ptr<http::Response> response;
  // Built before Send, because the request is moved from there and its method and URL can't be
  // relied on afterwards.
  const std::string prefix = request.method + " " + request.url + ": ";
  if (Error err = http::Send(std::move(request), response)) {
    // Transport failures name the request; a failure of our own body (the
    // local copy could not be read) is passed on as it is.
    if (err.message.rfind(prefix, 0) == 0) {
      std::string port = address_.substr(address_.rfind(':') + 1);
      err.message += " (no IPFS node answered on port " + port + ")";
    }
    return err;
  }
  if (response->status() >= 400) {
    NodeError node = DecodeNodeError(command.name, *response);
    return Error::FromNode(std::move(node));
  }
  answer = std::move(response);
  return {};
}

namespace {

void Warn(const std::string& text) { std::cerr << text << std::flush; }

// Reads the whole body; a failure is warned about and what was read is kept.
std::string ReadAll(http::Response& answer) {
  std::string body;
  char buf[4096];
  for (;;) {
    ReadResult got = answer.Read(buf);
    if (got.error) {
      Warn("warning: reading the node's error answer failed: " + TerminalSafe(got.error.message) + "\n");
      break;
    }
    if (got.size == 0) break;
    body.append(buf, got.size);
  }
  return body;
}

}  // namespace

NodeError DecodeNodeError(const std::string& command, http::Response& answer) {
  NodeError node;
  node.command = command;
  std::string contentType = answer.Header("Content-Type").value_or("");
  // Drops parameters: "text/plain; charset=utf-8" becomes "text/plain". Without a semicolon the
  // whole value stays.
  contentType = contentType.substr(0, contentType.find(';'));
  if (answer.status() == 404) {
    node.message = "command not found";
  } else if (contentType == "text/plain") {
    node.message = ReadAll(answer);
  } else if (contentType == "application/json") {
    // Only the first JSON value is read, and its "Command" may replace the name set above.
    JsonValueStream values(answer.Reader());
    JsonField fields[] = {{"Message", &node.message}, {"Code", &node.code}, {"Command", &node.command}};
    bool end = false;
    Error err = values.Next(fields, end);
    if (err || end) {
      std::string why = end ? "no JSON value in it" : err.message;
      Warn("warning: decoding the node's error answer failed: " + TerminalSafe(why) + "\n");
    }
  } else {
    Warn("warning: the node's error answer has the unknown content type " + Quoted(contentType));
    std::string body = ReadAll(answer);
    node.message = "unknown error answer encoding: content type " + Quoted(contentType) + ", body " + Quoted(body);
  }
  // The 404 branch reads nothing and the JSON branch a single value, so body bytes may still be
  // left here.
  answer.Drain();
  return node;
}

}  // namespace quillcast
