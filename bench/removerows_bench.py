"""removerows of one row plus flush() of a 1 GiB table: a fixed-shape
complex64 column (StandardStMan, cell shape [64, 4]) and a double column.
The table is made by one process; the removal runs in another, its peak
memory (VmHWM) reset after the table was opened and reported over the
resident size before the removal, as a multiple of the table's data size.

Usage: removerows_bench.py [scratch directory]  (about 2 GiB of temporary files)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from putcol_bench import vm

NROW = 1 << 19
CELL = (64, 4)
COLUMNS = {
    "DATA": {"valueType": "complex", "shape": list(CELL), "ndim": 2, "option": 5,
             "dataManagerType": "StandardStMan"},
    "TIME": {"valueType": "double", "dataManagerType": "StandardStMan"},
}




def make(path):
    import numpy as np

    import tessaryl

    t = tessaryl.tables.table(path, COLUMNS, nrow=NROW)
    data = np.empty((NROW,) + CELL, dtype="complex64")
    data.reshape(-1)[:] = np.arange(data.size, dtype=np.float32) % 1000 + 1
    t.putcol("DATA", data)
    t.putcol("TIME", np.arange(NROW, dtype="float64"))
    t.flush()


def remove(path):
    import tessaryl

    t = tessaryl.tables.table(path, readonly=False)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = vm("VmRSS")
    os.sync()
    start = time.perf_counter()
    t.removerows([NROW // 2])
    t.flush()
    seconds = time.perf_counter() - start
    peak = vm("VmHWM") - base
    assert t.nrows() == NROW - 1
    size = NROW * (8 * CELL[0] * CELL[1] + 8)
    print(seconds, size, peak)


def main():
    scratch = sys.argv[1] if len(sys.argv) > 1 else tempfile.gettempdir()
    work = tempfile.mkdtemp(dir=scratch)
    try:
        path = os.path.join(work, "t")
        subprocess.run([sys.executable, __file__, "--make", path], check=True)
        out = subprocess.run([sys.executable, __file__, "--remove", path], check=True,
                             capture_output=True, text=True).stdout.split()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    seconds, size, peak = float(out[0]), int(out[1]), int(out[2])
    print(f"{'table':<18}{'seconds':>9}{'GB/s':>8}{'peak/size':>11}")
    print(f"{'1 GiB, 1 row':<18}{seconds:>9.2f}{size / seconds / 1e9:>8.2f}{peak / size:>11.2f}")
    print("goal: peak/size <= 2")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--make":
        make(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[1] == "--remove":
        remove(sys.argv[2])
    else:
        main()
