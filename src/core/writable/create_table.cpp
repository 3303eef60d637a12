#include "core/writable/create_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "core/base/utf8.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/durable.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/lockfile/lock_format.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table_dat.hpp"
#include "core/table/table_info.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/litter.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"

namespace tessaryl::table {
namespace fs = std::filesystem;
namespace {

inline constexpr char kLockFile[] = "table.lock";
// Seconds between automatic-lock checks of the lock file made here; it is
// released before anyone could lock through it.
inline constexpr std::uint32_t kLockInterval = 5;

struct FileImage {
  std::string name;  // in the directory
  std::vector<std::byte> bytes;
};

// Every file of the new table: the data files in the order they are
// committed, table.dat last.
struct Images {
  std::vector<FileImage> data_files;
  FileImage table_dat;
};

Result<Images, TableCreateError> build_images(
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values) {
  const std::size_t ncol = desc.columns.size();
  if (values.size() != ncol) return Err(TableCreateError::missing_values(ncol, values.size()));
  const std::uint64_t nrow = ncol == 0 ? 0 : values[0].size();
  for (std::size_t i = 0; i < ncol; ++i) {
    if (values[i].size() != nrow) {
      return Err(
          TableCreateError::row_count_mismatch(desc.columns[i].name, values[i].size(), nrow));
    }
  }

  const std::vector<DmAssignment> dms = assign_data_managers(desc);
  std::vector<FileImage> main_files, array_files, tile_files;
  std::vector<DmBlob> blobs;
  for (const DmAssignment& dm : dms) {
    const std::string main_name = fmt::format("table.f{}", dm.seq);
    if (dm.type_name == "StandardStMan") {
      TRY_ASSIGN(SsmImages ssm, build_ssm_data(nrow, dm.name, desc, values, dm.columns));
      main_files.push_back({main_name, std::move(ssm.data)});
      if (ssm.array_file) {
        array_files.push_back({fmt::format("table.f{}i", dm.seq), std::move(*ssm.array_file)});
      }
      blobs.push_back({dm.type_name, dm.seq, columnset::write_standard_stman(ssm.blob)});
    } else if (dm.type_name == "IncrementalStMan") {
      TRY_ASSIGN(auto image, build_ism_data(nrow, desc, values, dm.columns));
      main_files.push_back({main_name, std::move(image)});
      blobs.push_back({dm.type_name, dm.seq, ism_blob(dm.name)});
    } else if (tsm::is_tiled_type(dm.type_name)) {
      TRY_ASSIGN(TsmImages tsm,
                 build_tsm_data(dm.type_name, dm.seq, dm.name, desc, values, dm.columns));
      main_files.push_back({main_name, std::move(tsm.header)});
      if (tsm.main_tiles)
        tile_files.push_back(
            {tsm::tile_file_name(dm.seq, tsm.shape ? 1 : 0), std::move(tsm.tiles)});
      for (auto& [number, bytes] : tsm.more_tiles)
        tile_files.push_back({tsm::tile_file_name(dm.seq, number), std::move(bytes)});
      blobs.push_back({dm.type_name, dm.seq, {}});
    } else {
      return Err(
          TableCreateError::io(fmt::format("unsupported data-manager type {}", dm.type_name)));
    }
  }

  std::vector<std::uint32_t> column_seqs(ncol);
  for (const DmAssignment& dm : dms) {
    for (std::size_t c : dm.columns) column_seqs[c] = dm.seq;
  }
  auto dat = build_table_dat_with_seq_count(false, nrow, desc, blobs, column_seqs,
                                            static_cast<std::uint32_t>(dms.size()));
  if (!dat) return Err(TableCreateError::io(std::move(dat).error()));

  Images out;
  for (auto* list : {&main_files, &array_files, &tile_files}) {
    for (FileImage& f : *list) out.data_files.push_back(std::move(f));
  }
  out.table_dat = {kTableDatFile, std::move(dat).value()};
  return out;
}

TableCreateError io_error(const fs::path& path, const SysError& e) {
  return TableCreateError::io(fmt::format("{}: {}", path.native(), e.message()));
}

// The directory changes of one call, undone on failure before the commit.
// Hidden names carry the process id so that two processes writing one
// directory (which their table lock should prevent) do not share them.
class Transaction {
 public:
  Transaction(fs::path dir, const DiskFault& fault, bool durable = true)
      : dir_(std::move(dir)),
        fault_(fault),
        pid_(static_cast<long long>(::getpid())),
        durable_(durable) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!committed_) roll_back();
  }

