#include "python/taql/result_tables.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/base/debug_text.hpp"
#include "core/table/staged_dir.hpp"
#include "core/tableutil/table_dir.hpp"
#include "core/tableutil/util_error.hpp"
#include "core/taql/result_table.hpp"
#include "core/taql/scratch.hpp"
#include "core/taql/select.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {
constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};

// The backing of a result table written into `scratch`, which it takes
// over. Call with the interpreter lock released.
Result<std::shared_ptr<WriteData>, std::string> scratch_backing(
    std::unique_ptr<taql::ScratchDir> scratch) {
  const fs::path dir = scratch->path();
  auto snapshot = table::Table::open_with_lock(dir, false, kNoLock);
  if (!snapshot) return Err(snapshot.error().message());
  auto wt = table::WritableTable::from_table(*snapshot, kNoLock);
  if (!wt) return Err(wt.error().message());
  auto backing =
      std::make_shared<WriteData>(std::make_shared<table::Table>(std::move(snapshot).value()),
                                  std::move(wt).value(), open_dir_fd(dir));
  backing->sync = disk_state(dir);
  backing->scratch = std::move(scratch);
  register_write(dir, backing);
  return backing;
}

// The identity of a directory.
std::optional<std::pair<dev_t, ino_t>> dir_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The rows of a selection, written into their scratch directory when first
// needed. Its lock is taken with the interpreter lock released; writing
// with the fill holds the interpreter lock (the fill releases it for its
// copies), writing for a change of the source holds neither and reads cell
// by cell.
class DeferredResult final : public DeferredTable {
 public:
  DeferredResult(taql::RowsResult result, taql::ExecOptions options)
      : rows_(std::move(result.rows)),
        scratch_(std::move(result.dir)),
        options_(std::move(options)),
        nrow_(rows_->nrow()),
        source_(dir_id(rows_->source().dir())) {}

  std::uint64_t nrow() const override { return nrow_; }
  const fs::path& dir() const { return path_; }

  Result<std::shared_ptr<WriteData>, std::string> settle() override {
    std::unique_lock<std::mutex> hold(mu_, std::defer_lock);
    {
      py::gil_scoped_release nogil;
      hold.lock();
    }
    if (settled_) return settled_;
    py::gil_scoped_release nogil;
    TRY(write_locked(options_));
    auto made = scratch_backing(std::move(scratch_));
    if (!made) {
      failed_ = made.error();  // the directory went with it
      return Err(std::move(made).error());
    }
    settled_ = std::move(made).value();
    return settled_;
  }

  // Writes the table now. Call with the interpreter lock held.
  void write_now() {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(mu_);
    (void)write_locked(options_);
  }

  // Writes the table before its source changes. Call with the interpreter
  // lock released.
  void write_for_change() {
    std::lock_guard<std::mutex> hold(mu_);
    (void)write_locked(options_);
  }

  // Whether its source is the directory `id`; unknown identities match.
  bool reads(const std::optional<std::pair<dev_t, ino_t>>& id) const {
    return !id || !source_ || *id == *source_;
  }

  // See copy_deferred. Call with the interpreter lock held.
  Result<bool, std::string> copy_to(const fs::path& to) {
    std::unique_lock<std::mutex> hold(mu_, std::defer_lock);
    {
      py::gil_scoped_release nogil;
      hold.lock();
    }
    if (!rows_) return false;  // written already: a copy of its files
    auto staged = [&] {
      py::gil_scoped_release nogil;
      return table::StagedDir::begin(to);
    }();
    if (!staged) return false;
    py::gil_scoped_release nogil;
    auto put = rows_->write(staged->path(), true, true, options_);
    if (!put) return Err(put.error().message());
    if (auto moved = staged->publish(); !moved) return Err(moved.error().message());
    return true;
  }

 private:
  // REQUIRES: mu_ is held.
  Result<void, std::string> write_locked(const taql::ExecOptions& options) {
    if (failed_) return Err(*failed_);
    if (!rows_) return ok;
    auto put = rows_->write(scratch_->path(), true, false, options);
    if (!put) {
      failed_ = put.error().message();
      return Err(*failed_);
    }
    rows_.reset();  // the source table is let go
    return ok;
  }

  std::mutex mu_;
  std::shared_ptr<const taql::SelectedRows> rows_;  // none once written
  std::unique_ptr<taql::ScratchDir> scratch_;
  const fs::path path_ = scratch_->path();
  taql::ExecOptions options_;
  const std::uint64_t nrow_;
  const std::optional<std::pair<dev_t, ino_t>> source_;
  std::optional<std::string> failed_;
  std::shared_ptr<WriteData> settled_;
};

struct DeferredSet {
  std::mutex mu;
  std::vector<std::weak_ptr<DeferredResult>> live;
};

DeferredSet& deferred_set() {
  static DeferredSet* s = new DeferredSet();  // lives for the process
  return *s;
}

