/*
 * Buffers changes to a table in memory. A put checks the column, the row range and the value's
 * kind and shape, converts the value to the column's type, hands it to that column's CellStore,
 * marks the column dirty and then charges its size to a memory budget, which may push cells out to
 * a spill file. The description, the cell stores, the dirty flags and the stored names are lists
 * indexed by column, and adding or removing a column edits them together. Three values tie
 * buffered rows to stored ones: the current row count, the count the stored table had, and the
 * sorted stored rows since removed. An optional lock file, used under its own mutex, carries the
 * table lock, and taking the lock also picks up rows that other processes added.
 */
#include "core/writable/writable_table.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "core/base/checked.hpp"
#include "core/base/utf8.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/journal_format.hpp"
#include "core/ism/carried.hpp"
#include "core/record/convert.hpp"
#include "core/table/table.hpp"
#include "core/writable/column_image.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/litter.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;
using lockfile::LockMode;
using record::RecordValue;

std::string storage_error(const fs::path& path, std::string_view error) {
  return fmt::format("{}: {}", path.native(), error);
}

// Attaches the lock file and, for the two permanent modes alone, also takes the write lock at
// once. Other modes come back attached but not locked, and wait for lock(). When attach yields no
// file the result is an empty WriteLock, which lock() and release_user_lock() take to mean that
// there is nothing to acquire.
Result<WriteLock, std::string> attach_write_lock(const fs::path& dir, std::uint32_t interval,
                                                 LockMode mode, bool create) {
  auto attached = lockfile::posix::attach(dir, interval, mode, create);
  if (!attached) return Err(storage_error(dir, attached.error().message()));
  std::shared_ptr<lockfile::LockFile> file = std::move(attached).value();
  if (!file) return WriteLock{};
  if (mode != LockMode::Permanent && mode != LockMode::PermanentWait) {
    return WriteLock{std::move(file), false};
  }
  // The lambda limits the mutex to the acquire call, so the error texts below are built without
  // holding it.
  Result<bool, SysError> got = [&] {
    std::lock_guard<std::mutex> hold(file->mutex());
    return file->acquire(true, mode == LockMode::Permanent ? 1 : 0);
  }();
  if (!got) return Err(storage_error(dir, got.error().message()));
  if (!*got) {
    return Err(fmt::format("Permanent lock on table {} could not be acquired", dir.native()));
  }
  return WriteLock{std::move(file), true};
}

// Rewrites absolute table references, also those nested in records. With dir "/data/a", the path
// "/data/a/SUB" becomes "././SUB" and "/data/b" becomes "./b". Relative paths, paths elsewhere,
// and any value when `dir` is not set come back unchanged.
RecordValue relativize_subtables(const RecordValue& value, const std::optional<fs::path>& dir) {
  if (const record::TableRecord* rec = value.record()) {
    record::TableRecord out = *rec;
    for (RecordValue& v : out.values) v = relativize_subtables(v, dir);
    return out;
  }
  const record::TableRef* ref = value.table();
  if (!ref || !dir || ref->path.empty() || ref->path.front() != '/') return value;
  const std::string d = utf8::lossy(dir->native());
  // The trailing slash keeps a sibling such as "/data/a2" from passing as a path inside "/data/a".
  // This test must come before the parent's, because a path inside the table also starts with the
  // parent directory.
  const std::string inside = d + "/";
  if (ref->path.starts_with(inside)) {
    return record::TableRef{"././" + ref->path.substr(inside.size())};
  }
  const fs::path parent = dir->parent_path();
  if (dir->has_relative_path() && !parent.empty()) {
    const std::string p = utf8::lossy(parent.native()) + "/";
    if (ref->path.starts_with(p)) return record::TableRef{"./" + ref->path.substr(p.size())};
  }
  return value;
}

