#include "retrieve/block_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car_builder.h"
#include "ipfs/cid.h"

namespace quillcast {
namespace {

Cid CidFor(std::string_view bytes) {
  const std::string binary = testing::CidOf(testing::kRaw, bytes);
  std::string_view in(binary);
  Cid cid;
  EXPECT_TRUE(TakeCid(in, cid));
  return cid;
}

// Blocks are checked in the order taken, each copy readable until the next
// Take; the first whose bytes do not hash to its CID is the one reported,
// and what was taken after it is not checked.
TEST(BlockChecker, ReportsTheFirstBlockThatFails) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(std::string(BlockChecker::kSmallest + i, static_cast<char>('a' + i)));
  BlockChecker checker;
  for (int i = 0; i < 6; ++i) {
    std::string_view copy;
    ASSERT_TRUE(checker.Take(CidFor(blocks[i]), blocks[i], copy));
    EXPECT_EQ(copy, blocks[i]);
    EXPECT_NE(copy.data(), blocks[i].data());
  }
  EXPECT_FALSE(checker.Settle());

  const std::string lie = std::string(BlockChecker::kLargest, 'z');
  std::string_view copy;
  ASSERT_TRUE(checker.Take(CidFor(blocks[0]), blocks[0], copy));
  ASSERT_TRUE(checker.Take(CidFor("something else"), lie, copy));
  ASSERT_TRUE(checker.Take(CidFor("neither"), blocks[1], copy));
  const std::optional<Cid> failed = checker.Settle();
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, CidFor("something else"));
  EXPECT_EQ(checker.Settle(), failed) << "a failure stays";
}

}  // namespace
}  // namespace quillcast
