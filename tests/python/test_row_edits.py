"""Adding and removing rows: addrows and removerows on tables of each
storage-manager family, read back before a flush and after reopening."""

import os
import re

import numpy as np
import pytest

import tessaryl
from corpus import copy_corpus, copy_image_corpus, needs_corpus
from values import is_undefined


NROW = 5
CELL = (3, 2)
OPTION_FIXED = 4

FAMILIES = {
    "StandardStMan": {
        "N": {"valueType": "int", "dataManagerType": "StandardStMan"},
        "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
        "A": {"valueType": "double", "shape": list(CELL), "ndim": len(CELL),
              "option": OPTION_FIXED, "dataManagerType": "StandardStMan"},
    },
    "IncrementalStMan": {
        "N": {"valueType": "int", "dataManagerType": "IncrementalStMan",
              "dataManagerGroup": "ISM"},
        "D": {"valueType": "double", "dataManagerType": "IncrementalStMan",
              "dataManagerGroup": "ISM"},
    },
    "TiledColumnStMan": {
        "A": {"valueType": "double", "shape": list(CELL), "ndim": len(CELL),
              "option": OPTION_FIXED, "dataManagerType": "TiledColumnStMan",
              "dataManagerGroup": "TA"},
        "B": {"valueType": "int", "shape": list(CELL), "ndim": len(CELL),
              "option": OPTION_FIXED, "dataManagerType": "TiledColumnStMan",
              "dataManagerGroup": "TB"},
    },
}


def distinct_values(name, desc, nrow):
    """Values of column `name` that differ in every row (and from the default)."""
    k = np.arange(1, nrow + 1)
    if desc["valueType"] == "string":
        return [f"{name}{i}" for i in k]
    dtype = np.dtype(tessaryl.numpy_dtype(desc["valueType"]))
    if "shape" in desc:
        per_cell = int(np.prod(CELL))
        return (np.arange(per_cell, per_cell * (nrow + 1)).reshape((nrow,) + CELL) * 3 + 1
                ).astype(dtype)
    return (k * 11 - 40).astype(dtype)


def default_value(desc):
    if desc["valueType"] == "string":
        return ""
    if "shape" in desc:
        return np.zeros(CELL)
    return 0


def open_rw(path):
    return tessaryl.tables.table(str(path), readonly=False)


def open_ro(path):
    return tessaryl.tables.table(str(path), readonly=True)


@pytest.fixture(params=list(FAMILIES))
def family(request, tmp_path):
    """(path, columns, values per column) of a flushed table of NROW rows."""
    columns = FAMILIES[request.param]
    path = tmp_path / "t"
    t = tessaryl.tables.table(str(path), columns, nrow=NROW)
    values = {}
    for name, desc in columns.items():
        values[name] = distinct_values(name, desc, NROW)
        t.putcol(name, values[name])
    t.close()
    return path, columns, values


def expected_rows(values, keep):
    """The rows `keep` (old numbering) of each column, in order."""
    out = {}
    for name, v in values.items():
        out[name] = [v[i] for i in keep]
    return out


def assert_rows(t, rows):
    for name, cells in rows.items():
        assert t.nrows() == len(cells)
        for row, cell in enumerate(cells):
            got = t.getcell(name, row)
            if isinstance(cell, str):
                assert got == cell
            else:
                np.testing.assert_array_equal(got, cell)


def test_removerows_renumbers_and_reaches_disk(family):
    path, _, values = family
    t = open_rw(path)
    t.removerows([3, 1, 3])
    expected = expected_rows(values, [0, 2, 4])
    assert t.nrows() == 3
    assert_rows(t, expected)
    t.flush()
    t.close()
    assert_rows(open_ro(path), expected)


def test_removerows_of_cells_written_since_the_last_flush(family):
    path, columns, values = family
    t = open_rw(path)
    name = next(iter(columns))
    fresh = distinct_values(name, columns[name], NROW + 3)[3:]
    t.putcol(name, fresh)
    values = dict(values, **{name: fresh})
    t.removerows([0])
    t.removerows((2, 3))
    expected = expected_rows(values, [1, 2])
    assert_rows(t, expected)
    t.close()
    assert_rows(open_ro(path), expected)


def test_addrows_gives_default_rows_that_reach_disk(family):
    path, columns, values = family
    t = open_rw(path)
    t.addrows(2)
    assert t.nrows() == NROW + 2
    expected = {name: list(values[name]) + [default_value(columns[name])] * 2
                for name in columns}
    assert_rows(t, expected)
    name = next(iter(columns))
    last = distinct_values(name, columns[name], NROW + 7)[-1]
    t.putcell(name, NROW + 1, last)
    expected[name][NROW + 1] = last
    t.close()
    assert_rows(open_ro(path), expected)


