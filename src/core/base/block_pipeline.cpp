#include "core/base/block_pipeline.hpp"

#include <algorithm>
#include <system_error>

namespace tessaryl {

BlockPipeline::BlockPipeline(std::uint64_t count, std::size_t block_size, Make make)
    : count_(count),
      block_size_(block_size),
      per_batch_(std::max<std::uint64_t>(1, kBatchBytes / std::max<std::size_t>(1, block_size))),
      make_(std::move(make)) {
  const std::uint64_t batches = (count + per_batch_ - 1) / per_batch_;
  for (std::uint64_t k = 0; k < std::min<std::uint64_t>(kBatches, batches); ++k)
    free_.emplace_back();
  // One batch needs no thread: the caller makes it.
  if (batches < 2) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
}

BlockPipeline::~BlockPipeline() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BlockPipeline::make_batch(Batch& b, std::uint64_t first) {
  const std::uint64_t n = std::min(per_batch_, count_ - first);
  b.bytes.resize(n * block_size_);
  b.first = first;
  b.count = 0;
  for (; b.count < n; ++b.count) {
    auto made =
        make_(first + b.count, std::span(b.bytes).subspan(b.count * block_size_, block_size_));
    if (!made || !*made) {
      std::lock_guard lock(mutex_);
      status_ = std::move(made);
      return;
    }
  }
}

void BlockPipeline::run() {
  for (std::uint64_t first = 0; first < count_;) {
    Batch b;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) break;
      b = std::move(free_.back());
      free_.pop_back();
    }
    make_batch(b, first);
    const bool short_batch = b.count < std::min(per_batch_, count_ - first);
    first += b.count;
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(b));
      if (short_batch) ended_ = true;
    }
    changed_.notify_all();
    if (short_batch) return;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

Result<std::optional<std::span<const std::byte>>, std::string> BlockPipeline::next(
    std::uint64_t most) {
  if (!taking_ || taken_ == taking_->count) {
    std::unique_lock lock(mutex_);
    if (taking_) {
      free_.push_back(std::move(*taking_));
      taking_.reset();
      changed_.notify_all();
    }
    if (thread_.joinable()) {
      changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
      if (!ready_.empty()) {
        taking_ = std::move(ready_.front());
        ready_.pop_front();
      }
    } else if (!status_ && next_to_make_ < count_ && !free_.empty()) {
      Batch b = std::move(free_.back());
      free_.pop_back();
      lock.unlock();
      make_batch(b, next_to_make_);
      lock.lock();
      next_to_make_ += b.count;
      taking_ = std::move(b);
    }
    taken_ = 0;
    if (!taking_ || taking_->count == 0) {
      if (status_ && !*status_) return Err(status_->error());
      if (status_) return std::nullopt;
      return Err(std::string("no more blocks"));
    }
  }
  const std::uint64_t n = std::min(most, taking_->count - taken_);
  const auto out =
      std::span<const std::byte>(taking_->bytes).subspan(taken_ * block_size_, n * block_size_);
  taken_ += n;
  return out;
}

}  // namespace tessaryl
