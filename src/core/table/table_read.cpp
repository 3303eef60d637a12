// The reads of an open Table: resolving a column to its data manager, cells,
// runs of cells through the storage managers' column readers, slices, and the
// direct-fill helpers.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/checked.hpp"
#include "core/ism/column_reader.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::table {

using record::ArrayValue;
using record::DataType;
using record::RecordValue;

namespace {

// Rows per call of a column reader in getcol: bounds what a reader reserves
// up front from a count that a file or the caller claims.
constexpr std::uint64_t kRowsPerChunk = std::uint64_t{1} << 14;
// getcol of this many rows or more gives back the data files' resident pages.
constexpr std::uint64_t kDropPagesRows = 512;

// Linear search for the first pair with this sequence number. The result points into `files`, so
// it holds only while that container stays unchanged.
template <class Files>
const auto* find_file(const Files& files, std::uint32_t seq) {
  for (const auto& [s, f] : files)
    if (s == seq) return &f;
  // The cast gives both returns the same deduced type. front() stands inside decltype and is not
  // evaluated, so an empty container is fine here.
  return static_cast<decltype(&files.front().second)>(nullptr);
}

// madvise(MADV_DONTNEED) over the pages of a mapping that starts at a page
// boundary; errors ignored.
void drop_mapped(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: 5,000 bytes with pages of 4,096 give 8,192.
  const std::size_t len = (bytes.size() + page - 1) / page * page;
  ::madvise(const_cast<std::byte*>(bytes.data()), len, MADV_DONTNEED);
}

// The type name of the column's manager: the first data manager with its
// sequence number, else the type its description names.
std::string_view manager_type(const TableDat& dat, std::size_t column) {
  if (const auto* dm = dat.column_set.data_manager_of(column)) return dm->type_name;
  return dat.desc.columns[column].dm_type;
}

// Appends the elements of `src` at the positions of a strided walk.
template <class V>
V pick(const V& src, const std::vector<std::uint64_t>& positions) {
  V out;
  out.reserve(positions.size());
  for (std::uint64_t p : positions) out.push_back(src[p]);
  return out;
}

// Rows an index of a StandardStMan covers: through the last row of its last
// entry (entries ascend in every valid file).
std::uint64_t ssm_rows_covered(const ssm::SsmIndex& ix) {
  // An entry counts only when it has both a last row and a bucket: last rows 99, 199, 299 with two
  // buckets cover 200 rows.
  const std::size_t k = std::min(ix.last_rows.size(), ix.bucket_numbers.size());
  if (k == 0) return 0;
  // A last row at the top of the range would wrap to 0 rows covered; the count stays at the
  // maximum instead.
  return checked_add(ix.last_rows[k - 1], 1).value_or(std::numeric_limits<std::uint64_t>::max());
}

// Rows an IncrementalStMan index covers: up to the start of the first entry
// without a bucket, or the row count that ends the starts.
std::uint64_t ism_rows_covered(const ism::IsmIndex& ix) {
  if (ix.row_starts.size() < 2 || ix.bucket_numbers.empty()) return 0;
  // There is one start more than there are buckets in a full index: starts 0, 100, 250 with two
  // buckets cover 250 rows, with one bucket only 100.
  return ix.row_starts[std::min(ix.row_starts.size() - 1, ix.bucket_numbers.size())];
}

// Elements of one cell of the column as the direct fill sizes it.
std::uint64_t fixed_cell_elements(const tabledesc::ColumnDesc& desc) {
  // An array without a described shape gives 0, which passes the size comparisons below. A product
  // that cannot be formed gives the largest count, so that those comparisons refuse it.
  if (!desc.kind.is_array()) return 1;
  if (!desc.shape) return 0;
  return checked_product<std::int64_t>(*desc.shape)
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

// A description's shape as cells read come back: slowest axis first.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  // The description keeps the fastest axis first, so a shape of 4, 64 is printed as "[64, 4]".
  return fmt::format("[{}]", fmt::join(shape.rbegin(), shape.rend(), ", "));
}

// Checks rows start up to but not including end in steps: the column's entries in the blob, the
// rows its index covers, the room its cells need in the data file and, for arrays held by
// reference, the size of one cell in the array file. These are bounds taken from file sizes;
// passing them does not prove that each cell can be read.
Result<void, TableReadError> check_ssm_extent(const ColumnSource::Standard& s,
                                              const tabledesc::ColumnDesc& desc,
                                              std::uint64_t start, std::uint64_t end) {
  const columnset::StandardStMan& blob = *s.blob;
  const ssm::StandardStManFile& file = *s.file;
  // Both lists are checked with the 64-bit index before it is narrowed below, since a wrapped
  // index could name another column.
  if (s.index >= blob.column_index.size())
    return Err(ssm::SsmError::index_not_found(s.index, blob.column_index.size()));
  if (s.index >= blob.column_offsets.size())
    return Err(ssm::SsmError::index_not_found(s.index, blob.column_offsets.size()));
  const auto column = static_cast<std::uint32_t>(s.index);
  const std::uint32_t index_nr = blob.column_index[column];
  if (index_nr >= file.indexes().size())
    return Err(ssm::SsmError::index_not_found(index_nr, file.indexes().size()));
  const std::uint64_t covered = ssm_rows_covered(file.indexes()[index_nr]);
  // The error names the first row that is missing: rows 150 to 249 with 200 covered report row
  // 200, while a run starting at 300 reports 300.
  if (end > covered) return Err(ssm::SsmError::row_not_covered(std::max(start, covered)));

  // Each row has a cell of its own in the data buckets: inline cells take
  // their whole size there, referenced arrays an 8-byte reference.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const bool array = desc.kind.is_array();
  // The description alone does not settle this: a direct array may still lie outside the buckets,
  // so the file is asked as well.
  const bool by_reference =
      array && !(ssm::is_direct_array(desc) && file.direct_cells_inline(blob, column, desc));
  std::uint64_t cell_bits = 64;
  if (!array) {
    cell_bits = desc.data_type == record::DataType::Bool
                    ? 1
                    : 8 * std::uint64_t{ssm::scalar_cell_bytes(desc.data_type, desc.maxlen)};
  } else if (!by_reference) {
    cell_bits = ssm::direct_cell_bits(desc);
    if (cell_bits == 0) cell_bits = kMax;  // the bit count overflowed
  }
  const std::uint64_t size = file.data().size();
  // The header area holds no cells and is taken off first; the inner min keeps the subtraction
  // from wrapping when the file is shorter than the header.
  const std::uint64_t have = checked_mul(size - std::min(size, ssm::kHeaderArea), 8).value_or(kMax);
  const auto need = checked_mul(end - start, cell_bits);
  // An overflowing product counts as too much. For example, 1,000 referenced cells need 64,000
  // bits, so at least 8,000 bytes must follow the header area.
  if (!need || *need > have) {
    // Packed Bool cells may not fill whole bytes, so a cell of 12 bits is reported in bits and one
    // of 16 as 2 bytes.
    const std::string size_text = cell_bits % 8 == 0 ? fmt::format("{} bytes", cell_bits / 8)
                                                     : fmt::format("{} bits", cell_bits);
    const std::string cells =
        array && desc.shape
            ? fmt::format("cells of shape {} ({} each)", shape_text(*desc.shape), size_text)
            : fmt::format("cells of {}", size_text);
    return Err(TableReadError::beyond_data(
        desc.name, fmt::format("{} rows of {} do not fit the {} bytes of table.f{}", end - start,
                               cells, size, file.seq())));
  }
  if (!by_reference) return ok;

  // A referenced cell's elements lie in one record of the array index file.
  if (!file.has_array_file())
    return Err(ssm::SsmError::missing_array_file(desc.name, file.array_file_name()));
  const std::uint64_t nelem = fixed_cell_elements(desc);
  // Bool elements take one bit each, rounded up to bytes: 10 elements take 1 + 1 = 2. Adding 7
  // before dividing would wrap for the saturated element count.
  const std::uint64_t bytes =
      desc.data_type == record::DataType::Bool
          ? nelem / 8 + (nelem % 8 != 0)
          : checked_mul(nelem, ssm::element_size(desc.data_type)).value_or(kMax);
  // Measures a single cell, not the run of rows. Without a described shape the element count is 0
  // and nothing is refused here.
  if (bytes > file.array_file().size())
    return Err(TableReadError::beyond_data(
        desc.name, fmt::format("a cell of shape {} takes {} bytes, more than the {} bytes of {}",
                               desc.shape ? shape_text(*desc.shape) : "[]", bytes,
                               file.array_file().size(), file.array_file_name())));
  return ok;
}

}  // namespace

