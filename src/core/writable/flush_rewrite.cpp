// The flush's whole rewrite: every manager written anew from the rows the
// table holds (stored rows through the removal map, buffered cells over
// them, defaults for new rows), a batch of rows at a time.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/base/checked.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/file_stamp.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/replace_batch.hpp"
#include "core/datafile/unlink_later.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/record/convert.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/flat_cells.hpp"
#include "core/writable/flush_support.hpp"
#include "core/writable/ism/carried_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/litter.hpp"
#include "core/writable/lock_nrow.hpp"
#include "core/writable/nrow_patch.hpp"
#include "core/writable/ssm/ssm_grow.hpp"
#include "core/writable/tsm/tsm_grow.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;
using record::RecordValue;

namespace {

constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};

std::atomic<std::uint64_t> whole_rewrite_count{0};

}  // namespace

std::uint64_t WritableTable::whole_rewrites() { return whole_rewrite_count.load(); }

Result<void, WriteTableError> WritableTable::materialize_all(const TableDat* stored) {
  whole_rewrite_count.fetch_add(1);
  std::optional<Table> old;
  std::error_code ec;
  if (fs::is_regular_file(dir_ / kTableDatFile, ec)) {
    auto t = Table::open_with_lock(dir_, true, kNoLock);
    if (!t) return Err(WriteTableError::storage(storage_error(dir_, t.error().message())));
    old.emplace(std::move(t).value());
  }

  // A read failure is reported as this layer's error, not as the writer's.
  std::optional<WriteTableError> read_error;
  // Columns written with the default in every cell.
  std::vector<std::uint8_t> all_defaults(desc_.columns.size(), 0);
  std::shared_ptr<const KeptRows> kept_rows;
  const ColumnValues values = [&](std::size_t c,
                                  bool run_ok) -> Result<ColumnData, TableCreateError> {
    return column_data(c, run_ok, old ? &*old : nullptr, stored, read_error, all_defaults[c],
                       kept_rows);
  };

  // Undecoded values stay in an IncrementalStMan.
  if (stored) bind_carried_columns(*stored, desc_);
  std::vector<std::uint32_t> in_use;
  if (stored) {
    for (const columnset::DataManager& dm : stored->column_set.data_managers) {
      in_use.push_back(dm.seq);
    }
  }
  // A table is written little-endian, but for a big-endian one whose
  // undecoded IncrementalStMan values only its own byte order can carry.
  const bool big_endian = stored && stored->big_endian && carries_big_endian(*stored, desc_.columns);
  auto written = rewrite_table(dir_, desc_, nrow_, values, in_use, sync_, big_endian);
  old.reset();
  if (!written) {
    if (read_error) return Err(std::move(*read_error));
    return Err(WriteTableError(written.error()));
  }
  for (CellStore& c : cells_) c.clear();
  std::fill(column_dirty_.begin(), column_dirty_.end(), 0);
  description_dirty_ = false;
  base_nrow_ = nrow_;
  removed_stored_.clear();
  note_made_unwritten(all_defaults);
  return ok;
}

