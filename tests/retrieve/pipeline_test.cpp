#include "retrieve/pipeline.h"
#include "retrieve/tar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory_source.h"
#include "tar_builder.h"

namespace quillcast::pipeline {
namespace {

using quillcast::testing::MemorySource;
using quillcast::testing::TarBuilder;

// What the workers made visible, in stream order: each member's name and
// data, then how the run ended ("end" or the error's text).
struct Seen {
  std::vector<std::pair<std::string, std::string>> members;
  std::string ending;
  bool operator==(const Seen&) const = default;
};

// Records members as a worker would make them: everything read first, then
// shown in the member's turn. Safe on several threads at once.
class Recorder {
 public:
  // Takes members until the end or a failure; `failAt` holds the places of
  // members the worker itself fails on.
  Error Work(auto& members, std::size_t buf = kPiece, std::vector<std::size_t> failAt = {}) {
    for (;;) {
      tar::Entry entry;
      bool end = false;
      if (Error e = members.Next(entry, end)) return e;
      if (end) return {};
      const std::size_t index = Index(members);
      std::string data;
      std::vector<char> piece(buf);
      for (;;) {
        ReadResult r = members.ReadData(piece);
        if (r.error) return r.error;
        if (r.size == 0) break;
        data.append(piece.data(), r.size);
      }
      if (index == slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::find(failAt.begin(), failAt.end(), index) != failAt.end()) {
        return Error::Fail(ErrorKind::kFileSystem, "worker failed at " + entry.name);
      }
      if (Error e = Show(members, index, entry.name, std::move(data))) return e;
    }
  }

  // Shown in the worker's own turn, or handed over to be shown in it.
  bool handOver = false;
  // The member whose worker takes 50 ms longer over it.
  std::size_t slow = SIZE_MAX;

  Seen Result(const Error& e) const {
    Seen seen;
    std::size_t next = 0;
    for (const auto& [index, member] : made_) {
      EXPECT_EQ(index, next++) << "made out of order or with a gap";
      seen.members.push_back(member);
    }
    seen.ending = e ? e.message : "end";
    return seen;
  }

 private:
  std::size_t Index(tar::Reader&) { return count_++; }
  std::size_t Index(MemberCursor& members) { return members.index(); }
  Error Show(tar::Reader&, std::size_t index, std::string name, std::string data) {
    made_[index] = {std::move(name), std::move(data)};
    return {};
  }
  Error Show(MemberCursor& members, std::size_t index, std::string name, std::string data) {
    auto show = [this, index, name = std::move(name), data = std::move(data)]() {
      std::lock_guard lock(mu_);
      made_[index] = {name, data};
      return Error();
    };
    if (handOver) return members.HandOver(show);
    if (Error e = members.WaitTurn()) return e;
    return show();
  }

  std::mutex mu_;
  std::map<std::size_t, std::pair<std::string, std::string>> made_;
  std::size_t count_ = 0;  // read in place, on one thread
};

// The same archive read in place, as the reference.
Seen Serially(ReadFn source) {
  tar::Reader reader(std::move(source));
  Recorder recorder;
  return recorder.Result(recorder.Work(reader));
}

Seen Pipelined(ReadFn source, const Options& options, std::size_t buf = kPiece,
               std::vector<std::size_t> failAt = {}, bool handOver = false, std::size_t slow = SIZE_MAX) {
  tar::Reader reader(std::move(source));
  Recorder recorder;
  recorder.handOver = handOver;
  recorder.slow = slow;
  Error e = pipeline::Run(reader, [&](MemberCursor& members) { return recorder.Work(members, buf, failAt); }, options);
  return recorder.Result(e);
}

std::string Bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 251);
  return out;
}

// `inner`, counting the bytes it gives in `taken`; once `interrupted` is
// set it fails, as the HTTP layer does once the interruption is asked for.
ReadFn Counted(ReadFn inner, std::atomic<std::size_t>& taken, const std::atomic<bool>& interrupted) {
  return [inner = std::move(inner), &taken, &interrupted](std::span<char> buf) {
    if (interrupted) return ReadResult{0, Error::Fail(ErrorKind::kInterrupted, "interrupted")};
    ReadResult r = inner(buf);
    taken += r.size;
    return r;
  };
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
  // Queues from the smallest to the usual, one worker and several, sources
  // that deliver a byte at a time or everything at once, cut-off streams,
  // and callers that read pieces in small and in large buffers.
  struct Case {
    std::size_t buffers, bufferSize, workers, chunk, buf;
  } cases[] = {{2, 4096, 1, SIZE_MAX, 4096}, {2, 4096, 3, 1, 4096},    {3, 8192, 2, 1000, 100},
               {8, 65536, 1, 777, 4096},     {8, 65536, 4, SIZE_MAX, 1 << 20}};
  for (const Case& c : cases) {
    Options options;
    options.buffers = c.buffers;
    options.bufferSize = c.bufferSize;
    options.workers = c.workers;
    const std::string what = std::to_string(c.buffers) + "x" + std::to_string(c.bufferSize) + ", " +
                             std::to_string(c.workers) + " workers, chunk " + std::to_string(c.chunk) + ", buf " +
                             std::to_string(c.buf);
    for (bool handOver : {false, true}) {
      const std::string how = what + (handOver ? ", handed over" : ", in turn");
      EXPECT_EQ(Pipelined(MemorySource(archive, c.chunk), options, c.buf, {}, handOver), want) << how;
      for (std::size_t cut : {std::size_t{700}, archive.size() / 2, archive.size() - 600}) {
        const std::string part = archive.substr(0, cut);
        const Seen got = Pipelined(MemorySource(part, c.chunk), options, c.buf, {}, handOver);
        EXPECT_EQ(got, Serially(MemorySource(part))) << how << ", cut at " << cut;
        EXPECT_NE(got.ending, "end");
      }
    }
  }
}

