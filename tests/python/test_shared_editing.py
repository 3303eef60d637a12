"""Processes and threads sharing a table while one of them edits it: opens and
reads never fail, a read under an explicit read lock (or within one call)
sees one generation whole, two handles opened for writing lock like read-only
ones, and the writer gets on while others read."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tessaryl

tables = tessaryl.tables

NCHAN = 16
NROW = 2000
SECONDS = 2.5


def make_table(path, nrow=NROW):
    t = tables.table(path, {
        "I": {"valueType": "int"},
        "D": {"valueType": "float", "ndim": 1, "shape": [NCHAN], "option": 4,
              "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledD"},
    }, nrow=nrow)
    ids = np.arange(nrow, dtype=np.int32)
    t.putcol("I", ids)
    t.putcol("D", np.repeat(ids.astype(np.float32)[:, None], NCHAN, axis=1))
    t.close()


# Every row keeps D[r, :] == I[r]; ids are unique per row and per round.
COMMON = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import tessaryl
    tables = tessaryl.tables
    NCHAN = %d

    def cells(ids):
        return np.repeat(ids.astype(np.float32)[:, None], NCHAN, axis=1)

    def grow(t, ids):
        n = t.nrows()
        t.addrows(len(ids))
        t.putcol("I", ids, startrow=n, nrow=len(ids))
        t.putcol("D", cells(ids), startrow=n, nrow=len(ids))
        t.flush()

    def write_rounds(path, kind, stop, seed):
        rng = np.random.default_rng(seed)
        next_id = [10_000_000 * seed]
        def ids(n):
            out = np.arange(next_id[0], next_id[0] + n, dtype=np.int32)
            next_id[0] += n
            return out
        t = tables.table(path)
        rounds = 0
        while not stop.is_set():
            if kind == "structural":
                n = t.nrows()
                # At most half the rows: a fast writer would empty the table.
                t.removerows(sorted(rng.choice(n, min(50, n // 2), replace=False).tolist()))
                t.flush()
                t.addcols(tables.makescacoldesc("X", 0))
                t.flush()
                t.removecols("X")
                t.flush()
            else:
                new = ids(t.nrows())
                t.putcol("I", new)
                t.putcol("D", cells(new))
                t.flush()
            grow(t, ids(40))
            rounds += 1
        t.close()
        return rounds

    def whole(i, d):
        return len(i) == len(d) and bool(np.all(d == i.astype(np.float32)[:, None]))

    def read_rounds(path, mode, readonly, options, stop):
        counts = {"reads": 0, "failed": 0, "mixed": 0, "errors": []}
        kept = None
        while not stop.is_set():
            try:
                if mode.startswith("kept"):
                    if kept is None:
                        kept = tables.table(path, readonly=readonly, lockoptions=options)
                    t = kept
                else:
                    t = tables.table(path, readonly=readonly, lockoptions=options)
                if mode.endswith("lock"):
                    t.lock(write=False)
                i, d = t.getcol("I"), t.getcol("D")
                if mode.endswith("lock"):
                    t.unlock()
                if not mode.startswith("kept"):
                    t.close()
                counts["reads"] += 1
                if not whole(i, d):
                    counts["mixed"] += 1
            except Exception as e:
                counts["failed"] += 1
                if len(counts["errors"]) < 3:
                    counts["errors"].append(f"{type(e).__name__}: {e}")
        return counts
""") % NCHAN


