"""UPDATE cost from Python, in one run, against NumPy doing the same on
getcol arrays followed by putcol and flush, for five selections (every row,
K > 10, K % 2 == 0, ROWNR() > 10, K % 100 == 0; K holds 0 .. 19):

- `UPDATE $1 SET X = X * 2 ...` on a scalar Double column of 1,000,000 rows;
- `UPDATE $1 SET C2 = C ...` between fixed-shape complex array columns
  (250,000 cells of 4);
- `UPDATE $1 SET C2 = 3 ...`, a constant into the same array column.

The NumPy route reads only what it needs: no K for every row, np.arange for
ROWNR(), no stored C2 when every cell is replaced. Each round starts from the
same stored data; the times are the minimum of 5 rounds. Target: TaQL at most
1.5 times NumPy for every selection.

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
ROUNDS = 5
TARGET = 1.5
DESC = {
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "K": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "Y": {"valueType": "double", "dataManagerType": "StandardStMan"},
}

# Name, WHERE clause, and the NumPy mask from the table (None: every row).
SELECTIONS = [
    ("every row", "", None),
    ("K > 10", " WHERE K > 10", lambda t: t.getcol("K") > 10),
    ("K % 2 == 0", " WHERE K % 2 == 0", lambda t: t.getcol("K") % 2 == 0),
    ("ROWNR() > 10", " WHERE ROWNR() > 10", lambda t: np.arange(t.nrows()) > 10),
    ("K % 100 == 0", " WHERE K % 100 == 0", lambda t: t.getcol("K") % 100 == 0),
]


def compare(title, t, reset, cases):
    """Times each (selection name, TaQL statement, NumPy function, check)
    and prints one line per selection."""
    print(title)
    worst = 0.0
    for name, stmt, numpy_way, check in cases:
        def taql_way(stmt=stmt):
            tables.taql(stmt, [t])
        times = {}
        for label, f in (("numpy", numpy_way), ("taql", taql_way)):
            times[label] = min(best(f, 1, reset) for _ in range(ROUNDS))
        reset()
        taql_way()
        check()
        ratio = times["taql"] / times["numpy"]
        worst = max(worst, ratio)
        print(f"  {name:14s} numpy {times['numpy'] * 1e3:7.1f} ms   taql "
              f"{times['taql'] * 1e3:7.1f} ms   ratio {ratio:4.2f}")
    print(f"  worst ratio {worst:.2f} (target <= {TARGET})")


def scalars(work):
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

    cases = []
    for name, where, mask in SELECTIONS:
        def numpy_way(mask=mask):
            x = t.getcol("X")
            if mask is None:
                x *= 2
            else:
                x[mask(t)] *= 2
            t.putcol("X", x)
            t.flush()

        def check(mask=mask):
            m = np.ones(NROW, bool) if mask is None else mask(t)
            assert np.array_equal(t.getcol("X"), np.where(m, x0 * 2, x0))

        cases.append((name, "UPDATE $1 SET X = X * 2" + where, numpy_way, check))
    compare(f"UPDATE SET X = X * 2, {NROW} rows of a Double column:", t, reset, cases)
    t.close()


def arrays(work):
    n = NROW // 4
    cell = {"valueType": "complex", "ndim": 1, "shape": [4], "option": 4,
            "dataManagerType": "StandardStMan"}
    t = tables.table(os.path.join(work, "a.tab"),
                     {"C": cell, "C2": cell, "K": DESC["K"]}, nrow=n)
    rng = np.random.default_rng(2)
    c = (rng.normal(size=(n, 4)) + 1j * rng.normal(size=(n, 4))).astype(np.complex64)
    c2 = (rng.normal(size=(n, 4)) + 1j * rng.normal(size=(n, 4))).astype(np.complex64)
    t.putcol("C", c)
    t.putcol("C2", c2)
    t.putcol("K", rng.integers(0, 20, n).astype(np.int32))
    t.flush()

    def reset():
        t.putcol("C2", c2)
        t.flush()

    def mask_of(mask):
        return np.ones(n, bool) if mask is None else mask(t)

    copies, constants = [], []
    for name, where, mask in SELECTIONS:
        def copy_numpy(mask=mask):
            if mask is None:
                x = t.getcol("C")
            else:
                x = t.getcol("C2")
                sel = mask(t)
                x[sel] = t.getcol("C")[sel]
            t.putcol("C2", x)
            t.flush()

        def copy_check(mask=mask):
            want = np.where(mask_of(mask)[:, None], c, c2)
            assert np.array_equal(t.getcol("C2"), want)

        def constant_numpy(mask=mask):
            if mask is None:
                x = np.full((n, 4), 3, np.complex64)
            else:
                x = t.getcol("C2")
                x[mask(t)] = 3
            t.putcol("C2", x)
            t.flush()

        def constant_check(mask=mask):
            want = np.where(mask_of(mask)[:, None], np.complex64(3), c2)
            assert np.array_equal(t.getcol("C2"), want)

        copies.append((name, "UPDATE $1 SET C2 = C" + where, copy_numpy, copy_check))
        constants.append((name, "UPDATE $1 SET C2 = 3" + where, constant_numpy,
                          constant_check))
    compare(f"UPDATE SET C2 = C, {n} complex cells of 4:", t, reset, copies)
    compare(f"UPDATE SET C2 = 3, {n} complex cells of 4:", t, reset, constants)
    t.close()


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    work = tempfile.mkdtemp(prefix="update_bench_", dir=base)
    try:
        scalars(work)
        arrays(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
