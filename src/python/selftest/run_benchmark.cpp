// run_benchmark(peer=None): times putcol, getcol and a TaQL selection on a
// scratch table through the tables module's Python API and, when a distinct
// comparison module is named, through that module too; prints the table.
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/selftest/fresh_dir.hpp"
#include "core/selftest/report.hpp"
#include "core/selftest/stopwatch.hpp"
#include "python/errors.hpp"
#include "python/selftest/selftest_functions.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

constexpr int kRows = 20000;

// A benchmark table and the private directory holding it; the table object
// goes before its directory.
struct BenchTable {
  selftest::FreshDir dir;
  py::object table;
};

// Creates the table {dir}/{label} with columns TIME (0, 1, ...) and WEIGHT
// (ones), flushed, in a new directory "tessaryl-bench-{pid}-{ns}-{label}"
// made exclusively under the temporary directory.
BenchTable bench_setup_base(const py::handle& module, const py::handle& np,
                            const std::string& label) {
  auto made = selftest::make_fresh_dir(
      selftest::temp_dir(), selftest::stamped_name("tessaryl-bench-", ::getpid(),
                                                   selftest::wall_clock_subsecond_ns(), label));
  if (!made) raise_error(made.error());
  BenchTable bt{std::move(made).value(), py::none()};
  py::dict desc;
  for (const char* name : {"TIME", "WEIGHT"}) {
    py::dict c;
    c["valueType"] = "double";
    c["option"] = 0;
    c["comment"] = "";
    c["keywords"] = py::dict();
    desc[name] = c;
  }
  bt.table = module.attr("table")(path_str((bt.dir.path() / label).native()), desc, kRows);
  bt.table.attr("putcol")("TIME", np.attr("arange")(kRows));
  bt.table.attr("putcol")("WEIGHT", np.attr("ones")(kRows));
  bt.table.attr("flush")();
  return bt;
}

void bench_putcol(const py::handle& t, const py::handle& np, const py::handle&) {
  t.attr("putcol")("WEIGHT", np.attr("ones")(kRows));
}

void bench_getcol(const py::handle& t, const py::handle&, const py::handle&) {
  py::object col = t.attr("getcol")("TIME");
  (void)py::hasattr(col, "nbytes");  // read as a user would; the outcome is ignored
}

void bench_taql(const py::handle& t, const py::handle&, const py::handle& module) {
  py::list given;
  given.append(t);
  const std::string text =
      "SELECT * FROM $1 WHERE TIME > " + std::to_string(kRows / 2) + " ORDERBY TIME";
  module.attr("taql")(text, py::arg("tables") = given).attr("nrows")();
}

struct Operation {
  const char* name;
  void (*run)(const py::handle& table, const py::handle& np, const py::handle& module);
};

constexpr std::array<Operation, 3> kOperations = {{
    {"putcol", bench_putcol},
    {"getcol", bench_getcol},
    {"taql WHERE+ORDERBY", bench_taql},
}};

// Times each operation once on a fresh table of `module`; the directory is
// removed afterwards, also when an operation raises.
std::array<double, 3> run_phase(const py::handle& module, const py::handle& np,
                                const std::string& label) {
  BenchTable bt = bench_setup_base(module, np, label);
  std::array<double, 3> ms{};
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    const selftest::Stopwatch watch;
    kOperations[i].run(bt.table, np, module);
    ms[i] = watch.elapsed_ms();
  }
  bt.table.attr("close")();
  bt.table = py::none();
  bt.dir.remove();
  return ms;
}

std::optional<py::object> import_quietly(const py::str& name) {
  PyObject* m = PyImport_Import(name.ptr());
  if (!m) {
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(m);
}

// The comparison module named by `peer` ("{peer}.tables", else "{peer}"),
// unless it cannot be imported or its `table` is this module's own.
std::optional<py::object> comparison_module(const py::object& peer, const py::handle& tables) {
  if (peer.is_none()) return std::nullopt;
  const py::str name = py::reinterpret_borrow<py::str>(peer);
  std::optional<py::object> mod = import_quietly(py::str(name + py::str(".tables")));
  if (!mod) mod = import_quietly(name);
  if (!mod) return std::nullopt;
  PyObject* ours = PyObject_GetAttrString(tables.ptr(), "table");
  PyObject* theirs = ours ? PyObject_GetAttrString(mod->ptr(), "table") : nullptr;
  const bool same = ours && theirs && ours == theirs;
  Py_XDECREF(ours);
  Py_XDECREF(theirs);
  PyErr_Clear();
  if (same) return std::nullopt;
  return mod;
}

void run_benchmark(const py::object& peer) {
  if (!peer.is_none() && !py::isinstance<py::str>(peer)) {
    raise(PyErrorKind::Type, "peer must be None or a str, not " +
                                 py::str(py::type::handle_of(peer).attr("__qualname__"))
                                     .cast<std::string>());
  }
  py::module_ np = py::module_::import("numpy");
  py::module_ tables = py::module_::import("tessaryl.tables");
  const std::optional<py::object> other = comparison_module(peer, tables);

  std::vector<selftest::BenchRow> rows;
  const std::array<double, 3> ours = run_phase(tables, np, "tessaryl");
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    rows.push_back({kOperations[i].name, ours[i], std::nullopt});
  }
  if (other) {
    const std::array<double, 3> theirs = run_phase(*other, np, "peer");
    for (std::size_t i = 0; i < kOperations.size(); ++i) rows[i].peer_ms = theirs[i];
  }
  print_stdout(selftest::bench_report(kRows, rows));
}

}  // namespace

void add_run_benchmark(py::module_& m) {
  m.def("run_benchmark", &run_benchmark, py::arg("peer") = py::none(),
        "run_benchmark(peer=None)\n--\n\n");
}

}  // namespace tessaryl::python
