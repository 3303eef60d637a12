#include "core/table/table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/journal.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/paths.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

fs::path absolute_dir(const fs::path& path) {
  fs::path abs = path;
  if (path.empty() || path.native().front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    abs = cwd / path;
  }
  // Lexically, "a/link/.." is "a", but the system goes to the parent of the
  // link's target: the part up to the last ".." is resolved on disk.
  fs::path head;
  fs::path tail;
  bool dotdot = false;
  for (const fs::path& part : abs) {
    if (part == "..") {
      head /= tail;
      head /= part;
      tail.clear();
      dotdot = true;
    } else if (dotdot) {
      tail /= part;
    } else {
      head /= part;
    }
  }
  if (!dotdot) return record::lexical_normalize(abs);
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(head, ec);
  if (ec) return record::lexical_normalize(abs);
  return record::lexical_normalize(real / tail);
}

std::optional<lockfile::TableSyncData> lock_sync_data(const fs::path& dir) {
  // Through the process's own descriptor when there is one, else through one
  // that no attach can come between: closing a second descriptor of
  // table.lock would drop every lock the process holds on it.
  std::optional<lockfile::TableSyncData> out;
  (void)lockfile::posix::with_lock_file(dir, O_RDONLY, [&](lockfile::LockFile* file, int fd) {
    auto info = file ? file->get_info() : lockfile::LockFile::get_info(fd, false);
    if (info) out = std::move(info).value();
  });
  return out;
}

std::optional<std::uint64_t> scan_sync_nrrow(std::span<const std::byte> b) {
  // An object-stream string "sync": uint32 4 then the letters, big-endian;
  // the version follows, then the row count (uint32 in 1, uint64 in 2).
  static constexpr std::byte kTag[8] = {std::byte{0},   std::byte{0},   std::byte{0},
                                        std::byte{4},   std::byte{'s'}, std::byte{'y'},
                                        std::byte{'n'}, std::byte{'c'}};
  std::optional<std::uint64_t> found;
  if (b.size() < 4 + 8) return found;
  for (std::size_t j = 4; j + 4 <= b.size(); ++j) {
    if (j + 8 > b.size()) break;
    if (std::memcmp(b.data() + j - 4, kTag, 8) != 0) continue;
    const auto version = objstream::load<std::uint32_t>(b.data() + j + 4, false);
    // A match whose count would run past the end is skipped.
    if (version == 2 && j + 16 <= b.size()) {
      found = objstream::load<std::uint64_t>(b.data() + j + 8, false);
    } else if (version == 1 && j + 12 <= b.size()) {
      found = objstream::load<std::uint32_t>(b.data() + j + 8, false);
    }
  }
  return found;
}

std::optional<std::uint64_t> lock_sync_nrrow(const fs::path& dir) {
  std::optional<std::uint64_t> out;
  (void)lockfile::posix::with_lock_file(dir, O_RDONLY, [&](lockfile::LockFile* file, int fd) {
    if (file) {
      auto info = file->get_info();
      if (info && *info) out = (*info)->nrow;
      return;
    }
    auto bytes = lockfile::read_scan_bytes(fd);
    if (bytes) out = scan_sync_nrrow(*bytes);
  });
  return out;
}

std::optional<std::uint64_t> rows_held(const TableFiles& files) {
  std::optional<std::uint64_t> held;
  const auto take = [&](std::uint64_t n) { held = held ? std::min(*held, n) : n; };
  for (const auto& [seq, f] : files.ssm) {
    std::optional<std::uint64_t> most;
    for (const ssm::SsmIndex& ix : f.indexes()) {
      if (ix.last_rows.empty()) continue;
      const std::uint64_t last = ix.last_rows[ix.last_rows.size() - 1];
      if (last == std::numeric_limits<std::uint64_t>::max()) continue;
      most = std::max(most.value_or(0), last + 1);
    }
    take(most.value_or(0));
  }
  for (const auto& [seq, f] : files.ism) {
    if (!f.index().row_starts.empty()) take(f.index().row_starts.back());
  }
  for (const auto& [seq, f] : files.tsm) take(f.header().nrow);
  return held;
}

