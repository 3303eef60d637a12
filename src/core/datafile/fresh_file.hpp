// FreshFile: a data file that a flush writes anew instead of overwriting it
// in place. When a flush replaces (nearly) every byte of a file, saving the
// old bytes in the rollback journal first would cost a copy of the file; the
// writes go to a new hidden file beside it instead, and commit() moves the
// new file into place through the journal (which keeps the old one until the
// flush commits), so a killed or failed flush still leaves the former file.
//
// While a FreshScope holds it, the positional writers and readers of
// datafile/file_io (and the array-file writer) send the file's writes to the new
// file and read the bytes written there, the old file's elsewhere. Bytes the
// flush never wrote are copied from the old file by commit(). Writes that
// bypass those functions still reach the old file, journalled, and end up in
// the new one where nothing new was written over them.
//
// Not thread-safe: a fresh file belongs to the thread that flushes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/byte_ranges.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {

class FreshFile {
 public:
  // A new file made before the flush that holds some of the new bytes
  // already: the hidden file `path` beside the data file, or a file without
  // a name there (`path` empty, made with O_TMPFILE and without O_EXCL),
  // open as `fd` (borrowed) and mapped read-only from byte 0 at `base` for
  // `length` bytes. Writes of the flush whose bytes are those of this
  // mapping at the same place in the file are not made again.
  struct Prepared {
    std::filesystem::path path;
    int fd = -1;
    const std::byte* base = nullptr;
    std::uint64_t length = 0;
  };

  // Opens the existing file `path` and makes its new file beside it
  // (".{name}.tessaryl-tmp-{pid}-{n}", swept as litter if the process dies),
  // as long as the old one and reading as zeros until written. With
  // `prepared` (still at its name and no longer than the old file), that
  // file is the new file instead; it stays when the flush does not commit.
  // A prepared file without a name gets the new file's name here, and loses
  // it again when the flush does not commit.
  static Result<std::unique_ptr<FreshFile>, FileIoError> open(const std::filesystem::path& path,
                                                            const Prepared* prepared = nullptr);
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  // Removes the new file unless commit() moved it into place.
  ~FreshFile();

  const std::filesystem::path& path() const { return path_; }
  // Whether anything was written.
  bool written() const { return !written_.empty(); }

  Result<void, FileIoError> write(std::uint64_t at, std::span<const std::byte> bytes);
  // Writes the bytes of `iov` in order from `at` on; `iov` is consumed.
  Result<void, FileIoError> write_gathered(std::uint64_t at, std::span<iovec> iov);
  // Fills `out` from `at`: what was written in this flush, the old file's
  // bytes elsewhere. False when both end first.
  Result<bool, FileIoError> read(std::uint64_t at, std::span<std::byte> out);

  // Copies into the new file the old file's bytes that were not written,
  // then renames the new file over the old one, after the calling thread's
  // journal (if any) kept the old one.
  Result<void, FileIoError> commit();
  // commit() in two steps, for a caller that puts several files in place
  // together (ReplaceBatch): complete() copies the old file's bytes that
  // were not written; put() then renames the new file over the old one,
  // after the calling thread's journal (if any) kept the old one.
  Result<void, FileIoError> complete();
  Result<void, FileIoError> put();

 private:
  FreshFile(std::filesystem::path path, std::filesystem::path tmp, UniqueFd old_fd,
            UniqueFd new_fd, std::uint64_t old_length);
  // Whether `bytes`, to go at `at`, are the prepared file's own bytes there.
  bool prepared_at(std::uint64_t at, const void* bytes, std::uint64_t n) const;
  Result<void, FileIoError> copy_from_old(std::uint64_t from, std::uint64_t to);

  std::filesystem::path path_;
  std::filesystem::path tmp_;
  UniqueFd old_fd_;
  UniqueFd new_fd_;
  std::uint64_t old_length_ = 0;
  Ranges written_;  // what this flush wrote
  bool committed_ = false;
  std::optional<Prepared> prepared_;
  bool named_here_ = false;  // the prepared file got tmp_ as its name here
};

// Makes `files` the calling thread's fresh files while it lives.
class FreshScope {
 public:
  explicit FreshScope(std::span<const std::unique_ptr<FreshFile>> files);
  FreshScope(const FreshScope&) = delete;
  FreshScope& operator=(const FreshScope&) = delete;
  ~FreshScope();

 private:
  std::span<const std::unique_ptr<FreshFile>> previous_;
};

// The calling thread's fresh file for `path`; nullptr when there is none.
FreshFile* fresh_for(const std::filesystem::path& path);

}  // namespace tessaryl::datafile
