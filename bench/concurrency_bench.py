"""One process edits a table while six others read it, and threads of one
process do the same: writer rounds, reads, failed reads and mixed reads.

Usage: PYTHONPATH=<build dir> python3 bench/concurrency_bench.py
           [--seconds S] [--cases NAME ...] [--scratch DIR] [--json]

The table: 20,000 rows, an int column I and a float [64] column D in a
TiledShapeStMan, every row keeping D[r, :] == I[r] (values unique per row and
per writer round). A read takes I and D; it is mixed when they disagree
(lengths or values), failed when it raises.

Writers (one process, or one thread in the thread cases):
  - structural: removerows of 50 rows, addcols of a scalar column, removecols
    of it, addrows of 40 with cells of I and D; a flush after each;
  - rewrite: putcol of both columns in place, then addrows of 40 with cells;
    a flush after each.
Readers, six processes: three open the table read-only and three as the
factory does by default (writable); all with the default lock options:
  - reopen: open, read both columns, close, again;
  - reopen-lock: the same, reading inside lock(write=False) ... unlock();
  - kept-lock: one handle kept open, reading inside lock(write=False) ...
    unlock().
Also:
  - deadlock: two processes open a 1,000-row table writable and loop over
    lock(write=False), getcol, unlock(), close() (no writer);
  - threads: one thread runs the structural writer, four read through
    handles of the same process (read-only and writable, kept and
    reopened).

The figure the locking aims at: the writer's rounds with readers that lock
in a loop are at least half of its rounds with readers that take no
explicit lock.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

NROW = 20_000
NCHAN = 64
READERS = 6
THREADS = 4

CASES = [
    ("structural", "reopen"),
    ("rewrite", "reopen"),
    ("structural", "reopen-lock"),
    ("rewrite", "reopen-lock"),
    ("structural", "kept-lock"),
    ("rewrite", "kept-lock"),
]


def tables():
    import tessaryl
    return tessaryl.tables


def make_table(path, nrow=NROW):
    t = tables().table(path, {
        "I": {"valueType": "int"},
        "D": {"valueType": "float", "ndim": 1, "shape": [NCHAN], "option": 4,
              "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledD"},
    }, nrow=nrow)
    ids = np.arange(nrow, dtype=np.int32)
    t.putcol("I", ids)
    t.putcol("D", np.repeat(ids.astype(np.float32)[:, None], NCHAN, axis=1))
    t.flush()
    t.close()


def consistent(i, d):
    return len(i) == len(d) and bool(np.all(d == i.astype(np.float32)[:, None]))


class Writer:
    """The writer's rounds; `stop` ends it between two steps."""

    def __init__(self, path, kind, seed=1):
        self.path, self.kind = path, kind
        self.rng = np.random.default_rng(seed)
        self.next_id = 10_000_000 * seed
        self.rounds = 0

    def ids(self, n):
        out = np.arange(self.next_id, self.next_id + n, dtype=np.int32)
        self.next_id += n
        return out

    def grow(self, t):
        n = t.nrows()
        t.addrows(40)
        ids = self.ids(40)
        t.putcol("I", ids, startrow=n, nrow=40)
        t.putcol("D", np.repeat(ids.astype(np.float32)[:, None], NCHAN, axis=1),
                 startrow=n, nrow=40)
        t.flush()

    def run(self, stop):
        t = tables().table(self.path)
        while not stop.is_set():
            if self.kind == "structural":
                n = t.nrows()
                t.removerows(sorted(self.rng.choice(n, 50, replace=False).tolist()))
                t.flush()
                if stop.is_set():
                    break
                t.addcols(tables().makescacoldesc("X", 0))
                t.flush()
                if stop.is_set():
                    break
                t.removecols("X")
                t.flush()
                if stop.is_set():
                    break
                self.grow(t)
            else:
                n = t.nrows()
                ids = self.ids(n)
                t.putcol("I", ids)
                t.putcol("D", np.repeat(ids.astype(np.float32)[:, None], NCHAN, axis=1))
                t.flush()
                if stop.is_set():
                    break
                self.grow(t)
            self.rounds += 1
        t.close()


