#include "core/writable/cell_store.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/record/element_pool.hpp"

namespace tessaryl::table {

using record::ArrayData;
using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

namespace {

// What one std::map node costs besides its value, roughly.
constexpr std::size_t kNodeBytes = 64;

using Shape = std::vector<std::uint32_t>;

// Elements per cell: the shape's product, 1 for scalar cells.
std::uint64_t cell_elements(const std::optional<Shape>& shape) {
  if (!shape) return 1;
  std::uint64_t m = 1;
  for (std::uint32_t d : *shape) m *= d;
  return m;
}

template <class V>
auto at(V& v, std::uint64_t i) {
  return v.begin() + static_cast<std::ptrdiff_t>(i);
}

// A copy of elements begin .. end - 1.
ArrayData slice(const ArrayData& d, std::uint64_t begin, std::uint64_t end) {
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        return ArrayData(V(at(v, begin), at(v, end)));
      },
      d.items);
}

// Gives back spare capacity once most of a vector is unused, so a trimmed
// run costs about what it holds.
template <class V>
void fit(V& v) {
  if (v.size() < v.capacity() / 2) v.shrink_to_fit();
}

// Keeps elements begin .. end - 1 only.
void keep(ArrayData& d, std::uint64_t begin, std::uint64_t end) {
  std::visit(
      [&](auto& v) {
        v.erase(at(v, end), v.end());
        v.erase(v.begin(), at(v, begin));
        fit(v);
      },
      d.items);
}

// Removes the cells of rows `rows` (ascending, all inside the run of `count`
// cells of m elements starting at `base`) and closes the gaps.
void remove_cells(ArrayData& d, std::span<const std::uint64_t> rows, std::uint64_t base,
                  std::uint64_t m, std::uint64_t count) {
  std::visit(
      [&](auto& v) {
        std::uint64_t w = (rows[0] - base) * m;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const std::uint64_t from = (rows[i] - base + 1) * m;
          const std::uint64_t to = (i + 1 < rows.size() ? rows[i + 1] - base : count) * m;
          w = static_cast<std::uint64_t>(std::move(at(v, from), at(v, to), at(v, w)) - v.begin());
        }
        v.erase(at(v, w), v.end());
        fit(v);
      },
      d.items);
}

// Sets `out` to element k, reusing its storage when it already holds a T.
template <class T>
void load_scalar(RecordValue& out, const std::vector<T>& v, std::uint64_t k) {
  auto& st = out.storage();
  if (auto* p = std::get_if<T>(&st)) {
    *p = v[k];
  } else {
    st.template emplace<T>(v[k]);
  }
}

// Sets `out` to the array cell k, reusing its buffers when it already holds
// an array of T.
template <class T>
void load_array(RecordValue& out, const std::vector<T>& v, const Shape& shape, std::uint64_t k,
                std::uint64_t m) {
  ArrayValue* a = out.array();
  if (a == nullptr || !std::holds_alternative<std::vector<T>>(a->data.items)) {
    out = ArrayValue{shape, ArrayData(std::vector<T>())};
    a = out.array();
  } else if (a->shape != shape) {
    a->shape = shape;
  }
  a->data.as<T>().assign(at(v, k * m), at(v, (k + 1) * m));
}

void load_cell(RecordValue& out, const std::optional<Shape>& shape, const ArrayData& data,
               std::uint64_t k) {
  std::visit(
      [&](const auto& v) {
        if (shape) {
          load_array(out, v, *shape, k, cell_elements(shape));
        } else {
          load_scalar(out, v, k);
        }
      },
      data.items);
}

// Cells brought from a spilled run onto the heap at a time, at most.
constexpr std::uint64_t kSpillChunkElements = std::uint64_t{1} << 18;

// Visits cells k .. stop - 1 of the run starting at `base`; false when the
// visitor asked to stop. The element kind is resolved once for the stretch.
bool visit_cells(const std::optional<Shape>& shape, const ArrayData& data, std::uint8_t dirty,
                 std::uint64_t base, std::uint64_t k, std::uint64_t stop, RecordValue& scratch,
                 const CellStore::Visitor& visit) {
  return std::visit(
      [&](const auto& v) {
        const std::uint64_t m = cell_elements(shape);
        for (; k < stop; ++k) {
          if (shape) {
            load_array(scratch, v, *shape, k, m);
          } else {
            load_scalar(scratch, v, k);
          }
          if (!visit(base + k, scratch, dirty)) return false;
        }
        return true;
      },
      data.items);
}

