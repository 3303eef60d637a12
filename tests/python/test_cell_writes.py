"""Column and cell writes: putcol, putcolnp, putcell, putvarcol and
store_col_len, read back before a flush, after it through a fresh read-only
open and through another process."""

import os
import pickle
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tessaryl
from corpus import CORPUS, copy_corpus, corpus_tables, needs_corpus, undecoded_columns, undecoded_message
from values import assert_identical, run_in_other_process


TYPES = ["boolean", "uchar", "short", "ushort", "int", "uint", "int64", "float", "double",
         "complex", "dcomplex"]
OPTION_DIRECT = 1
OPTION_FIXED = 4
NROW = 6
CELL = (3, 2)


def create(path, columns, nrow=NROW):
    return tessaryl.tables.table(str(path), columns, nrow=nrow)


def open_ro(path):
    return tessaryl.tables.table(str(path), readonly=True)


def open_rw(path):
    return tessaryl.tables.table(str(path), readonly=False)


def column_desc(vtype, layout):
    """A column of `vtype` stored as `layout`; array layouts have cells of CELL."""
    if layout == "ssm_scalar":
        return {"valueType": vtype, "dataManagerType": "StandardStMan"}
    if layout == "ism_scalar":
        return {"valueType": vtype, "dataManagerType": "IncrementalStMan",
                "dataManagerGroup": "ISM"}
    if layout == "ssm_varshape":
        return {"valueType": vtype, "ndim": -1, "dataManagerType": "StandardStMan"}
    desc = {"valueType": vtype, "shape": list(CELL), "ndim": len(CELL)}
    if layout == "ssm_direct":
        desc.update(option=OPTION_DIRECT | OPTION_FIXED, dataManagerType="StandardStMan")
    elif layout == "ssm_indirect":
        desc.update(option=OPTION_FIXED, dataManagerType="StandardStMan")
    else:
        desc.update(option=OPTION_FIXED, dataManagerType=layout, dataManagerGroup="T_" + vtype)
    return desc


def sample(vtype, shape):
    """Distinct values of `vtype` per element, some negative."""
    if vtype == "string":
        return np.array([f"s{k}" for k in range(int(np.prod(shape)))], dtype=object).reshape(shape)
    dtype = np.dtype(tessaryl.numpy_dtype(vtype))
    k = np.arange(int(np.prod(shape))).reshape(shape)
    if dtype.kind == "b":
        return (k * 7 % 3) == 1
    if dtype.kind == "c":
        return (k * 1.5 - 3 + 1j * (2 - k)).astype(dtype)
    if dtype.kind == "u":
        return (k * 37 + 200).astype(dtype)
    return (k * 37 - 1000).astype(dtype)


def column_value(data):
    """What getcol returns for cells held in `data`."""
    if data.dtype == object:
        if data.ndim == 1:
            return list(data)
        return {"shape": list(data.shape), "array": list(data.ravel())}
    return data


def as_array(value):
    """getcol's result as one array: text as an object array."""
    if isinstance(value, dict):
        return np.array(value["array"], dtype=object).reshape(value["shape"])
    if isinstance(value, list):
        return np.array(value, dtype=object)
    return value