def test_addrows_then_removerows_keeps_the_added_rows(family):
    path, columns, values = family
    t = open_rw(path)
    t.addrows(2)
    t.removerows([0])
    assert t.nrows() == NROW + 1
    expected = {name: list(values[name][1:]) + [default_value(columns[name])] * 2
                for name in columns}
    assert_rows(t, expected)
    t.close()
    assert_rows(open_ro(path), expected)


def test_removing_every_row(family):
    path, _, _ = family
    t = open_rw(path)
    t.removerows(range(NROW))
    assert t.nrows() == 0
    t.close()
    assert open_ro(path).nrows() == 0


@pytest.mark.parametrize("rownrs", [
    pytest.param(lambda: (r for r in [4, 0]), id="generator"),
    pytest.param(lambda: {0, 4}, id="set"),
    pytest.param(lambda: np.array([4, 0, 4]), id="numpy"),
    pytest.param(lambda: iter([0, 4]), id="iterator"),
    pytest.param(lambda: [np.int64(0), 4], id="numpy-scalar-items"),
])
def test_any_iterable_of_row_numbers(family, rownrs):
    path, _, values = family
    t = open_rw(path)
    t.removerows(rownrs())
    expected = expected_rows(values, [1, 2, 3])
    assert_rows(t, expected)
    t.close()
    assert_rows(open_ro(path), expected)


def test_a_second_handle_sees_the_change_at_once(family):
    path, _, values = family
    t = open_rw(path)
    other = open_rw(path)
    t.removerows([2])
    assert other.nrows() == NROW - 1
    other.addrows(1)
    assert t.nrows() == NROW


def broken_generator():
    yield 1
    raise RuntimeError("broken")


@pytest.mark.parametrize("rownrs", [
    pytest.param(lambda: [-1], id="negative"),
    pytest.param(lambda: [1.0], id="float"),
    pytest.param(lambda: ["1"], id="str-item"),
    pytest.param(lambda: "12", id="str"),
    pytest.param(lambda: 3, id="not-iterable"),
    pytest.param(lambda: (r for r in [0, -2]), id="generator-negative"),
    pytest.param(broken_generator, id="failing-iteration"),
])
def test_rownrs_must_be_integers(family, rownrs):
    path, _, values = family
    t = open_rw(path)
    with pytest.raises(TypeError, match=re.escape("rownrs must be a sequence of integers")):
        t.removerows(rownrs())
    assert_rows(t, expected_rows(values, range(NROW)))


def test_a_row_out_of_range_changes_nothing(family):
    path, _, values = family
    t = open_rw(path)
    message = f"row {NROW} is out of range (table has {NROW} rows)"
    with pytest.raises(ValueError, match=re.escape(message)):
        t.removerows([0, NROW, NROW + 1])
    assert_rows(t, expected_rows(values, range(NROW)))
    t.close()
    assert_rows(open_ro(path), expected_rows(values, range(NROW)))


def test_first_offending_row_in_list_order_is_named(family):
    path, _, _ = family
    t = open_rw(path)
    message = f"row {NROW + 7} is out of range (table has {NROW} rows)"
    with pytest.raises(ValueError, match=re.escape(message)):
        t.removerows([NROW + 7, NROW])


def test_empty_list_and_zero_rows_change_nothing(family):
    path, _, values = family
    t = open_rw(path)
    t.removerows([])
    t.addrows(0)
    assert_rows(t, expected_rows(values, range(NROW)))
    t.close()
    assert_rows(open_ro(path), expected_rows(values, range(NROW)))


def test_read_only_handle_refuses(family):
    path, _, _ = family
    t = open_ro(path)
    with pytest.raises(ValueError, match=re.escape("table is not writable")):
        t.addrows(1)
    with pytest.raises(ValueError, match=re.escape("table is not writable")):
        t.removerows([0])
    assert t.nrows() == NROW


@pytest.mark.parametrize("n", [-1, 1.5, "2"])
def test_addrows_takes_a_non_negative_int(family, n):
    path, _, _ = family
    t = open_rw(path)
    with pytest.raises(TypeError):
        t.addrows(n)
    assert t.nrows() == NROW


def test_addrows_past_the_largest_row_count_changes_nothing(family):
    path, _, _ = family
    t = open_rw(path)
    with pytest.raises(OverflowError):
        t.addrows(2**64 - 1)
    assert t.nrows() == NROW


def test_text_signatures(family):
    path, _, _ = family
    cls = type(open_ro(path))
    assert cls.addrows.__text_signature__ == "(self, n)"
    assert cls.removerows.__text_signature__ == "(self, rownrs)"


