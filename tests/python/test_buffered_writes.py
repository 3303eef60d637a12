"""Buffered writes past the table's memory budget: the cells move into an
unnamed spill file in the table's directory, from which the flush writes
them. Every handle of the process reads them at once, other processes at the
flush; the spill file never shows in the directory and goes with the flush,
the handle or the process. The budget is set small
(TESSARYL_WRITE_BUFFER_BYTES) so that small tables spill."""

import os
import resource
import shutil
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


# --- Columns written whole in chunks past the budget ---------------------------

# Columns whose cells lie back to back in one data file, chunks of 4 MiB
# each (the size from which a chunk goes to a file at once).
CHUNKED = {
    "tiled shape": ({"valueType": "complex", "shape": [64, 4], "ndim": 2, "option": 5,
                     "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T"},
                    np.complex64, (64, 4), 2048),
    "tiled column": ({"valueType": "float", "shape": [32, 4], "ndim": 2, "option": 5,
                      "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "T"},
                     np.float32, (32, 4), 8192),
    "direct": ({"valueType": "double", "shape": [16, 4], "ndim": 2, "option": 5,
                "dataManagerType": "StandardStMan"}, np.float64, (16, 4), 8192),
    "scalar": ({"valueType": "double", "dataManagerType": "StandardStMan"}, np.float64, (),
               1 << 19),
}
CHUNKS = 4


def chunked_values(name, rows, seed, dtype=None):
    _, column_dtype, shape, _ = CHUNKED[name]
    n = rows * int(np.prod(shape, dtype=np.int64))
    v = ((np.arange(n, dtype=np.int64) * 7 + seed) % 1009).astype(dtype or column_dtype)
    if np.issubdtype(v.dtype, np.complexfloating):
        v = v * (1 - 2j)
    return v.reshape((rows,) + shape)


def held_unnamed_inodes(path):
    """Inodes of the files without a name this process holds open in the
    table's directory (spill files and column images)."""
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith(path + "/#") and target.endswith(" (deleted)"):
                out.add(os.stat(f"/proc/self/fd/{fd}").st_ino)
        except OSError:
            continue
    return out


def data_file(path, name):
    """The data file holding the cells of column `name`."""
    t = tables.table(path, readonly=True)
    info = [dm for dm in t.getdminfo().values() if name in dm["COLUMNS"]][0]
    t.close()
    seq = info["SEQNR"]
    if info["TYPE"] == "StandardStMan":
        return os.path.join(path, f"table.f{seq}")
    files = sorted(n for n in os.listdir(path) if n.startswith(f"table.f{seq}_TSM"))
    return os.path.join(path, max(files, key=lambda n: os.path.getsize(os.path.join(path, n))))


# How the chunks come: in row order; last chunk first and converted from
# float64 (complex128 for a complex column); one chunk written twice.
ORDERS = {"in order": (range(CHUNKS), False), "backwards, converted": (range(CHUNKS)[::-1], True),
          "a chunk twice": ([0, 1, 2, 1, 3], False)}


@pytest.mark.parametrize("order", ORDERS, ids=ORDERS.keys())
@pytest.mark.parametrize("name", CHUNKED)
def test_every_row_in_chunks_past_the_budget(tmp_path, monkeypatch, name, order):
    # The chunks go into an image of the column's data file, which the flush
    # takes as the new data file; a chunk over rows written before goes to the
    # spill file, and the flush writes the cells from both.
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(1 << 20))
    desc, _, _, rows = CHUNKED[name]
    nrow = rows * CHUNKS
    path = str(tmp_path / "t")
    t = tables.table(path, {name: desc}, nrow=nrow)
    former = chunked_values(name, nrow, 0)
    t.putcol(name, former)
    t.close()
    listing = sorted(os.listdir(path))
    chunks, converted = ORDERS[order]
    t = tables.table(path, readonly=False)
    expected = former.copy()
    for k, c in enumerate(chunks):
        wide = np.complex128 if np.issubdtype(former.dtype, np.complexfloating) else np.float64
        v = chunked_values(name, rows, k + 1, wide if converted else None)
        t.putcol(name, v, startrow=c * rows, nrow=rows)
        expected[c * rows:(c + 1) * rows] = v
    assert sorted(os.listdir(path)) == listing
    held = held_unnamed_inodes(path)
    assert held != set()
    np.testing.assert_array_equal(t.getcol(name), expected)
    np.testing.assert_array_equal(read_elsewhere(path)[name], former)
    t.flush()
    if order != "a chunk twice":
        # The image is the data file now.
        assert os.stat(data_file(path, name)).st_ino in held
    assert sorted(os.listdir(path)) == listing
    assert no_spill_files_soon(path)
    np.testing.assert_array_equal(read_elsewhere(path)[name], expected)
    np.testing.assert_array_equal(t.getcol(name), expected)
    # Written again after the flush: into a new image, the table's data
    # file untouched until the next flush.
    again = chunked_values(name, nrow, 9)
    for c in range(CHUNKS):
        t.putcol(name, again[c * rows:(c + 1) * rows], startrow=c * rows, nrow=rows)
    np.testing.assert_array_equal(read_elsewhere(path)[name], expected)
    t.close()
    np.testing.assert_array_equal(read_elsewhere(path)[name], again)
    assert sorted(os.listdir(path)) == listing


