/*
 * Builds DAGs in memory, serialises them as CAR streams, walks them with CarMembers and unpacks
 * them with Unpack into a real scratch directory, then compares the resulting tree or the error
 * text with what the DAG calls for. The fixture changes the process's working directory, and the
 * output paths are relative to it, so nearly everything depends on SetUp having run. Faithful
 * streams come first, then streams damaged in one place each, where the check covers the message
 * as well as what was left on disk. Two tests leave out the Run helper, because they need a source
 * or a loop of their own. The last test checks the HAMT hash and bucket arithmetic without any
 * stream.
 */
#include "retrieve/car_members.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "car_builder.h"
#include "ipfs/cid.h"
#include "memory_source.h"
#include "retrieve/unpack.h"

namespace quillcast {
namespace {

using testing::Block;
using testing::Car;
using testing::CarHeader;
using testing::Dag;
using testing::MemorySource;
using testing::Section;
namespace stdfs = std::filesystem;

// Relative on purpose: it resolves inside the scratch directory that SetUp enters, and its parent
// is the directory Run gives as keepDirectory.
const std::string kRoot = "gettedPads/x.md";

// Content as a test shows it: short texts as they are, the rest by size
// and digest.
std::string Shown(const std::string& content) {
  // Up to 64 bytes a mismatch prints the text itself; beyond that, size and a shortened digest
  // keep failure output readable while still telling different contents apart.
  if (content.size() <= 64) return content;
  return std::to_string(content.size()) + " bytes, sha2-256 " + testing::Hex(testing::Sha256(content).substr(0, 8));
}

// What is at `path`, links not followed: "dir", "file:<bytes>", "link:<target>".
std::string Describe(const stdfs::path& path) {
  struct stat st;
  // With lstat a symlink is described as a link even when its target does not exist; stat would
  // report the target instead. Whatever makes lstat fail counts as "missing".
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "link:" + stdfs::read_symlink(path).string();
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return "file:" + Shown(bytes.str());
}

// Everything below `dir` (hidden names too), relative to it.
std::map<std::string, std::string> Tree(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  // The directory iterator's constructor throws on a path that does not exist, so such a path
  // yields an empty map instead.
  if (!stdfs::exists(dir)) return out;
  // By default the iterator does not descend into symlinked directories, so a link shows up as one
  // entry and cannot lead the listing out of `dir`.
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    // Keys are relative paths: gettedPads/x.md/a.txt listed from gettedPads becomes x.md/a.txt.
    // The map sorts them, so the order in which the file system lists entries does not matter.
    out[it->path().lexically_relative(dir).string()] = Describe(it->path());
  }
  return out;
}

// Turns the binary CIDs that the builder hands out as strings into the Cid type that CarWalk
// takes. TakeCid reads through a view, so `binary` must stay alive during the call. The check is
// EXPECT, as ASSERT cannot be used in a function that returns a value.
Cid Parsed(const std::string& binary) {
  Cid cid;
  std::string_view in(binary);
  EXPECT_TRUE(TakeCid(in, cid));
  return cid;
}

// Each test runs in a fresh directory holding "gettedPads" only.
class CarMembersTest : public ::testing::Test {
 protected:
  // The old directory is saved before anything can fail, because TearDown goes back to it whatever
  // happened here.
  void SetUp() override {
    old_ = stdfs::current_path();
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/car_members_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    stdfs::current_path(scratch_);
    ::mkdir("gettedPads", 0777);
  }
  // Leaves the scratch directory before deleting it, so that the process is not left standing in a
  // directory that is gone and the next test can read its current path.
  void TearDown() override {
    stdfs::current_path(old_);
    ASSERT_EQ(std::system(("rm -rf '" + scratch_ + "'").c_str()), 0);
  }

  // Walks `car` for `root` and unpacks it into kRoot; the source hands out
  // odd-sized pieces so sections straddle reads.
  static Error Run(const std::string& car, const std::string& root, Repeats repeats = Repeats::kSent,
                   std::vector<std::string> segments = {}, std::size_t chunk = 4093) {
    // The name is derived from the root, so the root has to be set first. The message prefix is
    // what the fault tests look for at the start of an error. The default piece size of 4093 is
    // prime, so reads do not line up with the round block sizes used below.
    CarWalk walk;
    walk.root = Parsed(root);
    walk.segments = std::move(segments);
    walk.name = CidText(walk.root);
    walk.repeats = repeats;
    walk.keepDirectory = "gettedPads";
    walk.messagePrefix = "GET gw: ";
    CarMembers members(MemorySource(car, chunk), std::move(walk));
    // Unpack pulls the members out one after another, so the error returned covers both the walk
    // of the stream and the writing of files.
    return Unpack(members, kRoot);
  }

  // Nothing but gettedPads in the working directory, and no half-made or
  // kept-block file in it.
  static void ExpectNothingStray() {
    EXPECT_EQ(Tree("."), (std::map<std::string, std::string>{})) << "expected only gettedPads";
  }

