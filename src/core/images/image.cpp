/*
 * Opens an image table or FITS file and answers for its raster, mask, coordinates and metadata,
 * choosing the source by the storage variant held in `kind_`. TableImage::open settles the
 * raster's shape and where the default mask lies, but does not open the mask table, so a broken
 * mask shows up in getmask and not on opening. Pixels are not kept by an opened table image:
 * getdata reads them again from the shared table. Table descriptions and tile files give shapes in
 * the reverse of NumPy order, so shapes are turned round wherever they cross between the two. The
 * free functions also serve the writing code, which needs the same raster column, shape and tile
 * placement.
 */
#include "core/images/image.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "core/base/checked.hpp"
#include "core/record/paths.hpp"
#include "core/tsm/cell_copy.hpp"

namespace tessaryl::images {

using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

TableRecord ImageMeta::default_info() {
  TableRecord r;
  r.set("imagetype", "Intensity");
  r.set("objectname", "");
  return r;
}

namespace {

// The array is moved out of the local cell, so the caller owns the raster and no second copy of it
// is made.
Result<ArrayValue, ImageError> raster_cell(const table::Table& t, std::size_t column,
                                           const std::string& path) {
  TRY_ASSIGN(RecordValue cell, t.getcell(column, 0));
  ArrayValue* a = cell.array();
  if (!a) return Err(ImageError::general(path, "the raster cell is not an array"));
  return std::move(*a);
}

}  // namespace

// The shape of the raster cell in NumPy order, from the description when it
// fixes the shape, else from the data manager's record of row 0, and only
// when neither knows it from the cell itself (a whole read of the raster).
Result<std::vector<std::uint64_t>, ImageError> raster_shape(const table::Table& t,
                                                            std::size_t column,
                                                            const std::string& path) {
  const tabledesc::ColumnDesc& desc = t.desc().columns[column];
  std::optional<std::vector<std::int64_t>> stored;
  // Without a row there is no cell to ask about; `stored` then stays empty and the read at the end
  // has to answer.
  if (t.nrow() > 0) {
    // An empty shape counts as not fixed: restate_cell_column in the image writer leaves just that
    // in the description, and the data manager is asked instead.
    if (table::fixed_cell_shape(desc) && desc.shape && !desc.shape->empty()) {
      stored = desc.shape;
    } else {
      stored = t.raw_fill_shape(column, 0);
    }
  }
  // An axis that is negative or above 4294967295 is not believed, since array shapes hold 32-bit
  // axes; the cell itself then decides.
  if (stored && std::all_of(stored->begin(), stored->end(), [](std::int64_t e) {
        return e >= 0 && static_cast<std::uint64_t>(e) <= std::numeric_limits<std::uint32_t>::max();
      })) {
    // Reversed into NumPy order: a stored [512, 256, 4] is returned as [4, 256, 512].
    return std::vector<std::uint64_t>(stored->rbegin(), stored->rend());
  }
  TRY_ASSIGN(ArrayValue cell, raster_cell(t, column, path));
  // The shape of an ArrayValue is in NumPy order already, so it is widened to 64 bits but not
  // reversed.
  return std::vector<std::uint64_t>(cell.shape.begin(), cell.shape.end());
}

Result<std::size_t, ImageError> first_array_column(const table::Table& t, const std::string& path,
                                                   std::string_view what,
                                                   std::string_view table_kind) {
  // The order of the description decides: with a scalar column followed by two array columns the
  // answer is 1. The index also serves as the column number in calls on the table.
  const auto& columns = t.desc().columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind.is_array()) return i;
  }
  return Err(
      ImageError::general(path, fmt::format("no {} (array) column in the {}", what, table_kind)));
}

