"""The column data path of every storage layout against the machine's limits,
in one run.

Usage: PYTHONPATH=<build dir> python3 bench/datapath_bench.py [--mib N] [--scratch DIR]

A complex64 column of N MiB (default 128: 65,536 rows of cells [64, 4]) stored
as StandardStMan direct (option 5), indirect (option 4) and variable shape,
TiledColumnStMan and TiledShapeStMan (variable shape, every cell [64, 4]), and
a double column of 8.4 million rows (scaled with N). For each, from a warm
page cache, best of 3, it prints:
  - getcol of a read-only table against copying the column's data file into a
    NumPy array (the faster of np.fromfile and a copy of np.memmap), on a
    handle that has read the column once and as the first read of new handles;
  - putcol + flush on a table just made with its rows, making the table
    with its rows (factory with nrow, flush, close), and appending the rows
    to a table without rows (addrows, putcol, flush: how a table is filled
    in steps), against ndarray.tofile of the same bytes, in child processes;
  - getcol and putcol + flush against h5py (read_direct or [...], the faster;
    write_direct and close) on the same cube stored as an HDF5 dataset chunked
    by rows (skipped when h5py is missing);
  - four threads reading disjoint quarters against one thread reading all;
  - the peak memory of getcol over its result and of putcol + flush as a
    multiple of the column's size (child processes, VmHWM reset first);
with the goals beside the figures. Asserts nothing: the machine's other load
makes single figures vary.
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
from getcol_bench import REPEAT, best, biggest_data_file, data_files, peak_above_result, \
    run_parallel, threaded, touch_free_memory, warm
from putcol_bench import vm

try:
    import h5py
except ImportError:
    h5py = None

MIB = 1 << 20
CELL = (64, 4)
CELL_BYTES = CELL[0] * CELL[1] * 8
SCALAR_ROWS_AT_DEFAULT = 8_400_000
DEFAULT_MIB = 128
H5_CHUNK_BYTES = 2 * MIB  # 1024 rows of the cube

# name: (column description, array column?)
LAYOUTS = {
    "SSM direct (option 5)": ({"valueType": "complex", "shape": list(CELL), "ndim": 2,
                               "option": 5, "dataManagerType": "StandardStMan"}, True),
    "SSM indirect (option 4)": ({"valueType": "complex", "shape": list(CELL), "ndim": 2,
                                 "option": 4, "dataManagerType": "StandardStMan"}, True),
    "SSM variable shape": ({"valueType": "complex", "ndim": 2,
                            "dataManagerType": "StandardStMan"}, True),
    "TiledColumnStMan": ({"valueType": "complex", "shape": list(CELL), "ndim": 2, "option": 4,
                          "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"}, True),
    # A default shape but no fixed-shape option: without a shape the column
    # would be stored by StandardStMan.
    "TiledShapeStMan variable": ({"valueType": "complex", "ndim": 2, "shape": list(CELL),
                                  "dataManagerType": "TiledShapeStMan",
                                  "dataManagerGroup": "TS"}, True),
    "double scalar": ({"valueType": "double", "dataManagerType": "StandardStMan"}, False),
}

GOAL_GETCOL_ARRAY = 0.7
GOAL_GETCOL_SCALAR = 0.6
GOAL_WRITE = 0.5
GOAL_H5PY = 1.0
GOAL_THREADS = 2.5
GOAL_GETCOL_EXTRA_MIB = 64
GOAL_PUTCOL_PEAK = 2.5


def geometry(layout, mib):
    """(rows, cell shape, dtype, HDF5 chunk rows) of `layout` at `mib` MiB."""
    if LAYOUTS[layout][1]:
        rows = mib * MIB // CELL_BYTES
        return rows, CELL, np.complex64, max(1, min(rows, H5_CHUNK_BYTES // CELL_BYTES))
    rows = SCALAR_ROWS_AT_DEFAULT * mib // DEFAULT_MIB
    return rows, (), np.float64, max(1, min(rows, H5_CHUNK_BYTES // 8))


def make_data(layout, mib):
    """Distinct, nonzero values, every page touched."""
    rows, cell, dtype, _ = geometry(layout, mib)
    data = np.empty((rows,) + cell, dtype=dtype)
    flat = data.reshape(-1).view(np.float32 if dtype == np.complex64 else np.float64)
    flat[:] = np.arange(flat.size, dtype=np.uint32) % 1000 + 1
    return data


def create(path, layout, mib):
    return tessaryl.tables.table(path, {"C": LAYOUTS[layout][0]}, nrow=geometry(layout, mib)[0])


def reset_peak():
    """VmHWM back to the current resident size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def timed_write(mode, layout, mib, path, data):
    """Seconds and peak memory of one write to `path`; the peak is over the
    resident size before the data array was made."""
    rows, cell, dtype, chunk = geometry(layout, mib)
    t = f = dset = None
    if mode == "putcol":
        t = create(path, layout, mib)
        t.flush()
    elif mode == "append":
        t = tessaryl.tables.table(path, {"C": LAYOUTS[layout][0]}, nrow=0)
        t.flush()
    elif mode == "h5write":
        f = h5py.File(path, "w")
        dset = f.create_dataset("C", shape=(rows,) + cell, dtype=dtype,
                                chunks=(chunk,) + cell)
    os.sync()
    touch_free_memory()
    reset_peak()
    base = vm("VmRSS") - (data.nbytes if data is not None else 0)
    start = time.perf_counter()
    if mode == "putcol":
        t.putcol("C", data)
        t.flush()
    elif mode == "append":
        t.addrows(rows)
        t.putcol("C", data)
        t.flush()
    elif mode == "create":
        made = create(path, layout, mib)
        made.flush()
        made.close()
    elif mode == "tofile":
        with open(path, "wb") as raw:
            data.tofile(raw)
            raw.flush()
    elif mode == "h5write":
        dset.write_direct(data)
        f.close()
    seconds = time.perf_counter() - start
    peak = vm("VmHWM") - base
    if t is not None:
        t.close()
    return seconds, peak