def assert_same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    elif isinstance(a, dict) and isinstance(b, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif isinstance(a, float) and isinstance(b, float) and np.isnan(a):
        assert np.isnan(b)
    else:
        assert a == b


def read_in_other_process(path, method, column):
    """`method`(column) of a read-only open in a second interpreter."""
    code = (f"import pickle, sys, tessaryl; t = tessaryl.tables.table({str(path)!r}, "
            f"readonly=True); sys.stdout.buffer.write(pickle.dumps(t.{method}({column!r})))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return pickle.loads(out.stdout)


def assert_columns_read_back(path, names, forms, expected):
    """The columns `names` (one written in each of `forms`), read by another
    process, each equal `expected`."""
    got = run_in_other_process(
        f"t = tessaryl.tables.table({str(path)!r}, readonly=True)\n"
        f"result = [t.getcol(n) for n in {names!r}]")
    for form, column in zip(forms, got):
        assert np.array_equal(column, expected), form
        assert_same(column, expected)


def assert_everywhere(path, method, column, expected, writer=None):
    """The column as `method` returns it through the writer before a flush, and after
    the flush through a fresh read-only open and another process."""
    if writer is not None:
        assert_same(getattr(writer, method)(column), expected)
        writer.flush()
    assert_same(getattr(open_ro(path), method)(column), expected)
    assert_same(read_in_other_process(path, method, column), expected)


# --- Every type on every storage-manager family --------------------------------------

FIXED_LAYOUTS = ["ssm_direct", "ssm_indirect", "TiledColumnStMan", "TiledShapeStMan"]
LAYOUT_TYPES = (
    [("ssm_scalar", v) for v in TYPES + ["string"]]
    + [("ism_scalar", v) for v in TYPES]
    + [("ssm_direct", v) for v in TYPES]
    + [("ssm_indirect", v) for v in TYPES + ["string"]]
    + [(layout, v) for layout in ("TiledColumnStMan", "TiledShapeStMan") for v in TYPES])


@pytest.mark.parametrize("method", ["putcol", "putcolnp"])
@pytest.mark.parametrize("layout,vtype", LAYOUT_TYPES)
def test_whole_column_round_trip(tmp_path, method, layout, vtype):
    path = tmp_path / "t"
    t = create(path, {"C": column_desc(vtype, layout)})
    shape = (NROW,) if "scalar" in layout else (NROW,) + CELL
    data = sample(vtype, shape)
    getattr(t, method)("C", column_value(data))
    assert_everywhere(path, "getcol", "C", column_value(data), writer=t)


@pytest.mark.parametrize("layout,vtype", LAYOUT_TYPES)
def test_part_of_a_column_round_trip(tmp_path, layout, vtype):
    path = tmp_path / "t"
    t = create(path, {"C": column_desc(vtype, layout)})
    t.flush()
    shape = (NROW,) if "scalar" in layout else (NROW,) + CELL
    data = sample(vtype, shape)
    expected = as_array(open_ro(path).getcol("C")).copy()
    t.putcol("C", column_value(data[1:3]), 2, 2)
    expected[2:4] = data[1:3]
    assert_everywhere(path, "getcol", "C", column_value(expected), writer=t)


# Whole-column writes of a few MiB and more are held outside the heap until the flush;
# what they store is the array as it was at the call.
LARGE_CASES = [("ssm_scalar", "double"), ("ssm_scalar", "int"), ("ssm_direct", "complex"),
               ("ssm_indirect", "int"), ("TiledColumnStMan", "float"), ("ism_scalar", "int64")]


def large_table(path, layout, vtype):
    """A table of one column of `layout` whose whole-column writes are large, and the
    shape of such a write."""
    scalar = "scalar" in layout
    nrow = 1 << 20 if scalar else 1 << 18
    t = create(path, {"C": column_desc(vtype, layout)}, nrow=nrow)
    return t, (nrow,) if scalar else (nrow,) + CELL


@pytest.mark.parametrize("flushed", [True, False])
@pytest.mark.parametrize("layout,vtype", LARGE_CASES)
def test_large_putcol_stores_the_array_as_it_was_at_the_call(tmp_path, layout, vtype, flushed):
    path = tmp_path / "t"
    t, shape = large_table(path, layout, vtype)
    if flushed:
        t.flush()
    data = sample(vtype, shape)
    expected = data.copy()
    t.putcol("C", data)
    data[...] = 0
    del data
    assert_same(t.getcol("C", 1000, 3), expected[1000:1003])
    # A part written later overrides that part of the large write.
    expected[3:5] = expected[3:5] + 1
    t.putcol("C", expected[3:5].copy(), 3)
    t.flush()
    assert_same(open_ro(path).getcol("C"), expected)


@pytest.mark.parametrize("columns", [["A"], ["A", "B"]])
def test_writes_over_a_grown_standard_file(tmp_path, columns):
    """Rows added in place end the file's regular run of buckets: spans of writes that
    cross from the first buckets into the added ones land on their rows, whether the
    column fills its buckets or shares them."""
    path = tmp_path / "t"
    desc = {"valueType": "double", "dataManagerType": "StandardStMan"}
    t = create(path, {name: dict(desc) for name in columns}, nrow=3000)
    t.flush()
    for added in (777, 5000):
        t.addrows(added)
        t.flush()
    nrow = t.nrows()
    expected = {name: as_array(open_ro(path).getcol(name)).copy() for name in columns}
    for k, (start, n) in enumerate([(0, nrow), (13, nrow - 40), (2990, 800), (3777, 1)]):
        data = np.arange(n, dtype=np.float64) * (k + 2) + 0.5
        t.putcol("A", data, start, n)
        expected["A"][start:start + n] = data
        t.flush()
        for name in columns:
            assert_same(open_ro(path).getcol(name), expected[name])


def putcell_keeps_kind(layout, vtype):
    """Whether the cells of sample() reach putcell with the column's own kind: it does
    not convert, NumPy scalars arrive as int, float or complex, and an array of the
    column's own element type is stored as it is."""
    if "scalar" in layout:
        return vtype in ("boolean", "int", "double", "dcomplex", "string")
    return True


@pytest.mark.parametrize("layout,vtype", [c for c in LAYOUT_TYPES if putcell_keeps_kind(*c)])
def test_putcell_round_trip(tmp_path, layout, vtype):
    path = tmp_path / "t"
    t = create(path, {"C": column_desc(vtype, layout)})
    shape = (NROW,) if "scalar" in layout else (NROW,) + CELL
    data = sample(vtype, shape)
    for row in range(NROW):
        # NumPy scalars and arrays keep their kind, which the column must have.
        cell = data[row]
        if vtype == "string" and "scalar" not in layout:
            cell = {"shape": list(CELL), "array": list(cell.ravel())}
        t.putcell("C", row, cell)
    assert_everywhere(path, "getcol", "C", column_value(data), writer=t)


VAR_LAYOUTS = [("ssm_varshape", v) for v in TYPES + ["string"]] + [
    ("TiledShapeStMan", v) for v in TYPES]


@pytest.mark.parametrize("layout,vtype", VAR_LAYOUTS)
def test_putvarcol_round_trip(tmp_path, layout, vtype):
    path = tmp_path / "t"
    desc = column_desc(vtype, layout)
    if layout == "TiledShapeStMan":
        desc = {"valueType": vtype, "ndim": 2, "dataManagerType": layout,
                "dataManagerGroup": "TS"}
    t = create(path, {"C": desc}, nrow=3)
    shapes = [(2, 3), (4, 1), (1, 5)]
    cells = [sample(vtype, s) for s in shapes]
    written = {f"r{k + 1}": (c if c.dtype != object else
                             {"shape": list(c.shape), "array": list(c.ravel())})
               for k, c in enumerate(cells)}
    t.putvarcol("C", written)
    assert_everywhere(path, "getvarcol", "C", written, writer=t)
    # Written back at the start row it was read from, a part lands where it came from;
    # the smallest key of a dict goes to the start row.
    part = open_ro(path).getvarcol("C", 1, 2)
    t.putvarcol("C", part, 1)
    assert_same(t.getvarcol("C", 1, 2), part)
    t.putvarcol("C", {"r2": part["r2"]}, 1)
    assert_same(t.getvarcol("C", 1, 2), {"r1": part["r2"], "r2": part["r2"]})
    assert_same(t.getvarcol("C", 0, 1), {"r1": written["r1"]})


# --- Conversions to the column's cells ---------------------------------------------

@pytest.fixture
def table(tmp_path):
    cols = {
        "D": {"valueType": "double", "dataManagerType": "StandardStMan"},
        "F": {"valueType": "float", "dataManagerType": "StandardStMan"},
        "I": {"valueType": "int", "dataManagerType": "StandardStMan"},
        "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
        "R": {"valueType": "record", "dataManagerType": "StandardStMan"},
        "AD": {"valueType": "double", "ndim": -1, "dataManagerType": "StandardStMan"},
        "AI": {"valueType": "int", "ndim": -1, "dataManagerType": "StandardStMan"},
        "AF": {"valueType": "float", "ndim": -1, "dataManagerType": "StandardStMan"},
        "AS": {"valueType": "string", "ndim": -1, "dataManagerType": "StandardStMan"},
        "FX": {"valueType": "double", "shape": [2, 3], "ndim": 2, "option": OPTION_FIXED,
               "dataManagerType": "StandardStMan"},
    }
    t = create(tmp_path / "t", cols, nrow=5)
    t.flush()
    return t


def test_array_cut_along_the_first_axis(table):
    a = np.arange(24.0).reshape(3, 2, 4)
    table.putcol("AD", a)
    assert_same(table.getcol("AD", 0, 3), a)
    table.putcol("AD", a + 100, 0, 2)
    assert_same(table.getcol("AD", 0, 3), np.concatenate([a[:2] + 100, a[2:]]))
    table.putcol("AD", a + 200, 1, 5)
    assert_same(table.getcol("AD", 1, 3), a + 200)


def test_one_dimensional_array_gives_cells_without_axes(table):
    table.putcol("AD", np.arange(5.0), 0, 5)
    assert [table.getcell("AD", r).shape for r in range(5)] == [()] * 5


@pytest.mark.parametrize("column,value", [
    ("AD", np.zeros((0, 4))), ("AD", np.zeros((3, 0))), ("AD", np.array(7.0)),
    ("AS", np.array("x", dtype=object))])
def test_arrays_without_elements_write_nothing(table, column, value):
    # The cells were never written, and stay so.
    assert defined_cells(table, column) == {}
    table.putcol(column, value, 0, 5)
    assert defined_cells(table, column) == {}


@pytest.mark.parametrize("view", [lambda a: a.T.copy().T, lambda a: a[:, ::2], lambda a: a[::-1]],
                         ids=["column-major", "strided", "reversed"])
def test_non_contiguous_arrays_equal_their_copies(table, view):
    base = np.arange(5 * 8, dtype=np.float64).reshape(5, 8)
    v = view(base)
    table.putcol("AD", v)
    assert_same(table.getcol("AD"), np.ascontiguousarray(v))
    table.putcol("D", v[:, 0])
    assert_same(table.getcol("D"), np.ascontiguousarray(v[:, 0]))


@pytest.mark.parametrize("column,value,expected", [
    ("AI", np.arange(10, dtype=np.int64).reshape(5, 2), np.arange(10, dtype=np.int32).reshape(5, 2)),
    ("AF", np.ones((5, 2), dtype=np.float16), np.ones((5, 2), dtype=np.float32)),
    ("AD", [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10]],
     np.arange(1.0, 11.0).reshape(5, 2)),
    ("AD", np.arange(10.0).reshape(5, 2).astype(">f8"), np.arange(10.0).reshape(5, 2)),
    ("D", np.arange(5, dtype=np.int32), np.arange(5.0)),
    ("I", [1, -2, 3, 4, 5], np.array([1, -2, 3, 4, 5], dtype=np.int32)),
    ("F", (1, 2, 3, 4, 5), np.arange(1.0, 6.0, dtype=np.float32)),
    ("S", np.array(["a", "bb", "c", "d", "e"]), ["a", "bb", "c", "d", "e"]),
    ("S", np.array([b"a", b"b", b"c", b"d", b"e"]), ["a", "b", "c", "d", "e"]),
])
def test_values_take_the_column_type(table, column, value, expected):
    table.putcol(column, value)
    assert_same(table.getcol(column), expected)


def test_text_arrays_for_string_array_columns(table):
    table.putcol("AS", np.array([["a", "b", "c"], ["d", "e", "f"]]), 0, 4)
    assert table.getcell("AS", 1) == ["d", "e", "f"]
    objects = np.array([["x", None, 3]] * 5, dtype=object)
    table.putcol("AS", objects)
    assert table.getcell("AS", 4) == ["x", "", ""]
    table.putvarcol("AS", {"r1": np.array([["p", "q", "r"], ["s", "t", "u"]], dtype=object)})
    assert table.getcell("AS", 0) == {"shape": [2, 3], "array": list("pqrstu")}


def test_record_column_cells(table):
    table.putcol("R", [{"a": 1}, {"b": "x"}], 1)
    table.putcell("R", 3, {"c": 2.5})
    assert table.getcell("R", 1) == {"a": 1}
    assert table.getcell("R", 2) == {"b": "x"}
    assert table.getcell("R", 3) == {"c": 2.5}
    table.flush()
    assert open_ro(table.name()).getcell("R", 2) == {"b": "x"}


# Arrays of every element type a record holds (float32 arrays become float64 in records,
# so none is given here), with several axes, in nested records too.
RECORD_CELL = {
    "bool": np.array([[True, False, True], [False, False, True]]),
    "uint8": np.array([0, 200, 255], dtype=np.uint8),
    "int16": np.array([-32768, 7], dtype=np.int16),
    "uint16": np.array([65535, 3], dtype=np.uint16),
    "int32": np.arange(24, dtype=np.int32).reshape(2, 3, 4),
    "int64": np.array([2**40, -5], dtype=np.int64),
    "double": np.array([[1.0, 2.5], [3.0, -0.0]]),
    "complex64": np.array([1 + 2j, -3j], dtype=np.complex64),
    "complex128": np.array([[1.5 + 0.5j], [2 - 1j]]),
    "text": ["a", "b c", ""],
    "empty": np.zeros(0),
    "number": 2.0,
    "count": 3,
    "big": 2**40,
    "flag": True,
    "name": "x",
    "nested": {"vector": np.arange(3.0), "deeper": {"flags": np.array([False, True])},
               "nothing": {}},
}


def test_record_cells_keep_their_arrays(table):
    path = table.name()
    table.putcell("R", 0, RECORD_CELL)
    assert_identical(table.getcell("R", 0), RECORD_CELL)
    table.flush()
    assert_identical(table.getcell("R", 0), RECORD_CELL)
    assert_identical(open_ro(path).getcell("R", 0), RECORD_CELL)
    assert_identical(run_in_other_process(
        f"result = tessaryl.tables.table({path!r}, readonly=True).getcell('R', 0)"), RECORD_CELL)
    # Another process rewrites the stored records when it edits the column.
    run_in_other_process(f"t = tessaryl.tables.table({path!r}, readonly=False)\n"
                         "t.putcell('R', 1, {'a': 1}); t.flush(); result = None")
    assert_identical(open_ro(path).getcell("R", 0), RECORD_CELL)
    assert open_ro(path).getcell("R", 1) == {"a": 1}


def test_scalar_value_for_scalar_columns(table):
    table.putcol("D", 2.5, 3, 1)
    table.putcol("I", np.float64(7.9), 1, 1)
    assert table.getcell("D", 3) == 2.5
    assert table.getcell("I", 1) == 7


# --- Cells and dict forms ---------------------------------------------------------

def test_putcell_keeps_the_value_kind(table):
    table.putcell("D", 0, 1.5)
    table.putcell("I", 1, -3)
    table.putcell("S", 2, "text")
    table.putcell("AD", 3, np.ones((2, 2)))
    table.putcell("FX", 4, np.full((2, 3), 2.0))
    assert (table.getcell("D", 0), table.getcell("I", 1), table.getcell("S", 2)) == (1.5, -3, "text")
    assert_same(table.getcell("AD", 3), np.ones((2, 2)))
    assert_same(table.getcell("FX", 4), np.full((2, 3), 2.0))


# The NumPy element type each array column keeps, and the kind the conversion of
# Python values gives a whole array (float32 widened, int64 within 32 bits narrowed,
# other byte orders swapped to the native one), named as column valueTypes.
OWN_DTYPE = {"boolean": "bool", "uchar": "uint8", "short": "int16", "ushort": "uint16",
             "int": "int32", "uint": "uint32", "int64": "int64", "float": "float32",
             "double": "float64", "complex": "complex64", "dcomplex": "complex128"}
VALUE_KIND = {"bool": "boolean", "uint8": "uchar", "int16": "short", "uint16": "ushort",
              "int32": "int", "uint32": "uint", "int64": "int", "int64 beyond 32 bits": "int64",
              "float32": "double", ">f4": "double", "float64": "double", ">i8": "int",
              "complex64": "complex", "complex128": "dcomplex", "object": "string",
              "<U2": "string"}
NOT_CONVERTED = ["int8", "uint64", "float16"]  # no kind of their own for a Python value
PUTCELL_DTYPES = list(VALUE_KIND) + NOT_CONVERTED


def putcell_value(name):
    """A 2 by 3 array of the dtype `name`."""
    k = np.arange(6).reshape(2, 3)
    if name == "int64 beyond 32 bits":
        return k + 2**40
    if name == "bool":
        return k % 2 == 1
    if name in ("object", "<U2"):
        return np.array([f"s{v}" for v in k.ravel()], dtype=name).reshape(2, 3)
    if np.dtype(name).kind == "c":
        return (k - 1j * k).astype(name)
    return (k - 2).astype(name)


@pytest.mark.parametrize("vtype", list(OWN_DTYPE) + ["string"])
@pytest.mark.parametrize("name", PUTCELL_DTYPES)
def test_putcell_stores_arrays_of_the_columns_element_kind(tmp_path, name, vtype):
    t = create(tmp_path / "t", {"C": {"valueType": vtype, "ndim": -1}}, nrow=2)
    value = putcell_value(name)
    own = vtype in OWN_DTYPE and (
        np.dtype(name.split()[0]).newbyteorder("=") == np.dtype(OWN_DTYPE[vtype]))
    if own or VALUE_KIND.get(name) == vtype:
        t.putcell("C", 0, value)
        # putcol writes the same cell: it converts to the column's type, which
        # changes nothing here.
        t.putcol("C", value[np.newaxis], 1, 1)
        stored = as_array(t.getcell("C", 0))
        assert_same(stored, as_array(t.getcell("C", 1)))
        expected = value.astype(OWN_DTYPE[vtype]) if vtype in OWN_DTYPE else value.astype(object)
        assert_same(stored, expected)
    elif name in NOT_CONVERTED:
        with pytest.raises(TypeError, match=re.escape(f"cannot store a NumPy array of dtype {name}")):
            t.putcell("C", 0, value)
    else:
        with pytest.raises(TypeError, match=re.escape(
                f"putcol/putcell: array cannot be stored in column C (valueType {vtype})")):
            t.putcell("C", 0, value)


def test_putcol_row_keyed_dict(table):
    table.putcol("D", {"x": 9.0, "r2": 2.0, "r0": 1.0, "r+0": 5.0}, 1)
    assert_same(table.getcol("D"), np.array([0.0, 5.0, 0.0, 2.0, 0.0]))
    table.putcol("D", {}, 0)


@pytest.mark.parametrize("keys,start,rows", [
    (["r0", "r1"], 0, [0, 1]),
    (["r7", "r8"], 0, [0, 1]),
    (["r7", "r8"], 2, [2, 3]),
    (["r1", "r2", "r3", "r4", "r5"], 0, [0, 1, 2, 3, 4]),
    (["r0", "r2"], 1, [1, 3]),
    (["r2", "rr1", "4"], 1, [2, 1, 4]),
    (["r9", "r5"], 0, [4, 0]),
    (["r3"], -3, [0]),
])
def test_putvarcol_keys_are_offsets_from_the_smallest(table, keys, start, rows):
    cells = {key: np.full(k + 1, float(k)) for k, key in enumerate(keys)}
    # Rows not written hold no array before and after.
    expected = dict(zip(rows, cells.values()))
    table.putvarcol("AD", cells, start)
    assert_same(defined_cells(table, "AD"), {f"r{r}": expected[r] for r in sorted(expected)})


def test_putvarcol_takes_back_what_getvarcol_gives(table):
    table.putvarcol("AD", {"r0": np.ones(2), "r1": np.ones((2, 2)), "r2": np.ones(3),
                           "r3": np.ones(1)})
    part = table.getvarcol("AD", 1, 3)
    assert list(part) == ["r1", "r2", "r3"]
    table.putvarcol("AD", {key: cell * 5 for key, cell in part.items()}, 1)
    assert_same(table.getvarcol("AD", 1, 3), {key: cell * 5 for key, cell in part.items()})
    assert_same(table.getcell("AD", 0), np.ones(2))
    # An empty cell read back is written back as it was.
    table.putvarcol("AD", {"r1": np.zeros((0, 2)), "r2": []})
    assert [table.getcell("AD", r).shape for r in (0, 1)] == [(0, 2), (0,)]


@pytest.mark.parametrize("key", ["r", "r+", "r-3", "rx", "r1.0", "r18446744073709551616"])
@pytest.mark.parametrize("method", ["putcol", "putvarcol"])
def test_bad_row_keys(table, method, key):
    with pytest.raises(ValueError, match=re.escape(f"bad row key {key}")):
        getattr(table, method)("AD", {"r1": np.ones(1), key: np.ones(1)})
    # Nothing is converted or stored before the keys are read: the cell still
    # holds no array.
    with pytest.raises(RuntimeError, match=re.escape("row 1 of column AD holds no array")):
        table.getcell("AD", 1)


@pytest.mark.parametrize("key", ["x", "r1x", ""])
def test_putvarcol_keys_outside_the_numbering(table, key):
    with pytest.raises(ValueError, match=re.escape(f"bad row key {key}")):
        table.putvarcol("AD", {key: np.ones(1)})


def test_string_array_dicts(table):
    table.putcol("AS", {"shape": [2, 3], "array": list("abcdef")}, 1)
    assert table.getcell("AS", 2) == ["d", "e", "f"]
    table.putcol("AS", {"shape": [2], "array": ["x", "y"]}, 3)
    assert [table.getcell("AS", r) for r in (3, 4)] == [["x"], ["y"]]
    # Cells of one string without axes are arrays, which a scalar column refuses.
    with pytest.raises(TypeError, match=re.escape(
            "putcol/putcell: array cannot be stored in column S (valueType string)")):
        table.putcol("S", {"shape": [3], "array": ["x", "y", "z"]}, 2)


def test_string_array_dict_with_too_few_strings_stores_nothing(table):
    msg = "string array dict has 5 strings, its shape [2, 3] needs 6"
    before = defined_cells(table, "AS")
    with pytest.raises(ValueError, match=re.escape(msg)):
        table.putcol("AS", {"shape": [2, 3], "array": list("abcde")})
    assert_same(defined_cells(table, "AS"), before)
    assert table.getcol("S") == [""] * 5
    with pytest.raises(ValueError, match=re.escape(msg)):
        table.putcol("S", {"shape": [2, 3], "array": list("abcde")})
    assert table.getcol("S") == [""] * 5
    with pytest.raises(ValueError, match=re.escape("string array dict has 1 strings, its shape [2] needs 2")):
        table.putvarcol("AS", {"r1": {"shape": [2], "array": ["a"]}})
    with pytest.raises(ValueError, match=re.escape("string array dict has no shape")):
        table.putcol("S", {"shape": [], "array": []})


def test_string_array_dict_without_rows_writes_nothing_even_read_only(table):
    table.putcol("S", {"shape": [0, 3], "array": []})
    open_ro(table.name()).putcol("S", {"shape": [0], "array": []})
    open_ro(table.name()).putcol("S", {})


def test_extents_beyond_32_bits_are_refused(table):
    huge = np.broadcast_to(np.float64(1), (1, 2**32))
    with pytest.raises(ValueError, match=re.escape("putcol: cell extent 4294967296 does not fit in 32 bits")):
        table.putcol("AD", huge, 0, 1)
    with pytest.raises(ValueError, match=re.escape("putcol: cell extent 4294967296 does not fit in 32 bits")):
        table.putvarcol("AD", {"r1": huge[0]})


@pytest.mark.parametrize("scalar", [np.float64(3), np.int64(3)], ids=["own", "converted"])
def test_broadcast_views_for_scalar_columns_stop_at_the_table_end(table, scalar):
    huge = np.broadcast_to(scalar, (2**40,))
    with pytest.raises(RuntimeError, match=re.escape("row 5 is out of range (table has 5 rows)")):
        table.putcol("D", huge)
    assert_same(table.getcol("D"), np.zeros(5))
    table.putcol("D", huge, 1, 3)
    assert_same(table.getcol("D"), np.array([0, 3, 3, 3, 0], dtype=np.float64))


def test_broadcast_views_of_other_types_convert_only_the_cells_taken(table):
    # One cell of 2**62 elements: refused, as NumPy refuses to make it.
    with pytest.raises(ValueError, match="array is too big"):
        table.putcol("AD", np.broadcast_to(np.int8(1), (1, 2**31, 2**31)), 0, 1)


# --- Refusals ---------------------------------------------------------------------

@pytest.mark.parametrize("call,exc,msg", [
    (lambda t: t.putcol("NOPE", [1]), KeyError, "no such column: NOPE"),
    (lambda t: t.putcell("F", 0, 1 + 2j), TypeError,
     "putcol/putcell: dcomplex cannot be stored in column F (valueType float)"),
    (lambda t: t.putcell("I", 0, 1.5), TypeError,
     "putcol/putcell: double cannot be stored in column I (valueType int)"),
    (lambda t: t.putcell("D", 0, True), TypeError,
     "putcol/putcell: boolean cannot be stored in column D (valueType double)"),
    (lambda t: t.putcell("D", 0, "1.5"), TypeError,
     "putcol/putcell: string cannot be stored in column D (valueType double)"),
    (lambda t: t.putcell("S", 0, 1), TypeError,
     "putcol/putcell: int cannot be stored in column S (valueType string)"),
    (lambda t: t.putcell("S", 0, "Table: sub"), TypeError,
     "putcol/putcell: string cannot be stored in column S (valueType string)"),
    (lambda t: t.putcell("D", 0, np.ones(2)), TypeError,
     "putcol/putcell: array cannot be stored in column D (valueType double)"),
    (lambda t: t.putcell("R", 0, 1.0), TypeError,
     "putcol/putcell: double cannot be stored in column R (valueType record)"),
    (lambda t: t.putcell("FX", 0, np.ones((3, 2))), ValueError,
     "putcol: cell shape [3, 2] does not match column FX fixed shape [2, 3]"),
    (lambda t: t.putcol("FX", np.ones((5, 3, 2))), ValueError,
     "putcol: cell shape [3, 2] does not match column FX fixed shape [2, 3]"),
    (lambda t: t.putcol("I", [1, 2.5]), TypeError,
     "putcol/putcell: double cannot be stored in column I (valueType int)"),
    (lambda t: t.putcell("D", 5, 1.0), RuntimeError, "row 5 is out of range (table has 5 rows)"),
    (lambda t: t.putcol("AS", np.zeros((5, 2), dtype=np.int8)), TypeError,
     "putcol: unsupported array data int8"),
    (lambda t: t.putcol("AD", np.float64(1.0), 0, 1), TypeError,
     "putcol: unsupported array data float64"),
    (lambda t: t.putcol("AD", 1.5, 0, 1), AttributeError, "dtype"),
    (lambda t: t.putcol("S", {"shape": [1], "array": [1]}), TypeError,
     "expected a string array dict, got Record("),
    (lambda t: t.putcol("D", {"shape": [2], "array": ["a", "b"]}), TypeError,
     "putcol/putcell: array cannot be stored in column D (valueType double)"),
    (lambda t: t.putvarcol("D", {"r1": {"shape": [1], "array": ["a"]}}), TypeError,
     "putcol: unexpected array for a scalar column"),
    (lambda t: t.putcol("AD", [[1, 2], [3]]), ValueError, "inhomogeneous"),
    (lambda t: t.putcol("D", 1.0), TypeError, "has no len()"),
    (lambda t: t.putvarcol("D", [1.0]), TypeError, "incompatible function arguments"),
    (lambda t: t.putcol("D", {1: 2.0}), TypeError, "row keys must be str, not int"),
])
def test_refusals(table, call, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        call(table)


# --- Failed writes change nothing ---------------------------------------------------

@pytest.fixture
def filled(tmp_path):
    """A flushed table of 5 rows whose cells all hold written values."""
    cols = {
        "D": {"valueType": "double"},
        "I": {"valueType": "int"},
        "S": {"valueType": "string"},
        "AD": {"valueType": "double", "ndim": -1},
        "AS": {"valueType": "string", "ndim": -1},
        "FX": {"valueType": "double", "shape": [2, 3], "ndim": 2, "option": OPTION_FIXED},
    }
    t = create(tmp_path / "t", cols, nrow=5)
    t.putcol("D", np.arange(1.0, 6.0))
    t.putcol("I", np.arange(10, 15))
    t.putcol("S", ["a", "b", "c", "d", "e"])
    # Cells of 0, 1 and 2 axes.
    t.putcol("AD", np.array([0.5]), 0, 1)
    t.putvarcol("AD", {f"r{k}": np.full((k + 1,) * (2 - k % 2), k + 0.5) for k in range(1, 5)},
                1)
    t.putcol("AS", {"shape": [5, 2], "array": list("abcdefghij")})
    t.putcol("FX", np.arange(30.0).reshape(5, 2, 3))
    t.flush()
    return t


def snapshot(t):
    """getvarcol of every column; the defined cells of one with cells never
    written (defined_cells)."""
    out = {}
    for name in t.colnames():
        try:
            out[name] = t.getvarcol(name)
        except RuntimeError as e:
            if "holds no array" not in str(e):
                raise
            out[name] = defined_cells(t, name)
    return out


OUT5 = "row 5 is out of range (table has 5 rows)"
NO_STRING_IN_INT = "putcol/putcell: string cannot be stored in column I (valueType int)"
NO_STRING_IN_D = "putcol/putcell: string cannot be stored in column D (valueType double)"
NO_TEXT_IN_AD = "putcol/putcell: array cannot be stored in column AD (valueType double)"
FX_SHAPE = "putcol: cell shape [3, 2] does not match column FX fixed shape [2, 3]"
AD_AXES = "putcolslice: the value's cells have 2 axes, the cell of row 1 in column AD has 1"


@pytest.mark.parametrize("call,exc,msg", [
    # range
    (lambda t: t.putcol("D", np.arange(5.0), 3), RuntimeError, OUT5),
    (lambda t: t.putcol("D", np.arange(5), 3), RuntimeError, OUT5),
    (lambda t: t.putcolnp("FX", np.ones((3, 2, 3)), 3), RuntimeError, OUT5),
    (lambda t: t.putcol("S", ["x", "y", "z"], 3), RuntimeError, OUT5),
    (lambda t: t.putcol("AD", [[1.0], [2.0]], 4), RuntimeError, OUT5),
    (lambda t: t.putcol("D", {"r3": 1.0, "r5": 2.0}), RuntimeError, OUT5),
    (lambda t: t.putcol("AS", {"shape": [3, 2], "array": list("uvwxyz")}, 3), RuntimeError, OUT5),
    (lambda t: t.putvarcol("AD", {"r1": np.ones(2), "r9": np.ones(3)}), RuntimeError,
     "row 8 is out of range (table has 5 rows)"),
    (lambda t: t.putcolslice("FX", np.ones((3, 1, 1)), [0, 0], [0, 0], 3), RuntimeError, OUT5),
    (lambda t: t.putcolslice("AD", np.ones((3, 1)), [], [], 3), RuntimeError, OUT5),
    # type of an item
    (lambda t: t.putcol("I", [1, 2, "x"]), TypeError, NO_STRING_IN_INT),
    (lambda t: t.putcolnp("D", (7.0, 8.0, "x")), TypeError, NO_STRING_IN_D),
    (lambda t: t.putcol("D", {"r0": 9.0, "r1": "x"}), TypeError, NO_STRING_IN_D),
    (lambda t: t.putvarcol("AD", {"r1": np.ones(2), "r2": {"shape": [1], "array": ["a"]}}),
     TypeError, NO_TEXT_IN_AD),
    # shape
    (lambda t: t.putcol("FX", {"r0": np.ones((2, 3)), "r1": np.ones((3, 2))}), ValueError,
     FX_SHAPE),
    (lambda t: t.putvarcol("FX", {"r1": np.ones((2, 3)), "r2": np.ones((3, 2))}), ValueError,
     FX_SHAPE),
    (lambda t: t.putcolslice("AD", np.ones((2, 1)), [0], [0], 1), ValueError,
     "putcolslice: the value's cells have 1 axes, the cell of row 2 in column AD has 2"),
    (lambda t: t.putcolslice("AD", np.ones((2, 1, 1)), [0, 0], [0, 0], 2), ValueError,
     "putcolslice: the value's cells have 2 axes, the cell of row 3 in column AD has 1"),
])
def test_a_failing_write_changes_nothing(filled, call, exc, msg):
    before = snapshot(filled)
    with pytest.raises(exc, match=re.escape(msg)):
        call(filled)
    assert_same(snapshot(filled), before)
    filled.flush()
    assert_same(snapshot(open_ro(filled.name())), before)


# --- Arrays for scalar columns ------------------------------------------------------

@pytest.mark.parametrize("call,shape", [
    (lambda t: t.putcol("I", np.arange(6).reshape(3, 2)), "[3, 2]"),
    (lambda t: t.putcol("I", np.arange(4).reshape(2, 2), 0, 2), "[2, 2]"),
    (lambda t: t.putcolnp("D", np.ones((1, 1))), "[1, 1]"),
    (lambda t: t.putcol("S", np.array([["a", "b"], ["c", "d"]])), "[2, 2]"),
    (lambda t: t.putcol("S", np.array([["a", "b"]], dtype=object)), "[1, 2]"),
    (lambda t: t.putvarcol("D", {"r1": np.ones((2, 2))}), "[2, 2]"),
    (lambda t: t.putcol("D", {"r1": np.ones((1, 3))}), "[1, 3]"),
])
def test_arrays_of_several_axes_are_refused_for_scalar_columns(filled, call, shape):
    before = snapshot(filled)
    with pytest.raises(ValueError, match=re.escape(
            f"takes one value per row, not an array of shape {shape}")):
        call(filled)
    assert_same(snapshot(filled), before)


@pytest.mark.parametrize("value", [np.arange(20.0, 25.0), [20.0, 21.0, 22.0, 23.0, 24.0],
                                   np.arange(20, 25)], ids=["array", "list", "converted"])
def test_scalar_columns_take_at_most_nrow_values(filled, value):
    expected = filled.getcol("D").copy()
    filled.putcol("D", value, 1, 2)
    expected[1:3] = [20.0, 21.0]
    assert_same(filled.getcol("D"), expected)


# --- Cells of the column's dimensionality ------------------------------------------

@pytest.fixture
def dims(tmp_path):
    cols = {f"N{n}": {"valueType": "double", "ndim": n} for n in (-1, 0, 1, 2)}
    cols["S2"] = {"valueType": "string", "ndim": 2}
    t = create(tmp_path / "t", cols, nrow=3)
    t.flush()
    return t


@pytest.mark.parametrize("column,call,shape", [
    ("N2", lambda t: t.putvarcol("N2", {"r1": np.ones((2, 2)), "r2": np.ones((2, 2, 2))}),
     "[2, 2, 2]"),
    ("N2", lambda t: t.putcell("N2", 0, np.ones(3)), "[3]"),
    ("N2", lambda t: t.putcol("N2", np.ones((3, 4))), "[4]"),
    ("N2", lambda t: t.putcolnp("N2", [[1.0, 2.0]]), "[2]"),
    ("N2", lambda t: t.putcol("N2", {"r0": np.ones((1, 1)), "r1": np.ones(1)}), "[1]"),
    ("N2", lambda t: t.putcolslice("N2", np.ones((1, 2)), [], []), "[2]"),
    ("S2", lambda t: t.putcol("S2", {"shape": [2, 3], "array": list("abcdef")}), "[3]"),
    ("S2", lambda t: t.putvarcol("S2", {"r1": ["a"]}), "[1]"),
    ("N1", lambda t: t.putcell("N1", 0, np.ones((1, 1))), "[1, 1]"),
    # Cells without axes: the flush would store them as undefined cells.
    ("N1", lambda t: t.putcol("N1", np.array([5.0, 6.0, 7.0])), "[]"),
])
def test_cells_need_the_columns_dimensionality(dims, column, call, shape):
    before = snapshot(dims)
    ndim = dims.getcoldesc(column)["ndim"]
    with pytest.raises(ValueError, match=re.escape(
            f"putcol: cell shape {shape} does not match column {column} ndim {ndim}")):
        call(dims)
    assert_same(snapshot(dims), before)


@pytest.mark.parametrize("column", ["N1", "N2"])
def test_undefined_cells_stay_undefined_beside_written_ones(dims, column):
    with pytest.raises(RuntimeError, match=re.escape(f"row 0 of column {column} holds no array")):
        dims.getcol(column)
    cell = np.ones((2,) * int(column[1]))
    dims.putcell(column, 1, cell)
    dims.flush()
    ro = open_ro(dims.name())
    assert_same(ro.getcell(column, 1), cell)
    for row in (0, 2):
        with pytest.raises(RuntimeError,
                           match=re.escape(f"row {row} of column {column} holds no array")):
            ro.getcell(column, row)


def test_cells_of_the_columns_dimensionality_are_stored(dims):
    cells = {"N-1": [np.ones((2, 2, 2)), np.ones(2), np.ones((1, 2, 3))],
             "N0": [np.ones(1), np.ones(4), np.ones((2, 1))],
             "N1": [np.ones(1), np.ones(0), np.ones(3)],
             "N2": [np.ones((1, 2)), np.ones((0, 2)), np.ones((3, 1))]}
    for column, values in cells.items():
        dims.putvarcol(column, {f"r{k}": v for k, v in enumerate(values)})
    dims.putcol("N1", np.ones((2, 5)), 1)
    cells["N1"][1:] = [np.ones(5)] * 2
    dims.flush()
    for column, values in cells.items():
        got = open_ro(dims.name()).getvarcol(column)
        assert_same(got, {f"r{k + 1}": v for k, v in enumerate(values)})


def test_read_only_handles(table):
    ro = open_ro(table.name())
    for call in (lambda: ro.putcol("D", np.ones(5)), lambda: ro.putcell("D", 0, 1.0),
                 lambda: ro.putvarcol("AD", {"r1": np.ones(1)}),
                 lambda: ro.putcolnp("D", [1.0])):
        with pytest.raises(ValueError, match=re.escape("table is not writable")):
            call()
    # A conversion error is reported first.
    with pytest.raises(TypeError, match=re.escape("putcol: unsupported array data int8")):
        ro.putcol("AS", np.zeros(2, dtype=np.int8))


def test_startrow_below_zero_writes_from_row_0(table):
    table.putcol("D", np.ones(2), -5)
    assert_same(table.getcol("D"), np.array([1, 1, 0, 0, 0], dtype=np.float64))


def test_store_col_len(table):
    assert table.store_col_len(0) == 5
    assert table.store_col_len(99) == 0
    assert open_ro(table.name()).store_col_len(0) == 0


# --- Shared backings ----------------------------------------------------------------

def test_two_writable_opens_share_one_backing(table):
    other = open_rw(table.name())
    table.putcell("D", 1, 4.5)
    assert other.getcell("D", 1) == 4.5
    other.putcol("I", np.arange(5))
    assert_same(table.getcol("I"), np.arange(5, dtype=np.int32))
    other.flush()
    assert_same(open_ro(table.name()).getcol("D"), np.array([0, 4.5, 0, 0, 0]))
    assert_same(open_ro(table.name()).getcol("I"), np.arange(5, dtype=np.int32))


def test_docstrings_carry_the_signatures(table):
    import inspect
    assert list(inspect.signature(table.putcol).parameters) == ["column", "value", "startrow", "nrow"]
    assert list(inspect.signature(table.putcell).parameters) == ["column", "row", "value"]
    assert list(inspect.signature(table.putvarcol).parameters) == ["column", "rows", "startrow", "nrow"]
    assert list(inspect.signature(table.store_col_len).parameters) == ["col_idx"]


# --- Writing every column of the corpus back -------------------------------------------



def defined_cells(t, name):
    """{"r<row>": getcell} of the rows whose cells hold an array."""
    out = {}
    for row in range(t.nrows()):
        try:
            out["r%d" % row] = t.getcell(name, row)
        except RuntimeError as e:
            if "holds no array" not in str(e):
                raise
    return out


def read_column(t, name):
    """("col", getcol) for cells of one shape, else ("var", getvarcol); records as
    ("cell", [getcell of each row]); ("defined", {"r<row>": getcell}) of the
    defined cells when some were never written."""
    if t.getcoldesc(name)["valueType"] == "record":
        return "cell", [t.getcell(name, row) for row in range(t.nrows())]
    try:
        return "col", t.getcol(name)
    except ValueError as e:
        if "different shapes" not in str(e):
            raise
        return "var", t.getvarcol(name)
    except RuntimeError as e:
        if "holds no array" not in str(e):
            raise
        return "defined", defined_cells(t, name)


@pytest.mark.skipif(not os.path.isdir(CORPUS), reason="corpus folder absent")
@pytest.mark.parametrize("item,sub", corpus_tables(), ids=[f"{i}/{s}" for i, s in corpus_tables()])
def test_corpus_columns_written_back(tmp_path, item, sub):
    shutil.copytree(os.path.join(CORPUS, item), tmp_path / item)
    path = tmp_path / item / sub
    try:
        before = open_ro(path)
    except RuntimeError:
        pytest.skip("table does not open")
    refused = undecoded_columns(item, sub)
    for name in refused:
        with pytest.raises(RuntimeError, match=undecoded_message(name)):
            before.getcol(name)
    read = {name: read_column(before, name) for name in before.colnames() if name not in refused}
    t = open_rw(path)
    for name, (how, values) in read.items():
        if how == "col":
            t.putcol(name, values)
        elif how == "cell":
            for row, value in enumerate(values):
                t.putcell(name, row, value)
        elif how == "defined":
            # Cells never written are left out, and stay so.
            t.putcol(name, values)
        else:
            t.putvarcol(name, values)
    t.flush()
    after = open_ro(path)
    for name, (how, values) in read.items():
        assert_same(read_column(after, name)[1], values)


# Whole-column writes of 64 KiB to a few MiB take their vectors from a pool of
# vectors that runs dropped by earlier flushes handed back. A vector taken
# again must hold only the new values, whatever the memory order and
# alignment of the array they come from; Bool elements from any nonzero byte.
POOLED_BYTES = 200 << 10
FORMS = ["c_order", "fortran", "strided", "unaligned"]


def in_form(data, form):
    """`data` as an array of the same values in memory order `form`."""
    if form == "fortran":
        return np.asfortranarray(data)
    if form == "strided":
        doubled = np.repeat(data, 2, axis=0)
        return doubled[::2]
    if form == "unaligned":
        raw = np.zeros(data.nbytes + 1, dtype=np.uint8)
        out = np.frombuffer(raw.data, dtype=data.dtype, count=data.size, offset=1)
        out = out.reshape(data.shape)
        out[...] = data
        return out
    return np.ascontiguousarray(data)


@pytest.mark.parametrize("layout", ["ssm_scalar", "ssm_direct"])
@pytest.mark.parametrize("vtype", TYPES)
def test_pooled_runs_hold_only_the_new_values(tmp_path, layout, vtype):
    path = tmp_path / "t"
    dtype = np.dtype(tessaryl.numpy_dtype(vtype))
    cell = () if layout == "ssm_scalar" else CELL
    bits = 1 if dtype.kind == "b" else 8 * dtype.itemsize
    # An odd number of rows: Bool bit strings end inside a word.
    nrow = POOLED_BYTES * 8 // (bits * int(np.prod(cell))) | 1
    names = [f"C{k}" for k in range(len(FORMS))]
    t = create(path, {n: column_desc(vtype, layout) for n in names}, nrow=nrow)
    first = sample(vtype, (nrow,) + cell)
    for n in names:
        t.putcol(n, first)
    t.flush()
    rng = np.random.default_rng(len(vtype))
    if dtype.kind == "b":
        # Bytes 0 to 255, half of them zero, seen as bools.
        raw = rng.integers(0, 256, (nrow,) + cell, dtype=np.uint8)
        raw[rng.random(raw.shape) < 0.5] = 0
        second, expected = raw.view(np.bool_), raw.astype(bool)
    else:
        second = (sample(vtype, (nrow,) + cell)[::-1] * 3).astype(dtype)
        expected = second.copy()
    for n, form in zip(names, FORMS):
        t.putcol(n, in_form(second, form))
        assert_same(t.getcol(n, 7, 3), expected[7:10])
    t.flush()
    assert_columns_read_back(path, names, FORMS, expected)


# An array of another type is converted straight into the run of its cells;
# what is stored is NumPy's astype of it, in every memory order, whatever
# its byte order. Bytes for a Bool column count as true when nonzero.
SOURCE_TYPES = {"boolean": "i1", "uchar": "i8", "short": "f8", "ushort": "i4", "int": "i8",
                "uint": "f4", "int64": "i4", "float": "f8", "double": ">f8",
                "complex": "c16", "dcomplex": "f4"}


@pytest.mark.parametrize("nrow", [5, 20001])
@pytest.mark.parametrize("layout", ["ssm_scalar", "ssm_direct"])
@pytest.mark.parametrize("vtype", TYPES)
def test_arrays_of_other_types_store_their_astype(tmp_path, vtype, layout, nrow):
    path = tmp_path / "t"
    cell = () if layout == "ssm_scalar" else CELL
    forms = FORMS[:3]
    names = [f"C{k}" for k in range(len(forms))]
    t = create(path, {n: column_desc(vtype, layout) for n in names}, nrow=nrow)
    k = np.arange(nrow * int(np.prod(cell))).reshape((nrow,) + cell)
    source = np.dtype(SOURCE_TYPES[vtype])
    value = ((k * 37 - 1000) % 251 - 125).astype(source)
    if source.kind == "c":
        value += 1j * value[::-1].real
    expected = value.astype(tessaryl.numpy_dtype(vtype))
    for n, form in zip(names, forms):
        t.putcol(n, in_form(value, form))
    t.flush()
    assert_columns_read_back(path, names, forms, expected)


# Converted runs of a few MiB and more are spilled as they are converted;
# every layout reads them, and the caller's array may change after the call.
LARGE_CONVERTED = [("ssm_direct", "complex", "c16"), ("ssm_scalar", "double", "f4"),
                   ("TiledColumnStMan", "float", "f8"), ("ism_scalar", "int", "i8"),
                   ("ssm_indirect", "int", "f8")]


@pytest.mark.parametrize("layout,vtype,source", LARGE_CONVERTED)
def test_large_converted_runs(tmp_path, layout, vtype, source):
    path = tmp_path / "t"
    t, shape = large_table(path, layout, vtype)
    value = sample("dcomplex" if source == "c16" else "double", shape).astype(source)
    expected = value.astype(tessaryl.numpy_dtype(vtype))
    t.putcol("C", value)
    value[...] = 0
    assert_same(t.getcol("C", 1000, 3), expected[1000:1003])
    t.flush()
    assert_same(open_ro(path).getcol("C"), expected)


# --- Values read are written back ----------------------------------------------------

INTEGER_TYPES = {"uchar", "short", "ushort", "int", "uint", "int64"}
FLOAT_TYPES = {"float", "double"}
COMPLEX_TYPES = {"complex", "dcomplex"}
# The scalar column types that take a value, by the NumPy kind of the value: a bool
# only a Bool column, an integer any number column (wrapping in narrower integer
# columns), a float any floating column, a complex number only a complex column, text
# only a String column. An int beyond 64 bits (NumPy's kind O) is a float.
TAKEN_BY = {"b": {"boolean"}, "i": INTEGER_TYPES | FLOAT_TYPES | COMPLEX_TYPES,
            "u": INTEGER_TYPES | FLOAT_TYPES | COMPLEX_TYPES, "f": FLOAT_TYPES | COMPLEX_TYPES,
            "O": FLOAT_TYPES | COMPLEX_TYPES, "c": COMPLEX_TYPES, "U": {"string"}}
SCALARS = [True, np.bool_(False), 0, 7, -1, 300, 70000, 2**31, -2**31 - 1, 2**40, 2**63 - 1,
           -2**63, 2**64, 1.5, -2.75, 1e40, float("nan"), 1 + 2j, "x", np.int8(-5),
           np.int16(-300), np.int32(-70000), np.int64(2**40 + 3), np.uint8(200),
           np.uint16(60000), np.uint32(4_000_000_000), np.uint64(2**40), np.float16(1.5),
           np.float32(1.1), np.float64(2.2), np.complex64(1 - 2j), np.complex128(3 + 4j),
           np.str_("y")]


@pytest.fixture(scope="module")
def scalar_columns(tmp_path_factory):
    path = tmp_path_factory.mktemp("scalars") / "t"
    t = create(path, {vtype: {"valueType": vtype} for vtype in TYPES + ["string"]}, nrow=2)
    t.flush()
    return t


def stored_as_numpy(got, vtype):
    if vtype == "string":
        return got
    if vtype in COMPLEX_TYPES:
        got = complex(*got)
    return np.asarray(got).astype(tessaryl.numpy_dtype(vtype))[()]


@pytest.mark.parametrize("value", SCALARS, ids=[f"{type(v).__name__}({v})" for v in SCALARS])
@pytest.mark.parametrize("vtype", TYPES + ["string"])
def test_putcell_converts_scalars_as_numpy_casts_them(scalar_columns, vtype, value):
    t = scalar_columns
    kind = np.asarray(value).dtype.kind
    if vtype in TAKEN_BY[kind]:
        t.putcell(vtype, 0, value)
        t.putcol(vtype, [value], 1, 1)
        if vtype == "string":
            expected = str(value)
        else:
            with np.errstate(all="ignore"):
                source = float(value) if kind == "O" else value
                expected = np.asarray(source).astype(tessaryl.numpy_dtype(vtype))[()]
        for row in (0, 1):
            got = stored_as_numpy(t.getcell(vtype, row), vtype)
            assert_same(np.asarray(got), np.asarray(expected))
    else:
        # The same refusal for the cell and for the same value as an item of a list.
        for call in (lambda: t.putcell(vtype, 0, value), lambda: t.putcol(vtype, [value], 1, 1)):
            with pytest.raises(TypeError, match=re.escape(f"cannot be stored in column {vtype} ")):
                call()


@pytest.mark.parametrize("vtype,values", [
    ("float", [1.5, 2, np.float32(0.1), np.float64(1e-3)]),
    ("uint", [5, 4_000_000_000, np.uint32(7), -1]),
    ("ushort", [65535, np.uint16(3), 1]),
    ("short", [-3, np.int16(-32768), 70000]),
    ("uchar", [255, np.uint8(3), 256]),
])
def test_weather_and_sky_model_columns_take_python_scalars(tmp_path, vtype, values):
    """Float columns (as WEATHER tables hold) and unsigned columns (as sky-model tables
    hold), one cell per Python or NumPy scalar, read back after a reopen."""
    path = tmp_path / "t"
    t = create(path, {"C": {"valueType": vtype, "dataManagerType": "StandardStMan"},
                      "I": {"valueType": vtype, "dataManagerType": "IncrementalStMan"}},
               nrow=len(values))
    for row, v in enumerate(values):
        t.putcell("C", row, v)
        t.putcell("I", row, v)
    t.close()
    expected = np.array(values, dtype=object).astype(np.int64 if vtype != "float" else np.float64)
    expected = expected.astype(tessaryl.numpy_dtype(vtype))
    ro = open_ro(path)
    assert_same(ro.getcol("C"), expected)
    assert_same(ro.getcol("I"), expected)
    # Each cell read is written back as it was.
    t = open_rw(path)
    for row in range(len(values)):
        t.putcell("C", row, t.getcell("C", row))
        t.putcell("I", row, ro.getcol("I")[row])
    t.close()
    assert_same(open_ro(path).getcol("C"), expected)
    assert_same(open_ro(path).getcol("I"), expected)


@pytest.mark.parametrize("value", [[], (), np.zeros(0), np.zeros(0, dtype=np.int8),
                                   np.array([], dtype="<U1"), np.array([], dtype=object),
                                   np.zeros(0, dtype=np.complex64)],
                         ids=["list", "tuple", "float64", "int8", "text", "object", "complex"])
@pytest.mark.parametrize("vtype", TYPES + ["string"])
def test_an_empty_value_is_an_empty_cell_of_any_array_column(tmp_path, vtype, value):
    path = tmp_path / "t"
    cols = {"N1": {"valueType": vtype, "ndim": 1}, "NA": {"valueType": vtype, "ndim": -1},
            "N2": {"valueType": vtype, "ndim": 2}}
    t = create(path, cols, nrow=3)
    t.putcell("N1", 0, value)
    t.putvarcol("N1", {"r1": value, "r2": value, "r3": value})
    t.putcell("NA", 1, value)
    t.putcol("NA", {"r2": value})
    two_axes = np.asarray(value).reshape(0, 3)
    t.putcell("N2", 0, two_axes)
    t.putvarcol("N2", {"r1": two_axes.reshape(3, 0), "r2": two_axes})
    # One axis where the column has two: refused.
    with pytest.raises(ValueError, match=re.escape(
            "putcol: cell shape [0] does not match column N2 ndim 2")):
        t.putcell("N2", 2, value)
    t.flush()
    empty = [] if vtype == "string" else np.zeros(0, dtype=tessaryl.numpy_dtype(vtype))
    ro = open_ro(path)
    for column, rows in (("N1", (0, 1, 2)), ("NA", (1, 2))):
        for row in rows:
            assert_same(ro.getcell(column, row), empty)
    if vtype == "string":
        assert [ro.getcell("N2", r) for r in (0, 1)] == [
            {"shape": [3, 0], "array": []}, {"shape": [0, 3], "array": []}]
    else:
        assert [ro.getcell("N2", r).shape for r in (0, 1)] == [(3, 0), (0, 3)]


def test_an_empty_cell_is_refused_by_a_fixed_shape(table):
    with pytest.raises(ValueError, match=re.escape(
            "putcol: cell shape [0] does not match column FX fixed shape [2, 3]")):
        table.putcell("FX", 0, [])


def undefined_or_empty(t, column, row):
    try:
        v = t.getcell(column, row)
    except RuntimeError as e:
        return "holds no array" in str(e)
    return np.size(v) == 0


@needs_corpus
@pytest.mark.parametrize("item", sorted(
    item for item, rel in corpus_tables() if rel == "OBSERVATION"))
def test_observation_log_and_schedule_are_written_back(tmp_path, item):
    """The LOG and SCHEDULE cells of each real OBSERVATION table (String arrays,
    empty or holding no array at all in most MeasurementSets) read and written back
    by getvarcol/putvarcol and getcell/putcell, and as empty cells."""
    path = copy_corpus(tmp_path, f"{item}/OBSERVATION")
    t = open_rw(path)
    before = {c: v for c, v in readable_columns(t).items() if c not in ("LOG", "SCHEDULE")}
    other = list(before)
    for column in ("LOG", "SCHEDULE"):
        try:
            cells = t.getvarcol(column)
        except RuntimeError as e:
            # No array in the cell: written back as an empty one.
            assert "holds no array" in str(e)
            assert undefined_or_empty(t, column, 0)
            cells = {f"r{r + 1}": [] for r in range(t.nrows())}
        t.putvarcol(column, cells)
        for row in range(t.nrows()):
            t.putcell(column, row, cells[f"r{row + 1}"])
        t.flush()
        assert_same(open_ro(path).getvarcol(column), cells)
        t.putcell(column, 0, [])
        t.putvarcol(column, {"r1": np.array([])})
        t.close()
        t = open_rw(path)
        assert t.getcell(column, 0) == []
        assert_same(t.getvarcol(column, 1), dict(list(cells.items())[1:]))
        t.putcell(column, 0, cells["r1"])
    t.close()
    after = open_ro(path)
    assert {c: after.getvarcol(c) for c in other}.keys() == before.keys()
    for c in other:
        assert_same(after.getvarcol(c), before[c])


# --- Record columns -----------------------------------------------------------------

RECORDS = [{"a": 1, "b": {"c": np.arange(3.0)}}, {}, {"shape": [2], "array": ["x", "y"]},
           {"text": ["p", "q"], "flag": True}]


def test_record_columns_read_and_write_one_dict_per_row(tmp_path):
    path = tmp_path / "t"
    t = create(path, {"R": {"valueType": "record"}}, nrow=len(RECORDS))
    # A dict that looks like a string-array dict is a record in a record column.
    t.putcell("R", 2, RECORDS[2])
    t.putcol("R", RECORDS)
    t.flush()
    got = open_ro(path).getcol("R")
    assert isinstance(got, list)
    assert_identical(got, [open_ro(path).getcell("R", r) for r in range(len(RECORDS))])
    assert_identical(got[2], {"shape": np.array([2], dtype=np.int32), "array": ["x", "y"]})
    assert_identical(open_ro(path).getcol("R", 1, 2), got[1:3])
    assert_identical(open_ro(path).getcolslice("R", [], []), got)
    assert_identical(list(open_ro(path).getvarcol("R").values()), got)
    assert_identical([open_ro(path)[r]["R"] for r in range(len(RECORDS))], got)
    assert open_ro(path).getcol("R", 0, 0) == []
    # What getcol gives putcol takes back, and getvarcol's dict putvarcol.
    t = open_rw(path)
    t.putcol("R", got[::-1])
    t.putvarcol("R", {"r1": got[0], "r2": got[1]})
    t.close()
    assert_identical(open_ro(path).getcol("R"), got[:2] + got[::-1][2:])


def readable_columns(t):
    """getvarcol of each column whose cells all hold a value."""
    out = {}
    for c in t.colnames():
        try:
            out[c] = t.getvarcol(c)
        except RuntimeError as e:
            assert "holds no array" in str(e)
    return out


@needs_corpus
def test_source_model_column_is_written_back(tmp_path):
    path = copy_corpus(tmp_path, "vla_tdem0003.ms/SOURCE")
    t = open_rw(path)
    models = t.getcol("SOURCE_MODEL")
    assert models == [t.getcell("SOURCE_MODEL", r) for r in range(t.nrows())]
    before = readable_columns(t)
    t.putcol("SOURCE_MODEL", models)
    t.putvarcol("SOURCE_MODEL", t.getvarcol("SOURCE_MODEL"))
    t.close()
    after = open_ro(path)
    for c, cells in before.items():
        assert_same(after.getvarcol(c), cells)
    t = open_rw(path)
    t.putcol("SOURCE_MODEL", [{"flux": np.array([1.5, 0.0, 0.0, 0.0]), "kind": "point"}])
    t.close()
    assert_identical(open_ro(path).getcol("SOURCE_MODEL"),
                     [{"flux": np.array([1.5, 0.0, 0.0, 0.0]), "kind": "point"}])
