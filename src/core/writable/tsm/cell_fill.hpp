// A TiledCellStMan filled flush after flush: what this process knows of the
// header file it wrote last, so that the next growth by rows with cells
// appends their hypercubes (tsm_grow) and the patch that follows writes the
// cells where the growth put them, neither reading the stored hypercubes
// again. Known by the header's stamp: a header changed by anyone since, or
// another file at its path, is not taken for it. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/datafile/file_stamp.hpp"
#include "core/record/data_type.hpp"
#include "core/tsm/cell_header_edit.hpp"

namespace tessaryl::table {
class CellStore;
}

namespace tessaryl::grow {

// What a growth needs of a TiledCellStMan's stored hypercubes.
struct CellCubes {
  std::map<std::uint32_t, bool> numbers;        // tile-file number -> a cube of it holds rows
  std::map<std::uint32_t, std::uint64_t> ends;  // of the cubes' data, by number
  std::optional<std::uint32_t> last_number;     // of the last cube that names a file
  std::set<std::uint32_t> unsized;              // numbers of a cube whose data cannot be sized
};

struct CellHeaderState {
  datafile::FileStamp stamp;  // of the header file described
  std::uint64_t nrow = 0;     // its row count, which is also its hypercube count
  // Its bytes are those TsmHeaderStream writes for its frame and cubes, and
  // end with its hypercubes (written by this process).
  bool canonical = false;
  CellCubes cubes;
  // The rows the last growth gave cells (as written_cell_rows lists them)
  // and where those cells lie.
  std::vector<tsm::CellRows> placed;
  std::vector<tsm::CellSpot> spots;
};

// The state kept for the header file at `path`, when it is still that file
// unchanged.
std::optional<CellHeaderState> cell_header_state(const std::filesystem::path& path);
// Keeps `state` for the header file at `path` (replacing what was kept).
void keep_cell_header_state(const std::filesystem::path& path, CellHeaderState state);
// The spots of the cells of `rows` when the last growth of the header at
// `path`, unchanged since, placed just these rows; taken (not kept further).
std::optional<std::vector<tsm::CellSpot>> take_placed_spots(const std::filesystem::path& path,
                                                            std::span<const tsm::CellRows> rows);

// Off: nothing is kept or looked up, and every growth and patch takes the
// route that reads the whole header (for tests comparing the two).
void set_cell_fill_enabled(bool on);
bool cell_fill_enabled();

// The dirty cells of rows [from, to) of `cells` in row order, as runs of one
// file-order shape, as the streamed cell patch lists them; none when one of
// them is not an array the tiles take.
std::optional<std::vector<tsm::CellRows>> written_cell_rows(const table::CellStore& cells,
                                                            record::DataType type,
                                                            bool big_endian, std::uint64_t from,
                                                            std::uint64_t to);

}  // namespace tessaryl::grow
