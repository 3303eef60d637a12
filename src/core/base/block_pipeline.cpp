/*
 * Makes fixed-size blocks on background threads, a batch at a time, and hands them to one caller
 * in index order. Buffers circulate: run() takes one from free_, make_batch() fills it, ready_
 * keeps it by first block, and next() moves it to taking_ and returns it to free_ once used up.
 * mutex_ guards these queues, but blocks are made outside it, by the thread holding the batch. A
 * maker that stops or fails is recorded in end_, which keeps new batches from starting while
 * earlier ones are still delivered.
 */
#include "core/base/block_pipeline.hpp"

#include <algorithm>
#include <system_error>

#include "core/base/huge_pages.hpp"

namespace tessaryl {

BlockPipeline::BlockPipeline(std::uint64_t count, std::size_t block_size, Make make)
    : BlockPipeline(count, block_size, [&] {
        // Filled by push_back because an initializer list would copy the maker instead of moving
        // it.
        std::vector<Make> one;
        one.push_back(std::move(make));
        return one;
      }()) {}

BlockPipeline::BlockPipeline(std::uint64_t count, std::size_t block_size, std::vector<Make> makers)
    : count_(count),
      block_size_(block_size),
      per_batch_(std::max<std::uint64_t>(1, kBatchBytes / std::max<std::size_t>(1, block_size))),
      makers_(std::move(makers)) {
  // Rounded up, so a short last batch counts: blocks of 100000 bytes give 2 a batch, and 5 blocks
  // make 3 batches.
  const std::uint64_t batches = (count + per_batch_ - 1) / per_batch_;
  // No more makers than batches.
  if (makers_.size() > std::max<std::uint64_t>(1, batches))
    makers_.resize(std::max<std::uint64_t>(1, batches));
  const std::size_t room = static_cast<std::size_t>(std::min(per_batch_, count)) * block_size;
  // As many batches as a huge page holds, so that the makers seldom wait
  // for the caller, and at least one being made by each maker besides the
  // one taken and one made.
  const std::size_t buffers = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(kBatches + makers_.size() - 1,
                                                      kHeldBytes / std::max<std::size_t>(1, room)),
                              batches));
  if (buffers > 0 && room > 0) {
    pooled_bytes_ = buffers * room;
    pooled_ = static_cast<std::byte*>(map_huge(pooled_bytes_));
    if (!pooled_) heap_.resize(pooled_bytes_);
    std::byte* base = pooled_ ? pooled_ : heap_.data();
    for (std::size_t k = 0; k < buffers; ++k) free_.push_back({{base + k * room, room}, 0, 0});
    // With 4 KiB blocks and one maker, a long run has 256 KiB batches and 8 buffers, so waiting
    // makers resume at 4 free.
    wake_at_ = std::max<std::size_t>(1, buffers / 2);
  }
  // One batch needs no thread: the caller makes it.
  if (batches < 2) return;
  for (std::size_t k = 0; k < makers_.size(); ++k) {
    try {
      threads_.emplace_back([this, k] { run(k); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads_.empty()) makers_.resize(1);
}

BlockPipeline::~BlockPipeline() {
  {
    // Set under the mutex, so that a maker between testing its condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  // Joined before the buffers are unmapped, as makers may still be writing into them.
  for (std::thread& t : threads_) t.join();
  if (pooled_) unmap_huge(pooled_, pooled_bytes_);
}

bool BlockPipeline::make_batch(std::size_t k, Batch& b, std::uint64_t first) {
  const std::uint64_t n = std::min(per_batch_, count_ - first);
  b.first = first;
  b.count = 0;
  for (; b.count < n; ++b.count) {
    auto made =
        makers_[k](first + b.count, std::span(b.bytes).subspan(b.count * block_size_, block_size_));
    if (!made || !*made) {
      std::lock_guard lock(mutex_);
      // Several makers may stop; the lowest batch wins, since the caller reaches it first. A stop
      // at batch 64 replaces one recorded at 128.
      if (!end_ || end_->at > first) end_.emplace(End{first, std::move(made)});
      return false;
    }
  }
  return true;
}

void BlockPipeline::run(std::size_t k) {
  for (;;) {
    Batch b;
    std::uint64_t first = 0;
    {
      std::unique_lock lock(mutex_);
      const auto over = [&] { return stopping_ || end_ || next_to_make_ >= count_; };
      while (!over() && free_.empty())
        room_.wait(lock, [&] { return over() || free_.size() >= wake_at_; });
      if (over()) return;
      b = std::move(free_.back());
      free_.pop_back();
      // Buffer and block range are claimed under one lock, so the batches begun have no gaps and
      // next() can wait for each in turn.
      first = next_to_make_;
      next_to_make_ += std::min(per_batch_, count_ - first);
    }
    const bool whole = make_batch(k, b, first);
    {
      std::lock_guard lock(mutex_);
      // Queued even when cut short: the blocks made before the stop are still handed out, and end_
      // is already set when the caller sees them.
      ready_.emplace(first, std::move(b));
    }
    made_.notify_one();
    if (!whole) {
      // Makers waiting for room are done.
      room_.notify_all();
      return;
    }
  }
}

Result<std::optional<std::span<const std::byte>>, std::string> BlockPipeline::next(
    std::uint64_t most) {
  if (!taking_ || taken_ == taking_->count) {
    std::unique_lock lock(mutex_);
    const auto ended = [&]() -> Result<std::optional<std::span<const std::byte>>, std::string> {
      if (end_ && !end_->status) return Err(end_->status.error());
      if (end_) return std::nullopt;
      return Err(std::string("no more blocks"));
    };
    if (taking_) {
      // A batch cut short ends the blocks.
      if (taking_->count < std::min(per_batch_, count_ - taking_->first)) return ended();
      next_to_take_ = taking_->first + taking_->count;
      // From here a maker may overwrite the buffer, which is why the span returned earlier is
      // valid only until this call.
      free_.push_back(std::move(*taking_));
      taking_.reset();
      // Buffers come back one at a time, so a count rising from empty meets wake_at_ exactly.
      if (free_.size() == wake_at_) room_.notify_all();
    }
    if (next_to_take_ >= count_) return ended();
    if (!threads_.empty()) {
      // Batches are begun in order and each one begun is made, so the next
      // one comes even after a later one stopped.
      made_.wait(lock, [&] { return ready_.count(next_to_take_) != 0; });
      auto it = ready_.find(next_to_take_);
      taking_ = std::move(it->second);
      ready_.erase(it);
    } else {
      if (end_ || free_.empty()) return ended();
      Batch b = std::move(free_.back());
      free_.pop_back();
      // make_batch() locks mutex_ itself when a maker stops, so it must not be held here.
      lock.unlock();
      make_batch(0, b, next_to_take_);
      lock.lock();
      taking_ = std::move(b);
    }
    taken_ = 0;
    if (taking_->count == 0) return ended();
  }
  // A span never crosses a batch, so the caller may get fewer blocks than it asked for.
  const std::uint64_t n = std::min(most, taking_->count - taken_);
  const auto out =
      std::span<const std::byte>(taking_->bytes).subspan(taken_ * block_size_, n * block_size_);
  taken_ += n;
  return out;
}

}  // namespace tessaryl
