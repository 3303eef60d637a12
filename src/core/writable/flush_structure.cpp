// Column edits written at the cost of the change: columns added or removed
// go into data managers of their own (or rebuild the one manager they join
// or leave) while every other manager keeps its files; a renamed column
// keeps its manager and files. The new managers are written with the
// in-memory row count, so that growth and row removal (flush_removal.cpp)
// leave them alone; table.dat naming them is the commit.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/durable.hpp"
#include "core/datafile/file_stamp.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/flat_cells.hpp"
#include "core/writable/flush_support.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

Result<bool, WriteTableError> WritableTable::restructure(TableDat& current, Restructure& plan,
                                                         const BeforeRestructure& before_write) {
  const TableDat& stored = current;
  const auto& scols = stored.desc.columns;
  const std::size_t ncol = desc_.columns.size();
  if (stored.column_set.columns.size() != scols.size()) return false;

  // Each in-memory column is the stored column of its stored name (renamed
  // or not), laid out as stored, or a new one; stored columns keep their
  // order.
  std::vector<std::optional<std::size_t>> from(ncol);
  std::vector<std::uint8_t> taken(scols.size(), 0);
  std::optional<std::size_t> last;
  for (std::size_t c = 0; c < ncol; ++c) {
    const auto it = std::find_if(scols.begin(), scols.end(), [&](const tabledesc::ColumnDesc& s) {
      return s.name == stored_name(c);
    });
    if (it == scols.end()) continue;
    const auto k = static_cast<std::size_t>(it - scols.begin());
    if (taken[k] || !tabledesc::same_cell_layout_renamed(*it, desc_.columns[c]) ||
        (last && k < *last))
      return false;
    taken[k] = 1;
    from[c] = k;
    last = k;
  }

  // The managers that keep their files, and those written anew: the
  // managers of new columns, and stored managers that lose or gain columns.
  struct Built {
    DmAssignment dm;
    std::optional<std::uint32_t> old_seq;  // a stored manager written anew
  };
  std::vector<Built> built;
  std::set<std::uint32_t> kept_seqs;
  std::set<std::uint32_t> in_use;
  for (const columnset::DataManager& dm : stored.column_set.data_managers) {
    in_use.insert(dm.seq);
    std::vector<std::size_t> mine;
    for (std::size_t c = 0; c < ncol; ++c)
      if (from[c] && stored.column_set.columns[*from[c]].seq == dm.seq) mine.push_back(c);
    const auto stored_count = static_cast<std::size_t>(
        std::count_if(stored.column_set.columns.begin(), stored.column_set.columns.end(),
                      [&](const columnset::ColumnInfo& ci) { return ci.seq == dm.seq; }));
    if (mine.empty() && stored_count != 0) {
      plan.gone.push_back(dm.seq);
      continue;
    }
    if (mine.size() == stored_count) {
      kept_seqs.insert(dm.seq);
      continue;
    }
    Built b;
    b.dm.type_name = dm.type_name;
    b.dm.name =
        dm.standard_stman() ? dm.standard_stman()->name : group_key(desc_.columns[mine.front()]);
    b.dm.columns = std::move(mine);
    b.old_seq = dm.seq;
    built.push_back(std::move(b));
  }
  // New columns join the manager of a column of their type and group, as a
  // table written whole assigns them, else one of their own.
  for (std::size_t c = 0; c < ncol; ++c) {
    if (from[c]) continue;
    const tabledesc::ColumnDesc& col = desc_.columns[c];
    const auto joins = [&](std::size_t other) {
      return desc_.columns[other].dm_type == col.dm_type &&
             group_key(desc_.columns[other]) == group_key(col);
    };
    // A manager written anew already.
    auto b = std::find_if(built.begin(), built.end(), [&](const Built& x) {
      return std::any_of(x.dm.columns.begin(), x.dm.columns.end(), joins);
    });
    if (b != built.end()) {
      b->dm.columns.push_back(c);
      continue;
    }
    // A stored manager that kept its columns: it is written anew with them.
    std::optional<std::uint32_t> joined;
    for (std::size_t other = 0; other < ncol && !joined; ++other) {
      if (from[other] && joins(other)) {
        const std::uint32_t seq = stored.column_set.columns[*from[other]].seq;
        if (kept_seqs.contains(seq)) joined = seq;
      }
    }
    if (joined) {
      const columnset::DataManager* dm = stored.column_set.data_manager(*joined);
      if (!dm) return false;
      Built x;
      x.dm.type_name = dm->type_name;
      x.dm.name = dm->standard_stman() ? dm->standard_stman()->name : group_key(col);
      for (std::size_t other = 0; other < ncol; ++other)
        if (from[other] && stored.column_set.columns[*from[other]].seq == *joined)
          x.dm.columns.push_back(other);
      x.dm.columns.push_back(c);
      x.old_seq = *joined;
      kept_seqs.erase(*joined);
      built.push_back(std::move(x));
      continue;
    }
    Built x;
    x.dm.type_name = col.dm_type;
    x.dm.name = group_key(col);
    x.dm.columns.push_back(c);
    built.push_back(std::move(x));
  }
  if (built.empty() && plan.gone.empty()) return false;
  for (Built& b : built) {
    // A manager written anew takes the table's byte order, which the
    // builders of some types cannot write; a tiled manager of theirs holds
    // one column.
    if (stored.big_endian && !writes_big_endian(b.dm.type_name)) return false;
    b.dm.big_endian = stored.big_endian;
    if (tsm::is_tiled_type(b.dm.type_name) && b.dm.columns.size() != 1) return false;
    if (b.old_seq) plan.gone.push_back(*b.old_seq);
  }

  // Names as a table written whole gives them: a later manager of a name
  // already taken is "{name}_{n}".
  {
    std::set<std::string> names;
    for (const columnset::DataManager& dm : stored.column_set.data_managers)
      if (kept_seqs.contains(dm.seq) && dm.standard_stman())
        names.insert(dm.standard_stman()->name);
    for (Built& b : built) {
      if (b.old_seq) continue;
      std::string name = b.dm.name;
      for (std::uint32_t n = 1; names.contains(name); ++n)
        name = fmt::format("{}_{}", b.dm.name, n);
      b.dm.name = name;
      names.insert(name);
    }
  }
  for (Built& b : built) std::sort(b.dm.columns.begin(), b.dm.columns.end());
  const std::vector<std::uint32_t> seqs = free_seqs(in_use, built.size());
  for (std::size_t i = 0; i < built.size(); ++i) built[i].dm.seq = seqs[i];

  // table.dat as it will be: the in-memory columns, each bound to the
  // manager that holds it now.
  columnset::ColumnSet cs = stored.column_set;
  cs.columns.clear();
  for (std::size_t c = 0; c < ncol; ++c) {
    columnset::ColumnInfo info;
    if (from[c]) info = stored.column_set.columns[*from[c]];
    info.name = desc_.columns[c].name;
    if (!from[c] && desc_.columns[c].kind.is_array() && desc_.columns[c].shape)
      info.shape = desc_.columns[c].shape;
    cs.columns.push_back(std::move(info));
  }
  for (const Built& b : built)
    for (std::size_t c : b.dm.columns) cs.columns[c].seq = b.dm.seq;
  cs.data_managers.clear();
  for (const columnset::DataManager& dm : stored.column_set.data_managers)
    if (kept_seqs.contains(dm.seq)) cs.data_managers.push_back(dm);
  if (before_write) {
    TableDat kept = current;
    kept.column_set = cs;
    kept.desc = desc_;
    TRY_ASSIGN(const bool go_on, before_write(kept));
    if (!go_on) return false;
  }

  std::optional<Table> old;
  if (std::any_of(built.begin(), built.end(),
                  [](const Built& b) { return b.old_seq.has_value(); })) {
    auto t = Table::open_with_lock(dir_, true, kStoredRead);
    if (!t) return Err(WriteTableError::storage(storage_error(dir_, t.error().message())));
    old.emplace(std::move(t).value());
  }
  remove_manager_files(dir_, seqs);
  plan.files.dir = dir_;
  plan.all_default.assign(ncol, 0);
  std::optional<WriteTableError> read_error;
  std::shared_ptr<const KeptRows> kept_rows;
  const ColumnValues values = [&](std::size_t c,
                                  bool run_ok) -> Result<ColumnData, TableCreateError> {
    return column_data(c, run_ok, old ? &*old : nullptr, &stored, read_error, plan.all_default[c],
                       kept_rows);
  };
  std::vector<std::uint32_t> column_seqs(ncol, 0);
  std::vector<columnset::DataManager> added;
  for (const Built& b : built) {
    auto blob = write_manager_files(desc_, nrow_, b.dm, values, column_seqs, plan.files);
    if (!blob) {
      plan.files.remove_all();
      if (read_error) return Err(std::move(*read_error));
      return Err(WriteTableError(blob.error()));
    }
    added.push_back({b.dm.type_name, b.dm.seq, columnset::RawBlob(std::move(blob->blob))});
    plan.managers.push_back({b.dm.seq, tsm::is_tiled_type(b.dm.type_name), b.dm.columns});
  }
  old.reset();
  // Synced before a table.dat names them only where the table is synced
  // whole; a flush in place leaves them to the page cache, as its patches.
  if (auto r = plan.files.sync(in_place_sync()); !r) {
    plan.files.remove_all();
    return Err(WriteTableError(r.error()));
  }

  for (columnset::DataManager& dm : added) cs.data_managers.push_back(std::move(dm));
  std::uint32_t seq_count = cs.seq_count;
  for (std::uint32_t s : seqs) seq_count = std::max(seq_count, s + 1);
  cs.seq_count = seq_count;
  current.column_set = std::move(cs);
  current.desc = desc_;
  return true;
}

}  // namespace tessaryl::table

namespace tessaryl::table {

void WritableTable::finish_restructure(Restructure& plan) {
  if (!plan.gone.empty()) {
    // No reader of this process opens the table between the commit and the
    // removal with the former table.dat in hand.
    const auto gate = flushgate::gate(dir_);
    std::unique_lock hold(*gate);
    remove_manager_files(dir_, plan.gone);
  }
  for (std::size_t c : plan.built()) cells_[c].clear();
  // Files made of defaults alone are written in place by a later flush
  // without keeping their former contents (datafile::made_unwritten).
  for (const Restructure::Manager& m : plan.managers) {
    if (std::any_of(m.columns.begin(), m.columns.end(),
                    [&](std::size_t c) { return !plan.all_default[c]; }))
      continue;
    for (const fs::path& p : manager_data_files(dir_, m.seq, m.tiled))
      datafile::note_made_unwritten(p);
  }
  plan.files.names.clear();
}

}  // namespace tessaryl::table