std::size_t string_heap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

std::size_t data_heap(const ArrayData& d) {
  return std::visit(
      [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return v.capacity() / 8;
        } else {
          std::size_t n = v.capacity() * sizeof(T);
          if constexpr (std::is_same_v<T, std::string>) {
            for (const std::string& s : v) n += string_heap(s);
          }
          return n;
        }
      },
      d.items);
}

std::size_t value_heap(const RecordValue& v) {
  if (const std::string* s = v.string()) return string_heap(*s);
  if (const ArrayValue* a = v.array()) {
    return sizeof(ArrayValue) + a->shape.capacity() * sizeof(std::uint32_t) + data_heap(a->data);
  }
  if (const TableRecord* r = v.record()) {
    std::size_t n = sizeof(TableRecord) + r->values.capacity() * sizeof(RecordValue) +
                    r->desc.fields.capacity() * sizeof(record::RecordDescField);
    for (const RecordValue& x : r->values) n += value_heap(x);
    return n;
  }
  if (const record::TableRef* t = v.table()) return string_heap(t->path);
  return 0;
}

// The elements of `d` as bytes when they are numbers (not Bool, not
// String); empty otherwise.
std::span<const std::byte> number_bytes(const ArrayData& d) {
  return std::visit(
      [](const auto& v) -> std::span<const std::byte> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return {};
        } else {
          return std::as_bytes(std::span(v.data(), v.size()));
        }
      },
      d.items);
}

// Single cells spilled together as one run: at most this many bytes.
constexpr std::uint64_t kGroupBytes = std::uint64_t{8} << 20;

// Moves the entries with keys >= from up by delta; no key collides because
// every moved key lands above all unmoved ones.
template <class Map>
void shift_keys(Map& map, std::uint64_t from, std::uint64_t delta) {
  Map moved;
  for (auto it = map.lower_bound(from); it != map.end();) {
    auto node = map.extract(it++);
    node.key() += delta;
    moved.insert(moved.end(), std::move(node));
  }
  while (!moved.empty()) map.insert(map.end(), moved.extract(moved.begin()));
}

}  // namespace

CellStore::Runs::const_iterator CellStore::covering(std::uint64_t row) const {
  auto it = runs_.upper_bound(row);
  if (it == runs_.begin()) return runs_.end();
  --it;
  return row - it->first < it->second.count ? it : runs_.end();
}

CellStore::Runs::iterator CellStore::covering(std::uint64_t row) {
  auto it = runs_.upper_bound(row);
  if (it == runs_.begin()) return runs_.end();
  --it;
  return row - it->first < it->second.count ? it : runs_.end();
}

std::uint64_t CellStore::hidden(const Runs::value_type& run) const {
  return static_cast<std::uint64_t>(std::distance(
      sparse_.lower_bound(run.first), sparse_.lower_bound(run.first + run.second.count)));
}

void CellStore::unspill(Run& run) {
  if (!run.spill) return;
  run.data = run.spill->load(0, run.spill->size());
  run.spill.reset();
}

CellStore::Run CellStore::part(const Run& run, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t m = cell_elements(run.shape);
  if (run.spill)
    return Run{to - from, run.shape, ArrayData::empty(run.spill->kind()), run.dirty,
               SpilledElements::view(run.spill, from * m, (to - from) * m)};
  return Run{to - from, run.shape, slice(run.data, from * m, to * m), run.dirty, nullptr};
}

void CellStore::keep_cells(Run& run, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t m = cell_elements(run.shape);
  if (run.spill && !run.spill->anonymous()) {
    run.spill = SpilledElements::view(run.spill, from * m, (to - from) * m);
  } else {
    unspill(run);
    keep(run.data, from * m, to * m);
  }
  run.count = to - from;
}

void CellStore::split_at(std::uint64_t row) {
  auto it = runs_.lower_bound(row);
  if (it == runs_.begin()) return;
  auto p = std::prev(it);
  Run& r = p->second;
  const std::uint64_t end = p->first + r.count;
  if (end <= row) return;
  // Elements held in a file are shared by the two parts; others are copied.
  if (r.spill && r.spill->anonymous()) unspill(r);
  runs_.emplace_hint(it, row, part(r, row - p->first, r.count));
  keep_cells(r, 0, row - p->first);
}

