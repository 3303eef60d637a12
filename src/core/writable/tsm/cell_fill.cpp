/*
 * Keeps, in one process-wide map guarded by a mutex, the last known state of header files by path,
 * and hands a state out only while the file's current stamp equals the stored one. A state put in
 * by keep_cell_header_state can be read repeatedly through cell_header_state, while its spots can
 * be taken once, by a caller naming exactly the rows that were placed. written_cell_rows builds
 * such a row list from a cell store and touches no shared state.
 */
#include "core/writable/tsm/cell_fill.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/tsm/cells.hpp"
#include "core/writable/cell_store.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;

// A few tables' worth: past this many headers, what is kept is dropped.
constexpr std::size_t kMaxKept = 64;

struct Kept {
  std::mutex mu;
  std::unordered_map<std::string, CellHeaderState> states;
};

Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: flushes may run at exit
  return *k;
}

std::atomic<bool> enabled{true};

}  // namespace

void set_cell_fill_enabled(bool on) {
  enabled.store(on);
  if (!on) {
    std::lock_guard lock(kept().mu);
    kept().states.clear();
  }
}

bool cell_fill_enabled() { return enabled.load(); }

// The file is stamped before the lock is taken, so the mutex is not held during file access. A
// state whose file has changed or cannot be stamped is erased here.
std::optional<CellHeaderState> cell_header_state(const fs::path& path) {
  if (!cell_fill_enabled()) return std::nullopt;
  const std::optional<datafile::FileStamp> now = datafile::stamp_of(path);
  std::lock_guard lock(kept().mu);
  const auto it = kept().states.find(path.native());
  if (it == kept().states.end()) return std::nullopt;
  if (!now || *now != it->second.stamp) {
    kept().states.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void keep_cell_header_state(const fs::path& path, CellHeaderState state) {
  if (!cell_fill_enabled()) return;
  std::lock_guard lock(kept().mu);
  auto& states = kept().states;
  // Only a new path can trigger the drop: with 64 kept, a 65th path leaves just itself, while
  // replacing a kept one loses nothing.
  if (states.size() >= kMaxKept && !states.contains(path.native())) states.clear();
  states.insert_or_assign(path.native(), std::move(state));
}

std::optional<std::vector<tsm::CellSpot>> take_placed_spots(const fs::path& path,
                                                            std::span<const tsm::CellRows> rows) {
  // Empty rows must be refused: they would equal a `placed` list already cleared by an earlier
  // take.
  if (!cell_fill_enabled() || rows.empty()) return std::nullopt;
  const std::optional<datafile::FileStamp> now = datafile::stamp_of(path);
  std::lock_guard lock(kept().mu);
  const auto it = kept().states.find(path.native());
  if (it == kept().states.end() || !now || *now != it->second.stamp) return std::nullopt;
  CellHeaderState& s = it->second;
  if (!std::equal(rows.begin(), rows.end(), s.placed.begin(), s.placed.end())) return std::nullopt;
  // Clearing `placed` makes a second take of the same rows fail, while the hypercube facts stay
  // for the next growth.
  s.placed.clear();
  return std::exchange(s.spots, {});
}

std::optional<std::vector<tsm::CellRows>> written_cell_rows(const table::CellStore& cells,
                                                            record::DataType type,
                                                            bool big_endian, std::uint64_t from,
                                                            std::uint64_t to) {
  std::vector<tsm::CellRows> rows;
  // An empty range gives an empty list, not nullopt, and `to - 1` below cannot wrap at zero.
  if (from >= to) return rows;
  bool usable = true;
  const auto note = [&](std::uint64_t row, std::uint64_t count,
                        const std::vector<std::uint32_t>& shape) {
    if (shape.empty()) return usable = false;
    std::vector<std::int64_t> file_order(shape.rbegin(), shape.rend());
    // Adjacent runs of one shape are joined: rows 4 to 6 followed by row 7 become first 4, count
    // 4. take_placed_spots compares lists run by run, so how rows are split matters.
    if (!rows.empty() && rows.back().first + rows.back().count == row &&
        rows.back().shape == file_order)
      rows.back().count += count;
    else
      rows.push_back({row, count, std::move(file_order)});
    return true;
  };
  cells.for_each_run(
      from, to - 1, true,
      [&](const table::CellStore::RunSlice& s) {
        if (!s.shape) return usable = false;
        return note(s.row, s.count, *s.shape);
      },
      [&](std::uint64_t row, const record::RecordValue& v, std::uint8_t) {
        const record::ArrayValue* a = v.array();
        // Cells the tiles cannot take are left to the other route's errors.
        if (!a || !tsm::tsm_encode_cell(big_endian, type, a->data)) return usable = false;
        return note(row, 1, a->shape);
      },
      true);
  if (!usable) return std::nullopt;
  return rows;
}

}  // namespace tessaryl::grow
