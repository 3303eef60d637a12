/*
 * Resolves columns to their data managers by matching sequence numbers with linear scans. Pointers
 * handed out refer into data_managers, so changing that vector can invalidate them.
 */
#include "core/columnset/column_set.hpp"

#include <algorithm>

namespace tessaryl::columnset {

const DataManager* ColumnSet::data_manager(std::uint32_t seq) const {
  for (const DataManager& dm : data_managers)
    if (dm.seq == seq) return &dm;
  return nullptr;
}

const DataManager* ColumnSet::data_manager_of(std::size_t column) const {
  if (column >= columns.size()) return nullptr;
  return data_manager(columns[column].seq);
}

std::optional<std::size_t> ColumnSet::index_in_data_manager(std::size_t column) const {
  if (column >= columns.size()) return std::nullopt;
  const std::uint32_t seq = columns[column].seq;
  // Counts matches before `column` only. With sequence numbers 0, 1, 0, 0, column 3 gets 2 and
  // column 1 gets 0.
  return static_cast<std::size_t>(
      std::count_if(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(column),
                    [seq](const ColumnInfo& c) { return c.seq == seq; }));
}

std::vector<std::uint32_t> ColumnSet::column_seqs() const {
  std::vector<std::uint32_t> out;
  out.reserve(columns.size());
  for (const ColumnInfo& c : columns) out.push_back(c.seq);
  return out;
}

}  // namespace tessaryl::columnset
