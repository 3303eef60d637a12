"""Scalar, Bool and small fixed-shape columns written in place beside a wide
direct array column in one StandardStMan (the layout of a MeasurementSet's
main table): rows added to a stored table, then filled through putcol and
putcell. What another process reads back must equal NumPy's arrays, and a
writer killed mid-flush must leave the former or the new values."""

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from tessaryl import tables

# 1003 rows: the last bucket is partly filled and the Bool bit strings of
# whole columns end inside a byte.
NROW = 1003
SSM = {"dataManagerType": "StandardStMan"}
DESC = {
    "UVW": {"valueType": "double", "shape": [3], "ndim": 1, "option": 5, **SSM},
    "FLAG": {"valueType": "boolean", "shape": [5, 3], "ndim": 2, "option": 5, **SSM},
    "FLAG_ROW": {"valueType": "boolean", **SSM},
    "ANTENNA1": {"valueType": "int", **SSM},
    "TIME": {"valueType": "double", **SSM},
    # 512 bytes a cell: 16 KiB of each bucket, written straight from its run.
    "DATA": {"valueType": "complex", "shape": [16, 4], "ndim": 2, "option": 5, **SSM},
}


def column(name, g, nrow=NROW):
    """Values of column `name` in generation `g`, as NumPy arrays."""
    rng = np.random.default_rng(1000 * g + sum(map(ord, name)))
    if name == "UVW":
        return rng.standard_normal((nrow, 3)) * 1000
    if name == "FLAG":
        return rng.random((nrow, 5, 3)) < 0.3
    if name == "FLAG_ROW":
        return rng.random(nrow) < 0.5
    if name == "ANTENNA1":
        return rng.integers(-1000, 1000, nrow).astype(np.int32)
    if name == "TIME":
        return 4.8e9 + g + np.arange(nrow, dtype=np.float64) / 8
    if name == "DATA":
        return (rng.standard_normal((nrow, 16, 4))
                + 1j * rng.standard_normal((nrow, 16, 4))).astype(np.complex64)
    raise KeyError(name)


def default_of(name, nrow=NROW):
    return np.zeros_like(column(name, 0, nrow))


def grown_table(path, nrow=NROW):
    """A stored table of one row, then grown in place to `nrow` rows."""
    t = tables.table(path, DESC, nrow=1)
    t.flush()
    t.addrows(nrow - 1)
    t.flush()
    return t


def put_columns(t, names, g, want, nrow=NROW):
    """Puts generation `g` of the columns `names` and notes it in `want`."""
    for name in names:
        want[name] = column(name, g, nrow)
        t.putcol(name, want[name])


