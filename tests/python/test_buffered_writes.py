"""Buffered writes past the table's memory budget: the cells move into an
unnamed spill file in the table's directory, from which the flush writes
them. Every handle of the process reads them at once, other processes at the
flush; the spill file never shows in the directory and goes with the flush,
the handle or the process. The budget is set small
(TESSARYL_WRITE_BUFFER_BYTES) so that small tables spill."""

import os
import signal
import time

import numpy as np
import pytest

from tessaryl import tables
from values import run_in_other_process

NROW = 600
BUDGET = 64 << 10

COLUMNS = {
    "TILED": ({"valueType": "complex", "shape": [8, 4], "ndim": 2, "option": 5,
               "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T"},
              np.complex64, (8, 4)),
    "DIRECT": ({"valueType": "double", "shape": [6, 3], "ndim": 2, "option": 5,
                "dataManagerType": "StandardStMan"}, np.float64, (6, 3)),
    "INDIRECT": ({"valueType": "float", "shape": [16, 4], "ndim": 2, "option": 4,
                  "dataManagerType": "StandardStMan"}, np.float32, (16, 4)),
    "SCALAR": ({"valueType": "double", "dataManagerType": "StandardStMan"}, np.float64, ()),
    "ISM": ({"valueType": "int", "dataManagerType": "IncrementalStMan"}, np.int32, ()),
}


def values(name, rows, seed):
    _, dtype, shape = COLUMNS[name]
    n = rows * int(np.prod(shape, dtype=np.int64))
    k = np.arange(n, dtype=np.int64) * 3 + seed
    v = (k % 997).astype(dtype)
    if np.issubdtype(dtype, np.complexfloating):
        v = v * (1 - 2j)
    return v.reshape((rows,) + shape)


def make_table(path):
    t = tables.table(path, {name: c[0] for name, c in COLUMNS.items()}, nrow=NROW)
    for name in COLUMNS:
        t.putcol(name, values(name, NROW, 0))
    t.flush()
    t.close()


def spill_files(path):
    """Spill files of this process in the table's directory: open files
    without a name there (O_TMPFILE, or a hidden name removed at once)."""
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        name = target[len(path) + 1:]
        if (target.startswith(path + "/") and target.endswith(" (deleted)")
                and (name.startswith("#") or "-buffer" in name)):
            out.append(target)
    return out


def no_spill_files_soon(path):
    """Whether the spill files are gone within a few seconds: large ones are
    released on a thread of their own."""
    for _ in range(100):
        if not spill_files(path):
            return True
        time.sleep(0.05)
    return False


def read_elsewhere(path):
    """Every column as a reader in another process finds it."""
    return run_in_other_process(
        f"t = tessaryl.tables.table({path!r}, readonly=True)\n"
        "result = {n: t.getcol(n) for n in t.colnames()}\n"
        "t.close()")


def assert_columns(got, expected):
    assert sorted(got) == sorted(expected)
    for name in expected:
        np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


# How the edits reach the table: chunks through putcol, cells one by one, a
# run then single cells over it, rows removed after spilled runs.
EDITS = {
    "chunks": [("col", a, 50, a) for a in range(0, NROW, 50)],
    "chunks over chunks": [("col", 10, 400, 1), ("col", 200, 300, 2), ("col", 0, 40, 3)],
    "cells": [("cell", r, r) for r in range(100, 260)],
    "run then cells": [("col", 0, NROW, 4)] + [("cell", r, 5) for r in range(7, NROW, 11)],
    "rows removed": [("col", 0, NROW, 6), ("remove", [3, 4, 5, 300, 590]), ("col", 100, 30, 7)],
}


def apply(t, expected, edit):
    if edit[0] == "col":
        _, start, n, seed = edit
        n = min(n, len(next(iter(expected.values()))) - start)
        for name in COLUMNS:
            v = values(name, n, seed)
            t.putcol(name, v, startrow=start, nrow=n)
            expected[name][start:start + n] = v
    elif edit[0] == "cell":
        _, row, seed = edit
        for name in COLUMNS:
            v = values(name, 1, seed)[0]
            t.putcell(name, row, v)
            expected[name][row] = v
    else:
        rows = edit[1]
        t.removerows(rows)
        for name in COLUMNS:
            expected[name] = np.delete(expected[name], rows, axis=0)


