// CellStore: the pending cells of one column of a writable table, keyed by
// row. Cells written one at a time are kept in an ordered map; a run of cells
// written at once (a whole-column write) is kept as one flat ArrayData of
// the column's element kind, so N buffered cells cost about N times the
// element size rather than one map node each. A single cell written later
// into a run's row overrides the run's cell (or is written into the run when
// it has the run's kind, shape and dirty byte). A run's elements may be held
// spilled (SpilledElements) instead of on the heap; they are brought onto the
// heap, once, by the calls that need them there. Spilled elements that lie
// in a file stay there when a run is cut or split: the parts are views of
// them. spill_into moves the cells held in memory into a SpillFile. Not
// synchronised, not even its const calls: its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/record/value.hpp"
#include "core/writable/spill_file.hpp"
#include "core/writable/spilled_elements.hpp"

namespace tessaryl::table {

// A pending cell: its value (arrays with the shape slowest axis first) and
// whether an editor wrote it (1) or it is a clean copy of the stored cell (0).
struct BufferedCell {
  record::RecordValue value;
  std::uint8_t dirty = 1;

  bool operator==(const BufferedCell&) const = default;
};

class CellStore {
 public:
  CellStore() = default;
  CellStore(const CellStore&) = default;
  CellStore(CellStore&&) noexcept = default;
  CellStore& operator=(const CellStore&) = default;
  CellStore& operator=(CellStore&&) noexcept = default;
  // Hands the runs' element vectors to the element pool.
  ~CellStore();

  // Stores one cell at `row`, replacing any cell there.
  void put(std::uint64_t row, record::RecordValue value, std::uint8_t dirty = 1);

  // Stores `count` cells at rows start .. start + count - 1, replacing any
  // cells there. Without `cell_shape` the cells are scalars, cell k being
  // element k of `data`; with it, each cell is an array of that shape
  // (slowest axis first) and cell k holds elements [k * m, (k + 1) * m) of
  // `data`, m being the shape's product.
  // REQUIRES: data.size() == count * m (m = 1 for scalars); start + count
  // does not overflow.
  void put_run(std::uint64_t start, std::uint64_t count,
               std::optional<std::vector<std::uint32_t>> cell_shape, record::ArrayData data,
               std::uint8_t dirty = 1);
  // The same with the elements held spilled.
  // REQUIRES: spill->size() == count * m.
  void put_run(std::uint64_t start, std::uint64_t count,
               std::optional<std::vector<std::uint32_t>> cell_shape,
               std::shared_ptr<const SpilledElements> spill, std::uint8_t dirty = 1);

  // The cell of `row`, when there is one (a copy).
  std::optional<BufferedCell> get(std::uint64_t row) const;

  // Visits the cells of rows first .. last (inclusive) in ascending row
  // order, only dirty ones when `dirty_only`; stops when `visit` returns
  // false. The value passed lives only for the call.
  using Visitor =
      std::function<bool(std::uint64_t row, const record::RecordValue& value, std::uint8_t dirty)>;
  void for_each(std::uint64_t first, std::uint64_t last, bool dirty_only,
                const Visitor& visit) const;
  void for_each(bool dirty_only, const Visitor& visit) const {
    for_each(0, UINT64_MAX, dirty_only, visit);
  }

  // A stretch of one run that no single cell hides: rows row .. row + count
  // - 1, row + k holding cell first + k of the run, whose elements are
  // [(first + k) * m, (first + k + 1) * m) of `data` (m as for put_run).
  // Borrows from the store; valid while the store is not changed. With
  // `spill` the elements are there and `data` is empty (of their kind).
  struct RunSlice {
    std::uint64_t row = 0;
    std::uint64_t count = 0;
    const std::optional<std::vector<std::uint32_t>>& shape;
    const record::ArrayData& data;
    std::uint64_t first = 0;
    std::uint8_t dirty = 1;
    const SpilledElements* spill = nullptr;
  };
  using RunVisitor = std::function<bool(const RunSlice& slice)>;

  // Visits what for_each visits, in the same row order, but the cells of
  // runs as slices (each at most one stretch between single cells) and only
  // the single cells one by one; stops when a visitor returns false. Lets a
  // caller handle a whole-column write as its flat data. Spilled runs are
  // brought onto the heap first unless `spilled_slices` (the caller reads
  // RunSlice::spill).
  void for_each_run(std::uint64_t first, std::uint64_t last, bool dirty_only,
                    const RunVisitor& visit_run, const Visitor& visit_cell,
                    bool spilled_slices = false) const;
  // Visits the cells of `slice` one by one, as for_each would; false when
  // `visit` asked to stop.
  static bool for_each_cell(const RunSlice& slice, const Visitor& visit);
  // Visits `slice` as slices whose elements are on the heap: itself when
  // they are, else pieces of a bounded size read from where they lie; false
  // when `visit` asked to stop.
  static bool for_each_loaded(const RunSlice& slice, const RunVisitor& visit);

