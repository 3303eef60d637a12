/*
 * Carries an editing statement from lock to flush and picks the rows it works on. Edit::begin
 * takes the table's write lock first and only then reads the table from disk, so the changes start
 * from the state the lock protects. commit and round then flush through the caller's `unlocked`
 * hook. EditLock also reports itself to the statement's PathTables, from before its wait until it
 * is destroyed. selected_rows turns a clause tail into row numbers, evaluated in a context such as
 * edit_ctx builds.
 */
#include "core/taql/edit_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <utility>
#include <variant>

#include "core/taql/select.hpp"

namespace tessaryl::taql {
namespace {

namespace fs = std::filesystem;

TaqlError cannot_edit(const fs::path& dir, std::string_view why) {
  return TaqlError::eval(fmt::format("cannot edit table {}: {}", dir.native(), why));
}

}  // namespace

Result<EditLock, TaqlError> EditLock::take(const fs::path& dir, const ExecOptions& options) {
  auto attached = table::attach_write_lock(dir, 5, lockfile::LockMode::User, true);
  if (!attached) return Err(cannot_edit(dir, attached.error()));
  EditLock out;
  out.file_ = std::move(attached->file);
  // Whether the statement holds tables while it waits, before this lock
  // counts as one.
  const bool holding = options.paths && options.paths->holds_any();
  // Noted before the wait: an error return below destroys `out`, and its destructor takes the note
  // back.
  if (options.paths) {
    out.paths_ = options.paths;
    out.dir_ = dir;
    out.paths_->note_edit_lock(dir, 1);
  }
  // Without a lock file there is nothing to wait for; `taken_` stays false, and reload() then
  // leaves the writable table unmarked.
  if (!out.file_) return out;
  Result<bool, SysError> got = run_unlocked(options.unlocked, [&]() -> Result<bool, SysError> {
    // Locked inside the step, so that a wait for the mutex also runs through `unlocked`, and the
    // state check and the acquire are not split by another holder of it.
    std::lock_guard<std::mutex> hold(out.file_->mutex());
    if (out.file_->lock_state() == lockfile::LockState::Write) return true;
    auto acquired = out.file_->acquire(true, 0, 0, /*deadlock_fails=*/holding);
    out.taken_ = acquired && *acquired;
    return acquired;
  });
  if (!got) {
    // Only a statement that held tables before this lock is flagged for another run; otherwise the
    // error is an ordinary failed edit.
    if (holding && got.error().code == EDEADLK) {
      options.paths->note_deadlock();
      return Err(fail_open(options, cannot_edit(dir, "it waited in a deadlock")));
    }
    return Err(cannot_edit(dir, got.error().message()));
  }
  if (!*got) return Err(cannot_edit(dir, "the write lock could not be acquired"));
  return out;
}

// The moved-from lock ends with no `paths_` and `taken_` false, so its destructor neither lowers
// the note a second time nor releases the file.
EditLock::EditLock(EditLock&& o) noexcept
    : file_(std::move(o.file_)),
      paths_(std::move(o.paths_)),
      dir_(std::move(o.dir_)),
      taken_(std::exchange(o.taken_, false)) {}

EditLock::~EditLock() {
  if (paths_) paths_->note_edit_lock(dir_, -1);
  if (!taken_ || !file_) return;
  std::lock_guard<std::mutex> hold(file_->mutex());
  if (file_->lock_state() == lockfile::LockState::Write) (void)file_->release();
}

Result<Edit, TaqlError> Edit::begin(const fs::path& dir, const ExecOptions& options) {
  // From here each early return gives the lock back, first through `lock`, then through the Edit
  // that owns it.
  TRY_ASSIGN(EditLock lock, EditLock::take(dir, options));
  Edit edit(std::move(lock));
  edit.unlocked_ = options.unlocked;
  edit.dir_ = dir;
  TRY(edit.reload());
  return edit;
}

Edit::~Edit() {
  // The lock is the EditLock's to give back, not the writable table's.
  if (writable_) writable_->mark_write_locked(false);
}

// Drops the writable table before the table it was made from, and unmarks it first so that it does
// not give back the EditLock's lock.
Result<void, TaqlError> Edit::reload() {
  if (writable_) writable_->mark_write_locked(false);
  writable_.reset();
  table_.reset();
  auto opened = table::Table::open(dir_, false);
  if (!opened) return Err(cannot_edit(dir_, opened.error().message()));
  table_ = std::make_shared<table::Table>(std::move(opened).value());
  auto w = table::WritableTable::from_table(*table_, {5, 0, lockfile::LockMode::User});
  if (!w) return Err(cannot_edit(dir_, w.error().message()));
  writable_.emplace(std::move(w).value());
  writable_->mark_write_locked(lock_.file() != nullptr);
  return ok;
}

// The member pointer lets commit and round share one call and one error conversion, which adds no
// "cannot edit table" prefix.
Result<void, TaqlError> Edit::flushed(Result<void, table::WriteTableError> (table::WritableTable::*flush)()) {
  auto done = run_unlocked(unlocked_, [&] { return ((*writable_).*flush)(); });
  if (!done) return Err(TaqlError(done.error()));
  return ok;
}

Result<void, TaqlError> Edit::commit() { return flushed(&table::WritableTable::flush); }

Result<void, TaqlError> Edit::round() { return flushed(&table::WritableTable::flush_round); }

Result<Rows, TaqlError> selected_rows(EvalCtx& ctx, const Tail& tail) {
  const std::uint64_t n = ctx.nrow();
  Rows rows;
  if (!tail.where_) {
    rows.resize(n);
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
  } else if (std::optional<Column> all = ctx.eval_all(*tail.where_);
             all && !all->is_complex() && (all->broadcast || all->size() == n)) {
    const auto* mask = std::get_if<ColVec<std::uint8_t>>(&all->data);
    if (all->broadcast) {
      if (all->truth_at(0)) {
        rows.resize(n);
        std::iota(rows.begin(), rows.end(), std::uint64_t{0});
      }
    } else if (mask) {
      // A comparison's 0/1 mask: counted first, so that a few selected rows
      // take little memory; then the row numbers are written
      // unconditionally, one place past the kept ones, and kept where the
      // mask holds.
      std::uint64_t selected = 0;
      for (std::uint64_t r = 0; r < n; ++r) selected += (*mask)[r] != 0;
      // The extra place takes writes after the last kept row. Mask 0 1 1 0 gives selected = 2 and
      // three places; row 3 lands in rows[2], and the cut to kept = 2 leaves {1, 2}.
      rows.resize(selected + 1);
      std::uint64_t kept = 0;
      for (std::uint64_t r = 0; r < n; ++r) {
        rows[kept] = r;
        kept += (*mask)[r] != 0;
      }
      rows.resize(kept);
    } else {
      for (std::uint64_t r = 0; r < n; ++r) {
        if (all->truth_at(r)) rows.push_back(r);
      }
    }
  } else {
    for (std::uint64_t r = 0; r < n; ++r) {
      auto v = ctx.eval_row(*tail.where_, r);
      if (v && v->truthy()) rows.push_back(r);
    }
  }
  // Sorted before the cuts, so OFFSET and LIMIT count in ORDERBY's order: {1, 2, 5, 7} with OFFSET
  // 1 and LIMIT 2 gives {2, 5}.
  TRY(sort_rows(ctx, rows, tail.orderby));
  if (tail.offset && *tail.offset > 0) {
    // An offset past the end is clamped and leaves no rows.
    const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(*tail.offset), rows.size());
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (tail.limit) {
    // A negative limit counts as 0 and selects nothing.
    const auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(*tail.limit, 0));
    if (m < rows.size()) rows.resize(m);
  }
  return rows;
}

EvalCtx edit_ctx(const table::Table& table, std::span<const table::Table* const> tables,
                 const ExecOptions& options) {
  EvalCtx ctx(table, tables, options.fill);
  // The runner keeps a reference to `options` and a view of the caller's table list, so both must
  // outlive the context.
  ctx.set_subquery_runner(
      [tables, &options](const Select& sub) { return run_select(sub, tables, options); });
  return ctx;
}

std::optional<std::size_t> find_column(const tabledesc::TableDesc& desc, std::string_view name) {
  for (std::size_t i = 0; i < desc.columns.size(); ++i) {
    if (desc.columns[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace tessaryl::taql
