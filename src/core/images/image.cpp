#include "core/images/image.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <limits>

#include "core/base/checked.hpp"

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

Result<TableImage, ImageError> TableImage::open(const std::string& path) {
  TRY_ASSIGN(table::Table opened,
             table::Table::open_with_lock(path, true, {5, 0, lockfile::LockMode::NoLock}));
  auto t = std::make_shared<const table::Table>(std::move(opened));
  const auto& columns = t->desc().columns;
  std::size_t column = columns.size();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind.is_array()) {
      column = i;
      break;
    }
  }
  if (column == columns.size())
    return Err(ImageError::general(path, "no raster (array) column in the image table"));
  TableImage img;
  TRY_ASSIGN(img.shape, raster_shape(*t, column, path));
  const RecordValue* coords = t->desc().keywords.get("coords");
  if (!coords || !coords->record())
    return Err(ImageError::general(path, "the image table has no coords keyword"));
  img.path = path;
  TRY_ASSIGN(img.coordsys, from_record(*coords->record(), img.shape.size()));
  img.raster_column = column;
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
