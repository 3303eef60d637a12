"""addrows(1000) plus flush() of a ~0.5 GiB table whose small StandardStMan
cannot grow in place (it holds a string array column), beside a large one
that can (a fixed-shape complex64 column, cell [64, 4]). Two builds of the
module run side by side, interleaved, each in a child process on a fresh
copy of one table: time of the addrows and flush, and peak anonymous memory
(RssAnon) above the child's after opening the table.

Usage: grow_refused_bench.py OLD_BUILD NEW_BUILD [scratch directory] [repeats]
(OLD_BUILD and NEW_BUILD are build directories holding the module; about
1.5 GiB of temporary files.)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import bench_common

NROW = 1 << 18
ADDED = 1000
CELL = (64, 4)
COLUMNS = {
    "DATA": {"valueType": "complex", "shape": list(CELL), "ndim": 2, "option": 5,
             "dataManagerType": "StandardStMan", "dataManagerGroup": "Data"},
    "TIME": {"valueType": "double", "dataManagerType": "StandardStMan",
             "dataManagerGroup": "Meta"},
    "NAME": {"valueType": "string", "dataManagerType": "StandardStMan",
             "dataManagerGroup": "Meta"},
    "POLS": {"valueType": "string", "ndim": 1, "dataManagerType": "StandardStMan",
             "dataManagerGroup": "Meta"},
}
CHUNK = 1 << 15


def make(path):
    import numpy as np

    import tessaryl

    t = tessaryl.tables.table(path, COLUMNS, nrow=NROW)
    for start in range(0, NROW, CHUNK):
        data = np.empty((CHUNK,) + CELL, dtype="complex64")
        data.reshape(-1)[:] = (np.arange(data.size, dtype=np.float32) + start) % 1000 + 1
        t.putcol("DATA", data, startrow=start, nrow=CHUNK)
    t.putcol("TIME", np.arange(NROW, dtype="float64"))
    t.putcol("NAME", [f"row{r}" for r in range(NROW)])
    for r in range(0, NROW, 4096):
        t.putcell("POLS", r, np.array(["XX", "YY"]))
    t.flush()
    t.close()


def grow(path):
    import tessaryl

    t = tessaryl.tables.table(path, readonly=False)
    bench_common.report_open()
    start = time.perf_counter()
    t.addrows(ADDED)
    t.flush()
    seconds = time.perf_counter() - start
    t.close()
    bench_common.report_done(seconds=seconds)


def data_inodes(path):
    return {n: os.stat(os.path.join(path, n)).st_ino for n in os.listdir(path)
            if n.startswith("table.f")}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"old": os.path.abspath(sys.argv[1]), "new": os.path.abspath(sys.argv[2])}
    scratch = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(dir=scratch, prefix="grow_refused_")
    try:
        source = os.path.join(work, "source")
        env = dict(os.environ, PYTHONPATH=builds["new"] + os.pathsep + here)
        subprocess.run([sys.executable, __file__, "--make", source], check=True, env=env)
        size = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))
        print(f"table: {NROW} rows, {size / 2**20:.0f} MiB; addrows({ADDED}) + flush")
        print(f"load: {os.getloadavg()[0]:.1f} (1 min average, 8 cores)")
        results = {k: [] for k in builds}
        for i in range(repeats):
            for name, build in builds.items():
                path = os.path.join(work, f"{name}{i}")
                shutil.copytree(source, path)
                os.sync()
                before = data_inodes(path)
                env = dict(os.environ, PYTHONPATH=build + os.pathsep + here)
                done, peak = bench_common.measure_child(
                    name, [sys.executable, __file__, "--grow", path], env=env)
                after = data_inodes(path)
                anew = sorted(n for n in before if after.get(n) != before[n])
                results[name].append((done["seconds"], peak))
                print(f"- {name} #{i}: {done['seconds']:.2f} s, {peak / 2**20:.0f} MiB; "
                      f"files written anew: {', '.join(anew) or 'none'}", flush=True)
                shutil.rmtree(path)
        print(f"\n{'build':<6}{'seconds (min-max)':>20}{'peak MiB (min-max)':>22}")
        for name, rs in results.items():
            s = [r[0] for r in rs]
            p = [r[1] / 2**20 for r in rs]
            print(f"{name:<6}{min(s):>9.2f} - {max(s):<8.2f}{min(p):>11.0f} - {max(p):<8.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--make":
        make(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[1] == "--grow":
        grow(sys.argv[2])
    else:
        main()
