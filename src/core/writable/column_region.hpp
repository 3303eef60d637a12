// column_region: where every cell of a column lies as one stretch of one data
// file, row after row, in this machine's byte order: the cell of row r at
// offset + r * cell_bytes. A whole-column write can then be laid into a new
// file exactly as the data file holds it (ColumnImage), and a flush takes
// that file as the data file instead of copying it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datafile/file_stamp.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::table {

class WritableTable;

// The data files of manager `seq` in `dir` that a flush writing all its rows
// rewrites: "table.f{seq}" and "table.f{seq}i" where they exist, or for a
// tiled manager (`tiled`) its tile files "table.f{seq}_TSM{k}".
std::vector<std::filesystem::path> manager_data_files(const std::filesystem::path& dir,
                                                      std::uint32_t seq, bool tiled);

// The files of one data manager as a layout proof parsed them: the stamps of
// every file of the manager (with a tiled manager's header file), the same
// before and after parsing, and the parse. While current(), the files at
// those paths are the ones parsed and unchanged since, and a flush takes the
// parse instead of parsing them again.
struct ProvenFiles {
  std::filesystem::path dir;
  std::uint32_t seq = 0;
  bool tiled = false;
  std::vector<std::pair<std::filesystem::path, datafile::FileStamp>> stamps;
  std::optional<ssm::StandardStManFile> ssm;
  std::optional<tsm::TsmFile> tsm;

  bool current() const;
};

struct ColumnRegion {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t cell_bytes = 0;
  std::shared_ptr<const ProvenFiles> proven;  // what the layout was found in
};

// The region of column `column` of the table in `dir` as `dat` describes
// it, for the `nrow` rows its files hold: a numeric column (not Bool, not
// String) of fixed cell size that is the only column of its StandardStMan
// or tiled manager, stored little-endian on a little-endian machine, whose
// cells lie back to back (StandardStMan buckets that hold nothing but the
// column's cells, in row order; one hypercube whose tiles hold whole cells,
// rows in order). None for any other column, or when the files cannot be
// read or change while they are read. Proves the layout from the files'
// structure, not from samples.
std::optional<ColumnRegion> column_region(const std::filesystem::path& dir, const TableDat& dat,
                                          std::size_t column, std::uint64_t nrow);

// column_region of the column named `name` of `t` as the table.dat in its
// directory now describes it, for the table's rows; none when it cannot be
// read or has no such column, and none for files this process made with
// their rows and has not written since (datafile::made_unwritten), which a
// flush fills in place.
std::optional<ColumnRegion> column_region_named(const WritableTable& t, std::string_view name);

}  // namespace tessaryl::table