namespace {

// One scalar converted to a column's scalar type by the rules arrays follow.
Result<RecordValue, std::string> convert_scalar(const RecordValue& value, record::DataType type) {
  const record::ValueKind k = value.kind();
  if (type == record::DataType::Table) {
    if (value.table()) return value;
    if (const std::string* s = value.string()) return RecordValue(record::TableRef{*s});
    return Err(
        fmt::format("cannot store a {} value as a table reference", record::value_kind_name(k)));
  }
  // Must stay ahead of the visit below, which has no one-element array to make from these three
  // kinds.
  if (k == record::ValueKind::Record || k == record::ValueKind::Table ||
      k == record::ValueKind::Array) {
    return Err(fmt::format("cannot store a {} value in a scalar {} column",
                           record::value_kind_name(k), type.name()));
  }
  // A one-element array of the value's kind, converted element-wise.
  record::ArrayData one = std::visit(
      [](const auto& x) -> record::ArrayData {
        using T = std::decay_t<decltype(x)>;
        // Never taken at run time, since these kinds were refused above. It is here because
        // std::visit instantiates the lambda for every alternative, and these have no array form.
        if constexpr (std::is_same_v<T, Box<record::TableRecord>> ||
                      std::is_same_v<T, record::TableRef> ||
                      std::is_same_v<T, Box<record::ArrayValue>>) {
          return {};
        } else {
          return std::vector<T>{x};
        }
      },
      value.storage());
  auto converted = record::convert_array_data(one, type);
  if (!converted) {
    return Err(fmt::format("cannot store a {} value in a {} column: {}", record::value_kind_name(k),
                           type.name(), converted.error().message()));
  }
  return std::visit(
      [](const auto& v) -> RecordValue {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return RecordValue(static_cast<bool>(v[0]));
        } else {
          return RecordValue(T(v[0]));
        }
      },
      converted->items);
}

// The shape (slowest axis first) that every cell of an array column keeps,
// when its description fixes one.
std::optional<std::vector<std::uint32_t>> fixed_cell_extents(const tabledesc::ColumnDesc& col) {
  if (!col.kind.is_array() || !fixed_cell_shape(col)) return std::nullopt;
  std::vector<std::uint32_t> shape;
  // The description lists the fastest axis first and cells the slowest, hence the reverse walk:
  // [4, 100] becomes [100, 4]. An extent outside 0 to UINT32_MAX gives no fixed shape at all, and
  // the callers then compare no shapes.
  for (auto it = col.shape->rbegin(); it != col.shape->rend(); ++it) {
    if (*it < 0 || *it > UINT32_MAX) return std::nullopt;
    shape.push_back(static_cast<std::uint32_t>(*it));
  }
  return shape;
}

WriteTableError refuse(const tabledesc::ColumnDesc& col, std::string_view why) {
  return WriteTableError::storage(fmt::format("column {}: {}", col.name, why));
}

// Columns an IncrementalStMan holds but does not decode (array and String
// columns) keep their stored values through every flush; a value written to
// one could never be stored, so it is refused here rather than by a flush.
Result<void, WriteTableError> check_writable_manager(const tabledesc::ColumnDesc& col) {
  if (col.dm_type != "IncrementalStMan" || !ism::carried_column(col)) return ok;
  if (col.kind.is_scalar())
    return Err(refuse(col, "IncrementalStMan strings are not supported yet"));
  return Err(WriteTableError::storage(fmt::format(
      "column {} is not a scalar IncrementalStMan column; its stored values are kept as they "
      "are but cannot be written",
      col.name)));
}

// `value` converted in place to what column `col` stores.
Result<void, WriteTableError> convert_cell(const tabledesc::ColumnDesc& col, RecordValue& value) {
  if (col.kind.is_record()) {
    if (!value.record()) {
      return Err(refuse(col, fmt::format("cannot store a {} value in a record column",
                                         record::value_kind_name(value.kind()))));
    }
    return ok;
  }
  if (col.kind.is_scalar()) {
    auto v = convert_scalar(value, col.data_type);
    if (!v) return Err(refuse(col, v.error()));
    value = std::move(v).value();
    return ok;
  }
  record::ArrayValue* array = value.array();
  if (!array) {
    return Err(refuse(col, fmt::format("cannot store a {} value in an array column",
                                       record::value_kind_name(value.kind()))));
  }
  // The shape is compared before the elements are converted, so a misfit costs no conversion. The
  // data then change type but keep their shape.
  if (auto fixed = fixed_cell_extents(col); fixed && array->shape != *fixed) {
    return Err(refuse(col, fmt::format("a cell of shape [{}] does not fit the fixed shape [{}]",
                                       fmt::join(array->shape, ", "), fmt::join(*fixed, ", "))));
  }
  auto data = record::convert_array_data(array->data, col.data_type);
  if (!data) return Err(refuse(col, data.error().message()));
  array->data = std::move(data).value();
  return ok;
}

}  // namespace

