// A node answer decoded the whole way: a loopback peer answers a "get"
// request with the input's status, content type, framing and body, and
// NodeClient::Run decodes it (into a node error for a status of 400 or
// above). Checked: every call returns, and the text of a node error, as it
// is printed, is safe on a terminal.
//
// Input: byte 0 the status, byte 1 the content type, byte 2 the framing,
// then the body.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "loopback_peer.h"
#include "quillcast/terminal.h"
#include "node/node_client.h"

namespace {

// The peer, and what it serves, are never destroyed: its threads may still
// be serving when the process exits.
std::mutex& answerLock = *new std::mutex;
std::string& answer = *new std::string;

quillcast::fuzzing::LoopbackPeer& Peer() {
  static auto* peer = new quillcast::fuzzing::LoopbackPeer([](const quillcast::fuzzing::PeerRequest&) {
    std::lock_guard<std::mutex> hold(answerLock);
    return answer;
  });
  return *peer;
}

void CheckSafe(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c1) {
      std::fprintf(stderr, "an unsafe byte at %zu of a node error text\n", i);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int port = Peer().port();
  if (size < 3) return -1;
  static constexpr int kStatus[] = {400, 404, 500, 200, 403, 599, 418, 503};
  static const char* const kTypes[] = {"application/json",
                                       "text/plain",
                                       "text/plain; charset=utf-8",
                                       "application/json; charset=utf-8",
                                       "text/html",
                                       nullptr,
                                       "",
                                       "application/json\x1b[2J"};
  const int status = kStatus[data[0] & 7];
  const char* type = kTypes[data[1] & 7];
  const std::string body(reinterpret_cast<const char*>(data + 3), size - 3);

  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (type != nullptr) head += std::string("Content-Type: ") + type + "\r\n";
  std::string bytes;
  switch (data[2] % 3) {
    case 0:
      bytes = head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      break;
    case 1:
      bytes = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
              quillcast::fuzzing::Chunked(body, 1 + (data[2] >> 2));
      break;
    default:
      bytes = head + "Connection: close\r\n\r\n" + body;
  }
  {
    std::lock_guard<std::mutex> hold(answerLock);
    answer = std::move(bytes);
  }

  quillcast::NodeCommand command;
  command.name = "get";
  command.args = {"QmFuzz"};
  std::unique_ptr<quillcast::http::Response> response;
  quillcast::Warnings warnings;
  quillcast::Error err = quillcast::NodeClient(quillcast::NodeAddress{"http", "127.0.0.1", port})
                             .Run(std::move(command), response, warnings);
  if (err && err.node) CheckSafe(quillcast::TerminalSafe(err.message));
  for (const std::string& warning : warnings) CheckSafe(quillcast::TerminalSafe(warning));
  if (response) response->Drain();
  return 0;
}
