/*
 * Turns a result held in memory into a table description with matching cells, then writes both to
 * disk. result_image settles one type per column and converts the cells to it; write_image checks
 * the row counts and takes either the direct scratch path or the general table writer. Both
 * consume their input: cells are moved out column by column, so neither the table nor the image
 * can be used again after a failure. Running out of memory in either step comes back as an
 * evaluation error.
 */
#include "core/taql/result_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <set>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/sparse_image.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/record/convert.hpp"
#include "core/record/json.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table_dat.hpp"
#include "core/taql/value.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::taql {
namespace {

using record::ArrayData;
using record::ArrayKind;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using record::ValueKind;

// The element kind a scalar cell contributes; String for texts, subtable
// references and records.
ArrayKind scalar_kind(const RecordValue& v) {
  // The default branch casts the number of the value kind straight to an array kind. It relies on
  // both enums giving each scalar kind the same number, so a change to one must be matched in the
  // other. The callers look for arrays before they come here.
  switch (v.kind()) {
    case ValueKind::String:
    case ValueKind::Table:
    case ValueKind::Record:
    case ValueKind::Array:
      return ArrayKind::String;
    default:
      return static_cast<ArrayKind>(static_cast<int>(v.kind()));
  }
}

bool is_complex(ArrayKind k) { return k == ArrayKind::Complex || k == ArrayKind::DComplex; }
bool is_real(ArrayKind k) { return k == ArrayKind::Float || k == ArrayKind::Double; }

// The tests run from the widest kind down, so the first match wins. A single kind is kept as it
// is, Float staying Float; Int with Float gives Double, Float with Complex gives DComplex, and
// Bool with Int falls through to Int64.
ArrayKind unify(const std::set<ArrayKind>& kinds) {
  if (kinds.size() == 1) return *kinds.begin();
  if (kinds.contains(ArrayKind::String)) return ArrayKind::String;
  if (std::any_of(kinds.begin(), kinds.end(), is_complex)) return ArrayKind::DComplex;
  if (std::any_of(kinds.begin(), kinds.end(), is_real)) return ArrayKind::Double;
  return ArrayKind::Int64;
}

DataType type_of(ArrayKind k) { return *record::array_data_type(k).element_type(); }

// The text of one scalar cell in a String column.
std::string text_of(const RecordValue& v) {
  if (const std::string* s = v.string()) return *s;
  if (const record::TableRef* t = v.table()) return t->path;
  if (const record::TableRecord* r = v.record()) return record::to_json_string_ctx(*r);
  return stringify(cell_value(v));
}

// A one-element list holding the scalar `v`.
ArrayData single(const RecordValue& v) {
  // Wrapping a scalar as a list lets scalar and array cells share convert_elements. Values that
  // are no element type, such as records and subtable references, enter the list as their text.
  return std::visit(
      [&](const auto& x) -> ArrayData {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                      std::is_same_v<T, record::Complex> || std::is_same_v<T, record::DComplex> ||
                      std::is_same_v<T, std::string>) {
          return ArrayData(std::vector<T>{x});
        } else {
          return ArrayData(std::vector<std::string>{text_of(v)});
        }
      },
      v.storage());
}

// The elements of `data` as kind `k`.
Result<ArrayData, TaqlError> convert_elements(const ArrayData& data, ArrayKind k,
                                              std::string_view column) {
  // Numbers turn into text one element at a time through text_of, so an element in an array reads
  // the same as a scalar cell in a String column. Other conversions go to the record converter,
  // whose error is passed on with the column name in front.
  if (k == ArrayKind::String && data.kind() != ArrayKind::String) {
    std::vector<std::string> out;
    out.reserve(data.size());
    for (const RecordValue& e : ArrayValue{{}, data}.elements()) out.push_back(text_of(e));
    return ArrayData(std::move(out));
  }
  auto converted = record::convert_array_data(data, type_of(k));
  if (!converted) {
    return Err(
        TaqlError::eval(fmt::format("result column {}: {}", column, converted.error().message())));
  }
  return std::move(converted).value();
}

