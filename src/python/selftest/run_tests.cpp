// run_tests(): the self-test battery. Each check creates a small table in a
// scratch directory of its own through the tables module's Python API,
// writes, flushes, reopens it read-only and compares what comes back.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/selftest/fresh_dir.hpp"
#include "core/selftest/report.hpp"
#include "python/errors.hpp"
#include "python/selftest/selftest_functions.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

// The state of one run: the modules the checks use and the scratch
// directories handed out, removed (without following links) when the
// runner goes, whatever the checks did.
struct Runner {
  // run_tests fills this aggregate by position, so the field order is part of its interface.
  py::module_ np;
  py::module_ tables;
  std::vector<selftest::FreshDir> dirs;
  // run_check raises exactly one of the two counters per check, so their sum is the number of
  // checks run.
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;

  // A table path inside a new private directory
  // "tessaryl-selftest-{pid}-{ns}-{label}" under the temporary directory.
  // The directory is created here, exclusively, so the table never lands in
  // a path someone else prepared; the table itself is created by the check.
  py::str tmpdir(const std::string& label) {
    auto made = selftest::make_fresh_dir(
        selftest::temp_dir(),
        selftest::stamped_name("tessaryl-selftest-", ::getpid(),
                               selftest::wall_clock_subsecond_ns(), label));
    if (!made) raise_error(made.error());
    // Ownership moves to the runner before the path is built, so the directory outlives the check
    // that asked for it and goes even if that check throws. `made` is spent after this line, hence
    // dirs.back().
    dirs.push_back(std::move(made).value());
    return path_str((dirs.back().path() / label).native());
  }

  py::object table(const py::str& path, const py::dict& desc, int nrow) {
    return tables.attr("table")(path, desc, nrow);
  }
  // Two rows: variable_array fills r1 and r2, and the leading 2 in string_array's value shape is
  // this row count.
  py::object create(const py::str& path, const py::dict& desc) { return table(path, desc, 2); }
  py::object open(const py::str& path) { return tables.attr("table")(path, py::arg("readonly") = true); }
  // Compares within numpy's default tolerances and broadcasts its operands, so a true result does
  // not imply equal shapes; fixed_array compares the shape itself.
  bool allclose(const py::handle& a, const py::handle& b) {
    return truthy(np.attr("allclose")(a, b));
  }

  static bool truthy(const py::handle& v) {
    // PyObject_IsTrue gives 1, 0 or -1; -1 means the object's truth test raised, and that
    // exception is passed on instead of being read as true.
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
  }
};

template <class T>
py::list list_of(std::initializer_list<T> values) {
  py::list l;
  for (const T& v : values) l.append(v);
  return l;
}
py::list list_of(const std::vector<std::string>& values) {
  py::list l;
  for (const std::string& v : values) l.append(py::str(v));
  return l;
}

// Column descriptions in the dict form the table factory takes.
py::dict column(const char* value_type, int ndim = 0, py::object shape = py::none()) {
  py::dict c;
  c["valueType"] = value_type;
  c["option"] = 0;
  c["comment"] = "";
  // The two optional keys decide the kind of column the checks get: neither for a scalar, ndim
  // alone for cells whose lengths differ by row (variable_array), ndim with shape for cells of one
  // fixed shape (array_desc).
  if (ndim > 0) c["ndim"] = ndim;
  if (!shape.is_none()) c["shape"] = shape;
  c["keywords"] = py::dict();
  return c;
}
py::dict scalar_desc(const char* name, const char* value_type) {
  py::dict d;
  d[name] = column(value_type);
  return d;
}
py::dict array_desc(const char* name, const char* value_type, int a, int b) {
  py::dict d;
  d[name] = column(value_type, 2, list_of<int>({a, b}));
  return d;
}

