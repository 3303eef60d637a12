#include "core/writable/tsm/tsm_grow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/tsm/header_edit.hpp"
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
                                         std::span<const std::byte> header,
                                         const std::map<std::uint32_t, std::uint64_t>& tile_lengths,
                                         bool reset) {
  for (const auto& [number, length] : tile_lengths)
    TRY(extend_tile_file(dir / tsm::tile_file_name(seq, number), reset, length));
  const fs::path header_path = dir / tsm::header_file_name(seq);
  auto written = datafile::write_atomic(header_path, header, datafile::Durability::Fsync);
  if (!written) return Err(file_error(header_path, std::move(written).error()));
  return ok;
}

namespace {

// Growth that keeps the hypercubes as they are (see tsm_grow.hpp).
// `edit` holds the header as it is.
Result<bool, std::string> grow_keeping_cubes(const fs::path& dir, std::uint32_t seq,
                                             tsm::HeaderEdit edit,
                                             const tabledesc::ColumnDesc& col,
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

Result<bool, std::string> tsm_grow(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                   std::string_view dm_type, const tabledesc::ColumnDesc& col,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow,
                                   const std::optional<std::vector<std::int64_t>>& proposed_shape,
                                   bool check_only, bool new_rows_written) {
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
