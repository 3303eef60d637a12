#include "python/tables/table_handle.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/writable/write_table_error.hpp"
#include "python/errors.hpp"
#include "python/tables/locking.hpp"
#include "python/without_gil.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};

struct Registry {
  std::mutex mu;
  std::map<fs::path, std::shared_ptr<WriteData>> backings;  // compared component-wise
};

Registry& registry() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

// Whether `dir` is still the directory the backing opened (always, when it
// keeps no descriptor of it). Call with w.mu held.
bool holds_directory(const WriteData& w, const fs::path& dir) {
  if (w.dir_fd < 0) return true;
  struct stat held {};
  struct stat now {};
  return ::fstat(w.dir_fd, &held) == 0 && ::stat(dir.c_str(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// The read lease of a writable table in a mode that reads under read locks.
std::shared_ptr<table::ReadLease> lease_of(const table::WritableTable& wt) {
  if (!wt.lock_file() || !wt.lock_options().mode.opened().second) return nullptr;
  return table::ReadLease::make(wt.lock_file());
}

}  // namespace

WriteData::WriteData(std::shared_ptr<table::Table> snap, table::WritableTable wt, int fd)
    : writable_table(std::move(wt)),
      dir_fd(fd),
      lease(lease_of(writable_table)),
      snapshot_(std::move(snap)) {}

WriteData::~WriteData() {
  snapshot_.reset();
  if (dir_fd >= 0) ::close(dir_fd);
}

namespace {
std::atomic<BeforeChange> before_change_hook{nullptr};
}  // namespace

void set_before_change(BeforeChange f) { before_change_hook.store(f); }

void before_change(int dir_fd) {
  if (BeforeChange f = before_change_hook.load()) f(dir_fd);
}

void raise_not_writable() { raise(PyErrorKind::Value, "table is not writable"); }

TableHandle::TableHandle(std::string name, Inner inner, lockfile::LockOptions options,
                         bool writable)
    : name_(std::move(name)), inner_(std::move(inner)), options_(options), writable_(writable) {
  if (Write* w = std::get_if<Write>(&inner_)) {
    ++(*w)->handles;
    backing_ = *w;
  }
}

TableHandle::TableHandle(std::string name, std::shared_ptr<DeferredTable> deferred,
                         lockfile::LockOptions options)
    : name_(std::move(name)), options_(options), writable_(true), deferred_(std::move(deferred)) {}

void TableHandle::settle_deferred() {
  std::shared_ptr<DeferredTable> d = deferred_;
  auto made = d->settle();
  if (!made) raise(PyErrorKind::Runtime, made.error());
  // Another thread may have taken it over while the table was written.
  if (deferred_ != d) return;
  {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(inner_mu_);
    inner_ = *made;
  }
  ++(*made)->handles;
  backing_ = *made;
  deferred_.reset();
}

TableHandle::~TableHandle() {
  // A deferred table never taken over goes with its directory.
  Write* w = std::get_if<Write>(&inner_);
  if (!w) return;
  const int left = --(*w)->handles;
  if (left != 0) return;
  // A result table's backing leaves the registry with its last handle, so
  // that dropping the handle releases the backing and its scratch directory.
  // Edits that no flush can write go with the last handle.
  const auto last = [&] {
    if ((*w)->scratch) unregister_write((*w)->scratch->path(), *w);
    bool unwritable = false;
    {
      std::lock_guard<std::mutex> hold((*w)->mu);
      unwritable = (*w)->unwritable;
    }
    if (unwritable) discard_edits(*w);
    release_user_lock_if_last(*w, 0);
  };
  // Handles die in Python's deallocation, with the interpreter lock held.
  without_gil(last);
}

void release_user_lock_if_last(const std::shared_ptr<WriteData>& w, int holders) {
  std::lock_guard<std::mutex> hold(w->mu);
  if (w->handles.load() <= holders) (void)w->writable_table.unlock_write();
}

fs::path TableHandle::dir_of() const {
  const std::size_t split = name_.find("::");
  if (split == std::string::npos) return fs::path(name_);
  return fs::path(name_.substr(0, split)) / name_.substr(split + 2);
}

tabledesc::TableDesc TableHandle::desc() {
  return with_desc([](const tabledesc::TableDesc& d) { return d; });
}

std::uint64_t TableHandle::row_count() {
  if (deferred_) return deferred_->nrow();
  return with_inner([](Inner& inner) -> std::uint64_t {
    if (Read* r = std::get_if<Read>(&inner)) return (*r)->nrow();
    WriteData& w = *std::get<Write>(inner);
    std::lock_guard<std::mutex> hold(w.mu);
    return w.writable_table.ncolumns() == 0 ? 0 : w.writable_table.nrow();
  });
}

std::size_t TableHandle::col_index(std::string_view name) {
  const std::optional<std::size_t> found =
      with_desc([&](const tabledesc::TableDesc& d) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < d.columns.size(); ++i) {
          if (d.columns[i].name == name) return i;
        }
        return std::nullopt;
      });
  if (!found) raise(PyErrorKind::Key, "no such column: " + std::string(name));
  return *found;
}