// Readings of returned values; a value of the wrong Python type raises
// TypeError, which fails the check with that exception.
std::string type_name(const py::handle& v) {
  return py::str(py::type::handle_of(v).attr("__qualname__")).cast<std::string>();
}
// A list, a tuple or an array: any sequence but a text.
py::sequence as_list(const py::handle& v) {
  // Python's text and byte types also pass PySequence_Check; without these exclusions the string
  // "abc" would be read as a list of three items.
  if (!PySequence_Check(v.ptr()) || py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) ||
      PyByteArray_Check(v.ptr())) {
    raise(PyErrorKind::Type, "expected a list, got " + type_name(v));
  }
  return py::reinterpret_borrow<py::sequence>(v);
}
std::string as_string(const py::handle& v) {
  if (!py::isinstance<py::str>(v)) raise(PyErrorKind::Type, "expected a str, got " + type_name(v));
  return v.cast<std::string>();
}
bool is_number(const py::handle& v) {
  return !py::isinstance<py::bool_>(v) &&
         (py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v));
}
double as_double(const py::handle& v) {
  if (!is_number(v)) raise(PyErrorKind::Type, "expected a float, got " + type_name(v));
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}
long long as_int(const py::handle& v) {
  // numpy's integer scalars are not Python ints and would be refused here, which is why checks
  // that read integer columns through ints() call tolist() first.
  if (!py::isinstance<py::int_>(v) || py::isinstance<py::bool_>(v)) {
    raise(PyErrorKind::Type, "expected an int, got " + type_name(v));
  }
  const long long i = PyLong_AsLongLong(v.ptr());
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  return i;
}
// The element reader is a template argument, so one loop serves strings, doubles and ints. The
// first item of the wrong type throws, and no partial vector is returned.
template <class T, T (*read)(const py::handle&)>
std::vector<T> as_vector(const py::handle& v) {
  std::vector<T> out;
  for (auto item : as_list(v)) out.push_back(read(item));
  return out;
}
std::vector<std::string> strings(const py::handle& v) {
  return as_vector<std::string, as_string>(v);
}
std::vector<double> doubles(const py::handle& v) { return as_vector<double, as_double>(v); }
std::vector<long long> ints(const py::handle& v) { return as_vector<long long, as_int>(v); }
py::dict as_dict(const py::handle& v) {
  if (!py::isinstance<py::dict>(v)) raise(PyErrorKind::Type, "expected a dict, got " + type_name(v));
  return py::reinterpret_borrow<py::dict>(v);
}


// The checks, in the order they run.

bool scalar_double(Runner& r) {
  const py::str path = r.tmpdir("scalar");
  py::object t = r.table(path, scalar_desc("V", "double"), 3);
  t.attr("putcol")("V", list_of<double>({1.5, 2.0, 3.5}));
  // t is still open when the path is opened again, so the flush has to come before the reopen.
  t.attr("flush")();
  py::object ro = r.open(path);
  return as_int(ro.attr("nrows")()) == 3 &&
         r.allclose(ro.attr("getcol")("V"), r.np.attr("array")(list_of<double>({1.5, 2.0, 3.5})));
}

bool scalar_int(Runner& r) {
  const py::str path = r.tmpdir("int");
  py::object t = r.table(path, scalar_desc("V", "int"), 4);
  t.attr("putcol")("V", r.np.attr("arange")(4));
  t.attr("flush")();
  return r.allclose(r.open(path).attr("getcol")("V"), r.np.attr("arange")(4));
}

bool string_roundtrip(Runner& r) {
  const std::vector<std::string> want = {"a", "a label far longer than eight chars", ""};
  const py::str path = r.tmpdir("strings");
  py::object t = r.table(path, scalar_desc("S", "string"), 3);
  t.attr("putcol")("S", list_of(want));
  t.attr("flush")();
  return strings(r.open(path).attr("getcol")("S")) == want;
}

bool fixed_array(Runner& r) {
  const py::str path = r.tmpdir("arr");
  py::object t = r.table(path, array_desc("V", "double", 2, 3), 2);
  // Rows come first: 2 rows of 2 x 3 cells take the 12 values 0 to 11, so the second row starts at
  // 6.
  const py::tuple shape = py::make_tuple(2, 2, 3);
  t.attr("putcol")("V", r.np.attr("arange")(12).attr("reshape")(shape));
  t.attr("flush")();
  py::object got = r.open(path).attr("getcol")("V");
  return ints(got.attr("shape")) == std::vector<long long>{2, 2, 3} &&
         r.allclose(got, r.np.attr("arange")(12).attr("reshape")(shape));
}