def make_chunked(path, name):
    desc, _, _, rows = CHUNKED[name]
    t = tables.table(path, {name: desc}, nrow=rows * CHUNKS)
    t.putcol(name, chunked_values(name, rows * CHUNKS, 0))
    t.close()


def in_child(body):
    """Runs body(report) in a forked child; report(bytes) writes to the
    parent. Returns the pid and the parent's end of the pipe."""
    up_r, up_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            body(lambda b: os.write(up_w, b))
            code = 0
        finally:
            os._exit(code)
    os.close(up_w)
    return pid, up_r


@pytest.mark.parametrize("name", ["tiled shape", "direct"])
def test_a_writer_killed_while_writing_chunks_leaves_the_former_table(tmp_path, monkeypatch,
                                                                      name):
    # Killed while its chunks go into the column's image: nothing is left
    # beside the table, which holds its former cells.
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(1 << 20))
    path = str(tmp_path / "t")
    make_chunked(path, name)
    listing = sorted(os.listdir(path))
    rows = CHUNKED[name][3]

    def body(report):
        t = tables.table(path, readonly=False)
        for k in range(1_000_000):
            c = k % CHUNKS
            t.putcol(name, chunked_values(name, rows, k + 1), startrow=c * rows, nrow=rows)
            if k == CHUNKS:
                report(b"chunked\n")
            if c == CHUNKS - 1:
                t.flush()

    pid, up = in_child(body)
    assert os.read(up, 8) == b"chunked\n"
    time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(up)
    # A kill inside a flush may leave its journal and its staged and backup
    # files, named for the dead writer; the next writer rolls back and
    # sweeps them.
    left = sorted(set(os.listdir(path)) - set(listing))
    assert all(f == "table.journal" or
               any(f".tessaryl-{kind}-{pid}-" in f for kind in ("tmp", "backup", "new"))
               for f in left), left
    tables.table(path, readonly=False).close()
    assert sorted(os.listdir(path)) == listing
    got = read_elsewhere(path)[name]
    # The former table or one the child flushed, whole: its chunks all of
    # one round (the chunk c of round r written with seed r * CHUNKS + c + 1).
    if not np.array_equal(got, chunked_values(name, rows * CHUNKS, 0)):
        first = [s for s in range(1, 1009) if np.array_equal(got[:rows], chunked_values(name, rows, s))]
        assert len(first) == 1 and first[0] % CHUNKS == 1
        for c in range(CHUNKS):
            np.testing.assert_array_equal(got[c * rows:(c + 1) * rows],
                                          chunked_values(name, rows, first[0] + c))


def test_a_full_disk_while_writing_chunks_keeps_them_buffered(tmp_path, monkeypatch):
    # Chunks that the column's image cannot take (files limited below the
    # data file's size) stay buffered elsewhere; the flush fails under the
    # limit, leaving the former table, and succeeds once it is lifted.
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(1 << 20))
    name = "tiled shape"
    path = str(tmp_path / "t")
    make_chunked(path, name)
    rows = CHUNKED[name][3]
    limit = os.path.getsize(data_file(path, name)) // 2
    new = chunked_values(name, rows * CHUNKS, 5)

    def body(report):
        t = tables.table(path, readonly=False)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        for c in range(CHUNKS):
            t.putcol(name, new[c * rows:(c + 1) * rows], startrow=c * rows, nrow=rows)
        assert np.array_equal(t.getcol(name), new)
        try:
            t.flush()
            report(b"flushed\n")
            return
        except RuntimeError:
            pass
        former = run_in_other_process(
            f"t = tessaryl.tables.table({path!r}, readonly=True)\n"
            f"result = t.getcol({name!r})\n")
        report(b"former\n" if np.array_equal(former, chunked_values(name, rows * CHUNKS, 0))
               else b"neither\n")
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        t.flush()
        t.close()

    pid, up = in_child(body)
    said = os.read(up, 64)
    _, status = os.waitpid(pid, 0)
    os.close(up)
    assert said == b"former\n" and status == 0
    np.testing.assert_array_equal(read_elsewhere(path)[name], new)
    assert [n for n in os.listdir(path) if n.startswith(".")] == []


