"""Selections written from their rows read the listed rows through the raw
fill: runs of consecutive rows as stretches, rows scattered over a short span
as that span a window at a time, rows listed last first reversed. Each list
shape gives the rows NumPy's fancy indexing gives, for every storage family,
for columns without a fixed shape (whose unlisted rows may hold cells of
other shapes), for columns without cells, and for big-endian corpus
tables."""

import numpy as np
import pytest

from tessaryl import tables

from corpus import copy_corpus
from test_taql_batches import descending_order
from test_taql_row_results import big_endian_subtables

NROW = 2000

# Row lists as TaQL gives them, with their NumPy order: ascending with gaps
# (span route), sparse (one stretch a row), consecutive rows last first,
# a permutation, and runs going backwards (a sort by descending time),
# short ones (read as their span) and long ones (read as runs).
ORDERS = {
    "every_other": ("ROWNR() % 2 == 0", lambda w: np.arange(NROW)[::2]),
    "every_64th": ("ROWNR() % 64 == 3", lambda w: np.arange(NROW)[3::64]),
    "reversed": ("ROWNR() >= 0 ORDERBY ROWNR() DESC", lambda w: np.arange(NROW)[::-1]),
    "permuted": ("ROWNR() >= 0 ORDERBY R", lambda w: np.argsort(w["R"], kind="stable")),
    "long_runs_backwards": ("ROWNR() >= 0 ORDERBY -floor(ROWNR() / 100)",
                            lambda w: np.argsort(-(np.arange(NROW) // 100), kind="stable")),
    "runs_backwards": ("ROWNR() % 5 != 1 ORDERBY TIME DESC",
                       lambda w: [r for r in descending_order(w["TIME"]) if r % 5 != 1]),
}


def fixed_columns():
    """name: (description, dtype, cell shape), one of each storage family
    and element kind the fill serves or leaves to cells."""
    def tiled(vt, shape, group):
        return {"valueType": vt, "shape": list(shape), "ndim": len(shape), "option": 5,
                "dataManagerType": "TiledShapeStMan", "dataManagerGroup": group}
    return {
        "I": ({"valueType": "int", "dataManagerType": "StandardStMan"}, np.int32, ()),
        "B": ({"valueType": "boolean", "dataManagerType": "StandardStMan"}, bool, ()),
        "S": ({"valueType": "string", "dataManagerType": "StandardStMan"}, str, ()),
        "DC": ({"valueType": "dcomplex", "dataManagerType": "StandardStMan"}, np.complex128, ()),
        "II": ({"valueType": "int", "dataManagerType": "IncrementalStMan"}, np.int32, ()),
        "IB": ({"valueType": "boolean", "dataManagerType": "IncrementalStMan"}, bool, ()),
        "IND": ({"valueType": "complex", "shape": [2, 3], "ndim": 2, "option": 4,
                 "dataManagerType": "StandardStMan"}, np.complex64, (2, 3)),
        "DIR": ({"valueType": "short", "shape": [5], "ndim": 1, "option": 5,
                 "dataManagerType": "StandardStMan"}, np.int16, (5,)),
        "SA": ({"valueType": "string", "shape": [2], "ndim": 1, "option": 5,
                "dataManagerType": "StandardStMan"}, str, (2,)),
        "DATA": (tiled("complex", (16, 4), "TD"), np.complex64, (16, 4)),
        "FLAG": (tiled("boolean", (16, 4), "TF"), bool, (16, 4)),
        "TC": ({"valueType": "float", "shape": [4], "ndim": 1, "option": 5,
                "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"},
               np.float32, (4,)),
    }


def values(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    size = (NROW,) + shape
    if dtype is str:
        return rng.integers(0, 10**6, size).astype(str)
    if dtype is bool:
        return rng.random(size) < 0.3
    if np.issubdtype(dtype, np.complexfloating):
        return (rng.standard_normal(size) + 1j * rng.standard_normal(size)).astype(dtype)
    if np.issubdtype(dtype, np.integer):
        return rng.integers(-1000, 1000, size).astype(dtype)
    return rng.standard_normal(size).astype(dtype)


@pytest.fixture(scope="module")
def fixed_table(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("listed") / "t")
    cols = fixed_columns()
    desc = {name: c[0] for name, c in cols.items()}
    for name in ("TIME", "R"):
        desc[name] = {"valueType": "double", "dataManagerType": "StandardStMan"}
    t = tables.table(path, desc, nrow=NROW)
    want = {}
    for seed, (name, (_, dtype, shape)) in enumerate(cols.items()):
        want[name] = values(dtype, shape, seed)
        t.putcol(name, want[name])
    # Ties of 25 rows, times descending with the rows (runs of a sort).
    want["TIME"] = np.arange(NROW) // 25 * 10.0
    want["R"] = np.random.default_rng(99).permutation(NROW).astype(np.float64)
    for name in ("TIME", "R"):
        t.putcol(name, want[name])
    t.flush()
    t.close()
    return path, want


def assert_rows(t, want, order, names):
    assert t.nrows() == len(order)
    for name in names:
        w = want[name][order]
        got = t.getcol(name)
        if w.dtype.kind == "U":
            if isinstance(got, dict):   # arrays of texts: flat, with their shape
                got = np.array(got["array"]).reshape(got["shape"])
            assert np.array_equal(np.asarray(got), w), name
        else:
            assert got.dtype == w.dtype and np.array_equal(got, w), name


@pytest.mark.parametrize("batch", [4096, 32 << 20])
@pytest.mark.parametrize("order", sorted(ORDERS))
def test_listed_rows_match_fancy_indexing(tmp_path, fixed_table, order, batch):
    path, want = fixed_table
    where, order_of = ORDERS[order]
    rows = np.asarray(order_of(want))
    before = tables._set_taql_batch_bytes(batch)
    try:
        t = tables.table(path)
        # Read as the result (written to its scratch table), and copied deep
        # straight from the source.
        assert_rows(t.query(where), want, rows, list(want))
        target = str(tmp_path / "copy")
        t.query(where).copy(target, deep=True)
        assert_rows(tables.table(target), want, rows, list(want))
    finally:
        tables._set_taql_batch_bytes(before)


def test_many_windows_of_a_span(tmp_path):
    """Large cells: a batch's span is read in several windows, rows listed
    last first in several pieces."""
    n = 12000
    path = str(tmp_path / "t")
    desc = {"DATA": {"valueType": "complex", "shape": [256, 4], "ndim": 2, "option": 5,
                     "dataManagerType": "TiledShapeStMan"},
            "R": {"valueType": "double", "dataManagerType": "StandardStMan"}}
    t = tables.table(path, desc, nrow=n)
    data = (np.arange(n * 1024, dtype=np.float32) % 9973).reshape(n, 256, 4).astype(np.complex64)
    data.imag = 1
    r = np.random.default_rng(5).permutation(n).astype(np.float64)
    t.putcol("DATA", data)
    t.putcol("R", r)
    t.flush()
    kept = np.flatnonzero(np.arange(n) % 3 != 0)
    for where, rows in [("ROWNR() % 3 != 0", kept),
                        ("ROWNR() % 3 != 0 ORDERBY ROWNR() DESC", kept[::-1]),
                        ("ROWNR() >= 0 ORDERBY R", np.argsort(r, kind="stable"))]:
        target = str(tmp_path / "copy")
        t.query(where).copy(target, deep=True)
        c = tables.table(target)
        assert np.array_equal(c.getcol("DATA"), data[rows]), where
        c.close()
        tables.tabledelete(target)


def test_columns_without_a_fixed_shape(tmp_path):
    """Listed rows of one shape among unlisted rows of another: the span
    route stops at those, and the listed rows are read as their runs. A
    column none of whose listed cells holds an array (unlisted ones may)
    gives a column without cells."""
    path = str(tmp_path / "t")
    desc = {"V": {"valueType": "double", "ndim": 2, "dataManagerType": "StandardStMan"},
            "VT": {"valueType": "complex", "ndim": 2, "dataManagerType": "TiledShapeStMan"},
            "U": {"valueType": "int", "ndim": 1, "dataManagerType": "StandardStMan"},
            "UW": {"valueType": "int", "ndim": 1, "dataManagerType": "StandardStMan"},
            "R": {"valueType": "double", "dataManagerType": "StandardStMan"}}
    n = 400
    t = tables.table(path, desc, nrow=n)
    cells = {}
    for row in range(n):
        shape = (2, 3) if row % 2 == 0 else (1, 5)
        v = np.arange(6 if row % 2 == 0 else 5, dtype=np.float64).reshape(shape) + row
        t.putcell("V", row, v)
        t.putcell("VT", row, (v * 1j).astype(np.complex64))
        if row % 2 == 1:
            t.putcell("UW", row, np.arange(3, dtype=np.int32) + row)
        cells[row] = v
    r = np.random.default_rng(7).permutation(n).astype(np.float64)
    t.putcol("R", r)
    t.flush()
    even = np.arange(0, n, 2)
    for where, rows in [("ROWNR() % 2 == 0", even),
                        ("ROWNR() % 2 == 0 ORDERBY R", even[np.argsort(r[even], kind="stable")]),
                        ("ROWNR() % 2 == 0 ORDERBY ROWNR() DESC", even[::-1])]:
        target = str(tmp_path / "copy")
        t.query(where).copy(target, deep=True)
        c = tables.table(target)
        want = np.stack([cells[k] for k in rows])
        assert np.array_equal(c.getcol("V"), want), where
        assert np.array_equal(c.getcol("VT"), (want * 1j).astype(np.complex64)), where
        for k in (0, len(rows) - 1):
            for name in ("U", "UW"):
                with pytest.raises(RuntimeError, match="holds no array"):
                    c.getcell(name, k)
        c.close()
        tables.tabledelete(target)
    # Every row, of two shapes: the cells are read one by one.
    out = t.query("ROWNR() >= 0 ORDERBY ROWNR() DESC")
    for k, row in enumerate(range(n - 1, -1, -1)):
        if k % 37 == 0:
            assert np.array_equal(out.getcell("V", k), cells[row])
        if row % 2 == 1 and k % 37 == 0:
            assert np.array_equal(out.getcell("UW", k), np.arange(3) + row)


@pytest.mark.parametrize("name", big_endian_subtables())
def test_big_endian_listed_rows(tmp_path, name):
    t = tables.table(copy_corpus(tmp_path, name))
    n = t.nrows()
    rows = np.r_[np.arange(0, n, 2), np.arange(1, n, 2)[::-1]]
    # Even rows ascending, then odd rows descending: runs, a span, a reversal.
    out = t.query("ROWNR() >= 0 ORDERBY ROWNR() % 2, ROWNR() * (1 - 2 * (ROWNR() % 2))")
    target = str(tmp_path / "c")
    out.copy(target, deep=True)
    c = tables.table(target)
    assert c.nrows() == n
    for col in t.colnames():
        try:
            src = t.getcol(col)
        except RuntimeError:
            continue   # columns without cells
        if isinstance(src, np.ndarray):
            assert np.array_equal(c.getcol(col), src[rows]), col
        else:
            for k, r in enumerate(rows):
                a, b = c.getcell(col, k), t.getcell(col, int(r))
                assert (np.array_equal(a, b) if isinstance(b, np.ndarray) else a == b), col