// The sizes are read from desc_, not from `desc`, which has been moved from by then. This relies
// on desc_ being declared ahead of cells_ and column_dirty_ in the class, as members are
// initialised in declaration order.
WritableTable::WritableTable(fs::path dir, tabledesc::TableDesc desc)
    : dir_(absolute_dir(dir)),
      desc_(std::move(desc)),
      cells_(desc_.columns.size()),
      column_dirty_(desc_.columns.size(), 0) {
  remember_stored_names();
}

WritableTable::WritableTable(WritableTable&& o) noexcept = default;

// Lists the members by hand, unlike the defaulted move constructor, so a member added to the class
// must be added here too or it keeps its old value after an assignment.
WritableTable& WritableTable::operator=(WritableTable&& o) noexcept {
  // The lock held by this object has to be given up before lock_file_ is overwritten, as
  // afterwards nothing here could reach it. A failure is dropped because a noexcept assignment
  // cannot report one.
  if (this != &o) {
    (void)release_user_lock();
    dir_ = std::move(o.dir_);
    desc_ = std::move(o.desc_);
    cells_ = std::move(o.cells_);
    column_dirty_ = std::move(o.column_dirty_);
    nrow_ = o.nrow_;
    lock_file_ = std::move(o.lock_file_);
    options_ = o.options_;
    mode_ = o.mode_;
    read_locks_ = o.read_locks_;
    description_dirty_ = o.description_dirty_;
    // Clearing the source's flag makes its destructor return at once from release_user_lock().
    write_locked_ = std::exchange(o.write_locked_, false);
    base_nrow_ = o.base_nrow_;
    removed_stored_ = std::move(o.removed_stored_);
    stored_names_ = std::move(o.stored_names_);
    last_route_ = o.last_route_;
    sync_ = o.sync_;
    buffering_ = std::move(o.buffering_);
    rounds_ = std::move(o.rounds_);
    rounds_commit_ = std::move(o.rounds_commit_);
  }
  return *this;
}

WritableTable::~WritableTable() { (void)release_user_lock(); }

// Gives back the write lock that this object counts as held. If the release fails the flag stays
// set, so a later call tries again. Calling it without a held lock does nothing.
Result<void, std::string> WritableTable::release_user_lock() {
  if (!write_locked_) return ok;
  if (!lock_file_) {
    write_locked_ = false;
    return ok;
  }
  std::lock_guard<std::mutex> hold(lock_file_->mutex());
  if (lock_file_->lock_state() == lockfile::LockState::Write) {
    // A read hold of this process (a read lease, a statement) keeps a read
    // lock in its place.
    auto released = lock_file_->release();
    if (!released) return Err(storage_error(dir_, released.error().message()));
  }
  write_locked_ = false;
  return ok;
}

// A new table holds its description as table.dat will give it back, so that
// its flushes find the columns they wrote unchanged.
WritableTable WritableTable::create(const fs::path& dir, tabledesc::TableDesc desc) {
  return WritableTable(dir, tabledesc::stored_form(std::move(desc)));
}

// Like create(), but with a lock file attached. Should attaching fail, `t` is destroyed with its
// lock flag still unset and has nothing to release. The base row count is left unset, as no rows
// are stored yet.
Result<WritableTable, std::string> WritableTable::create_with_lock(
    const fs::path& dir, tabledesc::TableDesc desc, const lockfile::LockOptions& options) {
  WritableTable t(dir, tabledesc::stored_form(std::move(desc)));
  const auto [mode, read_locks] = options.mode.opened();
  TRY_ASSIGN(WriteLock lock, attach_write_lock(t.dir_, options.interval, mode, true));
  t.options_ = options;
  t.mode_ = mode;
  t.read_locks_ = read_locks;
  t.lock_file_ = std::move(lock.file);
  t.write_locked_ = lock.write_locked;
  return t;
}

