#include "python/taql/result_tables.hpp"

#include "core/taql/result_table.hpp"
#include "core/taql/scratch.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {
constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};
}  // namespace

std::shared_ptr<TableHandle> scratch_table(std::unique_ptr<taql::ScratchDir> scratch) {
  Result<std::shared_ptr<TableHandle>, std::string> made =
      [&]() -> Result<std::shared_ptr<TableHandle>, std::string> {
    py::gil_scoped_release nogil;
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
    return std::make_shared<TableHandle>(dir.native(), backing, kNoLock, true);
  }();
  if (!made) raise(PyErrorKind::Runtime, made.error());
  return std::move(made).value();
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
