// Columns of a stored IncrementalStMan that this module does not decode
// (array and String columns): what a rewrite of the table carries over of
// them, their stored bytes row by row, so that their values stay as they
// were. Rows removed since the table was read are left out; rows beyond the
// stored ones repeat the last stored value, as new rows of an
// IncrementalStMan do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/ism/build_ism.hpp"

namespace tessaryl::table {

// Whether column `column` of the stored table is held by an IncrementalStMan
// that does not decode it.
bool carried_ism_column(const TableDat& stored, std::size_t column);

// The position of the stored table's column named `name` when it is one of
// those; none otherwise.
std::optional<std::size_t> carried_ism_column(const TableDat& stored, std::string_view name);

// Binds each column of `desc` that the stored table keeps undecoded in an
// IncrementalStMan to a manager of that type and of that manager's name, as
// a whole rewrite assigns managers by the description: the values then stay
// in an IncrementalStMan, whatever manager the description named (other
// writers leave descriptions naming another manager than the one they use).
void bind_carried_columns(const TableDat& stored, tabledesc::TableDesc& desc);

// Whether the stored table keeps undecoded IncrementalStMan values and a
// whole rewrite of it holding `columns` (whose managers' types they name)
// can keep its byte order for them: every manager's writer writes in it.
bool carries_big_endian(const TableDat& stored, std::span<const tabledesc::ColumnDesc> columns);

// The first column of the stored table whose undecoded values a rewrite of
// the whole table, holding `columns`, could not carry: tables are rewritten
// little-endian, unless carries_big_endian, and the stored bytes of a
// big-endian table cannot be brought into that order without decoding them.
// None when every such column can be carried.
std::optional<std::string> uncarriable_column(const TableDat& stored,
                                              std::span<const tabledesc::ColumnDesc> columns);

// The carried values of column `column` of the table in `dir` (its table.dat
// parsed as `stored`, `stored_nrow` rows) for a table of `nrow` rows made of
// the stored rows but those in `removed` (stored numbering, ascending),
// then new rows. The values are read from the data file as mapped now and
// stay valid while the result lives.
// REQUIRES: carried_ism_column(stored, column).
// Errors: the file's errors as text, and "column {}: no stored value for new
// rows to repeat" when rows are added to a column that stores none.
Result<std::shared_ptr<const CarriedIsmColumn>, std::string> carry_ism_column(
    const std::filesystem::path& dir, const TableDat& stored, std::size_t column,
    std::uint64_t stored_nrow, std::span<const std::uint64_t> removed, std::uint64_t nrow);

}  // namespace tessaryl::table
