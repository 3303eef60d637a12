#include "python/tables/caller_buffers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/checked.hpp"
#include "core/record/element_cast.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::ArrayData;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using record::ValueKind;

namespace {

// One alternative per buffer type, in BufferType's order: the C++ element
// type a buffer of that dtype holds.
template <class T>
struct Elem {
  using type = T;
};
using BufferElems =
    std::variant<Elem<double>, Elem<float>, Elem<std::int64_t>, Elem<std::int32_t>,
                 Elem<std::int16_t>, Elem<std::uint64_t>, Elem<std::uint32_t>,
                 Elem<std::uint16_t>, Elem<std::uint8_t>, Elem<bool>,
                 Elem<std::complex<double>>, Elem<std::complex<float>>>;

constexpr std::array<std::string_view, 12> kNames = {
    "float64", "float32", "int64",  "int32", "int16",      "uint64",
    "uint32",  "uint16",  "uint8",  "bool",  "complex128", "complex64"};

template <std::size_t I = 0>
BufferElems elems_of(BufferType t) {
  if constexpr (I + 1 < std::variant_size_v<BufferElems>) {
    if (static_cast<std::size_t>(t) != I) return elems_of<I + 1>(t);
  }
  return BufferElems(std::in_place_index<I>);
}

// The first buffer type whose native dtype NumPy deems equivalent to the
// array's; none for another dtype.
template <std::size_t I = 0>
std::optional<BufferType> match_dtype(py::handle buf) {
  if constexpr (I == std::variant_size_v<BufferElems>) {
    return std::nullopt;
  } else {
    using T = typename std::variant_alternative_t<I, BufferElems>::type;
    if (py::array_t<T, 0>::check_(buf)) return static_cast<BufferType>(I);
    return match_dtype<I + 1>(buf);
  }
}

// The element kind of a cell: an array's elements, or a scalar's own kind;
// none for records and subtable references.
std::optional<ArrayKind> kind_of(const RecordValue& cell) {
  if (const record::ArrayValue* a = cell.array()) return a->data.kind();
  const ValueKind k = cell.kind();
  if (k == ValueKind::Record || k == ValueKind::Table) return std::nullopt;
  // ValueKind and ArrayKind number the element kinds alike.
  return static_cast<ArrayKind>(static_cast<int>(k));
}

std::string_view kind_name(const RecordValue& cell) {
  if (const record::ArrayValue* a = cell.array()) return record::array_kind_name(a->data.kind());
  return record::value_kind_name(cell.kind());
}

// Where the copy writes: position p of the row-major index order.
class Dest {
 public:
  explicit Dest(const CallerBuffer& b) : b_(b) {}

  char* at(std::uint64_t p) {
    if (b_.row_major) return b_.data + p * item_;
    // Column-major: unravel p over the extents, last axis fastest.
    std::int64_t offset = 0;
    for (std::size_t d = b_.shape.size(); d-- > 0;) {
      offset += static_cast<std::int64_t>(p % b_.shape[d]) * b_.strides[d];
      p /= b_.shape[d];
    }
    return b_.data + offset;
  }
  void set_item(std::size_t item) { item_ = item; }

 private:
  const CallerBuffer& b_;
  std::size_t item_ = 0;
};

template <class T>
void put(Dest& dest, std::uint64_t p, T v) {
  std::memcpy(dest.at(p), &v, sizeof(T));
}

// Writes the first `count` elements of `data` from position `first` on,
// each cast to T as NumPy's astype casts it.
// REQUIRES: the elements cast to T (castable_to<T>).
template <class T>
void write_run(Dest& dest, std::uint64_t first, const ArrayData& data, std::uint64_t count) {
  std::visit(
      [&](const auto& src) {
        using From = typename std::decay_t<decltype(src)>::value_type;
        if constexpr (record::kElementCastable<T, From>) {
          for (std::uint64_t j = 0; j < count; ++j)
            put<T>(dest, first + j, record::element_cast<T, From>(src[j]));
        }
      },
      data.items);
}

// Whether elements of `kind` cast to T.
template <class T>
bool castable_to(ArrayKind kind) {
  return std::visit(
      [](const auto& src) {
        using From = typename std::decay_t<decltype(src)>::value_type;
        return record::kElementCastable<T, From>;
      },
      ArrayData::empty(kind).items);
}

// A run of scalar cells of one kind as one ArrayData.
ArrayData gather_scalars(std::span<const RecordValue> run) {
  return std::visit(
      [&](const auto& first) -> ArrayData {
        using S = std::decay_t<decltype(first)>;
        if constexpr (std::is_constructible_v<ArrayData::Storage, std::vector<S>>) {
          std::vector<S> out;
          out.reserve(run.size());
          for (const RecordValue& c : run) out.push_back(std::get<S>(c.storage()));
          return ArrayData(std::move(out));
        } else {
          return ArrayData();
        }
      },
      run.front().storage());
}

// Scalars converted in batches of at most this many cells, so that a run
// costs one conversion and not one per cell.
constexpr std::size_t kScalarBatch = 4096;

template <class T>
void copy_cells(const CallerBuffer& buf, const std::vector<RecordValue>& cells,
                std::uint64_t per_cell) {
  Dest dest(buf);
  dest.set_item(sizeof(T));
  const std::uint64_t len = buf.length;
  for (std::size_t i = 0; i < cells.size();) {
    if (const record::ArrayValue* a = cells[i].array()) {
      const std::optional<std::uint64_t> first = checked_mul(i, per_cell);
      if (first && *first < len) {
        const std::uint64_t count = std::min({per_cell, std::uint64_t{a->data.size()}, len - *first});
        write_run<T>(dest, *first, a->data, count);
      }
      ++i;
      continue;
    }
    // A run of scalar cells of one kind, within the buffer.
    std::size_t end = i + 1;
    while (end < cells.size() && end - i < kScalarBatch && !cells[end].array() &&
           cells[end].kind() == cells[i].kind())
      ++end;
    if (i < len) {
      const std::uint64_t count = std::min<std::uint64_t>(end - i, len - i);
      write_run<T>(dest, i, gather_scalars({cells.data() + i, end - i}), count);
    }
    i = end;
  }
}

}  // namespace

