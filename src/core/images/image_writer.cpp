#include "core/images/image_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/base/checked.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/durable.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/images/coord_record.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/table/staged_dir.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/tsm/cell_copy.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::images {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

namespace {

constexpr std::string_view kTableInfo = "Type = Image\nSubType = \n\n";

constexpr std::string_view kLogtableDesc = R"({
  "TIME": {"valueType": "double", "dataManagerType": "StandardStMan", "dataManagerGroup": "SSM",
           "option": 0, "comment": "MJD in seconds",
           "keywords": {"UNIT": "s", "MEASURE_TYPE": "EPOCH", "MEASURE_REFERENCE": "UTC"}},
  "PRIORITY": {"valueType": "string", "dataManagerType": "StandardStMan",
               "dataManagerGroup": "SSM", "option": 0, "maxlen": 9},
  "MESSAGE": {"valueType": "string", "dataManagerType": "StandardStMan",
              "dataManagerGroup": "SSM", "option": 0},
  "LOCATION": {"valueType": "string", "dataManagerType": "StandardStMan",
               "dataManagerGroup": "SSM", "option": 0},
  "OBJECT_ID": {"valueType": "string", "dataManagerType": "StandardStMan",
                "dataManagerGroup": "SSM", "option": 0}
})";

std::string errno_text(int code) { return std::generic_category().message(code); }

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_numeric(ArrayKind k) {
  switch (k) {
    case ArrayKind::UChar:
    case ArrayKind::Short:
    case ArrayKind::UShort:
    case ArrayKind::Int:
    case ArrayKind::UInt:
    case ArrayKind::Int64:
    case ArrayKind::Float:
    case ArrayKind::Double:
      return true;
    default:
      return false;
  }
}

// A temporary sibling directory removed unless kept.
class Staging {
 public:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// The table.info of the logtable subtable, as other writers mark it.
constexpr std::string_view kLogTableInfo =
    "Type = Log message\nSubType = \n\nRepository for software-generated logging messages\n";

// The comment other writers give the array column of an image or mask table.
constexpr std::string_view kArrayColumnComment = "version 4.0";

// Writes `text` as the whole file `file` (created or truncated); the error
// "cannot write {name}: {}" carries `path`.
Result<void, ImageError> write_text_file(const fs::path& file, std::string_view text,
                                         const std::string& path) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return Err(ImageError::general(
        path, fmt::format("cannot write {}: {}", file.filename().native(), errno_text(errno))));
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int code = errno;
  const bool ok = n == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok)
    return Err(
        ImageError::general(path, fmt::format("cannot write {}: {}", file.filename().native(),
                                              n < 0 ? errno_text(code) : "short write")));
  return {};
}

// A new table in `dir` with one row of one array column `column` of `type`
// and `shape` (NumPy order), flushed with its default cell (left as a hole),
// for a tree synced once by the caller. The cell is a TiledCellStMan's one
// hypercube, without a row axis, in tile file 0, and the description
// carries the hypercolumn definition in its private keywords, as other
// writers lay out image and mask tables. `what` names the table in errors.
Result<table::WritableTable, ImageError> one_cell_table(const fs::path& dir, const std::string& path,
                                                        std::string_view column, std::string_view type,
                                                        std::span<const std::uint64_t> shape,
                                                        std::string_view what) {
  const std::string desc_json = fmt::format(
      R"({{"{0}": {{"valueType": "{1}", "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "{0}", "option": 0, "ndim": {2}, "shape": [{3}], "comment": "{4}", "_c_order": true}}}})",
      column, type, shape.size(), fmt::join(shape, ", "), kArrayColumnComment);
  auto desc = tabledesc::TableDesc::from_desc_json(desc_json);
  if (!desc) return Err(ImageError::general(path, fmt::format("{} descriptor: {}", what, desc.error().message())));
  // A descriptor dict cannot name the TiledCellStMan: set on the column itself.
  desc->columns[0].dm_type = tsm::kTiledCellStMan;
  TableRecord hypercolumn;
  hypercolumn.set("ndim", static_cast<std::int32_t>(shape.size()));
  hypercolumn.set(
      "data", ArrayValue{{1}, record::ArrayData(std::vector<std::string>{std::string(column)})});
  hypercolumn.set("coord", ArrayValue{{0}, record::ArrayData(std::vector<std::string>{})});
  hypercolumn.set("id", ArrayValue{{0}, record::ArrayData(std::vector<std::string>{})});
  desc->private_keywords.set(fmt::format("Hypercolumn_{}", column), std::move(hypercolumn));
  table::WritableTable wt = table::WritableTable::create(dir, std::move(*desc));
  wt.set_sync_policy(table::SyncPolicy::Staged);
  wt.set_nrow(1);
  TRY(wt.flush());
  return wt;
}

