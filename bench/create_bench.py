"""Creating a table with its rows (the factory with nrow, then flush and
close) against ndarray.tofile of the same bytes, for every storage layout of
a 128 MiB complex64 column of 65,536 rows x [64, 4] and for a double scalar
column of 8.4 million rows. Warm page cache, best of three; asserts nothing.

Usage: PYTHONPATH=<build dir> python3 bench/create_bench.py [scratch directory]
"""

import os
import shutil
import sys
import tempfile
import time

import numpy as np

import tessaryl

REPEAT = 3
ROWS = 65_536
CELL = (64, 4)
SCALAR_ROWS = 8_400_000


def array_desc(manager, option, fixed):
    d = {"valueType": "complex", "ndim": 2, "option": option, "dataManagerType": manager}
    if fixed:
        d["shape"] = list(CELL)
    return d


CASES = {
    # name: (column description, rows, bytes the rows stand for)
    "StandardStMan direct": (array_desc("StandardStMan", 5, True), ROWS, ROWS * 256 * 8),
    "StandardStMan indirect": (array_desc("StandardStMan", 4, True), ROWS, ROWS * 256 * 8),
    "StandardStMan variable shape": (array_desc("StandardStMan", 0, False), ROWS,
                                     ROWS * 256 * 8),
    "TiledColumnStMan": (array_desc("TiledColumnStMan", 4, True), ROWS, ROWS * 256 * 8),
    "TiledShapeStMan variable shape": (array_desc("TiledShapeStMan", 0, False), ROWS,
                                       ROWS * 256 * 8),
    "double scalar": ({"valueType": "double", "dataManagerType": "StandardStMan"}, SCALAR_ROWS,
                      SCALAR_ROWS * 8),
}


def best(fn):
    times = []
    for _ in range(REPEAT):
        times.append(fn())
    return min(times)


def main():
    scratch = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        for name, (desc, nrow, nbytes) in CASES.items():
            data = np.ones(nbytes, dtype=np.uint8)

            def raw():
                path = os.path.join(scratch, "raw")
                t0 = time.perf_counter()
                with open(path, "wb") as f:
                    data.tofile(f)
                seconds = time.perf_counter() - t0
                os.remove(path)
                return seconds

            def create():
                path = os.path.join(scratch, "t")
                t0 = time.perf_counter()
                t = tessaryl.tables.table(path, {"C": desc}, nrow=nrow)
                t.flush()
                t.close()
                seconds = time.perf_counter() - t0
                shutil.rmtree(path)
                return seconds

            raw()
            create()
            r, c = best(raw), best(create)
            print(f"{name:32s} create {c * 1e3:8.1f} ms  tofile {r * 1e3:7.1f} ms  "
                  f"ratio {r / c:5.2f}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