Result<WritableTable, WriteTableError> WritableTable::open(const fs::path& dir,
                                                           const lockfile::LockOptions& options) {
  auto stored = Table::open(dir, false);
  if (!stored) return Err(WriteTableError::storage(stored.error().message()));
  return from_table(*stored, options);
}

Result<WritableTable, WriteTableError> WritableTable::from_table(
    const Table& stored, const lockfile::LockOptions& options) {
  // Files that a writer killed after its journal went left behind are swept
  // by the next writer, as its first flush would; a journal's files are its
  // rollback's.
  std::error_code ec;
  // Sweeps only when the journal is known to be absent. If the existence check itself fails, ec is
  // set and the files are left alone.
  if (!fs::exists(stored.dir() / datafile::kJournalFile, ec) && !ec)
    sweep_litter(stored.dir(), nullptr);
  WritableTable t(stored.dir(), stored.desc());
  t.nrow_ = stored.nrow();
  // Marks every row present now as a stored row. Rows added later lie at or beyond this base,
  // which is how adopt_disk_rows() and drop_rows() tell the two apart.
  t.base_nrow_ = stored.nrow();
  const auto [mode, read_locks] = options.mode.opened();
  auto lock = attach_write_lock(t.dir_, options.interval, mode, true);
  if (!lock) return Err(WriteTableError::storage(lock.error()));
  t.options_ = options;
  t.mode_ = mode;
  t.read_locks_ = read_locks;
  t.lock_file_ = std::move(lock->file);
  t.write_locked_ = lock->write_locked;
  return t;
}

// Acquires a read or write lock, then catches up with the row count kept in the lock file. Without
// a lock file it always succeeds and just records whether writing was asked for.
Result<void, WriteTableError> WritableTable::lock(bool write, std::uint32_t nattempts) {
  if (!lock_file_) {
    write_locked_ = write;
    return ok;
  }
  Result<bool, SysError> got = [&] {
    std::lock_guard<std::mutex> hold(lock_file_->mutex());
    return lock_file_->acquire(write, nattempts, options_.maxwait);
  }();
  if (!got) return Err(WriteTableError::storage(storage_error(dir_, got.error().message())));
  if (!*got) {
    return Err(WriteTableError::storage(
        fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}",
                    write ? "write" : "read", dir_.native())));
  }
  std::optional<lockfile::TableSyncData> record;
  {
    // A lock file whose information cannot be read does not fail the call: the lock is held by
    // now, and the row count simply stays as it was.
    std::lock_guard<std::mutex> hold(lock_file_->mutex());
    auto info = lock_file_->get_info();
    if (info) record = std::move(info).value();
  }
  if (record && record->nrow > nrow_) {
    // Rows another process added since: with a known base, rows this object
    // added move behind them; a change it cannot follow is left for the
    // flush to refuse.
    if (!base_nrow_) {
      nrow_ = record->nrow;
    } else if (record->nrow != *base_nrow_) {
      (void)adopt_disk_rows(record->nrow);
    }
  }
  if (write) write_locked_ = true;
  return ok;
}

// Makes room for rows that another process appended to the stored table. With base 10, three rows
// added here and 15 rows on disk, delta is 5: the cells from row 10 on move to row 15 on, nrow_
// goes from 13 to 18 and the base becomes 15. Answers false, with nothing changed, when the disk
// count shrank, when stored rows were removed here, or when nrow_ lies below the base.
bool WritableTable::adopt_disk_rows(std::uint64_t disk_nrow) {
  if (!base_nrow_ || disk_nrow == *base_nrow_) return true;
  const std::uint64_t base = *base_nrow_;
  if (disk_nrow < base || !removed_stored_.empty() || nrow_ < base) return false;
  const std::uint64_t delta = disk_nrow - base;
  // Tested before any cell moves, so a row count that would overflow leaves the stores untouched.
  if (nrow_ > UINT64_MAX - delta) return false;
  for (CellStore& c : cells_) c.shift_up(base, delta);
  nrow_ += delta;
  base_nrow_ = disk_nrow;
  return true;
}

