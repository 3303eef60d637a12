"""Cells of array columns without a fixed shape that were never written hold
no array: every read of one raises, and writes keep them undefined."""

import re

import numpy as np
import pytest

from tessaryl import tables
from corpus import copy_corpus
from values import handle_as

# Rows 0 and 2 of V (int, NDIM 1) and W (double, NDIM 2) are never written.
WRITTEN_V = np.array([4, 5, 6], np.int32)
WRITTEN_W = np.arange(6.0).reshape(2, 3)


def make_ssm(tmp_path, how):
    """Three rows of a StandardStMan table of this module: V and W written
    in row 1 only; X, a scalar column, in every row. `how`: memory (cells
    still buffered), flushed, reopened (writable) or readonly."""
    path = str(tmp_path / "ssm")
    t = tables.table(path, {"V": {"valueType": "int", "ndim": 1},
                            "W": {"valueType": "double", "ndim": 2},
                            "X": {"valueType": "int"}}, nrow=3)
    t.putcell("V", 1, WRITTEN_V)
    t.putcell("W", 1, WRITTEN_W)
    t.putcol("X", np.array([1, 2, 3], np.int32))
    return handle_as(t, how)


def make_grown(tmp_path, how):
    """A table whose V cells are all written, flushed, then grown by two
    rows that are never written (rows 3 and 4)."""
    path = str(tmp_path / "grown")
    t = tables.table(path, {"V": {"valueType": "int", "ndim": 1}}, nrow=3)
    t.putvarcol("V", {"r1": np.arange(2, dtype=np.int32), "r2": np.arange(3, dtype=np.int32),
                      "r3": np.arange(1, dtype=np.int32)})
    t.flush()
    t.addrows(2)
    return handle_as(t, how)


# (storage, how it is opened) -> (table, column, an undefined row, its ndim,
# the column's first undefined row)
def open_case(tmp_path, case):
    kind, how = case.split("-")
    if kind == "ssm":
        return make_ssm(tmp_path, how), "W", 2, 2, 0
    if kind == "grown":
        return make_grown(tmp_path, how), "V", 4, 1, 3
    # FLAG_CATEGORY (Bool, NDIM 3) of this MeasurementSet lives in a
    # TiledShapeStMan without hypercubes: no row holds a cell.
    t = tables.table(copy_corpus(tmp_path, "vla_tdem0003.ms"), readonly=how == "readonly")
    return t, "FLAG_CATEGORY", 5, 3, 0


CASES = ["ssm-memory", "ssm-flushed", "ssm-reopened", "ssm-readonly", "tiled-readonly",
         "tiled-writable", "grown-memory", "grown-reopened", "grown-readonly"]


def getcolnp(t, col, row, nd):
    buf = np.zeros((1,) + (1,) * nd)
    t.getcolnp(col, buf, row, 1)


def getcolslicenp(t, col, row, nd):
    buf = np.zeros((1,) + (1,) * nd)
    t.getcolslicenp(col, buf, [0] * nd, [0] * nd, startrow=row, nrow=1)


READS = {
    "getcell": lambda t, col, row, nd: t.getcell(col, row),
    "getcellslice": lambda t, col, row, nd: t.getcellslice(col, row, [0] * nd, [0] * nd),
    "getcellslice_whole": lambda t, col, row, nd: t.getcellslice(col, row, [], []),
    "getcol": lambda t, col, row, nd: t.getcol(col, row, 1),
    "getcol_from": lambda t, col, row, nd: t.getcol(col, row),
    "getcolslice": lambda t, col, row, nd: t.getcolslice(col, [0] * nd, [0] * nd,
                                                          startrow=row, nrow=1),
    "getcolslice_whole": lambda t, col, row, nd: t.getcolslice(col, [-1], [-1],
                                                                startrow=row, nrow=1),
    "getcolnp": getcolnp,
    "getcolslicenp": getcolslicenp,
    "getvarcol": lambda t, col, row, nd: t.getvarcol(col, row, 1),
    "item": lambda t, col, row, nd: t[row],
    "taql_function": lambda t, col, row, nd: tables.taql(
        f"SELECT nelements({col}) AS N FROM $1 WHERE ROWID() == {row}", [t]),
    "taql_reduction": lambda t, col, row, nd: tables.taql(
        f"SELECT ntrue({col}) AS N FROM $1 WHERE ROWID() >= {row}", [t]),
}
# Reads of every row: the first undefined one is named.
WHOLE_READS = {
    "getcol_all": lambda t, col, nd: t.getcol(col),
    "getvarcol_all": lambda t, col, nd: t.getvarcol(col),
    "taql_orderby": lambda t, col, nd: tables.taql(
        f"SELECT ROWID() AS R FROM $1 ORDERBY {col}", [t]),
    "taql_group": lambda t, col, nd: tables.taql(f"SELECT gaggr({col}) AS G FROM $1 GROUPBY 1",
                                                 [t]),
}