// Tests whether the column's files can hold `count` rows from `start` before a direct fill.
// `shape`, when given, stands in for the description's shape and uses its axis order, as
// raw_fill_shape returns it. A count of 0 succeeds before the column is even looked up.
Result<void, TableReadError> Table::check_raw_extent(
    std::size_t column, std::uint64_t start, std::uint64_t count,
    const std::optional<std::vector<std::int64_t>>& shape) const {
  if (count == 0) return ok;
  const auto guard = read_guard();
  TRY_ASSIGN(ColumnSource source, column_source(column));
  tabledesc::ColumnDesc shaped;
  if (shape) {
    // The shape is replaced in a copy, because the description in files_ is shared with other
    // readers.
    shaped = files_.dat.desc.columns[column];
    shaped.shape = *shape;
  }
  const tabledesc::ColumnDesc& desc = shape ? shaped : files_.dat.desc.columns[column];
  // A wrapped sum would look like a small end and slip through the row checks; the maximum makes
  // them refuse it.
  const std::uint64_t end =
      checked_add(start, count).value_or(std::numeric_limits<std::uint64_t>::max());
  if (const auto* s = std::get_if<ColumnSource::Standard>(&source.where))
    return check_ssm_extent(*s, desc, start, end);
  if (const auto* s = std::get_if<ColumnSource::Incremental>(&source.where)) {
    // Runs of equal values are stored once: the index, not the file size,
    // bounds the rows.
    const std::uint64_t covered = ism_rows_covered(s->file->index());
    if (end > covered) return Err(ism::IsmError::row_not_covered(std::max(start, covered)));
    return ok;
  }
  // Tiled is the one alternative left here; std::get throws if the source ever holds another.
  const tsm::TsmFile& file = *std::get<ColumnSource::Tiled>(source.where).file;
  const std::uint64_t nrow = file.header().nrow;
  // As in the other branches, the error carries the first row of the run that lies outside.
  if (end > nrow) return Err(tsm::TsmError::row_outside(std::max(start, nrow), nrow));
  const std::uint64_t nelem = fixed_cell_elements(desc);
  // The cell size is compared only when both a shape and a largest cell are known; otherwise the
  // row check above is the sole limit.
  if (desc.shape && file.largest_cell() && nelem > *file.largest_cell())
    return Err(TableReadError::beyond_data(
        desc.name,
        fmt::format("a cell of shape {} has {} elements, more than the largest cell of its "
                    "hypercubes ({})",
                    shape_text(*desc.shape), nelem, *file.largest_cell())));
  return ok;
}

