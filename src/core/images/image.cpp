#include "core/images/image.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <limits>
#include <tuple>

#include "core/base/checked.hpp"
#include "core/record/paths.hpp"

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
  if (t.nrow() > 0) {
    if (table::fixed_cell_shape(desc) && desc.shape && !desc.shape->empty()) {
      stored = desc.shape;
    } else {
      stored = t.raw_fill_shape(column, 0);
    }
  }
  if (stored && std::all_of(stored->begin(), stored->end(), [](std::int64_t e) {
        return e >= 0 && static_cast<std::uint64_t>(e) <= std::numeric_limits<std::uint32_t>::max();
      })) {
    return std::vector<std::uint64_t>(stored->rbegin(), stored->rend());
  }
  TRY_ASSIGN(ArrayValue cell, raster_cell(t, column, path));
  return std::vector<std::uint64_t>(cell.shape.begin(), cell.shape.end());
}

Result<std::size_t, ImageError> first_array_column(const table::Table& t, const std::string& path,
                                                   std::string_view what,
                                                   std::string_view table_kind) {
  const auto& columns = t.desc().columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind.is_array()) return i;
  }
  return Err(ImageError::general(path, fmt::format("no {} (array) column in the {}", what, table_kind)));
}

Result<TableImage, ImageError> TableImage::open(const std::string& path) {
  TRY_ASSIGN(table::Table opened,
             table::Table::open_with_lock(path, true, {5, 0, lockfile::LockMode::NoLock}));
  auto t = std::make_shared<const table::Table>(std::move(opened));
  TRY_ASSIGN(const std::size_t column,
             first_array_column(*t, path, "raster", "image table"));
  TableImage img;
  TRY_ASSIGN(img.shape, raster_shape(*t, column, path));
  const RecordValue* coords = t->desc().keywords.get("coords");
  if (!coords || !coords->record())
    return Err(ImageError::general(path, "the image table has no coords keyword"));
  img.path = path;
  TRY_ASSIGN(img.coordsys, from_record(*coords->record(), img.shape.size()));
  img.raster_column = column;
  std::tie(img.mask_name, img.mask_table) = default_mask_location(*t, path);
  img.table = std::move(t);
  return img;
}

Result<FitsImageInfo, ImageError> FitsImageInfo::open(const std::string& path) {
  TRY_ASSIGN(auto fits, FitsImage::open(path));
  FitsImageInfo info;
  info.coordsys = fits->coordsys();
  info.fits = std::move(fits);
  return info;
}

Result<Image, ImageError> Image::open(const std::string& path) {
  struct stat st {};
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
  return std::visit([](const auto& k) -> const CoordinateSystem& { return k.coordsys; }, kind_);
}

Result<ArrayValue, ImageError> Image::getdata() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) return raster_cell(*t->table, t->raster_column, t->path);
  if (auto* f = std::get_if<FitsImageInfo>(&kind_)) return f->fits->decode();
  return std::get<MemoryImage>(kind_).data;
}

namespace {

// The first table reference in `value`, depth first through records.
const record::TableRef* first_table_ref(const RecordValue& value, int depth) {
  if (const record::TableRef* ref = value.table()) return ref;
  const TableRecord* rec = value.record();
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
  return {mask, path + "/" + mask};
}

Result<ArrayValue, ImageError> read_mask_table(const std::string& dir,
                                               std::span<const std::uint64_t> shape,
                                               const std::string& image_path) {
  if (dir.empty())
    return Err(ImageError::general(image_path, "the default mask names no mask table"));
  auto open = table::Table::open_with_lock(dir, true, {5, 0, lockfile::LockMode::NoLock});
  if (!open)
    return Err(ImageError::general(
        dir, fmt::format("cannot open the mask table: {}", ImageError(std::move(open).error()).message())));
  const table::Table& opened = *open;
  TRY_ASSIGN(const std::size_t column, first_array_column(opened, dir, "mask", "mask table"));
  TRY_ASSIGN(ArrayValue cell, raster_cell(opened, column, dir));
  const bool same = cell.shape.size() == shape.size() &&
                    std::equal(shape.begin(), shape.end(), cell.shape.begin(),
                               [](std::uint64_t a, std::uint32_t b) { return a == b; });
  if (cell.data.kind() != record::ArrayKind::Bool || !same)
    return Err(ImageError::general(
        dir, fmt::format("the mask is not a Bool array of the image shape [{}]", fmt::join(shape, ", "))));
  return cell;
}

Result<std::optional<ArrayValue>, ImageError> Image::getmask() const {
  if (auto* t = std::get_if<TableImage>(&kind_)) {
    if (t->mask_name.empty()) return std::optional<ArrayValue>{};
    TRY_ASSIGN(ArrayValue mask, read_mask_table(t->mask_table, t->shape, t->path));
    return std::optional<ArrayValue>(std::move(mask));
  }
  if (auto* m = std::get_if<MemoryImage>(&kind_)) return m->mask;
  // FITS: blank pixels, which the reader turns into NaN.
  const auto& fits = *std::get<FitsImageInfo>(kind_).fits;
  TRY_ASSIGN(ArrayValue data, fits.decode());
  std::vector<bool> valid;
  bool any_blank = false;
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_floating_point_v<T>) {
          valid.resize(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) {
            valid[i] = !std::isnan(v[i]);
            any_blank |= !valid[i];
          }
        }
      },
      data.data.items);
  if (!any_blank) return std::optional<ArrayValue>{};
  return std::optional<ArrayValue>(ArrayValue{data.shape, record::ArrayData(std::move(valid))});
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
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return raw;
  return "'" + raw + "'";
}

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
  return info.size() == 0 ? ImageMeta::default_info() : info;
}

Result<std::uint64_t, std::string> checked_raster_bytes(std::span<const std::uint64_t> shape,
                                                         std::uint64_t element_size) {
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] > std::numeric_limits<std::uint32_t>::max())
      return Err(fmt::format("axis {} has length {}, more than {}", k, shape[k],
                             std::numeric_limits<std::uint32_t>::max()));
  }
  auto n = checked_product(shape);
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
  if (meta.unit.size() >= 2 && meta.unit.front() == '\'' && meta.unit.back() == '\'')
    meta.unit = meta.unit.substr(1, meta.unit.size() - 2);
  return meta;
}

}  // namespace tessaryl::images