bool TableHandle::read_files_replaced() {
  const Read* r = std::get_if<Read>(&inner_);
  if (!r || !*r || !(*r)->files_may_be_replaced()) return false;
  // After a flush of this process: the files are looked at, which waits
  // for a flush under way.
  py::gil_scoped_release nogil;
  return (*r)->files_replaced();
}

void TableHandle::reopen_if_replaced() {
  std::shared_ptr<table::Table> old;  // released after the inner lock
  std::lock_guard<std::mutex> hold(inner_mu_);
  Read* r = std::get_if<Read>(&inner_);
  if (!r || !*r || !(*r)->files_replaced()) return;
  // When it cannot be opened now, the handle goes on with the former files.
  auto fresh = table::Table::open_with_lock((*r)->dir(), true, (*r)->lock_options());
  if (fresh) old = std::exchange(*r, std::make_shared<table::Table>(std::move(fresh).value()));
}

namespace {

// A use of the backing's read lease: at once while it is held, else taken
// with the interpreter lock released, following what others committed.
table::ReadLease::Use lease_use(const std::shared_ptr<WriteData>& w) {
  if (auto use = w->lease->try_enter()) return std::move(*use);
  auto entered = without_gil([&] { return w->lease->enter([&] { follow_commits(*w); }); });
  if (!entered)
    raise(PyErrorKind::Runtime,
          table::storage_error(w->writable_table.dir(), entered.error().message()));
  return std::move(entered).value();
}

}  // namespace

GateHold TableHandle::hold(GateHold::Mode mode, bool read_lease) {
  settle();
  if (backing_) {
    GateHold held(backing_, backing_->calls, mode);
    if (read_lease && backing_->lease && !held.nested()) held.keep(lease_use(backing_));
    return held;
  }
  // A call within a call keeps the table the outer call reads.
  if (GateHold::held(read_gate_)) return GateHold(nullptr, read_gate_, mode);
  if (mode == GateHold::Mode::Write) {
    GateHold alone(nullptr, read_gate_, mode);
    py::gil_scoped_release nogil;
    reopen_if_replaced();
    return alone;
  }
  // A table whose files a flush replaced is opened again alone, then read
  // shared; a few rounds at most, so that flushes in a loop cannot hold the
  // read off.
  for (int round = 0;; ++round) {
    GateHold shared(nullptr, read_gate_, GateHold::Mode::Read);
    if (!read_files_replaced() || round == 3) return shared;
    shared.release();
    GateHold alone(nullptr, read_gate_, GateHold::Mode::Write);
    py::gil_scoped_release nogil;
    reopen_if_replaced();
  }
}

bool TableHandle::held_by_this_thread() const {
  if (backing_) return GateHold::held(backing_->calls).has_value();
  return GateHold::held(read_gate_).has_value();
}

GateHold hold_backing_alone(const std::shared_ptr<WriteData>& w) {
  if (GateHold::held(w->calls)) return GateHold();
  return GateHold(w, w->calls, GateHold::Mode::Write);
}

void TableHandle::flush() {
  settle();
  if (!backing_) return;  // a read-only handle buffers nothing
  const GateHold alone = hold(GateHold::Mode::Write, false);
  Result<void, std::string> done = with_inner([](Inner& inner) -> Result<void, std::string> {
    if (Write* w = std::get_if<Write>(&inner)) return flush_if_dirty(**w);
    return ok;
  });
  if (!done) raise(PyErrorKind::Runtime, done.error());
}

std::optional<TableHandle::FlushFailure> TableHandle::flush_for_close() {
  if (deferred_) return std::nullopt;  // nothing buffered yet
  const GateHold alone = hold(GateHold::Mode::Write, false);
  return with_inner([](Inner& inner) -> std::optional<FlushFailure> {
    Write* w = std::get_if<Write>(&inner);
    if (!w) return std::nullopt;
    auto done = flush_if_dirty(**w);
    if (done) return std::nullopt;
    {
      // A failure that a retry may overcome keeps the edits for it.
      std::lock_guard<std::mutex> hold((*w)->mu);
      if (!(*w)->unwritable) return FlushFailure{done.error(), false};
    }
    discard_edits(*w);
    return FlushFailure{done.error() +
                            "; this flush cannot succeed, so the table's unwritten changes were "
                            "discarded (the table on disk is as it was)",
                        true};
  });
}

