"""TaQL statements that name tables by path: their time over a MeasurementSet
and in a loop of small statements, and a writer's rate while another process
runs statements over its table.

Usage: PYTHONPATH=<build dir> python3 bench/statements_bench.py
           [--sizes GB ...] [--calls N] [--seconds S] [--scratch DIR]
           [--compare BUILD]

1. MeasurementSet (--sizes, default 0.5; none skips this part), made as
   bench/structural_edits_bench.py makes it. Each statement runs in a child
   process and is timed alone; six rounds, medians. By path: COUNT with a
   WHERE, gmin/gmax of TIME, a SELECT of three scalar columns with a WHERE
   read back with getcol, and SELECT * INTO a new table with that WHERE.
   Through a read-only handle: COUNT over $1, and query() with that WHERE
   followed by copy(deep=True). With --compare, every statement also runs
   with the build directory BUILD first on the Python path (such as the
   build before a change), in the same rounds on the same table, each build
   going first in every other round.
2. Small statements (--calls, default 2000): a 1,000-row table; the calls
   per second of a loop of SELECT X FROM 'path' WHERE X > 0.5 (read back
   with nrows()), of COUNT FROM 'path', and of SELECT X FROM $1 over a
   read-only handle. Three rounds each, best; with --compare for both builds.
3. Busy tables (--seconds, default 10; 0 skips this part): a table of X
   (double) and A (float [32], tiled), 3,000 and 200,000 rows. A writer
   process sets every X and A to its round number i and flushes; every fifth
   round it adds a row or removes one, so the row count follows from i.
   Another process runs statements over the table by path in a tight loop:
   SELECT X WHERE X >= 0, gmin/gmax/gcount, a subquery over the path in a
   statement over a one-row table of its own, and SELECT * INTO a new table.
   Each result must hold one round: failed and mixed results are counted.
   The writer's flushes per second are given against its rate alone; with
   --compare, the statements also run with BUILD (whose mixed results show
   what the change mends).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_common import each_case_on_ms
from copy_bench import BUSY_CELL as CELL, collect, make_busy

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 3
MS_ROUNDS = 6
WHERE = "ANTENNA1 != ANTENNA2"
MS_CASES = {
    "count_path": "COUNT FROM 'path' WHERE ...",
    "extremes_path": "gmin/gmax(TIME) FROM 'path'",
    "select_path": "SELECT TIME, ANTENNA1, ANTENNA2 FROM 'path' WHERE ... + getcol",
    "into_path": "SELECT * INTO new FROM 'path' WHERE ...",
    "count_handle": "COUNT FROM $1 WHERE ... (read-only handle)",
    "query_copy": "query(...) + copy(deep=True) (read-only handle)",
}
SMALL_ROWS = 1000


def env_for(build):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build), env.get("PYTHONPATH", "")])
    return env


# ------------------------------------------------------------- MeasurementSet

def ms_child(case, source, work):
    """Runs one MeasurementSet case; prints its seconds."""
    from tessaryl import tables

    out = os.path.join(work, "out.tab")
    t = tables.table(source, readonly=True) if case in ("count_handle", "query_copy") else None
    start = time.perf_counter()
    if case == "count_path":
        tables.taql(f"COUNT FROM '{source}' WHERE {WHERE}").getcol("count")
    elif case == "extremes_path":
        tables.taql(f"SELECT gmin(TIME) AS LO, gmax(TIME) AS HI FROM '{source}'").getcol("LO")
    elif case == "select_path":
        tables.taql(f"SELECT TIME, ANTENNA1, ANTENNA2 FROM '{source}' WHERE {WHERE}").getcol(
            "TIME")
    elif case == "into_path":
        tables.taql(f"SELECT * INTO '{out}' FROM '{source}' WHERE {WHERE}")
    elif case == "count_handle":
        tables.taql(f"COUNT FROM $1 WHERE {WHERE}", [t]).getcol("count")
    elif case == "query_copy":
        t.query(WHERE).copy(out, deep=True)
    print(json.dumps({"seconds": time.perf_counter() - start}), flush=True)


def run_child(argv, build, timeout=1800):
    proc = subprocess.run([sys.executable, __file__] + argv, capture_output=True, text=True,
                          cwd=HERE, env=env_for(build), timeout=timeout)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def bench_ms(gb, args):
    builds = {"": None} | ({"@compare": args.compare} if args.compare else {})
    names = [case + tag for case in MS_CASES for tag in builds]
    times = {name: [] for name in names}

    def run(name, source, work):
        # All rounds of all cases run here, on the first name's call; the
        # others report the medians gathered.
        if not any(times.values()):
            for r in range(MS_ROUNDS):
                # Each build goes first in every other round: the page cache
                # a case finds is then the same for both.
                tags = list(builds) if r % 2 == 0 else list(reversed(builds))
                for case in MS_CASES:
                    for tag in tags:
                        got = run_child(["--ms-child", case, source, work], builds[tag])
                        times[case + tag].append(got.get("seconds", float("nan")))
                        for f in os.listdir(work):
                            shutil.rmtree(os.path.join(work, f), ignore_errors=True)
        return {"seconds": statistics.median(times[name]), "peak": 0}

    results = each_case_on_ms(gb, args, "statements-bench-", names, run)
    if not results:
        return False
    print(f"\n| statement ({gb:g} GB) | this build | " +
          (f"{args.compare} | this / compare |" if args.compare else "") + "\n|---|---|" +
          ("---|---|" if args.compare else ""))
    for case, label in MS_CASES.items():
        mine = results[case]["seconds"]
        row = f"| {label} | {mine * 1e3:.0f} ms |"
        if args.compare:
            other = results[case + "@compare"]["seconds"]
            row += f" {other * 1e3:.0f} ms | {mine / other:.3f} |"
        print(row)
    return True


# ----------------------------------------------------------- small statements

def small_child(path, calls):
    from tessaryl import tables

    t = tables.table(path, readonly=True)
    loops = {
        "select_path": lambda: tables.taql(f"SELECT X FROM '{path}' WHERE X > 0.5").nrows(),
        "count_path": lambda: tables.taql(f"COUNT FROM '{path}'").nrows(),
        "select_handle": lambda: tables.taql("SELECT X FROM $1 WHERE X > 0.5", [t]).nrows(),
    }
    out = {}
    for name, call in loops.items():
        best = None
        for _ in range(ROUNDS):
            start = time.perf_counter()
            for _ in range(calls):
                call()
            rate = calls / (time.perf_counter() - start)
            best = rate if best is None else max(best, rate)
        out[name] = best
    print(json.dumps(out), flush=True)


def bench_small(args):
    from tessaryl import tables

    root = tempfile.mkdtemp(prefix="statements-bench-small-", dir=args.scratch)
    try:
        path = os.path.join(root, "small.tab")
        t = tables.table(path, {"X": {"valueType": "double"}}, nrow=SMALL_ROWS)
        t.putcol("X", np.random.default_rng(1).random(SMALL_ROWS))
        t.close()
        mine = run_child(["--small-child", path, str(args.calls)], None)
        other = run_child(["--small-child", path, str(args.calls)], args.compare) \
            if args.compare else None
        print(f"\n## Small statements over a {SMALL_ROWS}-row table, calls per second "
              f"(best of {ROUNDS} loops of {args.calls})\n")
        print("| loop | this build |" + (f" {args.compare} | this / compare |"
                                         if args.compare else ""))
        print("|---|---|" + ("---|---|" if args.compare else ""))
        for name in ("select_path", "count_path", "select_handle"):
            row = f"| {name} | {mine.get(name, float('nan')):.0f} |"
            if other:
                row += f" {other.get(name, float('nan')):.0f} | " \
                       f"{mine.get(name, 0) / max(other.get(name, 0), 1e-9):.3f} |"
            print(row)
        return "error" not in mine
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------- busy table

def rows_of_round(i, nrow):
    return nrow + (i // 5) % 2


def writer_child(path, nrow, start, seconds):
    from tessaryl import tables

    time.sleep(max(0.0, start - time.time()))
    t = tables.table(path, readonly=False)
    i = first = int(t.getcell("X", 0))
    while time.time() < start + seconds:
        i += 1
        if i % 5 == 0:
            if (i // 5) % 2:
                t.addrows(1)
            else:
                t.removerows([t.nrows() - 1])
        n = t.nrows()
        t.putcol("X", np.full(n, float(i)))
        t.putcol("A", np.full((n, CELL), i, np.float32))
        t.flush()
    t.close()
    print(json.dumps({"rounds": i - first}), flush=True)


def statements_child(path, nrow, work, start, seconds):
    from tessaryl import tables

    one = tables.table(os.path.join(work, "one"), {"K": {"valueType": "int"}}, nrow=1)
    time.sleep(max(0.0, start - time.time()))

    def whole(x, n=None):
        x = np.asarray(x)
        n = len(x) if n is None else n
        v = x[0] if len(x) else -1
        return len(x) == n and n == rows_of_round(int(v), nrow) and np.all(x == v)

    def select():
        return whole(tables.taql(f"SELECT X FROM '{path}' WHERE X >= 0").getcol("X"))

    def extremes():
        r = tables.taql(f"SELECT gmin(X) AS L, gmax(X) AS H, gcount() AS N FROM '{path}'")
        lo, hi, n = r.getcol("L")[0], r.getcol("H")[0], r.getcol("N")[0]
        return lo == hi and n == rows_of_round(int(lo), nrow)

    def subquery():
        r = tables.taql(f"SELECT [SELECT gmax(X) - gmin(X) AS D FROM '{path}'][0] AS D FROM $1",
                        [one])
        return r.getcol("D")[0] == 0

    def into():
        dst = os.path.join(work, "into.tab")
        tables.taql(f"SELECT X INTO '{dst}' FROM '{path}'")
        c = tables.table(dst, readonly=True, lockoptions="nolock")
        ok = whole(c.getcol("X"), c.nrows())
        c.close()
        shutil.rmtree(dst, ignore_errors=True)
        return ok

    calls = [select, extremes, subquery, into]
    done = failed = mixed = 0
    examples = []
    while time.time() < start + seconds:
        try:
            if not calls[done % len(calls)]():
                mixed += 1
        except Exception as e:  # noqa: BLE001 - counted and reported
            failed += 1
            if len(examples) < 3:
                examples.append(f"{type(e).__name__}: {e}")
        done += 1
    print(json.dumps({"statements": done, "failed": failed, "mixed": mixed,
                      "examples": examples}), flush=True)


def spawn(argv, build):
    return subprocess.Popen([sys.executable, __file__] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=HERE, env=env_for(build))


def bench_busy(args):
    root = tempfile.mkdtemp(prefix="statements-bench-busy-", dir=args.scratch)
    ok = True
    builds = {"this build": None} | ({args.compare: args.compare} if args.compare else {})
    try:
        print(f"\n## A writer process and a process running statements by path over its "
              f"table, {args.seconds:g} s each\n")
        print("| rows | statements by | writer flushes/s (x alone) | statements/s | failed | "
              "mixed |\n|---|---|---|---|---|---|")
        for nrow in (3000, 200_000):
            path = os.path.join(root, f"busy{nrow}.tab")
            make_busy(path, nrow)
            start = time.time() + 1.0
            alone = collect(spawn(["--writer-child", path, str(nrow), repr(start),
                                   repr(args.seconds)], None), args.seconds + 300)
            alone_rate = alone.get("rounds", 0) / args.seconds
            print(f"| {nrow} | (writer alone) | {alone_rate:.0f} | | | |", flush=True)
            for label, build in builds.items():
                work = os.path.join(root, "work")
                os.makedirs(work, exist_ok=True)
                start = time.time() + 1.0
                procs = [spawn(["--writer-child", path, str(nrow), repr(start),
                                repr(args.seconds)], None),
                         spawn(["--statements-child", path, str(nrow), work, repr(start),
                                repr(args.seconds)], build)]
                w, s = (collect(p, args.seconds + 300) for p in procs)
                shutil.rmtree(work, ignore_errors=True)
                if "crashed" in w or "crashed" in s:
                    print(f"| {nrow} | {label} | CRASHED: {w.get('crashed')} "
                          f"{s.get('crashed')} | | | |")
                    ok = False
                    continue
                rate = w["rounds"] / args.seconds
                print(f"| {nrow} | {label} | {rate:.0f} ({rate / max(alone_rate, 1e-9):.2f}) | "
                      f"{s['statements'] / args.seconds:.0f} | {s['failed']} | {s['mixed']} |",
                      flush=True)
                for e in s["examples"]:
                    print(f"    {e}")
                if build is None and (s["failed"] or s["mixed"]):
                    ok = False
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return ok


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--ms-child":
        return ms_child(*sys.argv[2:5])
    if len(sys.argv) > 1 and sys.argv[1] == "--small-child":
        return small_child(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) > 1 and sys.argv[1] == "--writer-child":
        return writer_child(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]),
                            float(sys.argv[5]))
    if len(sys.argv) > 1 and sys.argv[1] == "--statements-child":
        return statements_child(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]),
                                float(sys.argv[6]))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="*", default=[0.5])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--compare", metavar="BUILD")
    args = parser.parse_args()
    ok = True
    for gb in args.sizes:
        ok = bench_ms(gb, args) and ok
    ok = bench_small(args) and ok
    if args.seconds > 0:
        ok = bench_busy(args) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
