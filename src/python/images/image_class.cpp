// The Python class `image`: opening by path and the reading methods.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "python/tables/column_reads.hpp"
#include "python/tables/direct_fill.hpp"
#include "python/errors.hpp"
#include "python/tables/open_table.hpp"
#include "python/to_python.hpp"
#include "core/table/staged_dir.hpp"
#include "core/table/table.hpp"
#include "python/images/image_objects.hpp"
#include "python/to_record.hpp"
#include "core/images/fits_writer.hpp"
#include "core/images/image_writer.hpp"
#include "core/images/regrid.hpp"

#include <sys/stat.h>

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using images::Image;
using images::ImageError;

// The doubles of a tuple argument, each through the float protocol.
std::vector<double> tuple_of_floats(py::handle value, const char* name) {
  // Only a tuple passes; a list of the same numbers is a TypeError.
  if (!PyTuple_Check(value.ptr()))
    raise(PyErrorKind::Type, fmt::format("argument '{}': expected a tuple, got {}", name,
                                         std::string(py::str(value.get_type().attr("__name__")))));
  std::vector<double> out;
  for (py::handle item : py::reinterpret_borrow<py::tuple>(value)) {
    const double v = PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out.push_back(v);
  }
  return out;
}

// Undoes for results the reversal that transform() applies to its input: {1, 2, 3} becomes (3.0,
// 2.0, 1.0).
py::tuple reversed_tuple(const std::vector<double>& v) {
  py::tuple t(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) t[i] = py::float_(v[v.size() - 1 - i]);
  return t;
}

// The shape argument: non-negative integers, each axis within 32 bits and
// the raster's size within 63 bits.
std::vector<std::uint64_t> shape_argument(py::handle value) {
  // A str also passes PySequence_Check, so it is ruled out separately.
  if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
    raise(PyErrorKind::Type, "argument 'shape': expected a sequence of non-negative integers");
  std::vector<std::uint64_t> shape;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    // Objects with __index__, such as NumPy integers, pass; a float such as 4.0 is refused rather
    // than truncated.
    if (!PyIndex_Check(item.ptr()))
      raise(PyErrorKind::Type, "argument 'shape': expected a sequence of non-negative integers");
    py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
    if (!i) throw py::error_already_set();
    // A negative number, or one too large for 64 bits, sets OverflowError here, which is passed on
    // as it is.
    const unsigned long long n = PyLong_AsUnsignedLongLong(i.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    shape.push_back(n);
  }
  // The size is counted for float pixels, so {2, 3} stands for 24 bytes. Only success or failure
  // matters here; the byte count itself is not used.
  auto bytes = images::checked_raster_bytes(shape, sizeof(float));
  if (!bytes) raise(PyErrorKind::Value, fmt::format("image shape [{}]: {}", fmt::join(shape, ", "), bytes.error()));
  return shape;
}

// With a shape, the image table is created first and then opened like an existing one, so both
// uses return an image read from its path. Without a shape, coordsys is ignored and overwrite is
// only checked for its type.
std::shared_ptr<PyImage> open_image(py::handle imagename, py::handle shape, py::handle coordsys,
                                    py::handle overwrite) {
  if (imagename.is_none()) raise(PyErrorKind::Value, "image() needs a path (or imagename= + shape=)");
  // Made absolute at once, so that later work on this image does not depend on the current
  // directory.
  const std::string path = table::absolute_dir(path_string(imagename)).string();
  if (!PyBool_Check(overwrite.ptr()))
    raise(PyErrorKind::Type, "argument 'overwrite': expected a bool");
  if (!shape.is_none()) {
    const std::vector<std::uint64_t> shp = shape_argument(shape);
    images::CoordinateSystem cs;
    if (coordsys.is_none()) {
      cs = images::default_for(shp);
    } else if (py::isinstance<PyCoordinates>(coordsys)) {
      // Copies the system out of the Python object, so later calls of its setters do not reach the
      // new image.
      cs = coordsys.cast<const PyCoordinates&>().get();
    } else {
      raise(PyErrorKind::Type, "argument 'coordsys': expected a coordinates object");
    }
    const bool allow = overwrite.ptr() == Py_True;
    // An empty directory is nothing to lose: it is created into.
    const table::Occupant at = table::occupant_of(path);
    // This look and the creation below are separate steps, and the path can change in between; the
    // creation is therefore given its own replace mode.
    if (!allow && at != table::Occupant::Nothing && at != table::Occupant::EmptyDir)
      raise(PyErrorKind::Runtime, fmt::format("file {} already exists and should not be overwritten", path));
    // The lambda limits the release of the interpreter lock to the file work. By the time the
    // result is examined and an exception raised, the lock is held again. The other methods here
    // follow the same pattern.
    auto created = [&] {
      py::gil_scoped_release nogil;
      return images::create_table_image(path, shp, cs, images::ImageMeta{}, std::nullopt,
                                        allow ? images::Replace::ImageTable : images::Replace::Never);
    }();
    if (!created) raise_image_error(created.error());
  }
  auto opened = [&] {
    py::gil_scoped_release nogil;
    return Image::open(path);
  }();
  if (!opened) raise_image_error(opened.error());
  // The image is held as const and shared. putdata() installs a new one instead of changing it, so
  // a method that has fetched the pointer keeps working on one consistent image.
  return std::make_shared<PyImage>(path, std::make_shared<const Image>(std::move(*opened)));
}