void discard_edits(const std::shared_ptr<WriteData>& w) {
  // Alone on the backing's gate. A thread that reads the backing now (a
  // handle dropped within a read call), or that holds other gates and finds
  // this one taken, leaves the edits to a later close: a thread never waits
  // for a gate while it holds another.
  if (GateHold::held(w->calls) == GateHold::Mode::Read) return;
  std::optional<GateHold> alone;
  if (GateHold::held(w->calls) || !GateHold::holds_any()) {
    alone.emplace(hold_backing_alone(w));
  } else {
    alone = GateHold::try_take(w, w->calls, GateHold::Mode::Write);
    if (!alone) return;
  }
  fs::path dir;
  lockfile::LockOptions options;
  bool same_table = !w->replaced;
  {
    std::lock_guard<std::mutex> hold(w->mu);
    dir = w->writable_table.dir();
    options = w->writable_table.lock_options();
    same_table = same_table && holds_directory(*w, dir);
  }
  const auto entries = find_writes_canonical(dir);
  if (same_table) {
    // Read anew under the path it is registered at.
    fs::path key = dir;
    for (const auto& [path, found] : entries)
      if (found == w) key = path;
    if (refresh_write(key, *w, options)) return;
  }
  // The table cannot be read again, or another table took its place: the
  // backing is forgotten, so that no later handle takes its edits.
  w->replaced = true;
  for (const auto& [path, found] : entries)
    if (found == w) unregister_write(path, w);
  std::lock_guard<std::mutex> hold(w->mu);
  w->dirty = false;
  w->unwritable = false;
}

std::optional<std::size_t> disk_col_index(const WriteData& w, std::size_t column) {
  const auto& current = w.writable_table.desc().columns;
  if (column >= current.size()) return std::nullopt;
  const tabledesc::ColumnDesc& c = current[column];
  const auto& stored = w.snapshot()->desc().columns;
  const auto same = [&](const tabledesc::ColumnDesc& s) {
    return s.name == c.name && s.data_type == c.data_type;
  };
  if (column < stored.size() && same(stored[column])) return column;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (same(stored[i])) return i;
  }
  return std::nullopt;
}

int open_dir_fd(const fs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DiskState disk_state(const fs::path& dir) {
  DiskState out;
  out.generation = table::Generation::of(dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name != "table.dat" && !name.starts_with("table.f")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out.files.push_back(
        {std::move(name), static_cast<std::uint64_t>(st.st_dev),
         static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<WriteData> find_write(const fs::path& dir) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mu);
  auto it = reg.backings.find(dir);
  if (it == reg.backings.end()) return nullptr;
  std::shared_ptr<WriteData> w = it->second;
  bool valid = true;
  {
    std::lock_guard<std::mutex> hold_backing(w->mu);
    valid = holds_directory(*w, dir);
  }
  if (valid) return w;
  w->replaced = true;
  reg.backings.erase(it);
  return nullptr;
}

void register_write(const fs::path& dir, std::shared_ptr<WriteData> w) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mu);
  std::shared_ptr<WriteData>& slot = reg.backings[dir];
  if (slot && slot != w) slot->replaced = true;
  slot = std::move(w);
}

void unregister_write(const fs::path& dir, const std::shared_ptr<WriteData>& w) {
  Registry& reg = registry();
  std::shared_ptr<WriteData> dropped;  // released after the registry's lock
  std::lock_guard<std::mutex> hold(reg.mu);
  auto it = reg.backings.find(dir);
  if (it != reg.backings.end() && it->second == w) {
    dropped = std::move(it->second);
    reg.backings.erase(it);
  }
}

std::vector<std::pair<fs::path, std::shared_ptr<WriteData>>> find_writes_canonical(
    const fs::path& path) {
  std::error_code ec;
  const fs::path want = fs::weakly_canonical(table::absolute_dir(path), ec);
  if (ec) return {};
  std::vector<std::pair<fs::path, std::shared_ptr<WriteData>>> found;
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.mu);
  for (const auto& [dir, w] : reg.backings) {
    const fs::path have = fs::weakly_canonical(dir, ec);
    if (!ec && have == want) found.emplace_back(dir, w);
  }
  return found;
}