def test_converted_chunks_past_the_budget_into_the_spill_file(tmp_path, monkeypatch):
    # float64 chunks of 4 MiB and more for a float32 column whose cells are
    # not back to back in a file (array records): converted a piece at a time
    # into the spill file, read back at once and written by the flush.
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(1 << 20))
    path = str(tmp_path / "t")
    rows, nrow = 8192, 4 * 8192
    t = tables.table(path, {"C": {"valueType": "float", "shape": [32, 4], "ndim": 2,
                                  "option": 4, "dataManagerType": "StandardStMan"}}, nrow=nrow)
    t.putcol("C", np.zeros((nrow, 32, 4), np.float32))
    t.close()
    listing = sorted(os.listdir(path))
    t = tables.table(path, readonly=False)
    new = (np.arange(nrow * 128, dtype=np.float64) % 1013 + 0.25).reshape(nrow, 32, 4)
    for a in range(0, nrow, rows):
        t.putcol("C", new[a:a + rows], startrow=a, nrow=rows)
    assert spill_files(path) != []
    assert sorted(os.listdir(path)) == listing
    np.testing.assert_array_equal(t.getcol("C"), new.astype(np.float32))
    t.close()
    np.testing.assert_array_equal(read_elsewhere(path)["C"], new.astype(np.float32))


# --- Cells written one at a time, and slices, past the budget -----------------

# Columns without a fixed shape, of numbers and Bool, and scalars of a
# number and a string. A cell of row r holds a 16 x 4 array, but every 37th
# row (counted from the seed) an 8 x 4 one, which breaks the runs of cells.
VARIED = {
    "DATA": ({"valueType": "complex", "ndim": 2, "dataManagerType": "TiledShapeStMan",
              "dataManagerGroup": "V"}, np.complex64),
    "SSM": ({"valueType": "double", "ndim": 2, "dataManagerType": "StandardStMan"}, np.float64),
    "FLAG": ({"valueType": "boolean", "ndim": 2, "dataManagerType": "StandardStMan"}, np.bool_),
    "NAME": ({"valueType": "string", "dataManagerType": "StandardStMan"}, str),
    "W": ({"valueType": "float", "dataManagerType": "IncrementalStMan"}, np.float32),
}
VARIED_NROW = 240
BUDGETS = {"nothing": 0, "4 KiB": 4096, "1 GiB": 1 << 30}
SLICE = ([1, 1], [6, 2])  # blc, trc: inside the cells of both shapes
SLICED = (slice(1, 7), slice(1, 3))


def varied_cell(name, row, seed):
    dtype = VARIED[name][1]
    if dtype is str:
        return f"row {row} seed {seed}"
    k = (row * 31 + seed * 7) % 1013
    if VARIED[name][0].get("ndim") is None:
        return dtype(k)
    shape = (8, 4) if (row + seed) % 37 == 0 else (16, 4)
    v = np.arange(k, k + shape[0] * shape[1]).reshape(shape)
    if dtype == np.bool_:
        return (v % 3 == 0)
    return (v * (1 - 0.5j) if np.issubdtype(dtype, np.complexfloating) else v).astype(dtype)


def varied_table(path):
    t = tables.table(path, {name: c[0] for name, c in VARIED.items()}, nrow=VARIED_NROW)
    for name in VARIED:
        for row in range(VARIED_NROW):
            t.putcell(name, row, varied_cell(name, row, 0))
    t.close()


def varied_former():
    return {name: [varied_cell(name, r, 0) for r in range(VARIED_NROW)] for name in VARIED}


def put_cells(t, expected, rows, seed):
    for name in VARIED:
        for row in rows:
            v = varied_cell(name, row, seed)
            t.putcell(name, row, v)
            expected[name][row] = v


def put_slice(t, expected, seed):
    # Over every row of the array columns of numbers; the cells keep their
    # shapes, so a batch of rows may mix them.
    for name in ("DATA", "SSM"):
        value = np.stack([varied_cell(name, 1, seed)[SLICED] + row
                          for row in range(VARIED_NROW)])
        t.putcolslice(name, value, *SLICE)
        for row in range(VARIED_NROW):
            cell = np.array(expected[name][row])
            cell[SLICED] = value[row]
            expected[name][row] = cell