def test_rows_added_after_a_removal_read_as_defaults(tmp_path):
    path = str(tmp_path / "after")
    t = tessaryl.tables.table(path, {"A": {"valueType": "int"}}, nrow=5)
    t.putcol("A", np.arange(1, 6, dtype=np.int32))
    t.flush()
    t.removerows([1])
    t.addrows(2)
    # The new rows lie where stored rows 5 and 6 would be: they are new.
    assert list(t.getcol("A")) == [1, 3, 4, 5, 0, 0]
    assert t.getcell("A", 4) == 0
    t.removerows([0])
    assert list(t.getcol("A")) == [3, 4, 5, 0, 0]
    t.flush()
    assert list(tessaryl.tables.table(path, readonly=True).getcol("A")) == [3, 4, 5, 0, 0]


# Columns whose files a flush grows in place, one per family and cell layout.
GROWABLE = {
    "variable shape": {"valueType": "double", "ndim": -1},
    "two free axes": {"valueType": "float", "ndim": 2},
    "fixed shape": {"valueType": "int", "shape": [2, 3], "ndim": 2, "option": OPTION_FIXED},
    "direct": {"valueType": "double", "shape": [4], "ndim": 1, "option": 5},
    "scalar": {"valueType": "dcomplex"},
    "string with maxlen": {"valueType": "string", "maxlen": 8},
    "incremental": {"valueType": "double", "dataManagerType": "IncrementalStMan"},
    "tiled column": {"valueType": "float", "shape": list(CELL), "ndim": 2,
                     "option": OPTION_FIXED, "dataManagerType": "TiledColumnStMan"},
    "tiled shape": {"valueType": "complex", "shape": list(CELL), "ndim": 2,
                    "option": OPTION_FIXED, "dataManagerType": "TiledShapeStMan"},
    "tiled shape without shape": {"valueType": "double", "ndim": 1,
                                  "dataManagerType": "TiledShapeStMan"},
}
ARRAY_KEYWORDS = {"QuantumUnits": ["s"], "ref": np.arange(3.0)}


def data_files(t):
    """The names of the table's data files, and the inodes of those that growth extends
    in place (StandardStMan files and tile files). A rewrite writes every data manager
    anew under another file number; growth keeps the names and those files."""
    path = t.name()
    names = sorted(n for n in os.listdir(path) if n.startswith("table.f"))
    extended = {}
    for dm in t.getdminfo().values():
        prefix = f"table.f{dm['SEQNR']}"
        for n in names:
            if ((dm["TYPE"] == "StandardStMan" and n in (prefix, prefix + "i"))
                    or (dm["TYPE"].startswith("Tiled") and n.startswith(prefix + "_TSM"))):
                extended[n] = os.stat(os.path.join(path, n)).st_ino
    return names, extended


@pytest.mark.parametrize("route", ["create", "addcols"])
@pytest.mark.parametrize("column", GROWABLE.values(), ids=GROWABLE.keys())
def test_added_rows_grow_the_files_of_a_table_this_process_wrote(tmp_path, column, route):
    """The process that created a table, or added a column to it, grows its files in
    place when rows are added, as any later process does."""
    path = tmp_path / "t"
    column = dict(column, keywords=ARRAY_KEYWORDS)
    if route == "create":
        t = tessaryl.tables.table(str(path), {"C": column, "_keywords_": ARRAY_KEYWORDS},
                                  nrow=3)
    else:
        t = tessaryl.tables.table(str(path), {"N": {"valueType": "int"}}, nrow=3)
        t.addcols({"C": column})
    t.flush()
    before = data_files(t)
    t.addrows(40)
    t.flush()
    assert data_files(t) == before
    assert tessaryl.tables.table(str(path), readonly=True).nrows() == 43


# How the rows added before a flush are written, as (put, rows written): a
# flush that writes every added row of a fixed-shape indirect column appends
# their records once instead of writing defaults first; any row it does not
# write keeps its default record.
ADDED_ROW_WRITES = {
    "putcol of all": ("putcol", range(3, 43)),
    "putcell of each": ("putcell", range(3, 43)),
    "all but the last": ("putcol", range(3, 42)),
    "all but the first": ("putcol", range(4, 43)),
    "one in the middle missing": ("putcell", [r for r in range(3, 43) if r != 20]),
    "old and new rows": ("putcol", range(1, 43)),
}