TEST(PipelineTest, PiecesStayWithinTheirPlaceAndSize) {
  const std::string data = Bytes(100000, 'x');
  const std::string archive = TarBuilder().File("R", data).End().str();
  for (bool inPlace : {false, true}) {
    ReadFn inner = MemorySource(archive, 3000);
    std::size_t largestAsked = 0;
    tar::Reader reader([&](std::span<char> buf) {
      largestAsked = std::max(largestAsked, buf.size());
      return inner(buf);
    });
    std::vector<std::size_t> pieces;
    std::string got;
    Error e = pipeline::Run(reader, [&](MemberCursor& members) {
      tar::Entry entry;
      bool end = false;
      if (Error err = members.Next(entry, end)) return err;
      if (end) return Error();
      std::vector<char> buf(1 << 20);
      for (;;) {
        std::span<const char> piece;
        if (inPlace) {
          if (Error err = members.NextPiece(piece)) return err;
        } else {
          ReadResult r = members.ReadData(buf);
          if (r.error) return r.error;
          piece = std::span<const char>(buf.data(), r.size);
        }
        if (piece.empty()) return Error();
        pieces.push_back(piece.size());
        got.append(piece.data(), piece.size());
      }
    });
    ASSERT_FALSE(e);
    EXPECT_EQ(got, data);
    EXPECT_LE(largestAsked, kPiece);
    // The source delivers 3000 bytes at a time; every piece is whole anyway.
    ASSERT_EQ(pieces.size(), 25u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], kPiece) << i;
    EXPECT_EQ(pieces.back(), 100000 - 24 * kPiece);
  }
}

TEST(PipelineTest, TheFirstFailureInStreamOrderWins) {
  // Workers fail at member 1, or at 1 and 2; the stream is cut later, in
  // member 3.
  TarBuilder tar;
  for (int i = 0; i < 4; ++i) tar.File("R/m" + std::to_string(i), Bytes(30000, 'a'));
  const std::string archive = tar.str();
  const std::string cut = archive.substr(0, archive.size() - 5000);
  // Members in many small buffers, taken one after the other, or each in
  // one buffer, taken by several workers at once.
  for (auto [bufferSize, workers] : {std::pair<std::size_t, std::size_t>{4096, 1}, {4096, 4}, {65536, 2}, {65536, 4}}) {
    Options options;
    options.buffers = 2;
    options.bufferSize = bufferSize;
    options.workers = workers;
    // One failure; a later failure met sooner; both met before their turn.
    const struct {
      std::vector<std::size_t> failAt;
      std::size_t slow;
    } failures[] = {{{1}, SIZE_MAX}, {{1, 2}, 1}, {{1, 2}, 0}};
    for (const auto& [failAt, slow] : failures) {
      for (bool handOver : {false, true}) {
        const Seen seen = Pipelined(MemorySource(cut, 1000), options, kPiece, failAt, handOver, slow);
        EXPECT_EQ(seen.ending, "worker failed at R/m1") << workers << " workers, " << bufferSize << ", slow " << slow;
        ASSERT_EQ(seen.members.size(), 1u) << "nothing is made after the failed member";
        EXPECT_EQ(seen.members[0].second, Bytes(30000, 'a'));
      }
    }
    // Without the workers' failures the cut is what they meet, after every
    // member that came before it.
    const Seen whole = Pipelined(MemorySource(cut, 1000), options);
    EXPECT_EQ(whole, Serially(MemorySource(cut)));
    EXPECT_NE(whole.ending.find("cut off inside the data of \"R/m3\""), std::string::npos) << whole.ending;
  }
}

TEST(PipelineTest, ReceivingStopsSoonAfterTheWorkerDoes) {
  TarBuilder tar;
  for (int i = 0; i < 64; ++i) tar.File("R/m" + std::to_string(i), Bytes(65536, 'a'));
  const std::string archive = tar.End().str();
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> never{false};
  tar::Reader reader(Counted(MemorySource(archive), taken, never));
  Options options;
  options.buffers = 4;
  options.bufferSize = 65536;
  options.workers = 2;
  Recorder recorder;
  Error e = pipeline::Run(reader, [&](MemberCursor& members) { return recorder.Work(members, kPiece, {0}); }, options);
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
  tar::Reader reader(Counted(MemorySource(archive), taken, interrupted));
  Options options;
  options.buffers = 4;
  options.workers = 3;
  options.interruption = [&] {
    return interrupted ? Error::Fail(ErrorKind::kInterrupted, "interrupted") : Error();
  };
  std::mutex mu;
  std::vector<std::string> made;
  Error e = pipeline::Run(reader, [&](MemberCursor& members) {
    for (;;) {
      tar::Entry entry;
      bool end = false;
      if (Error err = members.Next(entry, end)) return err;
      if (Error err = members.WaitTurn()) return err;
      {
        std::lock_guard lock(mu);
        made.push_back(entry.name);
      }
      if (members.index() == 0) {
        // The first member is slow to finish: the queue fills up behind it,
        // and the other workers wait for their turns, before the interrupt.
        for (int i = 0; i < 2000 && taken < 4 * 65536; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        interrupted = true;
      }
    }
  }, options);
  EXPECT_EQ(e.message, "interrupted");
  EXPECT_EQ(made, std::vector<std::string>{"R/m0"}) << "though members 1 and on were queued";
}

}  // namespace
}  // namespace quillcast::pipeline