def child(mode, layout, mib, work):
    """REPEAT writes of one kind in a process of its own, each to a new path;
    prints the best seconds, the bytes and the highest peak memory."""
    mib = int(mib)
    rows, cell, dtype, _ = geometry(layout, mib)
    nbytes = rows * int(np.prod(cell, dtype=np.int64)) * np.dtype(dtype).itemsize
    data = make_data(layout, mib) if mode != "create" else None
    runs = []
    for i in range(REPEAT):
        path = os.path.join(work, str(i))
        runs.append(timed_write(mode, layout, mib, path, data))
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    print(min(r[0] for r in runs), nbytes, max(r[1] for r in runs))


def measure(mode, layout, mib, scratch):
    """(best seconds, bytes, highest peak) of `mode`, or None with the failure
    printed."""
    work = tempfile.mkdtemp(dir=scratch)
    try:
        done = subprocess.run([sys.executable, __file__, "--child", mode, layout, str(mib), work],
                              capture_output=True, text=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if done.returncode != 0:
        print(f"  {mode} of {layout} FAILED (exit {done.returncode}): "
              f"{done.stderr.strip().splitlines()[-1:]}")
        return None
    out = done.stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def open_ro(path):
    return tessaryl.tables.table(path, readonly=True)


def fresh_best(path, fn):
    """Best seconds of REPEAT calls of fn(handle), each on a newly opened
    read-only handle (opening not timed)."""
    times = []
    for _ in range(REPEAT):
        t = open_ro(path)
        start = time.perf_counter()
        fn(t)
        times.append(time.perf_counter() - start)
        t.close()
    return min(times)


def file_copy_seconds(path):
    """The faster way of copying a file's bytes into a new NumPy array."""
    return min(best(lambda: np.fromfile(path, dtype=np.uint8)),
               best(lambda: np.array(np.memmap(path, dtype=np.uint8, mode="r"))))


def threaded_copy(path, nthreads):
    """Seconds for `nthreads` threads copying disjoint parts of the mapped
    file into new arrays (NumPy releases the interpreter lock to copy)."""
    mapped = np.memmap(path, dtype=np.uint8, mode="r")
    step = -(-mapped.size // nthreads)
    parts = [mapped[i * step:(i + 1) * step] for i in range(nthreads)]
    return run_parallel([lambda p=p: np.array(p) for p in parts])


def read_figures(layout, mib, root, data):
    """Makes the layout's table (and HDF5 file), checks what getcol gives back,
    and times reads. Returns a dict of figures."""
    path = os.path.join(root, layout.replace(" ", "_").replace("(", "").replace(")", ""))
    t = create(path, layout, mib)
    t.putcol("C", data)
    t.flush()
    t.close()
    for name in data_files(path):
        warm(name)
    ro = open_ro(path)
    got = ro.getcol("C")
    fig = {"values": isinstance(got, np.ndarray) and got.dtype == data.dtype
           and got.shape == data.shape and np.array_equal(got, data)}
    del got
    nbytes = data.nbytes
    biggest = biggest_data_file(path)
    fig["copy"] = os.path.getsize(biggest) / file_copy_seconds(biggest)
    # Reads on the handle that has read the column once (above), and the
    # first read of new handles, which also maps the files and reads what a
    # handle keeps (cell shapes, offsets).
    fig["getcol"] = nbytes / best(lambda: ro.getcol("C"))
    fig["first"] = nbytes / fresh_best(path, lambda t: t.getcol("C"))
    rows = data.shape[0]
    one = min(threaded(ro, "C", rows, 1) for _ in range(REPEAT))
    four = min(threaded(ro, "C", rows, 4) for _ in range(REPEAT))
    fig["threads"] = (nbytes / one, nbytes / four)
    # The machine's own limit: NumPy copying the mapped data file into new
    # arrays, in one thread and in four.
    ref_one = min(threaded_copy(biggest, 1) for _ in range(REPEAT))
    ref_four = min(threaded_copy(biggest, 4) for _ in range(REPEAT))
    fig["threads_ref"] = ref_one / ref_four
    ro.close()
    extra, result = peak_above_result(path, "C")
    fig["getcol_peak"] = (result, extra)
    if h5py is not None:
        h5 = path + ".h5"
        _, _, _, chunk = geometry(layout, mib)
        with h5py.File(h5, "w") as f:
            f.create_dataset("C", data=data, chunks=(chunk,) + data.shape[1:])
        warm(h5)
        with h5py.File(h5, "r") as f:
            d = f["C"]

            def read_direct():
                out = np.empty(d.shape, d.dtype)
                d.read_direct(out)
                return out

            read_direct()
            # d[...] converts through a slower route than read_direct at some
            # sizes: the faster of the two is h5py's speed.
            fig["h5read"] = nbytes / min(best(read_direct), best(lambda: d[...]))
        os.remove(h5)
    shutil.rmtree(path, ignore_errors=True)
    return fig


def mark(ok):
    return "met" if ok else "SHORT"


def rate(x):
    return f"{x / 1e9:6.2f}" if x is not None else "     -"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=DEFAULT_MIB,
                        help="size of the complex64 column in MiB (default 128)")
    parser.add_argument("--scratch", default=tempfile.gettempdir(),
                        help="directory for the temporary tables")
    args = parser.parse_args()
    mib = args.mib
    root = tempfile.mkdtemp(prefix="tessaryl-datapath-bench-", dir=args.scratch)
    arows = geometry("TiledColumnStMan", mib)[0]
    srows = geometry("double scalar", mib)[0]
    print(f"complex64 column {mib} MiB ({arows:,} rows x {list(CELL)}), double column "
          f"{srows:,} rows; nproc {os.cpu_count()}; best of {REPEAT}; GB/s = 1e9 bytes/s")
    if h5py is None:
        print("h5py not importable (Debian package python3-h5py): h5py comparison skipped")
    else:
        print(f"h5py {h5py.__version__} (HDF5 {h5py.version.hdf5_version}), chunks of "
              f"{geometry('TiledColumnStMan', mib)[3]} cube rows, "
              f"{geometry('double scalar', mib)[3]} scalar rows")
    figs = {}
    start = time.perf_counter()
    try:
        tofile = {}
        for layout in LAYOUTS:
            print(f"measuring {layout} ...", flush=True)
            data = make_data(layout, mib)
            fig = read_figures(layout, mib, root, data)
            del data
            key = LAYOUTS[layout][1]
            if key not in tofile:
                tofile[key] = measure("tofile", layout, mib, root)
            fig["tofile"] = tofile[key]
            fig["putcol"] = measure("putcol", layout, mib, root)
            fig["create"] = measure("create", layout, mib, root)
            fig["append"] = measure("append", layout, mib, root)
            fig["h5write"] = measure("h5write", layout, mib, root) if h5py else None
            figs[layout] = fig
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"(measured in {time.perf_counter() - start:.0f} s)")
    report(figs)


