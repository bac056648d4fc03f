// One valid block of at most 2 MiB may hold far more links than any
// importer writes: a file node of 50,000 parts, a file of 190,000 parts
// under identity CIDs (each a few bytes, never sent), a directory of 135,000
// entries. Retrieved through quillcast-cli from a gateway on loopback, each
// stays within the memory bound, as the memory tests measure it (the most
// the process held at once, from the preloaded shim). Runs in a private
// network namespace, with a fake node on port 5001 that must see nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "car_builder.h"
#include "cli_run.h"
#include "fake_http.h"
#include "peak_memory.h"
#include "ipfs/car_reader.h"
#include "ipfs/cid.h"
#include "scratch_dir.h"

namespace {

using quillcast::testing::TextOf;
using quillcast::testing::Car;
using quillcast::testing::CidOf;
using quillcast::testing::Dag;
using quillcast::testing::DagPb;
using quillcast::testing::PbLinkFields;
using quillcast::testing::Unixfs;
using quillcast::testing::UnixfsFields;

constexpr long kBoundKiB = 16 * 1024;
const std::string kCarType = "application/vnd.ipld.car; version=1; order=dfs; dups=y";

// A name for entry `i`: at most three characters below 238,328.
std::string ShortName(std::size_t i) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name;
  do {
    name += kDigits[i % 62];
    i /= 62;
  } while (i > 0);
  return name;
}

// The most `perLink` links, each standing for `size` bytes when `size` is
// set, that fit in a block of kMaxBlockSize with the rest of the node.
std::size_t LinksThatFit(std::size_t perLink, std::size_t perSize) {
  return (quillcast::kMaxBlockSize - 64) / (perLink + perSize);
}

struct WideCase {
  std::string what;
  std::string root;
  std::string expected;  // file content, or empty for the directory
  std::size_t entries = 0;  // the directory's
};

class WideBlockTest : public ::testing::Test {
 protected:
  // A file node over `parts` (binary CIDs of one-byte raw blocks), no
  // names, its blocksizes as go-unixfs writes them.
  std::string FileOf(const std::vector<std::string>& parts) {
    std::vector<PbLinkFields> links;
    UnixfsFields f;
    for (const std::string& cid : parts) {
      links.push_back({cid, std::nullopt, std::nullopt});
      f.blocksizes.push_back(1);
    }
    f.filesize = parts.size();
    const std::string block = DagPb(links, Unixfs(f));
    EXPECT_LE(block.size(), quillcast::kMaxBlockSize);
    return dag_.Put(quillcast::testing::kDagPb, block, parts);
  }

  // The most memory (KiB) quillcast-cli held at once while it ran `args`.
  long PeakMemory(std::vector<std::string> args, CliRun& run) {
    CliOptions options;
    options.args = std::move(args);
    options.env = {"QUILLCAST_API", "QUILLCAST_API_AUTH", "QUILLCAST_GATEWAY"};
    options.timeoutMs = 120000;
    return PeakMemoryOf(QUILLCAST_PEAK_MEMORY_SHIM, options, run);
  }

  ScratchDir dir_;
  fake::Server node_{fake::Always({fake::Send(fake::Response(500, "text/plain", "node asked"))}), fake::NodePort()};
  Dag dag_;
};

TEST_F(WideBlockTest, AWideBlockStaysWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  // It holds freed memory back and shadows the rest: the blocks are walked,
  // with no figure to compare.
  constexpr bool kMeasured = false;
#else
  constexpr bool kMeasured = true;
#endif
  std::vector<WideCase> cases;
  {
    // Parts under CIDv1 sha2-256 (36 bytes): each link 40 bytes, its size 2.
    const std::string leaf = dag_.Raw("x");
    const std::vector<std::string> parts(LinksThatFit(40, 2), leaf);
    cases.push_back({"a file node of " + std::to_string(parts.size()) + " parts", FileOf(parts),
                     std::string(parts.size(), 'x')});
  }
  {
    // Parts under identity CIDs of one byte (5 bytes): each link 9 bytes.
    std::vector<std::string> parts;
    std::string content;
    for (std::size_t i = 0, n = LinksThatFit(9, 2); i < n; ++i) {
      const std::string byte(1, static_cast<char>('a' + i % 26));
      parts.push_back(CidOf(quillcast::testing::kRaw, byte, /*inline_=*/true));
      content += byte;
    }
    cases.push_back({"a file node of " + std::to_string(parts.size()) + " identity parts", FileOf(parts), content});
  }
  {
    // Entries of empty files under identity CIDs (4 bytes), names of at
    // most three characters, a Tsize of 0: each link at most 15 bytes.
    const std::string empty = CidOf(quillcast::testing::kRaw, "", /*inline_=*/true);
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t i = 0, n = LinksThatFit(15, 0); i < n; ++i) {
      entries.emplace_back(ShortName(i), empty);
    }
    const std::string root = dag_.Directory(entries);
    EXPECT_LE(dag_.BytesOf(root).size(), quillcast::kMaxBlockSize);
    cases.push_back({"a directory of " + std::to_string(entries.size()) + " entries", root, "", entries.size()});
  }

  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("gettedPads");
    fake::Server gateway(fake::Always({fake::Send(fake::Response(200, kCarType, Car({c.root}, dag_.Dfs(c.root)))),
                                       fake::Close()}));
    CliRun run;
    const long peak = PeakMemory({"get", "--gateway", "http://127.0.0.1:" + std::to_string(gateway.port()), TextOf(c.root)},
                                 run);
    ASSERT_EQ(run.status, 0) << run.err;
    if (kMeasured) {
      ASSERT_GT(peak, 0) << "no figure from the preloaded shim";
      std::cout << "[ figures  ] " << c.what << ": peak " << peak << " KiB\n";
      EXPECT_LE(peak, kBoundKiB) << c.what;
    }
    const std::string stored = "gettedPads/" + TextOf(c.root) + ".md";
    if (c.entries == 0) {
      EXPECT_EQ(ScratchDir::Read(stored), c.expected);
    } else {
      std::size_t seen = 0;
      for (const auto& e : std::filesystem::directory_iterator(stored)) seen += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(seen, c.entries);
    }
    EXPECT_EQ(node_.acceptedConnections(), 0u);
  }
}

}  // namespace
