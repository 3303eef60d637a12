"""TaQL costs from Python, in one run:

1. CALC of a scalar expression end to end (tokenize, evaluate, write the
   one-row scratch result table, open it as a table, drop it again), per
   statement, against the 1 ms target and against creating a one-row table
   with tables.table.
2. COUNT with a WHERE on one double column of 10 million rows, against
   getcol followed by NumPy's mask and count_nonzero.

Usage: taql_bench.py [scratch directory]  (about 80 MB of temporary files)
"""

import os
import shutil
import sys
import tempfile

import numpy as np

from tessaryl import tables

from getcol_bench import best

NROW = 10_000_000
CALLS = 400



def per_call(f, calls, rounds=5):
    return best(lambda: [f() for _ in range(calls)], rounds) / calls


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else None
    work = tempfile.mkdtemp(prefix="taql-bench-", dir=base)
    try:
        small = tables.table(os.path.join(work, "small.tab"),
                             {"X": {"valueType": "double", "dataManagerType": "StandardStMan"}},
                             nrow=1)
        small.flush()
        calc = per_call(lambda: tables.taql("CALC 1 + 2 * X FROM $1", [small]), CALLS)
        k = [0]

        def create_one():
            k[0] += 1
            p = os.path.join(work, "one%d.tab" % k[0])
            tables.table(p, {"X": {"valueType": "double",
                                   "dataManagerType": "StandardStMan"}}, nrow=1)
            shutil.rmtree(p)

        create = per_call(create_one, CALLS // 4)
        print("CALC 1 + 2 * X FROM $1: %.3f ms per statement (target 1 ms: %.2fx of it); "
              "tables.table of one row: %.3f ms (CALC/create %.2f)"
              % (calc * 1e3, calc / 1e-3, create * 1e3, calc / create))

        path = os.path.join(work, "big.tab")
        t = tables.table(path, {"X": {"valueType": "double",
                                      "dataManagerType": "StandardStMan"}}, nrow=NROW)
        x = np.random.default_rng(1).random(NROW)
        t.putcol("X", x)
        t.flush()
        del t
        ro = tables.table(path, readonly=True)
        expected = int(np.count_nonzero(x > 0.5))
        assert tables.taql("COUNT FROM $1 WHERE X > 0.5", [ro]).getcol("count")[0] == expected
        assert np.count_nonzero(ro.getcol("X") > 0.5) == expected
        taql = best(lambda: tables.taql("COUNT FROM $1 WHERE X > 0.5", [ro]), 7)
        numpy = best(lambda: np.count_nonzero(ro.getcol("X") > 0.5), 7)
        print("COUNT FROM $1 WHERE X > 0.5 over %d doubles: %.1f ms; getcol + mask + "
              "count_nonzero: %.1f ms (TaQL/NumPy %.2f)"
              % (NROW, taql * 1e3, numpy * 1e3, taql / numpy))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