Result<TableImage, ImageError> TableImage::open(const std::string& path) {
  TRY_ASSIGN(table::Table opened,
             table::Table::open_with_lock(path, true, {5, 0, lockfile::LockMode::NoLock}));
  auto t = std::make_shared<const table::Table>(std::move(opened));
  TRY_ASSIGN(const std::size_t column, first_array_column(*t, path, "raster", "image table"));
  TableImage img;
  TRY_ASSIGN(img.shape, raster_shape(*t, column, path));
  const RecordValue* coords = t->desc().keywords.get("coords");
  if (!coords || !coords->record())
    return Err(ImageError::general(path, "the image table has no coords keyword"));
  img.path = path;
  // The axis count goes in with the record, so the shape has to be known before the coordinates
  // are read.
  TRY_ASSIGN(img.coordsys, from_record(*coords->record(), img.shape.size()));
  img.raster_column = column;
  std::tie(img.mask_name, img.mask_table) = default_mask_location(*t, path);
  // `t` is null after this move, so the mask lookup, which dereferences it, has to come first.
  img.table = std::move(t);
  return img;
}

Result<FitsImageInfo, ImageError> FitsImageInfo::open(const std::string& path) {
  TRY_ASSIGN(auto fits, FitsImage::open(path));
  FitsImageInfo info;
  info.coordsys = fits->coordsys();
  // The coordinates are copied out above because `fits` is empty once moved from.
  info.fits = std::move(fits);
  return info;
}

Result<Image, ImageError> Image::open(const std::string& path) {
  struct stat st {};
  // stat would stop at an embedded NUL and look at a shorter path than the one given, so such a
  // path is refused first. stat follows symbolic links, so a link to an image opens too.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return Err(ImageError::no_such_image(path));
  if (S_ISDIR(st.st_mode)) {
    struct stat info {};
    const std::string info_path = path + "/table.info";
    if (::stat(info_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return Err(ImageError::no_such_image(path));
    TRY_ASSIGN(TableImage t, TableImage::open(path));
    return Image(std::move(t));
  }
  if (S_ISREG(st.st_mode)) {
    TRY_ASSIGN(FitsImageInfo f, FitsImageInfo::open(path));
    return Image(std::move(f));
  }
  return Err(ImageError::no_such_image(path));
}

std::string Image::path() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) return t->path;
  if (auto* f = std::get_if<FitsImageInfo>(&kind_)) return f->fits->path();
  return "";
}

std::vector<std::uint64_t> Image::shape() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) return t->shape;
  if (auto* f = std::get_if<FitsImageInfo>(&kind_)) return f->fits->layout().shape;
  const auto& s = std::get<MemoryImage>(kind_).data.shape;
  return {s.begin(), s.end()};
}

const CoordinateSystem& Image::coordsys() const {
  // Each alternative has its own `coordsys`. The reference points into this Image and must not be
  // used after the Image is destroyed or assigned to.
  return std::visit([](const auto& k) -> const CoordinateSystem& { return k.coordsys; }, kind_);
}

Result<ArrayValue, ImageError> Image::getdata() const {
  if (auto* t = std::get_if<TableImage>(&kind_))
    return raster_cell(*t->table, t->raster_column, t->path);
  if (auto* f = std::get_if<FitsImageInfo>(&kind_)) return f->fits->decode();
  // An in-memory raster is copied, so the caller may change the result without touching the image.
  return std::get<MemoryImage>(kind_).data;
}