  // Writes `f` under its staging name, without a sync (see sync_staged).
  Result<void, TableCreateError> stage(const FileImage& f) {
    const fs::path target = dir_ / f.name;
    TRY(step(DiskStep::Stage, target));
    const fs::path staged = hidden(f.name, "new");
    auto written = datafile::write_atomic(staged, f.bytes, datafile::Durability::None);
    if (!written) return Err(io_error(target, written.error()));
    staged_.push_back({f.name, staged});
    return ok;
  }

  // Makes every staged file and the directory durable in one pass, when the
  // table is to be durable, so that no commit can name a file whose bytes a
  // crash would lose.
  Result<void, TableCreateError> sync_staged() {
    if (!durable_) return ok;
    std::vector<fs::path> files;
    for (const Staged& s : staged_) files.push_back(s.path);
    const fs::path dirs[] = {dir_};
    if (auto r = datafile::sync_files(files, dirs); !r) return Err(io_error(dir_, r.error()));
    return ok;
  }

  // Keeps the current file `name`, when there is one, under a hidden hard
  // link, so that it can be put back after a failed commit.
  Result<void, TableCreateError> back_up(const std::string& name) {
    const fs::path target = dir_ / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return ok;
    TRY(step(DiskStep::Backup, target));
    const fs::path backup = hidden(name, "old");
    (void)::unlink(backup.c_str());  // left by an earlier process of this id
    if (::link(target.c_str(), backup.c_str()) != 0) {
      return Err(io_error(target, SysError::from_errno(errno)));
    }
    backups_[name] = backup;
    return ok;
  }

  // Renames the staged file `name` over its target.
  Result<void, TableCreateError> commit_file(const std::string& name) {
    const fs::path target = dir_ / name;
    TRY(step(DiskStep::Commit, target));
    const fs::path staged = hidden(name, "new");
    if (::rename(staged.c_str(), target.c_str()) != 0) {
      return Err(io_error(target, SysError::from_errno(errno)));
    }
    replaced_.push_back(name);
    return ok;
  }

  // After table.dat is in place: the backups are no longer needed.
  void finish() {
    committed_ = true;
    if (durable_) datafile::sync_dir(dir_);
    for (const auto& [name, backup] : backups_) (void)::unlink(backup.c_str());
  }

 private:
  struct Staged {
    std::string name;
    fs::path path;
  };

  fs::path hidden(const std::string& name, std::string_view what) const {
    return dir_ / fmt::format(".{}.tessaryl-{}-{}", name, what, pid_);
  }

  Result<void, TableCreateError> step(DiskStep s, const fs::path& target) const {
    if (!fault_) return ok;
    if (std::optional<SysError> e = fault_(s, target)) return Err(io_error(target, *e));
    return ok;
  }

  // Puts back every replaced file (restoring its backup, or removing a file
  // the old table did not have) and removes what was staged and kept.
  // A backup that cannot be put back stays, as the only copy of its file.
  void roll_back() {
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
      const fs::path target = dir_ / *it;
      if (auto b = backups_.find(*it); b != backups_.end()) {
        if (::rename(b->second.c_str(), target.c_str()) != 0) backups_.erase(b);
      } else {
        (void)::unlink(target.c_str());
      }
    }
    for (const Staged& s : staged_) (void)::unlink(s.path.c_str());
    for (const auto& [name, backup] : backups_) (void)::unlink(backup.c_str());
  }

  fs::path dir_;
  const DiskFault& fault_;
  long long pid_;
  bool durable_;
  std::vector<Staged> staged_;
  std::map<std::string, fs::path> backups_;  // by file name
  std::vector<std::string> replaced_;        // committed names, in order
  bool committed_ = false;
};

