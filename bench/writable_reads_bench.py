"""Reads through a handle kept open on a table that another process flushes in
place: the writer's rate beside such a reader, and the cost of reads through
each kind of handle with no other process.

Usage: PYTHONPATH=<build dir> python3 bench/writable_reads_bench.py
           [--seconds S] [--scratch DIR] [--compare BUILD]

Tables of X (double) and A (float [4]), 3,000 and 200,000 rows.

1. Busy table (--seconds, default 4; 0 skips this part). A writer process
   sets every X to its round number and flushes (putcol + flush), never
   changing the row count, for S seconds: alone, beside a process that reads
   getcol("X") in a tight loop through a handle opened with
   tables.table(path), and beside one reading through a readonly=True
   handle. Given: the writer's flushes per second and their ratio to its
   rate alone, the reader's reads per second, and its reads that held more
   than one value (mixed) or failed. With --compare, the same runs with the
   build directory BUILD (such as the build before a change) first on the
   Python path of both processes.
2. Reads with no other process: loops of getcell("X", i), getcol("X"),
   getcol("A") and getcolslice("A", [1], [2]) through each kind of handle;
   calls per second, best of 3 rounds in each of 3 fresh child processes
   per build, the builds in turn; with --compare, the ratio this build /
   BUILD.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from copy_bench import collect

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (3000, 200_000)
ROUNDS = 3
ROUND_SECONDS = 0.2
PROCESSES = 3
HANDLES = {"writable": {}, "read-only": {"readonly": True}}
LOOPS = ("getcell X", "getcol X", "getcol A", "getcolslice A [1]-[2]")


def env_for(build):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build), env.get("PYTHONPATH", "")])
    return env


def spawn(argv, build):
    return subprocess.Popen([sys.executable, __file__] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=HERE, env=env_for(build))


def make_table(path, nrow):
    from tessaryl import tables

    t = tables.table(path, {"X": {"valueType": "double"},
                            "A": {"valueType": "float", "ndim": 1, "shape": [4]}}, nrow=nrow)
    t.putcol("X", np.zeros(nrow))
    t.putcol("A", np.zeros((nrow, 4), np.float32))
    t.close()


# ----------------------------------------------------------------- busy table

def writer_child(path, start, seconds):
    from tessaryl import tables

    t = tables.table(path)
    n = t.nrows()
    i = first = int(t.getcell("X", 0))
    time.sleep(max(0.0, start - time.time()))
    while time.time() < start + seconds:
        i += 1
        t.putcol("X", np.full(n, float(i)))
        t.flush()
    t.close()
    print(json.dumps({"rounds": i - first}), flush=True)


def reader_child(path, handle, start, seconds):
    from tessaryl import tables

    time.sleep(max(0.0, start - time.time()))
    # Opened at the start: a read-only handle idle before it would hold its
    # read lock and keep the writer waiting.
    t = tables.table(path, **HANDLES[handle])
    reads = mixed = failed = 0
    examples = []
    while time.time() < start + seconds:
        try:
            x = t.getcol("X")
            if x.size and not np.all(x == x[0]):
                mixed += 1
                if len(examples) < 3:
                    examples.append(f"mixed: X {np.unique(x)[:4].tolist()}")
        except Exception as e:  # noqa: BLE001 - counted and reported
            failed += 1
            if len(examples) < 3:
                examples.append(f"failed: {type(e).__name__}: {e}")
        reads += 1
    t.close()
    print(json.dumps({"reads": reads, "mixed": mixed, "failed": failed,
                      "examples": examples}), flush=True)


def bench_busy(args, paths, builds):
    ok = True
    print(f"\n## A writer process (putcol X + flush) beside a process reading getcol(\"X\") "
          f"through a kept handle, {args.seconds:g} s each\n")
    print("| rows | build | reader | writer flushes/s | x alone | reads/s | mixed | failed |\n"
          "|---|---|---|---|---|---|---|---|")
    timeout = args.seconds + 300
    for nrow, path in paths.items():
        for label, build in builds.items():
            start = time.time() + 1.0
            alone = collect(spawn(["--writer-child", path, repr(start), repr(args.seconds)],
                                  build), timeout)
            if "crashed" in alone:
                print(f"| {nrow} | {label} | none | CRASHED: {alone['crashed']} | | | | |")
                ok = False
                continue
            alone_rate = alone["rounds"] / args.seconds
            print(f"| {nrow} | {label} | none | {alone_rate:.0f} | 1 | | | |", flush=True)
            for handle in HANDLES:
                start = time.time() + 1.0
                procs = [spawn(["--writer-child", path, repr(start), repr(args.seconds)], build),
                         spawn(["--reader-child", path, handle, repr(start),
                                repr(args.seconds)], build)]
                w, r = (collect(p, timeout) for p in procs)
                if "crashed" in w or "crashed" in r:
                    print(f"| {nrow} | {label} | {handle} | CRASHED: {w.get('crashed')} "
                          f"{r.get('crashed')} | | | | |")
                    ok = False
                    continue
                rate = w["rounds"] / args.seconds
                print(f"| {nrow} | {label} | {handle} | {rate:.0f} | "
                      f"{rate / max(alone_rate, 1e-9):.2f} | {r['reads'] / args.seconds:.0f} | "
                      f"{r['mixed']} | {r['failed']} |", flush=True)
                for e in r["examples"]:
                    print(f"    {e}")
                if build is None and (r["mixed"] or r["failed"]):
                    ok = False
    return ok


# ---------------------------------------------------------- reads, no writer

def rate_child(path, handle, loop):
    """Calls per second of one loop: best of ROUNDS rounds of ROUND_SECONDS."""
    from tessaryl import tables

    t = tables.table(path, **HANDLES[handle])
    n = t.nrows()
    row = [0]

    def getcell():
        t.getcell("X", row[0])
        row[0] = (row[0] + 1) % n

    call = {
        "getcell X": getcell,
        "getcol X": lambda: t.getcol("X"),
        "getcol A": lambda: t.getcol("A"),
        "getcolslice A [1]-[2]": lambda: t.getcolslice("A", [1], [2]),
    }[loop]
    call()  # the first read opens files and fills caches
    best = 0.0
    for _ in range(ROUNDS):
        calls, start = 0, time.perf_counter()
        while True:
            call()
            calls += 1
            elapsed = time.perf_counter() - start
            if elapsed >= ROUND_SECONDS:
                break
        best = max(best, calls / elapsed)
    t.close()
    print(json.dumps({"rate": best}), flush=True)


def fmt_rate(r):
    return "failed" if r is None else f"{r:,.0f}"


def bench_reads(args, paths, builds):
    ok = True
    print(f"\n## Reads through a handle, no other process: calls per second "
          f"(best of {ROUNDS} rounds of {ROUND_SECONDS:g} s in each of {PROCESSES} fresh "
          f"processes per build, the builds in turn)\n")
    head = "| rows | handle | loop | " + " | ".join(builds)
    print(head + (" | this / compare |" if args.compare else " |"))
    print("|---|---|---|" + "---|" * (len(builds) + (1 if args.compare else 0)))
    for nrow, path in paths.items():
        for handle in HANDLES:
            for loop in LOOPS:
                # Fresh processes of the builds in turn, the best of each: the
                # machine's own drift then falls on both alike.
                rates = [None] * len(builds)
                for _ in range(PROCESSES):
                    for k, build in enumerate(builds.values()):
                        r = collect(spawn(["--rate-child", path, handle, loop], build), 300)
                        if "crashed" in r:
                            print(f"    {loop} ({build or 'this build'}): {r['crashed']}")
                            ok = False
                        elif rates[k] is None or r["rate"] > rates[k]:
                            rates[k] = r["rate"]
                row = f"| {nrow} | {handle} | {loop} | " + " | ".join(map(fmt_rate, rates))
                if args.compare:
                    ratio = (f"{rates[0] / rates[1]:.3f}" if None not in rates and rates[1]
                             else "")
                    row += f" | {ratio}"
                print(row + " |", flush=True)
    return ok


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--writer-child":
        return writer_child(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "--reader-child":
        return reader_child(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]))
    if len(sys.argv) > 1 and sys.argv[1] == "--rate-child":
        return rate_child(*sys.argv[2:5])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--compare", metavar="BUILD")
    args = parser.parse_args()
    builds = {"this build": None} | ({args.compare: args.compare} if args.compare else {})
    root = tempfile.mkdtemp(prefix="writable-reads-bench-", dir=args.scratch)
    try:
        paths = {}
        for nrow in SIZES:
            paths[nrow] = os.path.join(root, f"t{nrow}.tab")
            make_table(paths[nrow], nrow)
        ok = True
        if args.seconds > 0:
            ok = bench_busy(args, paths, builds) and ok
        ok = bench_reads(args, paths, builds) and ok
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
