// Opening and creating tables: the factory `tables.table`, the road it takes
// (create, writable open sharing the directory's backing, read-only open) and
// the conversion of path-like arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/record/value.hpp"
#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// The text of a str, or of the str an object's __fspath__ returns; TypeError
// "expected a str or os.PathLike" otherwise.
std::string path_string(pybind11::handle value);

// The lock options of a `lockoptions` argument (None, a str or a dict).
lockfile::LockOptions parse_lock_options(pybind11::handle value);

// Opens or creates the table `name` (no leading "Table: "); `desc_dict` is a
// descriptor dict when the table is to be created. A table is created where
// nothing or an empty directory is, or in place of a table, which it
// replaces whole (nothing of the old table is read into it); anything else at
// the path is refused ("cannot create {dir}: the path exists and is not a
// table ..."). Takes no interpreter lock: call it with the lock released. The
// error is the text of a RuntimeError.
Result<std::shared_ptr<TableHandle>, std::string> open_or_create(
    const std::string& name, std::optional<record::TableRecord> desc_dict, std::uint64_t nrow,
    bool writable, const lockfile::LockOptions& options);

// The factory's body after its argument checks: converts the description,
// releases the interpreter lock around open_or_create, and raises its error.
std::shared_ptr<TableHandle> open_table(pybind11::handle name, pybind11::handle tabledesc,
                                        std::int64_t nrow, bool readonly,
                                        pybind11::handle lockoptions);

// Adds the factory `table` to the tables submodule.
void add_table_factory(pybind11::module_& tables);

}  // namespace tessaryl::python