// Whether `name` is one of the files a table writes into its directory and
// so may be a stale leftover of an older table: table.dat or "table.f...".
bool is_table_file(const std::string& name) {
  if (!utf8::valid(name)) return false;
  return name == kTableDatFile || (name.size() > 6 && name.starts_with("table.f"));
}

// Removes table files that the new table does not have; failures ignored.
void remove_stale(const fs::path& dir, const std::set<std::string>& keep) {
  remove_files_if(
      dir, [&](const std::string& name) { return is_table_file(name) && !keep.contains(name); });
}

// Creates table.lock (260 zero bytes) through the lock-file registry when it
// cannot be examined; an existing one keeps its request list and change
// record. The lock file is let go at once; failures are ignored. In a staged
// tree, which no other process can see yet, the file is written directly,
// with the first change record of a table of `nrow` rows, and synced with the
// tree.
void ensure_lock_file(const fs::path& dir, SyncPolicy sync = SyncPolicy::AtCommit,
                      std::uint64_t nrow = 0, const tabledesc::TableDesc* desc = nullptr) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir / kLockFile, ec);
  if (!ec && fs::exists(st)) return;
  if (sync == SyncPolicy::Staged && desc) {
    lockfile::TableSyncData rec;
    rec.nrow = nrow;
    rec.ncolumn = static_cast<std::int32_t>(std::min<std::size_t>(desc->columns.size(), INT32_MAX));
    rec.modify_counter = 1;
    rec.table_change_counter = 1;
    std::set<std::pair<std::string, std::string>> groups;
    for (const tabledesc::ColumnDesc& col : desc->columns)
      groups.emplace(col.dm_type, col.dm_group);
    rec.dm_change_counters.assign(groups.size(), 1);
    const std::vector<std::byte> body = rec.encode();
    std::vector<std::byte> bytes(lockfile::kRecordOffset + body.size());
    const auto len = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
      bytes[lockfile::kRecordLengthOffset + i] = static_cast<std::byte>(len >> (24 - 8 * i));
    }
    std::copy(body.begin(), body.end(), bytes.begin() + lockfile::kRecordOffset);
    const int fd = ::open((dir / kLockFile).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::span<const std::byte> left(bytes);
    while (!left.empty()) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left = left.subspan(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return;
  }
  (void)lockfile::posix::attach(dir, kLockInterval, lockfile::LockMode::Auto, true);
}

// Whether `name` is a data file of data manager `seq`: "table.f{seq}",
// "table.f{seq}i" or "table.f{seq}_TSM{k}".
bool is_file_of_seq(std::string_view name, std::uint32_t seq) {
  const std::string base = fmt::format("table.f{}", seq);
  if (!name.starts_with(base)) return false;
  const std::string_view rest = name.substr(base.size());
  return rest.empty() || rest == "i" || rest.starts_with("_TSM");
}

}  // namespace

void remove_manager_files(const fs::path& dir, std::span<const std::uint32_t> seqs) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    for (std::uint32_t seq : seqs) {
      if (is_file_of_seq(name, seq)) {
        std::error_code rm;
        fs::remove(it->path(), rm);
        break;
      }
    }
  }
}

namespace {
Result<void, TableCreateError> create_table_impl(
    const fs::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, const DiskFault& fault,
    const CreateOptions& options);
}  // namespace

