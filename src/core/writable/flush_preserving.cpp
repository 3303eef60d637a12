// The in-place route of a flush: each data manager with edits is patched in
// its existing files by its family's patch (patch_ssm.cpp, patch_ism.cpp,
// patch_tsm.cpp) or, when a patch cannot take the edits, written anew from
// the stored rows with the edits over them (flush_rebuild.cpp).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/file_stamp.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/replace_batch.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/patch.hpp"
#include "core/writable/spilled_elements.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using patch::column_seq;
using patch::fail;
using patch::layout_differs;
using patch::Manager;
using patch::Outcome;
using patch::patch_ism;
using patch::patch_ssm;
using patch::patch_tsm;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// The file that runs of one of the manager's columns were laid into beside
// `path` (ColumnImage), when the runs this
// flush writes hold every cell written there, each where `path` holds it,
// with the manager's files as that was found in them; none otherwise. The
// flush writes its other cells into the file too, and complete() copies the
// bytes of `path` that no cell covers.
struct PreparedRewrite {
  datafile::FreshFile::Prepared file;
  std::shared_ptr<const ProvenFiles> proven;
};
std::optional<PreparedRewrite> prepared_for(const WritableTable& t, const TableDat& stored,
                                            const Manager& m, const fs::path& path) {
  const std::uint64_t n = t.nrow();
  for (std::size_t c : m.columns) {
    // The file the column's runs lie in, the bytes of one cell there, and
    // the bytes of the runs found where the file holds their cells.
    const SpilledElements::InFile* in = nullptr;
    std::uint64_t cell = 0;
    std::uint64_t held = 0;
    bool fits = true;
    t.cells(c).for_each_run(
        0, n - 1, true,
        [&](const CellStore::RunSlice& s) {
          const SpilledElements::InFile* f = s.spill ? s.spill->in_file() : nullptr;
          if (!f || f->target != path) return true;
          if (in && f != in) return fits = false;
          if (!in) {
            in = f;
            cell = f->cell_bytes;
          }
          const auto elements = patch::slice_cell_elements(s);
          if (cell == 0 || !elements || *elements * s.spill->elem_size() != cell ||
              s.spill->data() + s.first * cell != f->base + f->offset + s.row * cell)
            return fits = false;
          held += s.count * cell;
          return true;
        },
        [](std::uint64_t, const RecordValue&, std::uint8_t) { return true; }, true);
    if (!in || !fits || held != in->written) continue;
    // The layout found when the file was made holds while the manager's
    // files are the ones it was found in, unchanged since; else it is found
    // again.
    std::shared_ptr<const ProvenFiles> proven = in->proven;
    if (!proven || !proven->current()) {
      auto region = column_region(t.dir(), stored, c, n);
      if (!region || region->file != path || region->offset != in->offset ||
          region->cell_bytes != cell)
        continue;
      proven = std::move(region->proven);
    }
    return PreparedRewrite{{in->path, in->fd, in->base, in->length}, std::move(proven)};
  }
  return std::nullopt;
}

// The data files of manager `m` that this flush writes anew rather than in
// place: all of them when every row of each of its columns is written (a
// tiled manager: of its one column), so that the journal would copy nearly
// the whole of each file before it is overwritten. Empty otherwise, and
// without a batch to put them in place (`batched`).
// `proven`: the manager's files as a layout proof parsed them, when a file
// laid out at putcol is taken.
Result<std::vector<std::unique_ptr<datafile::FreshFile>>, WriteTableError> fresh_files(
    const WritableTable& t, const TableDat& stored, const std::string& type, const Manager& m,
    bool batched, std::shared_ptr<const ProvenFiles>& proven) {
  std::vector<std::unique_ptr<datafile::FreshFile>> out;
  const std::uint64_t n = t.nrow();
  const bool tiled = tsm::is_tiled_type(type);
  if (!batched || n == 0 || (type != "StandardStMan" && !tiled) ||
      (tiled && m.columns.size() != 1) || !t.every_cell_written(m.columns))
    return out;
  for (const fs::path& p : manager_data_files(t.dir(), m.seq, tiled)) {
    // A file that still holds what a table made with its rows holds (holes,
    // default array records of zeros) is written in place: the journal
    // notes holes and default records without copying them, and the file
    // system fills holes or overwrites cached pages as fast as it fills a
    // new file.
    auto prepared = prepared_for(t, stored, m, p);
    if (!prepared && datafile::made_unwritten(p)) continue;
    if (prepared) proven = std::move(prepared->proven);
    auto f = datafile::FreshFile::open(p, prepared ? &prepared->file : nullptr);
    if (!f) return fail(f.error().message());
    out.push_back(std::move(f).value());
  }
  return out;
}

