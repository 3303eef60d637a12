/*
 * Adds and removes the columns MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT of a table. Adding
 * copies the description of DATA for the first two and builds a one-axis description for the
 * third. The channel counts of the SPECTRAL_WINDOW subtable become a keyword of a newly added
 * MODEL_DATA. The order matters: the subtable is read before the table's write hold is taken, and
 * the column names are listed again under that hold. Both operations flush and return the names
 * they really changed.
 */
#include "python/tables/imaging_columns.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "python/tables/column_edits.hpp"
#include "python/tables/column_reads.hpp"
#include "python/tables/descriptions.hpp"
#include "python/errors.hpp"
#include "python/to_record.hpp"
#include "python/tables/open_table.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

constexpr std::string_view kModelData = "MODEL_DATA";
constexpr std::string_view kCorrectedData = "CORRECTED_DATA";
constexpr std::string_view kImagingWeight = "IMAGING_WEIGHT";
constexpr std::string_view kTiledShape = "TiledShapeStMan";

// The names are copied, so a list made earlier does not change when columns are added or removed.
std::vector<std::string> column_names(TableHandle& h) {
  std::vector<std::string> names;
  for (const auto& c : h.desc().columns) names.push_back(c.name);
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The step through unsigned char is needed because tolower is undefined for negative char
  // values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first entry of a column dict's "shape" when it is a non-empty list of
// ints; none otherwise.
std::optional<std::int64_t> first_extent(const py::dict& d) {
  if (!d.contains("shape")) return std::nullopt;
  const py::object shape = d["shape"];
  if (!py::isinstance<py::list>(shape)) return std::nullopt;
  const auto list = py::reinterpret_borrow<py::list>(shape);
  if (list.empty()) return std::nullopt;
  // One entry that is not an int voids the whole shape, though only the first is returned: [64, 4]
  // gives 64, and [64, None] gives none.
  for (py::handle e : list) {
    if (!py::isinstance<py::int_>(e)) return std::nullopt;
  }
  try {
    // The cast throws for a Python int beyond 64 bits, which then counts as no extent.
    return list[0].cast<std::int64_t>();
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

// IMAGING_WEIGHT: one float per channel. A DATA column without a fixed
// channel count gives a column without a fixed shape, since a fixed shape
// [0] could hold no weights.
py::dict imaging_weight_desc(std::optional<std::int64_t> nchan) {
  // With 64 channels the description gets option 4 and shape [64]. With none or 0 it gets option 0
  // and no "shape" key at all.
  const bool fixed = nchan && *nchan > 0;
  py::dict d;
  d["valueType"] = "float";
  d["dataManagerType"] = py::str(std::string(kTiledShape));
  d["dataManagerGroup"] = "imagingweight";
  d["option"] = fixed ? 4 : 0;
  d["maxlen"] = 0;
  d["comment"] = "";
  d["ndim"] = 1;
  if (fixed) {
    py::list shape;
    shape.append(*nchan);
    d["shape"] = shape;
  }
  d["_c_order"] = true;
  d["keywords"] = py::dict();
  return d;
}

// Gives one pair per spectral window: NUM_CHAN values 64 and 128 become [[0, 64], [0, 128]]. The
// caller must not hold another table's gate, because opening the subtable may wait.
py::array_t<std::int32_t> channel_selection_rows(TableHandle& h) {
  const auto none = [] {
    py::array_t<std::int32_t> out({py::ssize_t{1}, py::ssize_t{2}});
    std::fill_n(out.mutable_data(), 2, 0);
    return out;
  };
  const std::filesystem::path sub = h.dir_of() / "SPECTRAL_WINDOW";
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined is treated like a missing
  // subtable.
  if (!std::filesystem::exists(sub / "table.dat", ec) || ec) return none();

  const std::shared_ptr<TableHandle> spw =
      open_table(py::str(sub.native()), py::none(), 0, true, py::none());
  // Declared after spw, so it is destroyed first and the gate is let go while the handle still
  // exists.
  const GateHold read = spw->hold(GateHold::Mode::Read);
  const std::vector<std::string> names = column_names(*spw);
  if (!has(names, "NUM_CHAN")) return none();
  const std::vector<record::RecordValue> cells =
      read_col(*spw, spw->col_index("NUM_CHAN"), 0, spw->row_count());

  // At least one row is made, so a subtable without rows gives [[0, 0]] and not an array of shape
  // (0, 2).
  const auto pairs = static_cast<py::ssize_t>(std::max<std::size_t>(cells.size(), 1));
  py::array_t<std::int32_t> out({pairs, py::ssize_t{2}});
  std::int32_t* p = out.mutable_data();
  // NumPy memory starts uninitialised. The zeros stay as the first number of each pair, and as the
  // second where a cell holds neither integer type.
  std::fill_n(p, 2 * pairs, 0);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::int32_t nchan = 0;
    if (const auto* v = cells[i].get_if<std::int32_t>()) {
      nchan = *v;
    } else if (const auto* w = cells[i].get_if<std::int64_t>()) {
      // A 64-bit count is reduced to its low 32 bits by way of the unsigned type.
      nchan = static_cast<std::int32_t>(static_cast<std::uint32_t>(*w));
    }
    p[2 * i + 1] = nchan;
  }
  return out;
}

// Takes the shared pointer, not a reference, because py::cast below needs it to reach the Python
// object of this same handle.
py::list add_imaging_columns(const std::shared_ptr<TableHandle>& self) {
  TableHandle& h = *self;
  h.settle();
  // Read before the table is held, when MODEL_DATA is to be added: opening
  // the subtable may wait for its backing's gate, which a thread holding
  // another gate must not.
  bool had_model = false;
  {
    const GateHold peek = h.hold(GateHold::Mode::Read);
    had_model = has(column_names(h), kModelData);
  }
  std::optional<py::array_t<std::int32_t>> selection;
  if (!had_model) selection = channel_selection_rows(h);
  const GateHold call = h.hold(GateHold::Mode::Write);
  // Listed anew because the table was not held while the subtable was read, so another thread may
  // have changed the columns. The check for DATA comes before the first change.
  const std::vector<std::string> names = column_names(h);
  if (!has(names, "DATA")) raise(PyErrorKind::Value, "Column DATA does not exist");

  const py::object handle = py::cast(self);
  py::dict d = handle.attr("getcoldesc")("DATA");
  bool keep_type = false;
  if (d.contains("dataManagerType")) {
    if (const std::optional<std::string> t = utf8_or_none(d["dataManagerType"])) {
      // A tiled manager of DATA is kept for the copies, such as "TiledColumnStMan"; another one,
      // such as "StandardStMan", is replaced by kTiledShape.
      keep_type = t->size() > 4 && t->starts_with("Tiled");
    }
  }

  py::list added;
  const std::array<std::pair<std::string_view, std::string_view>, 2> copies{{
      {kModelData, "The model data column"},
      {kCorrectedData, "The corrected data column"},
  }};
  // One dict serves both passes, and each overwrites the name, comment and group. Popping with a
  // default keeps the second pass from raising once the keywords are gone.
  for (const auto& [name, comment] : copies) {
    if (has(names, name)) continue;
    // DATA's keywords (its measure information, say) stay with DATA.
    d.attr("pop")("keywords", py::none());
    const py::str col{std::string(name)};
    d["name"] = col;
    d["comment"] = py::str(std::string(comment));
    d["dataManagerGroup"] = py::str(lower(name));
    if (!keep_type) d["dataManagerType"] = py::str(std::string(kTiledShape));
    py::dict tabledesc;
    tabledesc[col] = d;
    add_columns(h, tabledesc);
    added.append(col);
  }
  if (!has(names, kImagingWeight)) {
    // The loop above leaves "shape" alone, so this is still the first axis of DATA. A negative
    // extent becomes 0, which imaging_weight_desc treats as not fixed.
    std::optional<std::int64_t> nchan = first_extent(d);
    if (nchan) nchan = std::max<std::int64_t>(*nchan, 0);
    const py::str col{std::string(kImagingWeight)};
    py::dict tabledesc;
    tabledesc[col] = imaging_weight_desc(nchan);
    add_columns(h, tabledesc);
    added.append(col);
  }
  // Tests what this call added, so a MODEL_DATA that was already there keeps its keyword as it is.
  if (added.contains(py::str(std::string(kModelData)))) {
    // MODEL_DATA was there when the selection was passed over, and removed
    // by another thread since.
    if (!selection) selection = channel_selection_rows(h);
    handle.attr("putcolkeyword")(std::string(kModelData), "CHANNEL_SELECTION", *selection);
  }
  h.flush();
  return added;
}

// Only columns that exist are passed on, in one call for all of them. When there are none, the
// function returns before anything is removed or flushed.
py::list remove_imaging_columns(TableHandle& h) {
  const GateHold call = h.hold(GateHold::Mode::Write);
  const std::vector<std::string> names = column_names(h);
  std::vector<std::string> present;
  for (std::string_view name : {kModelData, kCorrectedData, kImagingWeight}) {
    if (has(names, name)) present.emplace_back(name);
  }
  py::list removed;
  if (present.empty()) return removed;
  remove_columns(h, present);
  h.flush();
  // Filled after the flush, so the names are reported only once the removal has gone through.
  for (const std::string& name : present) removed.append(py::str(name));
  return removed;
}

}  // namespace

void add_imaging_column_methods(TableClass& cls) {
  cls.def("add_imaging_columns_impl", &add_imaging_columns,
          "add_imaging_columns_impl(self)\n--\n\n"
          "Add the MeasurementSet columns MODEL_DATA and CORRECTED_DATA (described like DATA)\n"
          "and IMAGING_WEIGHT (one float per channel) where they are missing, give MODEL_DATA\n"
          "its CHANNEL_SELECTION keyword, flush, and return the names added.");
  cls.def("remove_imaging_columns_impl", &remove_imaging_columns,
          "remove_imaging_columns_impl(self)\n--\n\n"
          "Remove whichever of MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT exist, flush,\n"
          "and return the names removed.");
  // Also bound on its own, so the array can be had without adding columns.
  cls.def("channel_selection_rows", &channel_selection_rows,
          "channel_selection_rows(self)\n--\n\n"
          "Return [0, NUM_CHAN] for each row of the SPECTRAL_WINDOW subtable as an int32\n"
          "array of shape (rows, 2); [[0, 0]] when there is no such subtable or column.");
}

}  // namespace tessaryl::python