namespace {

// The first table reference in `value`, depth first through records.
const record::TableRef* first_table_ref(const RecordValue& value, int depth) {
  if (const record::TableRef* ref = value.table()) return ref;
  const TableRecord* rec = value.record();
  // The limit bounds the recursion on nested keyword records. It is tested after the reference
  // check: starting from 0, records at depths 0 to 8 are searched, and a reference at depth 9 is
  // still found.
  if (!rec || depth > 8) return nullptr;
  for (const RecordValue& v : rec->values) {
    if (const record::TableRef* ref = first_table_ref(v, depth + 1)) return ref;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, std::string> default_mask_location(const table::Table& t,
                                                          const std::string& path) {
  const RecordValue* name = t.desc().keywords.get("Image_defaultmask");
  // Two empty strings mean that the image has no mask. A name with an empty directory is
  // different: open_mask_table turns it into an error, so a mask that cannot be located is not
  // mistaken for all pixels being valid.
  if (!name || !name->string() || name->string()->empty()) return {};
  const std::string& mask = *name->string();
  if (const RecordValue* masks = t.desc().keywords.get("masks"); masks && masks->record()) {
    if (const RecordValue* entry = masks->record()->get(mask)) {
      if (const record::TableRef* ref = first_table_ref(*entry, 0))
        return {mask, record::resolve_subtable(ref->path, path)};
    }
  }
  // A name that is no single path component names no subtable.
  if (mask == "." || mask == ".." || mask.find('/') != std::string::npos ||
      mask.find('\0') != std::string::npos)
    return {mask, ""};
  // For an image at /d/a.im and the name m0 this gives /d/a.im/m0. Whether the directory exists is
  // found out when the mask is opened.
  return {mask, path + "/" + mask};
}

namespace {

// Shared by the element type check on opening and the shape check on reading, so both failures
// read the same.
ImageError not_a_mask(const std::string& dir, std::span<const std::uint64_t> shape) {
  return ImageError::general(
      dir,
      fmt::format("the mask is not a Bool array of the image shape [{}]", fmt::join(shape, ", ")));
}

}  // namespace

Result<MaskTable, ImageError> open_mask_table(const std::string& dir,
                                              std::span<const std::uint64_t> shape,
                                              const std::string& image_path) {
  // `shape` serves the error text here; comparing it with the cell is left to whoever reads the
  // mask.
  if (dir.empty())
    return Err(ImageError::general(image_path, "the default mask names no mask table"));
  // The result is taken apart by hand, not with TRY_ASSIGN, so that the table layer's message can
  // be put under the mask's directory and named as a mask failure.
  auto open = table::Table::open_with_lock(dir, true, {5, 0, lockfile::LockMode::NoLock});
  if (!open)
    return Err(
        ImageError::general(dir, fmt::format("cannot open the mask table: {}",
                                             ImageError(std::move(open).error()).message())));
  auto opened = std::make_shared<const table::Table>(std::move(*open));
  TRY_ASSIGN(const std::size_t column, first_array_column(*opened, dir, "mask", "mask table"));
  if (opened->desc().columns[column].data_type != record::DataType::Bool)
    return Err(not_a_mask(dir, shape));
  return MaskTable{std::move(opened), column};
}

Result<ArrayValue, ImageError> read_mask_table(const std::string& dir,
                                               std::span<const std::uint64_t> shape,
                                               const std::string& image_path) {
  // `mask` keeps the table alive while the placement and the reader below borrow from it.
  TRY_ASSIGN(const MaskTable mask, open_mask_table(dir, shape, image_path));
  {
    // A tiled mask is read from its tile file a part at a time into its
    // bits, without a byte per flag in between.
    const auto gate = mask.table->read_guard();
    const tsm::TsmFile* file = nullptr;
    // No placement is found for an untiled column, nor for a cell of another shape or without
    // elements. These fall through to the whole-cell read below, which also reports a wrong shape.
    if (const auto place = tiled_cell(*mask.table, mask.column, shape, file)) {
      auto reader = tsm::CellReader::open(*file, *place, 1, true);
      if (!reader)
        return Err(
            ImageError::general(dir, fmt::format("cannot read the mask: {}", reader.error())));
      const std::uint64_t n = reader->elements();
      // A mask of 2500000 flags is read in parts of 1048576, 1048576 and 402848; a smaller mask
      // gets a buffer of just its own size.
      constexpr std::uint64_t kPart = std::uint64_t{1} << 20;
      std::vector<bool> valid(static_cast<std::size_t>(n));
      std::vector<std::byte> flags(static_cast<std::size_t>(std::min(n, kPart)));
      for (std::uint64_t first = 0; first < n;) {
        const std::size_t k = static_cast<std::size_t>(std::min(n - first, kPart));
        reader->read(first, std::span(flags.data(), k));
        // Any non-zero byte means valid, so the result does not depend on true being stored as 1.
        for (std::size_t i = 0; i < k; ++i) valid[first + i] = flags[i] != std::byte{0};
        first += k;
      }
      ArrayValue out;
      for (std::uint64_t a : shape) out.shape.push_back(static_cast<std::uint32_t>(a));
      out.data = record::ArrayData(std::move(valid));
      return out;
    }
  }
  TRY_ASSIGN(ArrayValue cell, raster_cell(*mask.table, mask.column, dir));
  // The axis counts are compared first because std::equal reads as many entries of the cell's
  // shape as `shape` has.
  const bool same = cell.shape.size() == shape.size() &&
                    std::equal(shape.begin(), shape.end(), cell.shape.begin(),
                               [](std::uint64_t a, std::uint32_t b) { return a == b; });
  if (cell.data.kind() != record::ArrayKind::Bool || !same) return Err(not_a_mask(dir, shape));
  return cell;
}

Result<std::optional<ArrayValue>, ImageError> Image::getmask() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) {
    // The name decides whether there is a mask; once there is one, failing to read it is an error
    // and not "no mask".
    if (t->mask_name.empty()) return std::optional<ArrayValue>{};
    TRY_ASSIGN(ArrayValue mask, read_mask_table(t->mask_table, t->shape, t->path));
    return std::optional<ArrayValue>(std::move(mask));
  }
  if (auto* m = std::get_if<MemoryImage>(&kind_)) return m->mask;
  // FITS: blank pixels, which the reader turns into NaN, decoded a block
  // at a time.
  const auto& fits = *std::get<FitsImageInfo>(kind_).fits;
  const std::uint64_t pixels = fits.layout().pixels;
  // 524288 pixels, which is 2 MiB of floats or 4 MiB of doubles.
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 19;
  std::vector<bool> valid;
  bool any_blank = false;
  // The tag's value is unused; its type sets the element type of the block that decode_range fills
  // as raw bytes.
  auto scan = [&](auto tag) -> Result<void, ImageError> {
    std::vector<decltype(tag)> block(static_cast<std::size_t>(std::min(pixels, kBlock)));
    for (std::uint64_t first = 0; first < pixels;) {
      const std::size_t n = static_cast<std::size_t>(std::min(pixels - first, kBlock));
      TRY(fits.decode_range(first, std::as_writable_bytes(std::span(block.data(), n))));
      for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(block[i])) continue;
        // The bits are allocated at the first NaN, all true, and from then on only cleared. An
        // image without blanks never pays for a mask.
        if (!any_blank) valid.assign(static_cast<std::size_t>(pixels), true);
        any_blank = true;
        valid[static_cast<std::size_t>(first + i)] = false;
      }
      first += n;
    }
    return {};
  };
  // The block's element type must agree with the pixel type the reader decodes to, or the NaN test
  // would look at the wrong bytes.
  if (fits.pixel_type() == PixelType::Float32) {
    TRY(scan(float{}));
  } else {
    TRY(scan(double{}));
  }
  if (!any_blank) return std::optional<ArrayValue>{};
  ArrayValue mask;
  for (std::uint64_t n : fits.layout().shape) mask.shape.push_back(static_cast<std::uint32_t>(n));
  mask.data = record::ArrayData(std::move(valid));
  return std::optional<ArrayValue>(std::move(mask));
}