// The braces select the iterator-range constructor, which converts each length to NumPy's signed
// type.
std::vector<py::ssize_t> numpy_shape(const std::vector<std::uint64_t>& shape) {
  return {shape.begin(), shape.end()};
}

// The raster cell of a table image filled straight from the data files;
// none when the column's layout does not allow it.
std::optional<py::array> table_raster_direct(const images::TableImage& t) {
  const table::Table& table = *t.table;
  const std::size_t col = t.raster_column;
  const tabledesc::ColumnDesc& desc = table.desc().columns[col];
  // Without rows there is no cell 0 to read.
  if (table.nrow() == 0) return std::nullopt;
  // Stays empty when the column description fixes the cell shape; otherwise it holds the shape of
  // the cell in row 0. The calls below are given it and so can tell the two cases apart.
  std::optional<std::vector<std::int64_t>> cell_shape;
  if (!table::fixed_cell_shape(desc)) {
    py::gil_scoped_release nogil;
    cell_shape = table.raw_fill_shape(col, 0);
    if (!cell_shape) return std::nullopt;
  } else if (!table.raw_column_supported(col)) {
    return std::nullopt;
  }
  // desc.shape is dereferenced only when fixed_cell_shape() was true, since the other branch has
  // filled cell_shape or returned.
  const std::vector<std::int64_t>& cells = cell_shape ? *cell_shape : *desc.shape;
  // The cell must be the one the image was opened with.
  if (cells.size() != t.shape.size()) return std::nullopt;
  // The column lists its axes in the opposite order to the image, so cells {4, 3, 2} match the
  // shape {2, 3, 4}. A negative length is refused before the cast, which would turn it into a huge
  // number.
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (cells[cells.size() - 1 - k] < 0 || static_cast<std::uint64_t>(cells[cells.size() - 1 - k]) != t.shape[k])
      return std::nullopt;
  }
  // Checked before the array is allocated, so a refusal costs no memory and getdata() goes on to
  // the general read.
  auto fits = [&] {
    py::gil_scoped_release nogil;
    return table.check_raw_extent(col, 0, 1, cell_shape);
  }();
  if (!fits) return std::nullopt;
  // The fill works on a run of rows, so the array needs a leading axis of length 1: an image of
  // shape {2, 3} is filled as {1, 2, 3} and loses the extra axis in the final reshape.
  std::vector<py::ssize_t> shape{1};
  for (std::uint64_t n : t.shape) shape.push_back(static_cast<py::ssize_t>(n));
  std::optional<py::array> out = zeros_for_column(desc.data_type, shape, false);
  if (!out) return std::nullopt;
  auto filled = fill_numpy_raw(table, col, 0, 1, *out, cell_shape ? &*cell_shape : nullptr);
  // A real error is raised, whereas NotServed is no failure and only sends the caller to the
  // general read.
  if (!filled) raise(PyErrorKind::Runtime, filled.error());
  if (*filled != Fill::Served) return std::nullopt;
  return out->reshape(numpy_shape(t.shape));
}

