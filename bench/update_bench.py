"""UPDATE cost from Python, in one run: `UPDATE $1 SET X = X * 2 WHERE
K > 10` on 1,000,000 rows against NumPy doing the same on getcol arrays
followed by putcol and flush; then `UPDATE $1 SET C2 = C WHERE K > 10`
between fixed-shape complex array columns (250,000 cells of 4) against the
same in NumPy. Each round starts from the same stored data.

Usage: update_bench.py [scratch directory]  (about 50 MB of temporary files)
"""

import os
import shutil
import sys
import tempfile

import numpy as np

from tessaryl import tables

from getcol_bench import best

NROW = 1_000_000
DESC = {
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "K": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "Y": {"valueType": "double", "dataManagerType": "StandardStMan"},
}


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    work = tempfile.mkdtemp(prefix="update_bench_", dir=base)
    try:
        path = os.path.join(work, "t.tab")
        t = tables.table(path, DESC, nrow=NROW)
        rng = np.random.default_rng(1)
        x0 = rng.normal(size=NROW)
        t.putcol("X", x0)
        t.putcol("K", rng.integers(0, 20, NROW).astype(np.int32))
        t.putcol("Y", rng.normal(size=NROW))
        t.flush()

        def reset():
            t.putcol("X", x0)
            t.flush()

        def numpy_way():
            x = t.getcol("X")
            k = t.getcol("K")
            x[k > 10] *= 2
            t.putcol("X", x)
            t.flush()

        def taql_way():
            tables.taql("UPDATE $1 SET X = X * 2 WHERE K > 10", [t])

        times = {}
        for name, f in [("numpy", numpy_way), ("taql", taql_way)]:
            def run(f=f):
                f()
            total = []
            for _ in range(5):
                reset()
                total.append(best(run, 1))
            times[name] = min(total)
        reset()
        taql_way()
        k = t.getcol("K")
        assert np.array_equal(t.getcol("X"), np.where(k > 10, x0 * 2, x0))
        print(f"UPDATE SET X = X * 2 WHERE K > 10, {NROW} rows:")
        print(f"  numpy getcol/putcol/flush {times['numpy'] * 1e3:8.1f} ms")
        print(f"  taql UPDATE               {times['taql'] * 1e3:8.1f} ms"
              f"   ratio {times['taql'] / times['numpy']:.2f} (target <= 2)")
        t.close()
        arrays(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def arrays(work):
    n = NROW // 4
    cell = {"valueType": "complex", "ndim": 1, "shape": [4], "option": 4,
            "dataManagerType": "StandardStMan"}
    t = tables.table(os.path.join(work, "a.tab"),
                     {"C": cell, "C2": cell, "K": DESC["K"]}, nrow=n)
    rng = np.random.default_rng(2)
    c = (rng.normal(size=(n, 4)) + 1j * rng.normal(size=(n, 4))).astype(np.complex64)
    c2 = np.zeros_like(c)
    t.putcol("C", c)
    t.putcol("K", rng.integers(0, 20, n).astype(np.int32))
    t.flush()

    def reset():
        t.putcol("C2", c2)
        t.flush()

    def numpy_way():
        x = t.getcol("C2")
        k = t.getcol("K")
        sel = k > 10
        x[sel] = t.getcol("C")[sel]
        t.putcol("C2", x)
        t.flush()

    def taql_way():
        tables.taql("UPDATE $1 SET C2 = C WHERE K > 10", [t])

    times = {}
    for name, f in [("numpy", numpy_way), ("taql", taql_way)]:
        times[name] = min(best(f, 1, reset) for _ in range(5))
    reset()
    taql_way()
    k = t.getcol("K")
    assert np.array_equal(t.getcol("C2"), np.where((k > 10)[:, None], c, c2))
    print(f"UPDATE SET C2 = C WHERE K > 10, {n} complex cells of 4:")
    print(f"  numpy getcol/putcol/flush {times['numpy'] * 1e3:8.1f} ms")
    print(f"  taql UPDATE               {times['taql'] * 1e3:8.1f} ms"
          f"   ratio {times['taql'] / times['numpy']:.2f}")
    t.close()


if __name__ == "__main__":
    main()
