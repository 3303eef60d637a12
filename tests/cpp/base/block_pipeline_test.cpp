#include "core/base/block_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tessaryl {
namespace {

constexpr std::size_t kBlock = 1000;  // not a divisor of the batch size
const std::uint64_t kPerBatch = BlockPipeline::kBatchBytes / kBlock;

// Block i holds bytes (i * 7 + k) % 251.
std::byte expected(std::uint64_t block, std::size_t k) {
  return static_cast<std::byte>((block * 7 + k) % 251);
}

// Batches a pipeline of `makers` makers holds at most.
std::uint64_t held_batches(std::size_t makers) {
  return std::max<std::uint64_t>(BlockPipeline::kBatches + makers - 1,
                                 BlockPipeline::kHeldBytes / (kPerBatch * kBlock));
}

// `n` makers; maker k notes the blocks it made in made[k]. Blocks at
// multiples of 5 take a little longer, so that makers finish out of order.
struct Makers {
  explicit Makers(std::size_t n, std::uint64_t stop_at = UINT64_MAX, bool fail = false) : made(n) {
    for (std::size_t k = 0; k < n; ++k) {
      list.push_back([this, k, stop_at, fail](
                         std::uint64_t i, std::span<std::byte> out) -> Result<bool, std::string> {
        // One maker's blocks ascend, a batch at a time.
        if (!made[k].empty()) {
          EXPECT_GT(i, made[k].back());
        }
        EXPECT_EQ(out.size(), kBlock);
        if (i == stop_at) {
          if (fail) return Err("block " + std::to_string(i) + " failed");
          return false;
        }
        if (made.size() > 1 && i % 5 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        for (std::size_t j = 0; j < out.size(); ++j) out[j] = expected(i, j);
        made[k].push_back(i);
        return true;
      });
    }
  }

  // Every block made, ascending; each maker's blocks come in whole batches.
  std::vector<std::uint64_t> all() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : made) {
      for (std::size_t j = 0; j < m.size(); ++j) {
        if (m[j] % kPerBatch != 0) {
          EXPECT_TRUE(j > 0 && m[j - 1] == m[j] - 1) << m[j];
        }
      }
      out.insert(out.end(), m.begin(), m.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::vector<std::uint64_t>> made;
  std::vector<BlockPipeline::Make> list;
};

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

std::vector<std::uint64_t> first_blocks(std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// One batch (made by the caller's thread), a few, and many, taken one block
// or many at a time, from one maker or several.
TEST(BlockPipeline, HandsOutEveryBlockInOrder) {
  for (const std::size_t nmakers : {std::size_t{1}, std::size_t{3}}) {
    for (const std::uint64_t count :
         {std::uint64_t{1}, kPerBatch, kPerBatch + 1, 9 * kPerBatch + 5, 40 * kPerBatch + 3}) {
      for (const std::uint64_t most : {std::uint64_t{1}, std::uint64_t{3}, UINT64_MAX}) {
        SCOPED_TRACE(::testing::Message()
                     << nmakers << " makers, " << count << " blocks, " << most << " at a time");
        Makers makers(nmakers);
        std::vector<std::uint64_t> made;
        {
          BlockPipeline p(count, kBlock, makers.list);
          const auto [got, end] = take_all(p, count, most);
          EXPECT_EQ(end, "");
          expect_blocks(got, count);
        }
        EXPECT_EQ(makers.all(), first_blocks(count));  // each block made once
      }
    }
  }
}

// A maker stopping (false) or failing at a block: the blocks before it,
// then the stop or the error, asked again too. One maker makes nothing
// after it; several begin no batch after it, so that no more than the
// batches held are made beyond it.
TEST(BlockPipeline, EndsWithTheMakersStopOrError) {
  const std::uint64_t count = 30 * kPerBatch;
  for (const std::size_t nmakers : {std::size_t{1}, std::size_t{3}}) {
    for (const std::uint64_t at : {std::uint64_t{0}, kPerBatch - 1, 3 * kPerBatch + 2}) {
      for (const bool fail : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << nmakers << " makers, at " << at << (fail ? " failing" : " stopping"));
        Makers makers(nmakers, at, fail);
        {
          BlockPipeline p(count, kBlock, makers.list);
          const auto [got, end] = take_all(p, count, 2);
          EXPECT_EQ(end, fail ? "block " + std::to_string(at) + " failed" : "stopped");
          expect_blocks(got, at);
          for (int again = 0; again < 2; ++again) {
            auto next = p.next(1);
            if (fail) {
              ASSERT_FALSE(next);
            } else {
              ASSERT_TRUE(next);
              EXPECT_FALSE(*next);
            }
          }
        }
        const std::vector<std::uint64_t> made = makers.all();
        if (nmakers == 1) {
          EXPECT_EQ(made, first_blocks(at));
        } else {
          const std::vector<std::uint64_t> before(
              made.begin(), made.begin() + std::min<std::size_t>(at, made.size()));
          EXPECT_EQ(before, first_blocks(at));
          EXPECT_LT(made.empty() ? 0 : made.back(),
                    (at / kPerBatch + 1 + held_batches(nmakers)) * kPerBatch);
        }
      }
    }
  }
}

// A caller that stops taking leaves the makers within the batches held of
// it.
TEST(BlockPipeline, DestroyedBeforeTheEndStopsTheMakers) {
  const std::uint64_t count = 200 * kPerBatch;
  for (const std::size_t nmakers : {std::size_t{1}, std::size_t{3}}) {
    Makers makers(nmakers);
    {
      BlockPipeline p(count, kBlock, makers.list);
      ASSERT_TRUE(p.next(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(makers.all().size(), (held_batches(nmakers) + 1) * kPerBatch) << nmakers;
  }
}

}  // namespace
}  // namespace tessaryl