// Stored bytes that already are the pixel values are mapped and used in place; other files are
// decoded into a new array of the image's pixel type.
py::array fits_raster(const images::FitsImage& fits) {
  const auto shape = numpy_shape(fits.layout().shape);
  // A mapping of length zero is an error on POSIX systems, so a file without pixel data takes the
  // decoding branch.
  if (fits.stored_bytes_are_values() && fits.layout().data_len > 0) {
    // Big-endian values read in place from a private map of the file, as
    // NumPy reads any byte order: no copy, and writes stay in the array.
    auto mapped = [&] {
      py::gil_scoped_release nogil;
      return fits.map_stored_pixels();
    }();
    if (!mapped) raise_image_error(mapped.error());
    images::RawPixels* raw = mapped->release();
    // The capsule takes over the map and becomes the array's base, so the map lasts as long as the
    // array or a view of it. Without a base, pybind11 would copy the data.
    py::capsule owner(raw, [](void* p) { delete static_cast<images::RawPixels*>(p); });
    // In FITS, a BITPIX of -32 means 32-bit floats. Anything else is taken as 64-bit floats, so
    // this branch relies on stored_bytes_are_values() holding for floating-point data only.
    const py::dtype dtype(fits.layout().bitpix == -32 ? ">f4" : ">f8");
    return py::array(dtype, shape, {}, raw->data(), owner);
  }
  const bool single = fits.pixel_type() == images::PixelType::Float32;
  py::array out = single ? py::array(py::array_t<float>(shape)) : py::array(py::array_t<double>(shape));
  const std::size_t bytes = static_cast<std::size_t>(out.nbytes());
  // The pointer is fetched while the interpreter lock is held. The decoding then touches plain
  // memory only, which `out` keeps alive.
  auto* data = static_cast<std::byte*>(out.mutable_data());
  auto decoded = [&] {
    py::gil_scoped_release nogil;
    return fits.decode_into(std::span<std::byte>(data, bytes));
  }();
  if (!decoded) raise_image_error(decoded.error());
  return out;
}

// Tries the special routes first: the direct fill for a table image, then the FITS raster. A table
// image that the direct fill declines, or an image of another kind, goes through the general read.
py::object getdata(const PyImage& self) {
  // This local pointer keeps the image alive while the interpreter lock is released, even if
  // putdata() on another thread installs a new one.
  const auto img = self.image();
  if (auto* t = std::get_if<images::TableImage>(&img->kind())) {
    if (auto direct = table_raster_direct(*t)) return std::move(*direct);
  }
  if (auto* f = std::get_if<images::FitsImageInfo>(&img->kind())) return fits_raster(*f->fits);
  auto data = [&] {
    py::gil_scoped_release nogil;
    return img->getdata();
  }();
  if (!data) raise_image_error(data.error());
  return array_to_ndarray(*data);
}

// The mask in NumPy's sense (true where the pixel is masked, invalid), of
// the image's shape; all false when the image has no mask.
py::object getmask(const PyImage& self) {
  const auto img = self.image();
  auto mask = [&] {
    py::gil_scoped_release nogil;
    return img->getmask();
  }();
  if (!mask) raise_image_error(mask.error());
  py::array_t<bool> out(numpy_shape(self.shape()));
  bool* flags = out.mutable_data();
  const std::size_t n = static_cast<std::size_t>(out.size());
  if (!*mask) {
    // A new array_t is not cleared, so the flags have to be written even when there is no mask.
    std::fill(flags, flags + n, false);
    return out;
  }
  const std::vector<bool>& valid = (*mask)->data.as<bool>();
  // The loop below indexes both buffers up to n, so a difference in size has to stop here.
  if (valid.size() != n) raise(PyErrorKind::Runtime, "the mask and the image differ in size");
  // The stored flags say valid and NumPy's say masked, hence the negation: {true, false} becomes
  // {false, true}.
  for (std::size_t i = 0; i < n; ++i) flags[i] = !valid[i];
  return out;
}

// Python lists axes slowest first and the coordinate system the other way round, so the pixel (5,
// 7) goes in as {7, 5}. The result is still in the system's order; the callers turn it round with
// reversed_tuple().
std::vector<double> transform(const PyImage& self, py::handle value, const char* name, bool to_world) {
  std::vector<double> v = tuple_of_floats(value, name);
  std::reverse(v.begin(), v.end());
  const auto img = self.image();
  auto r = to_world ? img->coordsys().to_world(v) : img->coordsys().to_pixel(v);
  if (!r) raise_error(r.error());
  return std::move(*r);
}