// Every check and the conversion run before the store is touched, so a refused put changes
// nothing.
Result<void, WriteTableError> WritableTable::putcell(std::size_t column, std::uint64_t row,
                                                     RecordValue value) {
  if (column >= cells_.size()) {
    return Err(WriteTableError::no_such_column(
        column < desc_.columns.size() ? std::string_view(desc_.columns[column].name) : ""));
  }
  if (row >= nrow_) return Err(WriteTableError::row_out_of_range(row, nrow_));
  TRY(check_writable_manager(desc_.columns[column]));
  TRY(convert_cell(desc_.columns[column], value));
  // Measured now because the value is moved away on the next line. The budget is charged last, as
  // that may spill the cell just stored.
  const std::size_t bytes = CellStore::cell_memory(value);
  cells_[column].put(row, std::move(value), 1);
  column_dirty_[column] = 1;
  hold_budget(bytes);
  return ok;
}

// Writes cell by cell and stops at the first refusal, and the cells before it stay written. The
// guard on `start` keeps start + k from wrapping round to a low row.
Result<void, WriteTableError> WritableTable::putcol(std::size_t column, std::uint64_t start,
                                                    std::vector<RecordValue> values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (start > UINT64_MAX - k) return Err(WriteTableError::row_out_of_range(UINT64_MAX, nrow_));
    TRY(putcell(column, start + k, std::move(values[k])));
  }
  return ok;
}

namespace {

// The checks of a run write of `count` cells of `elements` elements in all
// into column `column` from row `start` (see putcol_run).
Result<void, WriteTableError> check_run(const tabledesc::TableDesc& desc, std::size_t ncolumns,
                                        std::uint64_t nrow, std::size_t column, std::uint64_t start,
                                        std::uint64_t count,
                                        const std::optional<std::vector<std::uint32_t>>& cell_shape,
                                        std::uint64_t elements) {
  if (column >= ncolumns) {
    return Err(WriteTableError::no_such_column(
        column < desc.columns.size() ? std::string_view(desc.columns[column].name) : ""));
  }
  // An empty run passes for any `start`, even at or past the last row, but the column must still
  // exist.
  if (count == 0) return ok;
  if (start >= nrow) return Err(WriteTableError::row_out_of_range(start, nrow));
  // Written as a subtraction because start + count could overflow; start < nrow holds here. With
  // 10 rows, start 8 and count 3, 3 exceeds 2 and the run is refused, naming row 10 as the first
  // one missing.
  if (count > nrow - start) {
    return Err(WriteTableError::row_out_of_range(nrow, nrow));
  }
  const tabledesc::ColumnDesc& col = desc.columns[column];
  TRY(check_writable_manager(col));
  if (col.kind.is_record()) return Err(refuse(col, "record cells cannot be written as a run"));
  // Equality catches both mistakes at once: a scalar column given a shape, and an array column
  // given none.
  if (col.kind.is_scalar() == cell_shape.has_value()) {
    return Err(refuse(col, col.kind.is_scalar() ? "scalar cells were given with a shape"
                                                : "array cells were given without a shape"));
  }
  // Stays 1 for scalars. For arrays it becomes the product of the extents, so 5 cells of shape [4,
  // 3] need exactly 60 elements. Both multiplications are checked, so a wrapped product cannot
  // match by chance.
  std::uint64_t per_cell = 1;
  if (cell_shape) {
    if (auto fixed = fixed_cell_extents(col); fixed && *cell_shape != *fixed) {
      return Err(refuse(col, fmt::format("a cell of shape [{}] does not fit the fixed shape [{}]",
                                         fmt::join(*cell_shape, ", "), fmt::join(*fixed, ", "))));
    }
    for (std::uint32_t e : *cell_shape) {
      auto p = checked_mul(per_cell, e);
      if (!p) return Err(refuse(col, "the cell shape is too large"));
      per_cell = *p;
    }
  }
  const auto total = checked_mul(per_cell, count);
  if (!total || *total != elements) {
    return Err(refuse(col, fmt::format("{} elements do not make {} cells", elements, count)));
  }
  if (col.kind.is_scalar() && col.data_type == record::DataType::Table) {
    return Err(refuse(col, "table references cannot be written as a run"));
  }
  return ok;
}

}  // namespace

