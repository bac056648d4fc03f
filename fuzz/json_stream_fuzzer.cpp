// The node's JSON value stream as the add answer reader consumes it: values
// pulled one after another into Hash, Type, Message and Code until the end
// or the first failure. Checked: every call returns, the loop ends within
// one value per input byte, and input that is one valid object whose keys
// match none of the fields decodes as exactly one value. Where told, the
// input is decoded again with a limit on its strings, as node error answers
// are read: every value decoded whole decodes so too, each text the same
// or cut (a beginning of it, within the limit, with what was left out
// counted), and a stream that ended cleanly ends so again.
//
// Input: one byte choosing the source piece size (bits 0-2), whether the
// input is decoded again with a limit (bit 3) and that limit, 48 to 123
// bytes (bits 4-7), then the answer body.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// What one pass over the input decoded: each value's fields, with what the
// limit left out of each text, and whether the pass ended in a failure.
struct Pass {
  struct Value {
    std::string texts[3];  // Hash, Type, Message
    std::uint64_t leftOut[3] = {};
    std::int64_t code = 0;
  };
  std::vector<Value> values;
  bool failed = false;
};

Pass Decode(const std::string& body, std::size_t piece, std::size_t maxText) {
  std::size_t pos = 0;
  quillcast::JsonValueStream values(
      [&](std::span<char> buf) -> quillcast::ReadResult {
        std::size_t n = std::min({buf.size(), piece, body.size() - pos});
        std::memcpy(buf.data(), body.data() + pos, n);
        pos += n;
        return {n, {}};
      },
      maxText);
  Pass pass;
  for (std::size_t round = 0;; ++round) {
    if (round > body.size() + 1) {
      std::fprintf(stderr, "the value stream yields more values than there are bytes\n");
      std::abort();
    }
    Pass::Value v;
    quillcast::JsonField fields[] = {{"Hash", &v.texts[0], true, &v.leftOut[0]},
                                     {"Type", &v.texts[1], true, &v.leftOut[1]},
                                     {"Message", &v.texts[2], true, &v.leftOut[2]},
                                     {"Code", &v.code}};
    bool end = false;
    quillcast::Error err = values.Next(fields, end);
    if (err) {
      if (err.message.empty()) std::abort();
      pass.failed = true;
      return pass;
    }
    if (end) return pass;
    pass.values.push_back(std::move(v));
  }
}

[[noreturn]] void Differs(const char* what, std::size_t value) {
  std::fprintf(stderr, "with a limit on strings, value %zu: %s\n", value, what);
  std::abort();
}

// The pass with a limit against the pass without one.
void CheckCut(const Pass& whole, const Pass& cut, std::size_t maxText) {
  if (cut.values.size() < whole.values.size()) Differs("fewer values", cut.values.size());
  if (!whole.failed && (cut.failed || cut.values.size() != whole.values.size())) Differs("another ending", 0);
  for (std::size_t i = 0; i < whole.values.size(); ++i) {
    const Pass::Value &a = whole.values[i], &b = cut.values[i];
    if (a.code != b.code) Differs("another code", i);
    for (int f = 0; f < 3; ++f) {
      if (a.leftOut[f] != 0) Differs("a text cut without a limit", i);
      if (a.texts[f].compare(0, b.texts[f].size(), b.texts[f]) != 0) Differs("a text that is no beginning", i);
      if (b.texts[f].size() > maxText) Differs("a text beyond the limit", i);
      if ((b.texts[f] == a.texts[f]) != (b.leftOut[f] == 0)) Differs("what was left out, miscounted", i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  static constexpr std::size_t kPieces[] = {SIZE_MAX, 1, 2, 3, 7, 64, 4095, 4096};
  const std::size_t piece = kPieces[data[0] & 7];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  const Pass whole = Decode(body, piece, quillcast::JsonValueStream::kWhole);
  if (data[0] & 8) {
    // From 48 bytes, so that no key naming a field is cut, however it is
    // written (seven escapes of six bytes at most).
    const std::size_t maxText = 48 + (data[0] >> 4) * 5;
    CheckCut(whole, Decode(body, piece, maxText), maxText);
  }
  const std::size_t decoded = whole.values.size();
  const bool failed = whole.failed;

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
