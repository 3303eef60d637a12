"""Throughput of the table utilities against their natural limits, ratios
from one run:

  - tablecopy(deep=True) of a 1 GiB table against `cp -r` of the same
    directory (target: at least 0.5);
  - tablefromascii of a 1,000,000-line file of five numeric columns against
    numpy.loadtxt of the same file (target: at least 0.5).

Each side runs three times, alternating, and its best time counts.
Usage: tableutil_bench.py [scratch directory]  (about 3.2 GiB of temporary files)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from tessaryl import tables

ROUNDS = 3
NROW = 1024
CELL = (128, 1024)  # float64: 1 MiB per row, 1 GiB in all
ASCII_ROWS = 1_000_000


def best(fn, before=None):
    times = []
    for _ in range(ROUNDS):
        if before:
            before()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def copy_bench(scratch):
    src = os.path.join(scratch, "big.tab")
    t = tables.table(src, {"DATA": {"valueType": "double", "shape": list(CELL), "ndim": 2,
                                    "option": 5, "dataManagerType": "StandardStMan"},
                           "TIME": {"valueType": "double"}}, nrow=NROW)
    t.putcol("DATA", np.broadcast_to(np.arange(CELL[1], dtype=np.float64), (NROW,) + CELL))
    t.putcol("TIME", np.arange(NROW, dtype=np.float64))
    t.close()
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(src) for f in fs)
    cp_dst = os.path.join(scratch, "cp.tab")
    our_dst = os.path.join(scratch, "copy.tab")

    def clear():
        for p in (cp_dst, our_dst):
            if os.path.exists(p):
                shutil.rmtree(p)
        os.sync()

    cp_times, our_times = [], []
    for _ in range(ROUNDS):
        clear()
        t0 = time.perf_counter()
        subprocess.run(["cp", "-r", src, cp_dst], check=True)
        cp_times.append(time.perf_counter() - t0)
        clear()
        t0 = time.perf_counter()
        tables.tablecopy(src, our_dst, deep=True)
        our_times.append(time.perf_counter() - t0)
    assert tables.table(our_dst, readonly=True).nrows() == NROW
    clear()
    shutil.rmtree(src)
    cp_t, our_t = min(cp_times), min(our_times)
    mib = size / 2**20
    ratio = cp_t / our_t
    print(f"deep copy of {mib:.0f} MiB: tablecopy {mib / our_t:.0f} MiB/s ({our_t * 1e3:.0f} ms), "
          f"cp -r {mib / cp_t:.0f} MiB/s ({cp_t * 1e3:.0f} ms), ratio {ratio:.2f} "
          f"{'PASS' if ratio >= 0.5 else 'FAIL'} (target >= 0.5)")
    return ratio >= 0.5


def ascii_bench(scratch):
    rng = np.random.default_rng(1)
    path = os.path.join(scratch, "rows.txt")
    data = np.column_stack([rng.normal(size=ASCII_ROWS), rng.uniform(-1e6, 1e6, ASCII_ROWS),
                            rng.integers(-10**9, 10**9, ASCII_ROWS).astype(np.float64),
                            rng.normal(size=ASCII_ROWS) * 1e-3,
                            np.arange(ASCII_ROWS, dtype=np.float64)])
    with open(path, "w") as f:
        f.write("A B C D E\nD D I R I\n")
        np.savetxt(f, data, fmt=["%.17g", "%.17g", "%d", "%.9g", "%d"])
    size = os.path.getsize(path)
    out = os.path.join(scratch, "ascii.tab")

    def clear():
        if os.path.exists(out):
            shutil.rmtree(out)

    loaded = []
    np_t = best(lambda: loaded.append(np.loadtxt(path, skiprows=2)))
    our_t = best(lambda: tables.tablefromascii(out, path).close(), before=clear)
    t = tables.table(out, readonly=True)
    assert t.nrows() == ASCII_ROWS
    assert np.array_equal(t.getcol("A"), loaded[0][:, 0])
    assert np.array_equal(t.getcol("E"), loaded[0][:, 4].astype(np.int32))
    del t
    clear()
    os.remove(path)
    mib = size / 2**20
    ratio = np_t / our_t
    print(f"tablefromascii of {ASCII_ROWS} lines x 5 columns ({mib:.0f} MiB): "
          f"{mib / our_t:.0f} MiB/s ({our_t * 1e3:.0f} ms), numpy.loadtxt {mib / np_t:.0f} MiB/s "
          f"({np_t * 1e3:.0f} ms), ratio {ratio:.2f} {'PASS' if ratio >= 0.5 else 'FAIL'} "
          f"(target >= 0.5)")
    return ratio >= 0.5


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    scratch = tempfile.mkdtemp(prefix="tessaryl-utilbench-", dir=base)
    try:
        ok = copy_bench(scratch)
        ok = ascii_bench(scratch) and ok
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