# How the cells come: every row in order, backwards, cells over cells
# (some over a run of cells already spilled), a slice over every row.
VARIED_EDITS = {
    "in order": lambda t, e: put_cells(t, e, range(VARIED_NROW), 1),
    "backwards": lambda t, e: put_cells(t, e, range(VARIED_NROW)[::-1], 2),
    "over each other": lambda t, e: (put_cells(t, e, range(VARIED_NROW), 3),
                                     put_cells(t, e, range(0, VARIED_NROW, 3), 4),
                                     put_cells(t, e, range(100, 200), 5)),
    "slice": lambda t, e: put_slice(t, e, 6),
    "cells then slice": lambda t, e: (put_cells(t, e, range(50, 150), 7), put_slice(t, e, 8)),
}


def assert_varied(cells_of, expected):
    for name in VARIED:
        got = cells_of(name)
        assert len(got) == len(expected[name])
        for row, (g, e) in enumerate(zip(got, expected[name])):
            if VARIED[name][1] is str:
                assert g == e, (name, row)
            else:
                np.testing.assert_array_equal(g, e, err_msg=f"{name} row {row}")
                assert np.ndim(e) == 0 or g.dtype == e.dtype, (name, row)


def cells_of(t):
    return lambda name: [t.getcell(name, r) for r in range(t.nrows())]


def varied_elsewhere(path):
    return run_in_other_process(
        f"t = tessaryl.tables.table({path!r}, readonly=True)\n"
        "result = {n: [t.getcell(n, r) for r in range(t.nrows())] for n in t.colnames()}\n"
        "t.close()")


def table_files(path):
    out = {}
    for name in sorted(os.listdir(path)):
        if name != "table.lock":
            with open(os.path.join(path, name), "rb") as f:
                out[name] = f.read()
    return out


@pytest.mark.parametrize("edit", VARIED_EDITS, ids=VARIED_EDITS.keys())
@pytest.mark.parametrize("budget", BUDGETS.values(), ids=BUDGETS.keys())
def test_cells_one_at_a_time_read_back_everywhere(tmp_path, monkeypatch, budget, edit):
    # What both handles read, before and after the flush, is what NumPy
    # finds; the files written are the same bytes whatever the budget.
    reference = str(tmp_path / "reference")
    varied_table(reference)
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(1 << 30))
    t = tables.table(reference, readonly=False)
    VARIED_EDITS[edit](t, varied_former())
    t.close()

    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(budget))
    path = str(tmp_path / "t")
    varied_table(path)
    listing = sorted(os.listdir(path))
    former = varied_former()
    expected = varied_former()
    t = tables.table(path, readonly=False)
    other = tables.table(path, readonly=False)  # shares the writable backing
    VARIED_EDITS[edit](t, expected)
    if budget < (1 << 20):
        assert spill_files(path) != []
    assert sorted(os.listdir(path)) == listing
    for h in (t, other):
        assert_varied(cells_of(h), expected)
    assert_varied(varied_elsewhere(path).__getitem__, former)
    other.flush()
    assert no_spill_files_soon(path)
    assert_varied(varied_elsewhere(path).__getitem__, expected)
    for h in (t, other):
        assert_varied(cells_of(h), expected)
    t.close()
    other.close()
    assert table_files(path) == table_files(reference)


# The killed writers and full disks of the crash tests, for cells written one
# at a time (and a slice) past a small budget and within a large one.
VARIED_ROUNDS = max(8, int(os.environ.get("TESSARYL_KILL_ROUNDS", "300")) // 25)


def varied_edit(t):
    put_cells(t, varied_former(), range(VARIED_NROW), 1)
    put_cells(t, varied_former(), range(0, VARIED_NROW, 3)[::-1], 2)
    put_slice(t, varied_former(), 3)


def varied_new():
    expected = varied_former()
    put_cells(_Sink(), expected, range(VARIED_NROW), 1)
    put_cells(_Sink(), expected, range(0, VARIED_NROW, 3)[::-1], 2)
    put_slice(_Sink(), expected, 3)
    return expected


class _Sink:
    """Takes the writes of put_cells and put_slice without a table."""

    def putcell(self, *args):
        pass

    def putcolslice(self, *args):
        pass


def varied_outcome(path, former, new):
    t = tables.table(path, readonly=True)
    got = {name: [t.getcell(name, r) for r in range(t.nrows())] for name in VARIED}
    t.close()
    for name, expected in (("former", former), ("new", new)):
        try:
            assert_varied(got.__getitem__, expected)
            return name
        except AssertionError:
            continue
    raise AssertionError("neither the former nor the new table")


@pytest.fixture(scope="module")
def varied_template(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("varied") / "t")
    varied_table(path)
    return path


@pytest.mark.parametrize("budget", [4096, 1 << 30], ids=["4 KiB", "1 GiB"])
def test_killed_flushes_of_cells_one_at_a_time_leave_the_former_or_the_new_table(
        tmp_path, monkeypatch, varied_template, budget):
    from test_crash_safety import kill_flushes

    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(budget))
    former, new = varied_former(), varied_new()
    outcomes = kill_flushes(tmp_path, lambda path: shutil.copytree(varied_template, path),
                            varied_edit, lambda path: varied_outcome(path, former, new),
                            lambda t: t.putcell("DATA", 3, varied_cell("DATA", 3, 9)),
                            VARIED_ROUNDS, 4242)
    assert outcomes["former"] + outcomes["new"] > VARIED_ROUNDS


