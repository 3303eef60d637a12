"""TaQL per-row reductions of a MeasurementSet's complex DATA, in SELECT and
in WHERE, elements of DATA cells (x[i]) and the functions over them,
expression columns written by SELECT INTO, UNIQUE, and group functions over
array columns, beside a chunked NumPy route, with time and peak anonymous
memory.

Usage: PYTHONPATH=<build dir> python3 bench/taql_reduce_bench.py
           [--sizes GB ...] [--scratch DIR] [--timeout S] [--cases NAME ...]

For each size (GB of table data, default 0.5 and 2) one MeasurementSet is
made as bench/structural_edits_bench.py makes it (default_ms, DATA complex
[64, 4], FLAG, WEIGHT and SIGMA in TiledShapeStMan, the scalar columns
filled). Each case runs in a child process of its own on the table opened
read-only. Time is wall time of the statement and of reading its result;
memory is the peak of RssAnon above its value after the open, sampled every
5 ms by the parent. The NumPy route reads the columns with getcol 10k rows
at a time and reduces each row with NumPy; every TaQL case is set against
the NumPy route of the same computation, and both give the same numbers
(checked). A complex element is true in TaQL whatever its value, and DATA
holds no zero elements here, so count_nonzero is NTRUE's oracle.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import structural_edits_bench as ms
from bench_common import each_case_on_ms

CHUNK = 10_000  # rows per getcol in the NumPy routes: 20 MB of DATA


def chunks(n):
    """(first row, rows) of each getcol of the NumPy routes."""
    for start in range(0, n, CHUNK):
        yield start, min(CHUNK, n - start)


def per_row(column, reduce, dtype):
    """The NumPy route: `reduce` of each getcol of `column`, one value a row."""
    def run(t):
        n = t.nrows()
        out = np.empty(n, dtype)
        for start, k in chunks(n):
            out[start:start + k] = reduce(t.getcol(column, start, k))
        return out
    return run


def taql(query, column):
    """The TaQL route: the statement, then its result column."""
    def run(t):
        from tessaryl import tables

        return np.asarray(tables.taql(query, [t]).getcol(column))
    return run


def numpy_where(t):
    n = t.nrows()
    count = 0
    for start, k in chunks(n):
        data = t.getcol("DATA", start, k)
        weight = t.getcol("WEIGHT", start, k)
        keep = (np.count_nonzero(data.reshape(k, -1), axis=1) > 0) | (weight.max(axis=1) > 2)
        count += int(np.count_nonzero(keep))
    return np.array([count])


def numpy_where_rows(t):
    rows = []
    for start, k in chunks(t.nrows()):
        data = t.getcol("DATA", start, k)
        rows.append(start + np.flatnonzero(np.count_nonzero(data.reshape(k, -1), axis=1) > 200))
    return np.concatenate(rows)


def numpy_first_abs_rows(t):
    rows = []
    for start, k in chunks(t.nrows()):
        first = t.getcol("DATA", start, k).reshape(k, -1)[:, 0]
        rows.append(start + np.flatnonzero(np.abs(first.real) > 1))
    return np.concatenate(rows)


def numpy_element(t):
    """Element 5 of each DATA cell (storage order), as a complex value is
    stored in a result: its real and imaginary parts."""
    out = np.empty((t.nrows(), 2))
    for start, k in chunks(t.nrows()):
        e = t.getcol("DATA", start, k).reshape(k, -1)[:, 5]
        out[start:start + k, 0] = e.real
        out[start:start + k, 1] = e.imag
    return out


def taql_into(query, columns):
    """The TaQL route of a SELECT INTO: the statement, then its result
    columns, one row of the result a column, as doubles."""
    def run(t):
        from tessaryl import tables

        out = os.path.join(os.path.dirname(t.name()), "into.tab")
        tables.taql(query.replace("INTO", f"INTO '{out}'"), [t])
        r = tables.table(out)
        got = np.stack([np.asarray(r.getcol(c), np.float64) for c in columns])
        r.close()
        shutil.rmtree(out)
        return got
    return run


def taql_columns(query, columns):
    """The TaQL route of a SELECT: its result columns stacked as doubles."""
    def run(t):
        from tessaryl import tables

        r = tables.taql(query, [t])
        return np.stack([np.asarray(r.getcol(c), np.float64) for c in columns])
    return run


def numpy_exprs(t):
    """ntrue(FLAG), max(WEIGHT) and TIME * 2 of the cross-correlations."""
    parts = []
    for start, k in chunks(t.nrows()):
        keep = t.getcol("ANTENNA1", start, k) != t.getcol("ANTENNA2", start, k)
        flag = t.getcol("FLAG", start, k)[keep]
        parts.append(np.stack([np.count_nonzero(flag.reshape(len(flag), -1), axis=1),
                               t.getcol("WEIGHT", start, k)[keep].max(axis=1),
                               t.getcol("TIME", start, k)[keep] * 2]).astype(np.float64))
    return np.concatenate(parts, axis=1)


def numpy_unique(t):
    """The first row of each distinct (ANTENNA1, count of FLAG) pair."""
    seen, kept = set(), []
    for start, k in chunks(t.nrows()):
        a1 = t.getcol("ANTENNA1", start, k)
        n = _nonzero(t.getcol("FLAG", start, k))
        pairs = np.stack([a1, n], axis=1)
        _, first = np.unique(pairs, axis=0, return_index=True)
        for r in np.sort(first):
            key = (int(pairs[r, 0]), int(pairs[r, 1]))
            if key not in seen:
                seen.add(key)
                kept.append(key)
    return np.array(kept, np.float64).T


def numpy_unique_flag(t):
    """The first row of each distinct FLAG cell."""
    seen, kept = set(), []
    for start, k in chunks(t.nrows()):
        flag = t.getcol("FLAG", start, k)
        packed = np.packbits(flag.reshape(k, -1), axis=1)
        _, first = np.unique(packed, axis=0, return_index=True)
        for r in np.sort(first):
            key = packed[r].tobytes()
            if key not in seen:
                seen.add(key)
                kept.append(flag[r])
    return np.array(kept)


def numpy_groups(t):
    """Per ANTENNA1, in the order of first rows: max of WEIGHT, and the
    count of FLAG (the sum of Bools)."""
    order, best, total = [], {}, {}
    for start, k in chunks(t.nrows()):
        a1 = t.getcol("ANTENNA1", start, k)
        w = t.getcol("WEIGHT", start, k).max(axis=1)
        f = _nonzero(t.getcol("FLAG", start, k))
        for a in np.unique(a1):
            m = a1 == a
            if a not in best:
                order.append(a)
                best[a], total[a] = -np.inf, 0
            best[a] = max(best[a], float(w[m].max()))
            total[a] += int(f[m].sum())
    # The first rows of the groups decide their order.
    firsts = {}
    for start, k in chunks(t.nrows()):
        a1 = t.getcol("ANTENNA1", start, k)
        for a in order:
            if a not in firsts and (a1 == a).any():
                firsts[a] = start + int(np.argmax(a1 == a))
    order.sort(key=lambda a: firsts[a])
    return np.array([[a, best[a], total[a]] for a in order], np.float64).T


def numpy_gmean(t):
    """The mean of every WEIGHT element: the sum over the elements sorted
    ascending, taken in that order (cumsum adds one by one), by the count."""
    w = np.concatenate([t.getcol("WEIGHT", start, k).astype(np.float64).ravel()
                        for start, k in chunks(t.nrows())])
    w.sort()
    return np.array([np.cumsum(w)[-1] / len(w)])


def _nonzero(data):
    return np.count_nonzero(data.reshape(len(data), -1), axis=1)


# name: (label, function run in the child, the case it is set against)
CASES = {
    "numpy_ntrue": ("NumPy: getcol DATA + count_nonzero per row",
                    per_row("DATA", _nonzero, np.int64), None),
    "select_ntrue": ("SELECT ntrue(DATA) AS F FROM $1",
                     taql("SELECT ntrue(DATA) AS F FROM $1", "F"), "numpy_ntrue"),
    "numpy_where": ("NumPy: DATA and WEIGHT, count of rows", numpy_where, None),
    "count_where": ("COUNT FROM $1 WHERE ntrue(DATA) > 0 OR max(WEIGHT) > 2",
                    taql("COUNT FROM $1 WHERE ntrue(DATA) > 0 OR max(WEIGHT) > 2", "count"),
                    "numpy_where"),
    "numpy_where_rows": ("NumPy: rows with count_nonzero(DATA) > 200", numpy_where_rows, None),
    "select_where": ("SELECT rowid() FROM $1 WHERE ntrue(DATA) > 200",
                     taql("SELECT rowid() AS R FROM $1 WHERE ntrue(DATA) > 200", "R"),
                     "numpy_where_rows"),
    "numpy_first_real": ("NumPy: real part of each row's first DATA element",
                         per_row("DATA", lambda d: d.reshape(len(d), -1)[:, 0].real,
                                 np.float64), None),
    "first_real": ("SELECT real(DATA[0]) FROM $1",
                   taql("SELECT real(DATA[0]) AS F FROM $1", "F"), "numpy_first_real"),
    "numpy_first_abs_rows": ("NumPy: rows with abs(real part of the first DATA element) > 1",
                             numpy_first_abs_rows, None),
    "where_first_abs": ("SELECT rowid() FROM $1 WHERE abs(real(DATA[0])) > 1",
                        taql("SELECT rowid() AS R FROM $1 WHERE abs(real(DATA[0])) > 1", "R"),
                        "numpy_first_abs_rows"),
    "numpy_element": ("NumPy: DATA element 5 of each row as two doubles",
                      numpy_element, None),
    "select_element": ("SELECT DATA[5] FROM $1 (complex result)",
                       taql("SELECT DATA[5] AS F FROM $1", "F"), "numpy_element"),
    "numpy_exprs": ("NumPy: ntrue(FLAG), max(WEIGHT), TIME * 2 of cross-correlations",
                    numpy_exprs, None),
    "select_exprs_into": ("SELECT ntrue(FLAG), max(WEIGHT), TIME * 2 INTO .. WHERE "
                          "ANTENNA1 != ANTENNA2",
                          taql_into("SELECT ntrue(FLAG) AS N, max(WEIGHT) AS W, TIME * 2 AS T "
                                    "INTO FROM $1 WHERE ANTENNA1 != ANTENNA2",
                                    ["N", "W", "T"]), "numpy_exprs"),
    "numpy_unique": ("NumPy: first rows of distinct (ANTENNA1, count of FLAG)",
                     numpy_unique, None),
    "select_unique": ("SELECT UNIQUE ANTENNA1, ntrue(FLAG) FROM $1",
                      taql_columns("SELECT UNIQUE ANTENNA1, ntrue(FLAG) AS N FROM $1",
                                   ["ANTENNA1", "N"]), "numpy_unique"),
    "numpy_unique_flag": ("NumPy: first rows of distinct FLAG cells", numpy_unique_flag,
                          None),
    "select_unique_flag": ("SELECT UNIQUE FLAG FROM $1",
                           taql("SELECT UNIQUE FLAG FROM $1", "FLAG"), "numpy_unique_flag"),
    "numpy_groups": ("NumPy: max of WEIGHT and count of FLAG per ANTENNA1", numpy_groups,
                     None),
    "select_groups": ("SELECT ANTENNA1, gmax(WEIGHT), gsum(FLAG) FROM $1 GROUPBY ANTENNA1",
                      taql_columns("SELECT ANTENNA1, gmax(WEIGHT) AS M, gsum(FLAG) AS F "
                                   "FROM $1 GROUPBY ANTENNA1", ["ANTENNA1", "M", "F"]),
                      "numpy_groups"),
    "numpy_gmean": ("NumPy: mean of every WEIGHT element, sorted sum", numpy_gmean, None),
    "select_gmean": ("SELECT gmean(WEIGHT) FROM $1 (one group)",
                     taql("SELECT gmean(WEIGHT) AS M FROM $1", "M"), "numpy_gmean"),
    "numpy_max_weight": ("NumPy: getcol WEIGHT + max per row (float)",
                         per_row("WEIGHT", lambda w: w.max(axis=1), np.float64), None),
    "select_max_weight": ("SELECT max(WEIGHT) FROM $1 (float)",
                          taql("SELECT max(WEIGHT) AS F FROM $1", "F"), "numpy_max_weight"),
}


def child(name, path, work):
    from tessaryl import tables

    t = tables.table(path, readonly=True)
    t.getcol("TIME", 0, 1)
    ms.baseline({})
    start = time.perf_counter()
    got = CASES[name][1](t)
    seconds = time.perf_counter() - start
    np.save(os.path.join(work, "result.npy"), np.asarray(got))
    print("DONE " + ms.json.dumps({"seconds": seconds, "dminfo": {}, "colnames": []}),
          flush=True)


def bench_size(gb, args):
    values = {}

    def run(name, source, work):
        r = ms.run_case(name, source, work, 0, args, script=os.path.abspath(__file__))
        if "error" not in r:
            values[name] = np.load(os.path.join(work, "result.npy"))
            against = CASES[name][2]
            if against in values:
                same = np.array_equal(values[name], values[against])
                r["check"] = "same" if same else "DIFFERS"
        return r

    names = [name for name in CASES
             if not args.cases or name in args.cases or any(CASES[c][2] == name
                                                            for c in args.cases)]
    results = each_case_on_ms(gb, args, "taql-reduce-", names, run)
    if results is not None:
        report(gb, results)


def report(gb, results):
    print(f"\n| {gb:g} GB | seconds | peak anon MiB | ratio | result |")
    print("| --- | ---: | ---: | --- | --- |")
    for name, (label, _, against) in CASES.items():
        r = results.get(name)
        if r is None:
            continue
        if "error" in r:
            print(f"| {label} | failed: {r['error']} | | | |")
            for line in r.get("stderr", []):
                print("    " + line)
            continue
        ratio = ""
        other = results.get(against) if against else None
        if other and "error" not in other:
            ratio = f"{r['seconds'] / other['seconds']:.2f} x NumPy"
        print(f"| {label} | {r['seconds']:.2f} | {r['peak'] / 2**20:.0f} | {ratio} "
              f"| {r.get('check', '')} |")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2.0])
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per child")
    parser.add_argument("--cases", nargs="+", help="names of the cases to run")
    args = parser.parse_args()
    args.drop_caches = False
    os.makedirs(args.scratch, exist_ok=True)
    print("page cache: warm; RssAnon sampled every 5 ms, peak over the value after the open")
    for gb in args.sizes:
        bench_size(gb, args)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