@pytest.mark.parametrize("route", sorted(READS) + sorted(WHOLE_READS))
@pytest.mark.parametrize("case", CASES)
def test_every_read_of_an_undefined_cell_raises(tmp_path, case, route):
    t, col, row, nd, first = open_case(tmp_path, case)
    if route in WHOLE_READS:
        with pytest.raises(RuntimeError,
                           match=re.escape(f"row {first} of column {col} holds no array")):
            WHOLE_READS[route](t, col, nd)
        return
    # table[row] reads the columns in order: the first undefined cell names
    # its column.
    name = r"\S+" if route == "item" else re.escape(col)
    with pytest.raises(RuntimeError, match=f"row {row} of column {name} holds no array"):
        READS[route](t, col, row, nd)


def assert_undefined(t, col, row):
    with pytest.raises(RuntimeError, match=re.escape(f"row {row} of column {col} holds no array")):
        t.getcell(col, row)


@pytest.mark.parametrize("how", ["memory", "flushed", "readonly"])
def test_defined_cells_beside_undefined_ones_read_as_written(tmp_path, how):
    t = make_ssm(tmp_path, how)
    np.testing.assert_array_equal(t.getcell("V", 1), WRITTEN_V)
    np.testing.assert_array_equal(t.getcol("W", 1, 1), WRITTEN_W[None])
    np.testing.assert_array_equal(t.getcellslice("W", 1, [1, 0], [1, 2]), WRITTEN_W[1:2, :])
    assert list(t.getvarcol("V", 1, 1)) == ["r1"]
    assert t[1]["X"] == 2
    # The first undefined row of the range is the one named.
    with pytest.raises(RuntimeError, match=re.escape("row 0 of column V holds no array")):
        t.getcol("V")
    with pytest.raises(RuntimeError, match=re.escape("row 2 of column V holds no array")):
        t.getvarcol("V", 1)
    assert list(tables.taql("SELECT nelements(V) AS N FROM $1 WHERE ROWID() == 1",
                            [t]).getcol("N")) == [3]
    # A condition that cannot be evaluated leaves its row out, as any failing
    # WHERE does: no value is made up for the rows without an array.
    assert list(tables.taql("SELECT ROWID() AS R FROM $1 WHERE nelements(V) >= 0",
                            [t]).getcol("R")) == [1]


@pytest.mark.parametrize("how", ["memory", "readonly"])
def test_written_cells_without_elements_are_not_undefined(tmp_path, how):
    path = str(tmp_path / "t")
    t = tables.table(path, {"V": {"valueType": "int", "ndim": 1},
                            "W": {"valueType": "double", "ndim": 2}}, nrow=2)
    t.putvarcol("V", {"r1": np.zeros(0, np.int32), "r2": np.zeros(0, np.int32)})
    t.putcell("W", 0, np.zeros((0, 3)))
    if how == "readonly":
        t.close()
        t = tables.table(path)
    assert t.getcell("V", 0).shape == (0,) and t.getcell("V", 0).dtype == np.int32
    assert t.getcol("V").shape == (2, 0)
    assert t.getcell("W", 0).shape == (0, 3)
    assert [c.shape for c in t.getvarcol("V").values()] == [(0,), (0,)]
    assert_undefined(t, "W", 1)


def test_copying_statements_keep_undefined_cells(tmp_path):
    t = make_ssm(tmp_path, "flushed")
    # SELECT of the columns themselves copies cells without reading values.
    for sel in (tables.taql("SELECT * FROM $1", [t]), tables.taql("SELECT V, W FROM $1", [t])):
        np.testing.assert_array_equal(sel.getcell("V", 1), WRITTEN_V)
        np.testing.assert_array_equal(sel.getcell("W", 1), WRITTEN_W)
        for row in (0, 2):
            assert_undefined(sel, "V", row)
            assert_undefined(sel, "W", row)
    # INSERT ... SELECT adds the cells as they are; UPDATE of another column
    # leaves them alone.
    tables.taql("INSERT INTO $1 SELECT * FROM $1", [t])
    tables.taql("UPDATE $1 SET X = X + 10", [t])
    t.close()
    t = tables.table(str(tmp_path / "ssm"))
    assert list(t.getcol("X")) == [11, 12, 13, 11, 12, 13]
    for row in (0, 2, 3, 5):
        assert_undefined(t, "V", row)
    np.testing.assert_array_equal(t.getcell("V", 4), WRITTEN_V)


def test_slice_write_into_an_undefined_cell_raises_and_stores_nothing(tmp_path):
    t = make_ssm(tmp_path, "flushed")
    with pytest.raises(RuntimeError, match=re.escape("row 2 of column W holds no array")):
        t.putcolslice("W", np.ones((2, 1, 1)), [0, 0], [0, 0], startrow=1)
    np.testing.assert_array_equal(t.getcell("W", 1), WRITTEN_W)
    assert_undefined(t, "W", 2)


