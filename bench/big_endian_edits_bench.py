"""Structural edits of a big-endian table at scale, against a chunked NumPy
rewrite of the same table.

Usage: PYTHONPATH=<build dir> python3 bench/big_endian_edits_bench.py
           [--mb MB ...] [--cases NAME ...] [--scratch DIR] [--builds DIR ...]

The table is the big-endian ANTENNA subtable of the corpus item
lofar_ndppp.ms (its data files big-endian), its last row removed (which
compacts its file into one of a single index, as growth in place needs),
with a complex [64, 4] column DATA added in a StandardStMan of its own,
grown to about MB megabytes (default 300) and filled 20k rows at a time. Each case runs in a child
process of its own on a fresh copy of that table:
  - remove1_putcell: removerows of the middle row, then putcell of one
    DISH_DIAMETER cell, flush;
  - remove_half_addrows: removerows of every other row, then addrows(1000),
    flush;
  - addcols: addcols of a double column in a manager of its own, flush;
  - removecols: removecols of DISH_DIAMETER (its manager written anew), flush;
  - rewrite: the table read 20k rows at a time with getcol and written,
    without the middle row, into a new table of the same description
    (addrows + putcol + flush per chunk).
The tiled_* cases run on the same table made with DATA in a TiledShapeStMan
instead (its tile data big-endian too):
  - tiled_remove1_putcell: removerows of the middle row, then putcell of
    one DATA cell, flush;
  - tiled_remove1_putcol: removerows of the middle row, then putcol of
    DATA into every row (20k rows a call), flush: the manager written anew;
  - tiled_addrows: addrows(1000) and putcol of DATA into them, flush;
  - tiled_combined: removerows of every other row, putcell of one DATA
    cell, addrows(1000), flush;
  - tiled_addcols: addcols of a complex [64, 4] MODEL_DATA column in a
    TiledShapeStMan of its own, flush;
  - tiled_rewrite: the chunked NumPy rewrite above, of this table.
Time is the wall time of the edit and its flush. Memory is the peak of
RssAnon above the child's RssAnon right before the timed part (sampled every
5 ms by the parent). The byte-order flag of table.dat after the flush is
reported (the whole rewrite writes a table little-endian), and which data
files kept their inode.

With --builds, every case runs once per build directory given (the module
taken from there), interleaved case by case, so that two builds are
compared under the same load. The tables are made by the last build given:
one whose tiled writers cannot write big-endian would make the tiled table
little-endian.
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

from bench_common import measure_child, report_done, report_open

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS_TABLE = os.path.join(HERE, "..", "..", "..", "shared", "corpus", "lofar_ndppp.ms",
                            "ANTENNA")
CHUNK = 20_000
NCHAN, NCORR = 64, 4
ROW_BYTES = NCHAN * NCORR * 8 + 120   # DATA and the ANTENNA columns, about

CASES = {
    "remove1_putcell": "removerows(middle row) + putcell + flush",
    "remove_half_addrows": "removerows(every other row) + addrows(1000) + flush",
    "addcols": "addcols double (own manager) + flush",
    "removecols": "removecols(DISH_DIAMETER) + flush",
    "rewrite": "chunked NumPy rewrite (1 row less)",
    "tiled_remove1_putcell": "tiled: removerows(middle row) + putcell DATA + flush",
    "tiled_remove1_putcol": "tiled: removerows(middle row) + putcol DATA every row + flush",
    "tiled_addrows": "tiled: addrows(1000) + putcol DATA + flush",
    "tiled_combined": "tiled: removerows(every other) + putcell DATA + addrows(1000) + flush",
    "tiled_addcols": "tiled: addcols MODEL_DATA (TiledShapeStMan) + flush",
    "tiled_rewrite": "tiled: chunked NumPy rewrite (1 row less)",
}

# The data manager of DATA in the table a case runs on.
TILED = "TiledShapeStMan"


def data_manager(case):
    return TILED if case.startswith("tiled_") else "StandardStMan"


def data_cells(rows):
    data = np.empty((len(rows), NCHAN, NCORR), np.complex64)
    data.real = (rows % 997)[:, None, None]
    data.imag = np.arange(NCHAN * NCORR, dtype=np.float32).reshape(NCHAN, NCORR)
    return data


def corpus_table():
    for p in [CORPUS_TABLE, "/work/shared/corpus/lofar_ndppp.ms/ANTENNA"]:
        if os.path.isfile(os.path.join(p, "table.dat")):
            return p
    sys.exit("corpus table lofar_ndppp.ms/ANTENNA is absent")


def flag(path):
    with open(os.path.join(path, "table.dat"), "rb") as f:
        f.seek(0x19)
        return "big-endian" if int.from_bytes(f.read(4), "big") == 0 else "little-endian"


def inodes(path):
    return {n: os.stat(os.path.join(path, n)).st_ino for n in os.listdir(path)
            if n.startswith("table.f")}


def make(path, nrow, dm):
    from tessaryl import tables

    shutil.copytree(corpus_table(), path)
    for d, _, files in os.walk(path):
        os.chmod(d, 0o755)
        for n in files:
            os.chmod(os.path.join(d, n), 0o644)
    t = tables.table(path, readonly=False, ack=False)
    # The stored file keeps three indexes, which growth in place does not
    # take: a row removed compacts it into one.
    t.removerows([t.nrows() - 1])
    t.flush()
    first = t.nrows()
    t.addcols({"DATA": {"valueType": "complex", "ndim": 2, "shape": [NCHAN, NCORR],
                        "dataManagerType": dm, "dataManagerGroup": "BigData"}})
    t.flush()
    cells = {c: [t.getcell(c, r) for r in range(first)] for c in t.colnames() if c != "DATA"}
    t.addrows(nrow - first)
    for start in range(0, nrow, CHUNK):
        n = min(CHUNK, nrow - start)
        rows = np.arange(start, start + n)
        t.putcol("DATA", data_cells(rows), startrow=start, nrow=n)
        for c, values in cells.items():
            picked = [values[r % first] for r in rows]
            if isinstance(picked[0], str):
                t.putcol(c, picked, startrow=start, nrow=n)
            else:
                t.putcol(c, np.asarray(picked), startrow=start, nrow=n)
        t.flush()
    t.close()
    assert flag(path) == "big-endian", "the table was rewritten little-endian while made"


def rewrite(t, dest, skip):
    from tessaryl import tables

    out = tables.table(dest, {c: t.getcoldesc(c) for c in t.colnames()}, nrow=0)
    nrow, written = t.nrows(), 0
    for start in range(0, nrow, CHUNK):
        n = min(CHUNK, nrow - start)
        keep = [r for r in range(n) if start + r != skip]
        out.addrows(len(keep))
        for c in t.colnames():
            v = t.getcol(c, startrow=start, nrow=n)
            v = [v[r] for r in keep] if isinstance(v, list) else v[keep]
            out.putcol(c, v, startrow=written, nrow=len(keep))
        written += len(keep)
        out.flush()
    return out


def child(case, path, work):
    from tessaryl import tables

    t = tables.table(path, readonly=False, ack=False)
    n = t.nrows()
    report_open()
    start = time.perf_counter()
    cell = np.full((NCHAN, NCORR), 1.5 - 2.5j, np.complex64)
    if case == "remove1_putcell":
        t.removerows([n // 2])
        t.putcell("DISH_DIAMETER", 0, -1.5)
    elif case == "tiled_remove1_putcell":
        t.removerows([n // 2])
        t.putcell("DATA", 0, cell)
    elif case == "tiled_remove1_putcol":
        t.removerows([n // 2])
        for first in range(0, n - 1, CHUNK):
            rows = np.arange(first, min(n - 1, first + CHUNK))
            t.putcol("DATA", data_cells(rows + 1), startrow=first, nrow=len(rows))
    elif case == "tiled_addrows":
        t.addrows(1000)
        t.putcol("DATA", data_cells(np.arange(n, n + 1000)), startrow=n, nrow=1000)
    elif case == "tiled_combined":
        t.removerows(list(range(1, n, 2)))
        t.putcell("DATA", 0, cell)
        t.addrows(1000)
    elif case == "tiled_addcols":
        t.addcols({"MODEL_DATA": {"valueType": "complex", "ndim": 2, "shape": [NCHAN, NCORR]}},
                  dminfo={"TYPE": TILED, "NAME": "ModelTiles"})
    elif case == "remove_half_addrows":
        t.removerows(list(range(1, n, 2)))
        t.addrows(1000)
    elif case == "addcols":
        t.addcols({"ADDED": {"valueType": "double", "dataManagerType": "StandardStMan",
                             "dataManagerGroup": "Added"}})
    elif case == "removecols":
        t.removecols(["DISH_DIAMETER"])
    elif case in ("rewrite", "tiled_rewrite"):
        out = rewrite(t, os.path.join(work, "copy"), n // 2)
        out.close()
    t.flush()
    seconds = time.perf_counter() - start
    t.close()
    report_done(seconds=seconds)


def run_case(case, build, source, work):
    copy = os.path.join(work, "t")
    subprocess.run(["cp", "-r", "--reflink=auto", source, copy], check=True)
    before = inodes(copy)
    env = dict(os.environ, PYTHONPATH=build)
    done, peak = measure_child(case, [sys.executable, __file__, "--child", case, copy, work],
                               env=env, cwd=HERE)
    after = inodes(copy)
    kept = sorted(n for n, i in before.items() if after.get(n) == i)
    out = {"seconds": done["seconds"], "peak": peak, "flag": flag(copy), "kept": kept}
    shutil.rmtree(copy, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, nargs="+", default=[300])
    ap.add_argument("--cases", nargs="+", default=list(CASES))
    ap.add_argument("--scratch", default=None)
    ap.add_argument("--builds", nargs="+", default=None)
    ap.add_argument("--child", nargs=3, metavar=("CASE", "PATH", "WORK"))
    ap.add_argument("--make", nargs=3, metavar=("PATH", "NROW", "DM"))
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    if args.make:
        make(args.make[0], int(args.make[1]), args.make[2])
        return
    builds = args.builds or [os.environ.get("PYTHONPATH", "")]
    with open("/proc/loadavg") as f:
        print(f"load average at start: {f.read().split()[:3]}")
    for mb in args.mb:
        nrow = int(mb * 1e6 / ROW_BYTES)
        root = tempfile.mkdtemp(prefix="big-endian-", dir=args.scratch)
        try:
            # One source table per manager of DATA, made by the last build
            # (one that writes the tiled manager big-endian).
            sources = {}
            for dm in dict.fromkeys(data_manager(c) for c in args.cases):
                sources[dm] = os.path.join(root, f"source-{dm}")
                began = time.perf_counter()
                subprocess.run([sys.executable, __file__, "--make", sources[dm], str(nrow), dm],
                               check=True, cwd=HERE, env=dict(os.environ, PYTHONPATH=builds[-1]))
                size = sum(os.path.getsize(os.path.join(sources[dm], n))
                           for n in os.listdir(sources[dm]))
                print(f"\n## DATA in {dm}: {nrow} rows, {size / 2**20:.0f} MiB, made in "
                      f"{time.perf_counter() - began:.0f} s")
            print("\n| case | build | s | peak MiB | flag after | data files kept |")
            print("|---|---|---|---|---|---|")
            for case in args.cases:
                source = sources[data_manager(case)]
                for build in builds:
                    work = tempfile.mkdtemp(dir=root)
                    try:
                        r = run_case(case, build, source, work)
                        print(f"| {CASES[case]} | {build} | {r['seconds']:.2f} | "
                              f"{r['peak'] / 2**20:.0f} | {r['flag']} | "
                              f"{', '.join(r['kept']) or '-'} |", flush=True)
                    except RuntimeError as e:
                        print(f"| {CASES[case]} | {build} | failed: {e} | | | |", flush=True)
                    finally:
                        shutil.rmtree(work, ignore_errors=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        with open("/proc/loadavg") as f:
            print(f"\nload average at end: {f.read().split()[:3]}")


if __name__ == "__main__":
    main()