@pytest.mark.parametrize("budget", [4096, 1 << 30], ids=["4 KiB", "1 GiB"])
def test_full_disk_while_flushing_cells_one_at_a_time_keeps_the_former_table(
        tmp_path, monkeypatch, varied_template, budget):
    from test_crash_safety import flush_under_file_size_limits

    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(budget))
    former, new = varied_former(), varied_new()
    flush_under_file_size_limits(tmp_path, varied_template, varied_edit,
                                 lambda path: varied_outcome(path, former, new))


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan"])
def test_many_single_cells_flushed_from_the_spill_file(tmp_path, monkeypatch, manager):
    # Cells written backwards stay single cells; past 16 MiB of them the
    # flush moves them into the spill file first. The files are those a
    # budget of nothing writes, and hold what NumPy holds.
    nrow = 18000
    desc = {"A": {"valueType": "double", "ndim": 2, "dataManagerType": manager,
                  "dataManagerGroup": "G"}}
    expected = (np.arange(nrow * 128, dtype=np.float64) % 10007).reshape(nrow, 16, 8)
    files = []
    for budget in (1 << 30, 0):
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(budget))
        path = str(tmp_path / f"t{budget}")
        t = tables.table(path, desc, nrow=nrow)
        t.putcol("A", np.zeros((nrow, 16, 8)))
        t.flush()
        for row in range(nrow - 1, -1, -1):
            t.putcell("A", row, expected[row])
        t.flush()
        np.testing.assert_array_equal(t.getcol("A"), expected)
        t.close()
        np.testing.assert_array_equal(read_elsewhere(path)["A"], expected)
        files.append(table_files(path))
    assert files[0] == files[1]


# The odd cell among them: another shape, which the slice fits; another
# number of axes, which refuses the call.
ODD_CELLS = {"other shape": (4, 512), "other axes": (2, 4, 1)}


@pytest.mark.parametrize("odd_shape", ODD_CELLS.values(), ids=ODD_CELLS.keys())
@pytest.mark.parametrize("budget", [0, 1 << 30], ids=["nothing", "1 GiB"])
def test_a_slice_meeting_an_odd_cell_puts_back_the_batches_it_stored(
        tmp_path, monkeypatch, budget, odd_shape):
    # The slice goes a batch of rows at a time while the cells share one
    # shape; the batch meeting the odd cell takes back the batches stored
    # before it (their former elements kept in a spill file), and the call
    # is done cell by cell instead, or refused, leaving every cell as it was.
    monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(budget))
    nrow, odd = 1500, 1300
    path = str(tmp_path / "t")
    t = tables.table(path, {"A": {"valueType": "float", "ndim": -1,
                                  "dataManagerType": "StandardStMan"}}, nrow=nrow)
    cells = [np.full(odd_shape if r == odd else (512, 4), r % 251, np.float32)
             for r in range(nrow)]
    for r, c in enumerate(cells):
        t.putcell("A", r, c)
    t.flush()
    other = tables.table(path, readonly=False)
    value = (np.arange(nrow * 3 * 2, dtype=np.float32) % 1009).reshape(nrow, 3, 2)
    if len(odd_shape) == 2:
        t.putcolslice("A", value, [1, 1], [3, 2])
        for c, v in zip(cells, value):
            c[1:4, 1:3] = v
    else:
        with pytest.raises(ValueError, match="axes"):
            t.putcolslice("A", value, [1, 1], [3, 2])
    for h in (t, other):
        for r in range(nrow):
            np.testing.assert_array_equal(h.getcell("A", r), cells[r], err_msg=f"row {r}")
    t.flush()
    t.close()
    for r in range(nrow):
        np.testing.assert_array_equal(other.getcell("A", r), cells[r], err_msg=f"row {r}")
    other.close()
