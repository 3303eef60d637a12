"""Flushes that write managers anew from their rows: edits combined before
one flush, and a column that joins the main table's StandardStMan, against
a chunked NumPy rewrite of the table and ndarray.tofile of the bytes an
added column holds.

Usage: PYTHONPATH=<build dir> python3 bench/rewrite_stream_bench.py
           [--sizes GB ...] [--scratch DIR] [--timeout S] [--drop-caches]

The table, the children, the memory sampler and the report are those of
structural_edits_bench.py (see there); only the cases differ:
  - removerows of the middle row, then putcell of one DATA cell, flush;
  - addrows(1000), then addcols of a complex [64, 4] column in a new
    TiledShapeStMan, flush;
  - removerows of every other row, then addrows(1000), flush;
  - addcols of a complex [64, 4] column without a dminfo (it joins the
    main table's StandardStMan), flush;
  - SIGMA removed and added again as double [4] (a changed layout: every
    manager is written anew by the general rewrite), flush; the same after
    removerows of every other row and one putcell of DATA;
  - the chunked NumPy rewrite, and tofile + fsync of one added column.
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import structural_edits_bench as seb  # noqa: E402

CASES = {
    "remove_put": ("removerows(middle) + putcell + flush", "rewrite"),
    "grow_addcols": ("addrows(1000) + addcols complex [64,4] + flush", "rewrite"),
    "remove_half_grow": ("removerows(every other) + addrows(1000) + flush", "rewrite"),
    "addcols_ssm": ("addcols complex [64,4] into StandardStMan + flush", "tofile1"),
    "retype": ("SIGMA retyped (removecols + addcols double [4]) + flush", "rewrite"),
    "retype_remove_put": ("removerows(every other) + putcell + SIGMA retyped + flush", "rewrite"),
    "rewrite": ("chunked NumPy rewrite (1 row less)", None),
    "tofile1": ("tofile + fsync, one added column", None),
}
TOUCHES = {"remove_put": None, "grow_addcols": None, "remove_half_grow": None,
           "addcols_ssm": None, "retype": None, "retype_remove_put": None}
GENERAL = ("retype", "retype_remove_put")
ADDED = 1000


def child(case, path, work, nrow):
    from tessaryl import tables

    if case not in ("remove_put", "grow_addcols", "remove_half_grow", "addcols_ssm") + GENERAL:
        return seb.child(case, path, work, nrow)
    t = tables.table(path, readonly=False)
    seb.baseline(seb.layout_of(t))
    start = time.perf_counter()
    data_desc = tables.makearrcoldesc("MODEL_DATA", 0j, shape=[seb.NCHAN, seb.NCORR],
                                      valuetype="complex")
    if case == "remove_put":
        t.removerows([nrow // 2])
        t.putcell("DATA", 3, np.ones((seb.NCHAN, seb.NCORR), np.complex64))
    elif case == "grow_addcols":
        t.addrows(ADDED)
        t.addcols(tables.makearrcoldesc("MODEL_DATA", 0j, shape=[seb.NCHAN, seb.NCORR],
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="ModelData", valuetype="complex"))
    elif case == "remove_half_grow":
        t.removerows(np.arange(0, nrow, 2))
        t.addrows(ADDED)
    elif case == "addcols_ssm":
        t.addcols(data_desc)
    elif case in GENERAL:
        if case == "retype_remove_put":
            t.removerows(np.arange(0, nrow, 2))
            t.putcell("DATA", 3, np.ones((seb.NCHAN, seb.NCORR), np.complex64))
        t.removecols(["SIGMA"])
        t.addcols(tables.makearrcoldesc("SIGMA", 0.0, shape=[seb.NCORR], valuetype="double",
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="TiledSigma"))
    t.flush()
    seconds = time.perf_counter() - start
    return seconds, {"nrow": t.nrows(), "colnames": t.colnames(), "dminfo": seb.layout_of(t)}


def expected(case, nrow, autos, colnames):
    cols = list(colnames)
    rows = {"remove_put": nrow - 1, "grow_addcols": nrow + ADDED,
            "remove_half_grow": nrow // 2 + ADDED, "rewrite": nrow - 1,
            "retype_remove_put": nrow // 2}.get(case, nrow)
    if case in ("grow_addcols", "addcols_ssm"):
        cols.append("MODEL_DATA")
    if case in GENERAL:
        cols.remove("SIGMA")
        cols.append("SIGMA")
    return rows, cols


def child_main(case, path, work, nrow):
    seconds, info = child(case, path, work, int(nrow))
    print("DONE " + seb.json.dumps(dict(info, seconds=seconds)), flush=True)


seb.CASES = CASES
seb.TOUCHES = TOUCHES
seb.expected = expected
seb.__file__ = os.path.abspath(__file__)

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(*sys.argv[2:6])
    elif len(sys.argv) > 1 and sys.argv[1] == "--make":
        seb.make(sys.argv[2], int(sys.argv[3]))
    else:
        seb.main()