std::vector<DmAssignment> assign_data_managers(const tabledesc::TableDesc& desc) {
  std::vector<DmAssignment> dms;
  std::map<std::string, std::uint32_t> named;  // group key -> managers named from it
  for (std::size_t i = 0; i < desc.columns.size(); ++i) {
    const tabledesc::ColumnDesc& col = desc.columns[i];
    const std::string& key = col.dm_group.empty() ? col.dm_type : col.dm_group;
    auto joined = std::find_if(dms.begin(), dms.end(), [&](const DmAssignment& dm) {
      return dm.type_name == col.dm_type && dm.name == key;
    });
    if (joined != dms.end()) {
      joined->columns.push_back(i);
      continue;
    }
    std::uint32_t& count = named[key];
    DmAssignment dm;
    dm.type_name = col.dm_type;
    dm.name = count == 0 ? key : fmt::format("{}_{}", key, count);
    dm.seq = static_cast<std::uint32_t>(dms.size());
    dm.columns.push_back(i);
    ++count;
    dms.push_back(std::move(dm));
  }
  return dms;
}

Result<void, TableCreateError> create_table(
    const fs::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values) {
  return create_table(dir, desc, values, DiskFault());
}

Result<void, TableCreateError> create_table(
    const fs::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, const DiskFault& fault) {
  return create_table_impl(dir, desc, values, fault, CreateOptions());
}

Result<void, TableCreateError> create_table(
    const fs::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, const CreateOptions& options) {
  return create_table_impl(dir, desc, values, DiskFault(), options);
}

namespace {

Result<void, TableCreateError> create_table_impl(
    const fs::path& dir, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, const DiskFault& fault,
    const CreateOptions& options) {
  TRY_ASSIGN(const Images images, build_images(desc, values));

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(io_error(dir, SysError::from_errno(ec.value())));

  // Readers and writers of this process stay out until the call returns.
  const auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);

  // A table that has no table.info gets one, committed with the data files.
  std::optional<FileImage> info;
  if (lacks_table_info(dir)) {
    const std::string text = plain_table_info();
    const auto* b = reinterpret_cast<const std::byte*>(text.data());
    info = FileImage{kTableInfoFile, std::vector<std::byte>(b, b + text.size())};
  }

  {
    Transaction tx(dir, fault, options.durable);
    for (const FileImage& f : images.data_files) TRY(tx.stage(f));
    if (info) TRY(tx.stage(*info));
    TRY(tx.stage(images.table_dat));
    TRY(tx.sync_staged());
    for (const FileImage& f : images.data_files) TRY(tx.back_up(f.name));
    for (const FileImage& f : images.data_files) TRY(tx.commit_file(f.name));
    if (info) TRY(tx.commit_file(info->name));
    TRY(tx.commit_file(images.table_dat.name));
    tx.finish();
  }

  std::set<std::string> keep{images.table_dat.name};
  for (const FileImage& f : images.data_files) keep.insert(f.name);
  remove_stale(dir, keep);
  if (options.lock_file) ensure_lock_file(dir);
  return ok;
}

}  // namespace

}  // namespace tessaryl::table