Result<TableFiles, TableDatError> read_table_dir(const fs::path& dir,
                                                 std::shared_ptr<flushgate::Gate> gate) {
  // A flush that was killed before its commit is undone before anything is
  // read, so that the table is its last committed state.
  if (auto r = datafile::recover_journal(dir); !r)
    return Err(TableDatError::storage(r.error().message()));
  if (!gate) gate = flushgate::gate(dir);
  std::shared_lock guard(*gate);

  TableFiles files;
  files.gate_writes = gate->writes();
  auto dat_file = datafile::Buffer::open(dir / kTableDatFile);
  if (!dat_file) return Err(TableDatError::file(dat_file.error().sys()));
  TRY_ASSIGN(files.dat, parse_table_dat(dat_file->bytes()));
  const std::optional<std::uint64_t> record_nrow = lock_sync_nrrow(dir);

  const bool be = files.dat.big_endian;
  for (const columnset::DataManager& dm : files.dat.column_set.data_managers) {
    const std::string& type = dm.type_name;
    if (type == "StandardStMan") {
      auto f = ssm::StandardStManFile::open(dir, dm.seq, be);
      if (!f) return Err(TableDatError::storage(f.error().message()));
      files.ssm.emplace_back(dm.seq, std::move(f).value());
    } else if (type == "IncrementalStMan") {
      auto f = ism::IsmFile::open(dir, dm.seq, be);
      if (!f) return Err(TableDatError::storage(f.error().message()));
      files.ism.emplace_back(dm.seq, std::move(f).value());
    } else if (tsm::is_tiled_type(type)) {
      auto f = tsm::TsmFile::open(dir, dm.seq, be);
      if (!f) return Err(TableDatError::storage(f.error().message()));
      files.tsm.emplace_back(dm.seq, std::move(f).value());
    } else {
      return Err(TableDatError::storage(fmt::format("unsupported data-manager type {}", type)));
    }
  }
  // The change record's row count is the table's (other writers leave
  // table.dat behind it as rows are added), except where the data files hold
  // table.dat's count instead: table.dat is committed together with them,
  // and a writer killed before it wrote the change record leaves the record
  // behind.
  if (record_nrow && *record_nrow != 0 && *record_nrow != files.dat.nrow) {
    const std::optional<std::uint64_t> held = rows_held(files);
    if (!held || *held != files.dat.nrow) files.dat.nrow = *record_nrow;
  }
  return files;
}

Table::Table(fs::path dir, TableFiles files, std::shared_ptr<flushgate::Gate> gate)
    : dir_(std::move(dir)),
      files_(std::move(files)),
      gate_(gate ? std::move(gate) : flushgate::gate(dir_)),
      followed_(std::make_unique<Followed>()) {
  followed_->writes.store(files_.gate_writes, std::memory_order_relaxed);
  struct stat st {};
  if (::stat((dir_ / kTableDatFile).c_str(), &st) == 0)
    dat_id_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::shared_lock<flushgate::Gate> Table::read_guard() const {
  std::shared_lock guard(*gate_);
  const std::uint64_t writes = gate_->writes();
  if (followed_->writes.load(std::memory_order_acquire) != writes) follow_writes(writes);
  return guard;
}

void Table::follow_writes(std::uint64_t writes) const {
  std::lock_guard hold(followed_->mu);
  if (followed_->writes.load(std::memory_order_relaxed) == writes) return;
  for (const auto& [seq, f] : files_.ssm) f.follow_array_file();
  // A data file that its name no longer leads to was replaced.
  const auto moved = [&](const std::string& name, const datafile::FileId& id) {
    struct stat st {};
    return ::stat((dir_ / name).c_str(), &st) != 0 ||
           datafile::FileId{static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)} != id;
  };
  // Only data files replaced under the description the table read: a flush
  // that wrote table.dat anew changed the table's structure, and a handle
  // shows the table as it opened it.
  bool replaced = false;
  for (const auto& [seq, f] : files_.ssm) {
    replaced = replaced || moved(fmt::format("table.f{}", seq), f.data_buffer().file_id());
    if (const datafile::Buffer* a = f.array_buffer())
      replaced = replaced || moved(f.array_file_name(), a->file_id());
  }
  for (const auto& [seq, f] : files_.ism)
    replaced = replaced || moved(fmt::format("table.f{}", seq), f.data_buffer().file_id());
  for (const auto& [seq, f] : files_.tsm)
    for (const tsm::MappedTileFile& m : f.tile_files())
      replaced = replaced || moved(tsm::tile_file_name(seq, m.number), m.buffer.file_id());
  if (replaced && (!moved(kTableDatFile, dat_id_) || same_layout_on_disk()))
    followed_->replaced.store(true, std::memory_order_release);
  // A file this table mapped whole that a rolled-back flush of this process
  // cut back below the mapping (the table was opened while the flush had
  // grown it): the mapping reads zeros past the file's end, so the table is
  // as good as replaced.
  const auto cut = [](const datafile::Buffer& b) { return b.intact_size() < b.size(); };
  bool cut_back = false;
  for (const auto& [seq, f] : files_.ssm) cut_back = cut_back || cut(f.data_buffer());
  for (const auto& [seq, f] : files_.ism) cut_back = cut_back || cut(f.data_buffer());
  for (const auto& [seq, f] : files_.tsm)
    for (const tsm::MappedTileFile& m : f.tile_files()) cut_back = cut_back || cut(m.buffer);
  if (cut_back) followed_->replaced.store(true, std::memory_order_release);
  followed_->writes.store(writes, std::memory_order_release);
}

