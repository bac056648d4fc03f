// Hostile content against the disk, through quillcast-cli: a gateway (this
// test's own CAR writer on loopback) or a node whose answers claim more
// than they send, or name a file or a tree far larger than their bytes.
// Each case runs on a small file system of its own (a tmpfs in a private
// mount namespace), which must never be filled: no room is set aside for a
// size only claimed, a file that cannot fit fails before any of it is
// written, and the last 1,000 free entries are never taken. Runs in a
// private network namespace, the node's fake on port 5001.
#include <signal.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "car_builder.h"
#include "cli_run.h"
#include "fake_http.h"
#include "ipfs/cid.h"
#include "private_mounts.h"
#include "quillcast/progress.h"
#include "scratch_dir.h"
#include "tar_builder.h"

namespace {

using quillcast::ByteCount;
using quillcast::testing::Car;
using quillcast::testing::Dag;

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

const std::string kDupsY = "application/vnd.ipld.car; version=1; order=dfs; dups=y";
const std::string kDupsN = "application/vnd.ipld.car; version=1; order=dfs; dups=n";
const std::string kDupsUnstated = "application/vnd.ipld.car; version=1; order=dfs";

constexpr auto Text = &quillcast::testing::TextOf;

struct Free {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

Free FreeOn(const std::string& path) {
  struct statvfs st = {};
  EXPECT_EQ(::statvfs(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, st.f_favail};
}

// The least free space and entries seen on a file system, looked at every
// millisecond from a thread of its own while it lives.
class FreeWatch {
 public:
  explicit FreeWatch(std::string path) : path_(std::move(path)), least_(FreeOn(path_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const Free now = FreeOn(path_);
        least_.bytes = std::min(least_.bytes, now.bytes);
        least_.entries = std::min(least_.entries, now.entries);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Stops looking; the least seen.
  Free Least() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return least_;
  }
  ~FreeWatch() { Least(); }

 private:
  std::string path_;
  Free least_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostileDiskTest : public ::testing::Test {
 protected:
  // The gateway and the node answer every request with `script`.
  void Serve(fake::Script script) {
    gateway_.emplace(fake::Always(script));
    node_.reset();
    node_.emplace(fake::Always(script), fake::NodePort());
  }
  std::string Gateway() const { return "http://127.0.0.1:" + std::to_string(gateway_->port()); }

  static CliRun Get(const std::vector<std::string>& args, std::function<void(pid_t)> whileRunning = {}) {
    CliOptions options;
    options.args = {"get", "--timeout", "60"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
    options.timeoutMs = 90000;
    // Input left open, so that the hook runs.
    options.closeInput = !whileRunning;
    options.whileRunning = std::move(whileRunning);
    return RunCli("", options);
  }

  ScratchDir dir_;
  std::optional<fake::Server> gateway_;
  std::optional<fake::Server> node_;
  Dag dag_;
};

// A root file node that claims 5 GiB, its first leaf of 64 KiB, then
// silence: the file system shows the leaf and nothing more while the
// gateway stalls, and all of it is given back once the retrieval ends.
TEST_F(HostileDiskTest, AStalledClaimTakesOnlyTheDataThatCame) {
  Tmpfs disk("gettedPads", "size=6g,nr_inodes=10000,mode=0755");
  if (!disk.refused().empty()) GTEST_SKIP() << "no file system of its own: " << disk.refused();
  const std::string leaf = dag_.Raw(std::string(64 * kKiB, 'l'));
  const std::string never = quillcast::testing::CidOf(quillcast::testing::kRaw, "never sent");
  const std::string root = dag_.FileNode({{leaf, 64 * kKiB}, {never, 5 * kGiB - 64 * kKiB}});
  const std::string car = Car({root}, {{root, dag_.BytesOf(root)}, {leaf, dag_.BytesOf(leaf)}});
  Serve({fake::Send(fake::ChunkedHead(200, kDupsY) + fake::Chunk(car)), fake::Hold(120000)});

  const Free before = FreeOn("gettedPads");
  std::uint64_t taken = 0;
  CliRun run = Get({"--gateway", Gateway(), Text(root)}, [&](pid_t pid) {
    // Until the leaf is on the disk, then a while longer for any room to
    // be set aside after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (before.bytes - FreeOn("gettedPads").bytes < 64 * kKiB && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    taken = before.bytes - FreeOn("gettedPads").bytes;
    ::kill(pid, SIGINT);
  });
  EXPECT_GE(taken, 64 * kKiB);
  EXPECT_LE(taken, 64 * kKiB + 4 * kKiB) << "no more than the leaf's pages";
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_EQ(FreeOn("gettedPads").bytes, before.bytes) << "the pending file's room is given back";
  EXPECT_EQ(ScratchDir::Everything("gettedPads"), std::vector<std::string>{});
}

// Answers that name more than the file system has room for, or a tree
// with more entries than it has free: each ends in its clear failure with
// nothing of the file written, and never fills the disk or takes the last
// 1,000 entries.
TEST_F(HostileDiskTest, WhatCannotFitFailsBeforeTheDiskOrTheEntriesRunOut) {
  // A file that claims 100 MiB, its first leaf sent.
  const std::string leaf = dag_.Raw(std::string(64 * kKiB, 'c'));
  const std::string claim = dag_.FileNode({{leaf, 64 * kKiB}, {dag_.Raw("rest"), 100 * kMiB - 64 * kKiB}});
  const std::string claimCar = Car({claim}, {{claim, dag_.BytesOf(claim)}, {leaf, dag_.BytesOf(leaf)}});
  // 2^40 bytes in 150 KB: one 1 KiB leaf through three levels of 1,024
  // links.
  std::string file = dag_.Raw(std::string(1024, 'f'));
  std::uint64_t fileSize = 1024;
  for (int level = 0; level < 3; ++level) {
    file = dag_.FileNode(std::vector<std::pair<std::string, std::uint64_t>>(1024, {file, fileSize}));
    fileSize *= 1024;
  }
  // D_k = {a: D_k-1, b: D_k-1}, 30 levels over a file of one byte: 2^30
  // files in 5 KB.
  std::string tree = dag_.Raw("t");
  for (int level = 0; level < 30; ++level) tree = dag_.Directory({{"a", tree}, {"b", tree}});
  // The node's archive: a header that claims 100 MiB, a little of its data.
  const std::string tar = quillcast::testing::TarBuilder()
                              .Add(quillcast::testing::Header("QmClaim").Size(100 * kMiB))
                              .Data(std::string(64 * kKiB, 'n'))
                              .str();

  const std::string fileRoot = "gettedPads/" + Text(file) + ".md";
  const std::string treeRoot = "gettedPads/" + Text(tree) + ".md";
  struct Case {
    const char* name;
    std::string answer;  // sent before the peer holds the connection
    std::vector<std::string> args;
    std::string error;   // the start of the one line on standard error
    bool anyEntries;     // earlier entries stay (else nothing is written)
  } cases[] = {
      {"a claim larger than the free space", fake::ChunkedHead(200, kDupsY) + fake::Chunk(claimCar),
       {"--gateway", "GATEWAY", Text(claim)}, "gettedPads/" + Text(claim) + ".md: needs 100.0 MiB, ", false},
      {"a file bomb, dups=n", fake::Response(200, kDupsN, Car({file}, dag_.Dfs(file, false))),
       {"--gateway", "GATEWAY", Text(file)}, fileRoot + ": needs " + ByteCount(fileSize) + ", ", false},
      {"a file bomb, repeats unstated", fake::Response(200, kDupsUnstated, Car({file}, dag_.Dfs(file, false))),
       {"--gateway", "GATEWAY", Text(file)}, fileRoot + ": needs " + ByteCount(fileSize) + ", ", false},
      {"a directory bomb, dups=n", fake::Response(200, kDupsN, Car({tree}, dag_.Dfs(tree, false))),
       {"--gateway", "GATEWAY", Text(tree)}, treeRoot + "/a/a/a/", true},
      {"a directory bomb, repeats unstated", fake::Response(200, kDupsUnstated, Car({tree}, dag_.Dfs(tree, false))),
       {"--gateway", "GATEWAY", Text(tree)}, treeRoot + "/a/a/a/", true},
      {"a tar header larger than the free space", fake::ChunkedHead(200, "application/x-tar") + fake::Chunk(tar),
       {"QmClaim"}, "gettedPads/QmClaim.md: needs 100.0 MiB, ", false},
  };
  EXPECT_EQ(fileSize, std::uint64_t{1} << 40);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tmpfs disk("gettedPads", "size=32m,nr_inodes=3000,mode=0755");
    if (!disk.refused().empty()) GTEST_SKIP() << "no file system of its own: " << disk.refused();
    Serve({fake::Send(c.answer), fake::Hold(120000)});
    for (std::string& arg : c.args) {
      if (arg == "GATEWAY") arg = Gateway();
    }
    const Free before = FreeOn("gettedPads");
    FreeWatch watch("gettedPads");
    const auto start = std::chrono::steady_clock::now();
    CliRun run = Get(c.args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Free least = watch.Least();
    std::printf("%s: %.2f s, least free %s and %llu entries of %s and %llu: %s", c.name, seconds,
                ByteCount(least.bytes).c_str(), static_cast<unsigned long long>(least.entries),
                ByteCount(before.bytes).c_str(), static_cast<unsigned long long>(before.entries), run.err.c_str());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_GE(least.entries, 1000u);
    EXPECT_GT(least.bytes, 0u);
    if (c.anyEntries) {
      EXPECT_NE(run.err.find(": only "), std::string::npos) << run.err;
      EXPECT_TRUE(run.err.ends_with(" free entries left on the file system\n")) << run.err;
      EXPECT_LT(FreeOn("gettedPads").entries, 1100u) << "the entries were made up to the limit";
    } else {
      // What is free less what the blocks kept aside for repeats take.
      EXPECT_TRUE(run.err.ends_with(" free\n")) << run.err;
      EXPECT_EQ(ScratchDir::Everything("gettedPads"), std::vector<std::string>{});
      EXPECT_EQ(FreeOn("gettedPads").bytes, before.bytes);
    }
    std::error_code ignored;
    std::filesystem::remove_all("gettedPads", ignored);
  }
}

// A file system that gives no size or counts no entries (tmpfs without
// limits, like some FUSE and FAT file systems) is not refused.
TEST_F(HostileDiskTest, AFileSystemWithoutCountsIsNotRefused) {
  Tmpfs disk("gettedPads", "size=0,nr_inodes=0,mode=0755");
  if (!disk.refused().empty()) GTEST_SKIP() << "no file system of its own: " << disk.refused();
  struct statvfs st = {};
  ASSERT_EQ(::statvfs("gettedPads", &st), 0);
  if (st.f_files != 0 || st.f_blocks != 0) GTEST_SKIP() << "this tmpfs counts its blocks or entries";
  const std::string content(3000, 'x');
  const std::string root = dag_.Directory({{"a.txt", dag_.File(content, 1000)}});
  Serve({fake::Send(fake::Response(200, kDupsY, Car({root}, dag_.Dfs(root))))});
  CliRun run = Get({"--gateway", Gateway(), Text(root)});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ScratchDir::Read("gettedPads/" + Text(root) + ".md/a.txt"), content);
}

}  // namespace
