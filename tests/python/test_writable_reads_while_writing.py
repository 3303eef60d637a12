"""Reads through a handle kept open while another process flushes the table in
place: each read gives the table as it stood after one flush of the writer
(with this process's own writes over it), never parts of two flushes, and
never fails because the writer flushed. That holds for writable handles
(`tables.table(path)`) as for read-only ones.

The writer keeps the row count, so each flush patches the data files in
place: it sets every row of its columns to its round number i and flushes.
A read that holds two values took parts of two flushes."""

import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from tessaryl import tables
from corpus import copy_corpus
from test_statements_while_writing import read_loop, run_crosswise

NROW = 3000
SECONDS = 3.0
CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
HANDLES = {"writable": {}, "read-only": {"readonly": True}}


def make_table(path):
    t = tables.table(path, {"X": {"valueType": "double"}, "Y": {"valueType": "double"},
                            "A": {"valueType": "float", "ndim": 1, "shape": [4]}}, nrow=NROW)
    t.putcol("X", np.zeros(NROW))
    t.putcol("Y", np.zeros(NROW))
    t.putcol("A", np.zeros((NROW, 4), np.float32))
    t.close()


# Sets every row of the given columns to its round number i and flushes, with
# no pause, until the stop file exists; never adds or removes a row. Makes the
# ready file after its third flush and prints the rounds it made.
WRITER = textwrap.dedent("""
    import os, sys
    import numpy as np
    from tessaryl import tables
    path, ready, stop, columns = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    t = tables.table(path)
    shapes = {c: t.getcol(c) for c in columns}
    i = 0
    while i < 3 or not os.path.exists(stop):
        i += 1
        for c in columns:
            t.putcol(c, np.full_like(shapes[c], i))
        t.flush()
        if i == 3:
            open(ready, "w").close()
    t.close()
    print(i, flush=True)
""")


class Writer:
    """The writer process over `path`, started on entry once it has flushed a
    few rounds; on exit it is told to stop and must have ended cleanly."""

    def __init__(self, path, columns, work):
        self.args = [path, os.path.join(work, "ready"), os.path.join(work, "stop"), *columns]

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", WRITER, *self.args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=CHILD_ENV)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.args[1]):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                pytest.fail(f"the writer did not start: {self.proc.communicate()[1][-3000:]}")
            time.sleep(0.01)
        return self

    def __exit__(self, kind, *_):
        open(self.args[2], "w").close()
        try:
            _, err = self.proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            err = None
        finally:
            self.proc.kill()
            self.proc.wait()
        if kind is None:
            assert err is not None, "the writer did not stop: a deadlock?"
            assert self.proc.returncode == 0, err[-3000:]


def one_value(**arrays):
    """None when all of `arrays` hold one value, else what they hold."""
    if len(np.unique(np.concatenate([np.ravel(a) for a in arrays.values()]))) == 1:
        return None
    return ", ".join(f"{k} {np.unique(a)[:4].tolist()}" for k, a in arrays.items())


def handle_reads(h, work, writable):
    """Each way of reading through handle `h`, as a call(k)."""
    def result(r):
        x, a = r.getcol("X"), r.getcol("A")
        return one_value(X=x, A=a) or (None if len(x) == NROW else f"{len(x)} rows")

    def copy_of_query(k):
        dst = os.path.join(work, f"copy{k}")
        h.query("X >= 0").copy(dst, deep=True)
        c = tables.table(dst, readonly=True, lockoptions="nolock")
        bad = result(c)
        c.close()
        tables.tabledelete(dst)
        return bad

    def own_writes(k):
        # Y of row 0 stays this handle's own, unflushed, while a read takes in
        # the writer's newer flushes; then a read after the handle's flush.
        h.putcell("Y", 0, float(k))
        bad = one_value(X=h.getcol("X"))
        if h.getcell("Y", 0) != k:
            bad = f"own Y {h.getcell('Y', 0)} instead of {k}"
        h.flush()
        # Each call reads one flush, a later call never an older one.
        x, a = h.getcol("X"), h.getcol("A")
        return (bad or one_value(X=x) or one_value(A=a) or
                (None if a.flat[0] >= x[0] else f"A of round {a.flat[0]} after X of {x[0]}"))

    checks = {
        "getcol X": lambda k: one_value(X=h.getcol("X")),
        "getcol A": lambda k: one_value(A=h.getcol("A")),
        "getcolslice A": lambda k: one_value(A=h.getcolslice("A", [1], [2])),
        "SELECT * FROM $1": lambda k: result(tables.taql("SELECT * FROM $1", tables=[h])),
        "query": lambda k: result(h.query("X >= 0")),
        "sort": lambda k: result(h.sort("X")),
        "deep copy of a query": copy_of_query,
    }
    if writable:
        checks["own write of Y, flushed"] = own_writes
    return checks


