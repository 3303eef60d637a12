"""TaQL over tables larger than one batch: SELECT results (query, sort, taql,
SELECT INTO) written a batch of rows at a time, and UPDATE taken a range of
rows at a time with every range written before the next is made. The batch
size is made small here (_set_taql_batch_bytes), so that small tables take
many batches; every result is checked against NumPy on getcol arrays.
Writers killed at random moments and stopped by a full disk (RLIMIT_FSIZE)
must leave no table at an INTO target, and the former table under an
UPDATE."""

import os
import random
import resource
import shutil
import signal
import time

import numpy as np
import pytest

from tessaryl import tables

from test_crash_safety import litter, read_all, reap, run_child

NROW = 240
DESC = {
    "I": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "B": {"valueType": "boolean", "dataManagerType": "StandardStMan"},
    "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "C": {"valueType": "dcomplex", "dataManagerType": "StandardStMan"},
    "TIME": {"valueType": "double", "dataManagerType": "StandardStMan"},
    # Fixed-shape arrays: one alone in its manager (laid into a file of its
    # own by UPDATE), one sharing a manager with the scalars.
    "DATA": {"valueType": "complex", "shape": [4, 3], "ndim": 2, "option": 4,
             "dataManagerType": "StandardStMan", "dataManagerGroup": "Data"},
    "FA": {"valueType": "float", "shape": [2], "ndim": 1, "option": 5,
           "dataManagerType": "StandardStMan"},
    "FLAG": {"valueType": "boolean", "shape": [4, 3], "ndim": 2, "option": 4,
             "dataManagerType": "StandardStMan"},
    # A tiled column without a fixed shape whose cells all share one.
    "TS": {"valueType": "float", "ndim": 2, "dataManagerType": "TiledShapeStMan",
           "dataManagerGroup": "TS"},
    # Cells of several shapes: the route that looks at every cell first.
    "VAR": {"valueType": "int", "ndim": 1, "dataManagerType": "StandardStMan"},
    # Never written: no cell holds an array (FLAG_CATEGORY of a MeasurementSet).
    "FC": {"valueType": "boolean", "ndim": 3, "dataManagerType": "StandardStMan"},
}
SMALL_BATCH = 700   # bytes: a few rows of DATA, so a few dozen batches


