"""What putcol costs before the flush, column by column, for the columns of
bench/ms_bench.py's MeasurementSet fill, against ndarray.copy of the same
array (NumPy's own copy into fresh memory). Each fill makes a new table,
touches free memory (touch_free_memory) and times each putcol; the flush
follows untimed. The first fill of a process meets only fresh pages; later
fills find the vectors that former flushes handed back.

Usage: putcol_columns_bench.py [scratch directory]
"""

import os
import shutil
import sys
import tempfile
import time

import numpy as np

from getcol_bench import touch_free_memory
from ms_bench import LAYOUTS, NCHAN, NCORR, NROW, arrays
from tessaryl import tables

FILLS = 6


def fill_times(path, cols):
    """Seconds of each putcol of one fill of a new table at `path`."""
    shutil.rmtree(path, ignore_errors=True)
    t = tables.default_ms(path, {
        "DATA": {"valueType": "complex", "ndim": 2, "shape": [NCHAN, NCORR], "option": 5},
        "FLAG": {"valueType": "boolean", "ndim": 2, "shape": [NCHAN, NCORR], "option": 5},
    }, LAYOUTS["StandardStMan"])
    t.addrows(NROW)
    t.flush()
    os.sync()
    touch_free_memory()
    out = {}
    for name, value in cols.items():
        start = time.perf_counter()
        t.putcol(name, value)
        out[name] = time.perf_counter() - start
    t.flush()
    t.close()
    return out


def copy_times(cols):
    touch_free_memory()
    out, kept = {}, []
    for name, value in cols.items():
        start = time.perf_counter()
        kept.append(value.copy())
        out[name] = time.perf_counter() - start
    return out


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    scratch = tempfile.mkdtemp(prefix="putcol-columns-", dir=base)
    try:
        cols = arrays()
        fills = [fill_times(os.path.join(scratch, "f.ms"), cols) for _ in range(FILLS)]
        copies = [copy_times(cols) for _ in range(FILLS)]
        print(f"{'column':<10}{'MB':>8}{'first ms':>10}{'best ms':>9}{'copy ms':>9}"
              f"{'copy/putcol':>13}")
        total_put = total_copy = 0.0
        for name, value in cols.items():
            first = fills[0][name]
            put = min(f[name] for f in fills[1:])
            copy = min(c[name] for c in copies)
            total_put += put
            total_copy += copy
            print(f"{name:<10}{value.nbytes / 1e6:>8.1f}{first * 1e3:>10.2f}{put * 1e3:>9.2f}"
                  f"{copy * 1e3:>9.2f}{copy / put:>13.2f}")
        print(f"{'all':<10}{sum(v.nbytes for v in cols.values()) / 1e6:>8.1f}{'':>10}"
              f"{total_put * 1e3:>9.2f}{total_copy * 1e3:>9.2f}{total_copy / total_put:>13.2f}")
        print("best of fills 2 on; the machine may be shared: repeat before comparing")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