CallerBuffer claim_caller_buffer(py::handle buf) {
  const std::optional<BufferType> type = match_dtype(buf);
  if (!type) {
    // An object without "dtype" raises that lookup's own error.
    const py::object dtype = buf.attr("dtype");
    raise(PyErrorKind::Type,
          "getcolnp: unsupported buffer dtype " + static_cast<std::string>(py::str(dtype)));
  }
  CallerBuffer out;
  out.array = py::reinterpret_borrow<py::array>(buf);
  out.type = *type;
  const py::array& a = out.array;
  if (!a.writeable()) raise(PyErrorKind::Value, "getcolnp: read-only buffer");
  const int flags = a.flags();
  out.row_major = (flags & py::array::c_style) != 0;
  const bool col_major = (flags & py::array::f_style) != 0;
  if ((!out.row_major && !col_major) || a.data() == nullptr)
    raise(PyErrorKind::Value, "getcolnp: non-contiguous buffer");
  out.data = static_cast<char*>(out.array.mutable_data());
  const auto nd = static_cast<std::size_t>(a.ndim());
  out.length = 1;
  for (std::size_t d = 0; d < nd; ++d) {
    // Extents of an existing array multiply to its size, which fits.
    out.shape.push_back(static_cast<std::uint64_t>(a.shape(d)));
    out.strides.push_back(static_cast<std::int64_t>(a.strides(d)));
    out.length *= out.shape.back();
  }
  return out;
}

std::uint64_t per_cell_count(const std::vector<RecordValue>& cells) {
  for (const RecordValue& c : cells) {
    if (const record::ArrayValue* a = c.array()) {
      const std::optional<std::uint64_t> n =
          checked_product(std::span<const std::uint32_t>(a->shape));
      // A shape too large to count never fits a buffer past its first cell.
      return std::max<std::uint64_t>(n.value_or(UINT64_MAX), 1);
    }
  }
  return 1;
}

void fill_caller_buffer(const CallerBuffer& buf, const std::vector<RecordValue>& cells,
                        std::uint64_t per_cell) {
  const auto t = static_cast<std::size_t>(buf.type);
  py::gil_scoped_release nogil;
  std::visit(
      [&](auto e) {
        using T = typename decltype(e)::type;
        // Every kind is checked before the first element is written, so that
        // a refused copy leaves the buffer as it was.
        std::array<bool, 12> checked{};
        for (const RecordValue& cell : cells) {
          const std::optional<ArrayKind> kind = kind_of(cell);
          const bool ok =
              kind && (checked[static_cast<std::size_t>(*kind)] || castable_to<T>(*kind));
          if (!ok) {
            raise(PyErrorKind::Type, fmt::format("getcolnp: cannot copy {} values into a {} buffer",
                                                 kind_name(cell), kNames[t]));
          }
          checked[static_cast<std::size_t>(*kind)] = true;
        }
        copy_cells<T>(buf, cells, per_cell);
      },
      elems_of(buf.type));
}

std::optional<py::array> direct_fill_buffer(const CallerBuffer& buf,
                                            const tabledesc::ColumnDesc& column,
                                            std::uint64_t nrow) {
  std::optional<BufferType> own;
  switch (column.data_type) {
    case DataType::Bool: own = BufferType::Bool; break;
    case DataType::UChar: own = BufferType::UInt8; break;
    case DataType::Short: own = BufferType::Int16; break;
    case DataType::UShort: own = BufferType::UInt16; break;
    case DataType::Int: own = BufferType::Int32; break;
    case DataType::UInt: own = BufferType::UInt32; break;
    case DataType::Int64: own = BufferType::Int64; break;
    case DataType::Float: own = BufferType::Float32; break;
    case DataType::Double: own = BufferType::Float64; break;
    case DataType::Complex: own = BufferType::Complex64; break;
    case DataType::DComplex: own = BufferType::Complex128; break;
    default: break;
  }
  if (!own || *own != buf.type || !buf.row_major) return std::nullopt;
  std::optional<std::uint64_t> per_cell = 1;
  if (column.kind.is_array()) {
    if (!column.shape || column.shape->empty()) return std::nullopt;
    per_cell = checked_product(std::span<const std::int64_t>(*column.shape));
  }
  if (!per_cell) return std::nullopt;
  const std::optional<std::uint64_t> total = checked_mul(nrow, *per_cell);
  if (!total || *total != buf.length) return std::nullopt;
  return buf.array;
}

}  // namespace tessaryl::python
