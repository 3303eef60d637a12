// BlockPipeline: makes blocks 0, 1, ..., count - 1 of one size on threads of
// its own, a few batches ahead of the caller, who takes them in order (to
// write them out, say), so that making and taking overlap. With several
// makers each thread makes whole batches, the next one not yet begun, with
// its own maker. Holds a few batches of about kBatchBytes in one buffer
// from the huge-page pool (map_huge), whose pages are faulted in once rather
// than at every pipeline. Without a thread (none could be started) the caller's thread
// makes each batch when it is asked for. One caller at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
  // Batches held: as many as kHeldBytes hold, and at least kBatches with
  // one maker, one more for each further maker.
  static constexpr std::size_t kHeldBytes = std::size_t{2} << 20;
  static constexpr std::size_t kBatches = 3;

  // Writes block `index` into `out` (all of its bytes): true when made,
  // false to stop without an error. One maker is called on one thread at a
  // time, in ascending block order.
  using Make =
      std::function<Result<bool, std::string>(std::uint64_t index, std::span<std::byte> out)>;

  BlockPipeline(std::uint64_t count, std::size_t block_size, Make make);
  // One thread for each maker (at least one), each with blocks of batches
  // the others do not make.
  BlockPipeline(std::uint64_t count, std::size_t block_size, std::vector<Make> makers);
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  // Stops the makers (after the batch each is making) and waits for them.
  ~BlockPipeline();

  // The next 1 .. `most` blocks, back to back, valid until the next call;
  // none when a maker stopped before them (false), its error when it
  // failed. No batch is begun after a stop or an error.
  // REQUIRES: most >= 1; blocks are left.
  Result<std::optional<std::span<const std::byte>>, std::string> next(std::uint64_t most);

 private:
  struct Batch {
    std::span<std::byte> bytes;  // room for a whole batch
    std::uint64_t first = 0;     // block index of its first block
    std::uint64_t count = 0;     // blocks made
  };
  // Makes the batch starting at `first` with maker `k`; false when its
  // count stays short of the batch's room (the maker stopped or failed;
  // status_ then says so).
  bool make_batch(std::size_t k, Batch& b, std::uint64_t first);
  void run(std::size_t k);

  const std::uint64_t count_;
  const std::size_t block_size_;
  const std::uint64_t per_batch_;
  std::vector<Make> makers_;
  // The batches' room: from map_huge, or else on the heap.
  std::byte* pooled_ = nullptr;
  std::size_t pooled_bytes_ = 0;
  std::vector<std::byte> heap_;

  std::mutex mutex_;
  std::condition_variable room_;  // for makers: buffers freed, or the end
  std::condition_variable made_;  // for the caller: a batch made
  // A maker that found no free buffer waits until this many are free, so
  // that it is woken once for several batches rather than for each.
  std::size_t wake_at_ = 1;
  std::map<std::uint64_t, Batch> ready_;  // made, by first block
  std::vector<Batch> free_;               // buffers to make into
  std::optional<Batch> taking_;           // the batch the caller takes from
  std::uint64_t taken_ = 0;               // blocks of taking_ handed out
  std::uint64_t next_to_make_ = 0;        // first block of the next batch to begin
  std::uint64_t next_to_take_ = 0;        // first block of the next batch to take
  bool stopping_ = false;
  // The first stop short of count_, made by the batch starting at `at`:
  // false, or its error.
  struct End {
    std::uint64_t at = 0;
    Result<bool, std::string> status;
  };
  std::optional<End> end_;
  std::vector<std::thread> threads_;
};

}  // namespace tessaryl
