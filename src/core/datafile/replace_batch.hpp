// ReplaceBatch: whole-file replacements of one table directory that readers
// of this process must see together or not at all. A flush that rebuilds a
// data manager writes its data file, its array index file and table.dat
// anew; renamed one after another, a table opened between two renames would
// pair new files with old ones. While a batch is the calling thread's active
// batch (ReplaceBatchScope), replace_file() writes each new file beside its
// target and keeps it; put_all() then renames them all under one hold of the
// write side of the directory's flush gate, which every opener of this
// process holds the read side of while it reads table.dat and maps the
// files.
//
// Not thread-safe: a batch belongs to the thread that flushes.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/write_atomic.hpp"

namespace tessaryl::datafile {

class ReplaceBatch {
 public:
  explicit ReplaceBatch(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ReplaceBatch(const ReplaceBatch&) = delete;
  ReplaceBatch& operator=(const ReplaceBatch&) = delete;
  // Removes the new files that were not put in place.
  ~ReplaceBatch();

  const std::filesystem::path& dir() const { return dir_; }
  bool empty() const { return staged_.empty(); }

  // Writes the new content of `path` beside it (write_beside); a later
  // replacement of the same path supersedes this one.
  Result<void, SysError> add(const std::filesystem::path& path, const WriteContent& fill,
                             Durability durability, bool exchange);
  // Takes `file`, completed (FreshFile::complete), to be put in place with
  // the others.
  void adopt(std::unique_ptr<FreshFile> file);
  // Takes the new file `tmp`, written whole beside `target` (a hidden
  // temporary name of this process), to be put in place of it as add()'s
  // files are, exchanged with the old file; a later replacement of the same
  // target supersedes it.
  void adopt_staged(std::filesystem::path tmp, const std::filesystem::path& target);
  // Removes `target` with the others, through the calling thread's journal
  // (which keeps the old file until the flush commits); a file that does not
  // exist then is passed over.
  void remove(const std::filesystem::path& target);
  // Renames every new file over its target in the order added, under the
  // write side of the directory's flush gate, each through the calling
  // thread's journal as write_atomic does. Stops at the first failure; the
  // files not put in place are removed.
  Result<void, SysError> put_all();

 private:
  struct Staged {
    std::filesystem::path tmp;
    std::filesystem::path target;
    bool exchange = false;
    std::unique_ptr<FreshFile> fresh;  // put by FreshFile::put instead
    bool remove = false;               // the target removed, no new file
  };
  // Drops an earlier entry for `target`, removing its new file.
  void supersede(const std::filesystem::path& target);
  std::filesystem::path dir_;
  std::vector<Staged> staged_;
};

// Makes `batch` the calling thread's active batch while it lives.
class ReplaceBatchScope {
 public:
  explicit ReplaceBatchScope(ReplaceBatch& batch);
  ReplaceBatchScope(const ReplaceBatchScope&) = delete;
  ReplaceBatchScope& operator=(const ReplaceBatchScope&) = delete;
  ~ReplaceBatchScope();

 private:
  ReplaceBatch* previous_;
};

// The calling thread's active batch when its directory is `dir`; nullptr
// otherwise.
ReplaceBatch* active_batch(const std::filesystem::path& dir);

// Replaces the whole file `path` with what `fill` writes: kept in the calling
// thread's active batch when its directory is the batch's, else put in place
// at once (write_atomic, or write_atomic_unsynced when `exchange`).
Result<void, SysError> replace_file(const std::filesystem::path& path, const WriteContent& fill,
                                    Durability durability = Durability::None,
                                    bool exchange = false);
Result<void, SysError> replace_file(const std::filesystem::path& path,
                                    std::span<const std::byte> bytes,
                                    Durability durability = Durability::None);

}  // namespace tessaryl::datafile
