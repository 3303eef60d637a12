"""getcol read speed and memory against copying the data file's bytes.

Usage: PYTHONPATH=<build dir> python3 bench/getcol_bench.py [<build dir>/make_read_table]

Writes three tables (about 2.1 GiB) under $TMPDIR with the make_read_table
helper, then prints, from a warm page cache:
  - getcol of a 1 GiB complex64 column (StandardStMan Direct, TiledColumnStMan)
    and of a 10-million-row double column, as a ratio to
    np.array(np.memmap(data file));
  - the peak memory of one getcol above its result (in a child process);
  - four threads reading disjoint quarters against one thread reading all.
Asserts nothing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import tessaryl

GIB = 1 << 30
MIB = 1 << 20
ELEMENTS = 256  # complex64 elements per cell: 2 KiB cells
ARRAY_ROWS = GIB // (ELEMENTS * 8)
SCALAR_ROWS = 10_000_000
REPEAT = 3


def touch_free_memory(nbytes=GIB):
    """Touches and frees `nbytes` of memory. On a virtual machine that hands
    free memory back to its host (this one does), memory left unused for a
    few seconds faults on its next first touch at several times the cost of
    filling it: 128 MiB written into the page cache took 200-250 ms instead
    of 20 ms. Called before each timed write, so that no side pays it because
    the other happened to reuse pages it had just freed."""
    np.ones(nbytes, dtype=np.uint8)


def best(fn, repeat=REPEAT, prep=None):
    """The fastest of `repeat` calls of fn, in seconds; prep() runs untimed
    before each."""
    times = []
    for _ in range(repeat):
        if prep is not None:
            prep()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def warm(path):
    with open(path, "rb") as f:
        while f.read(64 * MIB):
            pass


def copy_file(path):
    return np.array(np.memmap(path, dtype=np.uint8, mode="r"))


def data_files(table_dir):
    return [os.path.join(table_dir, n) for n in sorted(os.listdir(table_dir))
            if n.startswith("table.f")]


def biggest_data_file(table_dir):
    return max(data_files(table_dir), key=os.path.getsize)


PEAK_CHILD = r"""
import sys, numpy as np, tessaryl
def status(key):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(key + ':'):
                return int(line.split()[1]) * 1024
t = tessaryl.tables.table(sys.argv[1], readonly=True)
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')
base = status('VmRSS')
a = t.getcol(sys.argv[2])
print(status('VmHWM') - base, a.nbytes)
"""


def peak_above_result(table_dir, column):
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, table_dir, column],
                         check=True, capture_output=True, text=True).stdout.split()
    peak, result = int(out[0]), int(out[1])
    return peak - result, result


def threaded(t, column, nrow, nthreads):
    quarter = nrow // nthreads
    results = [None] * nthreads

    def read(i):
        start = i * quarter
        n = nrow - start if i == nthreads - 1 else quarter
        results[i] = t.getcol(column, start, n)

    return run_parallel([lambda i=i: read(i) for i in range(nthreads)])


def run_parallel(calls):
    """Seconds for running every call of `calls` on a thread of its own."""
    threads = [threading.Thread(target=call) for call in calls]
    t0 = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return time.perf_counter() - t0


def report_column(label, table_dir, column, nbytes):
    data = biggest_data_file(table_dir)
    for f in data_files(table_dir):
        warm(f)
    t = tessaryl.tables.table(table_dir, readonly=True)
    t.getcol(column)  # warm the mappings' page tables and the allocator
    limit = best(lambda: copy_file(data))
    fill = best(lambda: t.getcol(column))
    size = os.path.getsize(data)
    print(f"{label:<34} getcol {nbytes / fill / GIB:6.2f} GiB/s   file copy "
          f"{size / limit / GIB:6.2f} GiB/s   ratio {limit / fill * nbytes / size:5.2f}")
    extra, result = peak_above_result(table_dir, column)
    print(f"{'':<34} peak memory: result {result / MIB:.0f} MiB + {extra / MIB:.1f} MiB")
    return t


def main():
    helper = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "make_read_table")
    root = tempfile.mkdtemp(prefix="tessaryl-getcol-bench-")
    try:
        print(f"nproc {os.cpu_count()}; tables in {root}")
        tables = {
            "ssm": ["ssm", str(ARRAY_ROWS), str(ELEMENTS)],
            "tiled": ["tiled", str(ARRAY_ROWS), str(ELEMENTS)],
            "scalar": ["scalar", str(SCALAR_ROWS)],
        }
        for name, args in tables.items():
            subprocess.run([helper, os.path.join(root, name)] + args, check=True)

        nbytes = ARRAY_ROWS * ELEMENTS * 8
        ssm = report_column("1 GiB complex64, StandardStMan", os.path.join(root, "ssm"), "C",
                            nbytes)
        tiled = report_column("1 GiB complex64, TiledColumnStMan", os.path.join(root, "tiled"),
                              "C", nbytes)
        report_column("10M-row double, StandardStMan", os.path.join(root, "scalar"), "D",
                      SCALAR_ROWS * 8)

        for label, t in (("StandardStMan", ssm), ("TiledColumnStMan", tiled)):
            one = min(threaded(t, "C", ARRAY_ROWS, 1) for _ in range(REPEAT))
            four = min(threaded(t, "C", ARRAY_ROWS, 4) for _ in range(REPEAT))
            print(f"4 threads, {label:<22} {one / four:5.2f} x one thread "
                  f"({nbytes / one / GIB:.2f} -> {nbytes / four / GIB:.2f} GiB/s)")

        a = ssm.getcol("C", 1000, 2)
        expect = np.arange(1000 * ELEMENTS, 1002 * ELEMENTS) % 1000003
        print("values check:", np.array_equal(a.real.ravel(), expect.astype(np.float32)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