void CellStore::cut_runs(std::uint64_t lo, std::uint64_t hi) {
  auto it = runs_.lower_bound(lo);
  if (it != runs_.begin()) {
    // A run starting before lo: keep its head, and its tail as a run of its
    // own when it reaches past hi.
    auto p = std::prev(it);
    Run& r = p->second;
    const std::uint64_t end = p->first + r.count;
    if (end > lo) {
      if (end > hi) split_at(hi);
      keep_cells(r, 0, lo - p->first);
    }
  }
  // Runs starting inside: gone, except the tail of the last one, which is
  // trimmed in place and re-keyed to hi.
  while (it != runs_.end() && it->first < hi) {
    Run& r = it->second;
    const std::uint64_t end = it->first + r.count;
    if (end <= hi) {
      record::recycle_elements(std::move(r.data));
      it = runs_.erase(it);
      continue;
    }
    keep_cells(r, hi - it->first, r.count);
    auto node = runs_.extract(it++);
    node.key() = hi;
    runs_.insert(it, std::move(node));
    break;
  }
}

void CellStore::put(std::uint64_t row, RecordValue value, std::uint8_t dirty) {
  // A spilled run is not brought onto the heap for one cell: the cell
  // overrides it.
  if (auto it = covering(row);
      it != runs_.end() && it->second.dirty == dirty && !it->second.spill) {
    Run& r = it->second;
    const std::uint64_t k = row - it->first;
    bool written = false;
    if (!r.shape) {
      // The first RecordValue variants are the ArrayData kinds, in order.
      if (value.storage().index() == r.data.items.index()) {
        std::visit(
            [&](auto& v) {
              using T = typename std::decay_t<decltype(v)>::value_type;
              v[k] = std::move(std::get<T>(value.storage()));
            },
            r.data.items);
        written = true;
      }
    } else if (ArrayValue* a = value.array(); a != nullptr && a->shape == *r.shape &&
                                              a->data.items.index() == r.data.items.index() &&
                                              a->data.size() == cell_elements(r.shape)) {
      std::visit(
          [&](auto& v) {
            auto& src = std::get<std::decay_t<decltype(v)>>(a->data.items);
            std::move(src.begin(), src.end(), at(v, k * src.size()));
          },
          r.data.items);
      written = true;
    }
    if (written) {
      sparse_.erase(row);
      return;
    }
  }
  if (join(row, value, dirty)) return;
  sparse_.insert_or_assign(row, BufferedCell{std::move(value), dirty});
}

namespace {

// The kind and shape of a cell a run can hold: scalars of a number or Bool
// (no shape), arrays of them; none for strings and anything else.
struct CellForm {
  std::size_t kind = 0;  // index of the ArrayData alternative
  const Shape* shape = nullptr;
  std::uint64_t elements = 1;
};

std::optional<CellForm> cell_form(const RecordValue& v) {
  constexpr auto kString = static_cast<std::size_t>(record::ArrayKind::String);
  if (const ArrayValue* a = v.array()) {
    const std::size_t kind = a->data.items.index();
    if (kind == kString || a->shape.empty() || a->data.size() != cell_elements(a->shape))
      return std::nullopt;
    return CellForm{kind, &a->shape, a->data.size()};
  }
  const std::size_t kind = v.storage().index();
  if (kind >= kString) return std::nullopt;
  return CellForm{kind, nullptr, 1};
}

// Bytes a run's elements take on the heap for `elements` elements of the
// alternative `kind`.
std::uint64_t run_bytes(std::size_t kind, std::uint64_t elements) {
  const auto k = static_cast<record::ArrayKind>(kind);
  return k == record::ArrayKind::Bool ? (elements + 7) / 8 : elements * record::element_size(k);
}

// Appends the elements of `cell` (of the form cell_form found) to `data`,
// growing its room geometrically but to at most `cap` elements.
void append_cell(ArrayData& data, const RecordValue& cell, std::uint64_t cap) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::value_type;
        const ArrayValue* a = cell.array();
        if constexpr (std::is_same_v<T, std::string>) {
          return;  // never joined (cell_form)
        } else if constexpr (std::is_same_v<T, bool>) {
          const std::uint64_t need = v.size() + (a ? a->data.size() : 1);
          if (need > v.capacity())
            v.reserve(
                std::max<std::uint64_t>(need, std::min<std::uint64_t>(2 * v.capacity(), cap)));
          if (a) {
            const V& items = std::get<V>(a->data.items);
            v.insert(v.end(), items.begin(), items.end());
          } else {
            v.push_back(std::get<bool>(cell.storage()));
          }
        } else {
          T scalar{};
          std::span<const T> src;
          if (a) {
            const V& items = std::get<V>(a->data.items);
            src = std::span<const T>(items.data(), items.size());
          } else {
            scalar = std::get<T>(cell.storage());
            src = std::span<const T>(&scalar, 1);
          }
          const std::uint64_t need = v.size() + src.size();
          if (need > v.capacity()) {
            // A run that grew past a few cells takes room for all it may
            // hold at once, from the element pool, whose vectors keep their
            // pages: a run spilled hands its vector back for the next one.
            const bool large = 2 * v.capacity() * sizeof(T) >= record::kPoolMinBytes;
            const std::uint64_t room = std::max<std::uint64_t>(
                need, large ? cap : std::min<std::uint64_t>(2 * v.capacity(), cap));
            if (large) {
              std::vector<T> grown = record::pooled_vector<T>(room);
              grown.insert(grown.end(), v.begin(), v.end());
              record::recycle_vector(std::move(v));
              v = std::move(grown);
            } else {
              v.reserve(room);
            }
          }
          v.insert(v.end(), src.begin(), src.end());
        }
      },
      data.items);
}

}  // namespace

