// The pieces that turn a node's error answer into the text the console
// shows: the JSON value stream reading Message, Code and Command, the plain
// text body, Error::FromNode and TerminalSafe. Checked: the text is the
// node's fields joined as "<command>: [<code>: ]<message>", exactly as sent,
// and made safe it carries no byte a terminal would obey, an 8-bit one
// included (no byte 0x80 to 0x9F outside a well-formed UTF-8 character).
//
// Input: one byte choosing the body's decoding (bit 0: JSON or plain text)
// and the command name length (bits 1-3), the command name, then the body.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node/json_stream.h"
#include "quillcast/quillcast.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %zu bytes\n", what, text.size());
  std::abort();
}

// The length of the well-formed UTF-8 sequence at `at`, by the table of
// RFC 3629 (section 4), or 0.
std::size_t WellFormed(const std::string& text, std::size_t at) {
  struct Row {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    std::size_t length;
  } static const kRows[] = {
      {0xc2, 0xdf, 0x80, 0xbf, 2}, {0xe0, 0xe0, 0xa0, 0xbf, 3}, {0xe1, 0xec, 0x80, 0xbf, 3},
      {0xed, 0xed, 0x80, 0x9f, 3}, {0xee, 0xef, 0x80, 0xbf, 3}, {0xf0, 0xf0, 0x90, 0xbf, 4},
      {0xf1, 0xf3, 0x80, 0xbf, 4}, {0xf4, 0xf4, 0x80, 0x8f, 4},
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (const Row& row : kRows) {
    if (byte(at) < row.lead_lo || byte(at) > row.lead_hi) continue;
    if (at + row.length > text.size() || byte(at + 1) < row.second_lo || byte(at + 1) > row.second_hi) return 0;
    for (std::size_t i = 2; i < row.length; ++i) {
      if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    }
    return row.length;
  }
  return 0;
}

void CheckSafe(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) Fail("a control byte passed", text);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = WellFormed(text, i);
    if (length == 0 && c <= 0x9f) Fail("a lone C1 byte passed", text);
    if (c == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) Fail("a C1 control passed", text);
    i += length == 0 ? 1 : length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const bool json = (data[0] & 1) == 0;
  std::size_t commandLength = std::min<std::size_t>((data[0] >> 1) & 7, size - 1);
  quillcast::NodeError node;
  node.command.assign(reinterpret_cast<const char*>(data + 1), commandLength);
  const std::string body(reinterpret_cast<const char*>(data + 1 + commandLength), size - 1 - commandLength);

  if (json) {
    std::size_t pos = 0;
    quillcast::JsonValueStream values([&](std::span<char> buf) -> quillcast::ReadResult {
      std::size_t n = std::min(buf.size(), body.size() - pos);
      std::memcpy(buf.data(), body.data() + pos, n);
      pos += n;
      return {n, {}};
    });
    quillcast::JsonField fields[] = {
        {"Message", &node.message}, {"Code", &node.code}, {"Command", &node.command}};
    bool end = false;
    quillcast::Error err = values.Next(fields, end);
    if (err) CheckSafe(quillcast::TerminalSafe(err.message));
  } else {
    node.message = body;
  }

  const quillcast::NodeError sent = node;
  quillcast::Error shown = quillcast::Error::FromNode(std::move(node));
  if (!shown || !shown.node) Fail("a node error that does not fail", shown.message);
  std::string joined;
  if (!sent.command.empty()) joined += sent.command + ": ";
  if (sent.code != 0) joined += std::to_string(sent.code) + ": ";
  joined += sent.message;
  if (shown.message != joined) Fail("the text is not the node's fields", shown.message);
  if (shown.node->message != sent.message || shown.node->code != sent.code || shown.node->command != sent.command) {
    Fail("the node's fields were not kept as sent", shown.message);
  }
  const std::string safe = quillcast::TerminalSafe(shown.message);
  CheckSafe(safe);
  // Safe text is left as it is: a text escaped by mistake before it reaches
  // the printing shows no more than the user would see anyway.
  if (quillcast::TerminalSafe(safe) != safe) Fail("safe text changed again", safe);
  return 0;
}