  // Rows 0 .. n - 1 as one slice, when one dirty run alone holds them all
  // (no single cell among them); its elements are brought onto the heap.
  std::optional<RunSlice> whole_run(std::uint64_t n) const;

  // Number of rows holding a cell, and of those holding a dirty one.
  std::uint64_t size() const;
  std::uint64_t dirty_count() const;
  bool empty() const { return sparse_.empty() && runs_.empty(); }
  bool has_dirty() const;
  // The highest row holding a cell.
  std::optional<std::uint64_t> last_row() const;

  void clear();

  // Removes the cells of `removed` (ascending, no duplicates) and moves
  // every other cell down by the number of removed rows below it.
  void drop_rows(std::span<const std::uint64_t> removed);
  // Moves the cells of rows >= `from` up by `delta` rows.
  // REQUIRES: no row overflows.
  void shift_up(std::uint64_t from, std::uint64_t delta);

  // Bytes held for the cells (element storage, spilled ones included, and
  // map nodes), approximate.
  std::size_t heap_bytes() const;
  // The part of heap_bytes() in the process's memory: elements spilled into
  // files left out.
  std::size_t memory_bytes() const;
  // Roughly what put() of `value` adds to memory_bytes().
  static std::size_t cell_memory(const record::RecordValue& value);

  // Moves the elements held in memory into `file`: those of runs (numbers,
  // not Bool or String, on the heap or spilled into memory), and those of
  // single array cells of numbers, which become runs of the rows in a row
  // that share a shape, when such a stretch holds at least `min_cell_bytes`
  // (fewer do not pay for the run). Stops, leaving the rest where it is,
  // when the file cannot take more. Cells keep their values, rows and dirty
  // bytes.
  // With `runs` false, only the single cells move.
  void spill_into(SpillFile& file, std::uint64_t min_cell_bytes = 1024, bool runs = true);
  // The part of memory_bytes() taken by single cells.
  std::size_t single_memory() const;

 private:
  struct Run {
    std::uint64_t count = 0;
    std::optional<std::vector<std::uint32_t>> shape;  // none: scalar cells
    record::ArrayData data;                           // empty while spilled
    std::uint8_t dirty = 1;
    std::shared_ptr<const SpilledElements> spill;
  };

  using Runs = std::map<std::uint64_t, Run>;

  // The run holding a cell at `row`, or runs_.end().
  Runs::const_iterator covering(std::uint64_t row) const;
  Runs::iterator covering(std::uint64_t row);
  // Splits the run holding `row` and the row before it into two runs.
  void split_at(std::uint64_t row);
  // Removes the run cells of rows lo .. hi - 1, keeping the rest of each run.
  void cut_runs(std::uint64_t lo, std::uint64_t hi);
  // Brings spilled elements of `run` onto the heap.
  static void unspill(Run& run);
  // Cells [from, to) of `run` as a run of their own: a view of its spilled
  // elements, or a copy of its heap ones. REQUIRES: from < to <= count.
  static Run part(const Run& run, std::uint64_t from, std::uint64_t to);
  // Keeps cells [from, to) of `run` only: a view of elements that lie in a
  // file, else the elements brought onto the heap and trimmed.
  static void keep_cells(Run& run, std::uint64_t from, std::uint64_t to);
  // Drops every run, handing its elements to the element pool.
  void recycle_runs() noexcept;
  // Stores `value` at `row` as the last cell of a run ending just before
  // it, or with a single cell just before it as a new run of two, when
  // they share kind, shape and dirty byte and the run stays within a
  // bounded size: a cell written row after row then costs its elements
  // only and spills with the run. False otherwise.
  bool join(std::uint64_t row, const record::RecordValue& value, std::uint8_t dirty);
  // Number of sparse cells inside the rows of `run`.
  std::uint64_t hidden(const Runs::value_type& run) const;

  std::map<std::uint64_t, BufferedCell> sparse_;  // overrides runs_ at the same row
  // By first row; never overlapping. Mutable so that const visits can
  // bring spilled elements onto the heap.
  mutable Runs runs_;
};

}  // namespace tessaryl::table