// Records the array column of the finished one-cell table `dir` as other
// writers do: its description names TiledShapeStMan, the kind of manager
// its TiledCellStMan is, with the axis count and no fixed shape, so that
// the column set's entry has no shape either. The column set keeps the
// TiledCellStMan that holds the cell; readers place cells by it.
Result<void, ImageError> restate_cell_column(const fs::path& dir, const std::string& path) {
  const fs::path dat_path = dir / table::kTableDatFile;
  const auto fail = [&](std::string_view why) {
    return Err(
        ImageError::general(path, fmt::format("cannot write the image description: {}", why)));
  };
  auto dat = [&]() -> Result<table::TableDat, std::string> {
    auto buf = datafile::Buffer::open(dat_path);
    if (!buf) return Err(buf.error().message());
    auto parsed = table::parse_table_dat(buf->bytes());
    if (!parsed) return Err(parsed.error().message());
    return std::move(parsed).value();
  }();
  if (!dat) return fail(dat.error());
  for (std::size_t c = 0; c < dat->desc.columns.size() && c < dat->column_set.columns.size(); ++c) {
    tabledesc::ColumnDesc& col = dat->desc.columns[c];
    const columnset::DataManager* dm = dat->column_set.data_manager(dat->column_set.columns[c].seq);
    if (!col.kind.is_array() || !dm || dm->type_name != tsm::kTiledCellStMan) continue;
    col.dm_type = tsm::kTiledShapeStMan;
    col.shape = std::vector<std::int64_t>{};
    // Without a shape the FixedShape option that the creation gave goes.
    col.option &= ~std::int32_t{4};
    dat->column_set.columns[c].shape.reset();
  }
  const columnset::ColumnSet& cs = dat->column_set;
  auto bytes = table::build_table_dat_with_seq_count(
      dat->big_endian, dat->nrow, dat->desc, table::dm_blobs(cs), cs.column_seqs(), cs.seq_count);
  if (!bytes) return fail(bytes.error());
  if (auto w = datafile::write_atomic(dat_path, *bytes, datafile::Durability::None); !w)
    return fail(w.error().message());
  return {};
}

// Writes the mask table `dir` holding `mask` (Bool, of `shape`).
Result<void, ImageError> build_mask(const fs::path& dir, const std::string& path,
                                    std::span<const std::uint64_t> shape, ArrayValue mask) {
  TRY_ASSIGN(table::WritableTable mt, one_cell_table(dir, path, "PagedArray", "bool", shape, "mask"));
  TRY(mt.putcol_run(0, 0, 1, std::vector<std::uint32_t>(shape.begin(), shape.end()), std::move(mask.data)));
  TRY(mt.flush());
  return restate_cell_column(dir, path);
}

// Writes the pixels of a new image: little-endian, file order, into the
// open tile file `fd` from byte `at` on.
using PixelCopy = std::function<Result<void, ImageError>(int fd, std::uint64_t at)>;

std::uint64_t element_size(record::DataType type) {
  return type == record::DataType::Double ? 8 : 4;
}

