// ArrayFile: appends array records to, and rewrites records of, the array
// index file "table.f{seq}i" of one StandardStMan data manager in place. It
// owns its pending bytes and holds no descriptor between calls. One thread at
// a time; readers in this process are kept out by the flush gate in finish().
//
// Usage: open, any mix of push and rewrite, then finish once. A writer
// dropped without finish loses what it has not written; records written
// early by push lie past the file's logical length, where no cell refers to
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace tessaryl::ssm {

// push() writes its buffer out once it grows past this many bytes.
inline constexpr std::size_t kArrayFileFlushBytes = 0x7FFFFF;

class ArrayFile {
 public:
  // Prepares the writer for "table.f{seq}i" in `dir`. Only a missing file
  // (ENOENT) starts a new one (version 0, records from offset 16, created on
  // first write); any other failure to open, examine or read an existing
  // file, or a path that is not a regular file, is an error. New records go
  // after the existing file's physical end.
  static Result<ArrayFile, std::string> open(const std::filesystem::path& dir, std::uint32_t seq,
                                             bool big_endian);

  // Appends one record (prefixed with a reference count of 1 when the file
  // carries counts) and gives its offset, the value for the cell. Fails only
  // when the buffer was due to be written and writing failed; the buffer is
  // then kept.
  Result<std::uint64_t, std::string> push(std::span<const std::byte> record);

  // Queues `bytes` to replace the record at reference `offset` from its ndim
  // word on. REQUIRES: `bytes` fit the old record.
  void rewrite(std::uint64_t offset, std::vector<std::byte> bytes);

  // Writes the append buffer at the written end now; nothing when empty.
  Result<void, std::string> write_appended();

  // Opens the file for reading and writing. A file that did not exist is
  // created first with its 16-byte head, exclusively: a file that appeared
  // meanwhile is an error and is never truncated.
  Result<UniqueFd, std::string> file();

  // Writes the pending records, the queued rewrites and the logical length
  // under the write side of the directory's flush gate. Does nothing when
  // nothing is pending and the file exists. On failure, bytes already
  // written stay.
  Result<void, std::string> finish() &&;
  // finish() for a caller that already holds the gate, so that it can write
  // the cells referring to the new records under the same hold.
  // REQUIRES: the caller holds the write side of the directory's flush gate.
  Result<void, std::string> finish_held() &&;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t logical_end() const { return logical_end_; }
  std::uint64_t written_end() const { return written_end_; }
  bool reference_counts() const { return ref_counts_; }
  bool existed() const { return existed_; }

 private:
  ArrayFile() = default;
  Result<void, std::string> write_buffer(int fd);

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::vector<std::byte> buffer_;
  std::vector<std::pair<std::uint64_t, std::vector<std::byte>>> rewrites_;
  std::uint64_t logical_end_ = 16;
  std::uint64_t written_end_ = 16;
  bool big_endian_ = false;
  bool ref_counts_ = false;
  bool existed_ = false;
};

}  // namespace tessaryl::ssm
