"""Rewriting stored columns: putcol + flush over values a table already holds,
against ndarray.tofile of the same bytes and h5py writing the same cube, in
one run.

Usage: PYTHONPATH=<build dir> python3 bench/rewrite_bench.py [--mib N] [--scratch DIR]

For each storage layout of bench/datapath_bench.py, and for a StandardStMan
column sharing its manager with a second column and an IncrementalStMan
double column, a table is made and filled once (untimed); then, in a child
process of its own, best of several:
  - the whole column written again (putcol + flush, values different from
    the stored ones each time);
  - the middle half of the rows written again (putcol with startrow/nrow);
against tofile of the same bytes into a new file. h5py writes the cube as
float32 pairs into a new file each time, contiguous and chunked by rows (the
faster counts). Peak memory of the whole rewrite (VmHWM, data included) is
given as a multiple of the column's size. Asserts nothing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessaryl
from datapath_bench import LAYOUTS as BASE_LAYOUTS, MIB, geometry, make_data, reset_peak
from getcol_bench import touch_free_memory
from putcol_bench import vm

try:
    import h5py
except ImportError:
    h5py = None

REPEAT = 4
GOAL_OWN = 0.8     # tiled managers and a direct column in a manager of its own
GOAL_OTHER = 0.5   # the other layouts, and a row range of any layout
GOAL_PEAK = 2.0

LAYOUTS = dict(BASE_LAYOUTS)
LAYOUTS["SSM direct, shared manager"] = BASE_LAYOUTS["SSM direct (option 5)"]
LAYOUTS["ISM double scalar"] = ({"valueType": "double", "dataManagerType": "IncrementalStMan"},
                                False)
OWN_FILE = {"SSM direct (option 5)", "TiledColumnStMan", "TiledShapeStMan variable"}


def base_layout(layout):
    return "double scalar" if not LAYOUTS[layout][1] else "TiledColumnStMan"


def make(path, layout, mib):
    rows = geometry(base_layout(layout), mib)[0]
    desc = {"C": LAYOUTS[layout][0]}
    if layout == "SSM direct, shared manager":
        desc["D"] = {"valueType": "double", "dataManagerType": "StandardStMan"}
    return tessaryl.tables.table(path, desc, nrow=rows)


def child(mode, layout, mib, work):
    """REPEAT timed writes; prints best seconds, bytes and highest peak."""
    mib = int(mib)
    data = make_data(base_layout(layout), mib)
    other = data + 1
    rows = data.shape[0]
    lo, hi = rows // 4, rows // 4 + rows // 2
    nbytes = data.nbytes if mode in ("rewrite", "tofile", "h5contig", "h5chunk") \
        else data[lo:hi].nbytes
    t = None
    if mode in ("rewrite", "range"):
        t = make(os.path.join(work, "t"), layout, mib)
        t.putcol("C", data)
        t.flush()
    runs = []
    for i in range(REPEAT):
        value = other if i % 2 == 0 else data
        path = os.path.join(work, f"f{i}")
        # Files replaced by the former round are freed on a thread of their
        # own, and a file system mounted with discard pays for freed blocks
        # at its next commit: both sides start with that done, as tofile
        # starts with its former file removed and synced.
        time.sleep(0.3)
        os.sync()
        touch_free_memory()
        reset_peak()
        base = vm("VmRSS") - data.nbytes  # the array written counts once
        start = time.perf_counter()
        if mode == "rewrite":
            t.putcol("C", value)
            t.flush()
        elif mode == "range":
            t.putcol("C", value[lo:hi], startrow=lo, nrow=hi - lo)
            t.flush()
        elif mode == "tofile":
            with open(path, "wb") as raw:
                value.tofile(raw)
        elif mode == "tofile_range":
            with open(path, "wb") as raw:
                value[lo:hi].tofile(raw)
        elif mode in ("h5contig", "h5chunk"):
            pairs = value.view(np.float32).reshape(value.shape + (2,)) \
                if value.dtype == np.complex64 else value
            chunks = None
            if mode == "h5chunk":
                chunks = (geometry(base_layout(layout), mib)[3],) + pairs.shape[1:]
            with h5py.File(path, "w") as f:
                d = f.create_dataset("C", shape=pairs.shape, dtype=pairs.dtype, chunks=chunks)
                d.write_direct(pairs)
        seconds = time.perf_counter() - start
        runs.append((seconds, vm("VmHWM") - base))
        if os.path.exists(path):
            os.remove(path)
    if t is not None:
        got = t.getcol("C")
        want = other if (REPEAT - 1) % 2 == 0 else data
        if mode == "rewrite":
            assert np.array_equal(got, want), "values read back differ"
        t.close()
    print(min(r[0] for r in runs), nbytes, max(r[1] for r in runs))


def measure(mode, layout, mib, scratch):
    work = tempfile.mkdtemp(dir=scratch)
    try:
        done = subprocess.run([sys.executable, __file__, "--child", mode, layout, str(mib), work],
                              capture_output=True, text=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if done.returncode != 0:
        print(f"  {mode} of {layout} FAILED: {done.stderr.strip().splitlines()[-1:]}")
        return None
    out = done.stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--only", default=None, help="measure the layouts whose name has this")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="tessaryl-rewrite-bench-", dir=args.scratch)
    figs = {}
    refs = {}
    try:
        for layout in LAYOUTS:
            if args.only and args.only not in layout:
                continue
            print(f"measuring {layout} ...", flush=True)
            key = LAYOUTS[layout][1]
            if key not in refs:
                refs[key] = {m: measure(m, layout, args.mib, root)
                             for m in ("tofile", "tofile_range")}
                if h5py is not None and key:
                    refs[key]["h5"] = min((measure(m, layout, args.mib, root)
                                           for m in ("h5contig", "h5chunk")),
                                          key=lambda r: r[0] if r else 1e9)
            figs[layout] = {m: measure(m, layout, args.mib, root) for m in ("rewrite", "range")}
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print()
    print(f"column of {args.mib} MiB written over stored values; ratio = tofile's time / ours; "
          f"best of {REPEAT}")
    w = 28
    print(f"{'layout':<{w}}{'GB/s':>7}{'ratio':>7}  goal      {'range':>7}{'ratio':>7}  goal"
          f"      {'h5py/ours':>10}{'peak x':>8}")
    for layout, f in figs.items():
        ref = refs[LAYOUTS[layout][1]]
        line = f"{layout:<{w}}"
        goal = GOAL_OWN if layout in OWN_FILE else GOAL_OTHER
        for mode, tof, g in (("rewrite", "tofile", goal), ("range", "tofile_range", GOAL_OTHER)):
            r, t = f[mode], ref[tof]
            if r is None or t is None:
                line += f"{'failed':>14}{'':>12}"
                continue
            ratio = t[0] / r[0]
            line += (f"{r[1] / r[0] / 1e9:>7.2f}{ratio:>7.2f}  >= {g:.1f} "
                     f"{'met' if ratio >= g else 'SHORT':<5}")
        h5 = ref.get("h5")
        r = f["rewrite"]
        line += f"{h5[0] / r[0]:>10.2f}" if h5 and r else f"{'-':>10}"
        if r:
            peak = r[2] / r[1]
            line += f"{peak:>8.2f} {'met' if peak <= GOAL_PEAK else 'SHORT'}"
        print(line)
    print("h5py/ours: h5py's time over ours for the whole cube (>= 1.0: ours no slower); "
          f"peak goal <= {GOAL_PEAK}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
    else:
        main()