# --- Undefined cells through writes -------------------------------------------------

def edit(t, how, other):
    """Applies the edit `how` and tells where a row moves (None: removed)."""
    if how == "flush":
        return lambda r: r
    if how == "rewrite":
        if other is not None:
            t.putcol(other, t.getcol(other) + 1)
        return lambda r: r
    if how == "addrows":
        t.addrows(2)
        return lambda r: r
    t.removerows([0])
    return lambda r: r - 1 if r > 0 else None


@pytest.mark.parametrize("how", ["flush", "rewrite", "addrows", "removerows"])
@pytest.mark.parametrize("kind", ["ssm", "grown", "tiled"])
def test_undefined_cells_stay_undefined_through_writes(tmp_path, kind, how):
    if kind == "ssm":
        t = make_ssm(tmp_path, "flushed")
        col, undefined, defined, other = "V", [0, 2], {1: WRITTEN_V}, "X"
    elif kind == "grown":
        t = make_grown(tmp_path, "memory")
        col, undefined, defined, other = "V", [3, 4], {2: np.zeros(1, np.int32)}, None
    else:
        t = tables.table(copy_corpus(tmp_path, "vla_tdem0003.ms"), readonly=False)
        col, undefined, defined, other = "FLAG_CATEGORY", [1, 5, 1359], {}, "TIME"
    path = t.name()
    if how == "rewrite" and other is None:
        t.putvarcol("V", {"r1": np.arange(5, dtype=np.int32)})
        defined[0] = np.arange(5, dtype=np.int32)
    nrow = t.nrows()
    moved = edit(t, how, other)
    t.flush()
    t.close()
    for readonly in (True, False):
        r = tables.table(path, readonly=readonly)
        for row in undefined:
            if moved(row) is not None:
                assert_undefined(r, col, moved(row))
        for row, cell in defined.items():
            if moved(row) is not None:
                np.testing.assert_array_equal(r.getcell(col, moved(row)), cell)
        if how == "addrows":
            assert r.nrows() == nrow + 2
            assert_undefined(r, col, nrow)
            assert_undefined(r, col, nrow + 1)
        r.close()


# --- putvarcol values with their row axis ------------------------------------------

@pytest.mark.parametrize("reopen", [False, True])
def test_putvarcol_takes_values_with_a_row_axis(tmp_path, reopen):
    path = str(tmp_path / "t")
    t = tables.table(path, {"F": {"valueType": "double", "ndim": 1},
                            "D": {"valueType": "complex", "ndim": 2},
                            "S": {"valueType": "string", "ndim": 1},
                            "N": {"valueType": "int"}}, nrow=3)
    freqs = [np.linspace(1e9, 2e9, n) for n in (8, 4, 16)]
    data = [np.arange(n * 4).reshape(n, 4) * (1 + 1j) for n in (6, 2, 1)]
    t.putvarcol("F", {f"r{k}": f[None, :] for k, f in enumerate(freqs)})
    t.putvarcol("D", {f"r{k}": d[None] for k, d in enumerate(data)})
    # A value of the column's own ndim is the cell as it is, even with a
    # first axis of length 1.
    t.putvarcol("D", {"r2": data[2]}, 2)
    t.putvarcol("S", {"r0": np.array([["a", "bc"]]), "r1": np.array(["x"])})
    if reopen:
        t.close()
        t = tables.table(path)
    for k in range(3):
        np.testing.assert_array_equal(t.getcell("F", k), freqs[k])
        np.testing.assert_array_equal(t.getcell("D", k), data[k].astype(np.complex64))
        assert t.getcell("D", k).shape == data[k].shape
    assert t.getcell("S", 0) == ["a", "bc"] and t.getcell("S", 1) == ["x"]


@pytest.mark.parametrize("value", [np.ones((2, 8)), np.ones((1, 1, 8))],
                         ids=["row_axis_of_two", "two_more_axes"])
def test_putvarcol_refuses_other_extra_axes(tmp_path, value):
    t = tables.table(str(tmp_path / "t"), {"F": {"valueType": "double", "ndim": 1}}, nrow=1)
    shape = ", ".join(str(e) for e in value.shape)
    with pytest.raises(ValueError, match=re.escape(f"cell shape [{shape}] does not match "
                                                   "column F ndim 1")):
        t.putvarcol("F", {"r1": value})


def test_putvarcol_keeps_values_whole_in_columns_without_ndim(tmp_path):
    t = tables.table(str(tmp_path / "t"), {"A": {"valueType": "double", "ndim": 0}}, nrow=1)
    t.putvarcol("A", {"r1": np.ones((1, 3))})
    assert t.getcell("A", 0).shape == (1, 3)
