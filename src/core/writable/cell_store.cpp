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

void CellStore::split_at(std::uint64_t row) {
  auto it = runs_.lower_bound(row);
  if (it == runs_.begin()) return;
  auto p = std::prev(it);
  Run& r = p->second;
  const std::uint64_t end = p->first + r.count;
  if (end <= row) return;
  unspill(r);
  const std::uint64_t m = cell_elements(r.shape);
  runs_.emplace_hint(
      it, row,
      Run{end - row, r.shape, slice(r.data, (row - p->first) * m, r.count * m), r.dirty, nullptr});
  r.count = row - p->first;
  keep(r.data, 0, r.count * m);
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
      unspill(r);
      r.count = lo - p->first;
      keep(r.data, 0, r.count * cell_elements(r.shape));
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
    const std::uint64_t m = cell_elements(r.shape);
    unspill(r);
    keep(r.data, (hi - it->first) * m, r.count * m);
    r.count = end - hi;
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
  sparse_.insert_or_assign(row, BufferedCell{std::move(value), dirty});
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
  // run loses the removed cells in place instead of being split.
  Runs runs;
  auto lo = removed.begin();
  while (!runs_.empty()) {
    auto node = runs_.extract(runs_.begin());
    const std::uint64_t first = node.key();
    Run& r = node.mapped();
    lo = std::lower_bound(lo, removed.end(), first);
    const auto hi = std::lower_bound(lo, removed.end(), first + r.count);
    if (hi != lo) {
      unspill(r);
      remove_cells(r.data, {lo, hi}, first, cell_elements(r.shape), r.count);
      r.count -= static_cast<std::uint64_t>(hi - lo);
    }
    if (r.count == 0) continue;
    node.key() = first - static_cast<std::uint64_t>(lo - removed.begin());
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

}  // namespace tessaryl::table
