#include "python/tables/direct_fill.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/checked.hpp"

namespace tessaryl::python {

namespace py = pybind11;

namespace {

using table::RawElement;
using table::RawFill;

// Native byte order only: a byte-swapped dtype of the same kind is another type.
bool dtype_is(const py::dtype& dt, RawElement e) {
  return dt.kind() == e.kind && dt.itemsize() == static_cast<py::ssize_t>(e.size) &&
         dt.byteorder() != '>';
}

// Buffers being filled right now, as [begin, end) addresses: the borrow that
// keeps two fills (or a fill and a copy into the same caller buffer) apart.
// Touched only with the interpreter lock held, which is what guards it.
std::vector<std::pair<const std::byte*, const std::byte*>>& borrowed() {
  static auto* list = new std::vector<std::pair<const std::byte*, const std::byte*>>();
  return *list;
}

class Borrow {
 public:
  Borrow(const std::byte* begin, std::size_t len) : range_{begin, begin + len} {
    for (const auto& [b, e] : borrowed())
      if (len > 0 && b < range_.second && range_.first < e) return;
    borrowed().push_back(range_);
    held_ = true;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  // Runs with the interpreter lock held: the fill takes it back first.
  ~Borrow() {
    if (!held_) return;
    auto& list = borrowed();
    list.erase(std::find(list.begin(), list.end(), range_));
  }
  explicit operator bool() const { return held_; }

 private:
  std::pair<const std::byte*, const std::byte*> range_;
  bool held_ = false;
};

// Runs the raw fill into `out` when it is a C-contiguous, writable array
// of the column's element type and size, with the interpreter lock
// released for the copy.
Result<Fill, std::string> fill_into(const table::Table& table, std::size_t column,
                                    std::span<const StoredStretch> stretches, py::array& out,
                                    const std::vector<std::int64_t>* shape,
                                    const table::CellSlice* slice) {
  const std::optional<table::RawFillPlan> plan =
      table::plan_raw_fill(table, column, stretches, shape, slice);
  if (!plan || !dtype_is(out.dtype(), plan->element) || !out.writeable()) return Fill::NotServed;
  if ((out.flags() & py::array::c_style) == 0 ||
      static_cast<std::uint64_t>(out.nbytes()) != plan->bytes)
    return Fill::NotServed;
  auto* data = static_cast<std::byte*>(out.mutable_data());
  const Borrow borrow(data, static_cast<std::size_t>(plan->bytes));
  if (!borrow) return Err(std::string("the array is being filled by another read"));
  auto done = [&] {
    py::gil_scoped_release nogil;
    return table::fill_raw(table, column, stretches,
                           std::span(data, static_cast<std::size_t>(plan->bytes)), shape, slice);
  }();
  if (!done) return Err(done.error().message());
  switch (*done) {
    case RawFill::Served:
      return Fill::Served;
    case RawFill::Differs:
      return Fill::Differs;
    case RawFill::NotServed:
      break;
  }
  return Fill::NotServed;
}

}  // namespace

Result<Fill, std::string> fill_numpy_raw(const table::Table& table, std::size_t column,
                                         std::uint64_t start, std::uint64_t n, py::array& out,
                                         const std::vector<std::int64_t>* shape) {
  const StoredStretch whole{start, n};
  return fill_numpy_raw(table, column, std::span(&whole, 1), out, shape);
}

Result<Fill, std::string> fill_numpy_raw(const table::Table& table, std::size_t column,
                                         std::span<const StoredStretch> stretches, py::array& out,
                                         const std::vector<std::int64_t>* shape) {
  return fill_into(table, column, stretches, out, shape, nullptr);
}

Result<Fill, std::string> fill_numpy_slice(const table::Table& table, std::size_t column,
                                           std::span<const StoredStretch> stretches,
                                           const CellSlice& slice, py::array& out,
                                           const std::vector<std::int64_t>* shape) {
  return fill_into(table, column, stretches, out, shape, &slice);
}

}  // namespace tessaryl::python