// Needs at least one element, since v[0] is read unchecked. The list is taken by value so that a
// text can be moved out instead of copied.
RecordValue first_element(ArrayData data) {
  return std::visit(
      [](auto& v) -> RecordValue {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, bool>) {
          return RecordValue(static_cast<bool>(v[0]));
        } else {
          return RecordValue(std::move(v[0]));
        }
      },
      data.items);
}

// The zero (false, empty text) of element kind `k`.
RecordValue zero_of(ArrayKind k) {
  // Growing an empty list to one element value-initialises it, which gives the zero for whichever
  // kind the list has.
  ArrayData d = ArrayData::empty(k);
  std::visit([](auto& v) { v.resize(1); }, d.items);
  return first_element(std::move(d));
}

tabledesc::ColumnDesc base_column(const std::string& name) {
  tabledesc::ColumnDesc c;
  c.name = name;
  c.dm_type = "StandardStMan";
  c.dm_group = "StandardStMan";
  return c;
}

// The description of a typed column: its element type, and its cell shape
// as a fixed shape (file order, first axis fastest).
tabledesc::ColumnDesc typed_column(const std::string& name, const ResultColumn& c) {
  tabledesc::ColumnDesc col = base_column(name);
  const ArrayKind k = c.run()->kind();
  col.data_type = type_of(k);
  if (const auto& shape = c.cell_shape()) {
    col.kind = tabledesc::ColumnKind::array();
    // The reversal turns the cell order, slowest axis first, into file order: {3, 2} becomes {2,
    // 3}. The elements themselves are not rearranged.
    col.shape = std::vector<std::int64_t>(shape->rbegin(), shape->rend());
    col.ndim = static_cast<std::int32_t>(shape->size());
    col.option = 4;  // FixedShape
  } else {
    col.kind = tabledesc::ColumnKind::scalar(zero_of(k));
  }
  return col;
}

}  // namespace

