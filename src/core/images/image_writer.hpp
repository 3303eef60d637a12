// Image tables written: a new image table (one Float or Double raster
// column, the logtable/coords/imageinfo/units (and miscinfo) keywords, a
// logtable subtable and table.info) built under a temporary sibling and
// renamed into place, and the raster of an existing image table replaced.
// Stateless; callers serialise writes to one path.
//
// The layout is the one other writers of image tables use: the raster is
// row 0 of the array column "map", held by a TiledCellStMan as one
// hypercube without a row axis (header "table.f0", pixels "table.f0_TSM0",
// one tile of the whole cell); the column description names
// TiledShapeStMan with the axis count and no fixed shape, and the private
// keyword "Hypercolumn_map" defines the hypercolumn. Masks are tables of
// the same layout with the Bool column "PagedArray".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/images/coordinates.hpp"
#include "core/images/image.hpp"
#include "core/images/image_error.hpp"
#include "core/record/value.hpp"

namespace tessaryl::images {

// What may stand at the path of a new image table.
enum class Replace {
  Never,       // anything at the path but an empty directory is refused
  ImageTable,  // an existing image table (table.dat and table.info) is replaced
};

// Writes the image table `path` (absolute) of `shape` (NumPy order) with
// `csys` and `meta`, holding `data` (NumPy order, of that shape, a numeric
// kind) or zeros when there is none, and, when `mask` is given (Bool, of
// that shape, true where the pixel is valid), that mask as the image's
// default mask: the mask table `mask0` inside the image (one Bool array
// column holding the mask in row 0), named by the keyword
// "Image_defaultmask" and referred to by the entry "mask0" of the keyword
// "masks" (a record whose field "mask" is the table reference). The pixels
// are stored as Float. The tree is built beside the path and renamed into
// place, so a failure leaves whatever was there. Only an image table (or an
// empty directory) is ever replaced; any other directory, a file or a
// symbolic link at the path is refused and left alone.
Result<void, ImageError> create_table_image(const std::string& path,
                                            std::span<const std::uint64_t> shape,
                                            const CoordinateSystem& csys, const ImageMeta& meta,
                                            std::optional<record::ArrayValue> data, Replace replace,
                                            std::optional<record::ArrayValue> mask = std::nullopt);

// Writes `image` as the image table `path` (absolute), as
// create_table_image with its pixels, mask, coordinates and metadata (an
// image table at the path is replaced). Pixels held as doubles (a Double
// raster column, FITS BITPIX -64, an in-memory Double array) are stored as
// Double, all others as Float. The raster of an image table held in a
// tiled Float or Double column goes from its tile file into the new one (in
// the kernel where the bytes need no change, else a few MiB at a time), and
// FITS pixels a chunk at a time (decoded where they are integers or
// scaled), never read whole into memory; other rasters of image tables are
// read whole first.
Result<void, ImageError> save_image(const Image& image, const std::string& path);

// The name of the mask create_table_image writes.
inline constexpr std::string_view kDefaultMaskName = "mask0";

// Replaces the raster of the image table `path` with `data` (NumPy order),
// checked for shape and element kind before anything is stored, and
// converted to the raster's element type (Float, or Double).
Result<void, ImageError> put_data(const std::string& path, const record::ArrayValue& data);

// The checks of put_data against an image of `shape` whose pixels are
// `stored` ("Float" or "Double"): "putdata: array shape {} does not match
// the image {}", "putdata: invalid data type Array<{}> for an image that
// stores {}" (no path).
Result<void, ImageError> check_putdata(std::span<const std::uint64_t> shape,
                                       const record::ArrayValue& data,
                                       std::string_view stored = "Float");

// Numeric arrays converted to Float element by element; other kinds copied.
record::ArrayValue coerce_float(const record::ArrayValue& a);

// Whether `path` is an image table: a directory (not a symbolic link)
// holding the regular files table.dat and table.info, the latter naming the
// type Image ("Type = Image" on its first line).
bool is_image_table(const std::string& path);

}  // namespace tessaryl::images
