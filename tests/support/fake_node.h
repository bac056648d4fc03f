// The answers of an IPFS node to the commands quillcast sends, for a
// fake::Server that plays the node: add (a hash made from the content, so
// the same bytes get the same hash), get (a one-file archive), key/list,
// key/gen and name/publish (whose latest target per key is kept, as a
// node's name/resolve would give it). A test can script the next answers
// to a command, to make the node fail on demand.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "fake_http.h"
#include "node_answers.h"

namespace fake {

class Node {
 public:
  // "Qm" and 16 hexadecimal digits made from `content`.
  static std::string HashOf(std::string_view content) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016zx", std::hash<std::string_view>{}(content));
    return "Qm" + std::string(digits);
  }

  // The id the node gives key `key`.
  static std::string IdOf(std::string_view key) { return "k51" + std::string(key); }

  // The content part of an add request's multipart body.
  static std::string AddedContent(const Request& req) {
    std::size_t start = req.body.find("\r\n\r\n");
    std::size_t end = req.body.rfind("\r\n--");
    if (start == std::string::npos || end == std::string::npos || end < start + 4) return "";
    return req.body.substr(start + 4, end - start - 4);
  }

  // The value of `key` in the request's query, with %XX undone.
  static std::string QueryValue(const Request& req, std::string_view key) {
    std::string query = "&" + req.query();
    std::string wanted = "&" + std::string(key) + "=";
    std::size_t at = query.find(wanted);
    if (at == std::string::npos) return "";
    std::string raw = query.substr(at + wanted.size(), query.find('&', at + 1) - at - wanted.size());
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return value;
  }

  // The handler for a fake::Server; it shares this node's state.
  Handler handler() {
    return [state = state_](const Request& req) { return state->Answer(req); };
  }

  // Makes the next answer to `command` ("add", "name/publish", ...) `script`
  // instead of the node's own; each call queues one more.
  void Then(const std::string& command, Script script) {
    std::lock_guard lock(state_->mu);
    state_->scripted[command].push_back(std::move(script));
  }

  // What the name of `key` points at ("/ipfs/<hash>"), empty before any
  // name/publish for it succeeded.
  std::string Resolve(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->names.find(key);
    return it == state_->names.end() ? "" : it->second;
  }

  bool HasKey(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    return state_->keys.count(key) != 0;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, std::deque<Script>> scripted;
    std::set<std::string> keys{"self"};
    std::map<std::string, std::string> names;

    Script Answer(const Request& req) {
      std::lock_guard lock(mu);
      std::string command = req.path().substr(std::string_view("/api/v0/").size());
      if (auto it = scripted.find(command); it != scripted.end() && !it->second.empty()) {
        Script script = std::move(it->second.front());
        it->second.pop_front();
        return script;
      }
      if (command == "add") return {Send(AddAnswer(HashOf(AddedContent(req))))};
      if (command == "key/list") {
        std::string list;
        for (const std::string& key : keys) {
          list += (list.empty() ? "" : ",") + std::string(R"({"Name":")") + key + R"(","Id":")" + IdOf(key) + "\"}";
        }
        return Json(R"({"Keys":[)" + list + "]}\n");
      }
      if (command == "key/gen") {
        std::string key = QueryValue(req, "arg");
        if (!keys.insert(key).second) {
          return {Send(Response(500, "application/json",
                                R"({"Message":"key with name ')" + key + R"(' already exists","Code":0,"Type":"error"})"))};
        }
        return Json(R"({"Name":")" + key + R"(","Id":")" + IdOf(key) + "\"}\n");
      }
      if (command == "name/publish") {
        std::string key = QueryValue(req, "key");
        std::string target = QueryValue(req, "arg");
        if (keys.count(key) == 0) {
          return {Send(Response(500, "application/json", R"({"Message":"no key by the given name was found","Code":0,"Type":"error"})"))};
        }
        names[key] = target;
        return Json(R"({"Name":")" + IdOf(key) + R"(","Value":")" + target + "\"}\n");
      }
      if (command == "get") return {Send(GetAnswer("QmGot", "got\n"))};
      return {Send(Response(404, "text/plain", "404 page not found"))};
    }

    static Script Json(const std::string& body) { return {Send(Response(200, "application/json", body))}; }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fake
