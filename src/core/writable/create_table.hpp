// create_table: writes a complete table directory (data files, table.dat,
// table.lock, and a plain table.info where there is none) from a description
// and one value list per column. Holds no
// state between calls; concurrent calls on one directory are serialised by
// its flush gate, other processes only by a table lock the caller holds.
//
// Every image is built in memory before the disk is touched. On disk the new
// files are staged under hidden names beside their targets, the old data
// files they replace are kept under hidden hard links, every staged file is
// made durable in one pass, and table.dat is renamed into place last as the
// commit point; any
// failure before that puts the old files back, so the directory holds either
// the old table or the complete new one. Stale files of the old table are
// removed only after the commit. A crash (not a failure) during the renames
// can leave a mix; the hidden ".{name}.tessaryl-old-{pid}" links then still
// hold the old data files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/sparse_image.hpp"
#include "core/record/value.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/build_group.hpp"
#include "core/writable/create_error.hpp"
#include "core/writable/ism/build_ism.hpp"

namespace tessaryl::table {

// One data manager a description's columns are divided into.
struct DmAssignment {
  std::string type_name;             // the columns' data-manager type
  std::string name;                  // group key, suffixed "_{n}" after the first
  std::uint32_t seq = 0;             // position in creation order
  std::vector<std::size_t> columns;  // positions in desc.columns, ascending
  bool big_endian = false;           // the files' byte order: the table's

  bool operator==(const DmAssignment&) const = default;
};

// Divides the columns among data managers in column order. A column's group
// key is its data-manager group, or its type when the group is empty; it
// joins the first manager of its type whose name equals that key, else opens
// a new one named by the key (the key's first manager) or "{key}_{n}" (the
// n-th later one).
std::vector<DmAssignment> assign_data_managers(const tabledesc::TableDesc& desc);

// Writes directory `dir` (created with its parents when missing) to hold the
// table `desc` with values[i] the cells of column i, row by row. Errors:
// MissingValues when the list count differs from the column count,
// RowCountMismatch for a list of another length than the first, Io for an
// unsupported data-manager type ("unsupported data-manager type {}"), a
// table.dat the writer refuses and disk failures; builder errors unchanged.
// Nothing is written unless every image could be built.
// REQUIRES: the caller holds whatever inter-process lock it needs.
Result<void, TableCreateError> create_table(
    const std::filesystem::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values);

// How the files of a new or rewritten table reach the disk. The files are
// never synced one by one as they are written: that costs a journal commit
// each.
enum class SyncPolicy {
  // Made durable in one pass (datafile::sync_files) right before the commit
  // that makes them the table (the rename of table.dat); the directory is
  // synced after it.
  AtCommit,
  // Not synced here: the table is built inside a StagedDir tree, whose
  // publish() makes the whole tree durable in one pass before it becomes
  // visible.
  Staged,
  // Never synced: a private scratch table that no crash needs to keep.
  None,
  // A flush of a table in place: the new data files it writes (rows
  // removed, columns added) are not synced, as the in-place patches they
  // stand for are journalled but not synced; table.dat that names them is
  // replaced synced.
  InPlace,
};

// How create_table writes: durably (SyncPolicy::AtCommit) with a
// table.lock, or, for a private scratch table that no other process opens
// and that no crash needs to keep, with neither sync nor lock file.
struct CreateOptions {
  bool durable = true;
  bool lock_file = true;
};
Result<void, TableCreateError> create_table(
    const std::filesystem::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, const CreateOptions& options);

// The cells of one column for rewrite_table: `nrow` values row by row, or
// the same asked a batch of rows at a time (batches), or all of them as one
// flat run of the column's element type, borrowed from the supplier (which
// keeps it alive and unchanged until rewrite_table returns), or one value
// that every cell holds (written as runs of one encoded cell, zeros left as
// holes, with no value per cell).
struct ColumnData {
  std::vector<record::RecordValue> values;
  const record::ArrayData* run = nullptr;
  std::optional<record::RecordValue> fill;
  // Every cell holds the column's default value (default_cell_value): a
  // tiled manager leaves the cells as holes without ever making the value,
  // the others take it as the fill.
  bool default_fill = false;
  // For a column of an IncrementalStMan: its stored values carried as they
  // are, undecoded (the other members are then unused).
  std::shared_ptr<const CarriedIsmColumn> carried = nullptr;
  // When set, the cells instead of `values`: asked in ascending batches of
  // a few thousand rows while the manager's files are written, so that no
  // list of the whole column is held.
  CellBatches batches = nullptr;
  // With `batches`, the same cells as flat runs of the column's element
  // type (see FlatBatches), for the writers that take them.
  FlatBatches flat = nullptr;
  // With `batches`, for a column without a fixed shape: its batches whose
  // cells share one shape as flat runs (see ShapedBatches).
  ShapedBatches shaped = nullptr;
};

// Supplies the cells of one column to rewrite_table; a run only when
// `run_ok` (the column's data manager takes it as it is).
using ColumnValues =
    std::function<Result<ColumnData, TableCreateError>(std::size_t column, bool run_ok)>;

// Writes the table `desc` of `nrow` rows into `dir` over the table that is
// there, one data manager at a time: a manager's columns are asked of
// `values`, its files built and written, and its values dropped before the
// next manager's are asked for. The managers take the lowest sequence numbers
// not in `seqs_in_use` (those of the table on disk), so no new file replaces
// a file of the current table and the atomic replacement of table.dat is the
// single commit point: a failure or a crash at any moment leaves either the
// former or the new table. Files of the former table are removed after the
// commit; a failure before it removes the new files. Errors as create_table.
// Data files and table.dat reach the disk as `sync` says; with Staged, a
// missing table.lock is written without a sync too. With `big_endian`, every
// manager and table.dat are big-endian (each manager's type must be one
// writes_big_endian takes).
// REQUIRES: the caller holds whatever inter-process lock it needs; `values`
// may read the current table (no flush gate is held while it runs).
Result<void, TableCreateError> rewrite_table(const std::filesystem::path& dir,
                                             const tabledesc::TableDesc& desc, std::uint64_t nrow,
                                             const ColumnValues& values,
                                             std::span<const std::uint32_t> seqs_in_use,
                                             SyncPolicy sync = SyncPolicy::AtCommit,
                                             bool big_endian = false);

// The files a writer made in a table directory, by name; what rewrite_table
// and the flush's column and row edits write new data-manager files
// through. Files are written whole, without a sync.
// With `staged`, a file is made under a hidden temporary name beside its
// target (".{name}.tessaryl-tmp-{pid}-staged{n}", swept as litter should the
// process die), listed in `names`, with the name it stands for at the same
// place in `targets`: files that replace files of the table, for a caller
// that puts them in place itself (under a journal).
struct NewFiles {
  std::filesystem::path dir;
  std::vector<std::string> names;
  bool staged = false;
  std::vector<std::string> targets;