Result<Snapshot, std::string> read_snapshot(const fs::path& dir,
                                            const lockfile::LockOptions& options) {
  const auto [mode, read_locks] = options.mode.opened();
  std::shared_ptr<lockfile::LockFile> lock;
  if (read_locks) {
    auto attached = lockfile::posix::attach(dir, options.interval, mode, false);
    if (!attached) return Err(table::storage_error(dir, attached.error().message()));
    lock = std::move(attached).value();
  }
  std::optional<table::Table> opened;
  DiskState sync;
  // Before the table, so that a change in between shows as a change.
  const auto read_table = [&]() -> Result<void, table::TableDatError> {
    sync = disk_state(dir);
    TRY_ASSIGN(table::Table t, table::Table::read_once(dir));
    opened.emplace(std::move(t));
    return ok;
  };
  // A read hold for the reading only (a clean backing keeps no lock), not
  // waited for: this process's own lock decides how it waits. Only when a
  // writer's changes spoil the reads is it waited for after all, as a writer
  // that commits back to back would spoil every read without it; never in
  // the permanent modes.
  const bool permanent = mode == lockfile::LockMode::Permanent ||
                         mode == lockfile::LockMode::PermanentWait;
  auto read = table::read_generation(dir, lock.get(), options.maxwait, read_table,
                                     /*wait=*/false, /*wait_later=*/!permanent);
  if (!read) return Err(read.error().message());
  return Snapshot{std::move(*opened), std::move(sync)};
}

bool refresh_write(const fs::path& dir, WriteData& w, const lockfile::LockOptions& options) {
  auto read = read_snapshot(dir, options);
  if (!read) return false;
  auto fresh = table::WritableTable::from_table(read->table, options);
  if (!fresh) return false;
  table::WritableTable& wt = *fresh;
  DiskState sync = std::move(read->sync);
  // No cell is loaded: reads take the stored rows from the snapshot, as for
  // a backing opened anew.
  auto snapshot = std::make_shared<table::Table>(std::move(read->table));
  std::lock_guard<std::mutex> hold(w.mu);
  w.set_snapshot(std::move(snapshot));
  w.writable_table = std::move(wt);
  w.dirty = false;
  w.unwritable = false;
  w.sync = std::move(sync);
  const int fd = open_dir_fd(dir);
  if (w.dir_fd >= 0) ::close(w.dir_fd);
  w.dir_fd = fd;
  return true;
}

const std::shared_ptr<table::Table>& WriteData::snapshot() const {
  if (snapshot_stale_) {
    // The snapshot takes no lock: a clean backing must never hold a lock
    // that another process's flush waits for (a call's read lease is given
    // back when its span ends). What it reads is recorded first, so that a
    // commit in between shows as a change.
    sync = disk_state(writable_table.dir());
    auto reopened = table::Table::open_with_lock(writable_table.dir(), false, kNoLock);
    if (!reopened) raise(PyErrorKind::Runtime, reopened.error().message());
    snapshot_ = std::make_shared<table::Table>(std::move(reopened).value());
    snapshot_stale_ = false;
  }
  return snapshot_;
}

bool before_flush(WriteData& w, bool write_locked_too) {
  int dir_fd = -1;
  {
    std::lock_guard<std::mutex> hold(w.mu);
    if (!w.dirty && !(write_locked_too && w.writable_table.write_locked())) return false;
    dir_fd = w.dir_fd;
  }
  before_change(dir_fd);
  return true;
}

void follow_commits(WriteData& w) {
  fs::path dir;
  lockfile::LockOptions options;
  bool dirty = false;
  {
    std::lock_guard<std::mutex> hold(w.mu);
    // Opened again when first read, under the lease.
    if (w.snapshot_stale()) return;
    dir = w.writable_table.dir();
    const table::Generation now = table::Generation::of(dir, *w.lease->file());
    if (now == w.sync.generation) return;
    options = w.writable_table.lock_options();
    dirty = w.dirty;
  }
  // A table that cannot be read now raises when its snapshot is next used.
  if (!dirty && refresh_write(dir, w, options)) return;
  std::lock_guard<std::mutex> hold(w.mu);
  w.drop_snapshot();
}

LeaseSuspended::LeaseSuspended(WriteData& w) : lease_(w.lease.get()) {
  if (lease_) lease_->suspend();
}

LeaseSuspended::~LeaseSuspended() {
  // What a call reads after its flush is read without the lease when it
  // cannot be had again; the lock's error shows at the next call.
  if (lease_) (void)lease_->resume();
}

Result<void, std::string> flush_if_dirty(WriteData& w) {
  if (!before_flush(w, false)) return ok;
  const LeaseSuspended paused(w);
  std::lock_guard<std::mutex> hold(w.mu);
  if (!w.dirty) return ok;
  return flush_backing(w);
}