// For an array column without a fixed shape, finds the shape of the cell at `start`, fastest axis
// first, for a direct fill to use. Only that one cell is looked at, so the result says nothing
// about the shapes of later rows. An empty result means that no shape can be offered, whether
// through a read failure, an unsuitable type or a row without an array.
std::optional<std::vector<std::int64_t>> Table::raw_fill_shape(std::size_t column,
                                                               std::uint64_t start) const {
  const TableDat& dat = files_.dat;
  if (column >= dat.desc.columns.size() || start >= nrow()) return std::nullopt;
  const tabledesc::ColumnDesc& desc = dat.desc.columns[column];
  if (!desc.kind.is_array() || fixed_cell_shape(desc)) return std::nullopt;
  switch (desc.data_type) {
    case DataType::Bool:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64:
    case DataType::Float:
    case DataType::Double:
    case DataType::Complex:
    case DataType::DComplex:
      break;
    default:
      return std::nullopt;
  }
  const auto guard = read_guard();
  auto source = column_source(column);
  if (!source) return std::nullopt;
  if (const auto* s = std::get_if<ColumnSource::Standard>(&source->where)) {
    // Bool arrays are bit-packed in the array file; the fill copies bytes.
    if (desc.data_type == DataType::Bool || s->index >= s->blob->column_index.size() ||
        s->index >= s->blob->column_offsets.size())
      return std::nullopt;
    // The index was compared with both lists above, so the two lookups that follow stay in range.
    const auto column_nr = static_cast<std::uint32_t>(s->index);
    // The 8 bytes of the cell in the bucket are the reference into the array file, stored in the
    // file's own byte order. A reference of 0 leads to no array, so it must be caught before the
    // region is looked up.
    const auto cell = s->file->cell_bytes(s->blob->column_index[column_nr],
                                          s->blob->column_offsets[column_nr], start, 8);
    if (!cell ||
        objstream::load<std::int64_t>(cell->bytes.data(), !s->file->big_endian()) == 0)
      return std::nullopt;
    const auto region = s->file->array_cell_region(*s->blob, column_nr, desc, start);
    if (!region || region->shape.empty()) return std::nullopt;
    // The region lists the slowest axis first; reading it backwards gives the description's order,
    // so 64, 4 becomes 4, 64.
    return std::vector<std::int64_t>(region->shape.rbegin(), region->shape.rend());
  }
  if (const auto* t = std::get_if<ColumnSource::Tiled>(&source->where)) {
    // There are two ways to have no place: the lookup fails, or it succeeds but finds no cell for
    // this row.
    const auto placed = t->file->cell_place(desc.data_type, start);
    if (!placed || !*placed) return std::nullopt;
    const tsm::TsmCube& cube = t->file->header().cubes[(*placed)->cube()];
    const std::size_t n = t->file->cell_axes(cube);
    // The cell's axes lead the cube's shape and the rest spread the rows: a cube of 4, 64, 1000
    // with two cell axes has cells of 4, 64.
    std::vector<std::int64_t> shape(cube.cube_shape.begin(), cube.cube_shape.begin() + n);
    // A cell of no axes is a scalar to NumPy; cells whose extents a reader
    // refuses are left to it.
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t e) {
          return e < 0 || e > std::numeric_limits<std::uint32_t>::max();
        }))
      return std::nullopt;
    return shape;
  }
  // Only incremental columns get here; raw_column_supported refuses their arrays too.
  return std::nullopt;
}