bool Table::same_layout_on_disk() const {
  auto buf = datafile::Buffer::open(dir_ / kTableDatFile);
  if (!buf) return false;
  auto dat = parse_table_dat(buf->bytes());
  if (!dat) return false;
  const auto& a = files_.dat;
  const auto& b = *dat;
  if (a.desc.columns.size() != b.desc.columns.size() ||
      a.column_set.column_seqs() != b.column_set.column_seqs() ||
      a.column_set.data_managers.size() != b.column_set.data_managers.size())
    return false;
  for (std::size_t i = 0; i < a.desc.columns.size(); ++i) {
    const auto& x = a.desc.columns[i];
    const auto& y = b.desc.columns[i];
    if (x.name != y.name || x.data_type != y.data_type || x.dm_type != y.dm_type ||
        x.dm_group != y.dm_group || x.kind.tag() != y.kind.tag() || x.shape != y.shape)
      return false;
  }
  for (std::size_t i = 0; i < a.column_set.data_managers.size(); ++i) {
    const auto& x = a.column_set.data_managers[i];
    const auto& y = b.column_set.data_managers[i];
    if (x.seq != y.seq || x.type_name != y.type_name) return false;
  }
  return true;
}

bool Table::files_may_be_replaced() const {
  return followed_->writes.load(std::memory_order_acquire) != gate_->writes() ||
         followed_->replaced.load(std::memory_order_acquire);
}

bool Table::files_replaced() const {
  if (followed_->writes.load(std::memory_order_acquire) != gate_->writes()) (void)read_guard();
  return followed_->replaced.load(std::memory_order_acquire);
}

