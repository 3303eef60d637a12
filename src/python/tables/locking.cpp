#include "python/tables/locking.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using lockfile::LockFile;
using lockfile::LockMode;
using lockfile::LockOptions;
using lockfile::LockState;

constexpr LockOptions kNoLock{5, 0, LockMode::NoLock};
// Reads that pass between two looks at table.lock.
constexpr std::uint32_t kUninspectedCalls = 25;

std::string gave_up(bool write, const fs::path& dir) {
  return fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}",
                     write ? "write" : "read", dir.native());
}

// Swaps the Read table of `inner` for `fresh`; the old table is released
// after the inner lock is given back (releasing it may give up its read
// lock, which takes the lock file's mutex).
void replace_read(TableHandle& h, std::shared_ptr<table::Table> fresh) {
  std::shared_ptr<table::Table> old = h.inner_nogil([&](TableHandle::Inner& inner) {
    std::shared_ptr<table::Table> previous;
    if (auto* r = std::get_if<TableHandle::Read>(&inner)) {
      previous = std::move(*r);
      *r = std::move(fresh);
    }
    return previous;
  });
  old.reset();
}

Result<std::shared_ptr<table::Table>, std::string> reopen(const fs::path& dir,
                                                          const LockOptions& options) {
  auto opened = table::Table::open_with_lock(dir, true, options);
  if (!opened) return Err(opened.error().message());
  return std::make_shared<table::Table>(std::move(opened).value());
}

// Whether another process waits for the table lock: the first four bytes of
// table.lock (the length of the request list) are not all zero.
Result<bool, std::string> someone_waits(const LockFile& file) {
  std::array<unsigned char, 4> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n =
        ::pread(file.fd(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno).message());
    }
    if (n == 0) return false;  // a short file: nobody is queued
    got += static_cast<std::size_t>(n);
  }
  return head != std::array<unsigned char, 4>{};
}

// What the automatic-lock check found to do: nothing, or let another
// process that waits for the table lock in (Yield).
enum class Tick { Nothing, Yield };

// The check: counts the read, and looks at table.lock when it is due. It
// changes no table of the handle, so it runs without the handle's gate.
Result<Tick, std::string> auto_check(TableHandle& h) {
  return h.with_auto_lock([&]() -> Result<Tick, std::string> {
    return h.inner_nogil([&](TableHandle::Inner& inner) -> Result<Tick, std::string> {
      auto* r = std::get_if<TableHandle::Read>(&inner);
      if (!r) return Tick::Nothing;
      const table::Table& t = **r;
      if (t.lock_mode() != LockMode::Auto || !t.read_locks() || !t.lock_file()) {
        return Tick::Nothing;
      }
      LockFile& file = *t.lock_file();
      std::lock_guard<std::mutex> hold(file.mutex());
      const std::uint32_t interval = file.interval();
      if (interval != 0 && file.check_calls() < kUninspectedCalls) {
        file.set_check_calls(file.check_calls() + 1);
        return Tick::Nothing;
      }
      file.set_check_calls(0);
      const auto now = std::chrono::steady_clock::now();
      if (interval != 0 && file.last_check()) {
        const auto since = now - *file.last_check();
        const auto seconds =
            since.count() < 0 ? 0
                              : std::chrono::duration_cast<std::chrono::seconds>(since).count();
        if (seconds < static_cast<std::int64_t>(interval)) return Tick::Nothing;
      }
      auto waits = someone_waits(file);
      if (!waits) return Err(std::move(waits).error());
      file.set_last_check(now);
      return *waits ? Tick::Yield : Tick::Nothing;
    });
  });
}

Result<void, std::string> lock_write_handle(WriteData& w, bool write, std::uint32_t nattempts) {
  auto locked = w.writable_table.lock(write, nattempts);
  // The lock's own text ("Error (gave up acquiring the lock) ..."), without
  // the storage-error prefix.
  if (!locked) return Err(std::string(locked.error().detail()));
  // Rows another process added are now part of the writable table; the
  // snapshot must show them too.
  if (w.snapshot()->nrow() < w.writable_table.nrow()) {
    DiskState seen = disk_state(w.writable_table.dir());
    auto reopened = table::Table::open_with_lock(w.writable_table.dir(), false, kNoLock);
    if (!reopened) return Err(reopened.error().message());
    w.set_snapshot(std::make_shared<table::Table>(std::move(reopened).value()));
    w.sync = std::move(seen);
  }
  return ok;
}

// Takes the table lock through the lock file of a read-only table; true when
// it is held afterwards.
Result<bool, std::string> acquire(LockFile& file, bool write, std::uint32_t nattempts,
                                  std::uint32_t maxwait) {
  std::lock_guard<std::mutex> hold(file.mutex());
  auto got = file.acquire(write, nattempts, maxwait);
  if (!got) return Err(got.error().message());
  return *got;
}