// Turns a column position into its open data file and, for StandardStMan, its parsed blob. It
// takes no lock itself: callers take read_guard first and keep it while they use the result, which
// points into files_. The file is matched by the sequence number in the column's binding.
Result<ColumnSource, TableReadError> Table::column_source(std::size_t column) const {
  const TableDat& dat = files_.dat;
  // Callers pass valid positions; a bad one is refused rather than read.
  if (column >= dat.desc.columns.size())
    return Err(TableReadError::no_such_column(std::to_string(column)));
  const std::string& name = dat.desc.columns[column].name;
  // The description and the column set are separate lists, so a described column may have no
  // binding.
  if (column >= dat.column_set.columns.size())
    return Err(TableReadError::not_readable(name, "no spec"));
  const std::uint32_t seq = dat.column_set.columns[column].seq;
  // This is the column's place within its manager, not within the table; the manager's own
  // per-column lists are indexed with it.
  const std::uint64_t index = dat.column_set.index_in_data_manager(column).value_or(0);
  const columnset::DataManager* dm = dat.column_set.data_manager(seq);
  const std::string_view type = manager_type(dat, column);
  if (type == "StandardStMan") {
    const auto* file = find_file(files_.ssm, seq);
    if (file == nullptr) return Err(TableReadError::not_readable(name, "StandardStMan"));
    const columnset::StandardStMan* blob = dm ? dm->standard_stman() : nullptr;
    if (blob == nullptr) return Err(TableReadError::not_readable(name, "no spec"));
    return ColumnSource{ColumnSource::Standard{index, file, blob}};
  }
  if (type == "IncrementalStMan") {
    const auto* file = find_file(files_.ism, seq);
    if (file == nullptr) return Err(TableReadError::not_readable(name, "IncrementalStMan"));
    return ColumnSource{ColumnSource::Incremental{index, file}};
  }
  if (tsm::is_tiled_type(type)) {
    const auto* file = find_file(files_.tsm, seq);
    if (file == nullptr) return Err(TableReadError::not_readable(name, "tiled storage manager"));
    // No index is passed on: the tiled reader is made from the file and the description alone.
    return ColumnSource{ColumnSource::Tiled{file}};
  }
  return Err(TableReadError::not_readable(name, type));
}

