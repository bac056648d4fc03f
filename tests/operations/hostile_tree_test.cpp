// Trees a hostile gateway builds to be unpacked in more than one way, or at
// a cost out of all proportion to their size, through quillcast-cli: a name
// a HAMT holds in two places, a directory that names an entry twice, a block
// sent for an identity CID, and a chain of directories thousands deep. The
// gateway is the test's own CAR writer on loopback; each case ends with one
// clear outcome and nothing of the losing copy on disk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "car_builder.h"
#include "cli_run.h"
#include "fake_http.h"
#include "ipfs/cid.h"
#include "ipfs/hamt.h"
#include "peak_memory.h"
#include "scratch_dir.h"

namespace {

using quillcast::testing::TextOf;
using quillcast::testing::Block;
using quillcast::testing::Car;
using quillcast::testing::Dag;
namespace hamt = quillcast::hamt;

const std::string kCarType = "application/vnd.ipld.car; version=1; order=dfs; dups=y";

// Every file's content below `dir`, by path relative to it ("" for `dir`
// itself when it is a file); directories as "dir".
std::map<std::string, std::string> Contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (std::filesystem::is_regular_file(dir)) out[""] = ScratchDir::Read(dir);
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string at = e.path().lexically_relative(dir).string();
    out[at] = e.is_directory() ? "dir" : ScratchDir::Read(e.path());
  }
  return out;
}

class HostileTreeTest : public ::testing::Test {
 protected:
  void ServeCar(const std::string& car) {
    gateway_.emplace(fake::Always({fake::Send(fake::Response(200, kCarType, car)), fake::Close()}));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(gateway_->port()); }

  CliOptions Options(std::vector<std::string> args) const {
    CliOptions options;
    options.args = {"get", "--gateway", Url()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
    return options;
  }
  CliRun Get(const std::string& what) { return RunCli("", Options({what})); }

  ScratchDir dir_;
  std::optional<fake::Server> gateway_;
};

// A name whose bucket at the top of a shard of 256 is `top` and, one level
// down, `below`.
struct Placed {
  std::string name;
  std::uint64_t top = 0, below = 0;
};

Placed PlaceName(const std::string& stem) {
  const hamt::Shape shape{256, 8, 2};
  Placed out{stem};
  hamt::BucketOf(stem, 0, shape, out.top);
  hamt::BucketOf(stem, 8, shape, out.below);
  return out;
}

// One name in a sharded directory twice: once where its hash puts it, in
// its bucket at the top, and once in a shard below another bucket, where
// its hash puts it one level down. Each level alone looks right; the walk
// refuses the second copy wherever it comes, and a path to the name finds
// the one its hash leads to, or nothing.
TEST_F(HostileTreeTest, AHamtNameInTwoPlacesIsFoundInOneOnly) {
  const hamt::Shape shape{256, 8, 2};
  const Placed x = PlaceName("x");
  for (const bool otherFirst : {false, true}) {
    SCOPED_TRACE(otherFirst ? "the other copy's bucket first" : "the other copy's bucket last");
    Dag dag;
    const std::string good = dag.Raw("where its hash leads\n");
    const std::string evil = dag.Raw("the other copy\n");
    const std::uint64_t other = otherFirst ? (x.top == 0 ? 0 : x.top - 1) : (x.top + 1) % 256;
    ASSERT_NE(other, x.top);
    ASSERT_EQ(otherFirst, other < x.top) << "pick another name";
    const std::string below = dag.ShardOf({{hamt::BucketPrefix(x.below, shape) + x.name, evil}}, 256, 8);
    std::vector<std::pair<std::string, std::string>> links = {{hamt::BucketPrefix(x.top, shape) + x.name, good},
                                                              {hamt::BucketPrefix(other, shape), below}};
    if (otherFirst) std::swap(links[0], links[1]);
    const std::string root = dag.ShardOf(links, 256, 0);
    const std::string cid = TextOf(root);

    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({root}, dag.Dfs(root)));
    CliRun whole = Get(cid);
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.err.find("entry \"x\" is in bucket " + hamt::BucketPrefix(other, shape) + "/" +
                             hamt::BucketPrefix(x.below, shape) + " but hashes to bucket " +
                             hamt::BucketPrefix(x.top, shape) + "/"),
              std::string::npos)
        << whole.err;
    const auto made = Contents("gettedPads/" + cid + ".md");
    for (const auto& [path, content] : made) EXPECT_NE(content, "the other copy\n") << path;