Result<void, std::string> lock_read_handle(TableHandle& h, bool write, std::uint32_t nattempts) {
  const fs::path dir = h.dir_of();
  std::shared_ptr<LockFile> file = h.inner_nogil(
      [](TableHandle::Inner& inner) { return std::get<TableHandle::Read>(inner)->lock_file(); });
  if (!file) return ok;  // mode nolock: nothing to lock
  const std::uint32_t maxwait = h.lock_options().maxwait;
  auto got = acquire(*file, write, nattempts, maxwait);
  if (!got) return Err(std::move(got).error());
  if (!*got) return Err(gave_up(write, dir));
  // A read hold keeps the record lock from here to the end: releasing the
  // previous table may give up a read lock it recorded (and a user-mode
  // open takes and drops one), and no writer may come in before the lock
  // is the handle's again.
  {
    std::lock_guard<std::mutex> hold(file->mutex());
    auto held = file->hold_read(maxwait);
    if (!held) return Err(held.error().message());
  }
  const auto drop_hold = [&] {
    std::lock_guard<std::mutex> hold(file->mutex());
    (void)file->drop_read_hold();
  };
  // Reopen so that reads see what the lock protects.
  auto fresh = reopen(dir, h.lock_options());
  if (!fresh) {
    drop_hold();
    return Err(std::move(fresh).error());
  }
  replace_read(h, std::move(fresh).value());
  // Taken again, so that success means the lock is held.
  auto again = acquire(*file, write, nattempts, maxwait);
  drop_hold();
  if (!again) return Err(std::move(again).error());
  if (!*again) return Err(gave_up(write, dir));
  return ok;
}

// Lets the waiting process in: the handle's read lock goes, and is taken
// again as lock(write=False) takes it, after the writers that wait (a new
// reader lets them go first), with the table opened again under it. So the
// read that follows waits for their flushes rather than reading the files
// while they patch them. REQUIRES: the handle's gate is held alone.
Result<void, std::string> auto_apply(TableHandle& h) {
  return h.with_auto_lock([&]() -> Result<void, std::string> {
    const std::shared_ptr<LockFile> file = h.inner_nogil([](TableHandle::Inner& inner) {
      auto* r = std::get_if<TableHandle::Read>(&inner);
      return r ? (*r)->lock_file() : nullptr;
    });
    if (!file) return ok;
    {
      std::lock_guard<std::mutex> hold(file->mutex());
      auto released = file->release_read();
      if (!released) return Err(released.error().message());
    }
    return lock_read_handle(h, false, 0);
  });
}

Result<void, std::string> unlock_write_handle(WriteData& w) {
  // A handle that only read under the lock gives it back as a read-only
  // handle does: with nothing to write, a flush would only take the write
  // lock to count a change, and two processes that both hold read locks
  // would wait for each other there.
  if (!w.dirty && !w.writable_table.write_locked()) {
    const auto& file = w.writable_table.lock_file();
    if (!file) return ok;
    std::lock_guard<std::mutex> hold(file->mutex());
    auto released = file->release_read();
    if (!released)
      return Err(table::storage_error(w.writable_table.dir(), released.error().message()));
    return ok;
  }
  // Flushes even a clean backing and reopens the snapshot behind the handle,
  // so that reads after unlock show the table as written.
  auto flushed = flush_backing(w);
  if (!flushed) return flushed;
  return w.writable_table.unlock_write();
}

Result<void, std::string> unlock_read_handle(const table::Table& t) {
  const auto& file = t.lock_file();
  if (!file) return ok;
  std::lock_guard<std::mutex> hold(file->mutex());
  if (file->lock_state() != LockState::Read) return ok;
  auto released = file->release_read();
  if (!released) return Err(released.error().message());
  return ok;
}

bool has_lock(const TableHandle::Inner& inner, bool write) {
  if (const auto* w = std::get_if<TableHandle::Write>(&inner)) {
    std::lock_guard<std::mutex> hold((*w)->mu);
    return (*w)->writable_table.write_locked();
  }
  const auto& file = std::get<TableHandle::Read>(inner)->lock_file();
  if (!file) return false;
  std::lock_guard<std::mutex> hold(file->mutex());
  switch (file->lock_state()) {
    case LockState::Write:
      return true;
    case LockState::Read:
      return !write;
    case LockState::None:
      return false;
  }
  return false;
}

// Whether another process has the table open.
Result<bool, std::string> multi_used(const std::shared_ptr<LockFile>& file, const fs::path& dir) {
  if (!file) return false;
  std::lock_guard<std::mutex> hold(file->mutex());
  auto others = file->others_in_use();
  if (!others) return Err(table::storage_error(dir, others.error().message()));
  return *others;
}

}  // namespace