def read_loop(path, mode, readonly, stop, counts, errors):
    """Reads until `stop`; counts reads, failed and mixed."""
    tb = tables()
    kept = None
    while not stop.is_set():
        try:
            if mode == "kept-lock":
                if kept is None:
                    kept = tb.table(path, readonly=readonly)
                kept.lock(write=False)
                try:
                    i, d = kept.getcol("I"), kept.getcol("D")
                finally:
                    kept.unlock()
            else:
                t = tb.table(path, readonly=readonly)
                if mode == "reopen-lock":
                    t.lock(write=False)
                i, d = t.getcol("I"), t.getcol("D")
                if mode == "reopen-lock":
                    t.unlock()
                t.close()
            counts["reads"] += 1
            if not consistent(i, d):
                counts["mixed"] += 1
        except Exception as e:  # noqa: BLE001 - counted and reported
            counts["failed"] += 1
            if len(errors) < 5:
                errors.append(f"{type(e).__name__}: {e}")


def child_main(args):
    """One process of a case: a writer or a reader; prints JSON."""
    stop = threading.Event()
    role = args.role
    if role == "writer":
        w = Writer(args.path, args.kind)
        threading.Timer(args.seconds, stop.set).start()
        w.run(stop)
        print(json.dumps({"rounds": w.rounds}))
        return
    counts = {"reads": 0, "failed": 0, "mixed": 0}
    errors = []
    if role == "reader":
        threading.Timer(args.seconds, stop.set).start()
        read_loop(args.path, args.mode, args.readonly, stop, counts, errors)
    elif role == "deadlock":
        deadline = time.monotonic() + args.seconds
        tb = tables()
        while time.monotonic() < deadline:
            try:
                t = tb.table(args.path)
                t.lock(write=False)
                t.getcol("I")
                t.unlock()
                t.close()
                counts["reads"] += 1
            except Exception as e:  # noqa: BLE001
                counts["failed"] += 1
                if len(errors) < 5:
                    errors.append(f"{type(e).__name__}: {e}")
    print(json.dumps({**counts, "errors": errors}))