bool CellStore::join(std::uint64_t row, const RecordValue& value, std::uint8_t dirty) {
  if (row == 0 || covering(row) != runs_.end()) return false;
  const std::optional<CellForm> form = cell_form(value);
  if (!form) return false;
  const std::uint64_t cap_elements = std::max<std::uint64_t>(
      kGroupBytes / std::max<std::uint64_t>(run_bytes(form->kind, 1), 1), form->elements);
  const auto same_form = [&](const std::optional<Shape>& shape, std::size_t kind) {
    return kind == form->kind && shape.has_value() == (form->shape != nullptr) &&
           (!shape || *shape == *form->shape);
  };
  // A run of the same form ending just before `row`, not spilled and not
  // full: the cell becomes its last.
  if (auto next = runs_.lower_bound(row); next != runs_.begin()) {
    Run& r = std::prev(next)->second;
    const std::uint64_t first = std::prev(next)->first;
    if (first + r.count == row && r.dirty == dirty && !r.spill &&
        same_form(r.shape, r.data.items.index()) &&
        r.data.size() + form->elements <= cap_elements) {
      append_cell(r.data, value, cap_elements);
      ++r.count;
      sparse_.erase(row);
      return true;
    }
  }
  // A single cell of the same form just before `row` outside any run: the
  // two become a run.
  auto prev = sparse_.find(row - 1);
  if (prev == sparse_.end() || prev->second.dirty != dirty || covering(row - 1) != runs_.end())
    return false;
  const std::optional<CellForm> before = cell_form(prev->second.value);
  if (!before || before->kind != form->kind ||
      (before->shape == nullptr) != (form->shape == nullptr) ||
      (form->shape && *before->shape != *form->shape) || 2 * form->elements > cap_elements)
    return false;
  Run run{2, form->shape ? std::optional<Shape>(*form->shape) : std::nullopt,
          ArrayData::empty(static_cast<record::ArrayKind>(form->kind)), dirty, nullptr};
  append_cell(run.data, prev->second.value, 2 * form->elements);
  append_cell(run.data, value, 2 * form->elements);
  sparse_.erase(prev);
  sparse_.erase(row);
  runs_.emplace(row - 1, std::move(run));
  return true;
}

void CellStore::put_run(std::uint64_t start, std::uint64_t count, std::optional<Shape> cell_shape,
                        ArrayData data, std::uint8_t dirty) {
  assert(data.size() == count * cell_elements(cell_shape));
  if (count == 0) return;
  const std::uint64_t end = start + count;
  sparse_.erase(sparse_.lower_bound(start), sparse_.lower_bound(end));
  cut_runs(start, end);
  runs_.emplace(start, Run{count, std::move(cell_shape), std::move(data), dirty, nullptr});
}

