// A pad published the whole way through the HTTP layer: Add downloads the
// export from a loopback pad server that answers with the input's status,
// reason phrase and header lines, framing and gzip coding, after a chain of
// redirects, and then adds the local copy to a loopback node that always
// succeeds. Checked for every input:
//  - Add returns; a failure names the request ("GET <export url>: ") and,
//    made safe as it is printed, carries no control byte;
//  - addedPads holds nothing but the local copy: no temporary file is left;
//  - a failure leaves the earlier local copy as it was (or none) and sends
//    nothing to the node; a success sends the copy to the node once;
// and where the answer's head is the input's status line and the target's
// own header lines (the reason phrase holds no line break and no NUL):
//  - more than 10 redirects fail with "stopped after 10 redirects";
//  - a final status of 400 or above fails as "<status> <reason phrase>";
//  - a body sent whole is stored exactly as sent, its gzip coding undone; a
//    body cut short, by its length or inside its gzip coding, fails.
//
// Input: four mode bytes, the reason phrase and header text, then the body.
//   byte 0, bits 0-3: the final status (kStatus)
//   byte 0, bit 4:    redirects name the next address whole, not as a path
//   byte 0, bit 5:    a local copy exists beforehand
//   byte 0, bits 6-7: how the gzip coding is named (kCodings)
//   byte 1, bits 0-3: redirects before the final answer (0 to 15)
//   byte 1, bits 4-6: the redirect status (kRedirects)
//   byte 1, bit 7:    an interim "100 Continue" before every answer
//   byte 2, bits 0-1: framing: Content-Length, chunked, ended by close
//   byte 2, bit 2:    the body is sent gzip-coded, coded here
//   byte 2, bit 3:    the body is sent as the input's own gzip coding
//   byte 2, bits 4-5: a Content-Length that is right, half the body, one more
//   byte 2, bits 6-7: the chunk size (1, 7, 512, 4096)
//   byte 3:           the length of the text after the status code
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "quillcast/quillcast.h"

namespace {

using quillcast::fuzzing::PeerRequest;

constexpr int kStatus[] = {200, 200, 201, 203, 206, 226, 299, 300, 399, 400, 401, 404, 410, 500, 503, 599};
constexpr int kRedirects[] = {301, 302, 303, 307, 308, 301, 302, 307};
const char* const kCodings[] = {"gzip", "x-gzip", "GZip", "gzip"};
constexpr std::size_t kChunks[] = {1, 7, 512, 4096};
constexpr const char* kPrevious = "an earlier copy\n";

// What the pad server answers for the input in hand.
struct Script {
  int redirects = 0;
  int redirectStatus = 301;
  bool absolute = false;
  bool interim = false;
  std::string finalAnswer;
};

// The peer, and what it serves, are never destroyed: its threads may still
// be serving when the process exits.
std::mutex& scriptLock = *new std::mutex;
Script& script = *new Script;
std::atomic<int> adds{0};
std::string base;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pad download: %s\n", what.c_str());
  std::abort();
}

std::string Answer(const PeerRequest& request, int port);

quillcast::fuzzing::LoopbackPeer& Peer() {
  static quillcast::fuzzing::LoopbackPeer* peer =
      new quillcast::fuzzing::LoopbackPeer([](const PeerRequest& request) { return Answer(request, peer->port()); });
  return *peer;
}