// Hands the tile file of the raster that the new image table `dir` (flushed
// with its zero raster) holds to `copy`: the one cell of `type` elements of
// `shape` (NumPy order) must lie there as one run of little-endian bytes.
Result<void, ImageError> copy_pixels(const fs::path& dir, const std::string& path,
                                     std::span<const std::uint64_t> shape, record::DataType type,
                                     const PixelCopy& copy) {
  TRY_ASSIGN(table::Table made, table::Table::open(dir, true));
  TRY_ASSIGN(const table::ColumnSource source, made.column_source(0));
  const auto* tiled = std::get_if<table::ColumnSource::Tiled>(&source.where);
  std::optional<tsm::CellPlacement> place;
  if (tiled && tiled->file && !tiled->file->big_endian()) {
    auto p = tiled->file->cell_place(type, 0);
    if (p) place = std::move(*p);
  }
  const auto* run = place ? std::get_if<tsm::CellPlacement::Contiguous>(&place->where) : nullptr;
  const auto elements = checked_product(shape);
  const auto bytes = elements ? checked_mul(*elements, element_size(type)) : std::nullopt;
  if (!run || !bytes || run->count != *elements || run->length != *bytes)
    return Err(ImageError::general(path, "the new raster is not laid out as one run of tiles"));
  const fs::path tiles = dir / tsm::tile_file_name(tiled->file->header().seq, run->file_number);
  const std::uint64_t at = run->offset;
  UniqueFd fd(::open(tiles.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid())
    return Err(ImageError::general(path, fmt::format("cannot write the pixels: {}", errno_text(errno))));
  TRY(copy(fd.get(), at));
  if (::close(fd.release()) != 0)
    return Err(ImageError::general(path, fmt::format("cannot write the pixels: {}", errno_text(errno))));
  return {};
}

// Numeric arrays converted to Double element by element.
record::ArrayData coerce_double(const ArrayValue& a) {
  return std::visit(
      [](const auto& v) -> record::ArrayData {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return std::vector<double>(v.begin(), v.end());
        } else {
          return std::vector<double>{};
        }
      },
      a.data.items);
}

// The cell of a raster of `type` (Float or Double) holding `data`.
record::ArrayData raster_cell_data(ArrayValue data, record::DataType type) {
  if (type == record::DataType::Double)
    return data.data.kind() == ArrayKind::Double ? std::move(data.data) : coerce_double(data);
  return data.data.kind() == ArrayKind::Float ? std::move(data.data) : coerce_float(data).data;
}