namespace {

using lockfile::LockMode;
using lockfile::LockState;

std::string sys_text(const fs::path& dir, const SysError& e) {
  return fmt::format("{}: {}", dir.native(), e.message());
}

// table.dat's identity, size and modification time; zeros when it is
// missing.
std::array<std::int64_t, 5> dat_stamp(const fs::path& dir) {
  struct stat st {};
  if (::stat((dir / kTableDatFile).c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// A generation and a journal that a live writer holds (a journal shows only
// once its writer has locked it).
struct DirStamp {
  Generation generation;
  bool live_journal = false;
  bool operator==(const DirStamp&) const = default;
};

DirStamp dir_stamp(const fs::path& dir) {
  DirStamp out;
  out.generation = Generation::of(dir);
  UniqueFd journal(::open((dir / datafile::kJournalFile).c_str(), O_RDONLY | O_CLOEXEC));
  if (journal.valid())
    out.live_journal = ::flock(journal.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
                       !datafile::held_by_this_process(journal.get());
  return out;
}

}  // namespace

Generation Generation::of(const fs::path& dir) {
  return {lock_sync_data(dir), dat_stamp(dir)};
}

Generation Generation::of(const fs::path& dir, lockfile::LockFile& file) {
  Generation out;
  {
    std::lock_guard g(file.mutex());
    auto info = file.get_info();
    if (info) out.record = std::move(info).value();
  }
  out.dat = dat_stamp(dir);
  return out;
}

Result<void, TableDatError> read_generation(
    const fs::path& dir, lockfile::LockFile* lock, std::uint32_t maxwait,
    const std::function<Result<void, TableDatError>()>& read, bool wait, bool wait_later) {
  // Reads under a hold (waiting for it with `block`): nothing when it was
  // not had.
  const auto held_read = [&](bool block,
                             bool deadlock_fails) -> std::optional<Result<void, TableDatError>> {
    {
      std::lock_guard g(lock->mutex());
      auto got = lock->hold_read(maxwait, block, deadlock_fails);
      if (!got) {
        if (deadlock_fails && got.error().code == EDEADLK) return std::nullopt;
        return Result<void, TableDatError>(
            Err(TableDatError::storage(sys_text(dir, got.error()))));
      }
      if (!*got) return std::nullopt;
    }
    Result<void, TableDatError> done = read();
    std::lock_guard g(lock->mutex());
    // A failing unlock leaves a read lock that the next release retries.
    (void)lock->drop_read_hold();
    return done;
  };
  if (lock) {
    if (auto done = held_read(wait, false)) return std::move(*done);
  }
  // Without a lock: read again while a writer's change shows. A failure
  // that nothing explains is met twice before it is given.
  constexpr int kAttempts = 50;
  constexpr int kSpoiledBeforeWaiting = 2;
  int unexplained = 0;
  bool waited = false;
  for (int attempt = 1;; ++attempt) {
    if (lock && wait_later && !waited && attempt > kSpoiledBeforeWaiting) {
      waited = true;
      if (auto done = held_read(true, true)) return std::move(*done);
    }
    const DirStamp before = dir_stamp(dir);
    Result<void, TableDatError> done = read();
    const DirStamp after = dir_stamp(dir);
    const bool changed = before != after || before.live_journal || after.live_journal;
    if (done && !changed) return done;
    if (!done && !changed && ++unexplained == 2) return done;
    if (attempt == kAttempts) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 20)));
  }
}

Result<Table, TableDatError> Table::read_once(const fs::path& path) {
  fs::path dir = absolute_dir(path);
  TRY_ASSIGN(TableFiles files, read_table_dir(dir));
  return Table(std::move(dir), std::move(files));
}

Result<Table, TableDatError> Table::open(const fs::path& path, bool /*readonly*/,
                                         std::shared_ptr<flushgate::Gate> gate) {
  fs::path dir = absolute_dir(path);
  if (!gate) gate = flushgate::gate(dir);
  TableFiles files;
  TRY(read_generation(dir, nullptr, 0, [&]() -> Result<void, TableDatError> {
    TRY_ASSIGN(files, read_table_dir(dir, gate));
    return ok;
  }));
  return Table(std::move(dir), std::move(files), std::move(gate));
}

Result<Table, TableDatError> Table::open_with_lock(const fs::path& path, bool readonly,
                                                   const lockfile::LockOptions& options) {
  fs::path dir = absolute_dir(path);
  const auto [mode, read_locks] = options.mode.opened();
  std::shared_ptr<lockfile::LockFile> file;
  if (mode != LockMode::NoLock) {
    auto attached = lockfile::posix::attach(dir, options.interval, mode, false);
    if (!attached) return Err(TableDatError::storage(sys_text(dir, attached.error())));
    file = std::move(attached).value();
  }
  const bool write = !readonly;
  // The permanent write lock is taken after the reading (two processes that
  // both upgrade a read lock would wait for each other); the directory is
  // read again under it when a writer came in between.
  const bool permanent = mode == LockMode::Permanent || mode == LockMode::PermanentWait;
  const bool lock_after = permanent && write;

  const auto record = [&] {
    auto info = file->get_info();
    return info ? std::move(info).value() : std::nullopt;
  };
  // The lock the mode asks for. REQUIRES: the lock file's mutex is held.
  LockState state = LockState::None;
  std::optional<lockfile::TableSyncData> sync;
  const auto take_lock = [&]() -> Result<void, TableDatError> {
    switch (mode) {
      case LockMode::Permanent:
      case LockMode::PermanentWait: {
        auto got = file->acquire(write, mode == LockMode::Permanent ? 1 : 0, options.maxwait);
        if (!got) return Err(TableDatError::storage(sys_text(dir, got.error())));
        if (!*got)
          return Err(TableDatError::storage(
              fmt::format("Permanent lock on table {} could not be acquired", dir.native())));
        state = write ? LockState::Write : LockState::Read;
        break;
      }
      case LockMode::Auto:
        if (read_locks) {
          auto got = file->acquire(false, 0, options.maxwait);
          if (!got) return Err(TableDatError::storage(sys_text(dir, got.error())));
          if (!*got)
            return Err(TableDatError::storage(
                fmt::format("Error when acquiring read lock on {}", dir.native())));
          state = LockState::Read;
        }
        break;
      case LockMode::User: {
        // Taken and given up at once: the process waits until no other holds
        // a write lock; whether the read lock was granted is not looked at.
        auto got = file->acquire(false, 0, options.maxwait);
        if (!got) return Err(TableDatError::storage(sys_text(dir, got.error())));
        auto released = file->release_read();
        if (!released) return Err(TableDatError::storage(sys_text(dir, released.error())));
        break;
      }
      default:
        break;
    }
    sync = record();
    return ok;
  };

  // Opens of a mode with read locks read the table under a read hold, so
  // that no writer of another process commits while its files are read;
  // the lock the mode keeps is taken before the hold goes. Other modes read
  // again while a change shows, and so do the permanent modes while another
  // process holds the write lock: they do not wait for a read lock (their
  // own lock decides whether they wait).
  TableFiles files;
  std::optional<lockfile::TableSyncData> seen;
  TRY(read_generation(dir, read_locks ? file.get() : nullptr, options.maxwait,
                      [&]() -> Result<void, TableDatError> {
                        TRY_ASSIGN(files, read_table_dir(dir));
                        if (!file || !read_locks) return ok;
                        std::lock_guard g(file->mutex());
                        seen = record();
                        return lock_after ? Result<void, TableDatError>(ok) : take_lock();
                      },
                      /*wait=*/!permanent));
  if (file && (lock_after || !read_locks)) {
    std::lock_guard g(file->mutex());
    TRY(take_lock());
    // Modes without read locks lock after reading, as the lock protocol has
    // it; what they read is what the handle serves.
    if (!read_locks) seen = sync;
  }
  Table t(std::move(dir), std::move(files));
  t.options_ = options;
  t.mode_ = mode;
  t.read_locks_ = read_locks;
  if (!file) return t;
  t.sync_ = std::move(sync);
  t.lock_ = TableLock(std::move(file), state);
  // A writer came in between the reading and the permanent write lock, or
  // died in a flush whose journal is now to be rolled back: the directory
  // is read again.
  std::error_code journal_ec;
  if (t.sync_ != seen || fs::exists(t.dir_ / datafile::kJournalFile, journal_ec)) {
    TRY_ASSIGN(TableFiles fresh, read_table_dir(t.dir_));
    t.files_ = std::move(fresh);
    t.followed_->writes.store(t.files_.gate_writes, std::memory_order_relaxed);
  }
  return t;
}

TableLock::TableLock(TableLock&& o) noexcept
    : file_(std::move(o.file_)), state_(std::exchange(o.state_, lockfile::LockState::None)) {}

TableLock& TableLock::operator=(TableLock&& o) noexcept {
  if (this != &o) {
    release();
    file_ = std::move(o.file_);
    state_ = std::exchange(o.state_, lockfile::LockState::None);
  }
  return *this;
}

void TableLock::release() {
  if (state_ != lockfile::LockState::None && file_) {
    std::lock_guard g(file_->mutex());
    // Gives up a read lock the lock file still holds; a write lock stays
    // with the shared lock file. Errors leave its state as it was.
    if (file_->lock_state() == lockfile::LockState::Read) (void)file_->release_read();
  }
  state_ = lockfile::LockState::None;
  file_.reset();
}

std::string Table::name() const {
  const std::string& s = dir_.native();
  return utf8::valid(s) ? s : std::string();
}

std::vector<std::string> Table::colnames() const {
  std::vector<std::string> out;
  out.reserve(files_.dat.desc.columns.size());
  for (const auto& c : files_.dat.desc.columns) out.push_back(c.name);
  return out;
}

}  // namespace tessaryl::table