  stdfs::path old_;
  // An absolute path, so TearDown can still remove it after changing back to the old directory.
  std::string scratch_;
};

// Tree(".") leaves out gettedPads itself: everything made is below it.
std::map<std::string, std::string> Made() { return Tree("gettedPads"); }

// Makes repeatable bytes that look random, so that the leaves cut from them differ and have CIDs
// of their own; a constant fill would turn them into repeats of one block. The unsigned arithmetic
// wraps by design.
std::string Content(std::size_t n, int seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of a generator modulo a power of two repeat after a
    // short period: the lowest byte comes round again every 256 steps.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// ---- what comes out of faithful streams

TEST_F(CarMembersTest, FilesOfEveryLayoutComeOutWhole) {
  // `build` puts the content's blocks into the Dag and returns the root's CID; `size` is the
  // length of the content it is given.
  struct Case {
    const char* what;
    std::function<std::string(Dag&, const std::string&)> build;
    std::size_t size;
  };
  // Sizes and pieces are chosen together: 2000 bytes in pieces of 100 give 20 leaves, while 3000
  // bytes in pieces of 4096 stay in a single leaf. The two empty files check that a file is made
  // even when no byte is ever written to it.
  const std::vector<Case> cases = {
      {"one raw block", [](Dag& d, const std::string& c) { return d.Raw(c); }, 1000},
      {"an empty raw block", [](Dag& d, const std::string& c) { return d.Raw(c); }, 0},
      {"an empty dag-pb file", [](Dag& d, const std::string& c) { return d.File(c, 256, false); }, 0},
      {"raw leaves, three levels", [](Dag& d, const std::string& c) { return d.File(c, 100, true, 3); }, 2000},
      {"dag-pb leaves, three levels", [](Dag& d, const std::string& c) { return d.File(c, 100, false, 3); }, 2000},
      {"one dag-pb leaf", [](Dag& d, const std::string& c) { return d.File(c, 4096, false); }, 3000},
      {"a node with data of its own before its links",
       [](Dag& d, const std::string& c) {
         // The node holds bytes 0 to 9 itself, then links to 500 bytes and to the remaining 990,
         // which makes 1500. The number beside each link is the count of file bytes below it, not
         // the size of the block.
         std::string a = d.Raw(c.substr(10, 500)), b = d.Raw(c.substr(510));
         return d.FileNode({{a, 500}, {b, c.size() - 510}}, c.substr(0, 10));
       },
       1500},
      // A trickle DAG: leaves first, then subtrees of growing depth.
      {"a trickle layout",
       [](Dag& d, const std::string& c) {
         std::vector<std::pair<std::string, std::uint64_t>> top;
         // The first three links cover bytes 0 to 299, the next subtree 300 to 499 and the last
         // 500 to 599, so leaves sit at three different depths and still have to come out in file
         // order.
         for (int i = 0; i < 3; ++i) top.emplace_back(d.Raw(c.substr(i * 100, 100)), 100);
         std::string sub = d.FileNode({{d.Raw(c.substr(300, 100)), 100}, {d.Raw(c.substr(400, 100)), 100}});
         top.emplace_back(sub, 200);
         std::string deeper = d.FileNode({{d.FileNode({{d.Raw(c.substr(500, 100)), 100}}), 100}});
         top.emplace_back(deeper, 100);
         return d.FileNode(top);
       },
       600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the test's one scratch directory, so the output of the case before has to go
    // first.
    std::filesystem::remove_all("gettedPads/x.md");
    Dag dag;
    const std::string content = Content(c.size);
    const std::string root = c.build(dag, content);
    Error err = Run(Car({root}, dag.Dfs(root)), root);
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(Describe(kRoot), "file:" + Shown(content));
  }
}

// The whole tree is compared as one map, so an extra entry fails as surely as a missing one. The
// empty file, the empty directory and the symlink have no content that would force them into
// being, and the non-ASCII name has to arrive byte for byte.
TEST_F(CarMembersTest, ADirectoryTreeComesOutAsTheNodeRouteMakesIt) {
  Dag dag;
  const std::string big = Content(5000);
  std::string sub = dag.Directory({{"b.txt", dag.Raw("bee\n")}, {"empty dir", dag.Directory({})}});
  std::string root = dag.Directory({
      {"a.txt", dag.File("hello\n", 1024, false)},
      {"big.bin", dag.File(big, 1000, true, 2)},
      {"empty", dag.Raw("")},
      {"link", dag.Symlink("a.txt")},
      {"sub", sub},
      {"Ünïcødé 東京", dag.Raw("utf-8")},
  });
  Error err = Run(Car({root}, dag.Dfs(root)), root);
  ASSERT_FALSE(err) << err.message;
  EXPECT_EQ(Made(), (std::map<std::string, std::string>{
                        {"x.md", "dir"},
                        {"x.md/a.txt", "file:hello\n"},
                        {"x.md/big.bin", "file:" + Shown(big)},
                        {"x.md/empty", "file:"},
                        {"x.md/link", "link:a.txt"},
                        {"x.md/sub", "dir"},
                        {"x.md/sub/b.txt", "file:bee\n"},
                        {"x.md/sub/empty dir", "dir"},
                        {"x.md/Ünïcødé 東京", "file:utf-8"},
                    }));
}

TEST_F(CarMembersTest, ShardedDirectoriesComeOutWithTheirPrefixesStripped) {
  // A fanout of 256 uses two hex digits of prefix and 4 uses one. Forty names cannot fit into four
  // buckets one by one, so the small fanout also forces shards below shards, whose entries must
  // all land in the same flat directory.
  for (std::uint64_t fanout : {256u, 4u}) {
    SCOPED_TRACE(fanout);
    std::filesystem::remove_all("gettedPads/x.md");
    Dag dag;
    std::vector<std::pair<std::string, std::string>> entries;
    std::map<std::string, std::string> expected{{"x.md", "dir"}};
    for (int i = 0; i < 40; ++i) {
      const std::string name = "file-" + std::to_string(i);
      entries.emplace_back(name, dag.Raw("content " + std::to_string(i)));
      expected["x.md/" + name] = "file:content " + std::to_string(i);
    }
    const std::string root = dag.Shard(entries, fanout);
    Error err = Run(Car({root}, dag.Dfs(root)), root);
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(Made(), expected);
  }
}

TEST_F(CarMembersTest, IdentityBlocksAreTakenFromTheirCids) {
  Dag dag;
  const std::string small = dag.Put(testing::kRaw, "inline", {}, false, /*inline_=*/true);
  const std::string root = dag.Directory({{"inline.txt", small}, {"sent.txt", dag.Raw("sent")}});
  const std::vector<Block> blocks = dag.Dfs(root);
  // The root and sent.txt are the two blocks; inline.txt has no section in the CAR, so its content
  // can come from nowhere but the CID in the root's link.
  ASSERT_EQ(blocks.size(), 2u);  // the identity block is never sent
  Error err = Run(Car({root}, blocks), root);
  ASSERT_FALSE(err) << err.message;
  EXPECT_EQ(Describe(kRoot + "/inline.txt"), "file:inline");
  EXPECT_EQ(Describe(kRoot + "/sent.txt"), "file:sent");
}

// A file of repeated chunks and a directory holding the same file twice:
// the repeats come from the blocks kept when the gateway sends each block
// once, and either way when it does not say.
TEST_F(CarMembersTest, RepeatedBlocksAreReproducedWhenNotSentAgain) {
  Dag dag;
  const std::string chunk = Content(300);
  // Four equal pieces of 300 bytes are one leaf block linked four times, so repeats occur inside
  // the file as well as between the directories that hold it.
  const std::string repeated = dag.File(chunk + chunk + chunk + chunk, 300, true, 2);
  const std::string tree = dag.Directory({{"d1", dag.Directory({{"f", repeated}})}, {"d2", dag.Directory({{"f", repeated}})}});
  const std::string root = dag.Directory({{"again", repeated}, {"tree", tree}});
  const std::string once = Car({root}, dag.Dfs(root, false)), every = Car({root}, dag.Dfs(root, true));
  // Guards the premise: if both streams were the same size, nothing would have been left out and
  // the cases below would prove little.
  ASSERT_LT(once.size(), every.size());
  const std::string four = "file:" + Shown(chunk + chunk + chunk + chunk);
  struct Case {
    // The car is held by reference; `once` and `every` outlive the loop that uses these cases.
    Repeats repeats;
    const std::string& car;
  };
  for (const Case& c : {Case{Repeats::kNotSent, once}, Case{Repeats::kUnstated, once}, Case{Repeats::kUnstated, every}}) {
    std::filesystem::remove_all("gettedPads/x.md");
    Error err = Run(c.car, root, c.repeats);
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(Describe(kRoot + "/again"), four);
    EXPECT_EQ(Describe(kRoot + "/tree/d1/f"), four);
    EXPECT_EQ(Describe(kRoot + "/tree/d2/f"), four);
    EXPECT_EQ(stdfs::directory_iterator("gettedPads")->path().filename(), "x.md") << "a kept-blocks file was left";
  }
  // A gateway that said dups=y and left a repeat out has left a block out.
  Error err = Run(once, root, Repeats::kSent);
  // Under kSent the walk wants the repeated block in the stream a second time, finds the section
  // of another block there, and must report that instead of quietly using a kept copy.
  EXPECT_NE(err.message.find("came where block"), std::string::npos) << err.message;
}

TEST_F(CarMembersTest, APathIsWalkedFromTheRootDownToItsEnd) {
  Dag dag;
  std::vector<std::pair<std::string, std::string>> many;
  // With `inner` this makes 31 names under a fanout of 4, which cannot fit in one level, so the
  // path has to go down through several shards to find its segment.
  for (int i = 0; i < 30; ++i) many.emplace_back("n" + std::to_string(i), dag.Raw("v" + std::to_string(i)));
  const std::string inner = dag.Directory({{"target.txt", dag.Raw("found")}, {"other", dag.Raw("no")}});
  many.emplace_back("inner", inner);
  const std::string sharded = dag.Shard(many, 4);  // shards below shards
  const std::string root = dag.Directory({{"a", dag.Raw("a")}, {"s", sharded}});
  const std::vector<Block> blocks = dag.PathThenDfs(root, {"s", "inner"});
  // The root, `inner` and its two files account for four blocks, so more than six means that at
  // least three shard blocks lie on the path.
  ASSERT_GT(blocks.size(), 6u);
  // Gateways name the CID asked for or the path's end as the root.
  for (const std::string& header : {root, inner}) {
    std::filesystem::remove_all("gettedPads/x.md");
    Error err = Run(Car({header}, blocks), root, Repeats::kSent, {"s", "inner"});
    ASSERT_FALSE(err) << err.message;
    // Only what lies below the path's end is made, directly under x.md: neither the segments "s"
    // and "inner" nor their siblings appear.
    EXPECT_EQ(Made(), (std::map<std::string, std::string>{
                          {"x.md", "dir"}, {"x.md/other", "file:no"}, {"x.md/target.txt", "file:found"}}));
  }
  // Into a file, and to a name that is not there.
  Error err = Run(Car({root}, dag.PathThenDfs(root, {"a"})), root, Repeats::kSent, {"a", "deeper"});
  EXPECT_NE(err.message.find("is not a directory"), std::string::npos) << err.message;
  // The stream holds the root's block alone, which is enough: that a name is missing from a plain
  // directory is known once its block has been read.
  err = Run(Car({root}, {{root, dag.BytesOf(root)}}), root, Repeats::kSent, {"nothing"});
  EXPECT_NE(err.message.find("has no entry \"nothing\""), std::string::npos) << err.message;
}

TEST_F(CarMembersTest, ADagTenThousandLevelsDeepIsWalkedWithoutRecursion) {
  Dag dag;
  std::string cid = dag.Raw("bottom");
  // The leaf and 9999 nodes above it make 10,000 levels, below the bound of 16384 tested further
  // down. Each node has one link, and 6 is the length of "bottom" at every level.
  for (int i = 0; i < 9999; ++i) cid = dag.FileNode({{cid, 6}});
  // SIZE_MAX puts no limit on the piece size, so the source can fill whatever buffer it is given.
  Error err = Run(Car({cid}, dag.Dfs(cid)), cid, Repeats::kSent, {}, SIZE_MAX);
  ASSERT_FALSE(err) << err.message;
  EXPECT_EQ(Describe(kRoot), "file:bottom");
}

// ---- streams that must fail

struct Fault {
  // Names the case in the trace, which is how a failure inside the loop is told from its
  // neighbours.
  const char* what;
  // The stream, given a directory (a.txt, then big.bin of several blocks,
  // then z.txt) and its blocks in order.
  // The fault may build a root of its own.
  std::function<std::string(Dag&, std::string& root, std::vector<Block>)> stream;
  std::string message;  // a part of the failure's text
  // What stays made: members completed before the failure.
  std::map<std::string, std::string> left;
};

// With leaves small enough to be hashed at once, and large enough to be
// hashed beside the stream.
TEST_F(CarMembersTest, EachFaultFailsWhereItIsAndLeavesOnlyWhatCameBefore) {
  for (const std::size_t leaf : {std::size_t{1000}, std::size_t{40000}}) {
  SCOPED_TRACE(leaf);
  const std::string big = Content(3 * leaf);
  // What stays after a fault inside big.bin: a.txt was complete and remains, while big.bin must
  // not be there at all, not even in part, however many of its leaves were good.
  const std::map<std::string, std::string> beforeBig = {{"x.md", "dir"}, {"x.md/a.txt", "file:a"}};
  const std::map<std::string, std::string> beforeZ = {
      {"x.md", "dir"}, {"x.md/a.txt", "file:a"}, {"x.md/big.bin", "file:" + Shown(big)}};
  std::map<std::string, std::string> everything = beforeZ;
  everything["x.md/z.txt"] = "file:z";
  // blocks: 0 root, 1 a.txt, 2 big.bin's root, 3-5 its leaves, 6 z.txt.
  const std::vector<Fault> faults = {
      {"one flipped byte in a leaf",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // Only the bytes change; the CID in the section stays the one the parent links to, so
         // order and length are right and the hash alone gives the fault away.
         b[4].bytes[7] ^= 1;
         return Car({root}, b);
       },
       "its bytes do not hash to its CID", beforeBig},
      {"one flipped byte in the file's last leaf",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // The last byte of the last leaf: by then the file has its full length, so reaching that
         // length must not be enough to complete it.
         b[5].bytes[leaf - 1] ^= 1;
         return Car({root}, b);
       },
       "its bytes do not hash to its CID", beforeBig},
      // All of the file's bytes have come when the bad block does.
      {"a bad block after the file's last byte",
       [leaf](Dag& d, std::string& root, std::vector<Block> b) {
         // An empty fourth leaf adds a block after the file's last byte. In the new stream the
         // order is root, a.txt, the file's node, three leaves, the empty leaf and z.txt, which
         // puts the empty leaf at index 6.
         const std::string empty = d.Raw("");
         const std::string file = d.FileNode({{b[3].cid, leaf}, {b[4].cid, leaf}, {b[5].cid, leaf}, {empty, 0}});
         root = d.Directory({{"a.txt", b[1].cid}, {"big.bin", file}, {"z.txt", b[6].cid}});
         std::vector<Block> blocks = d.Dfs(root);
         blocks[6].bytes = "x";
         return Car({root}, blocks);
       },
       "its bytes do not hash to its CID", beforeBig},
      {"two blocks swapped",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // Both blocks still match their CIDs, so this fails only because the walk compares each
         // CID with the one it expects next.
         std::swap(b[3], b[4]);
         return Car({root}, b);
       },
       "was expected", beforeBig},
      {"a block left out",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         b.erase(b.begin() + 4);
         return Car({root}, b);
       },
       "was expected", beforeBig},
      {"the last block left out",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // The stream ends cleanly between two sections, so the reader sees nothing wrong; the
         // walk has to know that z.txt is still owed. big.bin is complete by then and stays.
         b.pop_back();
         return Car({root}, b);
       },
       "the CAR ended before block", beforeZ},
      {"an unrelated block added between",
       [leaf](Dag& d, std::string& root, std::vector<Block> b) {
         // The stray block is valid in itself, and it is refused because nothing in the DAG asks
         // for it at this point.
         const std::string stray = d.Raw("stray");
         b.insert(b.begin() + 4, Block{stray, "stray"});
         return Car({root}, b);
       },
       "was expected", beforeBig},
      {"an unrelated block added at the end",
       [leaf](Dag& d, std::string& root, std::vector<Block> b) {
         // Every member has been written when this block turns up, so the files stay, yet the run
         // must still end in an error.
         const std::string stray = d.Raw("stray");
         b.push_back(Block{stray, "stray"});
         return Car({root}, b);
       },
       "came after the last block of the DAG", everything},
      {"another root in the header",
       [leaf](Dag& d, std::string&, std::vector<Block> b) { return Car({d.Raw("other")}, b); },
       "the CAR's root is", {}},
      {"two roots in the header",
       [leaf](Dag&, std::string& root, std::vector<Block> b) { return Car({root, root}, b); },
       "names 2 roots", {}},
      {"a body cut inside a block",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         std::string car = Car({root}, b);
         // Cuts off z.txt's whole section and ten bytes more, so the stream ends within the last
         // leaf of big.bin.
         return car.substr(0, car.size() - Section(b.back()).size() - 10);
       },
       "stream cut off", beforeBig},
      {"Kubo's failure text after a 200",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // Keeps the blocks up to the first leaf, so the text stands where the next section's
         // length should be. The expected message has the words without their line breaks and
         // brackets.
         b.resize(4);
         return Car({root}, b) + "\n\n[Gateway Error: CAR stream truncated, response is incomplete]";
       },
       "the gateway broke off: Gateway Error: CAR stream truncated, response is incomplete", beforeBig},
      {"a length of 2^60",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // Only 100 bytes follow the announced 2^60, so the length itself has to be refused; a
         // reader that waited for the data would report a cut-off stream instead.
         b.resize(3);
         std::string car = Car({root}, b);
         varint::Append(car, std::uint64_t{1} << 60);
         return car + std::string(100, 'x');
       },
       "block larger than 2 MiB", beforeBig},
      {"a block over 2 MiB",
       [leaf](Dag& d, std::string& root, std::vector<Block> b) {
         // One byte over the limit, with a CID that matches. The block is also out of place, and
         // the expected message shows that size is checked before order.
         const std::string huge(2 * 1024 * 1024 + 1, 'h');
         b.insert(b.begin() + 3, Block{d.Raw(huge), huge});
         return Car({root}, b);
       },
       "block larger than 2 MiB", beforeBig},
      {"a file whose blocksizes lie",
       [leaf](Dag& d, std::string& root, std::vector<Block> b) {
         // big.bin's root again, claiming one byte more for its first leaf.
         testing::UnixfsFields f;
         // The node agrees with itself, as leaf + 1 and two leaves add up to its filesize. The lie
         // shows only against the real leaf: with leaves of 1000 the parent gives 1001.
         f.filesize = 3 * leaf + 1;
         f.blocksizes = {leaf + 1, leaf, leaf};
         std::vector<std::pair<std::string, std::uint64_t>> parts = {{b[3].cid, leaf + 1}, {b[4].cid, leaf}, {b[5].cid, leaf}};
         const std::string liar = d.PbFile(f, parts);
         root = d.Directory({{"a.txt", b[1].cid}, {"big.bin", liar}, {"z.txt", b[6].cid}});
         return Car({root}, d.Dfs(root));
       },
       "where its parent gives " + std::to_string(leaf + 1), beforeBig},
      {"a file whose filesize lies",
       [leaf](Dag& d, std::string& root, std::vector<Block> b) {
         testing::UnixfsFields f;
         // Here the node contradicts itself: with leaves of 1000 it claims 2999 bytes while its
         // blocksizes add up to 3000.
         f.filesize = 3 * leaf - 1;
         f.blocksizes = {leaf, leaf, leaf};
         std::vector<std::pair<std::string, std::uint64_t>> parts = {{b[3].cid, leaf}, {b[4].cid, leaf}, {b[5].cid, leaf}};
         const std::string liar = d.PbFile(f, parts);
         root = d.Directory({{"a.txt", b[1].cid}, {"big.bin", liar}, {"z.txt", b[6].cid}});
         return Car({root}, d.Dfs(root));
       },
       "a file of " + std::to_string(3 * leaf - 1) + " bytes whose parts add up to " + std::to_string(3 * leaf), beforeBig},
      // The bad leaf comes first in the stream, so its failure is the one told.
      {"a flipped leaf, then two blocks swapped",
       [leaf](Dag&, std::string& root, std::vector<Block> b) {
         // With the large leaves the hash of this block may still be pending when the swapped pair
         // is met, so earlier blocks have to be settled before the wrong order is reported.
         b[3].bytes[leaf / 2] ^= 1;
         std::swap(b[4], b[5]);
         return Car({root}, b);
       },
       "its bytes do not hash to its CID", beforeBig},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    std::filesystem::remove_all("gettedPads/x.md");
    Dag dag;
    // Built anew for each fault, since a fault may add blocks to the Dag or replace the root.
    std::string root = dag.Directory(
        {{"a.txt", dag.Raw("a")}, {"big.bin", dag.File(big, leaf, true)}, {"z.txt", dag.Raw("z")}});
    std::vector<Block> blocks = dag.Dfs(root);
    // The faults address blocks by index, so a change in how the builder lays out this directory
    // should stop here and not show up as puzzling failures.
    ASSERT_EQ(blocks.size(), 7u);
    // Must come before Run: the fault may assign a new root through the reference, and the walk
    // has to ask for that one.
    const std::string car = fault.stream(dag, root, blocks);
    Error err = Run(car, root);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message.find(fault.message), std::string::npos) << err.message;
    // A search from the end limited to position 0 is a test for a prefix: the error must begin
    // with the walk's messagePrefix.
    EXPECT_EQ(err.message.rfind("GET gw: ", 0), 0u) << err.message;
    EXPECT_EQ(Made(), fault.left);
    // Tree(".") counts gettedPads itself besides all that lies below it, hence the one. With x.md
    // and a.txt made, Made() has two entries and Tree(".") three.
    EXPECT_EQ(Tree(".").size(), Made().size() + 1) << "something made outside gettedPads";
  }
  }
}

