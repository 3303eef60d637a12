#include "python/tables/open_table.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/record/value.hpp"
#include "core/table/publish_replacing.hpp"
#include "core/table/staged_dir.hpp"
#include "core/table/table.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/writable_table.hpp"
#include "python/errors.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

constexpr std::string_view kTablePrefix = "Table: ";

using Handle = std::shared_ptr<TableHandle>;

lockfile::LockMode parse_mode(const std::string& name) {
  auto mode = lockfile::LockMode::parse(name);
  if (!mode) {
    raise(PyErrorKind::Runtime,
          "'" + name +
              "' is an unknown lock option; valid are "
              "default,auto,autonoread,user,usernoread,permanent,permanentwait");
  }
  return *mode;
}

// Runs a Python-level conversion; its Python error becomes a RuntimeError
// "{type}: {message}".
template <class F>
auto converted(F&& f) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    const std::string text = python_error_text(e);
    raise(PyErrorKind::Runtime, text);
  }
}

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// A new backing over `snapshot` and `wt`, registered for `dir`, and the
// first handle on it.
Handle register_backing(const std::string& name, const fs::path& dir, table::Table snapshot,
                        table::WritableTable wt, DiskState sync,
                        const lockfile::LockOptions& options, bool writable) {
  auto backing = std::make_shared<WriteData>(std::make_shared<table::Table>(std::move(snapshot)),
                                             std::move(wt), open_dir_fd(dir));
  backing->sync = std::move(sync);
  register_write(dir, backing);
  return std::make_shared<TableHandle>(name, backing, options, writable);
}

// A new backing over the table `dir` as it is on disk (opened without a
// lock, which the writer then attaches as `options` say), and the first
// handle on it.
Result<Handle, std::string> open_backing(const std::string& name, const fs::path& dir,
                                         const lockfile::LockOptions& options, bool writable) {
  auto read = read_snapshot(dir, options);
  if (!read) return Err(std::move(read).error());
  auto wt = table::WritableTable::from_table(read->table, options);
  if (!wt) return Err(std::string(wt.error().detail()));
  return register_backing(name, dir, std::move(read->table), std::move(wt).value(),
                          std::move(read->sync), options, writable);
}

// Why a table could not be created at `dir`.
std::string creation_error(const fs::path& dir, const SysError& e) {
  if (e.code == EEXIST) {
    return "cannot create " + dir.native() +
           ": the path exists and is not a table (only a table is replaced)";
  }
  return dir.native() + ": " + e.message();
}

Result<Handle, std::string> create(const std::string& name, const fs::path& dir,
                                   record::TableRecord desc_dict, std::uint64_t nrow, bool writable,
                                   const lockfile::LockOptions& options) {
  auto desc = tabledesc::TableDesc::from_desc_record(std::move(desc_dict));
  if (!desc) return Err(desc.error().message());
  // The table is built under a hidden sibling and moved into place, synced
  // in one pass: nothing of a table it replaces is read into it, and a
  // killed creator leaves the former entry or the whole new table.
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);  // a failure shows below
  }
  auto staged = table::StagedDir::begin(dir, table::Replace::Table);
  if (!staged) return Err(creation_error(dir, staged.error()));
  {
    table::WritableTable wt = table::WritableTable::create(staged->path(), std::move(desc).value());
    wt.set_sync_policy(table::SyncPolicy::Staged);
    wt.set_nrow(nrow);
    if (auto f = wt.flush(); !f) return Err(f.error().message());
  }
  if (auto published = table::publish_replacing(*staged, options); !published) {
    return Err(creation_error(dir, published.error()));
  }
  return open_backing(name, dir, options, writable);
}

Result<Handle, std::string> open_writable(const std::string& name, const fs::path& dir,
                                          const lockfile::LockOptions& options) {
  using lockfile::LockMode;
  if (std::shared_ptr<WriteData> found = find_write(dir)) {
    // No call of the backing's other handles is inside the reload.
    const GateHold alone = hold_backing_alone(found);
    bool reload = false;
    {
      std::lock_guard<std::mutex> hold(found->mu);
      // A clean backing is reused only while the table on disk is the one
      // it read: any change of the change record (rows, or the counters of
      // another process's flush) or of table.dat or a data file (a writer
      // killed after its commit, before its change record) reloads it.
      if (!found->dirty) reload = disk_state(dir) != found->sync;
      // Edits that no flush can write are not handed to a new handle.
      if (found->unwritable) reload = true;
    }
    if (reload && !refresh_write(dir, *found, options)) {
      return Err(dir.native() + ": table changed on disk and could not be reloaded");
    }
    if (options.mode == LockMode::Permanent || options.mode == LockMode::PermanentWait) {
      std::lock_guard<std::mutex> hold(found->mu);
      auto locked = found->writable_table.lock(true, options.mode == LockMode::Permanent ? 1 : 0);
      if (!locked) {
        return Err("Permanent lock on table " + dir.native() + " could not be acquired");
      }
    }
    return std::make_shared<TableHandle>(name, found, options, true);
  }
  // The snapshot takes no lock (see flush_if_dirty); the writer attaches the
  // lock file and takes a permanent lock when the mode asks for one.
  return open_backing(name, dir, options, true);
}

