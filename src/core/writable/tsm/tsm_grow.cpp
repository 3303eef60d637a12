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
#include "core/datafile/file_io.hpp"
#include "core/datafile/file_stamp.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/tsm/header_edit.hpp"
#include "core/tsm/header_stream.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/tsm/cell_fill.hpp"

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
// to at least `length` bytes and, when `sync`, syncs it.
Result<void, std::string> extend_tile_file(const fs::path& path, bool reset, std::uint64_t length,
                                           bool sync = true) {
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
  if (sync && ::fsync(fd.get()) != 0) return Err(errno_error(path));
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

// More distinct tile files than this among a TiledCellStMan's cubes: not
// scanned here (the whole-header route takes it).
constexpr std::size_t kMaxScannedFiles = 256;

// Rows [first, first + count) given cells of `shape`, at `offset` on of
// the tile file, `step` bytes apart.
struct PlacedRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::vector<std::int64_t> shape;
  std::uint64_t offset = 0;
  std::uint64_t step = 0;
};

// Where the cells of `rows` lie when every one of them is in `runs` with
// its shape; none otherwise.
std::optional<std::vector<tsm::CellSpot>> spots_of(std::span<const tsm::CellRows> rows,
                                                   std::span<const PlacedRun> runs,
                                                   std::uint32_t number) {
  std::vector<tsm::CellSpot> spots;
  std::size_t k = 0;
  for (const tsm::CellRows& r : rows) {
    const auto elements = checked_product(std::span<const std::int64_t>(r.shape));
    if (!elements) return std::nullopt;
    for (std::uint64_t row = r.first; row < r.first + r.count; ++row) {
      while (k < runs.size() && runs[k].first + runs[k].count <= row) ++k;
      if (k == runs.size() || row < runs[k].first || runs[k].shape != r.shape)
        return std::nullopt;
      tsm::CellSpot s;
      s.row = row;
      s.offset = runs[k].offset + (row - runs[k].first) * runs[k].step;
      s.file = static_cast<std::int32_t>(number);
      // A cell of no elements has no bytes.
      if (*elements != 0) {
        s.elements = *elements;
        s.length = runs[k].step;
      }
      spots.push_back(s);
    }
  }
  return spots;
}

// Appends the hypercubes [count, ncubes) that `edit` makes of empty ones to
// the header file `path` of frame `stored` (and `stored_x`) and `count`
// hypercubes, `size` bytes as TsmHeaderStream writes them, ending with its
// hypercubes; then writes the frame `h` (and `x`) over the stored one. Both
// through the journal: the appended bytes cost it nothing, the frame is
// saved; not synced, as a flush in place leaves its patches. False, with
// nothing written, when the frame changes length or the file is not
// journalled.
Result<bool, std::string> append_cubes(const fs::path& path, const tsm::TsmHeader& stored,
                                       const tsm::TsmHeaderExtras& stored_x,
                                       const tsm::TsmHeader& h, const tsm::TsmHeaderExtras& x,
                                       std::uint64_t count, std::uint64_t ncubes,
                                       std::uint64_t size, const tsm::CubeEdit& edit) {
  if (!datafile::journal_for(path) || datafile::fresh_for(path)) return false;
  auto was = tsm::TsmHeaderStream::begin(stored, stored_x, count);
  auto begun = tsm::TsmHeaderStream::begin(h, x, ncubes);
  if (!was || !begun || was->pending().size() != begun->pending().size() ||
      size < begun->pending().size())
    return false;
  tsm::TsmHeaderStream out = std::move(begun).value();
  std::vector<std::byte> frame(out.pending().begin(), out.pending().end());
  if (auto p = out.pass(count, size - frame.size()); !p) return Err(p.error().message());
  if (auto noted = datafile::journal_for(path)->before_create(path); !noted)
    return Err(noted.error().message());
  TRY_ASSIGN(UniqueFd fd, open_rw(path));
  const auto put = [&]() -> Result<void, std::string> {
    TRY(write_at(fd.get(), path, out.taken(), out.pending()));
    out.take();
    return ok;
  };
  const std::vector<std::byte> empty_values = tsm::empty_values_record();
  for (std::uint64_t i = count; i < ncubes; ++i) {
    tsm::TsmCube c{false, 0, {}, {}, -1, 0};
    edit(i, c);
    if (auto a = out.add(c, 1, empty_values); !a) return Err(a.error().message());
    if (out.pending().size() >= (std::size_t{1} << 20)) TRY(put());
  }
  auto patches = out.end(h);
  if (!patches) return Err(patches.error().message());
  std::vector<tsm::TsmHeaderStream::Patch> late;
  out.apply(*patches, late);
  TRY(put());
  // The length words lie in the frame.
  for (const auto& p : late) {
    if (p.at + p.bytes.size() > frame.size()) return Err(path.native() + ": inconsistent header");
    std::copy(p.bytes.begin(), p.bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(p.at));
  }
  TRY(write_at(fd.get(), path, 0, frame));
  return true;
}

