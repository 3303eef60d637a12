"""Rewriting stored columns. A flush that writes every row of the columns a
data manager stores writes its data files anew beside the old ones and
renames them into place; one that writes some rows patches the files in
place through the journal. Either way the files hold what the same values
written in place would give, byte for byte, and every handle of the process
reads the new values."""

import os
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables

NROW = 300
CELL = (6, 4)

LAYOUTS = {
    "ssm direct": {"C": {"valueType": "complex", "shape": list(CELL), "ndim": 2, "option": 5,
                         "dataManagerType": "StandardStMan"}},
    "ssm indirect": {"C": {"valueType": "float", "shape": list(CELL), "ndim": 2, "option": 4,
                           "dataManagerType": "StandardStMan"}},
    "ssm variable": {"C": {"valueType": "double", "ndim": 2,
                           "dataManagerType": "StandardStMan"}},
    "ssm scalars": {"C": {"valueType": "double", "dataManagerType": "StandardStMan"},
                    "D": {"valueType": "int", "dataManagerType": "StandardStMan"}},
    "ssm bool": {"C": {"valueType": "boolean", "shape": [5], "ndim": 1, "option": 5,
                       "dataManagerType": "StandardStMan"}},
    "tiled column": {"C": {"valueType": "complex", "shape": list(CELL), "ndim": 2, "option": 5,
                           "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"}},
    "tiled shape": {"C": {"valueType": "float", "shape": list(CELL), "ndim": 2,
                          "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TS"}},
    "tiled bool": {"C": {"valueType": "boolean", "shape": [3, 5], "ndim": 2, "option": 5,
                         "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TB"}},
}


def values(desc, seed):
    rng = np.random.default_rng(seed)
    vt, shape = desc["valueType"], tuple(desc.get("shape", CELL)) if desc.get("ndim") else ()
    n = (NROW,) + shape
    if vt == "boolean":
        return rng.random(n) < 0.5
    if vt == "int":
        return rng.integers(-1000, 1000, n).astype(np.int32)
    if vt == "complex":
        return (rng.normal(size=n) + 1j * rng.normal(size=n)).astype(np.complex64)
    return rng.normal(size=n).astype(np.float32 if vt == "float" else np.float64)


def data_files(path):
    out = {}
    for name in sorted(os.listdir(path)):
        if name.startswith("table.f"):
            p = os.path.join(path, name)
            with open(p, "rb") as f:
                out[name] = (os.stat(p).st_ino, f.read())
    return out


def put_all(t, desc, seed, rows=None):
    for name, d in desc.items():
        v = values(d, seed)
        if rows is None:
            t.putcol(name, v)
        else:
            t.putcol(name, v[rows[0]:rows[1]], startrow=rows[0], nrow=rows[1] - rows[0])


def read_in_child(path):
    code = ("import sys, pickle, tessaryl\n"
            "t = tessaryl.tables.table(sys.argv[1], readonly=True)\n"
            "sys.stdout.buffer.write(pickle.dumps({c: t.getcol(c) for c in t.colnames()}))\n")
    import pickle
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, check=True)
    return pickle.loads(done.stdout)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_whole_rewrites_replace_the_files_with_what_in_place_writes_give(tmp_path, layout):
    desc = LAYOUTS[layout]
    path = str(tmp_path / "t")
    t = tables.table(path, desc, nrow=NROW)
    put_all(t, desc, 1)
    t.flush()
    first = data_files(path)
    ro = tables.table(path, readonly=True)

    put_all(t, desc, 2)
    t.flush()
    second = data_files(path)
    # Files of every column written anew; none left beside them.
    replaced = [n for n in first if n in second and first[n][0] != second[n][0]]
    assert replaced, layout
    assert not [n for n in os.listdir(path) if n.startswith(".") or n == "table.journal"]
    for name, d in desc.items():
        want = values(d, 2)
        np.testing.assert_array_equal(t.getcol(name), want)
        np.testing.assert_array_equal(ro.getcol(name), want)
    got = read_in_child(path)
    for name, d in desc.items():
        np.testing.assert_array_equal(got[name], values(d, 2))

    # The first values again: the files are byte for byte the first ones.
    put_all(t, desc, 1)
    t.flush()
    third = data_files(path)
    assert {n: b for n, (_, b) in third.items()} == {n: b for n, (_, b) in first.items()}

    # A row range is patched in place: the same files, changed there alone.
    put_all(t, desc, 3, rows=(100, 200))
    t.flush()
    fourth = data_files(path)
    assert {n: i for n, (i, _) in fourth.items()} == {n: i for n, (i, _) in third.items()}
    for name, d in desc.items():
        want = values(d, 1)
        want[100:200] = values(d, 3)[100:200]
        np.testing.assert_array_equal(ro.getcol(name), want)
    t.close()
    ro.close()