@pytest.mark.parametrize("edits", EDITS.values(), ids=EDITS.keys())
def test_spilled_writes_read_back_everywhere(tmp_path, monkeypatch, edits):
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(BUDGET))
    path = str(tmp_path / "t")
    make_table(path)
    listing = sorted(os.listdir(path))
    former = {name: values(name, NROW, 0) for name in COLUMNS}
    expected = {name: v.copy() for name, v in former.items()}
    t = tables.table(path, readonly=False)
    other = tables.table(path, readonly=False)  # shares the writable backing
    for edit in edits:
        apply(t, expected, edit)
    # The cells moved into a spill file, which has no name in the directory.
    assert spill_files(path) != []
    assert sorted(os.listdir(path)) == listing
    for h in (t, other):
        for name in COLUMNS:
            np.testing.assert_array_equal(h.getcol(name), expected[name], err_msg=name)
            np.testing.assert_array_equal(h.getcell(name, 5), expected[name][5], err_msg=name)
    assert_columns(read_elsewhere(path), former)
    t.flush()
    assert no_spill_files_soon(path)
    assert_columns(read_elsewhere(path), expected)
    for name in COLUMNS:
        np.testing.assert_array_equal(other.getcol(name), expected[name], err_msg=name)
    t.close()
    other.close()
    # Rows removed give new data files; nothing hidden is left.
    assert [n for n in os.listdir(path) if n.startswith(".")] == []


def test_a_budget_of_nothing_spills_every_write(tmp_path, monkeypatch):
    # Every write goes to the spill file, also a whole column, and the flush
    # takes them from there.
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", "0")
    path = str(tmp_path / "t")
    make_table(path)
    t = tables.table(path, readonly=False)
    expected = {name: values(name, NROW, 9) for name in COLUMNS}
    for name in COLUMNS:
        t.putcol(name, expected[name])
    assert spill_files(path) != []
    t.flush()
    assert no_spill_files_soon(path)
    t.close()
    t = tables.table(path, readonly=True)
    for name in COLUMNS:
        np.testing.assert_array_equal(t.getcol(name), expected[name], err_msg=name)
    t.close()


def test_dropping_the_handle_drops_the_spill_file(tmp_path, monkeypatch):
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(BUDGET))
    path = str(tmp_path / "t")
    make_table(path)
    t = tables.table(path, readonly=False)
    for a in range(0, NROW, 100):
        t.putcol("TILED", values("TILED", 100, 5), startrow=a, nrow=100)
    assert spill_files(path) != []
    t.close()  # flushes
    assert no_spill_files_soon(path)
    t = tables.table(path, readonly=True)
    np.testing.assert_array_equal(t.getcol("TILED"), np.concatenate([values("TILED", 100, 5)] * 6))
    t.close()


def test_a_writer_killed_while_buffering_leaves_the_former_table(tmp_path, monkeypatch):
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(BUDGET))
    path = str(tmp_path / "t")
    make_table(path)
    listing = sorted(os.listdir(path))
    up_r, up_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            t = tables.table(path, readonly=False)
            k = 0
            while True:
                t.putcol("TILED", values("TILED", 100, k), startrow=(k * 100) % NROW, nrow=100)
                if k == 20:
                    os.write(up_w, b"spilled\n" if spill_files(path) else b"in memory\n")
                k += 1
        finally:
            os._exit(3)
    os.close(up_w)
    assert os.read(up_r, 16) == b"spilled\n"
    time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(up_r)
    assert sorted(os.listdir(path)) == listing
    t = tables.table(path, readonly=False)
    for name in COLUMNS:
        np.testing.assert_array_equal(t.getcol(name), values(name, NROW, 0), err_msg=name)
    t.putcell("SCALAR", 0, -1.0)
    t.flush()
    t.close()
    assert sorted(os.listdir(path)) == listing
