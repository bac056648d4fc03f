#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tar_builder.h"

namespace quillcast::pipeline {
namespace {

using quillcast::testing::MemorySource;
using quillcast::testing::TarBuilder;

// What a worker saw: each member's name and data, then how it ended.
struct Seen {
  std::vector<std::pair<std::string, std::string>> members;
  std::string ending;  // "end" or the error's text
  bool operator==(const Seen&) const = default;
};

// Takes everything, reading data into `buf`-sized buffers; `stopAt` fails
// the worker itself when that member begins.
Error Collect(auto& members, Seen& seen, std::size_t buf = kPiece, std::size_t stopAt = SIZE_MAX) {
  for (;;) {
    tar::Entry entry;
    bool end = false;
    if (Error e = members.Next(entry, end)) {
      seen.ending = e.message;
      return e;
    }
    if (end) {
      seen.ending = "end";
      return {};
    }
    if (seen.members.size() == stopAt) {
      seen.ending = "worker failed";
      return Error::Fail(ErrorKind::kFileSystem, "worker failed at " + entry.name);
    }
    seen.members.emplace_back(entry.name, "");
    std::vector<char> piece(buf);
    for (;;) {
      ReadResult r = members.ReadData(piece);
      if (r.error) {
        seen.ending = r.error.message;
        return r.error;
      }
      if (r.size == 0) break;
      seen.members.back().second.append(piece.data(), r.size);
    }
  }
}

// The same archive read in place, as the reference.
Seen Serially(ReadFn source) {
  tar::Reader reader(std::move(source));
  Seen seen;
  Collect(reader, seen);
  return seen;
}

Seen Pipelined(ReadFn source, const Options& options, std::size_t buf = kPiece, Error* result = nullptr) {
  tar::Reader reader(std::move(source));
  Seen seen;
  Error e = pipeline::Run(reader, [&](Members& members) { return Collect(members, seen, buf); }, options);
  if (result != nullptr) *result = e;
  return seen;
}

std::string Bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 251);
  return out;
}

// Data sizes around the piece and buffer edges, names long enough to make
// PAX records, a directory and a link without data between them.
std::string MixedArchive() {
  TarBuilder tar;
  tar.Dir("R/");
  std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 65535, 65536, 65537, 200000};
  char seed = 'a';
  for (std::size_t size : sizes) tar.File("R/f" + std::to_string(size), Bytes(size, seed++));
  tar.Symlink("R/link", "f1");
  tar.Pax({{"path", "R/" + std::string(300, 'n')}}).File("ignored", "long-named");
  return tar.End().str();
}

TEST(PipelineTest, HandsOverExactlyWhatTheReaderYields) {
  const std::string archive = MixedArchive();
  const Seen want = Serially(MemorySource(archive));
  ASSERT_EQ(want.ending, "end");
  ASSERT_EQ(want.members.size(), 13u);
  // Queues from the smallest to the usual, sources that deliver a byte at a
  // time or everything at once, cut-off streams, and callers that read
  // pieces in small and in large buffers.
  struct Case {
    std::size_t buffers, bufferSize, chunk, buf;
  } cases[] = {{2, 4096, SIZE_MAX, 4096}, {2, 4096, 1, 4096},  {3, 8192, 1000, 100},
               {8, 65536, 777, 4096},     {8, 65536, SIZE_MAX, 1 << 20}};
  for (const Case& c : cases) {
    Options options;
    options.buffers = c.buffers;
    options.bufferSize = c.bufferSize;
    EXPECT_EQ(Pipelined(MemorySource(archive, c.chunk), options, c.buf), want)
        << c.buffers << "x" << c.bufferSize << " chunk " << c.chunk << " buf " << c.buf;
    for (std::size_t cut : {std::size_t{700}, archive.size() / 2, archive.size() - 600}) {
      const std::string part = archive.substr(0, cut);
      Error result;
      EXPECT_EQ(Pipelined(MemorySource(part, c.chunk), options, c.buf, &result), Serially(MemorySource(part)))
          << "cut at " << cut;
      EXPECT_TRUE(result);
    }
  }
}

TEST(PipelineTest, PiecesStayWithinTheirPlaceAndSize) {
  const std::string archive = TarBuilder().File("R", Bytes(100000, 'x')).End().str();
  ReadFn inner = MemorySource(archive, 3000);
  std::size_t largestAsked = 0;
  tar::Reader reader([&](std::span<char> buf) {
    largestAsked = std::max(largestAsked, buf.size());
    return inner(buf);
  });
  std::vector<std::size_t> pieces;
  Error e = pipeline::Run(reader, [&](Members& members) {
    tar::Entry entry;
    bool end = false;
    if (Error err = members.Next(entry, end)) return err;
    std::vector<char> buf(1 << 20);
    for (;;) {
      ReadResult r = members.ReadData(buf);
      if (r.error || r.size == 0) return r.error;
      pieces.push_back(r.size);
    }
  });
  ASSERT_FALSE(e);
  EXPECT_LE(largestAsked, kPiece);
  // The source delivers 3000 bytes at a time; every piece is whole anyway.
  ASSERT_EQ(pieces.size(), 25u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], kPiece) << i;
  EXPECT_EQ(pieces.back(), 100000 - 24 * kPiece);
}