// Kubo writes its failure text in one piece after the last block it could
// send, but the network may hand it over in several: the reader fails on its
// first bytes, and the walk tells the gateway's words all the same.
TEST_F(CarMembersTest, TheGatewaysFailureTextIsToldHoweverItArrives) {
  Dag dag;
  const std::string root = dag.Directory({{"a.txt", dag.Raw("a")}, {"b.txt", dag.Raw("b")}});
  std::vector<Block> blocks = dag.Dfs(root);
  // Drops b.txt's block, so the text comes where the walk still expects a block.
  blocks.pop_back();
  const std::string car = Car({root}, blocks) + "\n\n[Gateway Error: CAR stream truncated, response is incomplete]";
  // Pieces of 1 and 5 bytes split the text many times over; size - 40 ends a piece after the first
  // 23 of its 63 bytes; the last size does not split the stream at all.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, car.size() - 40, car.size()}) {
    SCOPED_TRACE(chunk);
    std::filesystem::remove_all("gettedPads/x.md");
    Error err = Run(car, root, Repeats::kSent, {}, chunk);
    EXPECT_EQ(err.message, "GET gw: the gateway broke off: Gateway Error: CAR stream truncated, response is incomplete");
    EXPECT_EQ(Made(), (std::map<std::string, std::string>{{"x.md", "dir"}, {"x.md/a.txt", "file:a"}}));
  }
}