void auto_tick(TableHandle& h) {
  // A call within a call was checked by the outer one, whose table stays.
  if (h.deferred() || h.held_by_this_thread()) return;
  const Result<Tick, std::string> tick = auto_check(h);
  if (!tick) raise(PyErrorKind::Runtime, tick.error());
  if (*tick == Tick::Nothing) return;
  // The table is swapped alone: no read of another thread is under way.
  const GateHold alone = h.hold(GateHold::Mode::Write);
  const Result<void, std::string> done = auto_apply(h);
  if (!done) raise(PyErrorKind::Runtime, done.error());
}

void add_lock_methods(TableClass& cls) {
  cls.def(
      "lock",
      [](TableHandle& h, bool write, std::uint32_t nattempts) {
        const GateHold call = h.hold(GateHold::Mode::Write, false);
        Result<void, std::string> done =
            h.with_inner([&](TableHandle::Inner& inner) -> Result<void, std::string> {
              auto* w = std::get_if<TableHandle::Write>(&inner);
              if (!w) return ok;
              std::shared_ptr<WriteData> data = *w;
              bool reload = false;
              {
                const LeaseSuspended paused(*data);
                std::lock_guard<std::mutex> hold(data->mu);
                TRY(lock_write_handle(*data, write, nattempts));
                // Under a read lock a clean backing reads what is on disk
                // now, as a read-only handle does after lock().
                reload =
                    !write && !data->dirty && disk_state(data->writable_table.dir()) != data->sync;
              }
              if (reload && !refresh_write(h.dir_of(), *data, h.lock_options()))
                return Err(h.dir_of().native() +
                           ": table changed on disk and could not be reloaded");
              return ok;
            });
        if (!done) raise(PyErrorKind::Runtime, done.error());
        if (h.writable()) return;
        // A read-only handle replaces its table, which needs the inner lock
        // of its own; no other thread's reopen runs meanwhile (auto lock).
        done = h.with_auto_lock([&] { return lock_read_handle(h, write, nattempts); });
        if (!done) raise(PyErrorKind::Runtime, done.error());
      },
      py::arg("write").noconvert() = true, py::arg("nattempts") = 0,
      "lock(self, write=True, nattempts=0)\n--\n\n"
      "Take a real record lock on the table's table.lock: a write lock, or a read lock with "
      "write=False. nattempts 0 waits without limit; n makes n attempts one second apart. An "
      "already held write lock satisfies a read request.");
  cls.def(
      "unlock",
      [](TableHandle& h) {
        const GateHold call = h.hold(GateHold::Mode::Write, false);
        Result<void, std::string> done =
            h.with_inner([](TableHandle::Inner& inner) -> Result<void, std::string> {
              if (auto* w = std::get_if<TableHandle::Write>(&inner)) {
                std::shared_ptr<WriteData> data = *w;
                // unlock_write_handle flushes a dirty or write-locked
                // backing.
                (void)before_flush(*data, true);
                const LeaseSuspended paused(*data);
                std::lock_guard<std::mutex> hold(data->mu);
                return unlock_write_handle(*data);
              }
              return unlock_read_handle(*std::get<TableHandle::Read>(inner));
            });
        if (!done) raise(PyErrorKind::Runtime, done.error());
      },
      "unlock(self)\n--\n\n"
      "Write pending changes to disk and release the table lock; does nothing when no lock "
      "is held.");
  cls.def(
      "haslock",
      [](TableHandle& h, bool write) {
        const GateHold call = h.hold(GateHold::Mode::Read);
        return h.with_inner([&](TableHandle::Inner& inner) { return has_lock(inner, write); });
      },
      py::arg("write").noconvert() = true,
      "haslock(self, write=True)\n--\n\n"
      "Whether this process holds the write lock (or, with write=False, a read lock) of the "
      "table.");
  cls.def(
      "lockoptions",
      [](TableHandle& h) {
        const LockOptions& o = h.lock_options();
        py::dict d;
        d["option"] = py::str(std::string(o.mode.name()));
        d["interval"] = py::int_(o.interval);
        d["maxwait"] = py::int_(o.maxwait);
        return d;
      },
      "lockoptions(self)\n--\n\n"
      "The lock options the table was opened with: the option word, the inspection interval "
      "and the maximum wait.");
  cls.def(
      "ismultiused",
      [](TableHandle& h) {
        const fs::path dir = h.dir_of();
        const GateHold call = h.hold(GateHold::Mode::Read);
        Result<bool, std::string> used =
            h.with_inner([&](TableHandle::Inner& inner) -> Result<bool, std::string> {
              std::shared_ptr<LockFile> file;
              if (auto* w = std::get_if<TableHandle::Write>(&inner)) {
                std::lock_guard<std::mutex> hold((*w)->mu);
                file = (*w)->writable_table.lock_file();
              } else {
                file = std::get<TableHandle::Read>(inner)->lock_file();
              }
              return multi_used(file, dir);
            });
        if (!used) raise(PyErrorKind::Runtime, used.error());
        return *used;
      },
      "ismultiused(self)\n--\n\nWhether another process has the table open.");
}

}  // namespace tessaryl::python