def spawn(script_args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, __file__, "--child", *script_args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def collect(proc):
    out, err = proc.communicate(timeout=600)
    if proc.returncode != 0 or not out.strip():
        return {"crashed": err[-2000:]}
    return json.loads(out.strip().splitlines()[-1])


def process_case(scratch, kind, mode, seconds):
    path = os.path.join(scratch, f"{kind}-{mode}.tab")
    make_table(path)
    readers = [spawn(["--role", "reader", "--path", path, "--mode", mode, "--seconds",
                      str(seconds)] + (["--readonly"] if k < READERS // 2 else []))
               for k in range(READERS)]
    writer = spawn(["--role", "writer", "--path", path, "--kind", kind, "--seconds",
                    str(seconds)])
    w = collect(writer)
    rs = [collect(r) for r in readers]
    row = {"case": f"{kind} / {mode}", "rounds": w.get("rounds"), "reads": 0, "failed": 0,
           "mixed": 0, "errors": []}
    for k, r in enumerate(rs):
        if "crashed" in r:
            row["errors"].append(r["crashed"])
            continue
        row["reads"] += r["reads"]
        row["failed"] += r["failed"]
        row["mixed"] += r["mixed"]
        row["errors"] += [("ro: " if k < READERS // 2 else "rw: ") + e for e in r["errors"]]
    if "crashed" in w:
        row["errors"].append("writer: " + w["crashed"])
    return row


def deadlock_case(scratch, seconds):
    path = os.path.join(scratch, "deadlock.tab")
    make_table(path, 1000)
    procs = [spawn(["--role", "deadlock", "--path", path, "--seconds", str(seconds)])
             for _ in range(2)]
    rs = [collect(p) for p in procs]
    row = {"case": "deadlock (no writer)", "rounds": None, "reads": 0, "failed": 0, "mixed": 0,
           "errors": []}
    for r in rs:
        if "crashed" in r:
            row["errors"].append(r["crashed"])
            continue
        row["reads"] += r["reads"]
        row["failed"] += r["failed"]
        row["errors"] += r["errors"]
    return row


def thread_case(scratch, seconds):
    path = os.path.join(scratch, "threads.tab")
    make_table(path)
    tb = tables()
    stop = threading.Event()
    writer = Writer(path, "structural")
    counts = [{"reads": 0, "failed": 0, "mixed": 0} for _ in range(THREADS)]
    errors = []
    kept_ro = tb.table(path, readonly=True)
    kept_rw = tb.table(path)

    def kept_loop(handle_of, c):
        while not stop.is_set():
            try:
                h = handle_of()
                i, d = h.getcol("I"), h.getcol("D")
                c["reads"] += 1
                # Two calls may see two generations (and a writable handle
                # the writer's edits between its calls); each call is whole:
                # every row of D holds one value.
                if len(d) and not np.all(d == d[:, :1]):
                    c["mixed"] += 1
            except Exception as e:  # noqa: BLE001
                c["failed"] += 1
                if len(errors) < 5:
                    errors.append(f"{type(e).__name__}: {e}")

    # The handles of the writer's process share its backing: two calls may
    # see the writer's edits between them, so only splits within one call
    # count as mixed.
    workers = [
        threading.Thread(target=kept_loop, args=(lambda: kept_ro, counts[0])),
        threading.Thread(target=kept_loop, args=(lambda: kept_rw, counts[1])),
        threading.Thread(target=kept_loop,
                         args=(lambda: tb.table(path, readonly=True), counts[2])),
        threading.Thread(target=kept_loop, args=(lambda: tb.table(path), counts[3])),
    ]
    wt = threading.Thread(target=writer.run, args=(stop,))
    for t in workers + [wt]:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in workers + [wt]:
        t.join()
    row = {"case": "threads: structural / kept and reopen", "rounds": writer.rounds,
           "reads": sum(c["reads"] for c in counts), "failed": sum(c["failed"] for c in counts),
           "mixed": sum(c["mixed"] for c in counts), "errors": errors}
    return row


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--child", action="store_true")
    p.add_argument("--role")
    p.add_argument("--path")
    p.add_argument("--kind")
    p.add_argument("--mode")
    p.add_argument("--readonly", action="store_true")
    p.add_argument("--seconds", type=float, default=8.0)
    p.add_argument("--cases", nargs="*")
    p.add_argument("--scratch")
    p.add_argument("--json", action="store_true")
    args = p.parse_args()
    if args.child:
        child_main(args)
        return
    rows = []
    with tempfile.TemporaryDirectory(dir=args.scratch) as scratch:
        wanted = set(args.cases) if args.cases else None
        for kind, mode in CASES:
            if wanted is None or f"{kind}/{mode}" in wanted or mode in wanted or kind in wanted:
                rows.append(process_case(scratch, kind, mode, args.seconds))
                print_row(rows[-1], args.json)
        if wanted is None or "deadlock" in wanted:
            rows.append(deadlock_case(scratch, min(args.seconds, 6.0)))
            print_row(rows[-1], args.json)
        if wanted is None or "threads" in wanted:
            rows.append(thread_case(scratch, min(args.seconds, 6.0)))
            print_row(rows[-1], args.json)
    by_case = {r["case"]: r for r in rows}
    for kind in ("structural", "rewrite"):
        free = by_case.get(f"{kind} / reopen")
        for mode in ("reopen-lock", "kept-lock"):
            locked = by_case.get(f"{kind} / {mode}")
            if free and locked and free["rounds"]:
                print(f"{kind}: rounds with {mode} readers / with reopen readers = "
                      f"{locked['rounds'] / free['rounds']:.2f}")


def print_row(row, as_json):
    if as_json:
        print(json.dumps(row), flush=True)
        return
    print(f"| {row['case']} | {row['rounds']} | {row['reads']} | {row['failed']} | "
          f"{row['mixed']} |", flush=True)
    for e in row["errors"][:5]:
        print(f"    {e.splitlines()[-1] if e else e}", flush=True)


if __name__ == "__main__":
    main()
