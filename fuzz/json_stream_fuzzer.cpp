// The node's JSON value stream as the add answer reader consumes it: values
// pulled one after another into Hash, Type, Message and Code until the end
// or the first failure. Checked: every call returns, the loop ends within
// one value per input byte, and input that is one valid object whose keys
// match none of the fields decodes as exactly one value.
//
// Input: one byte choosing the source piece size, then the answer body.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "node/json_stream.h"

namespace {

bool FoldsTo(std::string key, std::string_view field) {
  // Close enough for choosing inputs: ASCII folding and the two non-ASCII
  // letters that fold to ASCII are both treated as possible matches.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.find("\xE2\x84\xAA") != std::string::npos || key.find("\xC5\xBF") != std::string::npos) return true;
  std::string f(field);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  static constexpr std::size_t kPieces[] = {SIZE_MAX, 1, 2, 3, 7, 64, 4095, 4096};
  const std::size_t piece = kPieces[data[0] & 7];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t pos = 0;
  quillcast::JsonValueStream values([&](std::span<char> buf) -> quillcast::ReadResult {
    std::size_t n = std::min({buf.size(), piece, body.size() - pos});
    std::memcpy(buf.data(), body.data() + pos, n);
    pos += n;
    return {n, {}};
  });

  std::size_t decoded = 0;
  bool failed = false;
  for (std::size_t round = 0;; ++round) {
    if (round > body.size() + 1) {
      std::fprintf(stderr, "the value stream yields more values than there are bytes\n");
      std::abort();
    }
    std::string hash, type, message;
    std::int64_t code = 0;
    quillcast::JsonField fields[] = {{"Hash", &hash}, {"Type", &type}, {"Message", &message}, {"Code", &code}};
    bool end = false;
    quillcast::Error err = values.Next(fields, end);
    if (err) {
      if (err.message.empty()) std::abort();
      failed = true;
      break;
    }
    if (end) break;
    ++decoded;
  }

  // The library's own parser reads a NUL byte as the end of its input.
  if (body.find('\0') != std::string::npos) return 0;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    bool matches = false;
    for (const auto& [key, value] : parsed.items()) {
      for (const char* field : {"Hash", "Type", "Message", "Code"}) matches = matches || FoldsTo(key, field);
    }
    if (!matches && (failed || decoded != 1)) {
      std::fprintf(stderr, "a valid object decoded as %zu values%s\n", decoded, failed ? " and then failed" : "");
      std::abort();
    }
  }
  return 0;
}
