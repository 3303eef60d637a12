"""TaQL at MeasurementSet scale: selections copied deep, a sorted SELECT
INTO and an UPDATE of DATA, beside a chunked NumPy route, with time and peak
anonymous memory.

Usage: PYTHONPATH=<build dir> python3 bench/taql_scale_bench.py
           [--sizes GB ...] [--scratch DIR] [--timeout S] [--cases NAME ...]

For each size (GB of table data, default 0.5 and 2) one MeasurementSet is
made as bench/structural_edits_bench.py makes it (default_ms, DATA complex
[64, 4], FLAG, WEIGHT and SIGMA in TiledShapeStMan, the scalar columns
filled). Each case runs in a child process of its own; cases that change the
table run on a fresh copy of it. Time is wall time of the statement (and the
copy) alone; memory is the peak of RssAnon above its value after the open,
sampled every 5 ms by the parent. The reference is the chunked rewrite: every
column read in 50k-row chunks with getcolnp and written into a new table.

CASES is a list of Case entries (name, label, whether it edits the table,
the function the child runs on the open table, and the reference it is set
against); append to it for more statements.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

import structural_edits_bench as ms
from bench_common import each_case_on_ms


@dataclass
class Case:
    name: str
    label: str
    edits: bool                      # runs on a fresh copy of the table
    run: Callable                    # run(t, work) in the child, on the open table
    against: Optional[str] = "rewrite"


def copy_query(where):
    def run(t, work):
        q = t.query(where)
        q.copy(os.path.join(work, "copy.tab"), deep=True)
        return {"nrow": q.nrows()}
    return run


def copy_sorted(t, work):
    s = t.sort("TIME DESC")
    s.copy(os.path.join(work, "copy.tab"), deep=True)
    return {"nrow": s.nrows()}


def sorted_into(t, work):
    from tessaryl import tables

    out = os.path.join(work, "into.tab")
    tables.taql(f"SELECT * INTO '{out}' FROM $1 WHERE ANTENNA1 != ANTENNA2 "
                "ORDERBY TIME DESC", [t])
    return {"nrow": tables.table(out).nrows()}


def update_data(t, work):
    from tessaryl import tables

    tables.taql("UPDATE $1 SET DATA = 3", [t])
    return {"nrow": t.nrows()}


def numpy_update_data(t, work):
    """The oracle of UPDATE: putcol of a constant 50k rows at a time."""
    n = t.nrows()
    buf = np.full((ms.CHUNK, ms.NCHAN, ms.NCORR), 3, np.complex64)
    for start in range(0, n, ms.CHUNK):
        k = min(ms.CHUNK, n - start)
        t.putcol("DATA", buf[:k], startrow=start, nrow=k)
        t.flush()
    return {"nrow": n}


def rewrite(t, work):
    out = ms.rewrite(t, os.path.join(work, "rewritten"), -1)
    return {"nrow": out.nrows()}


CASES = [
    Case("rewrite", "chunked NumPy rewrite (reference)", False, rewrite, None),
    Case("query_half", "query(ROWNR() % 2 == 0) + copy(deep=True)", False,
         copy_query("ROWNR() % 2 == 0")),
    Case("query_all", "query(ROWNR() >= 0) + copy(deep=True)", False,
         copy_query("ROWNR() >= 0")),
    Case("sort_copy", "sort(TIME DESC) + copy(deep=True)", False, copy_sorted),
    Case("sorted_into", "SELECT * INTO .. WHERE ANTENNA1 != ANTENNA2 ORDERBY TIME DESC",
         False, sorted_into),
    Case("numpy_update", "putcol(DATA, 3) in 50k-row chunks", True, numpy_update_data, None),
    Case("update_data", "UPDATE $1 SET DATA = 3", True, update_data),
]


def child(name, path, work):
    from tessaryl import tables

    case = next(c for c in CASES if c.name == name)
    t = tables.table(path, readonly=not case.edits)
    t.getcol("TIME", 0, 1)
    ms.baseline({})
    start = time.perf_counter()
    info = case.run(t, work)
    seconds = time.perf_counter() - start
    print("DONE " + ms.json.dumps(dict(info, seconds=seconds, dminfo={}, colnames=[])),
          flush=True)


def bench_size(gb, args):
    def run(name, source, work):
        case = next(c for c in CASES if c.name == name)
        path = source
        if case.edits:
            path = os.path.join(work, "copy.ms")
            subprocess.run(["cp", "--reflink=auto", "-r", source, path], check=True)
            ms.sync_tree(path)
        return ms.run_case(name, path, work, 0, args, script=os.path.abspath(__file__))

    names = [c.name for c in CASES
             if not args.cases or c.name in args.cases or c.name == "rewrite"]
    results = each_case_on_ms(gb, args, "taql-scale-", names, run)
    if results is not None:
        report(gb, results)


def report(gb, results):
    print(f"\n| {gb:g} GB | seconds | peak anon MiB | ratio | rows |")
    print("| --- | ---: | ---: | --- | ---: |")
    for case in CASES:
        r = results.get(case.name)
        if r is None:
            continue
        if "error" in r:
            print(f"| {case.label} | failed: {r['error']} | | | |")
            for line in r.get("stderr", []):
                print("    " + line)
            continue
        ratio = ""
        other = results.get(case.against) if case.against else None
        if other and "error" not in other:
            ratio = f"{r['seconds'] / other['seconds']:.2f} x {case.against}"
        print(f"| {case.label} | {r['seconds']:.2f} | {r['peak'] / 2**20:.0f} | {ratio} "
              f"| {r.get('nrow', '')} |")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2.0])
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per child")
    parser.add_argument("--cases", nargs="+", help="names of the cases to run (and rewrite)")
    args = parser.parse_args()
    args.drop_caches = False
    os.makedirs(args.scratch, exist_ok=True)
    print("page cache: warm; RssAnon sampled every 5 ms, peak over the value after the open")
    for gb in args.sizes:
        bench_size(gb, args)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