    // The path the name's hash gives, as a gateway sends it, and the path
    // through the other bucket, which the hash never gives.
    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({root}, dag.PathThenDfs(root, {"x"})));
    CliRun path = Get(cid + "/x");
    EXPECT_EQ(path.err, "");
    EXPECT_EQ(ScratchDir::Read("gettedPads/x.md"), "where its hash leads\n");
    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({root}, {{root, dag.BytesOf(root)}, {below, dag.BytesOf(below)}, {evil, dag.BytesOf(evil)}}));
    CliRun astray = Get(cid + "/x");
    EXPECT_EQ(astray.status, 1);
    EXPECT_NE(astray.err.find("came where block " + TextOf(good) + " was expected"), std::string::npos) << astray.err;
    EXPECT_FALSE(std::filesystem::exists("gettedPads/x.md"));
  }
}

// A directory block that names an entry twice is refused before either is
// made, whatever the two are: nothing of the directory's entries is made,
// for none is yet known to be the only one of its name. (Across the blocks
// of a shard a second copy cannot stand: its buckets, checked from the top,
// give a name one place only.)
TEST_F(HostileTreeTest, ADirectoryThatNamesAnEntryTwiceIsRefused) {
  const hamt::Shape shape{256, 8, 2};
  struct Case {
    const char* what;
    bool sharded;
    bool firstIsDirectory, secondIsDirectory;
    bool apart;  // another entry between them
  };
  const std::vector<Case> cases = {
      {"two files", false, false, false, false},
      {"two directories", false, true, true, false},
      {"a file, then a directory", false, false, true, false},
      {"a directory, then a file", false, true, false, false},
      {"two files with an entry between", false, false, false, true},
      {"two files in a shard", true, false, false, false},
      {"two directories in a shard", true, true, true, false},
      {"a file and a directory in a shard", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag;
    auto entry = [&](bool directory, const std::string& tag) {
      return directory ? dag.Directory({{"in-" + tag, dag.Raw(tag + "\n")}}) : dag.Raw(tag + "\n");
    };
    const std::string first = entry(c.firstIsDirectory, "first");
    const std::string second = entry(c.secondIsDirectory, "second");
    std::string root;
    if (c.sharded) {
      // The second in a bucket of its own, as if placed by another hash:
      // the bitfield, the order and the first copy are all as they should.
      const Placed x = PlaceName("x");
      const Placed a = PlaceName("a");
      std::uint64_t other = 0;
      while (other == x.top || other == a.top) ++other;
      std::map<std::uint64_t, std::pair<std::string, std::string>> buckets = {
          {x.top, {"x", first}}, {other, {"x", second}}, {a.top, {"a", dag.Raw("a\n")}}};
      ASSERT_EQ(buckets.size(), 3u);
      std::vector<std::pair<std::string, std::string>> links;
      for (const auto& [bucket, link] : buckets) links.emplace_back(hamt::BucketPrefix(bucket, shape) + link.first, link.second);
      root = dag.ShardOf(links, 256, 0);
    } else {
      std::vector<std::pair<std::string, std::string>> entries = {{"a", dag.Raw("a\n")}, {"x", first}};
      if (c.apart) entries.emplace_back("y", dag.Raw("y\n"));
      entries.emplace_back("x", second);
      root = dag.Directory(entries);
    }
    const std::string cid = TextOf(root);
    std::filesystem::remove_all("gettedPads");
    ServeCar(Car({root}, dag.Dfs(root)));
    CliRun run = Get(cid);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "refusing entry \"" + cid + "/x\": named twice in one directory\n");
    EXPECT_EQ(Contents("gettedPads/" + cid + ".md"), (std::map<std::string, std::string>{})) << "nothing below the root";
    // Nor does a path pick one of the two.
    ServeCar(Car({root}, dag.PathThenDfs(root, {"x"})));
    CliRun path = Get(cid + "/x");
    EXPECT_EQ(path.err, "refusing entry \"" + cid + "/x\": named twice in one directory\n");
    EXPECT_FALSE(std::filesystem::exists("gettedPads/x.md"));
  }
}