@pytest.mark.parametrize("case", ADDED_ROW_WRITES.values(), ids=ADDED_ROW_WRITES.keys())
def test_added_rows_written_in_the_same_flush_read_back(tmp_path, case):
    put, rows = case
    path = str(tmp_path / "t")
    desc = {"valueType": "float", "shape": [4, 3], "ndim": 2, "option": OPTION_FIXED}
    t = tessaryl.tables.table(path, {"A": desc, "N": {"valueType": "int"}}, nrow=3)
    t.putcol("A", np.full((3, 4, 3), -1, np.float32))
    t.flush()
    t.addrows(40)
    want = np.zeros((43, 4, 3), np.float32)
    want[:3] = -1
    rows = list(rows)
    values = (np.arange(len(rows) * 12, dtype=np.float32).reshape(-1, 4, 3) + 1)
    if put == "putcol":
        t.putcol("A", values, rows[0], len(rows))
    else:
        for r, v in zip(rows, values):
            t.putcell("A", r, v)
    want[rows] = values
    t.putcol("N", np.arange(43, dtype=np.int32))
    t.flush()
    assert np.array_equal(t.getcol("A"), want)
    t.close()
    again = tessaryl.tables.table(path, readonly=True)
    assert np.array_equal(again.getcol("A"), want)
    assert [again.getcell("A", r).shape for r in (3, 20, 42)] == [(4, 3)] * 3


# --- Real tables whose array columns hold cells without an array --------------

UNDEFINED = object()  # a cell that holds no array


def readable_cells(t):
    """Every cell of every column whose cells all read (or hold no array), by
    column: a list with one value per row, UNDEFINED where there is none."""
    out = {}
    for col in t.colnames():
        cells = []
        try:
            for r in range(t.nrows()):
                cells.append(UNDEFINED if is_undefined(t, col, r) else t.getcell(col, r))
        except (RuntimeError, TypeError, ValueError):
            continue
        out[col] = cells
    return out


def same_cell(a, b):
    if a is UNDEFINED or b is UNDEFINED:
        return a is b
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(
            same_cell(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
            a, b, equal_nan=a.dtype.kind in "fc")
    return a == b or (a != a and b != b)


def assert_rows_as(cells, t, rows, what):
    """Row k of `t` holds cell rows[k] of `cells` in every column `cells` has."""
    for col, values in cells.items():
        for k, r in enumerate(rows):
            got = UNDEFINED if is_undefined(t, col, k) else t.getcell(col, k)
            assert same_cell(got, values[r]), (what, col, k, r)


# Tables of other writers with array cells that hold no array: tiled ones
# (FLAG_CATEGORY of a TiledShapeStMan without a hypercube, an image's
# TiledCellStMan, a column's new rows) and StandardStMan ones (reference 0).
# Each with the columns (no fixed shape) whose first added row, not written,
# holds no array.
REAL_TABLES = {
    "vla main": ("corpus", "vla_tdem0003.ms", ["DATA", "FLAG", "FLAG_CATEGORY", "WEIGHT"]),
    "mwa autos main": ("corpus", "mwa_cotter_autos.ms", ["FLAG_CATEGORY"]),
    "mwa observation": ("corpus", "mwa_birli.ms/OBSERVATION", []),
    "sma bandpass": ("corpus", "sma_bandpass.cal", ["WEIGHT"]),
    "kat7 image": ("images", "kat7.image", ["map"]),
}


def copy_real(tmp_path, case):
    kind, name, _ = case
    path = copy_corpus(tmp_path, name) if kind == "corpus" else copy_image_corpus(tmp_path, name)
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            os.chmod(os.path.join(d, n), 0o755 if n in dirs else 0o644)
    return path


@needs_corpus
@pytest.mark.parametrize("case", REAL_TABLES.values(), ids=REAL_TABLES.keys())
def test_real_tables_grow_and_lose_rows_keeping_cells_without_an_array(tmp_path, case):
    path = copy_real(tmp_path, case)
    t = tessaryl.tables.table(path, readonly=False)
    before = readable_cells(t)
    n = t.nrows()

    # Two rows added, the last given row 0's cells; the first holds the
    # default of each column (no array where the column has no fixed shape).
    t.addrows(2)
    copied = set()
    for col, values in before.items():
        # An empty list (a String array without elements) is not taken back
        # by putcell yet.
        if values and values[0] is not UNDEFINED and not (
                isinstance(values[0], list) and not values[0]):
            t.putcell(col, n + 1, values[0])
            copied.add(col)
    t.flush()
    t.close()
    t = tessaryl.tables.table(path, readonly=True)
    assert t.nrows() == n + 2
    assert_rows_as(before, t, list(range(n)), "grown")
    for col in copied:
        assert same_cell(t.getcell(col, n + 1), before[col][0]), col
    for col in case[2]:
        assert is_undefined(t, col, n), col
    t.close()

    # The added rows and the last former row removed: the rest as before.
    t = tessaryl.tables.table(path, readonly=False)
    t.removerows([n - 1, n, n + 1])
    t.flush()
    t.close()
    t = tessaryl.tables.table(path, readonly=True)
    assert t.nrows() == n - 1
    assert_rows_as(before, t, list(range(n - 1)), "removed")
    t.close()