// Growth of a TiledCellStMan without its header held whole: the stored
// header read a hypercube at a time from its mapping, the new one written as
// they come; or, when this process wrote the header last, its hypercubes
// not read at all and those of the new rows appended. The answers, errors
// and files of tsm_grow's route through HeaderEdit, with the cells of
// `cells` (rows among the new ones) placed as the streamed cell patch
// places them; none when that route is to take the manager (not a
// TiledCellStMan, or a header this pass does not read through).
std::optional<Result<bool, std::string>> grow_cells_streamed(
    const fs::path& dir, std::uint32_t seq, std::string_view dm_type,
    const tabledesc::ColumnDesc& col, std::uint64_t old_nrow, std::uint64_t new_nrow,
    bool check_only, std::span<const tsm::CellRows> cells) {
  using Answer = Result<bool, std::string>;
  const fs::path head_path = dir / tsm::header_file_name(seq);
  const std::optional<datafile::FileStamp> stamp = datafile::stamp_of(head_path);
  auto head = datafile::Buffer::open(head_path);
  if (!head || !stamp) return std::nullopt;
  tsm::TsmHeaderExtras x;
  auto reader = tsm::TsmCubeReader::open(head->bytes(), &x);
  if (!reader || !reader->frame().is_cell()) return std::nullopt;
  const tsm::TsmHeader& frame = reader->frame();
  const std::uint64_t count = reader->count();
  std::optional<std::vector<std::int64_t>> shape;
  if (usable_shape(col.shape)) shape = *col.shape;

  // The stored hypercubes as this process left them, or read.
  std::optional<CellHeaderState> known = cell_header_state(head_path);
  if (known && (known->stamp != *stamp || known->nrow != frame.nrow || count != frame.nrow))
    known.reset();
  CellCubes scan;
  std::optional<tsm::TsmError> field_error;
  bool taken = false;  // a cube with a shape among the rows to be placed
  bool canonical = false;
  if (known) {
    scan = known->cubes;
    canonical = known->canonical;
  } else {
    // The stored header written again as it is read, to tell whether its
    // bytes are those TsmHeaderStream writes (so that cubes can be
    // appended to it).
    const std::span<const std::byte> bytes = head->bytes();
    std::vector<std::byte> framed;
    auto echo = tsm::TsmHeaderStream::begin(frame, x, count);
    if (echo) {
      framed.assign(echo->pending().begin(), echo->pending().end());
      echo->take();
      canonical = reader->position() == framed.size();
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t from = reader->position();
      auto e = reader->next();
      if (!e) return std::nullopt;
      const tsm::TsmCube& c = e->cube;
      if (canonical) {
        const std::uint64_t to = reader->position();
        canonical = echo->add(c, e->version, e->values) && to <= bytes.size() &&
                    std::ranges::equal(echo->pending(), bytes.subspan(from, to - from));
        echo->take();
      }
      if (!field_error) {
        if (auto f = tsm::check_i32_field("cube shape element", c.cube_shape); !f)
          field_error = f.error();
        else if (auto t = tsm::check_i32_field("tile shape element", c.tile_shape); !t)
          field_error = t.error();
      }
      if (i >= old_nrow && i < new_nrow && !c.cube_shape.empty()) taken = true;
      if (c.file_number < 0) continue;
      const auto n = static_cast<std::uint32_t>(c.file_number);
      scan.last_number = n;
      scan.numbers[n] = scan.numbers[n] || c.holds_rows();
      if (scan.numbers.size() > kMaxScannedFiles) return std::nullopt;
      const auto data = tsm::cube_data_bytes(c, col.data_type);
      const auto end = data ? checked_add(c.offset, *data) : std::nullopt;
      if (!end) {
        scan.unsized.insert(n);
      } else {
        std::uint64_t& e_end = scan.ends[n];
        e_end = std::max(e_end, *end);
      }
    }
    tsm::TsmHeader tail;
    if (!reader->read_tail(tail)) return std::nullopt;
    if (canonical) {
      auto patches = echo->end(frame);
      std::vector<tsm::TsmHeaderStream::Patch> late;
      canonical = patches && echo->size() == bytes.size();
      if (canonical) echo->apply(*patches, late);
      for (const auto& p : late) {
        if (!canonical || p.at + p.bytes.size() > framed.size()) {
          canonical = false;
          break;
        }
        std::copy(p.bytes.begin(), p.bytes.end(), framed.begin() + static_cast<std::ptrdiff_t>(p.at));
      }
      canonical = canonical && std::ranges::equal(framed, bytes.first(framed.size()));
    }
    // Kept for the growth that follows its check, which then reads the
    // cubes once only.
    if (!field_error && count == frame.nrow)
      keep_cell_header_state(head_path, {*stamp, frame.nrow, canonical, scan, {}, {}});
  }
  // The tile files the cubes name, as opening the manager maps them: one
  // that cannot be opened fails the growth, unless it is missing and no
  // cube of it holds rows.
  for (const auto& [number, rows] : scan.numbers) {
    auto buf = datafile::Buffer::open_readable(dir / tsm::tile_file_name(seq, number));
    if (!buf && (buf.error().sys().code != ENOENT || rows)) return Answer(false);
  }
  if (frame.nrow != old_nrow || frame.type_name != dm_type || frame.data_types.size() != 1 ||
      frame.data_types[0] != col.data_type)
    return Answer(false);

  // The new frame: the row count, and with a fixed shape a cell cube for
  // every new row (else for the rows of `cells`), after the data of the
  // tile file the last cubes use.
  tsm::TsmHeader h = frame;
  tsm::TsmHeaderExtras hx = x;
  h.nrow = new_nrow;
  std::map<std::uint32_t, std::uint64_t> lengths;
  std::uint32_t number = 0;
  std::vector<PlacedRun> runs;
  // The tile file of the cubes before, else the first file, else a new one
  // past every number in use.
  const auto pick_file = [&]() {
    std::optional<std::uint32_t> n = scan.last_number;
    if (!n && !h.files.empty()) n = h.files.front().number;
    if (!n) {
      std::uint32_t k = static_cast<std::uint32_t>(hx.slots.size());
      for (const tsm::TsmTileFile& f : h.files) k = std::max(k, f.number + 1);
      for (const auto& [m, rows] : scan.numbers) k = std::max(k, m + 1);
      hx.slots.push_back({true, 1});
      h.files.push_back({k, 0});
      n = k;
    }
    std::uint64_t at = 0;
    for (const tsm::TsmTileFile& f : h.files)
      if (f.number == *n) at = f.length;
    number = *n;
    return std::max(at, scan.ends[*n]);
  };
  // Notes the tile file's new end.
  const auto reach = [&](std::uint64_t end) {
    lengths[number] = end;
    for (tsm::TsmTileFile& f : h.files)
      if (f.number == number) f.length = std::max(f.length, end);
  };
  if (shape) {
    if (auto f = tsm::check_i32_field("cell shape element", *shape); !f)
      return Answer(Err(f.error().message()));
    auto one = tsm::tsm_cell_layout(*shape, col.data_type, 1);
    if (!one) return Answer(Err(one.error().message()));
    const std::uint64_t place_at = pick_file();
    if (scan.unsized.contains(number) || taken) return Answer(false);
    const auto placed = checked_mul(new_nrow - old_nrow, one->tile_bytes);
    const auto end = placed ? checked_add(place_at, *placed) : std::nullopt;
    if (!end) return Answer(false);
    reach(*end);
    runs.push_back({old_nrow, new_nrow - old_nrow, *shape, place_at, one->tile_bytes});
  } else if (!cells.empty() && count == old_nrow) {
    // As the streamed cell patch would place them after a growth that left
    // the new rows empty: a run at a time in row order, one tile of the
    // whole cell each; when it would not, they are left to it.
    const tsm::TsmHeader h0 = h;
    const tsm::TsmHeaderExtras x0 = hx;
    std::uint64_t at = pick_file();
    bool fits = !scan.unsized.contains(number);
    for (const tsm::CellRows& r : cells) {
      if (!fits || r.count == 0 || r.first < old_nrow || r.first + r.count > new_nrow ||
          (!runs.empty() && runs.back().first + runs.back().count > r.first) ||
          !tsm::check_i32_field("cell shape element", r.shape)) {
        fits = false;
        break;
      }
      auto one = tsm::tsm_cell_layout(r.shape, col.data_type, 1);
      const auto run = one ? checked_mul(r.count, one->tile_bytes) : std::nullopt;
      const auto next = run ? checked_add(at, *run) : std::nullopt;
      if (!next) {
        fits = false;
        break;
      }
      runs.push_back({r.first, r.count, r.shape, at, one->tile_bytes});
      at = *next;
    }
    if (fits) {
      reach(at);
    } else {
      runs.clear();
      h = h0;
      hx = x0;
    }
  }
  const std::uint64_t ncubes = std::max(count, new_nrow);
  {
    auto begun = tsm::TsmHeaderStream::begin(h, hx, ncubes);
    if (!begun) return Answer(Err(begun.error().message()));
  }
  if (field_error) return Answer(Err(field_error->message()));
  if (check_only) return Answer(true);

  // The cubes of new rows are empty, or one cell each of their run.
  std::size_t k = 0;
  const tsm::CubeEdit place = [&](std::uint64_t i, tsm::TsmCube& c) {
    if (i < old_nrow || i >= new_nrow) return;
    while (k < runs.size() && runs[k].first + runs[k].count <= i) ++k;
    if (k == runs.size() || i < runs[k].first) return;
    c = tsm::cell_cube(runs[k].shape, number, runs[k].offset + (i - runs[k].first) * runs[k].step);
  };
  bool appended = false;
  if (canonical && count == old_nrow && datafile::journal_for(head_path) &&
      !datafile::fresh_for(head_path)) {
    // In place, journalled and not synced, as the flush's other patches.
    for (const auto& [n, length] : lengths)
      TRY(extend_tile_file(dir / tsm::tile_file_name(seq, n), false, length, /*sync=*/false));
    // (The mapping stays: the full rewrite below reads it when the frame
    // cannot be written over in place.)
    TRY_ASSIGN(appended,
               append_cubes(head_path, frame, x, h, hx, count, ncubes, head->size(), place));
  }
  if (!appended) {
    std::optional<tsm::TsmError> failed;
    const datafile::WriteContent fill = [&](int fd) {
      k = 0;
      return tsm::write_edited_header(fd, head->bytes(), h, hx, ncubes, place, failed);
    };
    auto written = tsm_write_edit(dir, seq, fill, lengths);
    if (!written) {
      if (failed) return Answer(Err(failed->message()));
      return Answer(Err(written.error()));
    }
  }

  // What the next growth needs of the header now.
  if (const auto now = datafile::stamp_of(head_path); now && cell_fill_enabled()) {
    CellHeaderState next{*now, new_nrow, true, std::move(scan), {}, {}};
    if (!runs.empty()) {
      next.cubes.last_number = number;
      bool& rows_in = next.cubes.numbers[number];
      std::uint64_t& end = next.cubes.ends[number];
      for (const PlacedRun& r : runs) {
        const tsm::TsmCube c = tsm::cell_cube(r.shape, number, r.offset);
        rows_in = rows_in || c.holds_rows();
        end = std::max(end, r.offset + r.count * r.step);
      }
      if (auto spots = spots_of(cells, runs, number)) {
        next.placed.assign(cells.begin(), cells.end());
        next.spots = std::move(spots).value();
      }
    }
    keep_cell_header_state(head_path, std::move(next));
  }
  return Answer(true);
}

}  // namespace

Result<bool, std::string> tsm_grow(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                   std::string_view dm_type, const tabledesc::ColumnDesc& col,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow,
                                   const std::optional<std::vector<std::int64_t>>& proposed_shape,
                                   bool check_only, bool new_rows_written,
                                   std::span<const tsm::CellRows> cells) {
  // A TiledCellStMan holds a hypercube a row: its header is not held whole
  // when it can be helped.
  if (auto grown =
          grow_cells_streamed(dir, seq, dm_type, col, old_nrow, new_nrow, check_only, cells))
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