@pytest.mark.parametrize("handle", HANDLES)
def test_every_read_through_a_kept_handle_is_one_flush_of_another_process(tmp_path, handle):
    path = str(tmp_path / "t")
    make_table(path)
    with Writer(path, ["X", "A"], str(tmp_path)):
        h = tables.table(path, **HANDLES[handle])
        try:
            bad, reads = read_loop(handle_reads(h, str(tmp_path), handle == "writable"),
                                   SECONDS)
        finally:
            h.close()  # an open handle's read lock would keep the writer waiting
    assert not bad, f"{len(bad)} of {reads} reads not one flush:\n" + "\n".join(bad[:8])


@pytest.mark.parametrize("handle", HANDLES)
def test_reads_of_a_measurement_set_another_process_flushes(tmp_path, handle):
    # DATA_DESC_ID is in a StandardStMan, WEIGHT (float [4]) in a
    # TiledShapeStMan: a statement reading both must find one flush in each.
    ms = copy_corpus(tmp_path, "vla_tdem0003.ms")
    t = tables.table(ms, readonly=True)
    nrow = t.nrows()
    t.close()

    def both(k):
        r = tables.taql("SELECT DATA_DESC_ID, WEIGHT FROM $1", tables=[h])
        return one_value(DATA_DESC_ID=r.getcol("DATA_DESC_ID"), WEIGHT=r.getcol("WEIGHT"))

    with Writer(ms, ["DATA_DESC_ID", "WEIGHT"], str(tmp_path)):
        h = tables.table(ms, **HANDLES[handle])
        try:
            bad, reads = read_loop({
                "getcol": lambda k: one_value(DATA_DESC_ID=h.getcol("DATA_DESC_ID")),
                "SELECT FROM $1": both}, SECONDS)
            rows = h.nrows()
        finally:
            h.close()
    assert not bad, f"{len(bad)} of {reads} reads not one flush:\n" + "\n".join(bad[:8])
    assert rows == nrow


# Writes its own table (X and Y, every row, flushed) and, between its flushes,
# reads X of the other's table through a writable handle it keeps open.
CROSS = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    from tessaryl import tables
    mine, other, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    w, r = tables.table(mine), tables.table(other)
    n = w.nrows()
    end = time.monotonic() + seconds
    i, bad = 0, []
    while time.monotonic() < end:
        i += 1
        w.putcol("X", np.full(n, float(i)))
        w.putcol("Y", np.full(n, float(i)))
        w.flush()
        try:
            x = r.getcol("X")
            if len(np.unique(x)) != 1:
                bad.append(f"X {np.unique(x)[:4].tolist()}")
        except Exception as e:
            bad.append(f"{type(e).__name__}: {e}")
    w.close()
    r.close()
    print(json.dumps({"rounds": i, "bad": bad[:5], "nbad": len(bad)}), flush=True)
""")


def test_two_processes_writing_their_own_table_and_reading_the_other_s(tmp_path):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    make_table(a)
    make_table(b)
    for out in run_crosswise(CROSS, a, b, 5):
        got = json.loads(out.strip().splitlines()[-1])
        assert got["nbad"] == 0, got