Result<void, WriteTableError> WritableTable::putcol_run(
    std::size_t column, std::uint64_t start, std::uint64_t count,
    std::optional<std::vector<std::uint32_t>> cell_shape, record::ArrayData data) {
  TRY(check_run(desc_, cells_.size(), nrow_, column, start, count, cell_shape, data.size()));
  if (count == 0) return ok;
  const tabledesc::ColumnDesc& col = desc_.columns[column];
  // Data already of the column's kind are stored as they come, not copied.
  if (record::array_kind_for(col.data_type) != data.kind()) {
    auto converted = record::convert_array_data(data, col.data_type);
    if (!converted) return Err(refuse(col, converted.error().message()));
    data = std::move(converted).value();
  }
  // An estimate for the budget: Bools count eight to a byte, other elements at least 8 bytes each.
  // So 1000 Bools count as 125 bytes and 1000 elements of 4 bytes as 8000. hold_budget() recounts
  // from the stores before it spills anything.
  const std::uint64_t bytes =
      data.kind() == record::ArrayKind::Bool
          ? data.size() / 8
          : data.size() * std::max<std::uint64_t>(record::element_size(data.kind()), 8);
  cells_[column].put_run(start, count, std::move(cell_shape), std::move(data), 1);
  column_dirty_[column] = 1;
  hold_budget(bytes);
  return ok;
}

// Takes elements that already lie in a spill file. They are not loaded, hence not converted, so
// their kind must match the column's exactly. A null `spill` stands for no elements and goes
// through the same checks as an empty array.
Result<void, WriteTableError> WritableTable::putcol_run(
    std::size_t column, std::uint64_t start, std::uint64_t count,
    std::optional<std::vector<std::uint32_t>> cell_shape,
    std::shared_ptr<const SpilledElements> spill) {
  if (!spill) return putcol_run(column, start, count, std::move(cell_shape), record::ArrayData());
  TRY(check_run(desc_, cells_.size(), nrow_, column, start, count, cell_shape, spill->size()));
  if (count == 0) return ok;
  const tabledesc::ColumnDesc& col = desc_.columns[column];
  if (record::array_kind_for(col.data_type) != spill->kind()) {
    return Err(refuse(col, fmt::format("{} elements cannot be stored as they are",
                                       record::array_kind_name(spill->kind()))));
  }
  // Only an anonymous spill is charged to the budget. This must be read before `spill` is moved
  // into the store.
  const std::uint64_t bytes = spill->anonymous() ? spill->bytes() : 0;
  cells_[column].put_run(start, count, std::move(cell_shape), std::move(spill), 1);
  column_dirty_[column] = 1;
  hold_budget(bytes);
  return ok;
}

std::uint64_t WritableTable::buffered_memory() const {
  std::uint64_t n = 0;
  for (const CellStore& c : cells_) n += c.memory_bytes();
  return n;
}

// Answers the file to write `bytes` into when holding them in memory would pass the budget. The
// running total is tried first and the stores are recounted only if it says no. Null means either
// that the bytes fit or that no spill file could be had. The file is opened on first need and
// shared afterwards.
std::shared_ptr<SpillFile> WritableTable::spill_file_for(std::uint64_t bytes) {
  Buffering& b = buffering_;
  if (b.held + bytes <= b.budget) return nullptr;
  b.held = buffered_memory();
  if (b.held + bytes <= b.budget) return nullptr;
  if (!b.file) b.file = SpillFile::open(dir_);
  return b.file;
}

