"""Where the time of getcol of StandardStMan indirect, variable-shape and
scalar columns goes, against h5py reading the same data, in one run.

Usage: PYTHONPATH=<build dir> python3 bench/ssm_read_bench.py [--mib N] [--repeat R]

The tables and HDF5 files are made as bench/datapath_bench.py makes them
(complex64 cube of N MiB, default 128; double column of 8.4 million rows at
the default). Each read is timed REPEAT times, the kinds interleaved and
free memory touched before each (bench/getcol_bench.py touch_free_memory),
from a warm page cache; best and median are printed. Besides getcol and
h5py's read_direct into a new np.empty array (h5py's speed as
datapath_bench.py measures it), h5py reads into:
  - a reused array whose pages are in place: the copy alone, no fresh pages;
  - a new array placed at a huge-page boundary: fresh pages, but none of
    the 4 KiB pages NumPy's own buffers have before their first and after
    their last whole huge page;
and filling a new NumPy array of the size (new+fill) gives the cost of fresh
pages with a memset. Asserts nothing: the machine's other load makes single figures vary.
"""

import argparse
import os
import shutil
import tempfile
import time

import numpy as np

import tessaryl
from datapath_bench import DEFAULT_MIB, create, geometry, make_data
from getcol_bench import data_files, touch_free_memory, warm

try:
    import h5py
except ImportError:
    h5py = None

HUGE = 2 << 20
LAYOUTS = ["SSM indirect (option 4)", "SSM variable shape", "double scalar"]


def aligned_empty(shape, dtype):
    """A new array whose buffer starts at a huge-page boundary."""
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    raw = np.empty(nbytes + HUGE, dtype=np.uint8)
    skip = -raw.ctypes.data % HUGE
    return raw[skip:skip + nbytes].view(dtype).reshape(shape)


def timed(calls, repeat):
    """Seconds of each call, `repeat` times, the calls interleaved."""
    times = {k: [] for k in calls}
    for _ in range(repeat):
        for k, fn in calls.items():
            touch_free_memory(256 << 20)
            start = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - start)
    return times


def figures(layout, mib, root, repeat):
    data = make_data(layout, mib)
    path = os.path.join(root, "t")
    t = create(path, layout, mib)
    t.putcol("C", data)
    t.close()
    h5 = path + ".h5"
    with h5py.File(h5, "w") as f:
        f.create_dataset("C", data=data, chunks=(geometry(layout, mib)[3],) + data.shape[1:])
    shape, dtype = data.shape, data.dtype
    del data
    for name in data_files(path) + [h5]:
        warm(name)
    ro = tessaryl.tables.table(path, readonly=True)
    f = h5py.File(h5, "r")
    d = f["C"]
    kept = np.ones(shape, dtype)

    def into(make):
        def read():
            out = make()
            d.read_direct(out)
            return out
        return read

    calls = {
        "getcol": lambda: ro.getcol("C"),
        "h5py np.empty": into(lambda: np.empty(shape, dtype)),
        "h5py reused": into(lambda: kept),
        "h5py aligned": into(lambda: aligned_empty(shape, dtype)),
        "new+fill": lambda: np.empty(kept.nbytes, np.uint8).fill(1),
    }
    calls["getcol"]()
    times = timed(calls, repeat)
    f.close()
    ro.close()
    shutil.rmtree(path)
    os.remove(h5)
    return kept.nbytes, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=DEFAULT_MIB)
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    if h5py is None:
        print("h5py not importable (Debian package python3-h5py): nothing to compare with")
        return
    root = tempfile.mkdtemp(prefix="tessaryl-ssm-read-bench-")
    print(f"{args.mib} MiB cube, {geometry('double scalar', args.mib)[0]:,}-row double column; "
          f"{args.repeat} interleaved runs; GB/s best (median); nproc {os.cpu_count()}, "
          f"load {os.getloadavg()[0]:.1f}")
    try:
        for layout in LAYOUTS:
            nbytes, times = figures(layout, args.mib, root, args.repeat)
            best = {k: min(v) for k, v in times.items()}
            med = {k: sorted(v)[len(v) // 2] for k, v in times.items()}
            line = "  ".join(f"{k} {nbytes / best[k] / 1e9:5.2f} ({nbytes / med[k] / 1e9:5.2f})"
                             for k in times)
            print(f"{layout:<24} {line}")
            print(f"{'':<24} getcol / h5py np.empty: best {best['h5py np.empty'] / best['getcol']:.2f}"
                  f", median {med['h5py np.empty'] / med['getcol']:.2f}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
