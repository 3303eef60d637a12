"""Query, sort and select results that select stored columns of one table are
held as that table's rows until used: read through getcol they give the rows
NumPy gives, a deep copy writes them straight into a new table that equals
the copy of the written result, and changes this process makes to the source
afterwards never reach them. Copies killed at random moments or stopped by a
full disk (RLIMIT_FSIZE) leave no table at the target, or the whole one."""

import os
import random
import resource
import shutil
import signal
import struct
import time

import numpy as np
import pytest

from tessaryl import tables

from corpus import CORPUS, copy_corpus
from test_crash_safety import read_all, reap, run_child
from test_taql_batches import check_rows, descending_order

NROW = 300

# Every storage family, scalars and fixed-shape arrays of numbers, complex
# values, booleans and texts.
LAYOUTS = {
    "SSM_SCALARS": {
        "I": ({"valueType": "int", "dataManagerType": "StandardStMan"}, np.int32, ()),
        "D": ({"valueType": "double", "dataManagerType": "StandardStMan"}, np.float64, ()),
        "B": ({"valueType": "boolean", "dataManagerType": "StandardStMan"}, bool, ()),
        "C": ({"valueType": "dcomplex", "dataManagerType": "StandardStMan"}, np.complex128, ()),
        "S": ({"valueType": "string", "dataManagerType": "StandardStMan"}, str, ()),
    },
    "SSM_ARRAYS": {
        "DIRECT": ({"valueType": "double", "shape": [3], "ndim": 1, "option": 5,
                    "dataManagerType": "StandardStMan"}, np.float64, (3,)),
        "INDIRECT": ({"valueType": "complex", "shape": [4, 2], "ndim": 2, "option": 4,
                      "dataManagerType": "StandardStMan"}, np.complex64, (4, 2)),
        "FLAGS": ({"valueType": "boolean", "shape": [5, 2], "ndim": 2, "option": 4,
                   "dataManagerType": "StandardStMan"}, bool, (5, 2)),
    },
    "ISM": {
        "II": ({"valueType": "int", "dataManagerType": "IncrementalStMan"}, np.int32, ()),
        "ID": ({"valueType": "double", "dataManagerType": "IncrementalStMan"}, np.float64, ()),
    },
    "TILED": {
        "SHAPE": ({"valueType": "complex", "shape": [8, 4], "ndim": 2, "option": 5,
                   "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T1"},
                  np.complex64, (8, 4)),
        "COLUMN": ({"valueType": "float", "shape": [4], "ndim": 1, "option": 5,
                    "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "T2"},
                   np.float32, (4,)),
        "TFLAG": ({"valueType": "boolean", "shape": [8, 4], "ndim": 2, "option": 5,
                   "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T3"},
                  bool, (8, 4)),
    },
}


def column_values(dtype, shape, seed, n=NROW):
    k = (np.arange(n * int(np.prod(shape, dtype=np.int64))) * 7 + seed) % 101
    if dtype is str:
        return np.array([f"v{x}" for x in k[:n]])
    if dtype is bool:
        v = k % 3 == 0
    else:
        v = k.astype(dtype)
        if np.issubdtype(dtype, np.complexfloating):
            v = v * (1 - 2j)
    return v.reshape((n,) + shape)


def make(path, layout, n=NROW):
    cols = LAYOUTS[layout]
    desc = {name: c[0] for name, c in cols.items()}
    desc["TIME"] = {"valueType": "double", "dataManagerType": "StandardStMan"}
    t = tables.table(path, desc, nrow=n)
    want = {}
    for seed, (name, (_, dtype, shape)) in enumerate(cols.items()):
        want[name] = column_values(dtype, shape, seed, n)
        t.putcol(name, want[name])
    want["TIME"] = (np.arange(n) // 7 * 10.0)[::-1].copy()   # ties of seven rows
    t.putcol("TIME", want["TIME"])
    t.putkeyword("ORIGIN", "test")
    t.flush()
    return t, want


SELECTIONS = {
    "every_other": (lambda t: t.query("ROWNR() % 2 == 0"),
                    lambda w: np.arange(NROW)[::2]),
    "sorted_desc": (lambda t: t.sort("TIME DESC"), lambda w: descending_order(w["TIME"])),
    "window": (lambda t: tables.taql("SELECT * FROM $1 WHERE ROWNR() != 5 ORDERBY TIME DESC "
                                     "LIMIT 100 OFFSET 20", [t]),
               lambda w: descending_order(w["TIME"])[descending_order(w["TIME"]) != 5][20:120]),
    "all": (lambda t: t.query("ROWNR() >= 0"), lambda w: np.arange(NROW)),
}


@pytest.fixture(params=["small", "default"])
def batches(request):
    before = tables._set_taql_batch_bytes(300 if request.param == "small" else 32 << 20)
    yield
    tables._set_taql_batch_bytes(before)


def table_files(path):
    return sorted(n for n in os.listdir(path) if not n.endswith(".lock"))


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("selection", sorted(SELECTIONS))
def test_results_read_and_copied_match_numpy(tmp_path, batches, layout, selection):
    t, want = make(str(tmp_path / "t"), layout)
    select, order_of = SELECTIONS[selection]
    order = order_of(want)
    names = list(want)

    # Copied without being read first: straight from the source.
    direct = select(t)
    assert direct.nrows() == len(order)
    copied = str(tmp_path / "direct")
    direct.copy(copied, deep=True)
    # Read first (the result is written as its own table), then copied.
    written = select(t)
    check_rows(written, want, order, names)
    copied_written = str(tmp_path / "written")
    written.copy(copied_written, deep=True)

    a, b = tables.table(copied), tables.table(copied_written)
    check_rows(a, want, order, names)
    assert a.colnames() == b.colnames()
    for name in names:
        assert a.getcoldesc(name) == b.getcoldesc(name), name
    assert a.getkeywords() == b.getkeywords() == {"ORIGIN": "test"}
    assert a.getdminfo() == b.getdminfo()
    assert table_files(copied) == table_files(copied_written)
    # The copy is read as the result after it was copied.
    check_rows(direct, want, order, names)


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_rows_too_large_for_one_pass_are_appended_a_batch_at_a_time(tmp_path, layout):
    """Rows larger than the batch and the one-pass limit go to a table
    grown a batch (here a row) at a time: the same cells and columns."""
    t, want = make(str(tmp_path / "t"), layout, 40)
    order = descending_order(want["TIME"])
    one_pass = str(tmp_path / "one_pass")
    t.sort("TIME DESC").copy(one_pass, deep=True)
    before = tables._set_taql_batch_bytes(1), tables._set_taql_whole_write_row_bytes(0)
    try:
        appended = str(tmp_path / "appended")
        t.sort("TIME DESC").copy(appended, deep=True)
    finally:
        tables._set_taql_batch_bytes(before[0])
        tables._set_taql_whole_write_row_bytes(before[1])
    a, b = tables.table(appended), tables.table(one_pass)
    check_rows(a, want, order, list(want))
    assert a.colnames() == b.colnames()
    for name in want:
        assert a.getcoldesc(name) == b.getcoldesc(name), name
    assert a.getkeywords() == b.getkeywords() == {"ORIGIN": "test"}


def test_column_subsets_and_names(tmp_path):
    t, want = make(str(tmp_path / "t"), "TILED")
    out = tables.taql("SELECT TIME AS T, SHAPE FROM $1 WHERE ROWNR() % 3 == 1 ORDERBY TIME", [t])
    order = np.flatnonzero(np.arange(NROW) % 3 == 1)
    order = order[np.argsort(want["TIME"][order], kind="stable")]
    target = str(tmp_path / "c")
    out.copy(target, deep=True)
    c = tables.table(target)
    assert c.colnames() == ["T", "SHAPE"]
    assert np.array_equal(c.getcol("T"), want["TIME"][order])
    assert np.array_equal(c.getcol("SHAPE"), want["SHAPE"][order])


def test_results_in_with_blocks_by_length_and_queried_again(tmp_path):
    t, want = make(str(tmp_path / "t"), "SSM_ARRAYS")
    target = str(tmp_path / "c")
    with t.query("ROWNR() < 100") as q:
        assert len(q) == q.nrows() == 100
        q.copy(target, deep=True)
    check_rows(tables.table(target), want, np.arange(100), ["INDIRECT", "FLAGS"])
    # A result of a result, the first one gone.
    inner = t.sort("TIME DESC").query("ROWNR() % 4 == 0")
    order = descending_order(want["TIME"])[::4]
    check_rows(inner, want, order, ["INDIRECT", "FLAGS", "DIRECT"])
    # Opened again by its name, as any table.
    again = tables.table(inner.name())
    check_rows(again, want, order, ["FLAGS"])


def test_source_changes_after_the_query_do_not_reach_the_result(tmp_path):
    path = str(tmp_path / "t")
    t, want = make(path, "TILED")
    t.close()
    t = tables.table(path, readonly=False)
    before_flush = t.query("ROWNR() % 2 == 0")
    # A putcol flushed by this process.
    t.putcol("SHAPE", np.zeros((NROW, 8, 4), np.complex64))
    t.flush()
    check_rows(before_flush, want, np.arange(NROW)[::2], ["SHAPE", "COLUMN"])
    # An UPDATE statement.
    after = dict(want, SHAPE=np.zeros((NROW, 8, 4), np.complex64))
    before_update = t.sort("TIME DESC")
    tables.taql("UPDATE $1 SET COLUMN = 7", [t])
    target = str(tmp_path / "c")
    before_update.copy(target, deep=True)
    check_rows(tables.table(target), after, descending_order(want["TIME"]), ["SHAPE", "COLUMN"])
    assert np.all(tables.table(path).getcol("COLUMN") == 7)


def test_copy_refusals_match_the_copy_of_a_written_table(tmp_path):
    t, _ = make(str(tmp_path / "t"), "SSM_SCALARS")
    occupied = tmp_path / "occupied"
    occupied.mkdir()
    (occupied / "x").write_text("x")
    for q in (t.query("I > 3"), t.query("I > 3")):
        with pytest.raises(RuntimeError, match="already exists"):
            q.copy(str(occupied), deep=True)
        q.name()   # the second round copies the written table
    # A missing parent is made, as for any copy.
    q = t.query("I > 3")
    q.copy(str(tmp_path / "a" / "b" / "c"), deep=True)
    assert tables.table(str(tmp_path / "a" / "b" / "c")).nrows() == q.nrows()


def big_endian_subtables():
    """Corpus tables whose data files are big-endian (flag 0 in table.dat)."""
    found = []
    for item in ["lofar_ndppp.ms"]:
        top = CORPUS / item
        if not top.is_dir():
            continue
        for sub in sorted(os.listdir(top)):
            dat = top / sub / "table.dat"
            if dat.is_file() and struct.unpack(">I", dat.read_bytes()[0x19:0x1d])[0] == 0:
                found.append(f"{item}/{sub}")
    return found or ["lofar_ndppp.ms/ANTENNA"]


@pytest.mark.parametrize("name", big_endian_subtables())
def test_big_endian_corpus_tables(tmp_path, name):
    path = copy_corpus(tmp_path, name)
    t = tables.table(path)
    n = t.nrows()
    order = np.arange(n)[::-1]
    out = t.query("ROWNR() >= 0 ORDERBY ROWNR() DESC")
    target = str(tmp_path / "c")
    out.copy(target, deep=True)
    c = tables.table(target)
    assert c.nrows() == n
    for name_ in t.colnames():
        try:
            src = t.getcol(name_)
        except RuntimeError:
            continue   # columns without cells are not compared
        got = c.getcol(name_)
        if isinstance(src, np.ndarray):
            assert np.array_equal(got, src[order]), name_
        else:
            for k, r in enumerate(order):
                a, b = c.getcell(name_, k), t.getcell(name_, r)
                assert (np.array_equal(a, b) if isinstance(b, np.ndarray) else a == b), name_


# --- Killed and stopped copies ------------------------------------------------

KILL_ROUNDS = max(8, int(os.environ.get("TESSARYL_KILL_ROUNDS", "300")) // 15)
BIG_ROWS = 4000


# How a child copies the table at `path` to `target`: the rows of a
# selection, or the whole table as files (a table's copy and tablecopy).
COPIES = {
    "selection": lambda path, target: tables.table(path).query(
        "ROWNR() % 2 == 0 ORDERBY TIME DESC").copy(target, deep=True),
    "table": lambda path, target: tables.table(path).copy(target, deep=True),
    "tablecopy": lambda path, target: tables.tablecopy(path, target),
}


def copy_in_child(path, target, limit=None, how="selection"):
    """Copies the table at `path` to `target` as COPIES[how] does in a forked
    child with small batches (files limited to `limit` bytes)."""

    def body(up, down):
        tables._set_taql_batch_bytes(8192)
        if limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        os.write(up, b"running\n")
        began = time.perf_counter()
        try:
            COPIES[how](path, target)
            os.write(up, f"done {time.perf_counter() - began}\n".encode())
        except RuntimeError as e:
            os.write(up, f"failed {str(e)[:200]!r}\n".encode().replace(b"error", b"err"))
        os.read(down, 1)
        return 0

    return run_child(body)


def copy_outcome(target, want, how="selection"):
    if not os.path.exists(target):
        return "none"
    c = tables.table(target)
    if how == "selection":
        evens = np.arange(BIG_ROWS)[::2]
        order = evens[descending_order(want["TIME"][evens])]
    else:
        order = np.arange(BIG_ROWS)
    check_rows(c, want, order, ["SHAPE", "COLUMN", "TFLAG"])
    c.close()
    return "new"


@pytest.mark.parametrize("how", sorted(COPIES))
def test_killed_copies_leave_no_table_or_the_whole_one(tmp_path, how):
    source = str(tmp_path / "source")
    t, want = make(source, "TILED", BIG_ROWS)
    t.close()
    rng = random.Random(5454)
    outcomes = {}
    window = None
    for round_ in range(KILL_ROUNDS + 1):
        target = str(tmp_path / f"c{round_}")
        pid, up, down = copy_in_child(source, target, how=how)
        assert os.read(up, 8) == b"running\n"
        if window is None:
            report = os.read(up, 64).split()
            assert report[0] == b"done", report
            window = 1.5 * float(report[1])
            os.write(down, b"x")
        else:
            time.sleep(rng.uniform(0, window))
            os.kill(pid, signal.SIGKILL)
        reap(pid, up, down)
        got = copy_outcome(target, want, how)
        assert round_ > 0 or got == "new"
        outcomes[got] = outcomes.get(got, 0) + 1
        shutil.rmtree(target, ignore_errors=True)
    print(outcomes)


@pytest.mark.parametrize("how", sorted(COPIES))
def test_full_disk_during_a_copy(tmp_path, how):
    source = str(tmp_path / "source")
    t, want = make(source, "TILED", BIG_ROWS)
    t.close()
    total = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))
    limits = sorted({int(x) for x in np.geomspace(1, total * 2, 10)})
    failed = 0
    for limit in limits:
        target = str(tmp_path / f"c{limit}")
        pid, up, down = copy_in_child(source, target, limit, how)
        assert os.read(up, 8) == b"running\n"
        first = os.read(up, 4096)
        if first.startswith(b"failed"):
            failed += 1
            # The selection of a table that another process (this one) has
            # open is read when it is made, into its scratch table, which
            # the full disk may stop first.
            assert b"cannot copy to" in first or b"File too large" in first, first
            assert not os.path.exists(target), limit
            assert not [n for n in os.listdir(tmp_path) if n.startswith(".")], limit
        else:
            assert first.startswith(b"done"), first
            assert copy_outcome(target, want, how) == "new"
        os.write(down, b"x")
        os.close(down)
        rest = read_all(up)
        _, status = os.waitpid(pid, 0)
        assert status == 0 and "error" not in rest, (limit, first, rest)
        shutil.rmtree(target, ignore_errors=True)
    assert 1 <= failed < len(limits)