std::string Image::unit() const {
  std::string raw;
  if (auto* t = std::get_if<TableImage>(&kind_)) {
    const RecordValue* u = t->table->desc().keywords.get("units");
    if (u && u->string()) raw = *u->string();
  } else if (auto* f = std::get_if<FitsImageInfo>(&kind_)) {
    raw = f->fits->bunit();
  } else {
    raw = std::get<MemoryImage>(kind_).meta.unit;
  }
  // The length test keeps a lone quote from counting as both ends of a pair. Jy becomes 'Jy', 'Jy'
  // stays as it is, and a missing or non-string keyword gives ''.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return raw;
  return "'" + raw + "'";
}

// A missing keyword, or one that is not a record, gives an empty record and no error; a FITS image
// has an empty one too.
TableRecord Image::miscinfo() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) {
    const RecordValue* m = t->table->desc().keywords.get("miscinfo");
    return m && m->record() ? *m->record() : TableRecord{};
  }
  if (std::holds_alternative<FitsImageInfo>(kind_)) return {};
  return std::get<MemoryImage>(kind_).meta.miscinfo;
}

TableRecord Image::imageinfo() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) {
    const RecordValue* m = t->table->desc().keywords.get("imageinfo");
    return m && m->record() ? *m->record() : TableRecord{};
  }
  if (auto* f = std::get_if<FitsImageInfo>(&kind_)) return f->fits->imageinfo();
  const TableRecord& info = std::get<MemoryImage>(kind_).meta.imageinfo;
  // Only an in-memory image falls back to the default information; a table without the keyword
  // gives an empty record.
  return info.size() == 0 ? ImageMeta::default_info() : info;
}