// Only what may be a gateway's text is waited for: after other damage the
// walk fails at once, without asking a gateway that may have stalled for
// more.
TEST_F(CarMembersTest, DamageThatIsNoGatewayTextIsToldWithoutWaitingForMore) {
  Dag dag;
  const std::string root = dag.Directory({{"a.txt", dag.Raw("a")}, {"b.txt", dag.Raw("b")}});
  std::vector<Block> blocks = dag.Dfs(root);
  blocks.pop_back();
  // The length is given because the bytes include zeros, at which a plain C string would end.
  const std::string car = Car({root}, blocks) + std::string("\x03\x02\x00\x00", 4);
  std::size_t sent = 0;
  CarWalk walk;
  walk.root = Parsed(root);
  walk.name = "x";
  walk.messagePrefix = "GET gw: ";
  CarMembers members(
      [&](std::span<char> buf) -> ReadResult {
        // Once the stream is used up, a further read gives an error of its own and not an end of
        // stream. If the walk asked for more before reporting the damage, "asked for more" would
        // take the place of the expected message.
        if (sent == car.size()) return {0, Error::Fail(ErrorKind::kNoAnswer, "asked for more")};
        // Hands over as much as the buffer takes. The lambda refers to `car` and `sent`, so both
        // must outlive `members`.
        const std::size_t n = std::min(buf.size(), car.size() - sent);
        std::memcpy(buf.data(), car.data() + sent, n);
        sent += n;
        return {n, {}};
      },
      std::move(walk));
  Error err = Unpack(members, kRoot);
  EXPECT_NE(err.message.find("GET gw: car: section at offset"), std::string::npos) << err.message;
  EXPECT_EQ(Made(), (std::map<std::string, std::string>{{"x.md", "dir"}, {"x.md/a.txt", "file:a"}}));
}