// Descriptions and cells are appended in pairs, so index c means the same column in both lists of
// the image. write_image depends on that.
Result<ResultImage, TaqlError> result_image(TaqlTable t) {
  ResultImage out;
  out.desc.keywords = std::move(t.source_keywords);
  try {
    for (std::size_t c = 0; c < t.colnames.size(); ++c) {
      const std::string& name = t.colnames[c];
      // A typed column without rows does not take this path. It falls through to the code for
      // cells, finds none and is described as an Int scalar, whatever its element kind was.
      if (t.columns[c].is_typed() && !t.columns[c].empty()) {
        out.desc.columns.push_back(typed_column(name, t.columns[c]));
        out.columns.push_back(std::move(t.columns[c]));
        continue;
      }
      std::vector<RecordValue> cells = std::move(t.columns[c]).take_cells();
      tabledesc::ColumnDesc col = base_column(name);
      std::vector<RecordValue> converted;
      converted.reserve(cells.size());
      // One array cell is enough to make the whole column an array column.
      const bool any_array =
          std::any_of(cells.begin(), cells.end(), [](const RecordValue& v) { return v.array(); });
      if (cells.empty()) {
        col.data_type = DataType::Int;
        col.kind = tabledesc::ColumnKind::scalar(RecordValue(std::int32_t{0}));
      } else if (!any_array) {
        std::set<ArrayKind> kinds;
        for (const RecordValue& v : cells) kinds.insert(scalar_kind(v));
        const ArrayKind k = unify(kinds);
        col.data_type = type_of(k);
        // Cells that all hold the column's own kind are taken over as they
        // are (the common case: a stored column or a numeric expression).
        const bool as_they_are =
            kinds.size() == 1 && std::all_of(cells.begin(), cells.end(), [&](const RecordValue& v) {
              return static_cast<int>(v.kind()) == static_cast<int>(k);
            });
        if (as_they_are) {
          converted = std::move(cells);
        } else {
          // Each cell is brought to the common kind. With Int 3 and Double 2.5 the column is
          // Double and the 3 is stored as 3.0. Texts skip the one-element list because text_of
          // already gives the final value.
          for (RecordValue& v : cells) {
            if (k == ArrayKind::String) {
              converted.emplace_back(text_of(v));
              continue;
            }
            TRY_ASSIGN(ArrayData one, convert_elements(single(v), k, name));
            converted.push_back(first_element(std::move(one)));
          }
        }
        // The default cell must have the column's exact kind, so false is converted to it, giving
        // 0 for a numeric column. String is handled apart, since converting false would give its
        // text form instead of an empty text.
        if (k == ArrayKind::String) {
          col.kind = tabledesc::ColumnKind::scalar(RecordValue(std::string()));
        } else {
          TRY_ASSIGN(ArrayData zero, convert_elements(single(RecordValue(false)), k, name));
          col.kind = tabledesc::ColumnKind::scalar(first_element(std::move(zero)));
        }
      } else {
        // Element kinds of arrays and kinds of scalar cells are pooled, so one Double scalar among
        // Int arrays makes every element Double.
        std::set<ArrayKind> kinds;
        for (const RecordValue& v : cells) {
          kinds.insert(v.array() ? v.array()->data.kind() : scalar_kind(v));
        }
        const ArrayKind k = unify(kinds);
        col.data_type = type_of(k);
        col.kind = tabledesc::ColumnKind::array();
        // The first cell that holds an array sets the shape the later ones are compared with.
        // Shapes {2, 3} and {4, 3} clear same but leave same_axes true, as both have two axes.
        std::optional<std::vector<std::uint32_t>> shared;
        bool same = true;
        // Cells that hold no array (copied from a column where they were
        // never written) stay so; the column then has no fixed shape.
        bool undefined = false;
        bool same_axes = true;
        for (RecordValue& v : cells) {
          ArrayValue a;
          // Handled before the shape comparison, so that the empty placeholder neither becomes the
          // shared shape nor counts as a differing one.
          if (table::holds_no_array(v)) {
            undefined = true;
            a.data = ArrayData::empty(k);
            converted.emplace_back(std::move(a));
            continue;
          }
          if (const ArrayValue* src = v.array()) {
            a.shape = src->shape;
            TRY_ASSIGN(a.data, convert_elements(src->data, k, name));
          } else {
            // A scalar counts as shape {1}: beside one-element arrays of that shape the column can
            // still be fixed, while beside a {2, 2} array it cannot.
            a.shape = {1};
            TRY_ASSIGN(a.data, convert_elements(single(v), k, name));
          }
          if (!shared) {
            shared = a.shape;
          } else if (*shared != a.shape) {
            same = false;
            same_axes = same_axes && shared->size() == a.shape.size();
          }
          converted.emplace_back(std::move(a));
        }
        // With undefined cells only the number of axes is recorded, and only if the other cells
        // agree on it. When no cell holds an array, shared is empty and ndim keeps its default.
        if (undefined) {
          if (shared && same_axes) col.ndim = static_cast<std::int32_t>(shared->size());
        } else if (same && shared) {
          // The description holds the shape in file order, first axis
          // fastest: the reverse of the cells' own (slowest first) order.
          col.shape = std::vector<std::int64_t>(shared->rbegin(), shared->rend());
          col.ndim = static_cast<std::int32_t>(shared->size());
          col.option = 4;  // FixedShape
        }
      }
      out.desc.columns.push_back(std::move(col));
      out.columns.emplace_back(std::move(converted));
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory building the result table"));
  }
  return out;
}

namespace {

// The run to give the builder for column `c`: its typed run when the data
// manager takes it as it is.
const ArrayData* run_for(const tabledesc::ColumnDesc& desc, const ResultColumn& c) {
  // Null sends the caller to the path with one value per cell. The kind check matters because the
  // builder reads the run by the type in the description. The pointer refers into the column,
  // which must stay in place until the builder is done.
  const ArrayData* run = c.run();
  if (!run || !table::ssm_takes_run(desc) ||
      record::array_kind_for(desc.data_type) != run->kind()) {
    return nullptr;
  }
  return run;
}

TaqlError write_error(const table::TableCreateError& e) {
  return TaqlError(table::WriteTableError(e));
}

// The scratch table's files written directly: the directory is private to
// this process, so no staging, gate, sync or lock file is needed.
Result<void, TaqlError> write_scratch(const std::filesystem::path& dir, ResultImage& image,
                                      std::uint64_t nrow) {
  // Data files are built first, one data manager at a time, because table.dat needs the blob of
  // each manager and the manager number of each column. It is therefore written last.
  const tabledesc::TableDesc& desc = image.desc;
  const std::size_t ncol = desc.columns.size();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto put = [&](const std::string& name, const auto& bytes) -> Result<void, TaqlError> {
    const std::filesystem::path path = dir / name;
    auto w = datafile::write_atomic(path, bytes, datafile::Durability::None);
    if (!w) {
      return Err(write_error(
          table::TableCreateError::io(fmt::format("{}: {}", path.native(), w.error().message()))));
    }
    return ok;
  };
  const std::vector<table::DmAssignment> dms = table::assign_data_managers(desc);
  std::vector<table::DmBlob> blobs;
  std::vector<std::uint32_t> column_seqs(ncol);
  for (const table::DmAssignment& dm : dms) {
    if (dm.type_name != "StandardStMan") {
      return Err(write_error(table::TableCreateError::io(
          fmt::format("unsupported data-manager type {}", dm.type_name))));
    }
    // Both lists span all columns of the table and are indexed by table column number; entries of
    // columns that belong to another manager stay empty.
    std::vector<std::vector<RecordValue>> lists(ncol);
    std::vector<const ArrayData*> runs(ncol, nullptr);
    for (std::size_t c : dm.columns) {
      column_seqs[c] = dm.seq;
      runs[c] = run_for(desc.columns[c], image.columns[c]);
      // A column goes to the builder either as a borrowed run or as moved-out cells, never as
      // both.
      if (!runs[c]) lists[c] = std::move(image.columns[c]).take_cells();
    }
    auto ssm = table::build_ssm_files(nrow, dm.name, desc, lists, dm.columns, runs, {});
    if (!ssm) return Err(write_error(ssm.error()));
    // The cell values are no longer needed once the file bytes exist, so they are released before
    // writing.
    lists.clear();
    // Manager number 0 gives table.f0 and, if the builder made an array file, table.f0i next to
    // it.
    if (ssm->array_file) TRY(put(fmt::format("table.f{}i", dm.seq), *ssm->array_file));
    TRY(put(fmt::format("table.f{}", dm.seq), ssm->data));
    blobs.push_back({dm.type_name, dm.seq, columnset::write_standard_stman(ssm->blob)});
  }
  auto dat = table::build_table_dat_with_seq_count(false, nrow, desc, blobs, column_seqs,
                                                   static_cast<std::uint32_t>(dms.size()));
  if (!dat) return Err(write_error(table::TableCreateError::io(std::move(dat).error())));
  return put(table::kTableDatFile, std::span<const std::byte>(*dat));
}

}  // namespace

Result<void, TaqlError> write_image(const std::filesystem::path& dir, ResultImage image,
                                    bool durable) {
  const std::uint64_t nrow = image.columns.empty() ? 0 : image.columns.front().size();
  // All columns are checked before anything is written, so a mismatch leaves the directory
  // untouched.
  for (std::size_t c = 0; c < image.columns.size(); ++c) {
    if (image.columns[c].size() != nrow) {
      return Err(write_error(table::TableCreateError::row_count_mismatch(
          image.desc.columns[c].name, image.columns[c].size(), nrow)));
    }
  }
  try {
    if (!durable) return write_scratch(dir, image, nrow);
    // Hands out one column at a time when the table writer asks for it. A column held by cell
    // gives its cells away on the first request and has none left for a second; a run is only
    // lent, so the image must outlive the write.
    const table::ColumnValues values =
        [&](std::size_t c, bool run_ok) -> Result<table::ColumnData, table::TableCreateError> {
      const ArrayData* run = run_ok ? run_for(image.desc.columns[c], image.columns[c]) : nullptr;
      if (run) return table::ColumnData{{}, run, std::nullopt};
      return table::ColumnData{std::move(image.columns[c]).take_cells(), nullptr, std::nullopt};
    };
    auto made = table::rewrite_table(dir, image.desc, nrow, values, {});
    if (!made) return Err(write_error(made.error()));
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory writing the result table"));
  }
  return ok;
}

Result<void, TaqlError> write_result_table(const std::filesystem::path& dir, TaqlTable t) {
  // The whole image is converted before the directory is touched, so a cell that cannot be
  // converted leaves no files behind.
  TRY_ASSIGN(ResultImage image, result_image(std::move(t)));
  return write_image(dir, std::move(image), false);
}

}  // namespace tessaryl::taql
