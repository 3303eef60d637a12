// SpillFile: a file without a name that holds a writable table's buffered
// cells once they pass the table's memory budget, so that a write of many
// gigabytes flushed once costs the page cache rather than the process's
// anonymous memory. Blocks of elements are appended and read back through
// shared mappings of the file; each block is a SpilledElements. The file is
// made with O_TMPFILE (or under a hidden name that is removed at once), so it
// never shows in a listing and goes with its last holder or its process.
// Thread-safe: appends are serialised by its own mutex; blocks may be
// released on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/record/value.hpp"
#include "core/writable/spilled_elements.hpp"

namespace tessaryl::table {

// Bytes of buffered cells a writable table holds in memory before it moves
// them into a SpillFile: the environment variable TESSARYL_WRITE_BUFFER_BYTES
// when it holds a decimal number, else 128 MiB.
std::uint64_t write_buffer_budget();

class SpillFile {
 public:
  // A new spill file in `dir`, else in the temporary directory ($TMPDIR,
  // else /tmp); none when neither can hold one.
  static std::shared_ptr<SpillFile> open(const std::filesystem::path& dir);

  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // A copy of `bytes`, the elements of kind `kind` in memory order, written
  // into the file and read back through a mapping of it; none when it
  // cannot be written (a full disk), the caller then keeping the elements
  // where they are.
  // REQUIRES: `kind` is neither Bool nor String; bytes.size() is a multiple
  // of the element size.
  std::shared_ptr<const SpilledElements> append(record::ArrayKind kind,
                                                std::span<const std::byte> bytes);
  // The same for `bytes` bytes of elements that `fill` writes a piece at a
  // time: consecutive pieces [from, from + out.size()) of at most `piece`
  // bytes, each written to the file before the next, so that no more than
  // one piece is held in memory. None also when `fill` answers false.
  std::shared_ptr<const SpilledElements> append(record::ArrayKind kind, std::uint64_t bytes,
                                                std::uint64_t piece, const FillPieces& fill);

  // The directory the file lies in.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Segment;
  SpillFile(std::filesystem::path dir, int fd);
  // A new segment of `length` bytes at the file's end, mapped; none when the
  // mapping fails. REQUIRES: mu_ held.
  std::shared_ptr<Segment> add_segment(std::uint64_t length);
  // append() of `n` bytes that put(fd, at) writes at `at` of the file.
  std::shared_ptr<const SpilledElements> append_by(
      record::ArrayKind kind, std::uint64_t n,
      const std::function<bool(int fd, std::uint64_t at)>& put);

  std::filesystem::path dir_;
  std::shared_ptr<const int> fd_;  // closed when the last segment goes
  mutable std::mutex mu_;
  std::shared_ptr<Segment> open_;  // where small blocks go
  std::uint64_t open_used_ = 0;
  std::uint64_t end_ = 0;  // the file's offset past its last segment
};

}  // namespace tessaryl::table