TEST_F(CarMembersTest, DirectoryEntriesThatAreNoNamesAreRefused) {
  // The name with a zero byte is built with an explicit length of 8, or it would shrink to the
  // harmless "nul".
  for (const std::string& name : {std::string(".."), std::string("."), std::string(""), std::string("a/b"),
                                  std::string("nul\0here", 8)}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all("gettedPads/x.md");
    Dag dag;
    // The bad name sits between two good ones, to show that the entry before it is kept and that
    // the walk stops there and does not skip on to "last".
    const std::string root = dag.Directory({{"first", dag.Raw("1")}, {name, dag.Raw("evil")}, {"last", dag.Raw("2")}});
    Error err = Run(Car({root}, dag.Dfs(root)), root);
    ASSERT_TRUE(err);
    // A refused name has a kind of its own, and its message starts with "refusing entry " and not
    // with the gateway prefix: the stream arrived intact, but its content is not acceptable.
    EXPECT_EQ(err.kind, ErrorKind::kRefusedEntry) << err.message;
    EXPECT_EQ(err.message.rfind("refusing entry ", 0), 0u) << err.message;
    EXPECT_EQ(Made(), (std::map<std::string, std::string>{{"x.md", "dir"}, {"x.md/first", "file:1"}}));
  }
}

TEST_F(CarMembersTest, HamtNamesThatLieAboutTheirBucketFail) {
  std::vector<std::pair<std::string, std::string>> entries;
  Dag base;
  for (int i = 0; i < 12; ++i) entries.emplace_back("e" + std::to_string(i), base.Raw("v" + std::to_string(i)));
  // An entry alone in its bucket of a flat shard of 256, and a bucket
  // nobody is in.
  hamt::Shape shape{256, 8, 2};
  // Groups the names by the bucket their hash gives at the top level, so that a name alone in its
  // bucket can be picked; renaming one that shares a bucket would bring in a second shard.
  std::map<std::uint64_t, std::vector<std::string>> buckets;
  for (const auto& entry : entries) {
    std::uint64_t b = 0;
    hamt::BucketOf(entry.first, 0, shape, b);
    buckets[b].push_back(entry.first);
  }
  std::string target;
  // `empty` counts up from 0 to the first bucket without a name. Twelve names fill at most twelve
  // buckets, so it stops at 12 at the latest.
  std::uint64_t bucket = 0, empty = 0;
  for (const auto& [b, names] : buckets) {
    if (names.size() == 1 && target.empty()) {
      target = names[0];
      bucket = b;
    }
  }
  while (buckets.count(empty) != 0) ++empty;
  ASSERT_FALSE(target.empty());
  // A link's name in a shard is the bucket's prefix followed by the entry's name, so bucket 0xb
  // would give "0B" and then the name. `wrong` differs in the prefix alone.
  const std::string right = hamt::BucketPrefix(bucket, shape) + target;
  const std::string wrong = hamt::BucketPrefix(empty, shape) + target;
  struct Case {
    const char* what;
    std::string renamed;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a prefix of another bucket", wrong, "out of order or not marked"},
      {"a prefix one digit short", right.substr(1), "does not start with a bucket of 2"},
      {"a prefix in lower case", [&] {
         std::string s = right;
         // The entry names are already in lower case, so this can alter only the prefix, and there
         // only the digits A to F. The cast is needed because tolower is undefined for negative
         // values.
         for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return s;
       }(), "upper-case hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("gettedPads/x.md");
    // Works on a copy of `base`, which already holds the entries' blocks, so the shard made for
    // one case does not carry over to the next.
    Dag dag = base;
    // The last argument swaps the link's name and leaves the rest of the shard as it was for the
    // right one, so name and bitfield no longer agree.
    const std::string root = dag.Shard(entries, 256, 0, {{right, c.renamed}});
    Error err = Run(Car({root}, dag.Dfs(root)), root);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message.find(c.message), std::string::npos) << err.message;
    // Only the target is looked for, because entries in earlier buckets may have been made before
    // the bad link was reached.
    EXPECT_EQ(Made().count("x.md/" + target), 0u);
  }
  // An entry under the prefix of its bucket whose name hashes elsewhere:
  // the bitfield and order agree, the hash does not.
  std::filesystem::remove_all("gettedPads/x.md");
  Dag dag = base;
  std::string other;
  // Looks for a name that hashes to another bucket than the target's. With 256 buckets the first
  // try will nearly always do.
  for (int i = 0;; ++i) {
    other = "x" + std::to_string(i);
    std::uint64_t b = 0;
    hamt::BucketOf(other, 0, shape, b);
    if (b != bucket) break;
  }
  const std::string root = dag.Shard(entries, 256, 0, {{right, hamt::BucketPrefix(bucket, shape) + other}});
  Error err = Run(Car({root}, dag.Dfs(root)), root);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message.find("but hashes to bucket"), std::string::npos) << err.message;
}

