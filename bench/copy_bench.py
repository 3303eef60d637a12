"""Copying tables: a deep copy of an idle MeasurementSet against `cp -r`, and
copies taken while another process (or thread) keeps writing the table.

Usage: PYTHONPATH=<build dir> python3 bench/copy_bench.py
           [--sizes GB ...] [--seconds S] [--scratch DIR] [--timeout S]
           [--compare BUILD]

1. Idle MeasurementSet: for each size (GB of table data, default 0.5; none
   skips this part) one MeasurementSet is made as
   bench/structural_edits_bench.py makes it (default_ms with its subtables,
   DATA, FLAG, WEIGHT and SIGMA in TiledShapeStMan). Three rounds, each
   running in turn: `cp -r` of the directory, `cp -r` followed by an fsync
   of every file and directory it wrote (tablecopy syncs its copy before it
   takes its name), tablecopy(src, dst, deep=True), and table.copy(dst,
   deep=True) from a read-only handle. The library copies each run in a
   child process; their time is that of the call alone and their memory the
   peak RssAnon, sampled every 5 ms, above its value after the import (and
   the open). The memory of cp is its absolute peak. Medians of the three
   rounds; the ratio is cp's time over the copy's. With --compare, the
   library copies also run with the build directory BUILD first on the
   Python path (another build of the library, such as an earlier commit's),
   on the same table in the same rounds.
2. Busy table (--seconds, default 10; 0 skips this part): 200,000 rows, a
   double column X and a float [32] column A in a TiledShapeStMan. A writer
   sets every X and A to its round number i and flushes; every fifth round it
   also adds a row (odd multiples of 5) or removes one (even ones), so the
   row count follows from i. A copier runs tablecopy(src, fresh dst), opens
   the copy and checks it is one committed state: X holds a single value v, A
   holds v in every cell, and the row count is the one of round v; then
   deletes it. Copies that raise are failed, copies that are not whole are
   mixed; both must be 0. Run with the writer in a process of its own and
   as a thread of the copier's process. For reference, from the same run:
   tablecopy and `cp -r` of the idle table, and the writer's flushes per
   second with no copier.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import structural_edits_bench as ms
from bench_common import Sampler, each_case_on_ms, measure_child, report_done

ROUNDS = 3
KINDS = {  # name: label
    "cp": "cp -r (reference)",
    "cp_fsync": "cp -r + fsync (reference)",
    "tablecopy": "tablecopy(deep=True)",
    "copy": "table.copy(deep=True), read-only handle",
}
LIBRARY_KINDS = ("tablecopy", "copy")
BUSY_ROWS = 200_000
BUSY_CELL = 32
ALONE_SECONDS = 3.0
HERE = os.path.dirname(os.path.abspath(__file__))


# ------------------------------------------------------- idle MeasurementSet

def copy_child(kind, src, dst):
    """One library copy of the idle table, timed and sampled by the parent."""
    from tessaryl import tables

    t = tables.table(src, readonly=True) if kind == "copy" else None
    ms.baseline({})
    start = time.perf_counter()
    if t is not None:
        t.copy(dst, deep=True)
    else:
        tables.tablecopy(src, dst, deep=True)
    seconds = time.perf_counter() - start
    nrow = tables.table(src, readonly=True).nrows()
    report_done(seconds=seconds, whole=tables.table(dst, readonly=True).nrows() == nrow)


def run_cp(src, dst, fsync):
    from getcol_bench import touch_free_memory

    touch_free_memory()
    start = time.perf_counter()
    proc = subprocess.Popen(["cp", "-r", src, dst])
    sampler = Sampler(proc.pid)
    sampler.armed = True
    sampler.start()
    proc.wait()
    sampler.stop = True
    if fsync and proc.returncode == 0:
        ms.sync_tree(dst)
    seconds = time.perf_counter() - start
    sampler.join()
    if proc.returncode != 0:
        return {"error": f"cp exit {proc.returncode}"}
    return {"seconds": seconds, "peak": sampler.peak, "whole": True}


def bench_idle(gb, args):
    kinds = dict(KINDS)
    if args.compare:
        kinds.update({f"{k}@compare": f"{KINDS[k]}, {args.compare}" for k in LIBRARY_KINDS})

    def run(name, source, work):
        kind = name.rsplit("-", 1)[0]
        dst = os.path.join(work, "copy.ms")
        if kind.startswith("cp"):
            return run_cp(source, dst, kind == "cp_fsync")
        env = dict(os.environ)
        if kind.endswith("@compare"):
            kind = kind.removesuffix("@compare")
            env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(args.compare)] +
                                                [p for p in sys.path if p])
        try:
            done, peak = measure_child(name, [sys.executable, __file__, "--child", kind,
                                              source, dst], cwd=HERE, env=env)
        except RuntimeError as e:
            return {"error": str(e)}
        return dict(done, peak=peak)

    names = [f"{kind}-{i}" for i in range(ROUNDS) for kind in kinds]
    results = each_case_on_ms(gb, args, "copy-bench-", names, run)
    if results is None:
        return
    med = {}
    print(f"\n| {gb:g} GB | ms (median of {ROUNDS}) | cp -r / this | cp -r + fsync / this "
          "| peak anon MiB | whole |")
    print("| --- | ---: | ---: | ---: | ---: | --- |")
    for kind, label in kinds.items():
        runs = [results[f"{kind}-{i}"] for i in range(ROUNDS)]
        errors = [r["error"] for r in runs if "error" in r]
        if errors:
            print(f"| {label} | failed: {errors[0]} | | | | |")
            continue
        med[kind] = statistics.median(r["seconds"] for r in runs)
        ratios = [f"{med[ref] / med[kind]:.2f}" if ref in med else "" for ref in ("cp", "cp_fsync")]
        peak = max(r["peak"] for r in runs) / 2**20
        whole = "yes" if all(r["whole"] for r in runs) else "NO"
        print(f"| {label} | {med[kind] * 1e3:.0f} | {ratios[0]} | {ratios[1]} | {peak:.1f} "
              f"| {whole} |")
    sys.stdout.flush()


# ------------------------------------------------------------- busy table

def make_busy(path, nrow=BUSY_ROWS):
    from tessaryl import tables

    t = tables.table(path, {
        "X": {"valueType": "double"},
        "A": {"valueType": "float", "ndim": 1, "shape": [BUSY_CELL], "option": 4,
              "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledA"},
    }, nrow=nrow)
    t.putcol("X", np.zeros(nrow))
    t.putcol("A", np.zeros((nrow, BUSY_CELL), np.float32))
    t.flush()
    t.close()


def rows_of_round(i):
    return BUSY_ROWS + (i // 5) % 2


def write_loop(path, deadline, out):
    """Rounds until `deadline` (time.time()), going on from the round the table
    holds; out["rounds"]: the flushes made."""
    from tessaryl import tables

    t = tables.table(path)
    i = first = int(t.getcell("X", 0))
    out["rounds"] = 0
    while time.time() < deadline:
        i += 1
        if i % 5 == 0:
            if (i // 5) % 2:
                t.addrows(1)
            else:
                t.removerows([t.nrows() // 2])
        n = t.nrows()
        t.putcol("X", np.full(n, float(i)))
        t.putcol("A", np.full((n, BUSY_CELL), i, np.float32))
        t.flush()
        out["rounds"] = i - first
    t.close()


def copy_loop(path, work, deadline):
    from tessaryl import tables

    times, failed, mixed, examples, k = [], 0, 0, [], 0
    while time.time() < deadline:
        dst = os.path.join(work, f"copy{k}.tab")
        k += 1
        try:
            start = time.perf_counter()
            tables.tablecopy(path, dst)
            times.append(time.perf_counter() - start)
            c = tables.table(dst, readonly=True)
            n, x, a = c.nrows(), c.getcol("X"), c.getcol("A")
            c.close()
            v = x[0] if len(x) else -1
            if not (v >= 0 and len(x) == n == rows_of_round(int(v)) and a.shape == (n, BUSY_CELL)
                    and np.all(x == v) and np.all(a == np.float32(v))):
                mixed += 1
                if len(examples) < 3:
                    examples.append(f"mixed: {n} rows, X {np.unique(x)[:4].tolist()}, "
                                    f"A {np.unique(a)[:4].tolist()}")
        except Exception as e:  # noqa: BLE001 - counted and reported
            failed += 1
            if len(examples) < 3:
                examples.append(f"failed: {type(e).__name__}: {e}")
        finally:
            shutil.rmtree(dst, ignore_errors=True)
    return {"copies": k, "failed": failed, "mixed": mixed, "examples": examples,
            "median_ms": statistics.median(times) * 1e3 if times else None}


def busy_child(role, path, work, start, seconds):
    """A writer, a copier, or both (the writer a thread); prints one JSON line."""
    start, seconds = float(start), float(seconds)
    import tessaryl  # noqa: F401 - imported before the common start
    time.sleep(max(0.0, start - time.time()))
    deadline = start + seconds
    out = {"rounds": None}
    if role == "writer":
        write_loop(path, deadline, out)
    elif role == "copier":
        out.update(copy_loop(path, work, deadline))
    else:
        writer = threading.Thread(target=write_loop, args=(path, deadline, out))
        writer.start()
        out.update(copy_loop(path, work, deadline))
        writer.join()
    print(json.dumps(out), flush=True)


def spawn_busy(role, path, work, start, seconds):
    return subprocess.Popen([sys.executable, __file__, "--busy-child", role, path, work,
                             repr(start), repr(seconds)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)


def collect(proc, timeout):
    """The child's JSON, or {"crashed": why} (killed after `timeout` seconds)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return {"crashed": f"no end after {timeout:.0f} s: killed"}
    if proc.returncode != 0 or not out.strip():
        tail = err.strip().splitlines()[-1:] or [""]
        return {"crashed": f"exit {proc.returncode}: {tail[0]}"}
    return json.loads(out.strip().splitlines()[-1])


