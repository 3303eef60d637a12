"""run_tests() and run_benchmark(): what they print to descriptor 1, what they
return, and that their directories are made fresh under TMPDIR and are gone
afterwards, also when a check or an operation fails."""

import os
import re
import sys
import textwrap

import pytest

import tessaryl
from tessaryl import tables

CHECKS = [
    ("scalar double round-trip", "scalar"),
    ("scalar int round-trip", "int"),
    ("string round-trip (long + empty)", "strings"),
    ("fixed-shape array round-trip", "arr"),
    ("dcomplex coercion (complex64 -> complex128)", "c64"),
    ("variable array putvarcol/getvarcol", "varcol"),
    ("record column create + reopen", "rec"),
    ("taql SELECT WHERE", "taql"),
    ("table.query() then sort()", "qsort"),
    ("getkeyword(MS_VERSION) == 2.0", "kw"),
    ("default_ms subtables + TpTable keyword", "ms"),
    ("multidim string array write/read", "mstr"),
    ("int16 -> int32 coercion", "i16"),
    ("addrows + flush persistence", "persist"),
]
NAMES = [name for name, _ in CHECKS]


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """An empty TMPDIR for the call, and a directory outside it holding a file
    that a removal following a symbolic link would delete."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("precious")
    monkeypatch.setenv("TMPDIR", str(tmp))
    return tmp, outside


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class ReadProxy:
    """A read-only table whose named methods are replaced."""

    def __init__(self, table, **replaced):
        self._table = table
        self._replaced = replaced

    def __getattr__(self, name):
        if name in self._replaced:
            return self._replaced[name]
        return getattr(self._table, name)


def wrap_reads(**replaced):
    """The table factory with read-only opens proxied; not for the check
    whose table goes to taql, which takes real tables only."""
    real = tables.table

    def table(*args, **kwargs):
        t = real(*args, **kwargs)
        proxy = kwargs.get("readonly") and not str(args[0]).endswith("/taql")
        return ReadProxy(t, **replaced) if proxy else t
    return table


def raising(exc):
    def f(*args, **kwargs):
        raise exc
    return f


# (id, attribute of the tables module to replace, its replacement,
#  {check name: expected text after "FAIL {name}: "})
FAULTS = [
    ("raises", "taql", raising(RuntimeError("injected")),
     {"taql SELECT WHERE": "RuntimeError: injected"}),
    ("str-fails", "default_ms", raising(BadStr()),
     {"getkeyword(MS_VERSION) == 2.0": "BadStr: <exception str() failed>",
      "default_ms subtables + TpTable keyword": "BadStr: <exception str() failed>"}),
    ("returns-false", "table", wrap_reads(nrows=lambda: 99),
     {"scalar double round-trip": "check returned false",
      "addrows + flush persistence": "check returned false"}),
    # getcol gives 42 and colnames a str: a comparison that meets the wrong
    # Python type raises (TypeError, or NumPy's or Python's own error).
    ("wrong-type", "table", wrap_reads(getcol=lambda name: 42, colnames=lambda: "SOURCE_MODEL"),
     {"scalar double round-trip": "check returned false",
      "scalar int round-trip": "check returned false",
      "string round-trip (long + empty)": "TypeError: expected a list, got int",
      "fixed-shape array round-trip": "AttributeError: 'int' object has no attribute 'shape'",
      "dcomplex coercion (complex64 -> complex128)":
          "AttributeError: 'int' object has no attribute 'dtype'",
      "record column create + reopen": "TypeError: expected a list, got str",
      "multidim string array write/read": "TypeError: expected a dict, got int",
      "int16 -> int32 coercion": "AttributeError: 'int' object has no attribute 'tolist'",
      "addrows + flush persistence": "AttributeError: 'int' object has no attribute 'tolist'"}),
]


def assert_nothing_left(tmp, outside):
    assert os.listdir(tmp) == []
    assert (outside / "keep").read_text() == "precious"


def test_run_tests_passes_every_check(scratch, capfd):
    tmp, outside = scratch
    print("printed before")  # buffered by Python: must still come first
    assert tessaryl.run_tests() == 0
    out = capfd.readouterr().out
    assert out == "printed before\n" + "".join(f"ok   {n}\n" for n in NAMES) + (
        "tessaryl self-test: 14 passed, 0 failed\n")
    assert_nothing_left(tmp, outside)


def test_run_tests_makes_one_fresh_directory_per_check_under_tmpdir(
        scratch, monkeypatch, capfd):
    tmp, outside = scratch
    real = tables.table
    seen = []

    def table(name, *args, **kwargs):
        if args:  # creating: the private directory exists already, empty
            parent = os.path.dirname(name)
            seen.append((name, sorted(os.listdir(parent)), oct(os.lstat(parent).st_mode & 0o777)))
            # A link planted inside it must not lead the removal outside.
            os.symlink(outside, os.path.join(parent, "link"))
        return real(name, *args, **kwargs)
    monkeypatch.setattr(tables, "table", table)
    assert tessaryl.run_tests() == 0
    capfd.readouterr()
    labels = [label for name, label in CHECKS if label not in ("kw", "ms")]
    assert [re.fullmatch(r"(.*)/tessaryl-selftest-(\d+)-(\d+)-([a-z0-9]+)/\4", name).group(4)
            for name, _, _ in seen] == labels
    for name, listing, mode in seen:
        m = re.fullmatch(r"(.*)/tessaryl-selftest-(\d+)-(\d+)-[a-z0-9]+/[a-z0-9]+", name)
        assert m.group(1) == str(tmp)
        assert int(m.group(2)) == os.getpid()
        assert 0 <= int(m.group(3)) < 10**9
        assert listing == [] and mode == "0o700"
    assert_nothing_left(tmp, outside)


@pytest.mark.parametrize("attr, replacement, failures",
                         [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_run_tests_reports_failures_and_goes_on(scratch, monkeypatch, capfd,
                                                attr, replacement, failures):
    tmp, outside = scratch
    monkeypatch.setattr(tables, attr, replacement)
    assert tessaryl.run_tests() == len(failures)
    expected = [f"FAIL {n}: {failures[n]}" if n in failures else f"ok   {n}" for n in NAMES]
    expected.append(f"tessaryl self-test: {14 - len(failures)} passed, {len(failures)} failed")
    assert capfd.readouterr().out.splitlines() == expected
    assert_nothing_left(tmp, outside)


def test_run_tests_import_failure_raises_and_prints_nothing(scratch, monkeypatch, capfd):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError):
        tessaryl.run_tests()
    assert capfd.readouterr().out == ""
    assert_nothing_left(*scratch)


def test_run_tests_unusable_tmpdir_fails_each_check(tmp_path, monkeypatch, capfd):
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    assert tessaryl.run_tests() == 14
    lines = capfd.readouterr().out.splitlines()
    assert lines[-1] == "tessaryl self-test: 0 passed, 14 failed"
    for name, line in zip(NAMES, lines):
        assert line.startswith(f"FAIL {name}: RuntimeError: cannot create directory {missing}/")
        assert line.endswith(": No such file or directory")
    assert not missing.exists()


def test_signatures_and_docstrings():
    assert tessaryl.run_tests.__text_signature__ == "()"
    assert tessaryl.run_tests.__doc__.startswith(
        "Run the self-test battery; returns the number of failed checks (0 = all\npassed)")
    assert tessaryl.run_benchmark.__text_signature__ == "(peer=None)"


# --- run_benchmark ---------------------------------------------------------

TITLE = "tessaryl benchmark (n = 20000 rows, double scalar columns TIME and WEIGHT):"
HEADER = "op                     tessaryl ms     peer ms   tess/peer"
OPS = ["putcol", "getcol", "taql WHERE+ORDERBY"]
NUM = r"\s+\d+\.\d\d"


def bench_lines(out):
    lines = out.split("\n")
    assert lines[:3] == ["", TITLE, HEADER]
    return lines[3:]


def write_peer(root, layout, body):
    """A stand-in comparison module "standin" offering table and taql."""
    code = textwrap.dedent(body)
    if layout == "package":
        (root / "standin").mkdir()
        (root / "standin" / "__init__.py").write_text("")
        (root / "standin" / "tables.py").write_text(code)
    else:
        (root / "standin.py").write_text(code)


STANDIN = """
    from tessaryl import tables as _real
    calls = []

    def table(*args, **kwargs):
        calls.append(("table", args[0]))
        return _real.table(*args, **kwargs)

    def taql(text, tables=None):
        calls.append(("taql", text))
        return _real.taql(text, tables)
