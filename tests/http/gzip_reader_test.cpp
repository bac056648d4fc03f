/*
 * Checks what GzipReader hands out, and the error it ends with, for whole, joined, cut and damaged
 * gzip bodies. Deflated builds a good member with zlib, MemorySource feeds the bytes in pieces of
 * a chosen size, and Decode drains the reader into the text recovered and the error that stopped
 * it. One test crosses the bodies with piece and read sizes, the other lets the source itself
 * fail.
 */
#include "http/gzip_reader.h"

#include "memory_source.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillcast {
namespace {

using testing::MemorySource;

// `data` as one gzip member, compressed by zlib.
std::string Deflated(const std::string& data) {
  z_stream z = {};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output must hold everything at once, because the single deflate call below has to reach
  // Z_STREAM_END. The unused tail is cut off afterwards by total_out.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Both fields can be filled: text keeps what was decoded before error came up.
struct Decoded {
  std::string text;
  Error error;
};

Decoded Decode(ReadFn source, std::size_t readSize) {
  GzipReader reader(std::move(source), "GET u: ");
  Decoded out;
  std::string buf(readSize, '\0');
  // The bound turns a reader that never reports an end into a test failure instead of a hang.
  for (int guard = 0; guard < 1000000; ++guard) {
    ReadResult got = reader.Read(buf);
    if (got.error || got.size == 0) {
      out.error = got.error;
      // The end or the failure is repeated.
      ReadResult again = reader.Read(buf);
      EXPECT_EQ(again.size, 0u);
      EXPECT_EQ(again.error.message, got.error.message);
      return out;
    }
    out.text.append(buf.data(), got.size);
  }
  ADD_FAILURE() << "no end";
  return out;
}

// However the body is cut into pieces, and however little is asked for at a
// time, the outcome is the same.
TEST(GzipReader, OutcomesDoNotDependOnHowTheBodyArrives) {
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "line " + std::to_string(i) + " of the pad\n";
    return t;
  }();
  const std::string member = Deflated(text);
  std::string badCheck = member;
  // A gzip trailer is eight bytes, four of CRC and then four of length, so size - 6 is the third
  // CRC byte. The compressed data stays intact and only the final check fails.
  badCheck[badCheck.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    std::string body;
    std::string text;   // when it decodes
    std::string error;  // else the message
  } cases[] = {
      {"one member", member, text, ""},
      {"two members", member + Deflated("and more\n"), text + "and more\n", ""},
      {"an empty member", Deflated(""), "", ""},
      {"a line feed after the member", member + "\n", "", "GET u: stray bytes after the gzip data"},
      {"a wrong second magic byte", member + "\x1f" + std::string(1, '\0'), "", "GET u: stray bytes after the gzip data"},
      {"a lone first magic byte", member + "\x1f", "", "GET u: gzip data ended early"},
      {"cut in half", member.substr(0, member.size() / 2), "", "GET u: gzip data ended early"},
      {"cut inside the trailer", member.substr(0, member.size() - 3), "", "GET u: gzip data ended early"},
      {"nothing at all", "", "", "GET u: gzip data ended early"},
      {"not gzip", "plain text, not gzip", "", "GET u: bad gzip data: incorrect header check"},
      {"a damaged check value", badCheck, "", "GET u: bad gzip data: incorrect data check"},
  };
  for (const Case& c : cases) {
    // Even where it fails, the bytes handed out before the failure are the
    // same: all that could be decoded.
    const Decoded whole = Decode(MemorySource(c.body, c.body.size() + 1), 1 << 16);
    // The largest piece, 1048576 bytes, is longer than any body here and so delivers each in one
    // go.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 20}) {
      for (std::size_t readSize : {std::size_t{1}, std::size_t{4096}}) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece) + ", reads of " +
                     std::to_string(readSize));
        Decoded out = Decode(MemorySource(c.body, piece), readSize);
        EXPECT_EQ(out.error.message, c.error);
        EXPECT_EQ(out.text, whole.text);
        if (c.error.empty()) {
          EXPECT_EQ(out.text, c.text);
        } else {
          EXPECT_EQ(out.error.kind, ErrorKind::kBrokenAnswer);
        }
      }
    }
  }
}

TEST(GzipReader, TheSourcesOwnFailureIsPassedOnAsItIs) {
  const std::string member = Deflated(std::string(100000, 'x'));
  // The source fails before the first byte, halfway, and right after a complete member. In the
  // last case the failure still counts, since the reader must ask for more to learn whether
  // another member follows.
  for (std::size_t cut : {std::size_t{0}, member.size() / 2, member.size()}) {
    Decoded out = Decode(MemorySource(member.substr(0, cut), 4096, cut), 4096);
    EXPECT_EQ(out.error.kind, ErrorKind::kInterrupted) << cut;
    EXPECT_EQ(out.error.message, "interrupted") << cut;
  }
}

}  // namespace
}  // namespace quillcast
