// Image: an open image, whatever its storage: an image table (raster in row
// 0 of its first array column, coordinate record in the "coords" keyword), a
// FITS file, or a raster held in memory. Opened images are only read; a
// copy shares the open table or file map. Thread-compatible: the shared
// table and FITS map are immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/images/coordinates.hpp"
#include "core/images/fits_reader.hpp"
#include "core/images/image_error.hpp"
#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::images {

class Image;

// The unit, image information and miscellaneous information of an image.
struct ImageMeta {
  std::string unit;
  record::TableRecord imageinfo;
  record::TableRecord miscinfo;

  // "imagetype" "Intensity", "objectname" "".
  static record::TableRecord default_info();
  // The metadata of an open image; the unit loses one pair of surrounding
  // single quotes.
  static ImageMeta from_image(const Image& image);
};

struct MemoryImage {
  record::ArrayValue data;  // NumPy order
  CoordinateSystem coordsys;
  ImageMeta meta;
  // Bool, of the raster's shape, true where the pixel is valid; none when
  // every pixel is.
  std::optional<record::ArrayValue> mask;
};

struct TableImage {
  std::string path;
  std::vector<std::uint64_t> shape;  // NumPy order
  CoordinateSystem coordsys;
  std::size_t raster_column = 0;
  std::shared_ptr<const table::Table> table;
  // The default mask: its name (keyword "Image_defaultmask") and the
  // directory of its mask table; both empty when the image has none.
  std::string mask_name;
  std::string mask_table;

  // Opens the table read-only without locking; checks for a raster column,
  // its row-0 array cell and a coords record.
  static Result<TableImage, ImageError> open(const std::string& path);
};

struct FitsImageInfo {
  std::shared_ptr<const FitsImage> fits;
  CoordinateSystem coordsys;

  static Result<FitsImageInfo, ImageError> open(const std::string& path);
};

class Image {
 public:
  using Kind = std::variant<MemoryImage, TableImage, FitsImageInfo>;

  explicit Image(Kind k) : kind_(std::move(k)) {}

  // A directory holding a regular file table.info opens as an image table,
  // a regular file as FITS; anything else is no such image.
  static Result<Image, ImageError> open(const std::string& path);

  const Kind& kind() const { return kind_; }
  // The path opened; empty for an in-memory image.
  std::string path() const;
  std::vector<std::uint64_t> shape() const;
  const CoordinateSystem& coordsys() const;

  // The raster in NumPy order: the in-memory array, the table's raster cell
  // read again, or the FITS pixels decoded.
  Result<record::ArrayValue, ImageError> getdata() const;
  // The pixel mask in NumPy order, Bool, true where the pixel is valid
  // (the stored sense): an image table's default mask, the blank (NaN)
  // pixels of a FITS file, an in-memory image's mask; none when the image
  // has no mask (every pixel valid).
  Result<std::optional<record::ArrayValue>, ImageError> getmask() const;
  // The brightness unit in single quotes (kept as it is when already quoted).
  std::string unit() const;
  record::TableRecord miscinfo() const;
  record::TableRecord imageinfo() const;

 private:
  Kind kind_;
};

// The first array column of `t` (the raster of an image table, the flags of
// a mask table); the error "no {what} (array) column in the {table_kind}".
Result<std::size_t, ImageError> first_array_column(const table::Table& t, const std::string& path,
                                                   std::string_view what,
                                                   std::string_view table_kind);

// The shape in NumPy order of the raster cell (row 0 of `column`).
Result<std::vector<std::uint64_t>, ImageError> raster_shape(const table::Table& t,
                                                            std::size_t column,
                                                            const std::string& path);

// The default mask of the open image table `t` at `path`: the name held by
// the keyword "Image_defaultmask" and the mask table it names, found as the
// first table reference of that name's entry in the "masks" keyword, else
// as the subtable directory of that name. Nothing when the keyword is
// missing or empty.
std::pair<std::string, std::string> default_mask_location(const table::Table& t,
                                                          const std::string& path);

// A mask table open for reading and its mask (first array) column.
struct MaskTable {
  std::shared_ptr<const table::Table> table;
  std::size_t column = 0;
};

// Opens the mask table at `dir` of an image of `shape` (NumPy order): its
// first array column must hold Bool elements. The errors of read_mask_table.
Result<MaskTable, ImageError> open_mask_table(const std::string& dir,
                                              std::span<const std::uint64_t> shape,
                                              const std::string& image_path);

// The mask table at `dir`: row 0 of its first array column, which must be a
// Bool array of `shape` (NumPy order).
Result<record::ArrayValue, ImageError> read_mask_table(const std::string& dir,
                                                       std::span<const std::uint64_t> shape,
                                                       const std::string& image_path);

// Where the array cell in row 0 of `column` of `t` lies in its tile file,
// when the column is tiled and the cell, of `shape` (NumPy order, at least
// one element), lies in a hypercube of that cell shape; `file` is set to the
// tile file. None otherwise. The placement borrows from the table.
// REQUIRES: the read side of t's flush gate held while it is used.
std::optional<tsm::CellPlacement> tiled_cell(const table::Table& t, std::size_t column,
                                             std::span<const std::uint64_t> shape,
                                             const tsm::TsmFile*& file);

// Checks a shape (NumPy order) that a raster of `element_size` bytes per
// pixel will be allocated for: every axis fits 32 bits and the byte count
// fits 63 bits. The reason text of a ValueError otherwise.
Result<std::uint64_t, std::string> checked_raster_bytes(std::span<const std::uint64_t> shape,
                                                        std::uint64_t element_size);

}  // namespace tessaryl::images