// The deferred results still alive whose source is the directory `id`.
std::vector<std::shared_ptr<DeferredResult>> deferred_reading(
    const std::optional<std::pair<dev_t, ino_t>>& id) {
  std::vector<std::shared_ptr<DeferredResult>> out;
  DeferredSet& s = deferred_set();
  std::lock_guard<std::mutex> hold(s.mu);
  std::erase_if(s.live, [](const auto& w) { return w.expired(); });
  for (const auto& w : s.live) {
    if (auto d = w.lock(); d && d->reads(id)) out.push_back(std::move(d));
  }
  return out;
}

void before_source_change(int dir_fd) {
  std::optional<std::pair<dev_t, ino_t>> id;
  struct stat st {};
  if (dir_fd >= 0 && ::fstat(dir_fd, &st) == 0) id = std::make_pair(st.st_dev, st.st_ino);
  for (const auto& d : deferred_reading(id)) d->write_for_change();
}

}  // namespace

std::shared_ptr<TableHandle> scratch_table(std::unique_ptr<taql::ScratchDir> scratch) {
  const fs::path dir = scratch->path();
  auto made = [&] {
    py::gil_scoped_release nogil;
    return scratch_backing(std::move(scratch));
  }();
  if (!made) raise(PyErrorKind::Runtime, made.error());
  return std::make_shared<TableHandle>(dir.native(), std::move(made).value(), kNoLock, true);
}

std::shared_ptr<TableHandle> rows_table(taql::RowsResult result, const taql::ExecOptions& options) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { set_before_change(&before_source_change); });
  const std::string name = result.dir->path().native();
  auto d = std::make_shared<DeferredResult>(std::move(result), options);
  {
    DeferredSet& s = deferred_set();
    std::lock_guard<std::mutex> hold(s.mu);
    s.live.push_back(d);
  }
  return std::make_shared<TableHandle>(name, std::move(d), kNoLock);
}

bool copy_deferred(TableHandle& h, const std::string& dest) {
  auto* d = dynamic_cast<DeferredResult*>(h.deferred().get());
  if (!d || dest.empty()) return false;
  const fs::path to = tableutil::clean_absolute(dest);
  std::error_code ec;
  if (to == to.root_path() || !tableutil::free_for_table(dest) || !tableutil::free_for_table(to) ||
      !fs::is_directory(to.parent_path(), ec) ||
      tableutil::within(to, tableutil::clean_absolute(d->dir()))) {
    return false;
  }
  auto copied = d->copy_to(to);
  if (!copied) {
    raise_util_error(tableutil::UtilError::io("cannot copy to " + debug::quote(to.native()) + ": " +
                                              copied.error()));
  }
  return *copied;
}

void write_deferred_results() {
  for (const auto& d : deferred_reading(std::nullopt)) d->write_now();
}

namespace {

// A result table held in memory, written into its scratch directory when
// first used as a table.
class DeferredMemory final : public DeferredTable {
 public:
  DeferredMemory(taql::TaqlTable table, std::unique_ptr<taql::ScratchDir> scratch)
      : table_(std::move(table)), scratch_(std::move(scratch)), nrow_(table_.nrow()) {}

  std::uint64_t nrow() const override { return nrow_; }

  Result<std::shared_ptr<WriteData>, std::string> settle() override {
    std::unique_lock<std::mutex> hold(mu_, std::defer_lock);
    py::gil_scoped_release nogil;
    hold.lock();
    if (settled_) return settled_;
    if (failed_) return Err(*failed_);
    auto put = taql::write_result_table(scratch_->path(), std::move(table_));
    auto made = put ? scratch_backing(std::move(scratch_))
                    : Result<std::shared_ptr<WriteData>, std::string>(
                          Err(std::string(put.error().message())));
    if (!made) {
      failed_ = made.error();
      return Err(std::move(made).error());
    }
    settled_ = std::move(made).value();
    return settled_;
  }

 private:
  std::mutex mu_;
  taql::TaqlTable table_;
  std::unique_ptr<taql::ScratchDir> scratch_;
  const std::uint64_t nrow_;
  std::optional<std::string> failed_;
  std::shared_ptr<WriteData> settled_;
};

}  // namespace

std::shared_ptr<TableHandle> memory_table(taql::MemoryResult result) {
  const std::string name = result.dir->path().native();
  auto d = std::make_shared<DeferredMemory>(std::move(result.table), std::move(result.dir));
  return std::make_shared<TableHandle>(name, std::move(d), kNoLock);
}

std::shared_ptr<TableHandle> taql_result_to_table(taql::TaqlTable t) {
  Result<std::unique_ptr<taql::ScratchDir>, std::string> written =
      [&]() -> Result<std::unique_ptr<taql::ScratchDir>, std::string> {
    py::gil_scoped_release nogil;
    TRY_ASSIGN(std::unique_ptr<taql::ScratchDir> scratch, taql::make_scratch_dir());
    auto put = taql::write_result_table(scratch->path(), std::move(t));
    if (!put) return Err(put.error().message());
    return scratch;
  }();
  if (!written) raise(PyErrorKind::Runtime, written.error());
  return scratch_table(std::move(written).value());
}

}  // namespace tessaryl::python