def values(n=NROW):
    r = np.arange(n)
    data = (r[:, None, None] % 17 + 1j * np.arange(12).reshape(4, 3)).astype(np.complex64)
    return {
        "I": (r * 7 % 11).astype(np.int32),
        "X": np.sin(r) * 100,
        "B": r % 3 == 0,
        "S": np.array([f"s{k % 13}" for k in r]),
        "C": (r + 0.5j * r).astype(np.complex128),
        "TIME": (r // 10 * 10.0)[::-1].copy(),   # ties of ten rows
        "DATA": data,
        "FA": np.stack([r * 1.5, -r * 1.0], axis=1).astype(np.float32),
        "FLAG": (np.arange(n * 12) % 5 == 0).reshape(n, 4, 3),
        "TS": (r[:, None, None] + np.arange(6).reshape(3, 2)).astype(np.float32),
    }


def make(path, n=NROW):
    t = tables.table(path, DESC, nrow=n)
    for name, v in values(n).items():
        t.putcol(name, v)
    for r in range(n):
        t.putcell("VAR", r, np.arange(r % 4 + 1, dtype=np.int32) + r)
    t.flush()
    return t


@pytest.fixture
def small_batches():
    before = tables._set_taql_batch_bytes(SMALL_BATCH)
    yield
    tables._set_taql_batch_bytes(before)


@pytest.fixture(params=["small", "default"])
def batches(request):
    before = tables._set_taql_batch_bytes(SMALL_BATCH if request.param == "small" else 32 << 20)
    yield request.param
    tables._set_taql_batch_bytes(before)


def descending_order(keys):
    """The order of a stable sort by descending keys in which equal keys come
    later rows first (the reversed list sorted stably)."""
    rev = np.arange(len(keys))[::-1]
    return rev[np.argsort(-keys[rev], kind="stable")]


def check_rows(result, source_values, order, columns):
    assert result.nrows() == len(order)
    for name in columns:
        want = source_values[name][order]
        got = result.getcol(name)
        if want.dtype.kind == "U":
            assert list(got) == list(want), name
        else:
            assert got.dtype == want.dtype, name
            assert np.array_equal(got, want), name


SCALARS_AND_ARRAYS = ["I", "X", "B", "S", "C", "TIME", "DATA", "FA", "FLAG", "TS"]


@pytest.mark.parametrize("how", ["query", "sort", "taql", "into"])
def test_selections_in_batches_match_numpy(tmp_path, batches, how):
    t = make(str(tmp_path / "t"))
    v = values()
    if how == "query":
        out = t.query("ROWNR() % 3 != 1")
        order = np.flatnonzero(np.arange(NROW) % 3 != 1)
    elif how == "sort":
        out = t.sort("TIME DESC")
        order = descending_order(v["TIME"])
    elif how == "taql":
        out = tables.taql("SELECT * FROM $1 WHERE I != 3 ORDERBY TIME DESC LIMIT 150 OFFSET 7",
                          [t])
        keep = np.flatnonzero(v["I"] != 3)
        order = keep[descending_order(v["TIME"][keep])][7:157]
    else:
        target = str(tmp_path / "into")
        tables.taql(f"SELECT * INTO '{target}' FROM $1 WHERE B ORDERBY TIME DESC", [t])
        out = tables.table(target)
        keep = np.flatnonzero(v["B"])
        order = keep[descending_order(v["TIME"][keep])]
    check_rows(out, v, order, SCALARS_AND_ARRAYS)
    assert [list(out.getcell("VAR", k)) for k in range(out.nrows())] == \
        [list(np.arange(r % 4 + 1) + r) for r in order]
    # Columns whose cells share a shape get it as their fixed shape.
    assert list(out.getcoldesc("TS")["shape"]) == [3, 2]
    assert list(out.getcoldesc("DATA")["shape"]) == [4, 3]
    assert "shape" not in out.getcoldesc("VAR") or len(out.getcoldesc("VAR")["shape"]) == 0
    copied = str(tmp_path / "copied")
    out.copy(copied, deep=True)
    check_rows(tables.table(copied), v, order, SCALARS_AND_ARRAYS)


def test_expression_columns_in_batches(tmp_path, small_batches):
    t = make(str(tmp_path / "t"))
    v = values()
    out = tables.taql("SELECT I * 2 AS I2, DATA, X + 1 AS X1, S FROM $1 WHERE X > 0 "
                      "ORDERBY X", [t])
    keep = np.flatnonzero(v["X"] > 0)
    order = keep[np.argsort(v["X"][keep], kind="stable")]
    assert np.array_equal(out.getcol("I2"), v["I"][order].astype(np.int64) * 2)
    assert np.array_equal(out.getcol("X1"), v["X"][order] + 1)
    assert np.array_equal(out.getcol("DATA"), v["DATA"][order])
    assert list(out.getcol("S")) == list(v["S"][order])


def test_streamed_and_in_memory_results_agree(tmp_path, small_batches):
    # An expression column whose later batches change its kind (integers,
    # then reals) sends the statement to the route that holds the whole
    # result first: the same rows by both routes give the same table.
    t = make(str(tmp_path / "t"))
    a = tables.taql("SELECT I, X, DATA, TS, FC FROM $1 WHERE I > 2 ORDERBY X", [t])
    b = tables.taql("SELECT I, X, DATA, TS, FC, iif(ROWNR() < 100, 1, 2.5) AS K FROM $1 "
                    "WHERE I > 2 ORDERBY X", [t])
    assert a.nrows() == b.nrows()
    for name in ["I", "X", "DATA", "TS", "FC"]:
        assert a.getcoldesc(name) == b.getcoldesc(name), name
    for name in ["I", "X", "DATA", "TS"]:
        assert np.array_equal(a.getcol(name), b.getcol(name)), name
    for out in (a, b):
        with pytest.raises(RuntimeError):
            out.getcell("FC", 0)


def test_selection_without_rows(tmp_path, small_batches):
    t = make(str(tmp_path / "t"))
    out = t.query("I > 100")
    assert out.nrows() == 0
    target = str(tmp_path / "into")
    tables.taql(f"SELECT * INTO '{target}' FROM $1 WHERE I > 100", [t])
    assert tables.table(target).nrows() == 0


# Expression columns evaluated a batch at a time: (statement columns, NumPy
# value of each listed row r from the values v, dtype).
EXPRESSIONS = [
    ("ntrue(FLAG)", lambda v, r: np.count_nonzero(v["FLAG"][r], axis=(1, 2)), np.int64),
    # Every complex element is true; the Parts read a complex value as its
    # two parts.
    ("ntrue(DATA)", lambda v, r: np.full(len(r), 12), np.int64),
    ("sum(C)", lambda v, r: v["C"][r].real + v["C"][r].imag, np.float64),
    ("sum(FA)", lambda v, r: v["FA"][r].astype(np.float64).sum(axis=1), np.float64),
    ("mean(TS)", lambda v, r: v["TS"][r].astype(np.float64).mean(axis=(1, 2)), np.float64),
    ("max(VAR)", lambda v, r: r % 4 + r, np.int64),
    ("X * 2 + ROWNR()", lambda v, r: v["X"][r] * 2 + r, np.float64),
    ("ntrue(FLAG) > 2", lambda v, r: np.count_nonzero(v["FLAG"][r], axis=(1, 2)) > 2, bool),
    # An element of a complex cell: its real and imaginary parts.
    ("DATA[7]", lambda v, r: np.stack([v["DATA"][r].reshape(len(r), -1)[:, 7].real,
                                       v["DATA"][r].reshape(len(r), -1)[:, 7].imag], axis=1),
     np.float64),
    ("imag(DATA[-1]) * 2 + FA[0]",
     lambda v, r: v["DATA"][r].reshape(len(r), -1)[:, -1].imag.astype(np.float64) * 2
     + v["FA"][r, 0].astype(np.float64), np.float64),
    # Integers in the first batches, reals later: the column is Double.
    ("iif(ROWNR() < 100, 1, 2.5)", lambda v, r: np.where(r < 100, 1.0, 2.5), np.float64),
]


@pytest.mark.parametrize("expr,want,dtype", EXPRESSIONS, ids=[e[0] for e in EXPRESSIONS])
@pytest.mark.parametrize("how", ["taql", "into"])
def test_expression_columns_match_numpy(tmp_path, batches, expr, want, dtype, how):
    t = make(str(tmp_path / "t"))
    v = values()
    query = f"SELECT {expr} AS V, I FROM $1 WHERE I > 2 ORDERBY TIME DESC"
    keep = np.flatnonzero(v["I"] > 2)
    order = keep[descending_order(v["TIME"][keep])]
    if how == "into":
        target = str(tmp_path / "into")
        tables.taql(query.replace("FROM", f"INTO '{target}' FROM"), [t])
        out = tables.table(target)
    else:
        out = tables.taql(query, [t])
    got = out.getcol("V")
    assert got.dtype == dtype
    assert np.array_equal(got, want(v, order).astype(dtype))
    assert np.array_equal(out.getcol("I"), v["I"][order])


def test_expression_errors_are_those_of_the_first_failing_column(tmp_path, small_batches):
    # Column A fails at row 200, in a later batch than column B at row 10:
    # the columns are evaluated one after the other, so A's error is shown.
    t = make(str(tmp_path / "t"))
    query = ("SELECT iif(ROWNR() == 200, S, 0) + 1 AS A, iif(ROWNR() == 10, S, 0) + 1 AS B "
             "FROM $1")
    with pytest.raises(RuntimeError, match=r'not numeric: Str\("s5"\)'):
        tables.taql(query, [t])
    target = str(tmp_path / "into")
    with pytest.raises(RuntimeError, match=r'not numeric: Str\("s5"\)'):
        tables.taql(query.replace("FROM", f"INTO '{target}' FROM"), [t])
    assert sorted(os.listdir(tmp_path)) == ["t"]


def first_distinct(rows, cells):
    """The rows (in order) whose cells, a tuple per row, were not seen before."""
    seen, kept = set(), []
    for r in rows:
        key = tuple(np.asarray(c[r]).tobytes() + str(np.asarray(c[r]).shape).encode()
                    for c in cells)
        if key not in seen:
            seen.add(key)
            kept.append(r)
    return np.array(kept, dtype=np.int64)


# UNIQUE over stored and expression columns: (statement, NumPy cells of the
# output columns by source row, the source rows in their order).
UNIQUES = [
    ("SELECT UNIQUE I % 4 AS K, B FROM $1",
     lambda v: [v["I"] % 4, v["B"]], lambda v: np.arange(NROW)),
    ("SELECT UNIQUE FLAG FROM $1 ORDERBY TIME DESC",
     lambda v: [v["FLAG"]], lambda v: descending_order(v["TIME"])),
    # DATA[0], a complex element, reads as its two parts.
    ("SELECT UNIQUE ntrue(FLAG) AS N, DATA[0] AS D FROM $1 WHERE X > 0",
     lambda v: [np.count_nonzero(v["FLAG"], axis=(1, 2)),
                np.stack([v["DATA"][:, 0, 0].real, v["DATA"][:, 0, 0].imag], axis=1)
                .astype(np.float64)],
     lambda v: np.flatnonzero(v["X"] > 0)),
    # FC holds no array in any row: alike everywhere, it keeps every row
    # the others keep (and is not compared here).
    ("SELECT UNIQUE S, TS, FC FROM $1 LIMIT 100",
     lambda v: [v["S"], v["TS"]], lambda v: np.arange(100)),
]


@pytest.mark.parametrize("query,cells,rows", UNIQUES, ids=[u[0] for u in UNIQUES])
def test_unique_matches_numpy(tmp_path, batches, query, cells, rows):
    t = make(str(tmp_path / "t"))
    v = values()
    kept = first_distinct(rows(v), cells(v))
    out = tables.taql(query, [t])
    assert out.nrows() == len(kept)
    for name, c in zip(out.colnames(), cells(v)):
        got, want = out.getcol(name), c[kept]
        if want.dtype.kind == "U":
            assert list(got) == list(want)
        else:
            assert np.array_equal(got, want), name


# Group functions over array and complex columns, read a block of rows at a
# time: (function call, NumPy reduction of a group's numbers in row order,
# exact or not). A complex scalar gives its two parts.
def group_numbers(v, name, rows):
    if name == "C":
        return np.stack([v["C"][rows].real, v["C"][rows].imag], axis=1).ravel()
    if name == "VAR":
        return np.concatenate([np.arange(r % 4 + 1) + r for r in rows]).astype(np.int64)
    return v[name][rows].ravel()


def fractile(x, f):
    x = np.sort(x.astype(np.float64))
    p = (len(x) - 1) * f
    lo, hi = int(np.floor(p)), int(np.ceil(p))
    return x[lo] + (p - lo) * (x[hi] - x[lo])


GROUP_CALLS = [
    ("gsum(FA)", "FA", lambda x: x.astype(np.float64).sum()),
    ("gsum(VAR)", "VAR", lambda x: int(x.sum())),
    ("gsumsqr(VAR)", "VAR", lambda x: int((x * x).sum())),
    ("gmin(TS)", "TS", lambda x: float(x.min())),
    ("gmax(VAR)", "VAR", lambda x: int(x.max())),
    ("gmax(C)", "C", lambda x: float(x.max())),
    ("gmean(C)", "C", lambda x: x.mean()),
    ("gvariance(FA)", "FA", lambda x: x.astype(np.float64).var()),
    ("gmedian(TS)", "TS", lambda x: float(np.median(x))),
    ("gfractile(FA, 0.3)", "FA", lambda x: fractile(x, 0.3)),
    ("grms(TS)", "TS", lambda x: np.sqrt((x.astype(np.float64) ** 2).mean())),
    # Bools count 0 or 1.
    ("gsum(FLAG)", "FLAG", lambda x: int(x.astype(np.int64).sum())),
    ("gsumsqr(FLAG)", "FLAG", lambda x: int(x.astype(np.int64).sum())),
    ("gmin(FLAG)", "FLAG", lambda x: int(x.min())),
    ("gmax(FLAG)", "FLAG", lambda x: int(x.max())),
    ("gproduct(FLAG)", "FLAG", lambda x: int(x.all())),
    ("gntrue(FLAG)", "FLAG", lambda x: None),
    ("gnfalse(DATA)", "DATA", lambda x: None),
    ("gany(FLAG)", "FLAG", lambda x: None),
]


@pytest.mark.parametrize("call,column,reduce", GROUP_CALLS, ids=[g[0] for g in GROUP_CALLS])
@pytest.mark.parametrize("groupby", ["", " GROUPBY I"])
def test_group_functions_over_array_columns_match_numpy(tmp_path, batches, call, column, reduce,
                                                        groupby):
    # Small batches leave a sorted reduction fewer numbers than a group has:
    # they are taken a range of values at a time.
    t = make(str(tmp_path / "t"))
    v = values()
    out = tables.taql(f"SELECT {call} AS G FROM $1 WHERE ROWNR() % 5 != 2{groupby}", [t])
    rows = np.flatnonzero(np.arange(NROW) % 5 != 2)
    if groupby:
        keys, first = np.unique(v["I"][rows], return_index=True)
        groups = [rows[v["I"][rows] == k] for k in v["I"][rows][np.sort(first)]]
    else:
        groups = [rows]
    got = [out.getcell("G", k) for k in range(out.nrows())]
    assert len(got) == len(groups)
    for g, rs in zip(got, groups):
        if call.startswith(("gntrue", "gnfalse", "gany")):
            # An array is true as a value, whatever its elements.
            want = {"gntrue": len(rs), "gnfalse": 0, "gany": True}[call.split("(")[0]]
            assert g == want
            continue
        want = reduce(group_numbers(v, column, rs))
        if isinstance(want, int):
            assert g == want and isinstance(g, (int, np.integer))
        else:
            assert g == pytest.approx(want, rel=1e-12, abs=1e-12)


def sequential(x):
    """Sums one by one, as the sorted reductions add."""
    return np.cumsum(x)[-1]


# Sorted reductions against NumPy's sum of the sorted numbers taken one by
# one (cumsum), exactly: (call, reduction of the sorted numbers).
SORTED_CALLS = [
    ("gsum(R)", lambda x: sequential(x)),
    ("gsumsqr(R)", lambda x: sequential(x * x)),
    ("gproduct(R)", lambda x: np.cumprod(x)[-1]),
    ("gmean(R)", lambda x: sequential(x) / len(x)),
    ("grms(R)", lambda x: np.sqrt(sequential(x * x) / len(x))),
    ("gvariance(R)", lambda x: sequential((x - sequential(x) / len(x)) ** 2) / len(x)),
    ("gstddev(R)", lambda x: np.sqrt(sequential((x - sequential(x) / len(x)) ** 2) / len(x))),
    ("gmedian(R)", lambda x: (x[(len(x) - 1) // 2] + x[len(x) // 2]) * 0.5),
    ("gfractile(R, 0.37)", lambda x: fractile(x, 0.37)),
]


@pytest.mark.parametrize("call,reduce", SORTED_CALLS, ids=[c[0] for c in SORTED_CALLS])
def test_sorted_group_reductions_taken_by_ranges_are_exact(tmp_path, batches, call, reduce):
    # Random doubles with many repeated values, in groups larger than the
    # numbers small batches hold.
    rng = np.random.default_rng(54)
    n = 300
    scale = 10.0 ** rng.integers(0, 4, (n, 1))
    r = np.round(rng.normal(0.0, 3.0, (n, 8)) * scale) / scale + 0.25
    k = rng.integers(0, 3, n).astype(np.int32)
    t = tables.table(str(tmp_path / "r"), {
        "R": {"valueType": "double", "shape": [8], "ndim": 1, "option": 4,
              "dataManagerType": "TiledShapeStMan"},
        "K": {"valueType": "int", "dataManagerType": "StandardStMan"},
    }, nrow=n)
    t.putcol("R", r)
    t.putcol("K", k)
    t.flush()
    out = tables.taql(f"SELECT {call} AS G FROM $1 GROUPBY K", [t])
    firsts = sorted(np.unique(k, return_index=True)[1])
    want = [reduce(np.sort(r[k == k[f]].ravel())) for f in firsts]
    assert [out.getcell("G", g) for g in range(out.nrows())] == want


@pytest.mark.parametrize("query,message", [
    ("SELECT gsum(DATA) FROM $1", r"GSUM on non-number Arr\(\[Float\(0.0\), Float\(0.0\)\]\)"),
    ("SELECT gmin(S) FROM $1 GROUPBY B", r'GMIN on non-number Str\("s0"\)'),
    ("SELECT gsum(FC) FROM $1", "row 0 of column FC"),
    # Many groups: the column read once for all of them, each group's
    # first error its own.
    ("SELECT gsum(DATA) FROM $1 GROUPBY I",
     r"GSUM on non-number Arr\(\[Float\(0.0\), Float\(0.0\)\]\)"),
    ("SELECT gmax(FC) FROM $1 WHERE ROWNR() > 2 GROUPBY B", "row 3 of column FC"),
    ("SELECT gntrue(FC) FROM $1 WHERE ROWNR() > 4 GROUPBY I", "row 5 of column FC"),
    ("SELECT gfirst(FC) FROM $1 WHERE ROWNR() > 3", "row 4 of column FC"),
])
def test_group_function_errors(tmp_path, query, message):
    t = make(str(tmp_path / "t"))
    with pytest.raises(RuntimeError, match=message):
        tables.taql(query, [t])


UPDATES = [
    # (assignment, column, NumPy new value from the values and the row numbers)
    ("X = X * 2 + ROWNR()", "X", lambda v, r: v["X"][r] * 2 + r),
    ("I = 5", "I", lambda v, r: np.full(len(r), 5, np.int32)),
    ("DATA = 3", "DATA", lambda v, r: np.full((len(r), 4, 3), 3, np.complex64)),
    ("FLAG = true", "FLAG", lambda v, r: np.ones((len(r), 4, 3), bool)),
    ("FA = FA", "FA", lambda v, r: v["FA"][r]),
    ("X = real(DATA[5]) + FA[-1]", "X",
     lambda v, r: v["DATA"][r].reshape(len(r), -1)[:, 5].real.astype(np.float64)
     + v["FA"][r, -1].astype(np.float64)),
    ("TS = TS", "TS", lambda v, r: v["TS"][r]),
    ("S = upper(S)", "S", lambda v, r: np.char.upper(v["S"][r])),
    # Longer strings do not fit their places: the manager is written anew.
    ("S = 'a string longer than any'", "S",
     lambda v, r: np.full(len(r), "a string longer than any")),
]
SELECTIONS = [
    ("", lambda v: np.ones(NROW, bool)),
    (" WHERE I % 2 == 0", lambda v: v["I"] % 2 == 0),
    (" WHERE ROWNR() > 200", lambda v: np.arange(NROW) > 200),
    (" WHERE ROWNR() == 17", lambda v: np.arange(NROW) == 17),
]


@pytest.mark.parametrize("assign,column,new", UPDATES, ids=[u[0] for u in UPDATES])
@pytest.mark.parametrize("where,mask", SELECTIONS, ids=["every", "half", "tail", "one"])
def test_update_in_ranges_matches_numpy(tmp_path, batches, assign, column, new, where, mask):
    path = str(tmp_path / "t")
    make(path).close()
    v = values()
    t = tables.table(path, readonly=False)
    tables.taql(f"UPDATE $1 SET {assign}{where}", [t])
    t.close()
    want = v[column].copy()
    rows = np.flatnonzero(mask(v))
    want = want.astype(object) if want.dtype.kind == "U" else want
    want[rows] = new(v, rows)
    t = tables.table(path)
    assert list(t.getcol(column)) == list(want) if column == "S" else \
        np.array_equal(t.getcol(column), want)
    for other in SCALARS_AND_ARRAYS:
        if other != column and other != "S":
            assert np.array_equal(t.getcol(other), v[other]), other
    t.close()
    assert litter(path) == []


# Cells copied from another fixed-shape column, of the same kind or converted
# (NumPy's astype as the oracle), into a column alone in its manager (laid
# into a file of its own) or sharing one (laid a run at a time), and a Bool
# scalar from an expression.
COPY_DESC = {
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "B": {"valueType": "boolean", "dataManagerType": "StandardStMan"},
    "FA": {"valueType": "float", "shape": [2], "ndim": 1, "option": 5,
           "dataManagerType": "StandardStMan"},
    "FB": {"valueType": "float", "shape": [2], "ndim": 1, "option": 5,
           "dataManagerType": "StandardStMan", "dataManagerGroup": "FB"},
    "FD": {"valueType": "double", "shape": [2], "ndim": 1, "option": 5,
           "dataManagerType": "StandardStMan", "dataManagerGroup": "FD"},
}
COPIES = [
    ("FB = FA", "FB", lambda v, r: v["FA"][r]),
    ("FD = FA", "FD", lambda v, r: v["FA"][r].astype(np.float64)),
    ("FA = FB", "FA", lambda v, r: v["FB"][r]),
    ("FA = FD", "FA", lambda v, r: v["FD"][r].astype(np.float32)),
    ("B = X > 0", "B", lambda v, r: v["X"][r] > 0),
]


@pytest.mark.parametrize("assign,column,new", COPIES, ids=[c[0] for c in COPIES])
@pytest.mark.parametrize("where", ["", " WHERE ROWNR() % 3 == 0", " WHERE ROWNR() == 17"],
                         ids=["every", "third", "one"])
def test_update_in_ranges_copies_cells_matching_numpy(tmp_path, batches, assign, column, new,
                                                      where):
    path = str(tmp_path / "t")
    r = np.arange(NROW)
    v = {
        "X": np.sin(r) * 100,
        "B": r % 3 == 0,
        "FA": np.stack([r * 1.5, -r * 0.25], axis=1).astype(np.float32),
        "FB": np.stack([-r * 2.0, r * 0.5], axis=1).astype(np.float32),
        "FD": np.stack([r * 0.1, -r / 3.0], axis=1),
    }
    t = tables.table(path, COPY_DESC, nrow=NROW)
    for name, col in v.items():
        t.putcol(name, col)
    tables.taql(f"UPDATE $1 SET {assign}{where}", [t])
    t.close()
    rows = r if where == "" else (r[r % 3 == 0] if "%" in where else np.array([17]))
    t = tables.table(path)
    for name in COPY_DESC:
        want = v[name].copy()
        if name == column:
            want[rows] = new(v, rows)
        got = t.getcol(name)
        assert got.dtype == want.dtype and np.array_equal(got, want), name
    t.close()
    assert litter(path) == []


def test_update_of_several_columns_reads_the_former_values(tmp_path, small_batches):
    path = str(tmp_path / "t")
    make(path).close()
    v = values()
    tables.taql(f"UPDATE {path} SET X = TIME, TIME = X, DATA = 0, I = I + 1 WHERE ROWNR() >= 5")
    t = tables.table(path)
    rows = np.arange(5, NROW)
    x, time_ = v["X"].copy(), v["TIME"].copy()
    x[rows], time_[rows] = v["TIME"][rows], v["X"][rows]
    data = v["DATA"].copy()
    data[rows] = 0
    assert np.array_equal(t.getcol("X"), x)
    assert np.array_equal(t.getcol("TIME"), time_)
    assert np.array_equal(t.getcol("DATA"), data)
    assert np.array_equal(t.getcol("I"), v["I"] + (np.arange(NROW) >= 5))


# --- Killed and stopped writers ----------------------------------------------

KILL_ROUNDS = max(8, int(os.environ.get("TESSARYL_KILL_ROUNDS", "300")) // 15)
BIG_ROWS = 3000


def statement_in_child(path, statement, limit=None):
    """Runs `statement` on the table at `path` in a forked child with small
    batches (and files limited to `limit` bytes); (pid, up, down)."""

    def body(up, down):
        tables._set_taql_batch_bytes(4096)
        t = tables.table(path, readonly=False)
        if limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        os.write(up, b"running\n")
        began = time.perf_counter()
        try:
            tables.taql(statement, [t])
            os.write(up, f"done {time.perf_counter() - began}\n".encode())
        except RuntimeError as e:
            os.write(up, f"failed {str(e)[:200]!r}\n".encode().replace(b"error", b"err"))
        os.read(down, 1)
        return 0

    return run_child(body)


def into_outcome(target, want):
    """'none' when nothing is at the target, 'new' when the whole result is."""
    if not os.path.exists(target):
        return "none"
    t = tables.table(target)
    assert t.nrows() == len(want["I"])
    for name in ["I", "DATA", "TS"]:
        assert np.array_equal(t.getcol(name), want[name]), name
    t.close()
    return "new"


def update_outcome(path, former, new):
    t = tables.table(path)
    got = {name: t.getcol(name) for name in ["X", "DATA"]}
    t.close()
    if all(np.array_equal(got[n], former[n]) for n in got):
        return "former"
    for n in got:
        assert np.array_equal(got[n], new[n]), n
    return "new"


def kill_statements(tmp_path, statement, outcome, seed):
    """Kills children running `statement` on fresh copies of one table at
    random moments of a window 1.5 times its own time; the outcomes."""
    source = str(tmp_path / "source")
    make(source, BIG_ROWS).close()
    rng = random.Random(seed)
    outcomes = {}
    window = None
    for round_ in range(KILL_ROUNDS + 1):
        path = str(tmp_path / f"t{round_}")
        shutil.copytree(source, path)
        pid, up, down = statement_in_child(path, statement(path))
        assert os.read(up, 8) == b"running\n"
        if window is None:
            report = os.read(up, 64).split()
            assert report[0] == b"done", report
            window = 1.5 * float(report[1])
            os.write(down, b"x")
        else:
            time.sleep(rng.uniform(0, window))
            os.kill(pid, signal.SIGKILL)
        reap(pid, up, down)
        got = outcome(path)
        assert round_ > 0 or got != "former" and got != "none"
        outcomes[got] = outcomes.get(got, 0) + 1
        shutil.rmtree(path)
        if os.path.exists(path + ".into"):
            shutil.rmtree(path + ".into")
    print(outcomes)
    return outcomes


def test_killed_select_into_leaves_no_table_or_the_whole_one(tmp_path):
    v = values(BIG_ROWS)
    keep = np.flatnonzero(v["I"] != 3)
    order = keep[descending_order(v["TIME"][keep])]
    want = {name: v[name][order] for name in ["I", "DATA", "TS"]}

    def statement(path):
        return f"SELECT * INTO '{path}.into' FROM $1 WHERE I != 3 ORDERBY TIME DESC"

    kill_statements(tmp_path, statement, lambda path: into_outcome(path + ".into", want), 54)


def test_killed_select_into_of_expressions_leaves_no_table_or_the_whole_one(tmp_path):
    # Expression columns are evaluated and written a batch at a time too.
    v = values(BIG_ROWS)
    keep = np.flatnonzero(v["I"] != 3)
    order = keep[descending_order(v["TIME"][keep])]
    want = {"I": v["I"][order], "DATA": v["DATA"][order], "TS": v["TS"][order],
            "N": np.count_nonzero(v["FLAG"][order], axis=(1, 2)), "X2": v["X"][order] * 2}

    def statement(path):
        return (f"SELECT I, DATA, TS, ntrue(FLAG) AS N, X * 2 AS X2 INTO '{path}.into' "
                "FROM $1 WHERE I != 3 ORDERBY TIME DESC")

    def outcome(path):
        got = into_outcome(path + ".into", want)
        if got == "new":
            t = tables.table(path + ".into")
            assert np.array_equal(t.getcol("N"), want["N"])
            assert np.array_equal(t.getcol("X2"), want["X2"])
            t.close()
        return got

    kill_statements(tmp_path, statement, outcome, 5454)


def test_killed_update_leaves_the_former_or_the_new_table(tmp_path):
    v = values(BIG_ROWS)
    former = {"X": v["X"], "DATA": v["DATA"]}
    rows = np.flatnonzero(v["I"] % 2 == 0)
    new = {"X": v["X"].copy(), "DATA": v["DATA"].copy()}
    new["X"][rows] = -1
    new["DATA"][rows] = 3

    def outcome(path):
        got = update_outcome(path, former, new)
        t = tables.table(path, readonly=False)   # the next writer gets on
        t.putcell("X", 0, 5.0)
        t.flush()
        t.close()
        assert litter(path) == []
        return got

    kill_statements(tmp_path, lambda path: "UPDATE $1 SET X = -1, DATA = 3 WHERE I % 2 == 0",
                    outcome, 4554)


def run_limited(path, statement, limit, check):
    pid, up, down = statement_in_child(path, statement, limit)
    assert os.read(up, 8) == b"running\n"
    first = os.read(up, 4096)
    failed = first.startswith(b"failed")
    if failed:
        check()
    os.write(down, b"x")
    os.close(down)
    rest = read_all(up)
    _, status = os.waitpid(pid, 0)
    assert status == 0 and "error" not in rest, (limit, first, rest)
    return failed


def test_full_disk_during_select_into_and_update(tmp_path):
    source = str(tmp_path / "source")
    make(source, BIG_ROWS).close()
    v = values(BIG_ROWS)
    total = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))
    limits = sorted({int(x) for x in np.geomspace(1, total * 3, 12)})
    failed = {"into": 0, "exprs": 0, "update": 0}
    for limit in limits:
        path = str(tmp_path / f"t{limit}")
        shutil.copytree(source, path)
        target = path + ".into"
        for what, columns in [("into", "*"), ("exprs", "ntrue(FLAG) AS N, X * 2 AS X2, DATA")]:
            if run_limited(path, f"SELECT {columns} INTO '{target}' FROM $1 WHERE I != 3", limit,
                           lambda: None):
                failed[what] += 1
                assert not os.path.exists(target), limit
                assert not [n for n in os.listdir(tmp_path) if n.startswith(".")], limit
            shutil.rmtree(target, ignore_errors=True)

        def former():
            t = tables.table(path)
            assert np.array_equal(t.getcol("DATA"), v["DATA"]), limit
            assert np.array_equal(t.getcol("X"), v["X"]), limit
            t.close()

        if run_limited(path, "UPDATE $1 SET X = -1, DATA = 3 WHERE I % 2 == 0", limit, former):
            failed["update"] += 1
            former()
        assert litter(path) == []
        shutil.rmtree(path)
        shutil.rmtree(target, ignore_errors=True)
    print(failed)
    # Both outcomes were met: statements stopped at many limits, and some fit.
    for what in failed:
        assert 1 <= failed[what] < len(limits), what


# UPDATE of strings to longer values, which their places in the StandardStMan
# they share with the scalars cannot take: each round writes that manager
# anew beside its files, all of it committed at the end.
LONGER = "UPDATE $1 SET S = 'a string longer than any' WHERE I % 2 == 0"


def longer_strings_outcome(path, v):
    former = list(v["S"])
    new = ["a string longer than any" if i % 2 == 0 else s for s, i in zip(v["S"], v["I"])]
    t = tables.table(path)
    got = list(t.getcol("S"))
    for name in ("I", "X", "TIME", "DATA"):
        assert np.array_equal(t.getcol(name), v[name]), name
    t.close()
    if got == former:
        return "former"
    assert got == new
    return "new"


def test_killed_update_of_strings_to_longer_values_leaves_the_former_or_the_new_table(tmp_path):
    v = values(BIG_ROWS)

    def outcome(path):
        got = longer_strings_outcome(path, v)
        t = tables.table(path, readonly=False)   # the next writer gets on
        t.putcell("S", 0, "next writer")
        t.flush()
        t.close()
        assert litter(path) == []
        return got

    outcomes = kill_statements(tmp_path, lambda path: LONGER, outcome, 4556)
    assert sum(outcomes.values()) > 0


def test_full_disk_during_update_of_strings_to_longer_values(tmp_path):
    source = str(tmp_path / "source")
    make(source, BIG_ROWS).close()
    v = values(BIG_ROWS)
    total = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))
    limits = sorted({int(x) for x in np.geomspace(1, total * 3, 12)})
    failed = 0
    for limit in limits:
        path = str(tmp_path / f"t{limit}")
        shutil.copytree(source, path)

        def former(path=path, limit=limit):
            assert longer_strings_outcome(path, v) == "former", limit

        if run_limited(path, LONGER, limit, former):
            failed += 1
            former()
        else:
            assert longer_strings_outcome(path, v) == "new", limit
        assert litter(path) == []
        shutil.rmtree(path)
    assert 1 <= failed < len(limits)