// A path through a shard takes the one link its bucket holds, as the walk
// of the whole directory would: a bucket of two links, or one the bitfield
// does not mark, is refused, not read as the first that fits.
TEST_F(CarMembersTest, APathThroughAShardTakesABucketOfOneMarkedLink) {
  const hamt::Shape shape{256, 8, 2};
  std::uint64_t x = 0;
  hamt::BucketOf("x", 0, shape, x);
  // The neighbouring bucket, with 255 wrapping round to 0, so it is a valid bucket and never x
  // itself.
  const std::uint64_t other = (x + 1) % 256;
  const std::string prefix = hamt::BucketPrefix(x, shape);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::uint64_t> marked;
    const char* message;
  };
  Dag dag;
  const std::string first = dag.Raw("first"), second = dag.Raw("second");
  const std::string plain = dag.Directory({{"x", first}});
  // In the first two cases the number of links equals the number of marked buckets, so counting
  // them would find nothing; the prefixes have to be compared with the marks. In the third the
  // link's name is the bare prefix, the form that points to a shard further down.
  const std::vector<Case> cases = {
      {"two links in the bucket", {{prefix + "x", first}, {prefix + "y", second}}, {x, other}, "holds two links"},
      {"a bucket left unmarked", {{prefix + "x", first}}, {other}, "is not marked in its bitfield"},
      // As the walk of the whole directory refuses it: below a shard come
      // only shards.
      {"a bucket's shard that is a plain directory", {{prefix, plain}}, {x}, "a HAMT shard's link to a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("gettedPads/x.md");
    const std::string root = dag.ShardOf(c.links, 256, 0, c.marked);
    Error err = Run(Car({root}, {{root, dag.BytesOf(root)}, {plain, dag.BytesOf(plain)}, {first, dag.BytesOf(first)}}),
                    root, Repeats::kSent, {"x"});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message.find(c.message), std::string::npos) << err.message;
    // Nothing is made, not even x.md, because the walk fails before it reaches the path's end.
    EXPECT_EQ(Made(), (std::map<std::string, std::string>{}));
  }
}