def report(figs):
    w = 26
    print()
    print("values read back equal to those written:",
          ", ".join(f"{k}: {'yes' if f['values'] else 'NO'}" for k, f in figs.items()))

    print()
    print("getcol (read-only table) against copying the data file into NumPy; "
          "'1st read' on new handles")
    print(f"{'layout':<{w}}{'getcol':>8}{'copy':>8}{'ratio':>7}   goal      "
          f"{'1st read':>9}{'ratio':>7}")
    for layout, f in figs.items():
        goal = GOAL_GETCOL_ARRAY if LAYOUTS[layout][1] else GOAL_GETCOL_SCALAR
        ratio = f["getcol"] / f["copy"]
        print(f"{layout:<{w}}{rate(f['getcol']):>8}{rate(f['copy']):>8}{ratio:>7.2f}"
              f"   >= {goal:.1f} {mark(ratio >= goal):<5}"
              f"{rate(f['first']):>9}{f['first'] / f['copy']:>7.2f}")

    print()
    print("putcol + flush on a table made with its rows, making the table with its rows, and"
          " appending the rows\n(addrows, putcol, flush) to a table without rows, against"
          " ndarray.tofile")
    print(f"{'layout':<{w}}{'tofile':>8}{'putcol':>8}{'ratio':>7}   goal      "
          f"{'create':>8}{'ratio':>7}   goal      {'append':>8}{'ratio':>7}   goal")
    for layout, f in figs.items():
        line = f"{layout:<{w}}"
        if f["tofile"] is None:
            print(line + "  tofile failed")
            continue
        raw_s, nbytes, _ = f["tofile"]
        line += f"{rate(nbytes / raw_s):>8}"
        for key in ("putcol", "create", "append"):
            if f[key] is None:
                line += f"{'failed':>8}{'':>7}             "
                continue
            ratio = raw_s / f[key][0]
            line += (f"{rate(nbytes / f[key][0]):>8}{ratio:>7.2f}"
                     f"   >= {GOAL_WRITE:.1f} {mark(ratio >= GOAL_WRITE):<5}")
        print(line)

    if h5py is not None:
        print()
        print("against h5py on the same data chunked by rows (ratio = our speed / h5py's)")
        print(f"{'layout':<{w}}{'h5 read':>8}{'getcol':>8}{'ratio':>7}   goal      "
              f"{'h5write':>8}{'putcol':>8}{'ratio':>7}   goal")
        for layout, f in figs.items():
            line = (f"{layout:<{w}}{rate(f['h5read']):>8}{rate(f['getcol']):>8}"
                    f"{f['getcol'] / f['h5read']:>7.2f}"
                    f"   >= {GOAL_H5PY:.1f} {mark(f['getcol'] >= f['h5read']):<5}")
            if f["h5write"] is None or f["putcol"] is None:
                line += f"{'failed':>8}"
            else:
                h5_s, nbytes, _ = f["h5write"]
                put_s = f["putcol"][0]
                line += (f"{rate(nbytes / h5_s):>8}{rate(nbytes / put_s):>8}{h5_s / put_s:>7.2f}"
                         f"   >= {GOAL_H5PY:.1f} {mark(put_s <= h5_s)}")
            print(line)

    print()
    print("four threads reading disjoint quarters against one thread reading all; 'NumPy' is"
          " the same for\nNumPy copying the mapped data file into new arrays (the machine's"
          " memory bandwidth)")
    print(f"{'layout':<{w}}{'1 thr':>8}{'4 thr':>8}{'speedup':>8}{'NumPy':>7}   goal")
    for layout, f in figs.items():
        one, four = f["threads"]
        print(f"{layout:<{w}}{rate(one):>8}{rate(four):>8}{four / one:>8.2f}"
              f"{f['threads_ref']:>7.2f}   >= {GOAL_THREADS:.1f} "
              f"{mark(four / one >= GOAL_THREADS)}")

    print()
    print("peak memory: getcol over its result; putcol + flush (data included) over the "
          "column's size")
    print(f"{'layout':<{w}}{'result':>9}{'extra':>11}   goal           "
          f"{'peak':>10}{'x size':>7}   goal")
    for layout, f in figs.items():
        result, extra = f["getcol_peak"]
        line = (f"{layout:<{w}}{result / MIB:>5.0f} MiB{extra / MIB:>7.1f} MiB"
                f"   <= {GOAL_GETCOL_EXTRA_MIB} MiB {mark(extra <= GOAL_GETCOL_EXTRA_MIB * MIB):<5}")
        if f["putcol"] is None:
            line += f"{'failed':>8}"
        else:
            _, nbytes, peak = f["putcol"]
            line += (f"{peak / MIB:>6.0f} MiB{peak / nbytes:>7.2f}"
                     f"   <= {GOAL_PUTCOL_PEAK:.1f} {mark(peak <= GOAL_PUTCOL_PEAK * nbytes)}")
        print(line)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:6])
    else:
        main()