Result<ColumnData, TableCreateError> WritableTable::column_data(
    std::size_t c, bool run_ok, const Table* old, const TableDat* stored,
    std::optional<WriteTableError>& read_error, std::uint8_t& every_default,
    std::shared_ptr<const KeptRows>& kept_rows) const {
  const tabledesc::ColumnDesc& col = desc_.columns[c];
  const CellStore& cells = cells_[c];

  // A renamed column is found under its stored name.
  const std::string& name = stored_name(c);
  std::optional<std::size_t> stored_col;
  if (old) {
    const auto& cols = old->desc().columns;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (cols[k].name == name && cols[k].data_type == col.data_type &&
          cols[k].kind.tag() == col.kind.tag()) {
        stored_col = k;
        break;
      }
    }
  }
  // Stored values an IncrementalStMan holds undecoded are carried over.
  if (old && stored && cells.empty()) {
    if (const auto k = carried_ism_column(*stored, name)) {
      auto carried = carry_ism_column(dir_, *stored, *k, old->nrow(), removed_stored_, nrow_);
      if (!carried) {
        read_error = WriteTableError::storage(storage_error(dir_, carried.error()));
        return Err(TableCreateError::io(read_error->message()));
      }
      return ColumnData{{}, nullptr, std::nullopt, false, std::move(carried).value()};
    }
  }
  // A whole-column run of the column's own elements and cell shape goes
  // to the builder as it is, unless its elements lie in a spill file: they
  // are read a batch at a time then, not brought back whole.
  const bool spilled = cells.memory_bytes() < cells.heap_bytes();
  if (run_ok && !(spilled && flat_cells_supported(col))) {
    auto whole = cells.whole_run(nrow_);
    std::optional<std::vector<std::uint32_t>> fixed;
    if (col.shape) fixed.emplace(col.shape->rbegin(), col.shape->rend());
    if (!col.kind.is_array()) fixed.reset();
    if (whole && whole->shape == fixed &&
        record::array_kind_for(col.data_type) == whole->data.kind())
      return ColumnData{{}, &whole->data, std::nullopt};
  }
  // No cell held here and none stored: every cell is the default, laid
  // out by the builder without a value per cell. A fixed-shape array of
  // zeros is not even made (a tiled manager leaves it as holes).
  const bool all_default =
      cells.empty() && (!stored_col || (old->nrow() == 0 && removed_stored_.empty()));
  if (all_default && col.kind.is_array() && col.shape &&
      col.data_type != record::DataType::String) {
    const auto n = checked_product(std::span<const std::int64_t>(*col.shape));
    if (n && *n <= (std::uint64_t{1} << 32)) {
      every_default = 1;
      return ColumnData{{}, nullptr, std::nullopt, true};
    }
  }
  auto dflt = default_cell_value(col);
  if (!dflt) {
    read_error = WriteTableError::storage(storage_error(dir_, dflt.error().message()));
    return Err(TableCreateError::io(read_error->message()));
  }
  if (all_default) {
    every_default = 1;
    return ColumnData{{}, nullptr, std::move(dflt).value()};
  }
  // Every other column is asked a batch of rows at a time: stored rows
  // through the removals, the default for rows beyond them, the cells
  // written here over both.
  const bool every_row_written = every_cell_written(std::span(&c, 1));
  if (stored_col && !every_row_written && !kept_rows)
    kept_rows = KeptRows::make(old->nrow(), removed_stored_, nrow_);
  struct Batches {
    std::shared_ptr<const KeptRows> kept;
    std::vector<RecordValue> scratch;
    RecordValue dflt;
  };
  auto state = std::make_shared<Batches>();
  state->kept = stored_col && !every_row_written ? kept_rows : KeptRows::none();
  state->dflt = std::move(dflt).value();
  const bool dirty_only = stored_col.has_value();
  const std::size_t from_col = stored_col.value_or(0);
  const std::filesystem::path dir = dir_;
  ColumnData out_data;
  std::optional<WriteTableError>* failure = &read_error;
  // Cells of numbers of one shape also come as flat runs, for the writers
  // that encode them in bulk.
  if (flat_cells_supported(col, stored_col ? &old->table_dat() : nullptr, stored_col))
    out_data.flat = flat_batches(
        FlatSource{&col, old, stored_col, state->kept, &cells, stored_col.has_value(), failure});
  // Cells of a column without a fixed shape come flat a batch at a time
  // when the batch's cells share one shape.
  if (shaped_cells_supported(col, stored_col ? &old->table_dat() : nullptr, stored_col))
    out_data.shaped = shaped_batches(
        FlatSource{&col, old, stored_col, state->kept, &cells, stored_col.has_value(), failure});
  out_data.batches =
      [state, old, from_col, &cells, dirty_only, dir, failure](
          std::uint64_t first,
          std::uint64_t end) -> Result<std::span<const RecordValue>, TableCreateError> {
    std::vector<RecordValue>& out = state->scratch;
    const KeptRows& kept = *state->kept;
    out.clear();
    out.reserve(end - first);
    const std::vector<std::uint64_t>& starts = kept.starts;
    const std::uint64_t stored_end = std::min(end, starts.back());
    if (first < stored_end) {
      // The kept range holding new row `first`, then its successors.
      std::size_t k = static_cast<std::size_t>(
          std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1);
      std::uint64_t row = first;
      // One read of the stored rows the batch spans when the removals
      // between them are few; else a read per kept range.
      const std::uint64_t from = kept.ranges[k].first + (first - starts[k]);
      std::size_t last_k = k;
      while (starts[last_k + 1] < stored_end) ++last_k;
      const std::uint64_t to = kept.ranges[last_k].first + (stored_end - starts[last_k]);
      const auto read = [&](std::uint64_t s,
                            std::uint64_t n) -> Result<std::vector<RecordValue>, TableCreateError> {
        auto got = old->getcol(from_col, s, n);
        if (!got) {
          *failure = WriteTableError::storage(storage_error(dir, got.error().message()));
          return Err(TableCreateError::io((*failure)->message()));
        }
        if (got->size() != n)
          return Err(TableCreateError::io(
              fmt::format("{}: {} stored rows read of {}", dir.native(), got->size(), n)));
        return std::move(got).value();
      };
      if (to - from <= 2 * (stored_end - first)) {
        TRY_ASSIGN(std::vector<RecordValue> span, read(from, to - from));
        for (std::size_t j = k; j <= last_k; ++j) {
          const std::uint64_t s = j == k ? from : kept.ranges[j].first;
          const std::uint64_t e = j == last_k ? to : kept.ranges[j].end;
          for (std::uint64_t r = s; r < e; ++r) out.push_back(std::move(span[r - from]));
        }
        row = stored_end;
      }
      for (; row < stored_end; ++k) {
        const std::uint64_t s = kept.ranges[k].first + (row - starts[k]);
        const std::uint64_t n = std::min(stored_end, starts[k + 1]) - row;
        TRY_ASSIGN(std::vector<RecordValue> part, read(s, n));
        for (RecordValue& v : part) out.push_back(std::move(v));
        row += n;
      }
    }
    out.resize(end - first, state->dflt);
    cells.for_each(first, end - 1, dirty_only,
                   [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
                     out[row - first] = v;
                     return true;
                   });
    return std::span<const RecordValue>(out);
  };
  return out_data;
}

void WritableTable::note_made_unwritten(std::span<const std::uint8_t> all_defaults) const {
  if (std::none_of(all_defaults.begin(), all_defaults.end(), [](std::uint8_t d) { return d != 0; }))
    return;
  const std::optional<TableDat> made = read_stored_dat(dir_);
  if (!made) return;
  for (const columnset::DataManager& dm : made->column_set.data_managers) {
    const std::vector<std::size_t> cols = columns_of(*made, dm.seq, all_defaults.size());
    if (cols.empty() ||
        std::any_of(cols.begin(), cols.end(), [&](std::size_t c) { return !all_defaults[c]; }))
      continue;
    const bool tiled = tsm::is_tiled_type(dm.type_name);
    for (const fs::path& p : manager_data_files(dir_, dm.seq, tiled))
      datafile::note_made_unwritten(p);
  }
}

}  // namespace tessaryl::table
