#include "core/taql/coerce.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/record/convert.hpp"
#include "core/record/json.hpp"
#include "core/table/cell_shape_rule.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table.hpp"
#include "core/taql/value.hpp"

namespace tessaryl::taql {
namespace {

using record::ArrayData;
using record::DataType;
using record::RecordValue;

template <class T>
constexpr bool kIsComplex =
    std::is_same_v<T, record::Complex> || std::is_same_v<T, record::DComplex>;
template <class T>
constexpr bool kIsReal = std::is_arithmetic_v<T>;  // bool, the integers, float, double

// The text of a real number, as the text form of its expression value.
template <class From>
std::string real_text(From x) {
  if constexpr (std::is_same_v<From, bool>) {
    return stringify(TqValue(x));
  } else if constexpr (std::is_floating_point_v<From>) {
    return stringify(TqValue(static_cast<double>(x)));
  } else {
    return stringify(TqValue(static_cast<std::int64_t>(x)));
  }
}

// One element of kind From as an element of kind To; none where the value
// would be lost (text into a number, a complex number into a real one).
template <class To, class From>
std::optional<To> element(const From& x) {
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (std::is_same_v<To, std::string>) {
    if constexpr (kIsReal<From>) return real_text(x);
    return std::nullopt;
  } else if constexpr (kIsComplex<To>) {
    using P = typename To::value_type;
    if constexpr (kIsComplex<From>) return To(static_cast<P>(x.real()), static_cast<P>(x.imag()));
    if constexpr (kIsReal<From>) return To(static_cast<P>(x), P{0});
    return std::nullopt;
  } else if constexpr (!kIsReal<From>) {
    return std::nullopt;
  } else {
    return real_as<To>(x);
  }
}

// Where the whole statement says why a value cannot be stored.
std::string refusal(const tabledesc::ColumnDesc& column, std::string_view what,
                    std::string_view why = {}) {
  return fmt::format("column {}: cannot store a {} value in a {} {}column{}{}", column.name, what,
                     column.data_type.name(), column.kind.is_array() ? "array " : "",
                     why.empty() ? "" : ": ", why);
}

// A scalar as a one-element list of its own kind; none for records,
// subtable references and arrays.
std::optional<ArrayData> one_element(const RecordValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<ArrayData> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Box<record::TableRecord>> ||
                      std::is_same_v<T, record::TableRef> ||
                      std::is_same_v<T, Box<record::ArrayValue>>) {
          return std::nullopt;
        } else {
          return ArrayData(std::vector<T>{x});
        }
      },
      v.storage());
}

RecordValue only_element(const ArrayData& data) {
  return std::visit(
      [](const auto& v) -> RecordValue {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return RecordValue(static_cast<bool>(v[0]));
        } else {
          return RecordValue(T(v[0]));
        }
      },
      data.items);
}

// The complex number of a two-element real array (an expression's complex
// value, as TqValue::to_record stores it).
std::optional<record::DComplex> complex_pair(const RecordValue& v) {
  const record::ArrayValue* a = v.array();
  if (!a || a->data.size() != 2) return std::nullopt;
  return std::visit(
      [](const auto& d) -> std::optional<record::DComplex> {
        using T = typename std::decay_t<decltype(d)>::value_type;
        if constexpr (kIsReal<T>) {
          return record::DComplex(static_cast<double>(d[0]), static_cast<double>(d[1]));
        } else {
          return std::nullopt;
        }
      },
      a->data.items);
}

bool has_element_rule(DataType type) {
  return type != DataType::Char && record::array_kind_for(type).has_value();
}

// A complex number as the array of its two parts, as an expression holds it
// (TqValue::to_record): the same complex value reaches an array column by
// either route.
std::optional<RecordValue> parts(const RecordValue& v) {
  std::optional<record::DComplex> c;
  if (const auto* x = v.get_if<record::Complex>()) c.emplace(x->real(), x->imag());
  if (const auto* x = v.get_if<record::DComplex>()) c = *x;
  if (!c) return std::nullopt;
  return RecordValue(record::ArrayValue{{2}, ArrayData(std::vector<double>{c->real(), c->imag()})});
}

// The cell shape (slowest axis first) of a column whose description fixes
// it; none for a column without one.
std::optional<std::vector<std::uint32_t>> fixed_shape(const tabledesc::ColumnDesc& column) {
  if (!column.shape || !table::fixed_cell_shape(column)) return std::nullopt;
  // A cell's shape lists the slowest axis first, the description's the
  // fastest first.
  std::vector<std::uint32_t> out;
  for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
    if (*it < 0 || *it > UINT32_MAX) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(*it));
  }
  return out;
}

