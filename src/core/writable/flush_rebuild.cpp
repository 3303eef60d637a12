// A data manager written anew alone by a flush, from the stored rows with
// the buffered cells over them, a batch of rows at a time: what the removal
// route and the in-place route do with a manager whose files a compaction,
// a growth or a patch cannot take.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/flush_support.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

Result<std::optional<columnset::DataManager>, WriteTableError> WritableTable::write_manager_anew(
    RebuildSource& source, const columnset::DataManager& dm, std::uint32_t seq,
    std::vector<std::size_t> cols, NewFiles& files) const {
  if (source.stored.big_endian || cols.empty() ||
      (tsm::is_tiled_type(dm.type_name) && cols.size() != 1))
    return std::nullopt;
  if (!source.old) {
    auto t = Table::open_with_lock(dir_, true, kStoredRead);
    if (!t) return Err(WriteTableError::storage(storage_error(dir_, t.error().message())));
    source.old = std::make_shared<Table>(std::move(t).value());
  }
  source.all_default.resize(desc_.columns.size(), 0);
  const ColumnValues values = [&](std::size_t c,
                                  bool run_ok) -> Result<ColumnData, TableCreateError> {
    return column_data(c, run_ok, source.old.get(), &source.stored, source.read_error,
                       source.all_default[c], source.kept_rows);
  };
  DmAssignment a;
  a.type_name = dm.type_name;
  a.name = dm.standard_stman() ? dm.standard_stman()->name : group_key(desc_.columns[cols[0]]);
  a.columns = std::move(cols);
  a.seq = seq;
  const std::uint32_t gone[] = {seq};
  remove_manager_files(dir_, gone);
  std::vector<std::uint32_t> column_seqs(desc_.columns.size(), 0);
  auto blob = write_manager_files(desc_, nrow_, a, values, column_seqs, files);
  if (!blob) {
    if (source.read_error) return Err(std::move(*source.read_error));
    return Err(WriteTableError(blob.error()));
  }
  return columnset::DataManager{a.type_name, seq, columnset::RawBlob(std::move(blob->blob))};
}

}  // namespace tessaryl::table
