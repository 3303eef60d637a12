// What the editing statements (UPDATE, DELETE, INSERT, ALTER TABLE) share:
// the table's write lock held for the whole edit, the table reread from
// disk under it, the writable table that collects the changes and their
// one flush, the selection of rows by a clause tail, and the empty result.
// One edit per statement, on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/lockfile/lock_file.hpp"
#include "core/table/table.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/dispatch.hpp"
#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/result.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::taql {

// The write lock in a table directory's table.lock, waited for without
// limit as the default lock options wait, so that edits and flushes of
// other processes are serialised with this one. Given back when dropped,
// unless the process held the write lock already when it was taken (a
// handle opened with a permanent lock keeps its lock).
class EditLock {
 public:
  // Waits through options.unlocked. While the statement holds tables
  // by path, a wait that would deadlock ends the statement as a busy table
  // does (PathTables); the lock, while held, makes later holds mere tries.
  static Result<EditLock, TaqlError> take(const std::filesystem::path& dir,
                                          const ExecOptions& options);
  EditLock(EditLock&& o) noexcept;
  EditLock& operator=(EditLock&&) = delete;
  ~EditLock();

  const std::shared_ptr<lockfile::LockFile>& file() const { return file_; }

 private:
  EditLock() = default;
  std::shared_ptr<lockfile::LockFile> file_;
  std::shared_ptr<PathTables> paths_;
  std::filesystem::path dir_;
  bool taken_ = false;
};

// One edit of a table directory: the lock, the table as it stands on disk
// once the lock is held, and the writable table over it. Changes go to
// `writable` and reach the disk only by commit(): in place (journalled) or
// by the whole rewrite that replaces table.dat last, never half.
class Edit {
 public:
  static Result<Edit, TaqlError> begin(const std::filesystem::path& dir,
                                       const ExecOptions& options);
  Edit(Edit&& o) noexcept = default;
  Edit& operator=(Edit&&) = delete;
  ~Edit();

  const table::Table& table() const { return *table_; }
  table::WritableTable& writable() { return *writable_; }
  // Flushes the changes under the held lock; the table-write error as it is.
  // Flushes wait for this process's readers of the table (its commit gate),
  // so they run through the statement's `unlocked` (PathTables).
  Result<void, TaqlError> commit();
  // One round of a run of flushes (WritableTable::flush_round), the same way.
  Result<void, TaqlError> round();

 private:
  explicit Edit(EditLock lock) : lock_(std::move(lock)) {}
  // Reads the table from disk and starts a set of changes on it.
  Result<void, TaqlError> reload();
  // Runs `flush` of the writable table through `unlocked_`.
  Result<void, TaqlError> flushed(
      Result<void, table::WriteTableError> (table::WritableTable::*flush)());

  EditLock lock_;
  Unlocked unlocked_;
  std::filesystem::path dir_;
  std::shared_ptr<table::Table> table_;
  std::optional<table::WritableTable> writable_;
};

// Row numbers, written before they are read (not zeroed first). On the
// heap, not on huge pages: the huge-page cache is the column buffers'.
using Rows = std::vector<std::uint64_t, UninitAllocator<std::uint64_t, std::allocator>>;

// The rows a clause tail selects: WHERE (a row whose condition fails to
// evaluate is left out), ORDERBY, then OFFSET and LIMIT.
Result<Rows, TaqlError> selected_rows(EvalCtx& ctx, const Tail& tail);

// The evaluation context of an edit over `table`, with the caller's tables
// for subqueries.
EvalCtx edit_ctx(const table::Table& table, std::span<const table::Table* const> tables,
                 const ExecOptions& options);

// The position of the first column named exactly `name`.
std::optional<std::size_t> find_column(const tabledesc::TableDesc& desc, std::string_view name);

}  // namespace tessaryl::taql