std::string Answer(const PeerRequest& request, int port) {
  const std::string line = request.head.substr(0, request.head.find("\r\n"));
  if (line.rfind("POST /api/v0/add?", 0) == 0) {
    ++adds;
    const std::string json = "{\"Name\":\"pad.txt\",\"Hash\":\"QmFuzz\",\"Size\":\"1\"}\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\nConnection: close\r\n\r\n" + json;
  }
  std::lock_guard<std::mutex> hold(scriptLock);
  int hop = 0;
  if (line.rfind("GET /hop/", 0) == 0) {
    hop = std::atoi(line.c_str() + 9);
  } else if (line.rfind("GET /p/pad/export/txt ", 0) != 0) {
    return "HTTP/1.1 421 Misdirected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  const std::string interim = script.interim ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
  if (hop < script.redirects) {
    std::string next = "/hop/" + std::to_string(hop + 1);
    if (script.absolute) next = "http://127.0.0.1:" + std::to_string(port) + next;
    return interim + "HTTP/1.1 " + std::to_string(script.redirectStatus) + " Moved\r\nLocation: " + next +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  return interim + script.finalAnswer;
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) Fail("zlib");
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Fail("zlib did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

bool ReadFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

void CheckSafe(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool c1 = c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c1) Fail("an unsafe byte in a printed failure");
  }
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

void Setup() {
  char tmpl[] = "/tmp/pad_download_fuzzer.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) Fail("no scratch directory");
  base = tmpl;
  std::atexit([] { std::system(("rm -rf '" + base + "'").c_str()); });
  // The pad server is on loopback: no proxy of the environment stands between.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("no_proxy", "*", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (base.empty()) Setup();
  const int port = Peer().port();
  if (size < 4 || size < 4u + data[3]) return -1;
  const int status = kStatus[data[0] & 15];
  const bool previous = data[0] & 32;
  const char* coding = kCodings[data[0] >> 6];
  const int framing = data[2] & 3;
  const bool codedHere = data[2] & 4;
  const bool codedByInput = (data[2] & 8) && !codedHere;
  const int lengthMode = (data[2] >> 4) & 3;
  const std::string text(reinterpret_cast<const char*>(data + 4), data[3]);
  const std::string body(reinterpret_cast<const char*>(data + 4 + data[3]), size - 4 - data[3]);

  const std::string sent = codedHere ? Gzip(body) : body;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\n";
  if (codedHere || codedByInput) head += std::string("Content-Encoding: ") + coding + "\r\n";
  std::size_t length = sent.size();
  if (lengthMode == 2) length = sent.size() / 2;
  if (lengthMode == 3) length = sent.size() + 1;
  std::string answer;
  if (framing == 1) {
    answer = head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
             quillcast::fuzzing::Chunked(sent, kChunks[data[2] >> 6]);
  } else if (framing == 2) {
    answer = head + "Connection: close\r\n\r\n" + sent;
  } else {
    answer = head + "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + sent;
  }
  {
    std::lock_guard<std::mutex> hold(scriptLock);
    script.redirects = data[1] & 15;
    script.redirectStatus = kRedirects[(data[1] >> 4) & 7];
    script.absolute = data[0] & 16;
    script.interim = data[1] & 128;
    script.finalAnswer = std::move(answer);
  }

  ::mkdir("addedPads", 0755);
  if (previous) {
    FILE* f = std::fopen("addedPads/pad.txt", "wb");
    if (f == nullptr) Fail("cannot write the earlier copy");
    std::fputs(kPrevious, f);
    std::fclose(f);
  }
  adds = 0;
  quillcast::Options options;
  options.node = quillcast::NodeAddress{"http", "127.0.0.1", port};
  options.printFailures = false;
  const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/p/pad";
  const quillcast::AddResult result = quillcast::Add(link, "txt", options);
  const std::string prefix = "GET " + link + "/export/txt: ";

  for (const std::string& name : Names("addedPads")) {
    if (name != "pad.txt") Fail("addedPads holds \"" + name + "\"");
  }
  std::string stored;
  const bool exists = ReadFile("addedPads/pad.txt", stored);
  if (result.error) {
    if (result.error.message.rfind(prefix, 0) != 0) Fail("a failure that does not name the request");
    CheckSafe(quillcast::TerminalSafe(result.error.message));
    if (adds != 0) Fail("a failed download was sent to the node");
    if (exists != previous || (exists && stored != kPrevious)) Fail("a failed download changed the local copy");
  } else {
    if (result.hash != "QmFuzz" || adds != 1) Fail("a success that did not add the copy once");
    if (!exists) Fail("a success without a local copy");
  }

  // What the answer's head must give, where the input only chose its reason phrase.
  if (text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
    const int redirects = data[1] & 15;
    if (redirects > 10) {
      if (!result.error || result.error.kind != quillcast::ErrorKind::kNoAnswer ||
          result.error.message != prefix + "stopped after 10 redirects") {
        Fail("more than 10 redirects: \"" + result.error.message + "\"");
      }
    } else if (status >= 400) {
      const std::string reason = Trimmed(text);
      const std::string expected = prefix + std::to_string(status) + (reason.empty() ? "" : " " + reason);
      if (result.error.kind != quillcast::ErrorKind::kPadServer || result.error.message != expected) {
        Fail("a failure status gave \"" + result.error.message + "\"");
      }
    } else if (!codedByInput) {
      const bool cut = framing != 1 && framing != 2 && (lengthMode == 3 || (lengthMode == 2 && codedHere));
      if (cut && !result.error) Fail("a body cut short was stored");
      const std::string expected = framing != 1 && framing != 2 && lengthMode == 2 ? body.substr(0, length) : body;
      if (!cut && (result.error || stored != expected)) {
        Fail("a whole body was not stored as sent: \"" + result.error.message + "\"");
      }
    }
  }

  ::unlink("addedPads/pad.txt");
  ::rmdir("addedPads");
  return 0;
}