void CellStore::put_run(std::uint64_t start, std::uint64_t count, std::optional<Shape> cell_shape,
                        std::shared_ptr<const SpilledElements> spill, std::uint8_t dirty) {
  assert(spill && spill->size() == count * cell_elements(cell_shape));
  if (count == 0) return;
  const std::uint64_t end = start + count;
  sparse_.erase(sparse_.lower_bound(start), sparse_.lower_bound(end));
  cut_runs(start, end);
  ArrayData empty = ArrayData::empty(spill->kind());
  runs_.emplace(start,
                Run{count, std::move(cell_shape), std::move(empty), dirty, std::move(spill)});
}

std::optional<BufferedCell> CellStore::get(std::uint64_t row) const {
  if (auto s = sparse_.find(row); s != sparse_.end()) return s->second;
  auto it = covering(row);
  if (it == runs_.end()) return std::nullopt;
  BufferedCell cell;
  const Run& r = it->second;
  cell.dirty = r.dirty;
  if (r.spill) {
    const std::uint64_t m = cell_elements(r.shape);
    load_cell(cell.value, r.shape, r.spill->load((row - it->first) * m, m), 0);
  } else {
    load_cell(cell.value, r.shape, r.data, row - it->first);
  }
  return cell;
}

void CellStore::for_each(std::uint64_t first, std::uint64_t last, bool dirty_only,
                         const Visitor& visit) const {
  for_each_run(
      first, last, dirty_only, [&](const RunSlice& slice) { return for_each_cell(slice, visit); },
      visit, true);
}

void CellStore::for_each_run(std::uint64_t first, std::uint64_t last, bool dirty_only,
                             const RunVisitor& visit_run, const Visitor& visit_cell,
                             bool spilled_slices) const {
  if (first > last) return;
  auto s = sparse_.lower_bound(first);
  auto emit_sparse = [&] {
    const BufferedCell& c = s->second;
    const bool go = (dirty_only && c.dirty == 0) || visit_cell(s->first, c.value, c.dirty);
    ++s;
    return go;
  };
  auto r = covering(first);
  if (r == runs_.end()) r = runs_.upper_bound(first);
  for (; r != runs_.end() && r->first <= last; ++r) {
    const std::uint64_t base = r->first;
    // runs_ is mutable: a visit may bring the run's elements onto the heap.
    Run& run = const_cast<Run&>(r->second);
    const std::uint64_t a = std::max(base, first);
    const std::uint64_t b = std::min(base + run.count - 1, last);
    while (s != sparse_.end() && s->first < a) {
      if (!emit_sparse()) return;
    }
    const bool wanted = !dirty_only || run.dirty != 0;
    if (wanted && !spilled_slices) unspill(run);
    std::uint64_t k = a - base;
    const std::uint64_t kend = b - base + 1;
    while (k < kend) {
      const bool hit = s != sparse_.end() && s->first <= b;
      const std::uint64_t stop = hit ? s->first - base : kend;
      if (wanted && stop > k &&
          !visit_run(
              RunSlice{base + k, stop - k, run.shape, run.data, k, run.dirty, run.spill.get()})) {
        return;
      }
      k = stop;
      if (hit) {
        if (!emit_sparse()) return;
        ++k;
      }
    }
  }
  while (s != sparse_.end() && s->first <= last) {
    if (!emit_sparse()) return;
  }
}

bool CellStore::for_each_cell(const RunSlice& slice, const Visitor& visit) {
  RecordValue scratch;
  if (!slice.spill) {
    return visit_cells(slice.shape, slice.data, slice.dirty, slice.row - slice.first, slice.first,
                       slice.first + slice.count, scratch, visit);
  }
  // Spilled: a chunk of cells at a time on the heap.
  const std::uint64_t m = cell_elements(slice.shape);
  const std::uint64_t per_chunk =
      std::max<std::uint64_t>(1, kSpillChunkElements / std::max<std::uint64_t>(m, 1));
  for (std::uint64_t k = 0; k < slice.count; k += per_chunk) {
    const std::uint64_t n = std::min(per_chunk, slice.count - k);
    const ArrayData part = slice.spill->load((slice.first + k) * m, n * m);
    if (!visit_cells(slice.shape, part, slice.dirty, slice.row + k, 0, n, scratch, visit))
      return false;
  }
  return true;
}