// Reads one cell from a resolved source; the caller must hold the read guard. A new column reader
// is made on each call, which is why getcol makes one reader itself and uses it for the whole run.
Result<RecordValue, TableReadError> Table::read_cell_from(const ColumnSource& source,
                                                          const tabledesc::ColumnDesc& desc,
                                                          std::uint64_t row) {
  if (const auto* s = std::get_if<ColumnSource::Standard>(&source.where)) {
    // The column set's binding decides the manager; the type the description
    // names is only the writer's default and is not checked here.
    if (s->index > std::numeric_limits<std::uint32_t>::max())
      return Err(ssm::SsmError::index_not_found(s->index, s->blob->column_index.size()));
    TRY_ASSIGN(auto reader, ssm::SsmColumnReader::make(*s->file, *s->blob,
                                                       static_cast<std::uint32_t>(s->index), desc));
    TRY_ASSIGN(RecordValue v, reader.read_cell(row));
    return v;
  }
  if (const auto* s = std::get_if<ColumnSource::Incremental>(&source.where)) {
    // Without this test an index of 4,294,967,296 would be narrowed to 0 and the cells of another
    // column returned.
    if (s->index > std::numeric_limits<std::uint32_t>::max())
      return Err(ism::IsmError::no_data(s->index, row));
    TRY_ASSIGN(auto reader,
               ism::IsmColumnReader::make(*s->file, desc, static_cast<std::uint32_t>(s->index)));
    TRY_ASSIGN(RecordValue v, reader.cell(row));
    return v;
  }
  const auto& t = std::get<ColumnSource::Tiled>(source.where);
  TRY_ASSIGN(RecordValue v, tsm::TsmColumnReader(*t.file, desc).read_cell(row));
  return v;
}

Result<RecordValue, TableReadError> Table::getcell(std::size_t column, std::uint64_t row) const {
  const auto guard = read_guard();
  TRY_ASSIGN(ColumnSource source, column_source(column));
  return read_cell_from(source, files_.dat.desc.columns[column], row);
}

// Gives the cells in the description's column order. The first column that cannot be resolved or
// read fails the whole row, so no partial row is returned.
Result<std::vector<RecordValue>, TableReadError> Table::getrow(std::uint64_t row) const {
  const auto guard = read_guard();
  const auto& columns = files_.dat.desc.columns;
  std::vector<RecordValue> out;
  out.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    TRY_ASSIGN(ColumnSource source, column_source(c));
    TRY_ASSIGN(RecordValue cell, read_cell_from(source, columns[c], row));
    out.push_back(std::move(cell));
  }
  return out;
}