def test_a_manager_with_a_column_left_alone_is_patched_in_place(tmp_path):
    desc = {"C": LAYOUTS["ssm direct"]["C"], "D": {"valueType": "int",
                                                   "dataManagerType": "StandardStMan"}}
    path = str(tmp_path / "t")
    t = tables.table(path, desc, nrow=NROW)
    put_all(t, desc, 1)
    t.flush()
    before = data_files(path)
    t.putcol("C", values(desc["C"], 2))
    t.flush()
    after = data_files(path)
    assert {n: i for n, (i, _) in after.items()} == {n: i for n, (i, _) in before.items()}
    np.testing.assert_array_equal(t.getcol("C"), values(desc["C"], 2))
    np.testing.assert_array_equal(t.getcol("D"), values(desc["D"], 1))
    t.close()


# Columns of 4 MiB and more written whole are laid out beside the data file
# as it holds them at putcol, and the flush takes that file.
BIG = {
    "ssm direct": ({"valueType": "complex", "shape": [8], "ndim": 1, "option": 5,
                    "dataManagerType": "StandardStMan"}, 70_000),
    "ssm scalar": ({"valueType": "double", "dataManagerType": "StandardStMan"}, 600_000),
    "tiled column": ({"valueType": "float", "shape": [16], "ndim": 1, "option": 5,
                      "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"}, 70_000),
    "tiled shape": ({"valueType": "double", "shape": [8], "ndim": 1,
                     "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TS"}, 70_000),
}


def big_values(desc, nrow, seed):
    rng = np.random.default_rng(seed)
    shape = (nrow,) + tuple(desc.get("shape", ()))
    v = rng.normal(size=shape)
    if desc["valueType"] == "complex":
        return (v + 1j * rng.normal(size=shape)).astype(np.complex64)
    return v.astype(np.float32 if desc["valueType"] == "float" else np.float64)


@pytest.mark.parametrize("layout", BIG)
def test_large_whole_writes_give_the_files_of_writes_in_place(tmp_path, layout):
    desc, nrow = BIG[layout]
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    ta = tables.table(a, {"C": desc}, nrow=nrow)
    tb = tables.table(b, {"C": desc}, nrow=nrow)
    for t in (ta, tb):
        t.putcol("C", big_values(desc, nrow, 1))
        t.flush()
    ro = tables.table(a, readonly=True)
    new = big_values(desc, nrow, 2)
    # Whole (taken in place beside the file) and in two halves (patched).
    ta.putcol("C", new)
    assert spilled(a)
    half = nrow // 2
    tb.putcol("C", new[:half], startrow=0, nrow=half)
    tb.putcol("C", new[half:], startrow=half, nrow=nrow - half)
    ta.flush()
    tb.flush()
    assert {n: v for n, (_, v) in data_files(a).items()} == \
        {n: v for n, (_, v) in data_files(b).items()}
    assert not [n for n in os.listdir(a) if n.startswith(".") or n == "table.journal"]
    np.testing.assert_array_equal(ta.getcol("C"), new)
    np.testing.assert_array_equal(ro.getcol("C"), new)
    np.testing.assert_array_equal(read_in_child(a)["C"], new)
    # Cells written after the whole column win over it.
    ta.putcol("C", big_values(desc, nrow, 3))
    ta.putcell("C", 5, new[5])
    ta.flush()
    want = big_values(desc, nrow, 3)
    want[5] = new[5]
    np.testing.assert_array_equal(read_in_child(a)["C"], want)
    for t in (ta, tb, ro):
        t.close()
    assert not [n for n in os.listdir(a) if n.startswith(".")]