// Builds the whole image table in `dir` with pixels of `type` (Float or
// Double); the pixels come from `data`, else from `copy`, else are zeros.
// Nothing is synced here: the caller syncs the finished tree once.
Result<void, ImageError> build(const fs::path& dir, const std::string& path,
                               std::span<const std::uint64_t> shape, record::DataType type,
                               const CoordinateSystem& csys, const ImageMeta& meta,
                               std::optional<ArrayValue> data, std::optional<ArrayValue> mask,
                               const PixelCopy* copy) {
  // The table is first written with its zero raster (left as a hole in the
  // data file), then the pixels written into the hole: no encoded copy of
  // the raster is ever made.
  TRY_ASSIGN(table::WritableTable wt,
             one_cell_table(dir, path, "map", type == record::DataType::Double ? "double" : "float",
                            shape, "image"));
  if (data) {
    record::ArrayData cell = raster_cell_data(std::move(*data), type);
    data.reset();
    if constexpr (std::endian::native == std::endian::little) {
      // Numbers in memory are the tile bytes themselves.
      const std::span<const std::byte> bytes = type == record::DataType::Double
                                                   ? std::as_bytes(std::span(cell.as<double>()))
                                                   : std::as_bytes(std::span(cell.as<float>()));
      const PixelCopy write = [&](int fd, std::uint64_t at) -> Result<void, ImageError> {
        tsm::CellOut out(fd, at);
        for (std::uint64_t done = 0; done < bytes.size();) {
          const std::uint64_t n = std::min<std::uint64_t>(bytes.size() - done, tsm::kCellCopyWriteback);
          if (auto w = out.write(bytes.subspan(done, n)); !w)
            return Err(ImageError::general(path, fmt::format("cannot write the pixels: {}", w.error())));
          done += n;
        }
        out.finish();
        return {};
      };
      if (!bytes.empty()) TRY(copy_pixels(dir, path, shape, type, write));
    } else {
      TRY(wt.putcol_run(0, 0, 1, std::vector<std::uint32_t>(shape.begin(), shape.end()),
                        std::move(cell)));
    }
  } else if (copy) {
    TRY(copy_pixels(dir, path, shape, type, *copy));
  }

  const fs::path log = dir / "logtable";
  auto log_desc = tabledesc::TableDesc::from_desc_json(kLogtableDesc);
  if (!log_desc)
    return Err(ImageError::general((fs::path(path) / "logtable").native(),
                                   fmt::format("logtable descriptor: {}", log_desc.error().message())));
  {
    table::WritableTable lt = table::WritableTable::create(log, std::move(*log_desc));
    lt.set_sync_policy(table::SyncPolicy::Staged);
    TRY(lt.flush());
  }
  TRY(write_text_file(log / "table.info", kLogTableInfo, path));

  // The keywords in the order other writers give them; miscinfo only when
  // it holds something.
  const std::optional<fs::path> base = dir;
  wt.putkeyword("logtable", table::relativize_subtables(record::TableRef{log.native()}, base));
  RecordValue coords = csys.source_record
                           ? RecordValue(*csys.source_record)
                           : RecordValue(completed_record(csys.coordinates, csys.obs));
  wt.putkeyword("coords", table::relativize_subtables(coords, base));
  wt.putkeyword("imageinfo",
                table::relativize_subtables(
                    meta.imageinfo.size() == 0 ? ImageMeta::default_info() : meta.imageinfo, base));
  wt.putkeyword("units", RecordValue(meta.unit));
  if (meta.miscinfo.size() != 0)
    wt.putkeyword("miscinfo", table::relativize_subtables(meta.miscinfo, base));
  if (mask) {
    const fs::path mask_dir = dir / kDefaultMaskName;
    TRY(build_mask(mask_dir, path, shape, std::move(*mask)));
    TableRecord entry;
    entry.set("mask", record::TableRef{mask_dir.native()});
    TableRecord masks;
    masks.set(kDefaultMaskName, std::move(entry));
    wt.putkeyword("masks", table::relativize_subtables(RecordValue(std::move(masks)), base));
    wt.putkeyword("Image_defaultmask", RecordValue(std::string(kDefaultMaskName)));
  }
  TRY(wt.flush());
  TRY(restate_cell_column(dir, path));
  return write_text_file(dir / "table.info", kTableInfo, path);
}

}  // namespace

bool is_image_table(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const fs::path dir(path);
  if (!is_regular(dir / "table.dat") || !is_regular(dir / "table.info")) return false;
  // Every table has a table.info; an image table's names the type Image.
  constexpr std::string_view kImageType = "Type = Image\n";
  const UniqueFd fd(::open((dir / "table.info").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  char head[kImageType.size()];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, sizeof head) == kImageType;
}

Result<void, ImageError> check_putdata(std::span<const std::uint64_t> shape, const ArrayValue& data,
                                       std::string_view stored) {
  const bool same = data.shape.size() == shape.size() &&
                    std::equal(shape.begin(), shape.end(), data.shape.begin(),
                               [](std::uint64_t a, std::uint32_t b) { return a == b; });
  if (!same)
    return Err(ImageError::general_nopath(
        fmt::format("putdata: array shape [{}] does not match the image [{}]", fmt::join(data.shape, ", "),
                    fmt::join(shape, ", "))));
  if (!is_numeric(data.data.kind()))
    return Err(ImageError::general_nopath(
        fmt::format("putdata: invalid data type Array<{}> for an image that stores {}",
                    record::array_kind_name(data.data.kind()), stored)));
  return {};
}

ArrayValue coerce_float(const ArrayValue& a) {
  if (!is_numeric(a.data.kind())) return a;
  ArrayValue out;
  out.shape = a.shape;
  out.data = std::visit(
      [](const auto& v) -> record::ArrayData {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          std::vector<float> f(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) f[i] = static_cast<float>(v[i]);
          return f;
        } else {
          return std::vector<float>{};
        }
      },
      a.data.items);
  return out;
}