  Result<void, TableCreateError> put(const std::string& name, const datafile::SparseImage& image);
  Result<void, TableCreateError> put(const std::string& name, std::span<const std::byte> bytes);
  // Creates the file `name` for a writer that streams it, or empties it
  // when this object made it before; a file of that name that it did not
  // make is refused.
  Result<MadeFile, TableCreateError> create(const std::string& name);
  // Makes every file listed durable, with the directory, in one pass when
  // `policy` is AtCommit; nothing otherwise.
  Result<void, TableCreateError> sync(SyncPolicy policy) const;
  // Removes every file listed; failures are ignored.
  void remove_all();
};

// The `n` lowest sequence numbers not in `taken`: those of new managers
// whose files replace no file of the table on disk.
std::vector<std::uint32_t> free_seqs(std::set<std::uint32_t> taken, std::size_t n);

// Removes the files of a NewFiles when it goes, unless they were committed.
class UncommittedFiles {
 public:
  explicit UncommittedFiles(NewFiles& files) : files_(files) {}
  UncommittedFiles(const UncommittedFiles&) = delete;
  UncommittedFiles& operator=(const UncommittedFiles&) = delete;
  ~UncommittedFiles() {
    if (!committed_) files_.remove_all();
  }
  void commit() { committed_ = true; }

 private:
  NewFiles& files_;
  bool committed_ = false;
};

// Whether write_manager_files writes managers of type `type_name` in
// big-endian byte order (those of a big-endian table).
bool writes_big_endian(std::string_view type_name);

// Builds the files of data manager `dm` (its columns of `desc`, `nrow` rows,
// the cells asked of `values`) under its sequence number, writes them
// through `files` and sets column_seqs[c] for each of its columns. The
// manager's table.dat blob comes back. Files are written as they are built,
// a few MiB of rows at a time: with cells given in batches (or as runs or
// fills), memory follows the batch, not the row count. Errors as
// rewrite_table.
Result<DmBlob, TableCreateError> write_manager_files(const tabledesc::TableDesc& desc,
                                                     std::uint64_t nrow, const DmAssignment& dm,
                                                     const ColumnValues& values,
                                                     std::span<std::uint32_t> column_seqs,
                                                     NewFiles& files);

// Removes the data files "table.f{seq}", "table.f{seq}i" and
// "table.f{seq}_TSM{k}" of the given managers: files left by an attempt that
// did not commit, or of managers a committed table.dat no longer names.
// Failures are ignored.
void remove_manager_files(const std::filesystem::path& dir, std::span<const std::uint32_t> seqs);

// The commit of new data files: they are made durable as `sync` says (in
// one pass, with the directory), then `table_dat` replaces table.dat (synced
// with AtCommit), and `after` runs, all under the write side of the
// directory's flush gate, so that no reader of this process pairs the new
// table.dat with files `after` removes.
Result<void, TableCreateError> commit_table_dat(const NewFiles& files,
                                                std::span<const std::byte> table_dat,
                                                SyncPolicy sync,
                                                const std::function<void()>& after);

// --- Fault injection for tests ------------------------------------------------

// A disk step that changes the directory before the commit.
enum class DiskStep {
  Stage,   // writing a new file's image under its hidden staging name
  Backup,  // hard-linking an old data file that will be replaced
  Commit,  // renaming a staged file over its target
};

// Consulted before each step with the step and its target path; a returned
// error is taken as that step's failure and the step is not performed.
using DiskFault =
    std::function<std::optional<SysError>(DiskStep step, const std::filesystem::path& target)>;

// create_table with `fault` consulted before every step above.
Result<void, TableCreateError> create_table(
    const std::filesystem::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, const DiskFault& fault);

}  // namespace tessaryl::table