// Completes the files written anew and hands them to the flush's batch,
// which puts them in place together with its other replacements (table.dat
// among them), so that no reader of this process opens a mix of old and new
// files.
Result<void, WriteTableError> commit_fresh(
    datafile::ReplaceBatch& batch, std::vector<std::unique_ptr<datafile::FreshFile>>& files) {
  for (auto& f : files) {
    if (!f->written()) continue;
    if (auto c = f->complete(); !c) return fail(c.error().message());
    batch.adopt(std::move(f));
  }
  return ok;
}

}  // namespace

Result<bool, WriteTableError> WritableTable::flush_preserving(
    TableDat& stored, bool& layout_changed, std::vector<std::size_t>* flushed, bool rebuild_ok,
    std::vector<std::uint32_t>* rebuilds) {
  // The flush's batch of whole-file replacements, which files written anew
  // join; a caller without one has every file patched in place.
  datafile::ReplaceBatch* const batch = datafile::active_batch(dir());
  std::vector<Manager> managers;
  // Managers whose files a patch cannot take, written anew after the others.
  std::vector<std::uint32_t> refused;
  for (std::size_t c = 0; c < ncolumns(); ++c) {
    const std::uint32_t seq = column_seq(stored, c);
    auto it = std::find_if(managers.begin(), managers.end(),
                           [&](const Manager& m) { return m.seq == seq; });
    if (it == managers.end()) it = managers.insert(managers.end(), Manager{seq, {}});
    it->columns.push_back(c);
  }

  for (const Manager& m : managers) {
    // Written anew by the caller, buffered cells and all.
    if (rebuilds && std::find(rebuilds->begin(), rebuilds->end(), m.seq) != rebuilds->end())
      continue;
    const auto flagged = [&](std::size_t c) { return column_dirty(c); };
    const auto edited = [&](std::size_t c) { return cells(c).has_dirty(); };
    if (std::none_of(m.columns.begin(), m.columns.end(), flagged) ||
        std::none_of(m.columns.begin(), m.columns.end(), edited))
      continue;

    const columnset::DataManager* dm = stored.column_set.data_manager(m.seq);
    if (!dm) return fail(fmt::format("table.dat lost DM sequence {}", m.seq));
    const std::string type = dm->type_name;
    const bool tiled = tsm::is_tiled_type(type);
    const bool known = type == "StandardStMan" || type == "IncrementalStMan" || tiled;
    if (!known) return fail(fmt::format("cannot preserve-rewrite data-manager type {}", type));

    Outcome outcome = Outcome::Rebuild;
    const bool same_layout = std::none_of(m.columns.begin(), m.columns.end(), [&](std::size_t c) {
      return layout_differs(stored, desc().columns[c], c);
    });
    if (!same_layout) {
      outcome = Outcome::Rebuild;
    } else if (type == "IncrementalStMan") {
      TRY_ASSIGN(outcome, patch_ism(*this, stored, m));
    } else {
      std::shared_ptr<const ProvenFiles> proven;
      TRY_ASSIGN(auto fresh, fresh_files(*this, stored, type, m, batch != nullptr, proven));
      {
        datafile::FreshScope scope(fresh);
        if (type == "StandardStMan") {
          TRY_ASSIGN(outcome, patch_ssm(*this, stored, *dm, m, proven.get()));
        } else {
          TRY_ASSIGN(outcome, patch_tsm(*this, stored, m, proven.get()));
        }
      }
      if (outcome == Outcome::Done && batch) TRY(commit_fresh(*batch, fresh));
    }
    // Written now, or about to be replaced whole by the rebuild.
    if (datafile::any_made_unwritten())
      for (const fs::path& p : manager_data_files(dir(), m.seq, tiled))
        datafile::forget_made_unwritten(p);
    if (outcome == Outcome::Rebuild) {
      // A manager written anew takes the table's byte order, which the
      // builders of some types cannot write.
      if (stored.big_endian && !writes_big_endian(type)) return false;
      // An IncrementalStMan is rebuilt from its own stored cells where it
      // can be; any other manager is written anew from the table's rows.
      bool streamed_ism = false;
      if (rebuild_ok && type == "IncrementalStMan") {
        TRY_ASSIGN(streamed_ism, patch::rebuild_ism(*this, stored, m));
      }
      if (!streamed_ism) {
        refused.push_back(m.seq);
        continue;
      }
    }

    const std::vector<std::size_t> done =
        tiled ? std::vector<std::size_t>{m.columns.front()} : m.columns;
    for (std::size_t c : done) {
      if (flushed)
        flushed->push_back(c);
      else
        mutable_cells(c).clear();
    }
  }
  if (refused.empty()) return true;
  if (rebuilds) {
    rebuilds->insert(rebuilds->end(), refused.begin(), refused.end());
    return true;
  }
  if (!rebuild_ok) return false;
  const TableDat before = stored;
  RebuildSource source{before, nullptr, std::nullopt, {}, nullptr};
  TRY_ASSIGN(const bool rebuilt, rebuild_refused(source, stored, refused, flushed));
  if (!rebuilt) return false;
  layout_changed = true;
  return true;
}

}  // namespace tessaryl::table