// A CAR writer may store a block under an identity CID, though the CID
// holds the bytes itself: taken when it holds the same bytes, refused when
// it holds others.
TEST_F(HostileTreeTest, ABlockSentForAnIdentityCidMustHoldItsBytes) {
  for (const bool last : {false, true}) {
    for (const bool same : {true, false}) {
      SCOPED_TRACE(std::string(same ? "the same bytes" : "other bytes") + (last ? ", the DAG's last block" : ""));
      Dag dag;
      const std::string inline_ = dag.Put(quillcast::testing::kRaw, "inline\n", {}, false, true);
      const std::string after = dag.Raw("after\n");
      const std::string root = last ? dag.Directory({{"a", after}, {"b", inline_}})
                                    : dag.Directory({{"a", inline_}, {"b", after}});
      std::vector<Block> blocks = dag.Dfs(root);
      blocks.insert(last ? blocks.end() : blocks.begin() + 1, Block{inline_, same ? "inline\n" : "not inline\n"});
      const std::string cid = TextOf(root);
      std::filesystem::remove_all("gettedPads");
      ServeCar(Car({root}, blocks));
      CliRun run = Get(cid);
      if (same) {
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Contents("gettedPads/" + cid + ".md"),
                  (std::map<std::string, std::string>{{"a", last ? "after\n" : "inline\n"},
                                                      {"b", last ? "inline\n" : "after\n"}}));
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("block " + TextOf(inline_) + ": its bytes are not those its identity CID holds"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists("gettedPads/" + cid + ".md/" + (last ? "b" : "a")));
      }
    }
  }
}

// Reads the file at the end of `depth` levels of `name` below `dir`, one
// level at a time: the whole path is far longer than the system takes.
std::optional<std::string> ReadAtDepth(const std::string& dir, const std::string& name, int depth,
                                       const std::string& file) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return std::nullopt;
  const int in = ::openat(fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(fd);
  if (in < 0) return std::nullopt;
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(in);
  return out;
}

// A chain of directories thousands deep, each named with 255 bytes: the
// work for each level is that of its own name, not of the path above it,
// and the descriptors held stay few, also where each level holds a file
// after its directory, so the unpacking climbs back up the whole chain.
// Time and peak are printed; the bound is only against a hang.
TEST_F(HostileTreeTest, AChainOfDirectoriesThousandsDeepIsUnpackedLevelByLevel) {
  constexpr int kDepth = 8000;
  const std::string name(255, 'd');
  for (const bool climbing : {false, true}) {
    SCOPED_TRACE(climbing ? "a file after each directory" : "a file at the bottom");
    Dag dag;
    const std::string file = dag.Raw("on the way up\n");
    std::string root = dag.Directory({{"bottom.txt", dag.Raw("at the bottom\n")}});
    for (int i = 0; i < kDepth; ++i) {
      root = climbing ? dag.Directory({{name, root}, {"z.txt", file}}) : dag.Directory({{name, root}});
    }
    const std::string cid = TextOf(root);
    ServeCar(Car({root}, dag.Dfs(root)));
    CliOptions options = Options({cid});
    options.timeoutMs = 120000;
    CliRun run;
    const auto start = std::chrono::steady_clock::now();
    const long peak = PeakMemoryOf(QUILLCAST_PEAK_MEMORY_SHIM, options, run);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d levels of 255-byte names%s: %.2f s, peak %.1f MB\n", kDepth,
                climbing ? ", a file after each" : "", seconds, peak / 1024.0);
    RecordProperty(climbing ? "climbing_seconds" : "seconds", std::to_string(seconds));
    RecordProperty(climbing ? "climbing_peak_kib" : "peak_kib", std::to_string(peak));
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    const std::string top = "gettedPads/" + cid + ".md";
    EXPECT_EQ(ReadAtDepth(top, name, kDepth, "bottom.txt"), "at the bottom\n");
    if (climbing) {
      for (int depth : {0, 1, kDepth / 2, kDepth - 1}) EXPECT_EQ(ReadAtDepth(top, name, depth, "z.txt"), "on the way up\n");
    }
    // rm copes with a tree deeper than any path buffer; the scratch
    // directory's own removal would not.
    EXPECT_EQ(std::system("rm -rf gettedPads"), 0);
  }
}

}  // namespace
