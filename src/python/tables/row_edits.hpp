// Adding and removing rows of a table opened for writing: both change only
// the handle's shared writable backing, which is marked dirty; a flush
// point writes the new row count and the renumbered rows out.
#pragma once

#include <span>
#include <string_view>

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// addrows and removerows.
void add_row_edit_methods(TableClass& cls);

// Raises RuntimeError, "{what}: column ...", when an edit that may make the
// next flush rewrite the table whole would meet stored values of an
// IncrementalStMan that the rewrite cannot carry (table::uncarriable_column),
// the table then holding its columns and `added`.
// REQUIRES: the backing's lock is held.
void refuse_uncarriable_rewrite(WriteData& w, std::string_view what,
                                std::span<const tabledesc::ColumnDesc> added = {});

}  // namespace tessaryl::python
