"""Buffered writes of a MeasurementSet's DATA column in chunks: putcol of
20,000 rows at a time with one flush() at the end, against the same loop
with a flush() after every chunk.

Usage: PYTHONPATH=<build dir> python3 bench/buffered_writes_bench.py
           [--sizes GB ...] [--scratch DIR] [--repeat N]

For each size (GB of DATA, default 0.5 and 2) one MeasurementSet is made with
default_ms, DATA complex64 [64, 4] in a TiledShapeStMan of its own, filled.
Each case then runs in a child process of its own on that table (every case
writes every row of DATA, so no copy is needed), the cases taking turns,
`--repeat` times each:
  - one flush: putcol("DATA", chunk, startrow=a) for every chunk, then flush();
  - flush per chunk: the same with flush() after every putcol;
  - whole column: putcol("DATA", column) of every row at once, then flush();
  - tofile: ndarray.tofile of the same column into a new file beside the
    table (not synced, as the flushes are not).
The chunk (40 MiB) is made before the clock starts and written again at each
row range; so is the whole column for the last two cases.

A second table holds DATA without a fixed shape (every cell [64, 4], in a
TiledShapeStMan) and FLAG, Bool [64, 4] without a fixed shape (in a
StandardStMan), and takes the cases:
  - cells: putcell("DATA", row, cell) of every row, then flush();
  - flags: putcell("FLAG", row, cell) of every row, then flush();
  - slice: putcolslice("DATA", half, blc=[0, 0], trc=[31, 3]) over every row
    (channels 0..31 of each cell), then flush();
  - chunked NumPy: the reference, the column's cells patched the same way in
    chunks of 20,000 rows of a raw file of the column (np.fromfile, patch,
    tofile into a second file).
The values are made before the clock starts. Time is wall time of the loop with its flushes. Memory is the
peak of RssAnon, sampled by the parent from /proc/<pid>/status every 5 ms,
minus the child's RssAnon just before the loop (the table open, the chunk
or column made): what the table holds for the buffered cells. Pages of the table's
files and of the spill file are file pages and do not count. Each case ends
with a check of a few rows read back.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

from bench_common import measure_child, report_done, report_open

NCHAN, NCORR = 64, 4
CHUNK = 20_000
ROW_BYTES = NCHAN * NCORR * 8
CASES = {"one": "putcol per 20k rows, one flush", "each": "putcol + flush per 20k rows",
         "whole": "putcol of the whole column + flush", "tofile": "ndarray.tofile of the column"}


def chunk_values(n, seed):
    data = np.empty((n, NCHAN, NCORR), np.complex64)
    data.real = (np.arange(n) % 997 + seed)[:, None, None]
    data.imag = np.arange(NCHAN * NCORR, dtype=np.float32).reshape(NCHAN, NCORR)
    return data


def make(path, nrow):
    from tessaryl import tables

    desc = {"DATA": {"valueType": "complex", "ndim": 2, "shape": [NCHAN, NCORR], "option": 5}}
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData", "COLUMNS": ["DATA"]}}
    t = tables.default_ms(path, desc, dminfo)
    t.addrows(nrow)
    chunk = chunk_values(CHUNK, 0)
    for start in range(0, nrow, CHUNK):
        n = min(CHUNK, nrow - start)
        t.putcol("DATA", chunk[:n], startrow=start, nrow=n)
        t.flush()
    t.close()


VAR_CASES = {"cells": "putcell of every row + flush",
             "flags": "putcell of every Bool row + flush",
             "slice": "putcolslice of every row + flush",
             "numpy": "chunked NumPy patch of the column"}


def make_var(path, nrow):
    from tessaryl import tables

    desc = {"DATA": {"valueType": "complex", "ndim": 2},
            "FLAG": {"valueType": "boolean", "ndim": 2}}
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData", "COLUMNS": ["DATA"]},
              "*2": {"TYPE": "StandardStMan", "NAME": "SSMFlag", "COLUMNS": ["FLAG"]}}
    t = tables.default_ms(path, desc, dminfo)
    t.addrows(nrow)
    chunk = chunk_values(CHUNK, 0)
    flags = np.zeros((CHUNK, NCHAN, NCORR), bool)
    for start in range(0, nrow, CHUNK):
        n = min(CHUNK, nrow - start)
        t.putcol("DATA", chunk[:n], startrow=start, nrow=n)
        t.putcol("FLAG", flags[:n], startrow=start, nrow=n)
        t.flush()
    t.close()
    with open(os.path.join(os.path.dirname(path), "column.bin"), "wb") as f:
        for start in range(0, nrow, CHUNK):
            chunk[:min(CHUNK, nrow - start)].tofile(f)


def var_child(case, path, seed):
    from tessaryl import tables

    raw = os.path.join(os.path.dirname(path), "column.bin")
    t = tables.table(path, readonly=False)
    nrow = t.nrows()
    cells = chunk_values(CHUNK, seed)
    half = np.ascontiguousarray(chunk_values(nrow, seed)[:, :NCHAN // 2]) \
        if case == "slice" else None
    flags = (np.arange(NCHAN * NCORR).reshape(NCHAN, NCORR) + seed) % 3 == 0
    report_open()
    start = time.perf_counter()
    if case == "numpy":
        out = raw + ".new"
        with open(raw, "rb") as f, open(out, "wb") as g:
            for a in range(0, nrow, CHUNK):
                n = min(CHUNK, nrow - a)
                block = np.fromfile(f, np.complex64, n * NCHAN * NCORR).reshape(n, NCHAN, NCORR)
                block[:, :NCHAN // 2] = cells[:n, :NCHAN // 2]
                block.tofile(g)
        seconds = time.perf_counter() - start
        os.unlink(out)
        t.close()
        report_done(seconds=seconds)
        return
    if case == "cells":
        for row in range(nrow):
            t.putcell("DATA", row, cells[row % CHUNK])
    elif case == "flags":
        for row in range(nrow):
            t.putcell("FLAG", row, flags if row % 2 else ~flags)
    else:
        t.putcolslice("DATA", half, blc=[0, 0], trc=[NCHAN // 2 - 1, NCORR - 1])
    t.flush()
    seconds = time.perf_counter() - start
    t.close()
    t = tables.table(path, readonly=True)
    for row in (0, nrow // 2 + 1, nrow - 1):
        if case == "flags":
            ok = np.array_equal(t.getcell("FLAG", row), flags if row % 2 else ~flags)
        elif case == "cells":
            ok = np.array_equal(t.getcell("DATA", row), cells[row % CHUNK])
        else:
            ok = np.array_equal(t.getcell("DATA", row)[:NCHAN // 2], half[row])
        if not ok:
            sys.exit(f"row {row} reads back wrong")
    t.close()
    report_done(seconds=seconds)


def child(case, path, seed):
    from tessaryl import tables

    t = tables.table(path, readonly=False)
    nrow = t.nrows()
    if case in ("whole", "tofile"):
        chunk = chunk_values(nrow, seed)
    else:
        chunk = chunk_values(CHUNK, seed)
    report_open()
    start = time.perf_counter()
    if case == "tofile":
        out = os.path.join(os.path.dirname(path), "column.bin")
        chunk.tofile(out)
        seconds = time.perf_counter() - start
        os.unlink(out)
        t.close()
        report_done(seconds=seconds)
        return
    if case == "whole":
        t.putcol("DATA", chunk)
    else:
        for a in range(0, nrow, CHUNK):
            n = min(CHUNK, nrow - a)
            t.putcol("DATA", chunk[:n], startrow=a, nrow=n)
            if case == "each":
                t.flush()
    t.flush()
    seconds = time.perf_counter() - start
    t.close()
    t = tables.table(path, readonly=True)
    for row in (0, nrow // 2, nrow - 1):
        if not np.array_equal(t.getcell("DATA", row), chunk[row % len(chunk)]):
            sys.exit(f"row {row} reads back wrong")
    t.close()
    report_done(seconds=seconds)


def run_case(case, path, seed, flag="--child"):
    done, peak = measure_child(case, [sys.executable, __file__, flag, case, path, str(seed)])
    return done["seconds"], peak / 2**20


def run_table(gb, args, prefix, make_table, cases, flag, ref_case):
    """Makes a table of `gb` GB with make_table, runs each of `cases` in a
    child (`flag`) args.repeat times on it and prints a line a case, its time
    set against that of `ref_case`."""
    nrow = int(gb * 1e9) // ROW_BYTES
    work = tempfile.mkdtemp(prefix=prefix, dir=args.scratch)
    try:
        path = os.path.join(work, "t.ms")
        make_table(path, nrow)
        results = {case: [] for case in cases}
        for r in range(args.repeat):
            for case in cases:
                results[case].append(run_case(case, path, r + 1, flag))
        ref = min(s for s, _ in results[ref_case])
        for case, label in cases.items():
            secs = [s for s, _ in results[case]]
            mem = max(m for _, m in results[case])
            print(f"{gb:>4} {label:<34} {min(secs):>7.2f}-{max(secs):<7.2f} {mem:>16.0f} "
                  f"{min(secs) / ref:>11.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2])
    ap.add_argument("--scratch", default=tempfile.gettempdir())
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--only", choices=["fixed", "var"], help="one of the two tables")
    args = ap.parse_args()
    print(f"{'GB':>4} {'case':<34} {'seconds':>16} {'MiB above open':>16} {'time ratio':>11}")
    for gb in args.sizes:
        if args.only != "fixed":
            run_table(gb, args, "buffered-var-writes-", make_var, VAR_CASES, "--var-child", "numpy")
        if args.only != "var":
            run_table(gb, args, "buffered-writes-", make, CASES, "--child", "each")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--var-child":
        var_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
