#include "core/taql/result_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <set>

#include "core/record/convert.hpp"
#include "core/record/json.hpp"
#include "core/table/create_table.hpp"
#include "core/taql/value.hpp"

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

tabledesc::ColumnDesc base_column(const std::string& name) {
  tabledesc::ColumnDesc c;
  c.name = name;
  c.dm_type = "StandardStMan";
  c.dm_group = "StandardStMan";
  return c;
}

}  // namespace

Result<ResultImage, TaqlError> result_image(TaqlTable t) {
  ResultImage out;
  out.desc.keywords = std::move(t.source_keywords);
  try {
    for (std::size_t c = 0; c < t.colnames.size(); ++c) {
      const std::string& name = t.colnames[c];
      std::vector<RecordValue>& cells = t.columns[c];
      tabledesc::ColumnDesc col = base_column(name);
      std::vector<RecordValue> converted;
      converted.reserve(cells.size());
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
          for (RecordValue& v : cells) {
            if (k == ArrayKind::String) {
              converted.emplace_back(text_of(v));
              continue;
            }
            TRY_ASSIGN(ArrayData one, convert_elements(single(v), k, name));
            converted.push_back(first_element(std::move(one)));
          }
        }
        if (k == ArrayKind::String) {
          col.kind = tabledesc::ColumnKind::scalar(RecordValue(std::string()));
        } else {
          TRY_ASSIGN(ArrayData zero, convert_elements(single(RecordValue(false)), k, name));
          col.kind = tabledesc::ColumnKind::scalar(first_element(std::move(zero)));
        }
      } else {
        std::set<ArrayKind> kinds;
        for (const RecordValue& v : cells) {
          kinds.insert(v.array() ? v.array()->data.kind() : scalar_kind(v));
        }
        const ArrayKind k = unify(kinds);
        col.data_type = type_of(k);
        col.kind = tabledesc::ColumnKind::array();
        std::optional<std::vector<std::uint32_t>> shared;
        bool same = true;
        for (RecordValue& v : cells) {
          ArrayValue a;
          if (const ArrayValue* src = v.array()) {
            a.shape = src->shape;
            TRY_ASSIGN(a.data, convert_elements(src->data, k, name));
          } else {
            a.shape = {1};
            TRY_ASSIGN(a.data, convert_elements(single(v), k, name));
          }
          if (!shared) {
            shared = a.shape;
          } else if (*shared != a.shape) {
            same = false;
          }
          converted.emplace_back(std::move(a));
        }
        if (same && shared) {
          // The description holds the shape in file order, first axis
          // fastest: the reverse of the cells' own (slowest first) order.
          col.shape = std::vector<std::int64_t>(shared->rbegin(), shared->rend());
          col.ndim = static_cast<std::int32_t>(shared->size());
          col.option = 4;  // FixedShape
        }
      }
      out.desc.columns.push_back(std::move(col));
      out.columns.push_back(std::move(converted));
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory building the result table"));
  }
  return out;
}

Result<void, TaqlError> write_result_table(const std::filesystem::path& dir, TaqlTable t) {
  TRY_ASSIGN(ResultImage image, result_image(std::move(t)));
  auto made = table::create_table(dir, image.desc, image.columns,
                                  table::CreateOptions{.durable = false, .lock_file = false});
  if (!made) return Err(TaqlError(table::WriteTableError(made.error())));
  return ok;
}

}  // namespace tessaryl::taql
