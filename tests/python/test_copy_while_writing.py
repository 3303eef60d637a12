"""Copies of a table that another thread or process writes: every copy is one
committed state of the table (and of each subtable), and no copy fails.

The writer sets every cell of X and A to its round number i and flushes;
every fifth round it first adds a row or removes one, so the row count
follows from i. A copy holding more than one value, or a row count that
does not go with its value, took parts of two flushes. Opening a handle in
the writer's process flushes what the writer buffered, so such opens wait
for a whole round; the copies themselves run while the writer flushes."""

import itertools
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import traceback

import numpy as np
import pytest

from tessaryl import tables

NROW = 3000
SUB_ROWS = 40
SECONDS = 4.0


def rows_of_round(i, base=NROW):
    return base + (i // 5) % 2


# Taken by the writer for each round and by opens of the copier, which would
# otherwise flush half a round.
ROUND = threading.Lock()


def make_table(path, lockoptions="default"):
    t = tables.table(path, {"X": {"valueType": "double"},
                            "A": {"valueType": "float", "ndim": 1, "shape": [4]}},
                     nrow=NROW, lockoptions=lockoptions)
    t.putcol("X", np.zeros(NROW))
    t.putcol("A", np.zeros((NROW, 4), np.float32))
    sub = tables.table(os.path.join(path, "SUB"), {"Y": {"valueType": "int"}}, nrow=SUB_ROWS,
                       lockoptions=lockoptions)
    sub.putcol("Y", np.zeros(SUB_ROWS, np.int32))
    sub.close()
    t.putkeyword("SUB", "Table: " + os.path.join(path, "SUB"))
    t.close()


def write(path, stop, lockoptions="default"):
    """Writer rounds until stop() is true; returns the rounds made."""
    t = tables.table(path, readonly=False, lockoptions=lockoptions)
    sub = tables.table(os.path.join(path, "SUB"), readonly=False, lockoptions=lockoptions)
    i = 0
    while i < 5 or not stop():  # a few rounds in any case, however late it starts
        i += 1
        with ROUND:
            if i % 5 == 0:
                if (i // 5) % 2:
                    t.addrows(1)
                    sub.addrows(1)
                else:
                    t.removerows([t.nrows() - 1])
                    sub.removerows([sub.nrows() - 1])
            n = t.nrows()
            t.putcol("X", np.full(n, float(i)))
            t.putcol("A", np.full((n, 4), i, np.float32))
            t.flush()
            sub.putcol("Y", np.full(sub.nrows(), i, np.int32))
            sub.flush()
        time.sleep(0.001)  # lets a waiting open take ROUND
    t.close()
    sub.close()
    return i


WRITER_PROCESS = """
import os, sys
from test_copy_while_writing import write
print(write(sys.argv[1], lambda: os.path.exists(sys.argv[2])), flush=True)
"""


def check_copy(dst):
    """None when the copy at `dst` is one committed state, else what is wrong."""
    c = tables.table(dst, readonly=True, lockoptions="nolock")
    n, x, a = c.nrows(), c.getcol("X"), c.getcol("A")
    c.close()
    v = x[0] if len(x) else -1.0
    if not (len(x) == n and n == rows_of_round(int(v)) and np.all(x == v) and np.all(a == v)):
        return f"{n} rows, X {np.unique(x)[:4].tolist()}, A {np.unique(a)[:4].tolist()}"
    s = tables.table(os.path.join(dst, "SUB"), readonly=True, lockoptions="nolock")
    m, y = s.nrows(), s.getcol("Y")
    s.close()
    w = y[0] if len(y) else -1
    if not (len(y) == m and m == rows_of_round(int(w), SUB_ROWS) and np.all(y == w)):
        return f"SUB: {m} rows, Y {np.unique(y)[:4].tolist()}"
    return None


def copy_ways(path):
    """Every way of copying, each a call(dst)."""
    def method(**open_args):
        def call(dst, deep=False):
            with ROUND:
                t = tables.table(path, **open_args)
            try:
                t.copy(dst, deep=deep)
            finally:
                t.close()
        return call

    return {
        "tablecopy": lambda d: tables.tablecopy(path, d),
        "tablecopy deep": lambda d: tables.tablecopy(path, d, deep=True),
        "tablecopy valuecopy": lambda d: tables.tablecopy(path, d, valuecopy=True),
        "copy, read-only default": method(readonly=True),
        "copy deep, read-only user": lambda d: method(readonly=True, lockoptions="user")(
            d, deep=True),
        "copy, read-only autonoread": method(readonly=True, lockoptions="autonoread"),
        "copy, read-only nolock": method(readonly=True, lockoptions="nolock"),
        "copy deep, writable": lambda d: method(readonly=False)(d, deep=True),
    }


def copy_loop(path, work, stop, cycled, outcome):
    """Copies in every way, in turn, until `stop`; sets `cycled` once each
    way has been taken."""
    ways = copy_ways(path)
    for k, name in zip(itertools.count(), itertools.cycle(ways)):
        if stop.is_set():
            return
        dst = os.path.join(work, f"c{k}")
        try:
            ways[name](dst)
            bad = check_copy(dst)
        except Exception as e:  # noqa: BLE001 - counted, with the way of copying
            bad = f"{type(e).__name__}: {e}"
        outcome.append((name, bad))
        shutil.rmtree(dst, ignore_errors=True)
        if k + 1 == len(ways):
            cycled.set()


@pytest.mark.parametrize("writer", ["thread", "process", "thread, no table.lock"])
def test_every_copy_of_a_table_being_written_is_one_committed_state(tmp_path, writer):
    path = str(tmp_path / "t")
    lockoptions = "nolock" if "no table.lock" in writer else "default"
    make_table(path, lockoptions)
    work = tmp_path / "copies"
    work.mkdir()
    stop_file = tmp_path / "stop"
    outcome, stop, cycled = [], threading.Event(), threading.Event()
    copier = threading.Thread(target=copy_loop, args=(path, str(work), stop, cycled, outcome))
    failed = []

    def run_writer():
        try:
            if writer != "process":
                write(path, stop.is_set, lockoptions)
                return
            proc = subprocess.run([sys.executable, "-c", WRITER_PROCESS, path, str(stop_file)],
                                  capture_output=True, text=True, timeout=300,
                                  env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
            assert proc.returncode == 0, proc.stderr[-3000:]
        except BaseException:  # noqa: BLE001 - reported by the test
            failed.append(traceback.format_exc())

    w = threading.Thread(target=run_writer)
    w.start()
    copier.start()
    time.sleep(SECONDS)
    cycled.wait(120)
    stop.set()
    stop_file.touch()
    w.join(timeout=120)
    copier.join(timeout=120)
    assert not w.is_alive() and not copier.is_alive(), "a thread did not stop: a deadlock?"
    assert not failed, failed[0]
    assert cycled.is_set(), outcome
    bad = [f"{name}: {what}" for name, what in outcome if what is not None]
    assert not bad, f"{len(bad)} of {len(outcome)} copies not whole:\n" + "\n".join(bad[:10])


HOLD_WRITE_LOCK = """
import sys
from tessaryl import tables
t = tables.table(sys.argv[1], lockoptions="user")
t.lock()
t.putcol("X", t.getcol("X") + 1)
t.flush()
print("locked", flush=True)
sys.stdin.readline()
t.putcol("X", t.getcol("X") + 1)
t.close()
"""


def test_a_copy_waits_for_another_process_s_write_lock_but_not_for_its_own(tmp_path):
    path = str(tmp_path / "t")
    make_table(path)
    # Its own write lock: the copy goes on at once, as the table stands.
    t = tables.table(path, lockoptions="user")
    t.lock()
    t.putcol("X", np.full(NROW, 7.0))
    t.flush()
    t.copy(str(tmp_path / "own"))
    tables.tablecopy(path, str(tmp_path / "own deep"), deep=True)
    t.close()
    for name in ("own", "own deep"):
        assert tables.table(str(tmp_path / name)).getcol("X").tolist() == [7.0] * NROW
    # Another process's: the copy waits for it, with the interpreter lock
    # given up (this thread tells the holder to go on), then takes the state
    # the holder committed last.
    holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, path], text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert holder.stdout.readline().strip() == "locked", holder.stderr.read()
        failed = []

        def copy():
            try:
                tables.tablecopy(path, str(tmp_path / "waited"))
            except Exception:  # noqa: BLE001 - reported by the test
                failed.append(traceback.format_exc())

        copier = threading.Thread(target=copy)
        copier.start()
        copier.join(timeout=1.0)
        assert copier.is_alive() and not os.path.exists(tmp_path / "waited")
        holder.stdin.write("go\n")
        holder.stdin.flush()
        copier.join(timeout=60)
        assert not copier.is_alive() and not failed, failed
        assert holder.wait(timeout=60) == 0, holder.stderr.read()
    finally:
        holder.kill()
        holder.wait()
    assert tables.table(str(tmp_path / "waited")).getcol("X").tolist() == [9.0] * NROW


def test_a_copy_of_a_table_whose_writer_was_killed_is_the_former_or_the_new_table(tmp_path):
    # Writers killed at random moments of their flushes; each time the table
    # is copied before anything else opens it. A killed writer's journal is
    # rolled back, not copied: the copy and the table are then the same
    # generation, the one the writer acknowledged or the next.
    from test_crash_safety import (first_generation_seconds, generation_of, kill_a_writer,
                                   make_table)

    path = str(tmp_path / "t")
    make_table(path)
    rng = random.Random(67)
    window = 2.5 * first_generation_seconds(path)
    current = kills = hot = 0
    while kills < 40 or (hot == 0 and kills < 200):
        kills += 1
        acked = kill_a_writer(path, current, rng.uniform(0, window))
        hot += os.path.exists(os.path.join(path, "table.journal"))
        copy = str(tmp_path / f"copy{kills}")
        tables.tablecopy(path, copy)
        assert not os.path.exists(os.path.join(copy, "table.journal"))
        current = generation_of(copy)
        assert current in (acked, acked + 1) and generation_of(path) == current
        shutil.rmtree(copy)
    print(f"{hot} of {kills} kills left a journal")
    assert hot > 0, "no kill fell inside a flush"