// Answers the cached image of a stored column, opening it on first use. It is given only while
// current rows match stored rows one to one: none removed, none added, and a stored name known for
// the column.
std::shared_ptr<ColumnImage> WritableTable::column_image(std::size_t column) {
  // Rows as stored, the column stored under the name the cache knows it by.
  if (column >= ncolumns() || stored_names_.size() != desc_.columns.size() ||
      !stored_names_[column] || !removed_stored_.empty() || !base_nrow_ || *base_nrow_ != nrow_)
    return nullptr;
  const std::string& name = *stored_names_[column];
  auto& images = buffering_.images;
  if (auto it = images.find(column); it != images.end()) {
    const Buffering::Image& found = it->second;
    // The cache is keyed by column number, which shifts when an earlier column is removed, so the
    // name and row count are compared as well. An entry with a null image is a remembered failure
    // and also counts as a hit.
    if (found.name == name && found.nrow == nrow_ && (!found.image || found.image->current()))
      return found.image;
    // Others may still share the image, so it is sealed before the cache lets go of it.
    if (found.image) found.image->seal();
    images.erase(it);
  }
  std::shared_ptr<ColumnImage> image;
  if (auto region = column_region_named(*this, name)) image = ColumnImage::open(*region, nrow_);
  images[column] = Buffering::Image{name, nrow_, image};
  return image;
}

void WritableTable::seal_images() {
  for (auto& [column, found] : buffering_.images)
    if (found.image) found.image->seal();
  buffering_.images.clear();
}

// Adds to the running total and spills once it passes a limit. The floor is what stayed in memory
// after the last attempt: with budget 100 and floor 90 the limit is 115, not 100. Without that
// margin, a remainder close to the budget would bring a recount and a spill on nearly every put.
void WritableTable::hold_budget(std::uint64_t added) {
  Buffering& b = buffering_;
  b.held += added;
  if (b.held <= std::max(b.budget, b.floor + b.budget / 4)) return;
  b.held = buffered_memory();
  if (b.held <= b.budget) return;
  if (!b.file) b.file = SpillFile::open(dir_);
  if (b.file) {
    for (CellStore& c : cells_) c.spill_into(*b.file);
  }
  b.held = buffered_memory();
  // Set even when no file could be opened, so the next attempt waits until a quarter of the budget
  // more has come in.
  b.floor = b.held;
}

// Moves cells that were put one at a time into the spill file once they take 16 MiB (16 << 20
// bytes) over all columns, and leaves the runs where they are. If no file can be opened the cells
// stay in memory.
void WritableTable::spill_single_cells() {
  // Fewer bytes than this are written as they are.
  constexpr std::uint64_t kSingleBytes = std::uint64_t{16} << 20;
  std::uint64_t single = 0;
  for (const CellStore& c : cells_) single += c.single_memory();
  if (single < kSingleBytes) return;
  Buffering& b = buffering_;
  if (!b.file) b.file = SpillFile::open(dir_);
  if (!b.file) return;
  for (CellStore& c : cells_) c.spill_into(*b.file, 1024, /*runs=*/false);
}

void WritableTable::addcol(tabledesc::ColumnDesc column) {
  desc_.columns.push_back(tabledesc::stored_form(std::move(column)));
  cells_.emplace_back();
  column_dirty_.push_back(0);
  // The description has already grown by one here, so the test asks whether the names were in step
  // before. If so, an empty entry marks the column as not stored yet. If not, the list stays out
  // of step and stored_name() falls back on the description.
  if (stored_names_.size() + 1 == desc_.columns.size()) stored_names_.emplace_back();
}

// Later columns move down by one in every list. Each list has its own bound check, because changes
// made through mutable_desc() can leave their lengths different.
void WritableTable::removecol(std::size_t column) {
  if (column < desc_.columns.size()) {
    desc_.columns.erase(desc_.columns.begin() + static_cast<std::ptrdiff_t>(column));
  }
  if (column < cells_.size()) cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(column));
  if (column < column_dirty_.size()) {
    column_dirty_.erase(column_dirty_.begin() + static_cast<std::ptrdiff_t>(column));
  }
  if (column < stored_names_.size())
    stored_names_.erase(stored_names_.begin() + static_cast<std::ptrdiff_t>(column));
}

const std::string& WritableTable::stored_name(std::size_t column) const {
  // Columns changed through mutable_desc() leave the list behind: names
  // then stand for themselves.
  if (stored_names_.size() == desc_.columns.size() && stored_names_[column])
    return *stored_names_[column];
  return desc_.columns[column].name;
}