namespace {

Result<void, ImageError> create_image(const std::string& path, std::span<const std::uint64_t> shape,
                                      record::DataType type, const CoordinateSystem& csys,
                                      const ImageMeta& meta, std::optional<ArrayValue> data,
                                      Replace replace, std::optional<ArrayValue> mask,
                                      const PixelCopy* copy) {
  if (csys.naxes != shape.size())
    return Err(ImageError::general(
        path, fmt::format("the coordinate system has {} axes, the image {}", csys.naxes, shape.size())));
  if (data) TRY(check_putdata(shape, *data));
  if (mask) {
    const bool same = mask->shape.size() == shape.size() &&
                      std::equal(shape.begin(), shape.end(), mask->shape.begin(),
                                 [](std::uint64_t a, std::uint32_t b) { return a == b; });
    if (!same || mask->data.kind() != ArrayKind::Bool)
      return Err(ImageError::general(
          path, fmt::format("the mask is not a Bool array of the image shape [{}]", fmt::join(shape, ", "))));
  }
  const fs::path target(path);
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..")
    return Err(ImageError::general(path, "not a path an image can be created at"));

  // An empty directory is nothing to lose: it is created into as a free path.
  const table::Occupant at = table::occupant_of(target);
  const bool exists = at != table::Occupant::Nothing && at != table::Occupant::EmptyDir;
  if (exists) {
    if (replace == Replace::Never)
      return Err(ImageError::general(path, "cannot replace existing image: something exists at the path"));
    if (!is_image_table(path))
      return Err(ImageError::general(
          path, "cannot replace existing image: not an image table (only an image table is replaced)"));
  }

  // Under the name table creators stage with, so that the trees of savers
  // that were killed are swept like theirs.
  (void)table::sweep_stale_staging(target);
  Staging staging(table::new_staging_path(target));
  if (::mkdir(staging.path().c_str(), 0777) != 0)
    return Err(ImageError::general(path, fmt::format("cannot create image: {}", errno_text(errno))));
  TRY(build(staging.path(), path, shape, type, csys, meta, std::move(data), std::move(mask), copy));
  // Every file of the tree, the pixels too, reaches the disk before the
  // tree takes the path.
  if (auto synced = datafile::sync_tree(staging.path()); !synced)
    return Err(ImageError::general(path, fmt::format("cannot write image: {}", synced.error().message())));

  if (!exists) {
    // Nothing or an empty directory at the path, and only while it is so.
    if (auto moved = table::move_into_place(staging.path(), target, table::Replace::Never); !moved)
      return Err(ImageError::general(path, fmt::format("cannot create image: {}", errno_text(moved.error().code))));
    staging.keep();
    return {};
  }
  // The finished tree and the old image trade places in one step; the old
  // one is then removed under the temporary name.
  if (!is_image_table(path))
    return Err(ImageError::general(
        path, "cannot replace existing image: not an image table (only an image table is replaced)"));
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    return Err(ImageError::general(path, fmt::format("cannot replace existing image: {}", errno_text(code))));
  }
  datafile::sync_dir(target.parent_path());
  return {};
}

// The raster cell of an image table when it can be copied from its tile
// file as it lies: a tiled Float or Double column holding, in row 0, one
// cell of the image's shape. REQUIRES: the read side of the table's flush
// gate held.
std::optional<tsm::CellPlacement> tiled_raster(const TableImage& t, const tsm::TsmFile*& file) {
  const table::Table& table = *t.table;
  if (table.nrow() == 0 || t.shape.empty()) return std::nullopt;
  const record::DataType type = table.desc().columns[t.raster_column].data_type;
  if (type != record::DataType::Float && type != record::DataType::Double) return std::nullopt;
  auto source = table.column_source(t.raster_column);
  if (!source) return std::nullopt;
  const auto* tiled = std::get_if<table::ColumnSource::Tiled>(&source->where);
  if (!tiled || !tiled->file) return std::nullopt;
  auto place = tiled->file->cell_place(type, 0);
  if (!place || !*place) return std::nullopt;
  std::vector<std::int64_t> file_order;
  for (auto it = t.shape.rbegin(); it != t.shape.rend(); ++it) {
    if (*it > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    file_order.push_back(static_cast<std::int64_t>(*it));
  }
  if (!tiled->file->cube_cell_shape_is((*place)->cube(), file_order)) return std::nullopt;
  const auto elements = checked_product(std::span<const std::uint64_t>(t.shape));
  const std::uint64_t held = std::visit(
      [](const auto& w) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, tsm::CellPlacement::Contiguous>)
          return w.count;
        else
          return w.cell.elements;
      },
      (*place)->where);
  if (!elements || *elements == 0 || held != *elements) return std::nullopt;
  file = tiled->file;
  return std::move(*place);
}