Result<RecordValue, TaqlError> coerce_array(const tabledesc::ColumnDesc& column,
                                            RecordValue value) {
  if (std::optional<RecordValue> p = parts(value)) value = std::move(*p);
  const std::optional<std::vector<std::uint32_t>> fixed = fixed_shape(column);
  if (fixed && !value.array() && !value.record() && !value.table()) {
    // A scalar fills a cell of the column's shape.
    TRY_ASSIGN(value, filled_cell(column, value, *fixed));
  }
  record::ArrayValue* a = value.array();
  if (!a) {
    return Err(TaqlError::eval(refusal(column, record::value_kind_name(value.kind()))));
  }
  if (has_element_rule(column.data_type)) {
    auto data = coerce_elements(column.data_type, std::move(a->data));
    if (!data) return Err(TaqlError::eval(refusal(column, "Array", data.error())));
    a->data = std::move(data).value();
  }
  if (fixed && a->shape.size() == 1 && a->shape != *fixed) {
    const std::optional<std::uint64_t> n = checked_product(std::span<const std::uint32_t>(*fixed));
    if (n && *n == a->data.size()) a->shape = *fixed;
  }
  // A cell that holds no array (copied from a cell never written) stays so
  // in a column without a fixed shape; every other cell keeps the column's
  // shape rule, with the message the Python writers give.
  if (!(table::holds_no_array(*a) && !table::fixed_cell_shape(column))) {
    if (std::optional<std::string> why = table::cell_shape_refusal(column, a->shape)) {
      return Err(TaqlError::eval(*why));
    }
  }
  return value;
}

}  // namespace

Result<ArrayData, std::string> coerce_elements(DataType type, ArrayData data) {
  const std::optional<record::ArrayKind> target = record::array_kind_for(type);
  if (!target || type == DataType::Char || *target == data.kind()) return data;
  ArrayData out = ArrayData::empty(*target);
  std::optional<std::string> refused;
  std::visit(
      [&](const auto& src, auto& dst) {
        using From = typename std::decay_t<decltype(src)>::value_type;
        using To = typename std::decay_t<decltype(dst)>::value_type;
        dst.reserve(src.size());
        for (const auto& x : src) {
          std::optional<To> y = element<To, From>(From(x));
          if (!y) {
            refused = fmt::format("cannot convert {} elements to {}",
                                  record::array_kind_name(data.kind()), type.name());
            return;
          }
          dst.push_back(std::move(*y));
        }
      },
      data.items, out.items);
  if (refused) return Err(std::move(*refused));
  return out;
}

Result<RecordValue, TaqlError> coerce_to(const tabledesc::ColumnDesc& column, RecordValue value) {
  if (column.kind.is_record()) return value;
  if (column.kind.is_array()) return coerce_array(column, std::move(value));
  const DataType type = column.data_type;
  if (!has_element_rule(type) || value.data_type() == type) return value;
  if (type == DataType::String) {
    if (const record::TableRef* ref = value.table()) return RecordValue(ref->path);
    if (const record::TableRecord* rec = value.record()) {
      return RecordValue(record::to_json_string_ctx(*rec));
    }
  }
  if (type == DataType::Complex || type == DataType::DComplex) {
    if (std::optional<record::DComplex> c = complex_pair(value)) {
      if (type == DataType::DComplex) return RecordValue(*c);
      return RecordValue(
          record::Complex(static_cast<float>(c->real()), static_cast<float>(c->imag())));
    }
  }
  std::optional<ArrayData> one = one_element(value);
  if (!one) return Err(TaqlError::eval(refusal(column, record::value_kind_name(value.kind()))));
  auto converted = coerce_elements(type, std::move(*one));
  if (!converted) {
    return Err(TaqlError::eval(refusal(column, record::value_kind_name(value.kind()))));
  }
  return only_element(*converted);
}

Result<RecordValue, TaqlError> filled_cell(const tabledesc::ColumnDesc& column,
                                           const RecordValue& scalar,
                                           std::vector<std::uint32_t> shape) {
  std::optional<ArrayData> one = one_element(scalar);
  const auto refused = [&] {
    return TaqlError::eval(refusal(column, record::value_kind_name(scalar.kind())));
  };
  if (!one) return Err(refused());
  if (has_element_rule(column.data_type)) {
    auto converted = coerce_elements(column.data_type, std::move(*one));
    if (!converted) return Err(refused());
    one = std::move(converted).value();
  }
  const std::optional<std::uint64_t> n = checked_product(std::span<const std::uint32_t>(shape));
  if (!n || *n > PTRDIFF_MAX / 16) return Err(refused());
  ArrayData data = std::visit(
      [&](const auto& v) -> ArrayData {
        using V = std::decay_t<decltype(v)>;
        return V(static_cast<std::size_t>(*n), v[0]);
      },
      one->items);
  return RecordValue(record::ArrayValue{std::move(shape), std::move(data)});
}

}  // namespace tessaryl::taql