def busy_case(label, path, work, seconds, timeout, alone_rate):
    start = time.time() + 1.0
    if label == "writer process":
        procs = [spawn_busy("writer", path, work, start, seconds),
                 spawn_busy("copier", path, work, start, seconds)]
        w, c = (collect(p, seconds + timeout) for p in procs)
        r = dict(c, rounds=w.get("rounds"))
        crashed = [f"{who} {x['crashed']}" for who, x in (("writer", w), ("copier", c))
                   if "crashed" in x]
    else:
        r = collect(spawn_busy("both", path, work, start, seconds), seconds + timeout)
        crashed = [f"process {r['crashed']}"] if "crashed" in r else []
    for line in crashed:
        print(f"{label}: CRASHED: {line}")
    if "copies" not in r or r.get("rounds") is None:
        return False
    rate = r["rounds"] / seconds
    median = f"{r['median_ms']:.0f} ms" if r["median_ms"] is not None else "n/a"
    print(f"{label}: writer {r['rounds']} flushes ({rate:.0f}/s, {rate / alone_rate:.2f} x "
          f"alone), copier {r['copies']} copies ({r['failed']} failed, {r['mixed']} mixed), "
          f"median copy {median}", flush=True)
    for e in r["examples"]:
        print(f"    {e}")
    for who, n in (("the writer", r["rounds"]), ("the copier", r["copies"])):
        if n == 0:
            print(f"    NO PROGRESS: {who} made 0 rounds")
    return not crashed


