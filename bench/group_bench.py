"""TaQL group and statistics functions from Python, in one run:

1. SELECT KEY, gmean(X) FROM $1 GROUPBY KEY on 1,000,000 rows with 1,000
   keys, against sqlite3's SELECT KEY, avg(X) FROM t GROUP BY KEY on an
   in-memory table already loaded (target: TaQL/sqlite3 <= 1).
2. SELECT mean(DATA) FROM $1, the mean per row of a [rows, 64, 4] double
   column, against NumPy's mean(axis=(1, 2)) of the array read with getcol
   (target: TaQL/NumPy <= 2); then the other per-row reductions (sum, min,
   max, variance, stddev, rms, median, ntrue, and ntrue and any of a Bool
   column of the same shape) against their NumPy equivalents the same way.

Usage: group_bench.py [scratch directory]  (about 60 MB of temporary files)
"""

import os
import shutil
import sqlite3
import sys
import tempfile

import numpy as np

from tessaryl import tables

from getcol_bench import best, touch_free_memory

NROW = 1_000_000
NKEY = 1_000
NARR = 20_000


def grouped(work):
    rng = np.random.default_rng(5)
    key = rng.integers(0, NKEY, NROW).astype(np.int32)
    x = rng.random(NROW)
    path = os.path.join(work, "group.tab")
    t = tables.table(path, {
        "KEY": {"valueType": "int", "dataManagerType": "StandardStMan"},
        "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    }, nrow=NROW)
    t.putcol("KEY", key)
    t.putcol("X", x)
    t.flush()
    del t
    ro = tables.table(path, readonly=True)
    query = "SELECT KEY, gmean(X) FROM $1 GROUPBY KEY"

    def taql_way():
        r = tables.taql(query, [ro])
        return r.getcol("KEY"), r.getcol("col0")

    k, m = taql_way()
    sums = np.bincount(key, weights=x, minlength=NKEY)
    counts = np.bincount(key, minlength=NKEY)
    assert len(k) == NKEY and np.allclose(m, sums[k] / counts[k], rtol=1e-12)

    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (KEY INTEGER, X REAL)")
    con.executemany("INSERT INTO t VALUES (?, ?)", zip(key.tolist(), x.tolist()))
    con.commit()
    sql = "SELECT KEY, avg(X) FROM t GROUP BY KEY"
    assert len(con.execute(sql).fetchall()) == NKEY

    taql = best(taql_way, 5)
    lite = best(lambda: con.execute(sql).fetchall(), 3)
    print("%s over %d rows, %d keys: TaQL %.1f ms; sqlite3 in memory %.1f ms "
          "(TaQL/sqlite3 %.2f, target <= 1)" % (query, NROW, NKEY, taql * 1e3, lite * 1e3,
                                                 taql / lite))


# Per-row reductions of the array column: TaQL function, the NumPy
# equivalent over the cells of the array read with getcol, and whether the
# results agree to rounding (sums add in another order) or exactly.
REDUCTIONS = [
    ("mean", lambda a: a.mean(axis=(1, 2)), False),
    ("sum", lambda a: a.sum(axis=(1, 2)), False),
    ("min", lambda a: a.min(axis=(1, 2)), True),
    ("max", lambda a: a.max(axis=(1, 2)), True),
    ("variance", lambda a: a.var(axis=(1, 2)), False),
    ("stddev", lambda a: a.std(axis=(1, 2)), False),
    ("rms", lambda a: np.sqrt((a * a).mean(axis=(1, 2))), False),
    ("median", lambda a: np.median(a.reshape(len(a), -1), axis=1), True),
    ("ntrue", lambda a: np.count_nonzero(a, axis=(1, 2)), True),
]
# The same for a Bool column of that shape.
BOOL_REDUCTIONS = [
    ("ntrue", lambda a: np.count_nonzero(a, axis=(1, 2))),
    ("any", lambda a: a.any(axis=(1, 2))),
]


def array_reductions(work):
    rng = np.random.default_rng(6)
    data = rng.random((NARR, 64, 4))
    path = os.path.join(work, "array.tab")
    t = tables.table(path, {
        "DATA": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 2,
                 "shape": [64, 4]},
        "FLAG": {"valueType": "bool", "dataManagerType": "StandardStMan", "ndim": 2,
                 "shape": [64, 4]},
    }, nrow=NARR)
    t.putcol("DATA", data)
    t.putcol("FLAG", data < 0.1)
    t.flush()
    del t
    ro = tables.table(path, readonly=True)
    runs = [(name, "DATA", "doubles", f, exact) for name, f, exact in REDUCTIONS]
    runs += [(name, "FLAG", "Bools", f, True) for name, f in BOOL_REDUCTIONS]
    for name, column, kind, numpy_reduce, exact in runs:
        query = "SELECT %s(%s) FROM $1" % (name, column)
        read = ro.getcol(column)

        def taql_way():
            return tables.taql(query, [ro]).getcol("col0")

        def numpy_way():
            return numpy_reduce(ro.getcol(column))

        if exact:
            assert np.array_equal(taql_way(), numpy_way())
        else:
            assert np.allclose(taql_way(), numpy_way(), rtol=1e-12)
        # Both sides allocate their results: fresh pages cost the same to each.
        taql = best(taql_way, 5, prep=touch_free_memory)
        numpy = best(numpy_way, 5, prep=touch_free_memory)
        alone = best(lambda: numpy_reduce(read), 5)
        print("%s over %d rows of [64, 4] %s: TaQL %.1f ms; NumPy getcol + reduction "
              "%.1f ms (TaQL/NumPy %.2f, target <= 2); NumPy's reduction alone on the array "
              "already read %.1f ms" % (query, NARR, kind, taql * 1e3, numpy * 1e3,
                                        taql / numpy, alone * 1e3))


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    work = tempfile.mkdtemp(prefix="group-bench-", dir=base)
    try:
        grouped(work)
        array_reductions(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