Result<void, std::string> flush_backing(WriteData& w) {
  const fs::path& dir = w.writable_table.dir();
  if (w.replaced || !holds_directory(w, dir)) {
    std::string text = dir.native() +
                       ": the table was created anew or replaced since this handle opened it; "
                       "its changes are not written over the new table (open it again to write)";
    w.unwritable = w.dirty;
    return Err(std::move(text));
  }
  auto flushed = w.writable_table.flush();
  if (!flushed) {
    w.unwritable = w.dirty && !table::flush_failure_is_transient(flushed.error().message());
    return Err(flushed.error().message());
  }
  w.drop_snapshot();
  w.dirty = false;
  w.unwritable = false;
  w.sync = disk_state(w.writable_table.dir());
  return ok;
}

void add_handle_methods(TableClass& cls) {
  cls.def(
      "name",
      [](TableHandle& h) {
        // The name is a path others may open: the table is written first.
        h.settle();
        return h.name();
      },
      "name(self)\n--\n\nThe table's normalised name.");
  cls.def(
      "iswritable", [](const TableHandle& h) { return h.writable(); },
      "iswritable(self)\n--\n\nWhether the table was opened for writing.");
  cls.def(
      "nrows",
      [](TableHandle& h) {
        if (h.deferred()) return h.deferred()->nrow();
        auto_tick(h);
        const GateHold call = h.hold(GateHold::Mode::Read);
        return h.row_count();
      },
      "nrows(self)\n--\n\nThe number of rows.");
  const auto colnames = [](TableHandle& h) {
    const GateHold call = h.hold(GateHold::Mode::Read);
    py::list out;
    for (const auto& c : h.desc().columns) out.append(py::str(c.name));
    return out;
  };
  cls.def("colnames", colnames, "colnames(self)\n--\n\nThe column names in description order.");
  cls.def("colnames2", colnames, "colnames2(self)\n--\n\nThe column names in description order.");
  cls.def(
      "flush",
      [](TableHandle& h) { h.flush(); },
      "flush(self)\n--\n\nWrite buffered changes to disk.");
  cls.def(
      "close",
      [](TableHandle& h) {
        const GateHold call = h.hold(GateHold::Mode::Write, false);
        // Edits that no flush can write are discarded rather than kept
        // failing every later close; the error says so once.
        const std::optional<TableHandle::FlushFailure> failed = h.flush_for_close();
        if (failed && !failed->discarded) raise(PyErrorKind::Runtime, failed->text);
        Result<void, std::string> released =
            h.with_inner([](TableHandle::Inner& inner) -> Result<void, std::string> {
              TableHandle::Read* r = std::get_if<TableHandle::Read>(&inner);
              if (!r || !(*r)->lock_file()) return ok;
              const auto& file = (*r)->lock_file();
              std::lock_guard<std::mutex> hold(file->mutex());
              auto done = file->release_read();
              if (!done) return Err(done.error().message());
              return ok;
            });
        if (!released) raise(PyErrorKind::Runtime, released.error());
        h.with_inner([](TableHandle::Inner& inner) {
          if (auto* w = std::get_if<TableHandle::Write>(&inner)) release_user_lock_if_last(*w, 1);
        });
        ::malloc_trim(0);
        if (failed) raise(PyErrorKind::Runtime, failed->text);
      },
      "close(self)\n--\n\nFlush the table and give up a read lock it holds.");
  cls.def(
      "__enter__", [](py::object self) { return self; },
      "__enter__(self)\n--\n\nEnter a with block.");
  cls.def(
      "__exit__",
      [](TableHandle& h, py::handle, py::handle, py::handle) {
        if (h.deferred()) return;  // nothing buffered yet
        const GateHold call = h.hold(GateHold::Mode::Write, false);
        if (const std::optional<TableHandle::FlushFailure> failed = h.flush_for_close())
          raise(PyErrorKind::Runtime, failed->text);
      },
      py::arg("_ty"), py::arg("_value"), py::arg("_tb"),
      "__exit__(self, _ty, _value, _tb)\n--\n\nFlush the table when a with block ends.");
  cls.def("__len__", [](TableHandle& h) {
    std::uint64_t n = 0;
    if (h.deferred()) {
      n = h.deferred()->nrow();
    } else {
      auto_tick(h);
      const GateHold call = h.hold(GateHold::Mode::Read);
      n = h.row_count();
    }
    if (n > static_cast<std::uint64_t>(INT64_MAX)) {
      raise(PyErrorKind::Overflow, "row count does not fit a Python length");
    }
    return static_cast<std::int64_t>(n);
  });
}

}  // namespace tessaryl::python