def bench_busy(args):
    from tessaryl import tables

    root = tempfile.mkdtemp(prefix="copy-bench-busy-", dir=args.scratch)
    ok = True
    try:
        path = os.path.join(root, "busy.tab")
        make_busy(path)
        idle = {"tablecopy": [], "cp -r": []}
        for i in range(ROUNDS):
            for name, fn in (("cp -r", lambda d: subprocess.run(["cp", "-r", path, d],
                                                                  check=True)),
                             ("tablecopy", lambda d: tables.tablecopy(path, d))):
                dst = os.path.join(root, f"idle{i}.tab")
                start = time.perf_counter()
                fn(dst)
                idle[name].append(time.perf_counter() - start)
                shutil.rmtree(dst)
        idle = {k: statistics.median(v) * 1e3 for k, v in idle.items()}
        alone = {}
        write_loop(path, time.time() + ALONE_SECONDS, alone)
        alone_rate = max(alone["rounds"], 1) / ALONE_SECONDS
        print(f"\n## Copies of a table being written: {BUSY_ROWS} rows, X double, A float "
              f"[{BUSY_CELL}] tiled, {ms.du(path) / 2**20:.0f} MiB; {args.seconds:g} s each\n")
        print(f"idle table: tablecopy median {idle['tablecopy']:.0f} ms, cp -r median "
              f"{idle['cp -r']:.0f} ms (cp -r / tablecopy {idle['cp -r'] / idle['tablecopy']:.2f});"
              f" writer alone {alone_rate:.0f} flushes/s", flush=True)
        for label in ("writer process", "writer thread"):
            work = os.path.join(root, label.replace(" ", "-"))
            os.mkdir(work)
            ok = busy_case(label, path, work, args.seconds, args.timeout, alone_rate) and ok
            shutil.rmtree(work, ignore_errors=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="*", default=[0.5],
                        help="GB of MeasurementSet data, one table per size (none: skip)")
    parser.add_argument("--seconds", type=float, default=10.0,
                        help="length of each busy-table run (0: skip)")
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--timeout", type=float, default=600,
                        help="seconds a child may take beyond its run")
    parser.add_argument("--compare", metavar="BUILD",
                        help="also copy the idle table with this build directory's library")
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    print("page cache: warm; RssAnon sampled every 5 ms")
    for gb in args.sizes:
        bench_idle(gb, args)
    ok = bench_busy(args) if args.seconds > 0 else True
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        copy_child(*sys.argv[2:5])
    elif len(sys.argv) > 1 and sys.argv[1] == "--busy-child":
        busy_child(*sys.argv[2:7])
    else:
        main()