TEST_F(CarMembersTest, ContentThatIsNotUnixfsOrNotCheckableFails) {
  struct Case {
    const char* what;
    std::function<std::string(Dag&)> root;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a dag-cbor block in a directory",
       [](Dag& d) { return d.Directory({{"c", d.Put(testing::kDagCbor, "\xa0")}}); }, "not UnixFS content (codec dag-cbor)"},
      {"a link under sha3-256",
       [](Dag& d) {
         // Puts a CID together by hand: version 1, the raw codec, the hash function's code, a
         // digest length of 32 and then 32 filler bytes. The digest need not match anything, as
         // the function itself is refused.
         std::string cid;
         varint::Append(cid, 1);
         varint::Append(cid, testing::kRaw);
         varint::Append(cid, 0x16);
         varint::Append(cid, 32);
         return d.Directory({{"c", cid + std::string(32, 'h')}});
       },
       "unsupported hash function sha3-256"},
      {"dag-pb with its data before its links",
       [](Dag& d) {
         // Field 1 of a dag-pb node is its data and field 2 a link, and the canonical form has the
         // links first. Here the parts are valid one by one and only their order is wrong.
         testing::UnixfsFields f;
         f.type = 1;
         const std::string link = testing::PbBytes(2, testing::PbBytes(1, d.Raw("x")) + testing::PbBytes(2, "n"));
         return d.Put(testing::kDagPb, testing::PbBytes(1, testing::Unixfs(f)) + link, {});
       },
       "dag-pb: "},
      {"a metadata node", [](Dag& d) {
         testing::UnixfsFields f;
         f.type = 3;
         return d.Put(testing::kDagPb, testing::DagPb({}, testing::Unixfs(f)));
       }, "not retrieved"},
      {"a chain 100,000 levels deep",
       [](Dag& d) {
         std::string cid = d.Raw("bottom");
         // Far beyond the bound of 16384, so this has to end in an error and not in exhausted
         // memory or stack.
         for (int i = 0; i < 100000; ++i) cid = d.FileNode({{cid, 6}});
         return cid;
       },
       "more than 16384 levels deep"},
      // A chain of directories holds one frame, and its names: both bounded.
      {"a chain of directories 20,000 levels deep",
       [](Dag& d) {
         std::string cid = d.Raw("bottom");
         for (int i = 0; i < 20000; ++i) cid = d.Directory({{"d", cid}});
         return cid;
       },
       "more than 16384 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("gettedPads/x.md");
    Dag dag;
    const std::string root = c.root(dag);
    Error err = Run(Car({root}, dag.Dfs(root)), root);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message.find(c.message), std::string::npos) << err.message;
    // Either outcome is accepted: some cases fail before the root directory is made and others
    // after. What this rules out is a file or a link at that path.
    EXPECT_EQ(Describe(kRoot), Describe(kRoot) == "dir" ? "dir" : "missing");
  }
}