void WritableTable::remember_stored_names() {
  stored_names_.clear();
  for (const tabledesc::ColumnDesc& c : desc_.columns) stored_names_.emplace_back(c.name);
}

// Changes the description only. stored_names_ keeps the old name, through which the column's
// stored data can still be found.
Result<void, WriteTableError> WritableTable::renamecol(std::string_view old_name,
                                                       std::string_view new_name) {
  for (tabledesc::ColumnDesc& col : desc_.columns) {
    if (col.name == old_name) {
      col.name = std::string(new_name);
      return ok;
    }
  }
  return Err(WriteTableError::no_such_column(old_name));
}

// Removes rows given by their current numbers, in any order; duplicates and numbers past the end
// are ignored. The rows behind them close up.
void WritableTable::drop_rows(std::span<const std::uint64_t> rows) {
  if (rows.empty() || cells_.empty()) return;
  std::vector<std::uint64_t> gone;
  for (std::uint64_t r : rows) {
    if (r < nrow_) gone.push_back(r);
  }
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  if (gone.empty()) return;
  if (base_nrow_) {
    // Remember which stored rows are gone, so that a rewrite maps the rows
    // that remain onto the stored rows they came from.
    const std::uint64_t surviving = *base_nrow_ - removed_stored_.size();
    // Gathered apart because stored_row() reads removed_stored_, which must not change during the
    // loop. With base 5 and stored row 1 already removed, dropping current row 1 records stored
    // row 2.
    std::vector<std::uint64_t> stored;
    for (std::uint64_t r : gone) {
      if (r < surviving) stored.push_back(stored_row(r));
    }
    removed_stored_.insert(removed_stored_.end(), stored.begin(), stored.end());
    std::sort(removed_stored_.begin(), removed_stored_.end());
  }
  for (CellStore& c : cells_) c.drop_rows(gone);
  nrow_ -= gone.size();
}

// False for an empty table, an empty column list or a column number out of range, so a true answer
// always covers at least one cell.
bool WritableTable::every_cell_written(std::span<const std::size_t> cols) const {
  return nrow_ != 0 && !cols.empty() && std::all_of(cols.begin(), cols.end(), [&](std::size_t c) {
           return c < cells_.size() && cells_[c].dirty_count() >= nrow_;
         });
}

// Maps a current row to the stored row it came from by binary search, which needs removed_stored_
// sorted. With stored rows 1 and 3 removed, the rows left are 0, 2 and 4, so row 2 gives 4. The
// answer is at most `row` plus the number of removed rows, which sets the upper bound.
std::uint64_t WritableTable::stored_row(std::uint64_t row) const {
  // The smallest stored row s with row + 1 stored rows up to s not removed.
  std::uint64_t lo = row;
  std::uint64_t hi = row + removed_stored_.size();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const auto removed_le = static_cast<std::uint64_t>(
        std::upper_bound(removed_stored_.begin(), removed_stored_.end(), mid) -
        removed_stored_.begin());
    if (mid + 1 - removed_le >= row + 1) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// References to tables inside this one or beside it are stored relative, so they still hold when
// the directories are moved together.
void WritableTable::putkeyword(std::string_view name, RecordValue value) {
  desc_.keywords.set(name, relativize_subtables(value, dir_));
}

Result<void, WriteTableError> WritableTable::removecolkeyword(std::size_t column,
                                                              std::string_view name) {
  if (column >= desc_.columns.size()) return Err(WriteTableError::no_such_column(""));
  desc_.columns[column].keywords.remove(name);
  description_dirty_ = true;
  return ok;
}

// Answers copies in a list of its own, so later puts do not alter it. A column number out of range
// gives an empty list, not an error.
std::vector<std::pair<std::uint64_t, RecordValue>> WritableTable::pending_cells(
    std::size_t column) const {
  std::vector<std::pair<std::uint64_t, RecordValue>> out;
  if (column >= cells_.size()) return out;
  cells_[column].for_each(true, [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
    out.emplace_back(row, v);
    return true;
  });
  return out;
}

}  // namespace tessaryl::table
