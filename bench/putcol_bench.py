"""putcol plus flush() against ndarray.tofile of the same bytes, for a 1 GiB
fixed-shape complex64 column and a 10-million-row double column. Each
measurement runs in its own process, its peak memory (VmHWM) reset after the
table was made; memory is reported over the process's resident size before
the data array was made (the array included), as a multiple of the column's
size.

Usage: putcol_bench.py [scratch directory]  (about 2 GiB of temporary files)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

REPEAT = 3

CASES = {
    # name: (column description, rows, cell shape, dtype)
    "complex64 1 GiB": ({"valueType": "complex", "shape": [64, 4], "ndim": 2, "option": 5,
                          "dataManagerType": "StandardStMan"}, 1 << 19, (64, 4), "complex64"),
    "double 10M rows": ({"valueType": "double", "dataManagerType": "StandardStMan"},
                        10_000_000, (), "float64"),
}


def vm(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def child(case, mode, scratch):
    import numpy as np

    import tessaryl

    desc, nrow, cell, dtype = CASES[case]
    path = os.path.join(scratch, "t")
    t = None
    if mode == "putcol":
        t = tessaryl.tables.table(path, {"C": desc}, nrow=nrow)
        t.flush()
    data = np.empty((nrow,) + cell, dtype=dtype)
    # Distinct, nonzero values: every page is touched before the clock starts.
    data.reshape(-1)[:] = np.arange(data.size, dtype=np.float64) % 1000 + 1
    os.sync()
    # Resets VmHWM to the current resident size: creating the table and the
    # data have their own peaks, which are not what is measured. The base is
    # the resident size without the array, so the array counts once.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = vm("VmRSS") - data.nbytes
    start = time.perf_counter()
    if mode == "putcol":
        t.putcol("C", data)
        t.flush()
    else:
        with open(os.path.join(scratch, "raw"), "wb") as f:
            data.tofile(f)
            f.flush()
    seconds = time.perf_counter() - start
    print(seconds, data.nbytes, vm("VmHWM") - base)


def measure(case, mode, scratch):
    work = tempfile.mkdtemp(dir=scratch)
    try:
        out = subprocess.run([sys.executable, __file__, "--child", case, mode, work],
                             check=True, capture_output=True, text=True).stdout.split()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return float(out[0]), int(out[1]), int(out[2])


def main():
    scratch = sys.argv[1] if len(sys.argv) > 1 else tempfile.gettempdir()
    print(f"{'column':<18}{'tofile GB/s':>12}{'putcol GB/s':>13}{'ratio':>8}{'peak/size':>11}")
    for case in CASES:
        # The best of a few runs each: the machine's page cache and other
        # load make single runs vary by a factor of two or more.
        raws = [measure(case, "tofile", scratch) for _ in range(REPEAT)]
        puts = [measure(case, "putcol", scratch) for _ in range(REPEAT)]
        raw_s, nbytes = min(r[0] for r in raws), raws[0][1]
        put_s, peak = min(p[0] for p in puts), max(p[2] for p in puts)
        print(f"{case:<18}{nbytes / raw_s / 1e9:>12.2f}{nbytes / put_s / 1e9:>13.2f}"
              f"{raw_s / put_s:>8.2f}{peak / nbytes:>11.2f}")
    print("targets: ratio >= 0.30, peak/size <= 2.50")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
    else:
        main()
