#include "core/base/block_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaryl {
namespace {

constexpr std::size_t kBlock = 1000;  // not a divisor of the batch size
const std::uint64_t kPerBatch = BlockPipeline::kBatchBytes / kBlock;

// Block i holds bytes (i * 7 + k) % 251.
std::byte expected(std::uint64_t block, std::size_t k) {
  return static_cast<std::byte>((block * 7 + k) % 251);
}

BlockPipeline::Make maker(std::atomic<std::uint64_t>& made, std::uint64_t stop_at = UINT64_MAX,
                          bool fail = false) {
  return [&made, stop_at, fail](std::uint64_t i,
                                std::span<std::byte> out) -> Result<bool, std::string> {
    EXPECT_EQ(i, made.load());  // in order, each once
    EXPECT_EQ(out.size(), kBlock);
    if (i == stop_at) {
      if (fail) return Err("block " + std::to_string(i) + " failed");
      return false;
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = expected(i, k);
    ++made;
    return true;
  };
}

// Takes every block, `most` at a time; the blocks' bytes, and how the end
// came: "" after the last block, "stopped", or the error.
std::pair<std::vector<std::byte>, std::string> take_all(BlockPipeline& p, std::uint64_t count,
                                                        std::uint64_t most) {
  std::vector<std::byte> got;
  for (std::uint64_t left = count; left > 0;) {
    auto next = p.next(most);
    if (!next) return {got, next.error()};
    if (!*next) return {got, "stopped"};
    EXPECT_GE((*next)->size(), kBlock);
    EXPECT_LE((*next)->size(), most * kBlock);
    EXPECT_EQ((*next)->size() % kBlock, 0u);
    got.insert(got.end(), (*next)->begin(), (*next)->end());
    left -= (*next)->size() / kBlock;
  }
  return {got, ""};
}

void expect_blocks(const std::vector<std::byte>& got, std::uint64_t n) {
  ASSERT_EQ(got.size(), n * kBlock);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < kBlock; ++k) ASSERT_EQ(got[i * kBlock + k], expected(i, k)) << i;
}

// One batch (made by the caller's thread), a few, and many, taken one block
// or many at a time.
TEST(BlockPipeline, HandsOutEveryBlockInOrder) {
  for (const std::uint64_t count :
       {std::uint64_t{1}, kPerBatch, kPerBatch + 1, 9 * kPerBatch + 5}) {
    for (const std::uint64_t most : {std::uint64_t{1}, std::uint64_t{3}, UINT64_MAX}) {
      SCOPED_TRACE(::testing::Message() << count << " blocks, " << most << " at a time");
      std::atomic<std::uint64_t> made{0};
      BlockPipeline p(count, kBlock, maker(made));
      const auto [got, end] = take_all(p, count, most);
      EXPECT_EQ(end, "");
      expect_blocks(got, count);
      EXPECT_EQ(made.load(), count);
    }
  }
}

// The maker stopping (false) or failing at a block: the blocks before it,
// then the stop or the error, and nothing made after it.
TEST(BlockPipeline, EndsWithTheMakersStopOrError) {
  const std::uint64_t count = 6 * kPerBatch;
  for (const std::uint64_t at : {std::uint64_t{0}, kPerBatch - 1, 3 * kPerBatch + 2}) {
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "at " << at << (fail ? " failing" : " stopping"));
      std::atomic<std::uint64_t> made{0};
      BlockPipeline p(count, kBlock, maker(made, at, fail));
      const auto [got, end] = take_all(p, count, 2);
      EXPECT_EQ(end, fail ? "block " + std::to_string(at) + " failed" : "stopped");
      expect_blocks(got, at);
      EXPECT_EQ(made.load(), at);
      // Asked again, the same end.
      auto again = p.next(1);
      if (fail) {
        ASSERT_FALSE(again);
      } else {
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
      }
    }
  }
}

// A caller that stops taking leaves the maker within a few batches of it.
TEST(BlockPipeline, DestroyedBeforeTheEndStopsTheMaker) {
  const std::uint64_t count = 200 * kPerBatch;
  std::atomic<std::uint64_t> made{0};
  {
    BlockPipeline p(count, kBlock, maker(made));
    ASSERT_TRUE(p.next(1));
  }
  EXPECT_LE(made.load(), (BlockPipeline::kBatches + 2) * kPerBatch);
}

}  // namespace
}  // namespace tessaryl