bool CellStore::for_each_loaded(const RunSlice& slice, const RunVisitor& visit) {
  if (!slice.spill) return visit(slice);
  const std::uint64_t m = std::max<std::uint64_t>(cell_elements(slice.shape), 1);
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kSpillChunkElements / m);
  for (std::uint64_t k = 0; k < slice.count; k += per_chunk) {
    const std::uint64_t n = std::min(per_chunk, slice.count - k);
    const ArrayData part = slice.spill->load((slice.first + k) * m, n * m);
    if (!visit(RunSlice{slice.row + k, n, slice.shape, part, 0, slice.dirty, nullptr}))
      return false;
  }
  return true;
}

std::optional<CellStore::RunSlice> CellStore::whole_run(std::uint64_t n) const {
  if (n == 0 || runs_.size() != 1 || (!sparse_.empty() && sparse_.begin()->first < n))
    return std::nullopt;
  auto& [first, run] = *runs_.begin();
  if (first != 0 || run.count != n || run.dirty == 0) return std::nullopt;
  unspill(run);
  return RunSlice{0, n, run.shape, run.data, 0, run.dirty, nullptr};
}

std::uint64_t CellStore::size() const {
  std::uint64_t n = sparse_.size();
  for (const auto& run : runs_) n += run.second.count - hidden(run);
  return n;
}

std::uint64_t CellStore::dirty_count() const {
  std::uint64_t n = 0;
  for (const auto& [row, c] : sparse_) n += c.dirty != 0 ? 1 : 0;
  for (const auto& run : runs_) {
    if (run.second.dirty != 0) n += run.second.count - hidden(run);
  }
  return n;
}

bool CellStore::has_dirty() const {
  for (const auto& [row, c] : sparse_) {
    if (c.dirty != 0) return true;
  }
  for (const auto& run : runs_) {
    if (run.second.dirty != 0 && run.second.count > hidden(run)) return true;
  }
  return false;
}

std::optional<std::uint64_t> CellStore::last_row() const {
  std::optional<std::uint64_t> out;
  if (!sparse_.empty()) out = sparse_.rbegin()->first;
  if (!runs_.empty()) {
    const auto& [first, r] = *runs_.rbegin();
    const std::uint64_t l = first + r.count - 1;
    if (!out || l > *out) out = l;
  }
  return out;
}

CellStore::~CellStore() { recycle_runs(); }

void CellStore::recycle_runs() noexcept {
  for (auto& [first, run] : runs_) record::recycle_elements(std::move(run.data));
  runs_.clear();
}

void CellStore::clear() {
  sparse_.clear();
  recycle_runs();
}

void CellStore::drop_rows(std::span<const std::uint64_t> removed) {
  if (removed.empty()) return;
  // Renumbering keeps the order of the surviving rows, so each node moves to
  // the end of a fresh map.
  std::map<std::uint64_t, BufferedCell> sparse;
  std::size_t j = 0;
  while (!sparse_.empty()) {
    auto node = sparse_.extract(sparse_.begin());
    const std::uint64_t row = node.key();
    while (j < removed.size() && removed[j] < row) ++j;
    if (j < removed.size() && removed[j] == row) continue;
    node.key() = row - j;
    sparse.insert(sparse.end(), std::move(node));
  }
  sparse_ = std::move(sparse);

  // The surviving cells of a run stay consecutive after renumbering, so a
  // run loses the removed cells in place instead of being split; one whose
  // elements lie in a file is cut into views of the surviving stretches
  // instead of being read.
  Runs runs;
  auto lo = removed.begin();
  while (!runs_.empty()) {
    auto node = runs_.extract(runs_.begin());
    const std::uint64_t first = node.key();
    Run& r = node.mapped();
    lo = std::lower_bound(lo, removed.end(), first);
    const auto hi = std::lower_bound(lo, removed.end(), first + r.count);
    const std::uint64_t below = static_cast<std::uint64_t>(lo - removed.begin());
    if (hi != lo && r.spill && !r.spill->anonymous()) {
      std::uint64_t at = first - below;
      std::uint64_t k = 0;
      for (auto gone = lo;; ++gone) {
        const std::uint64_t stop = gone == hi ? r.count : *gone - first;
        if (stop > k) {
          runs.emplace_hint(runs.end(), at, part(r, k, stop));
          at += stop - k;
        }
        if (gone == hi) break;
        k = stop + 1;
      }
      continue;
    }
    if (hi != lo) {
      unspill(r);
      remove_cells(r.data, {lo, hi}, first, cell_elements(r.shape), r.count);
      r.count -= static_cast<std::uint64_t>(hi - lo);
    }
    if (r.count == 0) continue;
    node.key() = first - below;
    runs.insert(runs.end(), std::move(node));
  }
  runs_ = std::move(runs);
}