// A FITS image is refused, an in-memory image is rebuilt around the new pixels, and an image table
// is written on disk and reopened. The new image is installed as the last step, so after an error
// self still holds its former one.
void putdata(PyImage& self, py::handle value) {
  record::RecordValue converted = pyobject_to_record(value);
  // Points into `converted`, which must therefore stay in scope until the pixels are written.
  record::ArrayValue* data = converted.array();
  if (!data) raise(PyErrorKind::Value, "putdata expects an array");
  // Done before the kind is looked at, so an unsuitable array is reported as such even for a FITS
  // image.
  if (auto ok = images::check_putdata(self.shape(), *data); !ok) raise_image_error(ok.error());
  const auto img = self.image();
  if (std::holds_alternative<images::FitsImageInfo>(img->kind()))
    raise_image_error(images::ImageError::general("", "cannot putdata into a FITS file"));
  if (auto* m = std::get_if<images::MemoryImage>(&img->kind())) {
    // Only the pixels are new; the coordinate system, the metadata and the mask are carried over
    // from the present image.
    images::MemoryImage next{images::coerce_float(*data), m->coordsys, m->meta, m->mask};
    self.set_image(std::make_shared<const Image>(std::move(next)));
    return;
  }
  const std::string path = img->path();
  auto reopened = [&]() -> Result<Image, ImageError> {
    // The interpreter lock is given up before waiting for the mutex, and on the way out the mutex
    // is freed before the lock is taken back. In the other order, a thread holding the mutex could
    // wait for the interpreter lock while that lock's holder waits for the mutex. saveas() and
    // tofits() keep the same order.
    py::gil_scoped_release nogil;
    std::lock_guard lock(self.write_mutex());
    TRY(images::put_data(path, *data));
    return Image::open(path);
  }();
  if (!reopened) raise_image_error(reopened.error());
  self.set_image(std::make_shared<const Image>(std::move(*reopened)));
}

std::string output_path(py::handle filename) {
  // Accepts a str or a path object with __fspath__, such as pathlib.Path; bytes has neither form
  // and is refused.
  if (!PyUnicode_Check(filename.ptr()) && !PyObject_HasAttrString(filename.ptr(), "__fspath__"))
    raise(PyErrorKind::Type, "argument 'filename': expected a str");
  return table::absolute_dir(path_string(filename)).string();
}

void saveas(const PyImage& self, py::handle filename) {
  const std::string path = output_path(filename);
  const auto img = self.image();
  auto saved = [&]() -> Result<void, ImageError> {
    py::gil_scoped_release nogil;
    // Keeps putdata() on the same image from rewriting the table while it is being copied.
    std::lock_guard lock(self.write_mutex());
    return images::save_image(*img, path);
  }();
  if (!saved) raise_image_error(saved.error());
}

void tofits(const PyImage& self, py::handle filename) {
  const std::string path = output_path(filename);
  const auto img = self.image();
  auto written = [&] {
    py::gil_scoped_release nogil;
    // As in saveas(), the mutex holds off a putdata() on this image until the file is written.
    std::lock_guard lock(self.write_mutex());
    return images::tofits(*img, path);
  }();
  if (!written) raise_image_error(written.error());
}

// A sequence of non-negative integers (axis numbers or lengths).
std::vector<std::uint64_t> unsigned_list(py::handle value, const char* name) {
  // Converts like shape_argument() but sets no limit on the size of the raster, since the list may
  // hold axis numbers. An empty sequence gives an empty list.
  const std::string what = fmt::format("argument '{}': expected a sequence of non-negative integers", name);
  if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr())) raise(PyErrorKind::Type, what);
  std::vector<std::uint64_t> out;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!PyIndex_Check(item.ptr())) raise(PyErrorKind::Type, what);
    py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(item.ptr()));
    if (!i) throw py::error_already_set();
    const unsigned long long n = PyLong_AsUnsignedLongLong(i.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    out.push_back(n);
  }
  return out;
}

std::shared_ptr<PyImage> regrid(const PyImage& self, py::handle axes, py::handle coordsys,
                                py::handle outshape) {
  const std::vector<std::uint64_t> ax = unsigned_list(axes, "axes");
  if (!py::isinstance<PyCoordinates>(coordsys))
    raise(PyErrorKind::Type, "argument 'coordsys': expected a coordinates object");
  // Copied while the interpreter lock is held, so a setter called from another thread cannot
  // change the target system during the resampling.
  const images::CoordinateSystem cs = coordsys.cast<const PyCoordinates&>().get();
  const std::vector<std::uint64_t> shape = outshape.is_none() ? self.shape() : unsigned_list(outshape, "outshape");
  const auto img = self.image();
  auto result = [&] {
    py::gil_scoped_release nogil;
    return images::regrid(*img, ax, cs, shape);
  }();
  if (!result) raise_image_error(result.error());
  // The empty path marks an image with no place on disk; saveas() or tofits() writes it to one.
  return std::make_shared<PyImage>("", std::make_shared<const Image>(std::move(*result)));
}

}  // namespace

