"""MeasurementSet creation and filling.

1. default_ms with its twelve subtables: the median wall time of REPEAT
   creations (target: under 20 ms).
2. A MeasurementSet of 100,000 rows, 64 channels x 4 correlations, filled
   through putcol (DATA, FLAG, UVW, TIME, ANTENNA1, ANTENNA2) plus flush,
   against ndarray.tofile of the same arrays into plain files (target: tofile
   time / putcol time of at least 0.5). Once with the data columns in
   StandardStMan, once in TiledShapeStMan as real MeasurementSets keep them.
   The two timings of one layout are taken in the same run, alternating.

Usage: ms_bench.py [scratch directory]  (about 0.5 GB of temporary files)
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

from tessaryl import tables

from getcol_bench import touch_free_memory

REPEAT = 30
FILL_REPEAT = 3
NROW, NCHAN, NCORR = 100_000, 64, 4

LAYOUTS = {
    "StandardStMan": None,
    "TiledShapeStMan": {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData",
                               "COLUMNS": ["DATA"]},
                        "*2": {"TYPE": "TiledShapeStMan", "NAME": "TiledFlag",
                               "COLUMNS": ["FLAG"]}},
}


def creation(scratch):
    times = []
    for i in range(REPEAT):
        path = os.path.join(scratch, f"c{i}.ms")
        start = time.perf_counter()
        tables.default_ms(path)
        times.append(time.perf_counter() - start)
    for i in range(REPEAT):
        shutil.rmtree(os.path.join(scratch, f"c{i}.ms"))
    return statistics.median(times)


def arrays():
    rng = np.random.default_rng(7)
    data = (rng.standard_normal((NROW, NCHAN, NCORR), dtype=np.float32)
            + 1j * rng.standard_normal((NROW, NCHAN, NCORR), dtype=np.float32)).astype(np.complex64)
    return {
        "DATA": data,
        "FLAG": rng.random((NROW, NCHAN, NCORR)) < 0.1,
        "UVW": rng.standard_normal((NROW, 3)) * 1000,
        "TIME": 4.8e9 + np.arange(NROW, dtype=np.float64),
        "ANTENNA1": (np.arange(NROW) % 27).astype(np.int32),
        "ANTENNA2": (np.arange(NROW) % 27 + 1).astype(np.int32),
    }


def fill(scratch, cols, dminfo):
    path = os.path.join(scratch, "f.ms")
    t = tables.default_ms(path, {
        "DATA": {"valueType": "complex", "ndim": 2, "shape": [NCHAN, NCORR], "option": 5},
        "FLAG": {"valueType": "boolean", "ndim": 2, "shape": [NCHAN, NCORR], "option": 5},
    }, dminfo)
    t.addrows(NROW)
    t.flush()
    os.sync()
    touch_free_memory()
    start = time.perf_counter()
    for name, value in cols.items():
        t.putcol(name, value)
    t.flush()
    elapsed = time.perf_counter() - start
    t.close()
    shutil.rmtree(path)
    return elapsed


def tofile(scratch, cols):
    os.sync()
    touch_free_memory()
    start = time.perf_counter()
    for name, value in cols.items():
        value.tofile(os.path.join(scratch, name))
    elapsed = time.perf_counter() - start
    for name in cols:
        os.remove(os.path.join(scratch, name))
    return elapsed


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    scratch = tempfile.mkdtemp(prefix="ms-bench-", dir=base)
    try:
        median = creation(scratch)
        print(f"default_ms with 12 subtables: median {median * 1e3:.1f} ms over {REPEAT} "
              f"(target < 20 ms)")
        cols = arrays()
        nbytes = sum(v.nbytes for v in cols.values())
        for layout, dminfo in LAYOUTS.items():
            put, raw = [], []
            for _ in range(FILL_REPEAT):
                put.append(fill(scratch, cols, dminfo))
                raw.append(tofile(scratch, cols))
            p, r = min(put), min(raw)
            print(f"fill {NROW} rows x {NCHAN}x{NCORR} ({nbytes / 2**20:.0f} MiB), data in "
                  f"{layout}: putcol+flush {p:.3f} s, tofile {r:.3f} s, ratio {r / p:.2f} "
                  f"(target >= 0.5)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