// Reads a run of rows through one column reader, chunk by chunk, under a single guard. `count` is
// not cut to the table's row count, and an error in a chunk discards the rows already read.
Result<std::vector<RecordValue>, TableReadError> Table::getcol(std::size_t column,
                                                               std::uint64_t start,
                                                               std::uint64_t count) const {
  const auto guard = read_guard();
  TRY_ASSIGN(ColumnSource source, column_source(column));
  const tabledesc::ColumnDesc& desc = files_.dat.desc.columns[column];
  // Keeps start + count within 64 bits: a start 5 below the maximum with a count of 10 is cut to 5
  // rows.
  count = std::min(count, std::numeric_limits<std::uint64_t>::max() - start);
  // Placed after the lookup, so a bad column is an error even when no rows are asked for.
  if (count == 0) return std::vector<RecordValue>{};

  std::vector<RecordValue> out;
  out.reserve(std::min(count, kRowsPerChunk));
  // Reads count rows chunk by chunk through `read(first, n)`.
  auto by_chunks = [&](auto&& read) -> Result<void, TableReadError> {
    for (std::uint64_t done = 0; done < count;) {
      // 40,000 rows are read as 16,384, 16,384 and 7,232.
      const std::uint64_t n = std::min(kRowsPerChunk, count - done);
      TRY_ASSIGN(std::vector<RecordValue> part, read(start + done, n));
      std::move(part.begin(), part.end(), std::back_inserter(out));
      done += n;
    }
    return ok;
  };

  if (const auto* s = std::get_if<ColumnSource::Standard>(&source.where)) {
    if (s->index > std::numeric_limits<std::uint32_t>::max())
      return Err(ssm::SsmError::index_not_found(s->index, s->blob->column_index.size()));
    // Made once, outside the chunk loop, so that the chunks share one reader.
    TRY_ASSIGN(auto reader, ssm::SsmColumnReader::make(*s->file, *s->blob,
                                                       static_cast<std::uint32_t>(s->index), desc));
    TRY(by_chunks([&](std::uint64_t first,
                      std::uint64_t n) -> Result<std::vector<RecordValue>, TableReadError> {
      TRY_ASSIGN(auto part, reader.read_cells(first, n));
      return part;
    }));
  } else if (const auto* s = std::get_if<ColumnSource::Incremental>(&source.where)) {
    if (s->index > std::numeric_limits<std::uint32_t>::max())
      return Err(ism::IsmError::no_data(s->index, start));
    TRY_ASSIGN(auto reader,
               ism::IsmColumnReader::make(*s->file, desc, static_cast<std::uint32_t>(s->index)));
    TRY(by_chunks([&](std::uint64_t first,
                      std::uint64_t n) -> Result<std::vector<RecordValue>, TableReadError> {
      // A row that the index does not cover is reported as out of range with the column's name;
      // other errors of the reader pass through unchanged.
      auto part = reader.read(first, n);
      if (!part && part.error().kind() == ism::IsmError::Kind::RowNotCovered)
        return Err(TableReadError::row_out_of_range(part.error().row(), desc.name));
      if (!part) return Err(std::move(part).error());
      return std::move(part).value();
    }));
  } else {
    const tsm::TsmColumnReader reader(*std::get<ColumnSource::Tiled>(source.where).file, desc);
    TRY(by_chunks([&](std::uint64_t first,
                      std::uint64_t n) -> Result<std::vector<RecordValue>, TableReadError> {
      TRY_ASSIGN(auto part, reader.read_cells(first, n));
      return part;
    }));
  }
  // Reached only after a successful read. It affects the pages of the table's data files in
  // general, not just those of this column.
  if (count >= kDropPagesRows) drop_data_file_pages();
  return out;
}

namespace {

// The slice of the cell of `row` as getcellslice_inc gives it. A slice of a
// cell that holds no array would be a value the table does not hold.
Result<RecordValue, TableReadError> slice_cell_inc(RecordValue cell,
                                                   std::span<const std::int64_t> blc,
                                                   std::span<const std::int64_t> trc,
                                                   std::span<const std::int64_t> inc,
                                                   const tabledesc::ColumnDesc& desc,
                                                   std::uint64_t row) {
  const ArrayValue* a = cell.array();
  // Scalars, and calls with both corners empty, get the cell back as it is, whatever `inc` says.
  // This comes before the test for a missing array, so reading a whole cell without an array is no
  // error.
  if (a == nullptr || (blc.empty() && trc.empty())) return cell;
  if (desc.kind.is_array() && holds_no_array(cell))
    return Err(TableReadError::no_array(row, desc.name));
  TRY_ASSIGN(ArrayValue sliced, slice_array_value_inc(*a, blc, trc, inc));
  return RecordValue(std::move(sliced));
}

}  // namespace