Result<Handle, std::string> open_readonly(const std::string& name, const fs::path& dir,
                                          const lockfile::LockOptions& options) {
  if (std::shared_ptr<WriteData> found = find_write(dir)) {
    const GateHold alone = hold_backing_alone(found);
    (void)flush_if_dirty(*found);
  }
  auto t = table::Table::open_with_lock(dir, true, options);
  if (!t) return Err(t.error().message());
  return std::make_shared<TableHandle>(name, std::make_shared<table::Table>(std::move(t).value()),
                                       options, false);
}

}  // namespace

std::string path_string(py::handle value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  py::object text;
  try {
    text = value.attr("__fspath__")();
  } catch (py::error_already_set&) {
    raise(PyErrorKind::Type, "expected a str or os.PathLike");
  }
  return text.cast<std::string>();
}

lockfile::LockOptions parse_lock_options(py::handle value) {
  lockfile::LockOptions options{5, 0, lockfile::LockMode::Default};
  if (value.is_none()) return options;
  if (py::isinstance<py::str>(value)) {
    options.mode = parse_mode(value.cast<std::string>());
    return options;
  }
  if (!py::isinstance<py::dict>(value)) {
    raise(PyErrorKind::Runtime, "lockoptions must be a string or a dict");
  }
  const py::dict d = py::reinterpret_borrow<py::dict>(value);
  if (d.contains("option")) {
    py::object opt = d["option"];
    if (!py::isinstance<py::str>(opt)) {
      raise(PyErrorKind::Runtime, "TypeError: '" +
                                      std::string(py::str(opt.get_type().attr("__name__"))) +
                                      "' object cannot be converted to 'PyString'");
    }
    options.mode = parse_mode(opt.cast<std::string>());
  }
  if (d.contains("interval")) {
    py::object iv = d["interval"];
    const double v = converted([&] {
      const double x = PyFloat_AsDouble(iv.ptr());
      if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      return x;
    });
    options.interval = saturate_u32(std::ceil(v));
  }
  if (d.contains("maxwait")) {
    py::object mw = d["maxwait"];
    options.maxwait = converted([&] {
      py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(mw.ptr()));
      if (!index) throw py::error_already_set();
      const unsigned long long x = PyLong_AsUnsignedLongLong(index.ptr());
      if (PyErr_Occurred()) throw py::error_already_set();
      if (x > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw py::error_already_set();
      }
      return static_cast<std::uint32_t>(x);
    });
  }
  return options;
}

Result<Handle, std::string> open_or_create(const std::string& name,
                                           std::optional<record::TableRecord> desc_dict,
                                           std::uint64_t nrow, bool writable,
                                           const lockfile::LockOptions& options) {
  std::string normalised;
  fs::path dir;
  if (const std::size_t split = name.find("::"); split != std::string::npos) {
    const fs::path parent = table::absolute_dir(name.substr(0, split));
    normalised = parent.native() + "::" + name.substr(split + 2);
    dir = parent / name.substr(split + 2);
  } else {
    dir = table::absolute_dir(name);
    normalised = dir.native();
  }
  if (desc_dict) return create(normalised, dir, std::move(*desc_dict), nrow, writable, options);
  if (writable) return open_writable(normalised, dir, options);
  return open_readonly(normalised, dir, options);
}

std::shared_ptr<TableHandle> open_table(py::handle name, py::handle tabledesc, std::int64_t nrow,
                                        bool readonly, py::handle lockoptions) {
  std::string text = path_string(name);
  if (text.size() >= kTablePrefix.size() && text.starts_with(kTablePrefix)) {
    text.erase(0, kTablePrefix.size());
  }
  std::optional<record::TableRecord> desc_dict;
  if (!tabledesc.is_none()) {
    if (!py::isinstance<py::dict>(tabledesc)) raise(PyErrorKind::Type, "tabledesc must be a dict");
    desc_dict = dict_to_table_record(tabledesc);
  }
  const lockfile::LockOptions options = parse_lock_options(lockoptions);
  const std::uint64_t rows = nrow < 0 ? 0 : static_cast<std::uint64_t>(nrow);
  Result<Handle, std::string> opened = [&] {
    py::gil_scoped_release nogil;
    return open_or_create(text, std::move(desc_dict), rows, !readonly, options);
  }();
  if (!opened) raise(PyErrorKind::Runtime, opened.error());
  return std::move(opened).value();
}

void add_table_factory(py::module_& tables) {
  tables.def(
      "table",
      [](py::handle name, py::handle tabledesc, std::int64_t nrow, py::handle, bool readonly, bool,
         py::handle lockoptions, const py::args&,
         const py::kwargs&) { return open_table(name, tabledesc, nrow, readonly, lockoptions); },
      py::arg("name"), py::arg("tabledesc") = py::none(), py::arg("nrow") = 0,
      py::arg("_dminfo") = py::none(), py::arg("readonly").noconvert() = false,
      py::arg("_ack").noconvert() = true, py::arg("lockoptions") = py::none(),
      "table(name, tabledesc=None, nrow=0, _dminfo=None, readonly=False, _ack=True, "
      "lockoptions=None, *_args, **_kwargs)\n--\n\n"
      "Open the table `name` (read-only or for writing), or create it from the description "
      "dict `tabledesc` with `nrow` rows.");
}

}  // namespace tessaryl::python
