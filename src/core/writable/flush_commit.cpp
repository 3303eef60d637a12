// The flush's last steps: table.dat rewritten when the description or the
// layout changed, and the change record of table.lock.
#include <fmt/format.h>

#include <algorithm>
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

Result<void, WriteTableError> WritableTable::rewrite_table_dat(const TableDat& stored,
                                                               bool layout_changed) {
  // Keywords held in memory can differ from the stored ones in form alone
  // (record types read from older files, the description names of Table
  // fields, nested records changed in place): compared as they are stored.
  if (!description_dirty_ && !layout_changed &&
      (stored.desc == desc_ || stored.desc == tabledesc::stored_form(desc_)))
    return ok;
  const std::vector<DmBlob> blobs = dm_blobs(stored.column_set);
  const std::vector<std::uint32_t> seqs = stored.column_set.column_seqs();
  const auto seq_count = std::max<std::uint32_t>(
      stored.column_set.seq_count,
      static_cast<std::uint32_t>(std::min<std::size_t>(blobs.size(), UINT32_MAX)));
  auto bytes =
      build_table_dat_with_seq_count(stored.big_endian, nrow_, desc_, blobs, seqs, seq_count);
  if (!bytes) return Err(WriteTableError(TableCreateError::io(std::move(bytes).error())));
  const fs::path path = dir_ / kTableDatFile;
  auto w = datafile::replace_file(path, *bytes, table_dat_durability());
  if (!w) return Err(WriteTableError::storage(storage_error(path, w.error().message())));
  return ok;
}

Result<void, WriteTableError> WritableTable::finish_write_lock(std::uint64_t record_nrow) {
  if (!lock_file_) {
    if (auto r = grow::patch_lock_nrrow(dir_, record_nrow); !r) {
      return Err(WriteTableError::storage(r.error()));
    }
    return ok;
  }
  std::lock_guard<std::mutex> hold(lock_file_->mutex());
  const auto ncol =
      static_cast<std::int32_t>(std::min<std::size_t>(desc_.columns.size(), INT32_MAX));
  lockfile::TableSyncData rec;
  auto info = lock_file_->get_info();
  if (info && *info) {
    rec = std::move(**info);
    rec.nrow = record_nrow;
    rec.ncolumn = ncol;
    rec.modify_counter += 1;
  } else {
    rec.nrow = record_nrow;
    rec.ncolumn = ncol;
    rec.modify_counter = 1;
    rec.table_change_counter = 1;
    std::set<std::pair<std::string, std::string>> groups;
    for (const tabledesc::ColumnDesc& col : desc_.columns)
      groups.emplace(col.dm_type, col.dm_group);
    rec.dm_change_counters.assign(groups.size(), 1);
  }
  // Synced after a table written whole, which is synced; not after a flush
  // in place, which is journalled but not synced (other processes read the
  // record from the page cache, and opening settles a row count the disk
  // lost with it).
  const bool sync = last_route_ == FlushRoute::Rewritten;

  if (write_locked_) {
    if (auto r = lock_file_->put_info(rec, sync); !r) {
      return Err(WriteTableError::storage(storage_error(dir_, r.error().message())));
    }
    return ok;
  }
  if (lock_file_->lock_state() != lockfile::LockState::Write) return ok;
  if (lock_file_->placeholder()) {
    lock_file_->set_lock_state(lockfile::LockState::None);
    return ok;
  }
  // The lock this flush took is given back even when the record cannot be
  // written: keeping it would block every other process for good.
  Result<void, SysError> put = ok;
  if (!lock_file_->write_locks_unusable()) put = lock_file_->put_info(rec, sync);
  auto released = lock_file_->release();
  if (!put) return Err(WriteTableError::storage(storage_error(dir_, put.error().message())));
  if (!released) {
    return Err(WriteTableError::storage(storage_error(dir_, released.error().message())));
  }
  return ok;
}

}  // namespace tessaryl::table