// Whether a stored floating-point pixel of `fits` (unscaled, 4 or 8 bytes
// wide) is NaN, a blank that the image's mask holds; read a chunk at a time.
Result<bool, ImageError> has_blank(const FitsImage& fits) {
  const std::uint64_t total = fits.layout().data_len;
  const bool wide = fits.layout().bitpix == -64;
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min(total, tsm::kCellCopyChunk)));
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t n = std::min(total - done, tsm::kCellCopyChunk);
    TRY(fits.read_stored(done, std::span<std::byte>(chunk.data(), static_cast<std::size_t>(n))));
    // Big-endian: exponent all ones and a non-zero fraction.
    if (wide) {
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, chunk.data() + i, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        if ((v & 0x7ff0000000000000u) == 0x7ff0000000000000u && (v & 0x000fffffffffffffu) != 0)
          return true;
      }
    } else {
      for (std::size_t i = 0; i + 4 <= n; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, chunk.data() + i, 4);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
        if ((v & 0x7f800000u) == 0x7f800000u && (v & 0x007fffffu) != 0) return true;
      }
    }
    done += n;
  }
  return false;
}

// Swaps each `width`-byte number of `part` between big- and little-endian.
void swap_numbers(std::span<std::byte> part, std::size_t width) {
  if (width == 8) {
    for (std::size_t i = 0; i + 8 <= part.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, part.data() + i, 8);
      v = __builtin_bswap64(v);
      std::memcpy(part.data() + i, &v, 8);
    }
    return;
  }
  for (std::size_t i = 0; i + 4 <= part.size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, part.data() + i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(part.data() + i, &v, 4);
  }
}

// The pixel type an image is saved with: Double for pixels held as doubles
// (a Double raster column, FITS BITPIX -64, an in-memory Double array),
// Float for everything else.
record::DataType saved_pixel_type(const Image& image) {
  if (const auto* t = std::get_if<TableImage>(&image.kind()))
    return t->table->desc().columns[t->raster_column].data_type == record::DataType::Double
               ? record::DataType::Double
               : record::DataType::Float;
  if (const auto* f = std::get_if<FitsImageInfo>(&image.kind()))
    return f->fits->layout().bitpix == -64 ? record::DataType::Double : record::DataType::Float;
  return std::get<MemoryImage>(image.kind()).data.data.kind() == ArrayKind::Double
             ? record::DataType::Double
             : record::DataType::Float;
}

}  // namespace

Result<void, ImageError> create_table_image(const std::string& path,
                                            std::span<const std::uint64_t> shape,
                                            const CoordinateSystem& csys, const ImageMeta& meta,
                                            std::optional<ArrayValue> data, Replace replace,
                                            std::optional<ArrayValue> mask) {
  return create_image(path, shape, record::DataType::Float, csys, meta, std::move(data), replace,
                      std::move(mask), nullptr);
}