void add_image_class(py::module_& m) {
  // The shared_ptr holder has to match what open_image() and regrid() return, as pybind11 requires
  // the two to agree.
  py::class_<PyImage, std::shared_ptr<PyImage>> cls(
      m, "image",
      "image(imagename=None, shape=None, coordsys=None, overwrite=True)\n--\n\n"
      "An image: an image table directory or a FITS file, opened by path.");
  // overwrite defaults to true, so giving a shape is enough to replace an image table already at
  // the path.
  cls.def(py::init(&open_image), py::arg("imagename") = py::none(), py::arg("shape") = py::none(),
          py::arg("coordsys") = py::none(), py::arg("overwrite") = true,
          "__init__(self, imagename=None, shape=None, coordsys=None, overwrite=True)\n--\n\n"
          "Open the image table or FITS file at imagename.");
  cls.def(
      "__repr__",
      [](const PyImage& self) {
        // Gives text such as <image '/tmp/a' shape [2, 3]>; the quotes stay empty for an in-memory
        // image.
        return fmt::format("<image '{}' shape [{}]>", self.name(), fmt::join(self.shape(), ", "));
      },
      "__repr__($self)\n--\n\n");
  cls.def(
      "name", [](const PyImage& self) { return self.name(); },
      "name($self)\n--\n\nThe image's absolute path; empty for an in-memory image.");
  cls.def(
      "shape",
      [](const PyImage& self) {
        py::tuple t(self.shape().size());
        // The shape is already kept slowest axis first, so it is copied without the reversal that
        // coordinates need.
        for (std::size_t i = 0; i < self.shape().size(); ++i) t[i] = py::int_(self.shape()[i]);
        return t;
      },
      "shape($self)\n--\n\nThe shape, slowest axis first.");
  cls.def(
      "unit", [](const PyImage& self) { return self.image()->unit(); },
      "unit($self)\n--\n\nThe brightness unit in single quotes.");
  cls.def(
      "imageinfo",
      [](const PyImage& self) { return table_record_to_dict_ctx(self.image()->imageinfo(), std::nullopt); },
      "imageinfo($self)\n--\n\nThe image information (image type, object name, restoring beam).");
  cls.def(
      "miscinfo",
      [](const PyImage& self) { return table_record_to_dict_ctx(self.image()->miscinfo(), std::nullopt); },
      "miscinfo($self)\n--\n\nThe miscellaneous information record.");
  cls.def("getdata", &getdata,
          "getdata($self)\n--\n\nThe pixels as a NumPy array, slowest axis first; FITS blanks are NaN.");
  cls.def("getmask", &getmask,
          "getmask($self)\n--\n\nThe pixel mask as a NumPy bool array, True where a pixel is masked "
          "(invalid), as numpy.ma has it: an image table's default mask, a FITS file's blank pixels.");
  // Changes made to the returned object do not reach this image. They take effect by passing it as
  // coordsys to image() or regrid().
  cls.def(
      "coordinates",
      [](const PyImage& self) { return std::make_shared<PyCoordinates>(self.image()->coordsys()); },
      "coordinates($self)\n--\n\nA copy of the image's coordinate system.");
  cls.def(
      "toworld",
      [](const PyImage& self, py::handle pixel) {
        return reversed_tuple(transform(self, pixel, "pixel", true));
      },
      py::arg("pixel"),
      "toworld($self, pixel)\n--\n\nThe world coordinates of a pixel tuple (directions in radians).");
  cls.def(
      "topixel",
      [](const PyImage& self, py::handle world) {
        return reversed_tuple(transform(self, world, "world", false));
      },
      py::arg("world"), "topixel($self, world)\n--\n\nThe pixel coordinates of a world tuple.");
  cls.def("putdata", &putdata, py::arg("data"),
          "putdata($self, data)\n--\n\nReplaces the raster (stored as float32).");
  cls.def("saveas", &saveas, py::arg("filename"),
          "saveas($self, filename)\n--\n\nWrites the image as a new image table; an image table at the "
          "path is replaced and an empty directory taken, anything else there is refused.");
  cls.def("tofits", &tofits, py::arg("filename"),
          "tofits($self, filename)\n--\n\nWrites the image as a FITS file (32-bit floats).");
  // With outshape left as None, regrid() uses the shape of this image, even if coordsys describes
  // another grid.
  cls.def("regrid", &regrid, py::arg("axes"), py::arg("coordsys"), py::arg("outshape") = py::none(),
          "regrid($self, axes, coordsys, outshape=None)\n--\n\nA new in-memory image resampled onto "
          "coordsys with outshape (default: this shape), interpolated linearly along axes.");
}

}  // namespace tessaryl::python