def read_in_other_process(path, names):
    """The columns `names` of the table at `path`, read by a new process."""
    code = ("import sys, numpy as np\nfrom tessaryl import tables\n"
            "t = tables.table(sys.argv[1], readonly=True)\n"
            "np.savez(sys.stdout.buffer, **{n: t.getcol(n) for n in sys.argv[2:]})\n")
    out = subprocess.run([sys.executable, "-c", code, path, *names], capture_output=True,
                         check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    import io
    got = np.load(io.BytesIO(out.stdout))
    return {n: got[n] for n in names}


def assert_columns(path, want):
    got = read_in_other_process(path, list(want))
    for name, value in want.items():
        assert got[name].dtype == value.dtype, name
        np.testing.assert_array_equal(got[name], value, err_msg=name)


def test_rows_added_to_a_stored_table_are_holes_that_read_as_defaults(tmp_path):
    path = str(tmp_path / "t")
    grown_table(path, 20_000).close()
    data = os.path.join(path, "table.f0")
    # The new buckets (about 17 MB) hold defaults only: left unwritten.
    assert os.stat(data).st_blocks * 512 < os.path.getsize(data) // 4
    assert_columns(path, {name: default_of(name, 20_000) for name in DESC})


SMALL = ["UVW", "FLAG", "FLAG_ROW", "ANTENNA1", "TIME"]


@pytest.mark.parametrize("names", [SMALL, SMALL + ["DATA"], ["FLAG"], ["TIME", "DATA"]],
                         ids=["small columns", "all columns", "Bool array alone",
                              "scalar and wide"])
def test_whole_columns_into_added_rows(tmp_path, names):
    path = str(tmp_path / "t")
    t = grown_table(path)
    want = {name: default_of(name) for name in DESC}
    put_columns(t, names, 1, want)
    t.flush()
    t.close()
    assert_columns(path, want)


def test_partial_overwrites_and_single_cells_over_runs(tmp_path):
    path = str(tmp_path / "t")
    t = grown_table(path)
    want = {name: column(name, 1) for name in DESC}
    for name, value in want.items():
        t.putcol(name, value)
    t.flush()
    # Runs starting and ending inside buckets and Bool bytes, single cells
    # put over them and beside them, all in one flush.
    for k, name in enumerate(DESC):
        start, count = 13 + 7 * k, 517 + 3 * k
        part = column(name, 2)[:count]
        t.putcol(name, part, startrow=start, nrow=count)
        want[name][start:start + count] = part
        for row in (0, start, start + 40, start + count - 1, NROW - 1):
            value = column(name, 3)[row]
            t.putcell(name, row, value)
            want[name][row] = value
    t.flush()
    t.close()
    assert_columns(path, want)


def test_bool_cells_from_any_nonzero_byte_and_any_memory_order(tmp_path):
    path = str(tmp_path / "t")
    t = grown_table(path)
    raw = np.random.default_rng(3).integers(0, 4, (NROW, 5, 3), dtype=np.uint8) * 85
    flags = raw.view(np.bool_)  # bytes 0, 85, 170 and 255
    rows = np.random.default_rng(4).integers(0, 3, NROW, dtype=np.uint8).view(np.bool_)
    t.putcol("FLAG", flags)
    t.putcol("FLAG_ROW", rows)
    t.flush()
    want = {"FLAG": raw != 0, "FLAG_ROW": rows.view(np.uint8) != 0}
    assert_columns(path, want)
    # A Fortran-ordered array and a strided one take the element-wise path.
    fortran = np.asfortranarray(column("FLAG", 5))
    t.putcol("FLAG", fortran)
    t.putcol("FLAG_ROW", column("FLAG_ROW", 5, 2 * NROW)[::2])
    t.flush()
    t.close()
    assert_columns(path, {"FLAG": column("FLAG", 5),
                          "FLAG_ROW": column("FLAG_ROW", 5, 2 * NROW)[::2]})


# 40,000 rows hold 20 MB of DATA: the flush writes them in several batches
# of buckets, and a run of the wide column alone fills whole buckets that a
# batch boundary cuts.
BIG = 40_000


@pytest.mark.parametrize("case", ["wide column over stored values", "all into holes",
                                  "ranges across batches", "wide column alone"])
def test_flushes_of_several_batches(tmp_path, case):
    path = str(tmp_path / "t")
    names = ["DATA"] if case == "wide column alone" else list(DESC)
    if case == "wide column alone":
        t = tables.table(path, {"DATA": DESC["DATA"]}, nrow=BIG)
        t.flush()
    else:
        t = grown_table(path, BIG)
    want = {name: default_of(name, BIG) for name in names}
    if case != "all into holes":
        put_columns(t, names, 1, want, BIG)
        t.flush()
    if case == "wide column over stored values":
        # The other columns' parts of each bucket are read back, not zeroed.
        put_columns(t, ["DATA"], 2, want, BIG)
    elif case == "all into holes":
        put_columns(t, names, 2, want, BIG)
    else:
        for k, name in enumerate(names):
            start, count = 9_000 + 11 * k, 21_000 + 5 * k
            part = column(name, 2, BIG)[:count]
            t.putcol(name, part, startrow=start, nrow=count)
            want[name][start:start + count] = part
    t.flush()
    t.close()
    assert_columns(path, want)


# --- Killed writers -----------------------------------------------------------------

KILL_ROUNDS = int(os.environ.get("TESSARYL_KILL_ROUNDS", "300")) // 10


def write_generation(t, g):
    for name in DESC:
        t.putcol(name, column(name, g))
    t.putkeyword("generation", g)


def generation_of(path):
    t = tables.table(path, readonly=True)
    try:
        g = t.getkeyword("generation")
        for name in DESC:
            want = column(name, g) if g > 0 else default_of(name)
            np.testing.assert_array_equal(t.getcol(name), want, err_msg=f"{name} g{g}")
        return g
    finally:
        t.close()


def test_killed_fills_leave_the_former_or_the_new_values(tmp_path):
    path = str(tmp_path / "t")
    t = grown_table(path)
    t.putkeyword("generation", 0)
    t.flush()
    start = time.perf_counter()
    write_generation(t, 1)
    t.flush()
    window = 2.5 * (time.perf_counter() - start)
    t.close()
    rng = random.Random(99)
    current = 1
    for _ in range(KILL_ROUNDS):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                os.close(r)
                child = tables.table(path, readonly=False)
                os.write(w, b"r")
                g = current
                while True:
                    g += 1
                    write_generation(child, g)
                    child.flush()
                    os.write(w, b"g")
            finally:
                os._exit(code)
        os.close(w)
        assert os.read(r, 1) == b"r"
        time.sleep(rng.uniform(0, window))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        acked = current + len(b"".join(iter(lambda: os.read(r, 4096), b"")))
        os.close(r)
        current = generation_of(path)
        assert current in (acked, acked + 1), (acked, current)
    # The next writer takes over what the last killed one left.
    t = tables.table(path, readonly=False)
    write_generation(t, current + 1)
    t.flush()
    t.close()
    assert generation_of(path) == current + 1
    assert not any(n.startswith(".") or n == "table.journal" for n in os.listdir(path))