void CellStore::shift_up(std::uint64_t from, std::uint64_t delta) {
  if (delta == 0) return;
  split_at(from);
  shift_keys(sparse_, from, delta);
  shift_keys(runs_, from, delta);
}

std::size_t CellStore::heap_bytes() const {
  std::size_t n = 0;
  for (const auto& [row, c] : sparse_) n += kNodeBytes + value_heap(c.value);
  for (const auto& [first, r] : runs_) {
    n += kNodeBytes + data_heap(r.data) + (r.spill ? r.spill->bytes() : 0);
    if (r.shape) n += r.shape->capacity() * sizeof(std::uint32_t);
  }
  return n;
}

std::size_t CellStore::memory_bytes() const {
  std::size_t n = 0;
  for (const auto& [row, c] : sparse_) n += kNodeBytes + value_heap(c.value);
  for (const auto& [first, r] : runs_) {
    n += kNodeBytes + data_heap(r.data) + (r.spill && r.spill->anonymous() ? r.spill->bytes() : 0);
    if (r.shape) n += r.shape->capacity() * sizeof(std::uint32_t);
  }
  return n;
}

std::size_t CellStore::cell_memory(const RecordValue& value) {
  return kNodeBytes + value_heap(value);
}

std::size_t CellStore::single_memory() const {
  std::size_t n = 0;
  for (const auto& [row, c] : sparse_) n += kNodeBytes + value_heap(c.value);
  return n;
}

void CellStore::spill_into(SpillFile& file, std::uint64_t min_cell_bytes, bool runs) {
  for (auto& [first, r] : runs_) {
    if (!runs) break;
    if (r.spill && !r.spill->anonymous()) continue;
    const std::span<const std::byte> bytes =
        r.spill ? std::span(r.spill->data(), r.spill->bytes()) : number_bytes(r.data);
    if (bytes.empty()) continue;
    auto moved = file.append(r.spill ? r.spill->kind() : r.data.kind(), bytes);
    if (!moved) return;
    record::recycle_elements(std::move(r.data));
    r.data = ArrayData::empty(moved->kind());
    r.spill = std::move(moved);
  }
  // Single array cells, rows in a row of one kind, shape and dirty byte, as
  // runs of a bounded size.
  struct Group {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Group> groups;
  const ArrayValue* last = nullptr;
  std::uint8_t last_dirty = 0;
  for (const auto& [row, c] : sparse_) {
    const ArrayValue* a = c.value.array();
    const std::uint64_t n = a ? number_bytes(a->data).size() : 0;
    if (n == 0) {
      last = nullptr;
      continue;
    }
    Group* g = groups.empty() ? nullptr : &groups.back();
    if (last && g && row == g->start + g->count && c.dirty == last_dirty &&
        a->data.kind() == last->data.kind() && a->shape == last->shape &&
        g->bytes + n <= kGroupBytes) {
      ++g->count;
      g->bytes += n;
    } else {
      if (g && g->bytes < min_cell_bytes) groups.pop_back();
      groups.push_back(Group{row, 1, n});
    }
    last = a;
    last_dirty = c.dirty;
  }
  if (!groups.empty() && groups.back().bytes < min_cell_bytes) groups.pop_back();
  std::vector<std::byte> buf;
  for (const Group& g : groups) {
    buf.clear();
    buf.reserve(g.bytes);
    auto it = sparse_.find(g.start);
    const Shape shape = it->second.value.array()->shape;
    const std::uint8_t dirty = it->second.dirty;
    const record::ArrayKind kind = it->second.value.array()->data.kind();
    for (std::uint64_t k = 0; k < g.count; ++k, ++it) {
      const auto b = number_bytes(it->second.value.array()->data);
      buf.insert(buf.end(), b.begin(), b.end());
    }
    auto moved = file.append(kind, buf);
    if (!moved) return;
    put_run(g.start, g.count, shape, std::move(moved), dirty);
  }
}

}  // namespace tessaryl::table
