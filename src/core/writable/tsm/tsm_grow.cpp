#include "core/writable/tsm/tsm_grow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "core/base/checked.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/tsm/header_edit.hpp"
#include "core/tsm/header_stream.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;

std::string file_error(const fs::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

std::string errno_error(const fs::path& path) {
  return file_error(path, SysError::from_errno(errno));
}

bool usable_shape(const std::optional<std::vector<std::int64_t>>& s) {
  return s && !s->empty() &&
         std::all_of(s->begin(), s->end(), [](std::int64_t v) { return v > 0; });
}

// Opens (creating) the tile file, truncates it first when `reset`, extends it
// to at least `length` bytes and syncs it.
Result<void, std::string> extend_tile_file(const fs::path& path, bool reset, std::uint64_t length) {
  if (datafile::has_nul(path)) return Err(file_error(path, datafile::nul_in_path_error()));
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return Err(file_error(path, SysError::from_errno(EFBIG)));
  datafile::Journal* const journal = datafile::journal_for(path);
  if (journal) {
    if (auto noted = journal->before_create(path); !noted) return Err(noted.error().message());
  }
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return Err(errno_error(path));
  const auto truncate_to = [&](std::uint64_t n) -> Result<void, std::string> {
    if (auto fault = datafile::write_fault::check()) return Err(file_error(path, *fault));
    if (journal) {
      if (auto saved = journal->before_resize(fd.get(), path, n); !saved)
        return Err(saved.error().message());
    }
    int rc;
    do {
      rc = ::ftruncate(fd.get(), static_cast<off_t>(n));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err(errno_error(path));
    return ok;
  };
  if (reset) TRY(truncate_to(0));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(errno_error(path));
  if (static_cast<std::uint64_t>(st.st_size) < length) TRY(truncate_to(length));
  if (::fsync(fd.get()) != 0) return Err(errno_error(path));
  return ok;
}

}  // namespace

Result<void, std::string> tsm_write_edit(const fs::path& dir, std::uint32_t seq,
                                         const datafile::WriteContent& header,
                                         const std::map<std::uint32_t, std::uint64_t>& tile_lengths,
                                         bool reset) {
  for (const auto& [number, length] : tile_lengths)
    TRY(extend_tile_file(dir / tsm::tile_file_name(seq, number), reset, length));
  const fs::path header_path = dir / tsm::header_file_name(seq);
  auto written = datafile::write_atomic(header_path, header, datafile::Durability::Fsync);
  if (!written) return Err(file_error(header_path, std::move(written).error()));
  return ok;
}

Result<void, std::string> tsm_write_edit(const fs::path& dir, std::uint32_t seq,
                                         std::span<const std::byte> header,
                                         const std::map<std::uint32_t, std::uint64_t>& tile_lengths,
                                         bool reset) {
  return tsm_write_edit(
      dir, seq, datafile::WriteContent([&](int fd) { return datafile::write_all(fd, header); }),
      tile_lengths, reset);
}

namespace {

// Growth that keeps the hypercubes as they are (see tsm_grow.hpp).
// `edit` holds the header as it is.
Result<bool, std::string> grow_keeping_cubes(const fs::path& dir, std::uint32_t seq,
                                             tsm::HeaderEdit edit, const tabledesc::ColumnDesc& col,
                                             std::uint64_t old_nrow, std::uint64_t new_nrow,
                                             bool check_only) {
  const tsm::TsmHeader h = edit.header();
  edit.set_nrow(new_nrow);
  std::optional<std::vector<std::int64_t>> shape;
  if (usable_shape(col.shape)) {
    shape = *col.shape;
  } else if (!h.is_shape() && !h.is_cell() && h.cubes.size() == 1 &&
             !h.cubes[0].cube_shape.empty()) {
    // A column manager's cells all have the shape of its one hypercube.
    const auto& cs = h.cubes[0].cube_shape;
    shape.emplace(cs.begin(), cs.end() - 1);
  }
  if (shape) {
    auto placed = edit.place(old_nrow, new_nrow - old_nrow, *shape);
    if (!placed) return Err(placed.error().message());
    if (!*placed) return false;
  } else if (!h.is_shape() && !h.is_cell()) {
    return false;
  }
  auto header = edit.bytes();
  if (!header) return Err(header.error().message());
  if (check_only) return true;
  TRY(tsm_write_edit(dir, seq, *header, edit.tile_lengths()));
  return true;
}

}  // namespace

namespace {

// What a TiledCellStMan's growth needs from its stored hypercubes, found in
// one pass over them: the tile files they name (whether each must exist),
// the end of each one's data, and the first hypercube field that does not
// fit the header as written back.
struct CellScan {
  std::map<std::uint32_t, bool> numbers;        // tile-file number -> a cube holds rows
  std::map<std::uint32_t, std::uint64_t> ends;  // of the cubes' data, by number
  std::optional<std::uint32_t> last_number;     // of the last cube that names a file
  std::set<std::uint32_t> unsized;              // numbers of a cube whose data cannot be sized
  std::optional<tsm::TsmError> field_error;
  bool taken = false;  // a cube with a shape among the rows to be placed
};

// More distinct tile files than this among a TiledCellStMan's cubes: not
// scanned here (the whole-header route takes it).
constexpr std::size_t kMaxScannedFiles = 256;

// Growth of a TiledCellStMan without its header held whole: the stored
// header read a hypercube at a time from its mapping, the new one written as
// they come. The answers, errors and files of tsm_grow's route through
// HeaderEdit; none when that route is to take the manager (not a
// TiledCellStMan, or a header this pass does not read through).
std::optional<Result<bool, std::string>> grow_cells_streamed(const fs::path& dir, std::uint32_t seq,
                                                             std::string_view dm_type,
                                                             const tabledesc::ColumnDesc& col,
                                                             std::uint64_t old_nrow,
                                                             std::uint64_t new_nrow,
                                                             bool check_only) {
  const fs::path head_path = dir / tsm::header_file_name(seq);
  auto head = datafile::Buffer::open(head_path);
  if (!head) return std::nullopt;
  tsm::TsmHeaderExtras x;
  auto reader = tsm::TsmCubeReader::open(head->bytes(), &x);
  if (!reader || !reader->frame().is_cell()) return std::nullopt;
  const tsm::TsmHeader& frame = reader->frame();
  const std::uint64_t count = reader->count();
  std::optional<std::vector<std::int64_t>> shape;
  if (usable_shape(col.shape)) shape = *col.shape;

  CellScan scan;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto e = reader->next();
    if (!e) return std::nullopt;
    const tsm::TsmCube& c = e->cube;
    if (!scan.field_error) {
      if (auto f = tsm::check_i32_field("cube shape element", c.cube_shape); !f)
        scan.field_error = f.error();
      else if (auto t = tsm::check_i32_field("tile shape element", c.tile_shape); !t)
        scan.field_error = t.error();
    }
    if (i >= old_nrow && i < new_nrow && !c.cube_shape.empty()) scan.taken = true;
    if (c.file_number < 0) continue;
    const auto n = static_cast<std::uint32_t>(c.file_number);
    scan.last_number = n;
    scan.numbers[n] = scan.numbers[n] || c.holds_rows();
    if (scan.numbers.size() > kMaxScannedFiles) return std::nullopt;
    const auto bytes = tsm::cube_data_bytes(c, col.data_type);
    const auto end = bytes ? checked_add(c.offset, *bytes) : std::nullopt;
    if (!end) {
      scan.unsized.insert(n);
    } else {
      std::uint64_t& e_end = scan.ends[n];
      e_end = std::max(e_end, *end);
    }
  }
  tsm::TsmHeader tail;
  if (!reader->read_tail(tail)) return std::nullopt;
  // The tile files the cubes name, as opening the manager maps them: one
  // that cannot be opened fails the growth, unless it is missing and no
  // cube of it holds rows.
  for (const auto& [number, rows] : scan.numbers) {
    auto buf = datafile::Buffer::open_readable(dir / tsm::tile_file_name(seq, number));
    if (!buf && (buf.error().sys().code != ENOENT || rows)) return Result<bool, std::string>(false);
  }
  if (frame.nrow != old_nrow || frame.type_name != dm_type || frame.data_types.size() != 1 ||
      frame.data_types[0] != col.data_type)
    return Result<bool, std::string>(false);

  // The new frame: the row count, and with a fixed shape a cell cube for
  // every new row, after the data of the tile file the last cubes use.
  tsm::TsmHeader h = frame;
  h.nrow = new_nrow;
  std::map<std::uint32_t, std::uint64_t> lengths;
  std::optional<std::uint32_t> number;
  std::uint64_t place_at = 0, cell_bytes = 0;
  if (shape) {
    if (auto f = tsm::check_i32_field("cell shape element", *shape); !f)
      return Result<bool, std::string>(Err(f.error().message()));
    auto one = tsm::tsm_cell_layout(*shape, col.data_type, 1);
    if (!one) return Result<bool, std::string>(Err(one.error().message()));
    cell_bytes = one->tile_bytes;
    number = scan.last_number;
    if (!number && !h.files.empty()) number = h.files.front().number;
    if (!number) {
      // A new tile file past every number in use.
      std::uint32_t n = static_cast<std::uint32_t>(x.slots.size());
      for (const tsm::TsmTileFile& f : h.files) n = std::max(n, f.number + 1);
      for (const auto& [k, rows] : scan.numbers) n = std::max(n, k + 1);
      x.slots.push_back({true, 1});
      h.files.push_back({n, 0});
      number = n;
    }
    for (const tsm::TsmTileFile& f : h.files)
      if (f.number == *number) place_at = f.length;
    if (scan.unsized.contains(*number) || scan.taken) return Result<bool, std::string>(false);
    place_at = std::max(place_at, scan.ends[*number]);
    const auto placed = checked_mul(new_nrow - old_nrow, cell_bytes);
    const auto end = placed ? checked_add(place_at, *placed) : std::nullopt;
    if (!end) return Result<bool, std::string>(false);
    lengths[*number] = *end;
    for (tsm::TsmTileFile& f : h.files)
      if (f.number == *number) f.length = std::max(f.length, *end);
  }
  const std::uint64_t ncubes = std::max(count, new_nrow);
  {
    auto begun = tsm::TsmHeaderStream::begin(h, x, ncubes);
    if (!begun) return Result<bool, std::string>(Err(begun.error().message()));
  }
  if (scan.field_error) return Result<bool, std::string>(Err(scan.field_error->message()));
  if (check_only) return Result<bool, std::string>(true);

  // The header written as its cubes are read again; cubes of new rows
  // are empty, or with a fixed shape one cell each.
  std::optional<tsm::TsmError> failed;
  std::uint64_t at = place_at;
  const tsm::CubeEdit place = [&](std::uint64_t i, tsm::TsmCube& c) {
    if (!shape || i < old_nrow || i >= new_nrow) return;
    c = tsm::cell_cube(*shape, *number, at);
    at += cell_bytes;
  };
  const datafile::WriteContent fill = [&](int fd) {
    at = place_at;
    return tsm::write_edited_header(fd, head->bytes(), h, x, ncubes, place, failed);
  };
  auto written = tsm_write_edit(dir, seq, fill, lengths);
  if (!written) {
    if (failed) return Result<bool, std::string>(Err(failed->message()));
    return Result<bool, std::string>(Err(written.error()));
  }
  return Result<bool, std::string>(true);
}

}  // namespace