bool dcomplex_coercion(Runner& r) {
  const py::str path = r.tmpdir("c64");
  py::object t = r.table(path, array_desc("DATA", "dcomplex", 8, 4), 2);
  const py::tuple shape = py::make_tuple(2, 8, 4);
  // 2 rows of 8 x 4 cells make 64 values. Whole numbers up to 63 are exact in single precision, so
  // the narrower input loses nothing before it is widened.
  t.attr("putcol")("DATA", r.np.attr("arange")(64).attr("reshape")(shape).attr("astype")("complex64"));
  t.attr("flush")();
  py::object got = r.open(path).attr("getcol")("DATA");
  // The dtype is tested as well, since allclose alone would also accept complex64 data with these
  // values.
  return py::str(got.attr("dtype")).cast<std::string>() == "complex128" &&
         r.allclose(got, r.np.attr("arange")(64).attr("reshape")(shape).attr("astype")("complex128"));
}

bool variable_array(Runner& r) {
  const py::str path = r.tmpdir("varcol");
  py::dict desc;
  desc["V"] = column("double", 1);
  py::object t = r.create(path, desc);
  py::dict cells;
  // Rows are keyed from r1, and the cells hold 3 and 2 elements, which one fixed shape could not
  // describe.
  cells["r1"] = r.np.attr("array")(list_of<double>({1.0, 2.0, 3.0}));
  cells["r2"] = r.np.attr("array")(list_of<double>({4.0, 5.0}));
  t.attr("putvarcol")("V", cells);
  t.attr("flush")();
  py::dict got = as_dict(r.open(path).attr("getvarcol")("V"));
  return doubles(got["r1"].attr("tolist")()) == std::vector<double>{1.0, 2.0, 3.0} &&
         doubles(got["r2"].attr("tolist")()) == std::vector<double>{4.0, 5.0};
}

bool record_column(Runner& r) {
  const py::str path = r.tmpdir("rec");
  py::object t = r.create(path, scalar_desc("SOURCE_MODEL", "record"));
  t.attr("flush")();
  return strings(r.open(path).attr("colnames")()) == std::vector<std::string>{"SOURCE_MODEL"};
}

// The table of checks 8 and 9, reopened read-only: TIME = 3, 1, 2.
py::object time_table(Runner& r, const std::string& label) {
  const py::str path = r.tmpdir(label);
  py::object t = r.table(path, scalar_desc("TIME", "double"), 3);
  t.attr("putcol")("TIME", r.np.attr("array")(list_of<double>({3.0, 1.0, 2.0})));
  t.attr("flush")();
  // The writer t goes out of scope on return, after its rows were flushed; callers get only the
  // read-only table.
  return r.open(path);
}

bool taql_select(Runner& r) {
  py::object ro = time_table(r, "taql");
  py::list given;
  given.append(ro);
  py::object res = r.tables.attr("taql")("SELECT * FROM $1 WHERE TIME > 1.5", given);
  // Of 3, 1, 2 the condition drops 1 and, with no ORDERBY, the rest must keep row order: 3, then
  // 2.
  return doubles(res.attr("getcol")("TIME")) == std::vector<double>{3.0, 2.0};
}

bool query_sort(Runner& r) {
  py::object ro = time_table(r, "qsort");
  // The condition holds for each of 3, 1 and 2, so the result depends on the sort alone putting
  // them in order.
  py::object sorted = ro.attr("query")("TIME > 0.0").attr("sort")("TIME");
  return doubles(sorted.attr("getcol")("TIME")) == std::vector<double>{1.0, 2.0, 3.0};
}

bool ms_version(Runner& r) {
  const py::str path = r.tmpdir("kw");
  py::object ms = r.tables.attr("default_ms")(path);
  return as_double(r.open(path).attr("getkeyword")("MS_VERSION")) == 2.0;
}

bool ms_subtables(Runner& r) {
  const py::str path = r.tmpdir("ms");
  py::object ms = r.tables.attr("default_ms")(path);
  const std::size_t ncols = py::len(ms.attr("colnames")());
  const std::string kw = as_string(r.open(path).attr("getkeyword")("ANTENNA"));
  // "Table: " is 7 characters long. The subtable keyword is expected as text with that prefix, and
  // the column count must be at least 20.
  return ncols > 19 && kw.size() >= 7 && kw.starts_with("Table: ");
}

bool string_array(Runner& r) {
  const std::vector<std::string> want = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const py::str path = r.tmpdir("mstr");
  py::object t = r.create(path, array_desc("S", "string", 2, 2));
  py::dict value;
  // 2 rows of 2 x 2 cells, so the flat list must hold 2 * 2 * 2 = 8 texts. Reading is expected to
  // return the same dict form, and the order of the texts is compared too.
  value["shape"] = list_of<int>({2, 2, 2});
  value["array"] = list_of(want);
  t.attr("putcol")("S", value);
  t.attr("flush")();
  py::dict got = as_dict(r.open(path).attr("getcol")("S"));
  return ints(got["shape"]) == std::vector<long long>{2, 2, 2} && strings(got["array"]) == want;
}