"""
ALIAS = "from tessaryl.tables import table, taql\n"


@pytest.fixture
def peer_root(tmp_path, monkeypatch):
    root = tmp_path / "mods"
    root.mkdir()
    monkeypatch.syspath_prepend(str(root))
    for name in ("standin", "standin.tables"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield root
    for name in ("standin", "standin.tables"):
        sys.modules.pop(name, None)


@pytest.mark.parametrize("peer, alias_layout", [
    (None, None), ("no_such_module_for_tessaryl", None), ("tessaryl", None),
    ("standin", "module"), ("standin", "package")])
def test_benchmark_without_comparison(scratch, peer_root, capfd, peer, alias_layout):
    if alias_layout:
        write_peer(peer_root, alias_layout, ALIAS)
    assert tessaryl.run_benchmark(peer) is None
    rest = bench_lines(capfd.readouterr().out)
    for op, line in zip(OPS, rest):
        assert re.fullmatch(re.escape(f"{op:<22}") + NUM + r"\s+n/a\s+n/a", line), line
        assert line.endswith("        n/a         n/a")
    assert rest[3] == ""
    assert "no separate comparison module" in rest[4].lower()
    assert rest[5:] == [""]
    assert_nothing_left(*scratch)


@pytest.mark.parametrize("layout", ["module", "package"])
def test_benchmark_with_a_standin_peer(scratch, peer_root, capfd, layout):
    tmp, outside = scratch
    write_peer(peer_root, layout, STANDIN)
    tessaryl.run_benchmark(peer="standin")
    rest = bench_lines(capfd.readouterr().out)
    assert len(rest) == 4 and rest[3] == ""
    for op, line in zip(OPS, rest):
        m = re.fullmatch(re.escape(f"{op:<22}") + r"\s+(\S+)\s+(\S+)\s+(\S+)", line)
        ours, theirs, ratio = (float(x) for x in m.groups())
        if theirs >= 0.01:  # each printed value is rounded to 0.005
            assert abs(ratio * theirs - ours) <= 0.006 * (1 + theirs + ratio)
    standin = sys.modules["standin.tables" if layout == "package" else "standin"]
    (_, path), (_, text) = standin.calls
    assert re.fullmatch(re.escape(str(tmp)) + r"/tessaryl-bench-(\d+)-\d+-peer/peer", path)
    assert text == "SELECT * FROM $1 WHERE TIME > 10000 ORDERBY TIME"
    assert_nothing_left(tmp, outside)


@pytest.mark.parametrize("where", ["ours", "peer"])
def test_benchmark_failure_raises_prints_nothing_and_cleans_up(
        scratch, peer_root, monkeypatch, capfd, where):
    tmp, outside = scratch
    if where == "ours":
        monkeypatch.setattr(tables, "taql", raising(RuntimeError("injected")))
        peer = None
    else:
        raising_taql = "def taql(*args, **kwargs):\n    raise RuntimeError('injected')\n"
        write_peer(peer_root, "module", textwrap.dedent(STANDIN) + raising_taql)
        peer = "standin"
    real = tables.table

    def table(name, *args, **kwargs):
        os.symlink(outside, os.path.join(os.path.dirname(name), "link"))
        return real(name, *args, **kwargs)
    monkeypatch.setattr(tables, "table", table)
    with pytest.raises(RuntimeError, match="injected"):
        tessaryl.run_benchmark(peer)
    assert capfd.readouterr().out == ""
    assert_nothing_left(tmp, outside)


@pytest.mark.parametrize("peer", [b"standin", 3, ["x"]])
def test_benchmark_peer_must_be_a_str(peer):
    with pytest.raises(TypeError, match="peer must be None or a str"):
        tessaryl.run_benchmark(peer)