// The whole cell is read and then cut, so the cost follows the size of the cell, not of the slice.
Result<RecordValue, TableReadError> Table::getcellslice_inc(
    std::size_t column, std::uint64_t row, std::span<const std::int64_t> blc,
    std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) const {
  TRY_ASSIGN(RecordValue cell, getcell(column, row));
  return slice_cell_inc(std::move(cell), blc, trc, inc, files_.dat.desc.columns[column], row);
}

Result<std::vector<RecordValue>, TableReadError> Table::getcellslices_inc(
    std::size_t column, std::uint64_t start, std::uint64_t count, std::span<const std::int64_t> blc,
    std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) const {
  std::vector<RecordValue> out;
  // Unlike getcol, no rows means an empty list even for a column that does not exist.
  if (count == 0) return out;
  const auto guard = read_guard();
  TRY_ASSIGN(ColumnSource source, column_source(column));
  const tabledesc::ColumnDesc& desc = files_.dat.desc.columns[column];
  // The row count may claim more rows than the files hold; the list grows
  // as the rows are read.
  out.reserve(std::min<std::uint64_t>({count, nrow(), std::uint64_t{1} << 14}));
  for (std::uint64_t k = 0; k < count; ++k) {
    // The column is resolved once above, but each row is read and cut on its own, so rows may
    // differ in shape as long as the slice fits each of them.
    TRY_ASSIGN(RecordValue cell, read_cell_from(source, desc, start + k));
    TRY_ASSIGN(RecordValue sliced,
               slice_cell_inc(std::move(cell), blc, trc, inc, desc, start + k));
    out.push_back(std::move(sliced));
  }
  return out;
}

// Cuts a strided box out of an array. Corners are inclusive and in the array's own axis order,
// slowest first. For shape 4, 6 with blc 1, 0, trc 3, 4 and inc 2, 2 the result has shape 2, 3 and
// takes elements 6, 8, 10, 18, 20, 22.
Result<ArrayValue, TableReadError> slice_array_value_inc(const ArrayValue& array,
                                                         std::span<const std::int64_t> blc,
                                                         std::span<const std::int64_t> trc,
                                                         std::span<const std::int64_t> inc) {
  const std::size_t n = array.shape.size();
  const auto refuse = [&] { return TableReadError::slice_out_of_shape(blc, trc, array.shape); };
  if (blc.size() != n || trc.size() != n) return Err(refuse());
  // No axes: nothing to walk over; the array comes back as it is.
  if (n == 0) return array;

  std::vector<std::uint64_t> from(n), step(n), extent(n);
  std::uint64_t total = 1;
  for (std::size_t k = 0; k < n; ++k) {
    // `inc` may be shorter than the shape: a missing step, like one of 0, 1 or below zero, counts
    // as 1.
    step[k] = k < inc.size() && inc[k] >= 2 ? static_cast<std::uint64_t>(inc[k]) : 1;
    // The order matters: once blc is known to be at least 0 and trc at least blc, the cast of trc
    // to unsigned cannot turn a negative value into a huge one.
    if (blc[k] < 0 || trc[k] < blc[k] || static_cast<std::uint64_t>(trc[k]) >= array.shape[k])
      return Err(refuse());
    from[k] = static_cast<std::uint64_t>(blc[k]);
    // The upper corner need not be hit: from 0 to 5 in steps of 2 gives 5 / 2 + 1 = 3 elements, at
    // 0, 2 and 4.
    extent[k] = static_cast<std::uint64_t>(trc[k] - blc[k]) / step[k] + 1;
    total *= array.shape[k];
  }
  // A value whose elements do not fill its shape cannot be walked.
  if (total != array.data.size()) return Err(refuse());

  // Row-major strides of the source: the last axis is the fastest.
  std::vector<std::uint64_t> stride(n, 1);
  // Testing before the decrement lets the unsigned counter reach 0 without wrapping; with one axis
  // the body does not run. Shape 4, 6 gives strides 6, 1.
  for (std::size_t k = n - 1; k-- > 0;) stride[k] = stride[k + 1] * array.shape[k + 1];
  std::uint64_t count = 1;
  for (std::uint64_t e : extent) count *= e;
  std::vector<std::uint64_t> positions;
  positions.reserve(count);
  std::vector<std::uint64_t> j(n, 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t p = 0;
    for (std::size_t k = 0; k < n; ++k) p += (from[k] + j[k] * step[k]) * stride[k];
    positions.push_back(p);
    // Counts up like an odometer: the last axis moves first, and an axis that reaches its extent
    // returns to 0 and carries into the one before it. This gives the positions in row-major
    // order.
    for (std::size_t k = n; k-- > 0;) {
      if (++j[k] < extent[k]) break;
      j[k] = 0;
    }
  }

  ArrayValue out;
  out.shape.reserve(n);
  // The cast loses nothing, since an extent is at most the axis length, itself a 32-bit value.
  for (std::uint64_t e : extent) out.shape.push_back(static_cast<std::uint32_t>(e));
  // The visit picks from whichever element vector the array holds, so the slice keeps the element
  // type.
  out.data.items =
      std::visit([&](const auto& v) -> record::ArrayData::Storage { return pick(v, positions); },
                 array.data.items);
  return out;
}

