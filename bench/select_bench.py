"""TaQL SELECT from Python, in one run: SELECT * FROM $1 WHERE TIME > x
ORDERBY TIME on 1,000,000 rows of a double column TIME and an int column
ANTENNA, against sqlite3 running the same query on an in-memory table
already loaded (rows fetched into Python), and against NumPy's mask,
argsort(kind="stable") and gathers of the two columns read with getcol.
The TaQL time is the statement up to its result table; the result's columns
are then read with getcol too.

A second case selects the same way from a table with a fixed-shape array
column (4 floats a row) and a string column, NROW2 rows, against NumPy on the
columns read with getcol.

Usage: select_bench.py [scratch directory]  (about 50 MB of temporary files)
"""

import os
import shutil
import sqlite3
import sys
import tempfile

import numpy as np

from tessaryl import tables

from getcol_bench import best

NROW = 1_000_000
NROW2 = 200_000
CUT = 0.5


def arrays_and_strings(work, rng):
    tm = np.round(rng.random(NROW2), 4)
    data = rng.random((NROW2, 4)).astype(np.float32)
    names = np.array(["SRC_%d" % k for k in rng.integers(0, 1000, NROW2)])
    path = os.path.join(work, "arr.tab")
    t = tables.table(path, {
        "TIME": {"valueType": "double", "dataManagerType": "StandardStMan"},
        "DATA": {"valueType": "float", "ndim": 1, "shape": [4], "option": 4,
                 "dataManagerType": "StandardStMan"},
        "NAME": {"valueType": "string", "dataManagerType": "StandardStMan"},
    }, nrow=NROW2)
    t.putcol("TIME", tm)
    t.putcol("DATA", data)
    t.putcol("NAME", names)
    t.flush()
    del t
    ro = tables.table(path, readonly=True)
    query = "SELECT * FROM $1 WHERE TIME > %r ORDERBY TIME" % CUT

    def numpy_way():
        x, d, s = ro.getcol("TIME"), ro.getcol("DATA"), ro.getcol("NAME")
        keep = np.nonzero(x > CUT)[0]
        order = keep[np.argsort(x[keep], kind="stable")]
        return x[order], d[order], np.asarray(s)[order]

    def taql_way():
        return tables.taql(query, [ro])

    want = numpy_way()
    r = taql_way()
    assert np.array_equal(r.getcol("TIME"), want[0])
    assert np.array_equal(r.getcol("DATA"), want[1])
    assert list(r.getcol("NAME")) == list(want[2])
    del r
    taql = best(taql_way, 3)
    numpy = best(numpy_way, 3)
    print("%s over %d rows with a float[4] and a string column: TaQL %.1f ms; NumPy getcol "
          "+ mask + stable argsort + gathers %.1f ms (TaQL/NumPy %.2f)"
          % (query, NROW2, taql * 1e3, numpy * 1e3, taql / numpy))



def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    work = tempfile.mkdtemp(prefix="select-bench-", dir=base)
    try:
        rng = np.random.default_rng(3)
        tm = np.round(rng.random(NROW), 4)  # ties among the keys
        ant = rng.integers(0, 64, NROW).astype(np.int32)
        path = os.path.join(work, "big.tab")
        t = tables.table(path, {
            "TIME": {"valueType": "double", "dataManagerType": "StandardStMan"},
            "ANTENNA": {"valueType": "int", "dataManagerType": "StandardStMan"},
        }, nrow=NROW)
        t.putcol("TIME", tm)
        t.putcol("ANTENNA", ant)
        t.flush()
        del t
        ro = tables.table(path, readonly=True)
        query = "SELECT * FROM $1 WHERE TIME > %r ORDERBY TIME" % CUT

        def numpy_way():
            x, a = ro.getcol("TIME"), ro.getcol("ANTENNA")
            keep = np.nonzero(x > CUT)[0]
            order = keep[np.argsort(x[keep], kind="stable")]
            return x[order], a[order]

        def taql_way():
            r = tables.taql(query, [ro])
            return r

        def taql_and_read():
            r = tables.taql(query, [ro])
            return r.getcol("TIME"), r.getcol("ANTENNA")

        want = numpy_way()
        got = taql_and_read()
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])

        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE t (TIME REAL, ANTENNA INTEGER)")
        con.executemany("INSERT INTO t VALUES (?, ?)", zip(tm.tolist(), ant.tolist()))
        con.commit()
        sql = "SELECT * FROM t WHERE TIME > ? ORDER BY TIME"
        assert len(con.execute(sql, (CUT,)).fetchall()) == len(want[0])

        taql = best(taql_way, 5)
        taql_read = best(taql_and_read, 5)
        lite = best(lambda: con.execute(sql, (CUT,)).fetchall(), 3)
        numpy = best(numpy_way, 5)
        print("%s over %d rows (%d selected): TaQL %.1f ms (with getcol of the result "
              "%.1f ms); sqlite3 in memory %.1f ms (TaQL/sqlite3 %.2f, target <= 1); NumPy "
              "getcol + mask + stable argsort + gathers %.1f ms (TaQL/NumPy %.2f, target <= 3)"
              % (query, NROW, len(want[0]), taql * 1e3, taql_read * 1e3, lite * 1e3,
                 taql / lite, numpy * 1e3, taql / numpy))
        arrays_and_strings(work, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