TEST(PipelineTest, TheFirstFailureInStreamOrderWins) {
  // The worker fails at member 1; the stream is cut later, in member 3.
  TarBuilder tar;
  for (int i = 0; i < 4; ++i) tar.File("R/m" + std::to_string(i), Bytes(30000, 'a'));
  const std::string archive = tar.str();
  const std::string cut = archive.substr(0, archive.size() - 5000);
  Options small;
  small.buffers = 2;
  small.bufferSize = 4096;
  for (const Options& options : {Options{}, small}) {
    tar::Reader reader(MemorySource(cut, 1000));
    Seen seen;
    Error e = pipeline::Run(reader, [&](Members& members) { return Collect(members, seen, kPiece, 1); }, options);
    EXPECT_EQ(e.message, "worker failed at R/m1");
    ASSERT_EQ(seen.members.size(), 1u) << "nothing is handed out after the worker's failure";
    EXPECT_EQ(seen.members[0].second, Bytes(30000, 'a'));

    // Without the worker's failure the cut is what it meets, after every
    // byte that came before it.
    Error result;
    EXPECT_EQ(Pipelined(MemorySource(cut, 1000), options, kPiece, &result), Serially(MemorySource(cut)));
    EXPECT_NE(result.message.find("cut off inside the data of \"R/m3\""), std::string::npos) << result.message;
  }
}

TEST(PipelineTest, ReceivingStopsSoonAfterTheWorkerDoes) {
  TarBuilder tar;
  for (int i = 0; i < 64; ++i) tar.File("R/m" + std::to_string(i), Bytes(65536, 'a'));
  const std::string archive = tar.End().str();
  ReadFn inner = MemorySource(archive);
  std::size_t taken = 0;
  tar::Reader reader([&](std::span<char> buf) {
    ReadResult r = inner(buf);
    taken += r.size;
    return r;
  });
  Options options;
  options.buffers = 4;
  options.bufferSize = 65536;
  Seen seen;
  Error e = pipeline::Run(reader, [&](Members& members) { return Collect(members, seen, kPiece, 0); }, options);
  EXPECT_EQ(e.message, "worker failed at R/m0");
  // The queue's worth, a member being filled and its headers, no more.
  EXPECT_LE(taken, (options.buffers + 2) * (65536 + 512));
}

TEST(PipelineTest, AnInterruptionStopsBothSidesWithoutHandingOutTheRest) {
  TarBuilder tar;
  for (int i = 0; i < 16; ++i) tar.File("R/m" + std::to_string(i), Bytes(65536, 'a'));
  const std::string archive = tar.End().str();
  std::atomic<bool> interrupted{false};
  std::atomic<std::size_t> taken{0};
  ReadFn inner = MemorySource(archive);
  // As the HTTP layer does, the source fails once the interruption is asked for.
  tar::Reader reader([&](std::span<char> buf) {
    if (interrupted) return ReadResult{0, Error::Fail(ErrorKind::kInterrupted, "interrupted")};
    ReadResult r = inner(buf);
    taken += r.size;
    return r;
  });
  Options options;
  options.buffers = 4;
  options.interruption = [&] {
    return interrupted ? Error::Fail(ErrorKind::kInterrupted, "interrupted") : Error();
  };
  std::vector<std::string> names;
  Error e = pipeline::Run(reader, [&](Members& members) {
    tar::Entry entry;
    bool end = false;
    if (Error err = members.Next(entry, end)) return err;
    names.push_back(entry.name);
    // The worker is slow: the queue fills up behind it before the interrupt.
    for (int i = 0; i < 2000 && taken < 4 * 65536; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interrupted = true;
    std::vector<char> buf(kPiece);
    ReadResult r{1, {}};
    while (r.size > 0 && !r.error) r = members.ReadData(buf);
    EXPECT_FALSE(r.error) << "the member in hand is whole";
    return members.Next(entry, end);
  }, options);
  EXPECT_EQ(e.message, "interrupted") << "though members 1 and on were queued";
  EXPECT_EQ(names, std::vector<std::string>{"R/m0"});
}

}  // namespace
}  // namespace quillcast::pipeline