def test_a_large_whole_write_survives_a_full_disk_and_killed_writers(tmp_path):
    import resource
    import signal
    import time
    desc, nrow = BIG["tiled column"]
    path = str(tmp_path / "t")
    t = tables.table(path, {"C": desc}, nrow=nrow)
    t.putcol("C", big_values(desc, nrow, 0))
    t.putkeyword("g", 0)
    t.flush()
    t.close()

    def check(gens):
        r = tables.table(path, readonly=True)
        g = r.getkeyword("g")
        assert g in gens
        np.testing.assert_array_equal(r.getcol("C"), big_values(desc, nrow, g))
        r.close()
        return g

    # A full disk: the flush fails, the table is the former one, and the
    # same handle's next flush writes the new one.
    code = ("import sys, resource, signal, numpy as np, tessaryl\n"
            "sys.path.insert(0, sys.argv[2])\n"
            "from test_rewrites import BIG, big_values\n"
            "desc, nrow = BIG['tiled column']\n"
            "t = tessaryl.tables.table(sys.argv[1], readonly=False)\n"
            "t.putcol('C', big_values(desc, nrow, 1)); t.putkeyword('g', 1)\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))\n"
            "try:\n    t.flush(); print('flushed')\nexcept RuntimeError:\n    print('failed')\n"
            "sys.stdout.flush(); sys.stdin.readline()\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))\n"
            "t.flush(); t.close(); print('done')\n")
    here = os.path.dirname(__file__)
    p = subprocess.Popen([sys.executable, "-c", code, path, here], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "failed"
    assert check({0}) == 0
    p.stdin.write("\n")
    p.stdin.flush()
    assert p.stdout.readline().strip() == "done"
    p.wait()
    assert check({1}) == 1

    # Writers killed at random moments of whole rewrites.
    code = ("import sys, numpy as np, tessaryl\n"
            "sys.path.insert(0, sys.argv[2])\n"
            "from test_rewrites import BIG, big_values\n"
            "desc, nrow = BIG['tiled column']\n"
            "t = tessaryl.tables.table(sys.argv[1], readonly=False)\n"
            "g = t.getkeyword('g')\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    g = g % 3 + 1\n"
            "    t.putcol('C', big_values(desc, nrow, g)); t.putkeyword('g', g); t.flush()\n")
    rng = np.random.default_rng(7)
    for _ in range(8):
        p = subprocess.Popen([sys.executable, "-c", code, path, here], stdout=subprocess.PIPE)
        assert p.stdout.readline().strip() == b"ready"
        time.sleep(rng.uniform(0, 0.3))
        p.send_signal(signal.SIGKILL)
        p.wait()
        check({1, 2, 3})
    t = tables.table(path, readonly=False)
    t.putcol("C", big_values(desc, nrow, 2))
    t.putkeyword("g", 2)
    t.flush()
    t.close()
    assert check({2}) == 2
    assert not [n for n in os.listdir(path) if n.startswith(".") or n == "table.journal"]


def test_a_table_removed_right_after_rewrites_of_large_files(tmp_path):
    # Replaced data files of 16 MiB and more are freed off the flush; their
    # names must be gone when the flush returns, or removing the directory
    # meets files that vanish under it.
    import shutil
    desc = {"valueType": "double", "shape": [64], "ndim": 1, "option": 5,
            "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"}
    nrow = 40_000  # 20 MB
    for k in range(3):
        path = str(tmp_path / f"t{k}")
        t = tables.table(path, {"C": desc}, nrow=nrow)
        for seed in range(3):
            t.putcol("C", big_values(desc, nrow, seed))
            t.flush()
        t.close()
        assert not [n for n in os.listdir(path) if n.startswith(".")]
        shutil.rmtree(path)


def test_a_child_forked_after_rewrites_in_place_rewrites_in_place(tmp_path):
    # The journal saves long ranges on threads the process keeps from flush
    # to flush; a child made by fork() has none of them and starts its own.
    import time
    desc = {"C": {"valueType": "double", "dataManagerType": "StandardStMan"}}
    nrow, half = 2_000_000, 1_000_000  # ranges of 8 MB, saved ahead
    path = str(tmp_path / "t")
    t = tables.table(path, desc, nrow=nrow)
    t.putcol("C", np.zeros(nrow))
    t.flush()
    t.putcol("C", np.ones(half), startrow=0, nrow=half)
    t.flush()
    t.close()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            c = tables.table(path, readonly=False)
            c.putcol("C", np.full(half, 2.0), startrow=half, nrow=half)
            c.flush()
            c.close()
            code = 0
        finally:
            os._exit(code)
    deadline = time.monotonic() + 120
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child's flush never ended")
        time.sleep(0.05)
    got = read_in_child(path)["C"]
    np.testing.assert_array_equal(got, np.repeat([1.0, 2.0], half))


# A table made with its rows holds holes or default records of zeros, which a
# flush fills in place (the journal notes them without copying); files
# written since, by any process, are written anew like any other.

def inodes(path):
    return {n: i for n, (i, _) in data_files(path).items()}


def spilled(path):
    """Whether this process holds a whole-column write laid out beside the
    table's data files: a file without a name in the table's directory (or,
    where the file system makes none, under a hidden "spill" name)."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(path + "/#") and target.endswith(" (deleted)"):
            return True
    return any("spill" in n for n in os.listdir(path))


WRITE_WHOLE = ("import os, sys, numpy as np, tessaryl\n"
               "sys.path.insert(0, sys.argv[2])\n"
               "from test_rewrites import BIG, big_values, spilled\n"
               "desc, nrow = BIG[sys.argv[3]]\n"
               "t = tessaryl.tables.table(sys.argv[1], readonly=False)\n"
               "t.putcol('C', big_values(desc, nrow, int(sys.argv[4])))\n"
               "print(spilled(sys.argv[1]))\n"
               "t.flush(); t.close()\n")


def write_whole_in_child(path, layout, seed):
    """Whether the child's whole-column write was laid out beside the file."""
    done = subprocess.run([sys.executable, "-c", WRITE_WHOLE, path, os.path.dirname(__file__),
                           layout, str(seed)], capture_output=True, text=True, check=True)
    return done.stdout.strip() == "True"


@pytest.mark.parametrize("layout,nrow,grown", [
    ("ssm direct", None, False), ("tiled column", None, False), ("ssm scalar", None, False),
    ("ssm scalar", 300, False), ("ssm scalar", None, True), ("tiled shape", None, True)])
def test_a_table_made_with_its_rows_is_filled_in_place(tmp_path, layout, nrow, grown):
    # Made with its rows, or without and given them by addrows in the flush
    # that fills them.
    desc, nrow = BIG[layout][0], nrow or BIG[layout][1]
    path = str(tmp_path / "t")
    tables.table(path, {"C": desc}, nrow=0 if grown else nrow).close()

    def cell_files():
        # Growing a tiled column writes its header file anew.
        return {n: i for n, i in inodes(path).items() if "_TSM" in n or "tiled" not in layout}

    made = cell_files()
    t = tables.table(path, readonly=False)
    value = big_values(desc, nrow, 1)
    if grown:
        t.addrows(nrow)
    t.putcol("C", value)
    assert not spilled(path)
    t.flush()
    assert cell_files() == made
    np.testing.assert_array_equal(read_in_child(path)["C"], value)
    # Written now: the next whole write goes beside the file.
    t.putcol("C", big_values(desc, nrow, 2))
    t.flush()
    assert cell_files() != made
    t.close()


@pytest.mark.parametrize("layout", ["ssm direct", "tiled column"])
def test_a_written_table_reopened_elsewhere_is_written_anew_where_it_holds_zeros(tmp_path,
                                                                                 layout):
    desc, nrow = BIG[layout]
    path = str(tmp_path / "t")
    t = tables.table(path, {"C": desc}, nrow=nrow)
    t.putcol("C", np.zeros_like(big_values(desc, nrow, 1)))
    t.flush()
    t.close()
    written = inodes(path)
    # Zeros, as the table held when it was made; but written.
    assert write_whole_in_child(path, layout, 2)
    assert inodes(path) != written
    np.testing.assert_array_equal(read_in_child(path)["C"], big_values(desc, nrow, 2))


@pytest.mark.parametrize("layout", ["ssm direct", "tiled column"])
def test_a_table_made_here_and_written_elsewhere_is_written_anew(tmp_path, layout):
    desc, nrow = BIG[layout]
    path = str(tmp_path / "t")
    tables.table(path, {"C": desc}, nrow=nrow).close()
    # Another process writes a few rows in place.
    code = ("import sys, numpy as np, tessaryl\n"
            "t = tessaryl.tables.table(sys.argv[1], readonly=False)\n"
            "c = t.getcol('C', 0, 10)\n"
            "t.putcol('C', c + 1, 0, 10); t.flush(); t.close()\n")
    subprocess.run([sys.executable, "-c", code, path], check=True)
    written = inodes(path)
    t = tables.table(path, readonly=False)
    value = big_values(desc, nrow, 3)
    t.putcol("C", value)
    assert spilled(path)
    t.flush()
    assert inodes(path) != written
    t.close()
    np.testing.assert_array_equal(read_in_child(path)["C"], value)


@pytest.mark.parametrize("layout", ["ssm direct", "tiled shape"])
def test_rewrites_leave_no_descriptor_open(tmp_path, layout):
    # The journal, the files laid out at putcol and the files they replace
    # are closed off the flush, on threads of their own.
    import time
    desc, nrow = BIG[layout]
    t = tables.table(str(tmp_path / "t"), {"C": desc}, nrow=nrow)
    t.putcol("C", big_values(desc, nrow, 0))
    t.flush()

    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    before = open_fds()
    for seed in range(1, 7):
        t.putcol("C", big_values(desc, nrow, seed))
        t.flush()
    deadline = time.monotonic() + 10
    while open_fds() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert open_fds() <= before
    t.close()


def spill_files(path):
    """The spill files this process holds open (unnamed, beside the table or
    in the temporary directory)."""
    fd_dir = "/proc/self/fd"
    out = []
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if "(deleted)" in target:
            out.append(target)
    return out


GENERAL_EDITS = ["written", "spilled", "removed and grown"]


@pytest.mark.parametrize("edits", GENERAL_EDITS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_the_general_rewrite_keeps_stored_written_and_spilled_cells(tmp_path, monkeypatch,
                                                                     layout, edits):
    # A column retyped in the same flush changes the layout, which only the
    # whole rewrite takes: every manager is written anew from the stored
    # rows (through the removals), the buffered cells (held or spilled) and
    # defaults for new rows.
    if edits == "spilled":
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", "4096")
    path = str(tmp_path / "t")
    desc = dict(LAYOUTS[layout])
    desc["K"] = {"valueType": "int", "dataManagerType": "StandardStMan"}
    desc["X"] = {"valueType": "float", "dataManagerType": "IncrementalStMan"}
    t = tables.table(path, desc, nrow=NROW)
    expected = {name: values(d, i) for i, (name, d) in enumerate(sorted(desc.items()))}
    for name, v in expected.items():
        t.putcol(name, v)
    t.close()

    before = set(data_files(path))
    t = tables.table(path, readonly=False)
    written = {name: values(desc[name], 10 + i) for i, name in enumerate(sorted(LAYOUTS[layout]))}
    for name, v in written.items():
        t.putcol(name, v[50:250], startrow=50, nrow=200)
        t.putcell(name, 7, v[7])
        expected[name][50:250] = v[50:250]
        expected[name][7] = v[7]
    if edits == "spilled":
        assert spill_files(path) != []
    added = 0
    if edits == "removed and grown":
        gone = np.arange(0, NROW, 3)
        t.removerows(gone)
        for name in expected:
            expected[name] = np.delete(expected[name], gone, axis=0)
        if "shape" in desc["C"] or "D" in desc:
            added = 11
            t.addrows(added)
    t.removecols(["X"])
    t.addcols(tables.makescacoldesc("X", 0.0, valuetype="double"))
    t.flush()
    t.close()
    # Every manager was written anew, under new file names.
    assert not before & set(data_files(path))

    t = tables.table(path)
    kept = len(expected["K"])
    assert t.nrows() == kept + added
    assert t.getcoldesc("X")["valueType"] == "double"
    np.testing.assert_array_equal(t.getcol("X"), np.zeros(kept + added))
    for name in ["K"] + sorted(LAYOUTS[layout]):
        got = t.getcol(name)
        np.testing.assert_array_equal(got[:kept], expected[name], err_msg=name)
        # Rows added hold the column's default: zeros of the cell's shape.
        assert not np.any(got[kept:]), name
    t.close()


# Columns without a fixed shape, as a real MeasurementSet's DATA: every
# written cell of one shape, some never written; more rows than one batch.
# (An empty shape keeps a TiledShapeStMan; none at all gives the column to
# the StandardStMan.)
VARIABLE = {
    "tiled shape variable": {"valueType": "complex", "ndim": 2, "shape": [],
                             "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TS"},
    "tiled shape variable bool": {"valueType": "boolean", "ndim": 2, "shape": [],
                                  "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TB"},
    "ssm variable complex": {"valueType": "complex", "ndim": 2,
                             "dataManagerType": "StandardStMan"},
    "ssm variable bool": {"valueType": "boolean", "ndim": 2, "dataManagerType": "StandardStMan"},
}
VARIABLE_NROW = 9000
VARIABLE_EDITS = ["retyped", "removed, written and retyped", "grown, written and retyped",
                  "mixed shapes and retyped"]


def variable_cells(desc, n, seed, shape=CELL):
    rng = np.random.default_rng(seed)
    size = (n,) + tuple(shape)
    if desc["valueType"] == "boolean":
        return rng.random(size) < 0.5
    return (rng.normal(size=size) + 1j * rng.normal(size=size)).astype(np.complex64)


@pytest.mark.parametrize("edits", VARIABLE_EDITS)
@pytest.mark.parametrize("layout", VARIABLE)
def test_the_general_rewrite_keeps_cells_of_columns_without_a_fixed_shape(tmp_path, layout,
                                                                          edits):
    # Batches whose cells share one shape are written flat, the others
    # (another shape, cells never written) through values: either way the
    # cells read back as written.
    path = str(tmp_path / "t")
    desc = {"DATA": VARIABLE[layout], "K": {"valueType": "int"},
            "X": {"valueType": "float", "dataManagerType": "IncrementalStMan"}}
    t = tables.table(path, desc, nrow=VARIABLE_NROW)
    manager = [m["TYPE"] for m in t.getdminfo().values() if "DATA" in m["COLUMNS"]]
    assert manager == [VARIABLE[layout]["dataManagerType"]]
    written = 8000  # rows from here on hold no array
    data = variable_cells(desc["DATA"], written, 1)
    t.putcol("DATA", data, startrow=0, nrow=written)
    t.putcol("K", np.arange(VARIABLE_NROW, dtype=np.int32))
    t.close()
    expected = [data[r] for r in range(written)] + [None] * (VARIABLE_NROW - written)

    t = tables.table(path, readonly=False)
    if edits == "removed, written and retyped":
        gone = np.arange(0, VARIABLE_NROW, 3)
        t.removerows(gone)
        expected = [c for r, c in enumerate(expected) if r % 3 != 0]
        cell = variable_cells(desc["DATA"], 1, 2)[0]
        t.putcell("DATA", 7, cell)
        expected[7] = cell
        other = variable_cells(desc["DATA"], 1, 3, (2, 4))[0]
        t.putcell("DATA", 4500, other)
        expected[4500] = other
    elif edits == "grown, written and retyped":
        t.addrows(1000)
        new = variable_cells(desc["DATA"], 800, 4)
        t.putcol("DATA", new, startrow=VARIABLE_NROW, nrow=800)
        expected += [new[k] for k in range(800)] + [None] * 200
    elif edits == "mixed shapes and retyped":
        other = variable_cells(desc["DATA"], 100, 5, (3, 4))
        for k in range(100):
            t.putcell("DATA", 5000 + 7 * k, other[k])
            expected[5000 + 7 * k] = other[k]
    t.removecols(["X"])
    t.addcols(tables.makescacoldesc("X", 0.0, valuetype="double"))
    t.flush()
    t.close()

    t = tables.table(path)
    assert t.nrows() == len(expected)
    assert t.getcoldesc("X")["valueType"] == "double"
    for r, want in enumerate(expected):
        if want is None:
            with pytest.raises(RuntimeError, match=f"row {r} of column DATA holds no array"):
                t.getcell("DATA", r)
        else:
            np.testing.assert_array_equal(t.getcell("DATA", r), want, err_msg=str(r))
    t.close()


REAL_MEASUREMENT_SETS = ["lofar_ndppp.ms", "lwasv_adp.ms", "mwa_birli.ms",
                         "mwa_cotter_autos.ms", "vla_tdem0003.ms"]


@pytest.mark.parametrize("name", REAL_MEASUREMENT_SETS)
def test_the_general_rewrite_of_real_measurement_sets_keeps_their_cells(tmp_path, name):
    # Some declare DATA and FLAG without a fixed shape (in a TiledShapeStMan
    # or a StandardStMan), others with one; a retyped column with rows
    # removed writes every manager anew.
    from corpus import copy_corpus
    from test_real_table_edits import _same, _snapshot

    path = copy_corpus(tmp_path, name)
    t = tables.table(path, readonly=False, ack=False)
    n = t.nrows()
    kept = [r for r in range(n) if r % 3 != 1]
    before = _snapshot(t, kept)
    del before["EXPOSURE"]
    t.removerows([r for r in range(n) if r % 3 == 1])
    t.removecols(["EXPOSURE"])
    t.addcols(tables.makescacoldesc("EXPOSURE", 0, valuetype="float"))
    t.flush()
    t.close()

    t = tables.table(path, ack=False)
    assert t.nrows() == len(kept)
    np.testing.assert_array_equal(t.getcol("EXPOSURE"), np.zeros(len(kept), np.float32))
    after = _snapshot(t, range(len(kept)))
    for col, cells in before.items():
        for i, (x, y) in enumerate(zip(cells, after[col])):
            assert _same(x, y), f"column {col}, row {i}: {x!r} became {y!r}"
    t.close()
