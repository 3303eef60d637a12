// BlockPipeline: makes blocks 0, 1, ..., count - 1 of one size in order on a
// thread of its own, a few batches ahead of the caller, who takes them in
// order (to write them out, say), so that making and taking overlap. Holds
// at most kBatches batches of about kBatchBytes. Without a thread (none could
// be started) the caller's thread makes each batch when it is asked for.
// One caller at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.hpp"

namespace tessaryl {

class BlockPipeline {
 public:
  static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
  static constexpr std::size_t kBatches = 3;

  // Writes block `index` into `out` (all of its bytes): true when made,
  // false to stop without an error. Called in block order, on one thread.
  using Make =
      std::function<Result<bool, std::string>(std::uint64_t index, std::span<std::byte> out)>;

  BlockPipeline(std::uint64_t count, std::size_t block_size, Make make);
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  // Stops the maker (after the block it is making) and waits for it.
  ~BlockPipeline();

  // The next 1 .. `most` blocks, back to back, valid until the next call;
  // none when the maker stopped before them (false), its error when it
  // failed. Nothing is made after a stop or an error.
  // REQUIRES: most >= 1; blocks are left.
  Result<std::optional<std::span<const std::byte>>, std::string> next(std::uint64_t most);

 private:
  struct Batch {
    std::vector<std::byte> bytes;
    std::uint64_t first = 0;  // block index of its first block
    std::uint64_t count = 0;  // blocks made
  };
  // Makes the batch starting at `first`; its count stays short of the
  // batch's room where the maker stopped or failed (status_ then says so).
  void make_batch(Batch& b, std::uint64_t first);
  void run();

  const std::uint64_t count_;
  const std::size_t block_size_;
  const std::uint64_t per_batch_;
  Make make_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;      // made, in order
  std::vector<Batch> free_;      // buffers to make into
  std::optional<Batch> taking_;  // the batch the caller takes from
  std::uint64_t taken_ = 0;      // blocks of taking_ handed out
  bool stopping_ = false;
  bool ended_ = false;  // the maker made its last batch
  // The maker's end short of count_: false, or its error.
  std::optional<Result<bool, std::string>> status_;
  std::uint64_t next_to_make_ = 0;  // without a thread
  std::thread thread_;
};

}  // namespace tessaryl
