// The in-place route of a flush, one file per storage-manager family: the
// dirty cells of a data manager are written into that manager's existing
// files, or the manager is left for a rebuild from the stored values with the
// edits applied. These are the pieces the families share.
//
// Every manager is checked whole before anything of it is written: a cell
// that cannot be patched (or a patch that would leave its bucket or tile
// file) decides a rebuild while nothing is on disk yet. Cells are walked in
// row order straight from the pending stores, twice (check, then write),
// rather than queued as one byte list per cell. Slices of runs (whole-column
// writes) already in the column's element type are copied into buckets and
// tile chunks straight from the run's elements; everything else is encoded
// cell by cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/record/value.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/cell_store.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::table {
class WritableTable;
struct ProvenFiles;
}

namespace tessaryl::table::patch {

// Writes go out in pieces of at most this many bytes, and at most about this
// many bytes of encoded cells are held at once.
inline constexpr std::uint64_t kChunkBytes = std::uint64_t{8} << 20;

// What handling one manager came to.
enum class Outcome { Done, Rebuild };
using Step = Result<Outcome, WriteTableError>;

Err<WriteTableError> fail(std::string_view text);

// A data manager as the in-memory columns see it.
struct Manager {
  std::uint32_t seq = 0;
  std::vector<std::size_t> columns;  // in-memory column indices, in order
};

// The stored sequence number of the manager of `column`.
std::uint32_t column_seq(const TableDat& stored, std::size_t column);

// The column's position inside its manager: earlier stored columns with the
// same sequence number.
std::size_t position_in_manager(const TableDat& stored, std::size_t column);

// Whether the stored description lays the column out otherwise than the one
// in memory; the stored cells then cannot be trusted to fit the edits.
bool layout_differs(const TableDat& stored, const tabledesc::ColumnDesc& mem, std::size_t column);

// Whether array data of kind `k` holds elements of a column of type `t`
// (Char elements are held as UChar).
bool kind_fits(record::DataType t, record::ArrayKind k);

Result<void, WriteTableError> read_exact(int fd, const std::filesystem::path& path,
                                         std::uint64_t offset, std::span<std::byte> out);
Result<void, WriteTableError> write_exact(int fd, const std::filesystem::path& path,
                                          std::uint64_t offset, std::span<const std::byte> bytes);
Result<UniqueFd, WriteTableError> open_rw(const std::filesystem::path& path);

// Hands `ranges` [start, end) of the open file, in the order they are about
// to be written, to the flush's journal, which saves their old bytes on a
// thread of its own while they are written (Journal::save_ahead); with
// `period`, parts holding it from `period_at` on are noted as it. Nothing
// without a journal, or for a file written anew (unjournalled).
Result<void, WriteTableError> save_ahead(
    int fd, const std::filesystem::path& path,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges,
    std::span<const std::byte> period = {}, std::uint64_t period_at = 0);

// write_exact of a long range under a journal: the range is saved ahead as a
// whole and written in pieces, each as soon as the journal holds its old
// bytes, so that saving and writing overlap.
Result<void, WriteTableError> write_ahead(int fd, const std::filesystem::path& path,
                                          std::uint64_t offset, std::span<const std::byte> bytes);

void put_bit(std::span<std::byte> bytes, std::uint64_t bit, bool on);

// Sets bits at .. at + n - 1 of `out` to elements from .. from + n - 1 of
// `bits`, leaving the other bits.
void store_bits(const std::vector<bool>& bits, std::uint64_t from, std::uint64_t n,
                std::span<std::byte> out, std::uint64_t at);

// Writes bytes [lo, hi) of the file form of the elements of `data` from
// element `from` on: each number (each part of a complex pair) in the file's
// byte order. Pieces may start and end inside an element. Bool and String
// data write nothing.
void store_elements(const record::ArrayData& data, std::uint64_t from, bool big_endian,
                    std::uint64_t lo, std::uint64_t hi, std::byte* out);

// The bytes of element `i` of `data` on, for numbers of a kind other than
// Bool and String (which lie back to back in memory); null for those two.
const std::byte* element_bytes(const record::ArrayData& data, std::uint64_t i);

// Elements per cell of a run slice: the shape's product, 1 for scalar cells;
// none when it overflows.
std::optional<std::uint64_t> slice_cell_elements(const CellStore::RunSlice& s);

// The in-place patch of each family. `proven`: the manager's files as a
// layout proof parsed them, still current (column_region), taken instead
// of parsing the files again.
Step patch_ssm(WritableTable& t, const TableDat& stored, const columnset::DataManager& dm,
               const Manager& m, const ProvenFiles* proven = nullptr);
Step patch_ism(WritableTable& t, const TableDat& stored, const Manager& m);
Step patch_tsm(WritableTable& t, const TableDat& stored, const Manager& m,
               const ProvenFiles* proven = nullptr);

// The rebuild of an IncrementalStMan manager straight from its stored cells
// and its pending runs, written out a few buckets at a time, as the
// rebuild from one value per cell would write it: true when done, false
// (nothing written) when it is left to that rebuild (a column laid out
// otherwise than stored, a file that does not open or does not hold every
// row, a cell that does not encode, a big-endian table). Array and String
// columns, which are not decoded, are carried as stored.
Result<bool, WriteTableError> rebuild_ism(const WritableTable& t, const TableDat& stored,
                                          const Manager& m);

}  // namespace tessaryl::table::patch