Result<bool, std::string> tsm_grow(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                   std::string_view dm_type, const tabledesc::ColumnDesc& col,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow,
                                   const std::optional<std::vector<std::int64_t>>& proposed_shape,
                                   bool check_only, bool new_rows_written) {
  // A TiledCellStMan holds a hypercube a row: its header is not held whole
  // when it can be helped.
  if (auto grown = grow_cells_streamed(dir, seq, dm_type, col, old_nrow, new_nrow, check_only))
    return std::move(*grown);
  auto opened = tsm::TsmFile::open(dir, seq, big_endian, /*with_extras=*/true);
  if (!opened) return false;
  const tsm::TsmHeader& h = opened->header();
  if (h.nrow != old_nrow || h.type_name != dm_type || h.data_types.size() != 1 ||
      h.data_types[0] != col.data_type)
    return false;

  const bool shape = h.is_shape();
  std::optional<std::vector<std::int64_t>> current;
  const std::size_t data_cube = shape ? 1 : 0;
  if (data_cube < h.cubes.size() && !h.cubes[data_cube].cube_shape.empty()) {
    const auto& cs = h.cubes[data_cube].cube_shape;
    current.emplace(cs.begin(), cs.end() - 1);
  }

  // This system's own layout, grown in that layout when every new row gets
  // a cell (or a fixed shape gives each one): the header writer produces
  // the column and shape managers only.
  std::vector<std::int64_t> cell_shape;
  bool own = !h.is_cell() && (!shape || usable_shape(col.shape) || new_rows_written);
  if (own && old_nrow > 0) {
    own = current && tsm::is_tessaryl_layout(h, col.data_type, *current);
    if (own) cell_shape = *current;
  } else if (own && usable_shape(col.shape)) {
    cell_shape = *col.shape;
  } else if (own && usable_shape(proposed_shape)) {
    cell_shape = *proposed_shape;
  } else if (own && usable_shape(current)) {
    cell_shape = *current;
  } else {
    own = false;
  }
  if (!own) {
    tsm::HeaderEdit edit(h, *opened->extras(), col.data_type);
    opened = Err(tsm::TsmError());  // release the maps before changing the files
    return grow_keeping_cubes(dir, seq, std::move(edit), col, old_nrow, new_nrow, check_only);
  }

  auto grown = tsm::tsm_grown_header(h.type_name, big_endian, seq, h.hypercolumn, col.data_type,
                                     cell_shape, new_nrow);
  if (!grown) return Err(grown.error().message());
  if (check_only) return true;
  opened = Err(tsm::TsmError());  // release the maps before changing the files

  const std::uint32_t number = grown->shape ? tsm::kShapeTileFile : tsm::kColumnTileFile;
  TRY(tsm_write_edit(dir, seq, grown->header, {{number, grown->tile_file_length}},
                     /*reset=*/old_nrow == 0));
  return true;
}

}  // namespace tessaryl::grow