def spawn(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", COMMON + textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def result(proc):
    out, err = proc.communicate(timeout=120)
    lines = out.strip().splitlines()
    # Everything the child said, for a failure seen only under load.
    assert proc.returncode == 0 and lines, (proc.returncode, out, err)
    return json.loads(lines[-1])


def reader(path, mode, readonly, options=None):
    return spawn(f"""
        stop = threading.Event()
        print("ready", flush=True)
        threading.Timer({SECONDS}, stop.set).start()
        print(json.dumps(read_rounds({path!r}, {mode!r}, {readonly!r}, {options!r}, stop)))
    """)


# (mode, readonly, lock options): reopening and long-lived handles, in both
# open modes, with and without explicit read locks. The long-lived read-only
# handle without an explicit lock keeps the automatic read lock; with
# interval 0 it looks for a waiting writer at every read.
READERS = [
    ("reopen-lock", True, None),
    ("reopen-lock", False, None),
    ("kept-lock", True, None),
    ("kept-lock", False, None),
    ("reopen", True, None),
    ("reopen", False, None),
    ("kept", True, {"interval": 0}),
    ("kept", False, None),
]


@pytest.mark.parametrize("kind", ["structural", "rewrite"])
def test_processes_read_while_another_edits(tmp_path, kind):
    path = str(tmp_path / "t")
    make_table(path)
    readers = [(mode, reader(path, mode, readonly, options))
               for mode, readonly, options in READERS]
    for _, r in readers:
        assert r.stdout.readline().strip() == "ready", r.stderr.read()
    writer = spawn(f"""
        stop = threading.Event()
        threading.Timer({SECONDS}, stop.set).start()
        print(json.dumps({{"rounds": write_rounds({path!r}, {kind!r}, stop, 1)}}))
    """)
    rounds = result(writer)["rounds"]
    for (mode, readonly, _), (_, r) in zip(READERS, readers):
        got = result(r)
        case = f"{mode} readonly={readonly}"
        assert got["failed"] == 0, (case, got["errors"])
        assert got["reads"] > 0, case
        if mode.endswith("lock"):
            assert got["mixed"] == 0, case
    # Smoke-level: the writer got on at all (its pace is measured by
    # bench/concurrency_bench.py).
    assert rounds >= 1
    t = tables.table(path, readonly=True)
    i, d = t.getcol("I"), t.getcol("D")
    assert len(np.unique(i)) == len(i) and np.all(d == i.astype(np.float32)[:, None])


def test_two_writable_handles_take_and_give_back_read_locks(tmp_path):
    # lock(write=False) ... unlock() on handles opened for writing, in two
    # processes at once and without any writer: none of them may fail.
    path = str(tmp_path / "t")
    make_table(path, 100)
    code = f"""
        deadline = time.monotonic() + {SECONDS}
        done = failed = 0
        errors = []
        while time.monotonic() < deadline:
            try:
                t = tables.table({path!r})
                t.lock(write=False)
                t.getcol("I")
                t.unlock()
                t.close()
                done += 1
            except Exception as e:
                failed += 1
                errors = errors[:2] + [repr(e)]
        print(json.dumps({{"done": done, "failed": failed, "errors": errors}}))
    """
    procs = [spawn(code) for _ in range(2)]
    for p in procs:
        got = result(p)
        assert got["failed"] == 0, got["errors"]
        assert got["done"] > 0


def test_a_writer_gets_on_while_readers_lock_in_a_loop(tmp_path):
    # Readers that take and give back read locks back to back leave a gap
    # for a waiting writer.
    path = str(tmp_path / "t")
    make_table(path)
    readers = [reader(path, "kept-lock", k % 2 == 0) for k in range(4)]
    for r in readers:
        assert r.stdout.readline().strip() == "ready", r.stderr.read()
    writer = spawn(f"""
        t = tables.table({path!r})
        start = time.monotonic()
        rounds = 0
        while time.monotonic() - start < {SECONDS} - 0.5:
            t.putcol("I", t.getcol("I"))
            t.flush()
            rounds += 1
        print(json.dumps({{"rounds": rounds}}))
    """)
    assert result(writer)["rounds"] >= 1
    for r in readers:
        got = result(r)
        assert got["failed"] == 0 and got["mixed"] == 0, got["errors"]


def test_threads_read_one_generation_per_call_while_one_edits(tmp_path):
    path = str(tmp_path / "t")
    make_table(path)
    ns = {}
    exec(COMMON, ns)
    stop = threading.Event()
    errors = []
    counts = {"reads": 0, "split": 0}
    kept_ro = tables.table(path, readonly=True)
    kept_rw = tables.table(path)

    def read(handle_of):
        while not stop.is_set():
            try:
                h = handle_of()
                i = h.getcol("I")
                d = h.getcol("D")
                s = h.getcolslice("D", [0], [NCHAN - 1])
                v = h.getvarcol("I")
                counts["reads"] += 1
                # Each call sees one generation whole: every row of D one
                # value, and as many cells as the table had then.
                for arr in (d, s):
                    if len(arr) and not np.all(arr == arr[:, :1]):
                        counts["split"] += 1
                assert len(v) > 0 and len(i) > 0
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

    readers = [
        threading.Thread(target=read, args=(lambda: kept_ro,)),
        threading.Thread(target=read, args=(lambda: kept_rw,)),
        threading.Thread(target=read, args=(lambda: tables.table(path, readonly=True),)),
        threading.Thread(target=read, args=(lambda: tables.table(path),)),
    ]
    rounds = []
    writer = threading.Thread(
        target=lambda: rounds.append(ns["write_rounds"](path, "structural", stop, 2)))
    for t in readers + [writer]:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in readers + [writer]:
        t.join(timeout=120)
    assert errors == []
    assert counts["split"] == 0 and counts["reads"] > 0
    assert rounds and rounds[0] >= 1