Result<void, ImageError> save_image(const Image& image, const std::string& path) {
  const record::DataType type = saved_pixel_type(image);
  if (const auto* t = std::get_if<TableImage>(&image.kind())) {
    TRY_ASSIGN(std::optional<ArrayValue> mask, image.getmask());
    // Held through the copy, so that no flush of this process changes the
    // source's files meanwhile.
    auto gate = t->table->read_guard();
    const tsm::TsmFile* file = nullptr;
    if (const std::optional<tsm::CellPlacement> place = tiled_raster(*t, file)) {
      const PixelCopy copy = [&](int fd, std::uint64_t at) -> Result<void, ImageError> {
        if (auto c = tsm::copy_cell_out(*file, *place, element_size(type), fd, at); !c)
          return Err(ImageError::general(t->path, fmt::format("cannot copy the pixels: {}", c.error())));
        return {};
      };
      return create_image(path, image.shape(), type, image.coordsys(), ImageMeta::from_image(image),
                          std::nullopt, Replace::ImageTable, std::move(mask), &copy);
    }
    gate.unlock();
    TRY_ASSIGN(ArrayValue data, image.getdata());
    return create_image(path, image.shape(), type, image.coordsys(), ImageMeta::from_image(image),
                        std::move(data), Replace::ImageTable, std::move(mask), nullptr);
  }
  if (const auto* f = std::get_if<FitsImageInfo>(&image.kind());
      f && f->fits->stored_bytes_are_values() && f->fits->layout().data_len > 0) {
    // Unscaled floating-point pixels: the stored bytes, swapped a chunk at
    // a time.
    const FitsImage& fits = *f->fits;
    const std::uint64_t total = fits.layout().data_len;
    const std::size_t width = type == record::DataType::Double ? 8 : 4;
    std::optional<ArrayValue> mask;
    TRY_ASSIGN(const bool blanks, has_blank(fits));
    if (blanks) {
      TRY_ASSIGN(mask, image.getmask());
    }
    const PixelCopy copy = [&](int fd, std::uint64_t at) -> Result<void, ImageError> {
      std::vector<std::byte> chunk(static_cast<std::size_t>(std::min(total, tsm::kCellCopyChunk)));
      tsm::CellOut out(fd, at);
      for (std::uint64_t done = 0; done < total;) {
        const std::uint64_t n = std::min(total - done, tsm::kCellCopyChunk);
        const std::span<std::byte> part(chunk.data(), static_cast<std::size_t>(n));
        TRY(fits.read_stored(done, part));
        if constexpr (std::endian::native == std::endian::little) swap_numbers(part, width);
        if (auto w = out.write(part); !w)
          return Err(ImageError::general(path, fmt::format("cannot write the pixels: {}", w.error())));
        done += n;
      }
      out.finish();
      return {};
    };
    return create_image(path, image.shape(), type, image.coordsys(), ImageMeta::from_image(image),
                        std::nullopt, Replace::ImageTable, std::move(mask), &copy);
  }
  TRY_ASSIGN(std::optional<ArrayValue> mask, image.getmask());
  TRY_ASSIGN(ArrayValue data, image.getdata());
  return create_image(path, image.shape(), type, image.coordsys(), ImageMeta::from_image(image),
                      std::move(data), Replace::ImageTable, std::move(mask), nullptr);
}

Result<void, ImageError> put_data(const std::string& path, const ArrayValue& data) {
  const lockfile::LockOptions nolock{5, 0, lockfile::LockMode::NoLock};
  TRY_ASSIGN(table::Table stored, table::Table::open_with_lock(path, false, nolock));
  TRY_ASSIGN(const std::size_t column,
             first_array_column(stored, path, "raster", "image table"));
  const bool doubles = stored.desc().columns[column].data_type == record::DataType::Double;
  const std::string_view kind = doubles ? "Double" : "Float";
  if (auto shape = raster_shape(stored, column, path)) {
    TRY(check_putdata(*shape, data, kind));
  } else if (!is_numeric(data.data.kind())) {
    TRY(check_putdata(data.shape.empty()
                          ? std::vector<std::uint64_t>{}
                          : std::vector<std::uint64_t>(data.shape.begin(), data.shape.end()),
                      data, kind));
  }
  TRY_ASSIGN(table::WritableTable wt, table::WritableTable::from_table(stored, nolock));
  record::ArrayData cell =
      raster_cell_data(data, doubles ? record::DataType::Double : record::DataType::Float);
  TRY(wt.putcol_run(column, 0, 1, data.shape, std::move(cell)));
  TRY(wt.flush());
  return {};
}

}  // namespace tessaryl::images