// An array counts as fixed only with a non-empty shape and one of the two option bits. A described
// shape without either bit is not enough; raw_fill_shape then looks at a cell instead.
bool fixed_cell_shape(const tabledesc::ColumnDesc& desc) {
  if (!desc.kind.is_array()) return true;
  return desc.shape && !desc.shape->empty() &&
         (desc.option & (ssm::kOptionDirect | tabledesc::kOptionFixedShape)) != 0;
}

// The qualifier is needed: inside the class the plain name would find this member, not the free
// function.
bool Table::raw_column_supported(std::size_t column) const {
  return table::raw_column_supported(files_.dat, column);
}

// Decides from the description and the manager's type alone, without touching a data file. Whether
// the rows are really there is left to check_raw_extent.
bool raw_column_supported(const TableDat& dat, std::size_t column) {
  if (column >= dat.desc.columns.size()) return false;
  const tabledesc::ColumnDesc& desc = dat.desc.columns[column];
  switch (desc.data_type) {
    case DataType::Char:
    case DataType::String:
    case DataType::Table:
    case DataType::Record:
      return false;
    default:
      break;
  }
  if (desc.kind.is_record()) return false;
  const bool array = desc.kind.is_array();
  if (array && (!desc.shape || desc.shape->empty())) return false;
  const std::string_view type = manager_type(dat, column);
  // StandardStMan packs Bool cells as bits, so they cannot be passed on as one byte per element.
  if (type == "StandardStMan") return desc.data_type != DataType::Bool;
  if (tsm::is_tiled_type(type)) return array;
  if (type == "IncrementalStMan") return !array;
  return false;
}

// Works on a copy of the description whose extents have been made non-negative before the default
// bytes are sized.
Result<std::vector<std::byte>, TableReadError> Table::tsm_default_bytes(
    const tabledesc::ColumnDesc& desc) {
  tabledesc::ColumnDesc d = desc;
  if (d.shape) {
    // A negative product of the extents counts as no element.
    bool negative = false;
    for (std::int64_t& e : *d.shape) {
      // Tracks the sign of the product: extents -2, 3 give a negative one and become a shape of 0,
      // while -2, -3 give a positive one and become 2, 3.
      negative ^= e < 0;
      if (e < 0)
        e = e == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                          : -e;
    }
    if (negative) d.shape = std::vector<std::int64_t>{0};
  }
  TRY_ASSIGN(auto bytes, tsm::default_cell_bytes(d));
  return bytes;
}

// Frees resident memory without changing contents: pages dropped from an unmodified file mapping
// are fetched from the file again at the next access, so later reads are only slower. Failures are
// ignored for the same reason.
void Table::drop_data_file_pages() const {
  for (const auto& [seq, f] : files_.ssm) {
    drop_mapped(f.data());
    drop_mapped(f.array_file());
  }
  for (const auto& [seq, f] : files_.ism) (void)f.drop_pages();
  for (const auto& [seq, f] : files_.tsm) f.drop_pages();
}

}  // namespace tessaryl::table
