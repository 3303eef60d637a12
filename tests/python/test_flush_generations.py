"""Reads of one process while another thread of it flushes: a table opened
while a flush rebuilds a data manager, and a row read while a flush patches
cells in place, each see one whole generation of the table."""
import os
import threading

import numpy as np
import pytest

from tessaryl import tables

ROWS = 70  # three buckets of 32 rows
GROUP = {"dataManagerType": "StandardStMan", "dataManagerGroup": "G"}
# Every column of one manager; each cell is derived from the generation g and
# its row, so that a read pairing files or cells of two generations shows.
DESC = {
    "V": {"valueType": "double", "ndim": 2, **GROUP},
    "F": {"valueType": "int", "ndim": 1, "shape": [3], "option": 4, **GROUP},
    "S": {"valueType": "int", **GROUP},
}
# A string column makes every flush rebuild the manager's files whole.
REBUILT = {**DESC, "T": {"valueType": "string", **GROUP}}


def generation(g, names):
    rows = np.arange(ROWS)
    # Variable-shape cells change shape with g, so that the array file's
    # records move from one generation to the next.
    v = np.empty((ROWS, 1 + g % 3, 2))
    v[...] = (g + rows * 1e-3)[:, None, None]
    cols = {"V": v,
            "F": ((g * 1000 + rows)[:, None] * np.array([1, 2, 3])).astype(np.int32),
            "S": (g * 1000 + rows).astype(np.int32),
            "T": [f"generation {g} row {r}" + "." * (g % 7) for r in rows]}
    return {n: cols[n] for n in names}


def put_generation(t, g, names):
    for name, value in generation(g, names).items():
        t.putcol(name, value)


def check_row(row, cells, names):
    # The row's cells all belong to the generation its S cell names.
    g = (int(cells["S"]) - row) // 1000
    want = generation(g, names)
    for name in names:
        got, expect = cells[name], want[name][row]
        if name == "T":
            assert got == expect, (row, name, got, expect)
        else:
            np.testing.assert_array_equal(np.asarray(got), expect, err_msg=f"row {row} {name}")


def check_column(name, value, names):
    # One column read whole holds one generation.
    if name == "T":
        g = int(value[0].split()[1])
        assert list(value) == generation(g, names)["T"], name
        return
    value = np.asarray(value)
    g = int(value.flat[0]) // (1 if name == "V" else 1000)
    np.testing.assert_array_equal(value, generation(g, names)[name], err_msg=name)


def run_threads(targets, seconds=3):
    # Runs the targets until the time is up or one fails; the failures.
    stop = threading.Event()
    errors = []

    def guarded(body):
        def run():
            try:
                while not stop.is_set():
                    body()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
                stop.set()
        return run

    threads = [threading.Thread(target=guarded(t)) for t in targets]
    for t in threads:
        t.start()
    stop.wait(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    return errors


def test_tables_opened_while_flushes_rebuild_the_manager_see_one_generation(tmp_path):
    path = str(tmp_path / "t.tab")
    names = list(REBUILT)
    link = str(tmp_path / "link.tab")
    os.symlink(path, link)
    w = tables.table(path, REBUILT, nrow=ROWS)
    put_generation(w, 0, names)
    w.flush()
    g = [0]

    def writer():
        g[0] += 1
        put_generation(w, g[0], names)
        w.flush()

    def opener():
        # A handle opened now reads the files of one flush: its rows, read
        # under one hold, and each of its columns hold one generation. It is
        # opened through a symbolic link: a read-only open of the path the
        # writer opened would flush the writer's backing, part way through
        # putting a generation.
        t = tables.table(link, readonly=True)
        for row in (0, 33, ROWS - 1):
            check_row(row, t[row], names)
        for name in names:
            check_column(name, t.getcol(name), names)

    assert run_threads([writer, opener, opener]) == []
    w.flush()
    t = tables.table(path, readonly=True)
    for name in names:
        check_column(name, t.getcol(name), names)
    assert t.getcell("S", 0) == g[0] * 1000


def test_rows_read_while_flushes_patch_in_place_hold_one_generation(tmp_path):
    path = str(tmp_path / "t.tab")
    names = list(DESC)
    w = tables.table(path, DESC, nrow=ROWS)
    put_generation(w, 0, names)
    w.flush()
    readers = [tables.table(path, readonly=True) for _ in range(2)]
    g = [0]

    def writer():
        g[0] += 1
        put_generation(w, g[0], names)
        w.flush()

    def row_reader(t):
        def read():
            for row in (0, 31, 32, ROWS - 1):
                check_row(row, t[row], names)
        return read

    assert run_threads([writer] + [row_reader(t) for t in readers for _ in range(2)]) == []
    for t in readers:
        check_row(5, t[5], names)
        assert t[5]["S"] == g[0] * 1000 + 5