std::optional<tsm::CellPlacement> tiled_cell(const table::Table& t, std::size_t column,
                                             std::span<const std::uint64_t> shape,
                                             const tsm::TsmFile*& file) {
  if (t.nrow() == 0 || shape.empty()) return std::nullopt;
  const record::DataType type = t.desc().columns[column].data_type;
  auto source = t.column_source(column);
  // Failures here are not reported: they only mean that the tile file cannot be read directly, and
  // the caller takes the ordinary cell read.
  if (!source) return std::nullopt;
  const auto* tiled = std::get_if<table::ColumnSource::Tiled>(&source->where);
  if (!tiled || !tiled->file) return std::nullopt;
  auto place = tiled->file->cell_place(type, 0);
  if (!place || !*place) return std::nullopt;
  std::vector<std::int64_t> file_order;
  // The tile file counts axes the other way: [4, 256, 512] is compared as [512, 256, 4].
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
    if (*it > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    file_order.push_back(static_cast<std::int64_t>(*it));
  }
  if (!tiled->file->cube_cell_shape_is((*place)->cube(), file_order)) return std::nullopt;
  const auto elements = checked_product(shape);
  // The number of elements the placement covers, taken from whichever of its forms it has.
  const std::uint64_t held = std::visit(
      [](const auto& w) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, tsm::CellPlacement::Contiguous>)
          return w.count;
        else
          return w.cell.elements;
      },
      (*place)->where);
  // An element count that overflows, is zero or differs from what the placement covers gives no
  // placement, so a reader never gets more or fewer elements than the shape promises.
  if (!elements || *elements == 0 || held != *elements) return std::nullopt;
  // Set on success alone; on every other return the caller's pointer keeps its value.
  file = tiled->file;
  return std::move(*place);
}

Result<std::uint64_t, std::string> checked_raster_bytes(std::span<const std::uint64_t> shape,
                                                        std::uint64_t element_size) {
  // Axes are checked before the product so that the message can name the one at fault, counted
  // from 0 in NumPy order.
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] > std::numeric_limits<std::uint32_t>::max())
      return Err(fmt::format("axis {} has length {}, more than {}", k, shape[k],
                             std::numeric_limits<std::uint32_t>::max()));
  }
  auto n = checked_product(shape);
  // Both multiplications are checked: 65536 by 65536 pixels of 4 bytes give 17179869184, while two
  // axes of 2^31 at 4 bytes would need 2^64 and yield no value instead of wrapping to 0.
  auto bytes = n ? checked_mul(*n, element_size) : std::nullopt;
  if (!bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Err(std::string("the raster would need more than 2^63 bytes"));
  return *bytes;
}

ImageMeta ImageMeta::from_image(const Image& image) {
  ImageMeta meta;
  meta.imageinfo = image.imageinfo();
  meta.miscinfo = image.miscinfo();
  meta.unit = image.unit();
  // Undoes the quoting of Image::unit, so that the bare unit is stored: 'Jy' becomes Jy, and ''
  // becomes an empty unit.
  if (meta.unit.size() >= 2 && meta.unit.front() == '\'' && meta.unit.back() == '\'')
    meta.unit = meta.unit.substr(1, meta.unit.size() - 2);
  return meta;
}

}  // namespace tessaryl::images