bool int16_coercion(Runner& r) {
  const py::str path = r.tmpdir("i16");
  py::object t = r.table(path, scalar_desc("V", "int"), 3);
  t.attr("putcol")("V", r.np.attr("array")(list_of<int>({1, 2, 3})).attr("astype")("int16"));
  t.attr("flush")();
  return ints(r.open(path).attr("getcol")("V").attr("tolist")()) == std::vector<long long>{1, 2, 3};
}

bool addrows_persist(Runner& r) {
  const py::str path = r.tmpdir("persist");
  py::object t = r.table(path, scalar_desc("V", "int"), 0);
  t.attr("addrows")(3);
  t.attr("putcol")("V", r.np.attr("array")(list_of<int>({10, 20, 30})));
  t.attr("flush")();
  // Here the writer is closed before the reopen, whereas the checks above open the path again
  // while it is still open.
  t.attr("close")();
  py::object ro = r.open(path);
  return as_int(ro.attr("nrows")()) == 3 &&
         ints(ro.attr("getcol")("V").attr("tolist")()) == std::vector<long long>{10, 20, 30};
}

struct Check {
  const char* name;
  // true means passed; false and an exception both count as a failure, the latter with its own
  // text.
  bool (*run)(Runner&);
};

// Run from top to bottom and printed under these names; a new check takes effect only once it is
// listed here.
constexpr Check kChecks[] = {
    {"scalar double round-trip", scalar_double},
    {"scalar int round-trip", scalar_int},
    {"string round-trip (long + empty)", string_roundtrip},
    {"fixed-shape array round-trip", fixed_array},
    {"dcomplex coercion (complex64 -> complex128)", dcomplex_coercion},
    {"variable array putvarcol/getvarcol", variable_array},
    {"record column create + reopen", record_column},
    {"taql SELECT WHERE", taql_select},
    {"table.query() then sort()", query_sort},
    {"getkeyword(MS_VERSION) == 2.0", ms_version},
    {"default_ms subtables + TpTable keyword", ms_subtables},
    {"multidim string array write/read", string_array},
    {"int16 -> int32 coercion", int16_coercion},
    {"addrows + flush persistence", addrows_persist},
};

// Runs one check; its printed line. An exception, Python's or one of the
// bindings' own, is rendered as "{type}: {text}" and consumed.
std::string run_check(const Check& check, Runner& r) {
  std::string why;
  try {
    if (check.run(r)) {
      ++r.passed;
      return selftest::check_passed_line(check.name);
    }
    why = "check returned false";
  } catch (const py::error_already_set& e) {
    why = python_error_text(e);
  } catch (const py::builtin_exception& e) {
    // The binding's exception becomes a pending Python error, which the default error_already_set
    // constructor fetches and clears. The same formatter then serves both cases and nothing stays
    // pending for the next check.
    e.set_error();
    why = python_error_text(py::error_already_set());
  } catch (const std::exception& e) {
    // This handler has to stay last: both exception types above derive from std::exception and
    // would be labelled RuntimeError here.
    why = std::string("RuntimeError: ") + e.what();
  }
  ++r.failed;
  return selftest::check_failed_line(check.name, why);
}

py::int_ run_tests() {
  // The imports happen before the first check, so a missing module raises to the caller instead of
  // being counted as a failed check.
  Runner r{py::module_::import("numpy"), py::module_::import("tessaryl.tables"), {}, 0, 0};
  // Each line is printed as soon as its check ends, so earlier results are already out if a later
  // check stops the process.
  for (const Check& check : kChecks) print_stdout(run_check(check, r));
  print_stdout(selftest::summary_line(r.passed, r.failed));
  r.dirs.clear();  // removes the scratch directories
  return py::int_(r.failed);
}

}  // namespace

void add_run_tests(py::module_& m) {
  m.def("run_tests", &run_tests,
        "run_tests()\n--\n\nRun the self-test battery; returns the number of failed checks (0 = "
        "all\npassed), which the console script turns into the exit code.");
}

}  // namespace tessaryl::python