// The names a chain of directories holds count against the walk's bound,
// though the chain holds no frame for a directory whose entries are all
// taken. (The unpacker refuses names this long before the walk gets there.)
TEST_F(CarMembersTest, TheNamesOfAChainOfDirectoriesAreBounded) {
  Dag dag;
  std::string root = dag.Raw("bottom");
  // Forty names of 255 KiB come to 10,200 KiB, above the bound of 8 MiB (8192 KiB). By length
  // alone 32 names still fit, with 8160 KiB, and the 33rd goes over.
  for (int i = 0; i < 40; ++i) root = dag.Directory({{std::string(255 * 1024, 'n'), root}});
  CarWalk walk;
  walk.root = Parsed(root);
  walk.name = "x";
  CarMembers members(MemorySource(Car({root}, dag.Dfs(root))), std::move(walk));
  Error err;
  Member member;
  bool end = false;
  // Calls Next directly, so no unpacker is there to refuse the long names first. The chain has 41
  // members, so 50 calls are enough to reach the error or the end, and the count keeps a walk that
  // does neither from looping for good.
  for (int i = 0; i < 50 && !err && !end; ++i) err = members.Next(member, end);
  EXPECT_NE(err.message.find("take more than 8 MiB"), std::string::npos) << err.message;
}

TEST(HamtTest, Murmur3MatchesTheReferenceAndBucketsTakeTheTopBits) {
  // Reference values of MurmurHash3_x64_128's first half, seed 0.
  EXPECT_EQ(hamt::Murmur3X64_64(""), 0u);
  // The hash used for buckets in the next checks: its top byte is cb and the one after it d8.
  EXPECT_EQ(hamt::Murmur3X64_64("hello"), 0xcbd8a7b341bd9b02ULL);
  EXPECT_EQ(hamt::Murmur3X64_64("hello, world"), 0x342fac623a5ebc8eULL);
  EXPECT_EQ(hamt::Murmur3X64_64("19 Jan 2038 at 3:14:07 AM"), 0xb89e5988b737affcULL);
  EXPECT_EQ(hamt::Murmur3X64_64("The quick brown fox jumps over the lazy dog."), 0xcd99481f9ee902c9ULL);
  hamt::Shape shape{256, 8, 2};
  std::uint64_t bucket = 0;
  ASSERT_TRUE(hamt::BucketOf("hello", 0, shape, bucket));
  EXPECT_EQ(bucket, 0xcbu);
  // The second argument is the number of hash bits already used, so at 8 the second level takes
  // the next eight.
  ASSERT_TRUE(hamt::BucketOf("hello", 8, shape, bucket));
  EXPECT_EQ(bucket, 0xd8u);
  // After 64 bits the hash is used up and there is no bucket to give, so the call reports failure.
  EXPECT_FALSE(hamt::BucketOf("hello", 64, shape, bucket));
  // Prefixes are padded with zeros to the shape's width and written in upper case; a plain "B" or
  // "0b" would not match the names in a shard.
  EXPECT_EQ(hamt::BucketPrefix(0xb, shape), "0B");
}

}  // namespace
}  // namespace quillcast