namespace tessaryl::table {

Result<void, TableCreateError> NewFiles::put(const std::string& name,
                                             const datafile::SparseImage& image) {
  if (staged) {
    TRY_ASSIGN(MadeFile made, create(name));
    if (auto w = datafile::write_sparse(made.fd.get(), image); !w)
      return Err(io_error(dir / name, w.error()));
    return ok;
  }
  const fs::path path = dir / name;
  auto w = datafile::write_atomic(path, image, datafile::Durability::None);
  if (!w) return Err(io_error(path, w.error()));
  names.push_back(name);
  return ok;
}

Result<void, TableCreateError> NewFiles::put(const std::string& name,
                                             std::span<const std::byte> bytes) {
  if (staged) {
    TRY_ASSIGN(MadeFile made, create(name));
    if (auto w = datafile::write_all(made.fd.get(), bytes); !w)
      return Err(io_error(dir / name, w.error()));
    return ok;
  }
  const fs::path path = dir / name;
  auto w = datafile::write_atomic(path, bytes, datafile::Durability::None);
  if (!w) return Err(io_error(path, w.error()));
  names.push_back(name);
  return ok;
}

Result<void, TableCreateError> NewFiles::sync(SyncPolicy policy) const {
  if (policy != SyncPolicy::AtCommit) return ok;
  // In one pass, with the directory, before a table.dat can name them.
  std::vector<fs::path> paths;
  for (const std::string& name : names) paths.push_back(dir / name);
  const fs::path dirs[] = {dir};
  if (auto r = datafile::sync_files(paths, dirs); !r) return Err(io_error(dir, r.error()));
  return ok;
}

std::vector<std::uint32_t> free_seqs(std::set<std::uint32_t> taken, std::size_t n) {
  std::vector<std::uint32_t> out;
  std::uint32_t next = 0;
  while (out.size() < n) {
    while (taken.contains(next)) ++next;
    out.push_back(next);
    taken.insert(next++);
  }
  return out;
}

void NewFiles::remove_all() {
  for (const std::string& name : names) (void)::unlink((dir / name).c_str());
  names.clear();
  targets.clear();
}

Result<MadeFile, TableCreateError> NewFiles::create(const std::string& name) {
  const fs::path path = dir / name;
  if (staged) {
    // A file made before for the same target is emptied; else a fresh
    // hidden name is taken, never one that exists.
    const auto it = std::find(targets.begin(), targets.end(), name);
    if (it != targets.end()) {
      const fs::path tmp = dir / names[static_cast<std::size_t>(it - targets.begin())];
      UniqueFd fd = open_fd(tmp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      if (!fd.valid()) return Err(io_error(path, SysError::from_errno(errno)));
      return MadeFile{std::move(fd), path.native()};
    }
    static std::atomic<std::uint64_t> next{0};
    for (int attempt = 0; attempt < datafile::kWriteAtomicAttempts; ++attempt) {
      std::string tmp = fmt::format(".{}.tessaryl-tmp-{}-staged{}", name,
                                    static_cast<long long>(::getpid()), next.fetch_add(1));
      UniqueFd fd =
          open_fd((dir / tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (!fd.valid() && errno == EEXIST) continue;
      if (!fd.valid()) return Err(io_error(path, SysError::from_errno(errno)));
      names.push_back(std::move(tmp));
      targets.push_back(name);
      return MadeFile{std::move(fd), path.native()};
    }
    return Err(io_error(path, SysError::from_errno(EEXIST)));
  }
  const bool ours = std::find(names.begin(), names.end(), name) != names.end();
  UniqueFd fd = open_fd(
      path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (ours ? O_TRUNC : O_EXCL), 0666);
  if (!fd.valid()) return Err(io_error(path, SysError::from_errno(errno)));
  if (!ours) names.push_back(name);
  return MadeFile{std::move(fd), path.native()};
}

bool writes_big_endian(std::string_view type_name) {
  return type_name == "StandardStMan" || type_name == "IncrementalStMan" ||
         tsm::is_tiled_type(type_name);
}

Result<DmBlob, TableCreateError> write_manager_files(const tabledesc::TableDesc& desc,
                                                     std::uint64_t nrow, const DmAssignment& dm,
                                                     const ColumnValues& values,
                                                     std::span<std::uint32_t> column_seqs,
                                                     NewFiles& files) {
  const fs::path& dir = files.dir;
  if (dm.big_endian && !writes_big_endian(dm.type_name))
    return Err(TableCreateError::io(
        fmt::format("{}: a {} is written little-endian only", dir.native(), dm.type_name)));
  const std::size_t ncol = desc.columns.size();
  // What each column's supplier gave, kept while the files are written.
  std::vector<ColumnData> held(ncol);
  std::vector<ColumnCells> cells(ncol);
  std::vector<const CarriedIsmColumn*> carried(ncol, nullptr);
  const bool tiled = tsm::is_tiled_type(dm.type_name);
  for (std::size_t c : dm.columns) {
    const bool run_ok = dm.type_name == "StandardStMan" && ssm_takes_run(desc.columns[c]);
    TRY_ASSIGN(held[c], values(c, run_ok));
    ColumnData& got = held[c];
    column_seqs[c] = dm.seq;
    if (got.carried) {
      if (dm.type_name != "IncrementalStMan") {
        return Err(TableCreateError::io(
            fmt::format("column {}: stored values that are not decoded can only stay in an "
                        "IncrementalStMan, not in a {}",
                        desc.columns[c].name, dm.type_name)));
      }
      carried[c] = got.carried.get();
      continue;
    }
    // The default is left to a tiled manager of one column, which lays it
    // out without making it; the others take it as a fill.
    if (got.default_fill && !(tiled && dm.columns.size() == 1)) {
      auto dflt = default_cell_value(desc.columns[c]);
      if (!dflt) return Err(TableCreateError::io(dflt.error().message()));
      got.fill = std::move(dflt).value();
      got.default_fill = false;
    }
    ColumnCells& to = cells[c];
    if (run_ok && got.run) {
      to.run = got.run;
    } else if (got.fill) {
      to.fill = &*got.fill;
    } else if (got.default_fill) {
      to.default_fill = true;
    } else if (got.batches) {
      to.batches = got.batches;
      to.flat = got.flat;
      to.shaped = got.shaped;
    } else {
      if (got.values.size() != nrow)
        return Err(
            TableCreateError::row_count_mismatch(desc.columns[c].name, got.values.size(), nrow));
      to.batches = batches_of(got.values);
    }
  }
  const NewFileMaker make = [&files](const std::string& name) { return files.create(name); };
  if (dm.type_name == "StandardStMan") {
    TRY_ASSIGN(columnset::StandardStMan blob,
               stream_ssm_files(nrow, dm.name, desc, dm.columns, cells, dm.seq, make,
                                dm.big_endian));
    return DmBlob({dm.type_name, dm.seq, columnset::write_standard_stman(blob)});
  } else if (dm.type_name == "IncrementalStMan") {
    // Carried values may refer into the array file of the manager they
    // come from, which the new manager takes over as it is.
    std::optional<fs::path> array_file;
    for (const CarriedIsmColumn* from : carried) {
      if (!from || !from->array_file) continue;
      if (array_file && *array_file != *from->array_file) {
        return Err(TableCreateError::io(
            fmt::format("{}: columns carried from two IncrementalStMan managers cannot share one",
                        dir.native())));
      }
      array_file = from->array_file;
    }
    const std::string main_name = fmt::format("table.f{}", dm.seq);
    TRY_ASSIGN(StreamedFile out, StreamedFile::make(make, main_name));
    std::uint64_t length = 0;
    std::optional<TableCreateError> put_error;
    TRY(write_ism_cells(nrow, desc, dm.columns, cells, carried,
                        [&](std::span<const std::byte> piece) -> Result<void, std::string> {
                          length += piece.size();
                          if (auto r = out.put(piece); !r) return Err(r.error().message());
                          return ok;
                        },
                        dm.big_endian));
    TRY(out.finish(length));
    if (array_file) {
      TRY_ASSIGN(StreamedFile af, StreamedFile::make(make, fmt::format("table.f{}i", dm.seq)));
      const UniqueFd src = open_fd(array_file->c_str(), O_RDONLY | O_CLOEXEC);
      if (!src.valid()) return Err(io_error(*array_file, SysError::from_errno(errno)));
      struct stat st {};
      if (::fstat(src.get(), &st) != 0)
        return Err(io_error(*array_file, SysError::from_errno(errno)));
      TRY(af.copy_from(src.get(), static_cast<std::uint64_t>(st.st_size)));
      TRY(af.finish(static_cast<std::uint64_t>(st.st_size)));
    }
    return DmBlob({dm.type_name, dm.seq, ism_blob(dm.name)});
  } else if (tiled) {
    TRY(stream_tsm_files(dm.type_name, dm.seq, dm.name, desc, dm.columns, cells, nrow, make,
                         dm.big_endian));
    return DmBlob({dm.type_name, dm.seq, {}});
  } else {
    return Err(TableCreateError::io(fmt::format("unsupported data-manager type {}", dm.type_name)));
  }
}

Result<void, TableCreateError> commit_table_dat(const NewFiles& files,
                                                std::span<const std::byte> table_dat,
                                                SyncPolicy sync,
                                                const std::function<void()>& after) {
  const fs::path& dir = files.dir;
  TRY(files.sync(sync));
  // Readers of this process open table.dat and its data files under the
  // read side of the gate, so none meets the old table.dat with its files
  // already removed.
  const auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  const fs::path dat_path = dir / kTableDatFile;
  const bool durable = sync == SyncPolicy::AtCommit || sync == SyncPolicy::InPlace;
  auto w = datafile::write_atomic(
      dat_path, table_dat, durable ? datafile::Durability::Fsync : datafile::Durability::None);
  if (!w) return Err(io_error(dat_path, w.error()));
  if (durable) datafile::sync_dir(dir);
  if (after) after();
  return ok;
}

Result<void, TableCreateError> rewrite_table(const fs::path& dir, const tabledesc::TableDesc& desc,
                                             std::uint64_t nrow, const ColumnValues& values,
                                             std::span<const std::uint32_t> seqs_in_use,
                                             SyncPolicy sync, bool big_endian) {
  std::vector<DmAssignment> dms = assign_data_managers(desc);
  const std::vector<std::uint32_t> new_seqs =
      free_seqs({seqs_in_use.begin(), seqs_in_use.end()}, dms.size());
  for (std::size_t i = 0; i < dms.size(); ++i) {
    dms[i].seq = new_seqs[i];
    dms[i].big_endian = big_endian;
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(io_error(dir, SysError::from_errno(ec.value())));
  remove_manager_files(dir, new_seqs);

  NewFiles files{dir, {}};
  UncommittedFiles uncommitted(files);

  const std::size_t ncol = desc.columns.size();
  std::vector<DmBlob> blobs;
  std::vector<std::uint32_t> column_seqs(ncol);
  for (const DmAssignment& dm : dms) {
    TRY_ASSIGN(DmBlob blob, write_manager_files(desc, nrow, dm, values, column_seqs, files));
    blobs.push_back(std::move(blob));
  }

  // A table that has no table.info gets one, made durable with the data
  // files and removed with them should the commit not come.
  if (lacks_table_info(dir)) {
    const std::string text = plain_table_info();
    datafile::SparseImage info;
    info.length = text.size();
    const auto* b = reinterpret_cast<const std::byte*>(text.data());
    info.add(0, std::vector<std::byte>(b, b + text.size()));
    TRY(files.put(kTableInfoFile, info));
  }

  const std::uint32_t seq_count =
      new_seqs.empty() ? 0 : *std::max_element(new_seqs.begin(), new_seqs.end()) + 1;
  auto dat = build_table_dat_with_seq_count(big_endian, nrow, desc, blobs, column_seqs, seq_count);
  if (!dat) return Err(TableCreateError::io(std::move(dat).error()));

  TRY(commit_table_dat(files, *dat, sync, [&] {
    std::set<std::string> keep(files.names.begin(), files.names.end());
    keep.insert(kTableDatFile);
    remove_stale(dir, keep);
  }));
  uncommitted.commit();
  ensure_lock_file(dir, sync, nrow, &desc);
  return ok;
}

}  // namespace tessaryl::table
