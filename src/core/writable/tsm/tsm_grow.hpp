// In-place growth of a tiled column (TiledColumnStMan, TiledShapeStMan,
// TiledCellStMan) by appended rows: lengthens the tile files with zero bytes,
// then replaces the header file atomically. A column in this system's own
// layout whose new rows all get cells is grown in that layout; any other
// keeps its hypercubes as they are: a column without a fixed shape gives its
// new rows no hypercube (they hold no array until written, as other writers
// leave them), and one with a fixed shape extends a hypercube of that shape
// (or adds one) for them. When even that cannot be done the answer is false
// and the caller rewrites the manager's files. Stateless; the caller
// serialises writers of one table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/tsm/cell_header_edit.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::grow {

// Grows data manager `seq` of the table in `dir` from `old_nrow` to
// `new_nrow` rows. `dm_type` is the manager's type as the column set records
// it, `col` the column's description; `proposed_shape` (file order) is used
// when the column has no rows yet and its description has no fixed shape;
// `new_rows_written`: every new row gets a cell in this flush. A
// TiledCellStMan without a fixed shape gives the rows of `cells` (new rows
// in order, each run of one file-order shape) their cells' hypercubes, as
// the cell patch that follows would give them (cell_fill.hpp); else its new
// rows hold no array.
//
// Answers true when grown (or, with `check_only`, when it can be grown and
// nothing was written), false when the column cannot be grown in place (the
// files are untouched), or an error text: the layout or header refused
// (checked in check-only mode too, so that a check that passes is not
// followed by a refusal) or "{path}: {system text}".
//
// Ordering: the tile file is lengthened and synced before the header that
// counts the new rows replaces the old one (synced, by rename), so a failure
// or crash in between leaves the old header over a longer tile file, which
// reads as before. New cells read as zeros (false for Bool). A
// TiledCellStMan header that holds the bytes the header writer gives it
// (this process wrote it last, or a full read found so) is grown in place
// instead, in a flush with a journal: the new rows' hypercubes appended and
// the frame written over, both journalled and not synced, as the flush's
// other patches; the whole header is neither read nor written again.
Result<bool, std::string> tsm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, std::string_view dm_type,
                                   const tabledesc::ColumnDesc& col, std::uint64_t old_nrow,
                                   std::uint64_t new_nrow,
                                   const std::optional<std::vector<std::int64_t>>& proposed_shape,
                                   bool check_only, bool new_rows_written = true,
                                   std::span<const tsm::CellRows> cells = {});

// Writes header bytes `header` of manager `seq`: the tile files it needs
// longer (`tile_lengths`, by number) are lengthened (created when missing;
// emptied first with `reset`) and synced first, then the header is replaced
// atomically, both through the calling thread's journal when it has one.
// Errors: "{path}: {system text}".
Result<void, std::string> tsm_write_edit(const std::filesystem::path& dir, std::uint32_t seq,
                                         std::span<const std::byte> header,
                                         const std::map<std::uint32_t, std::uint64_t>& tile_lengths,
                                         bool reset = false);
// The same with the header written by `header` into the new file.
Result<void, std::string> tsm_write_edit(const std::filesystem::path& dir, std::uint32_t seq,
                                         const datafile::WriteContent& header,
                                         const std::map<std::uint32_t, std::uint64_t>& tile_lengths,
                                         bool reset = false);

}  // namespace tessaryl::grow
