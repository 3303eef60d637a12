"""Slices of many rows (getcolslice, getcolslicenp, putcolslice) against
NumPy slicing of the values written, over the storage managers, element
types, increments and the states a writable table's rows can be in."""

import numpy as np
import pytest

from tessaryl import tables

NROW = 700
CELL = (24, 40)  # NumPy order; 30 KiB a complex128 cell: several scratch batches
# IncrementalStMan holds no array columns.
MANAGERS = ["StandardStMan", "TiledColumnStMan", "TiledShapeStMan"]
TYPES = [
    ("boolean", np.bool_),
    ("int", np.int32),
    ("float", np.float32),
    ("double", np.float64),
    ("complex", np.complex64),
    ("dcomplex", np.complex128),
]
# blc, trc, inc (None: no increment), slowest axis first.
SLICES = [
    ([0, 0], [0, 39], None),           # one channel of every cell
    ([3, 5], [20, 7], None),
    ([0, 0], [23, 39], [2, 3]),
    ([23, 39], [23, 39], None),        # the last element
    ([1, 0], [22, 39], [5, 1]),
    ([0, 0], [23, 39], None),          # whole cells
    ([2, 1], [2, 38], [1, 37]),
]


def column_values(dtype, nrow=NROW, seed=0):
    rng = np.random.default_rng(seed)
    shape = (nrow,) + CELL
    if dtype == np.bool_:
        return rng.integers(0, 2, shape).astype(bool)
    v = rng.integers(-1000, 1000, shape)
    if np.issubdtype(dtype, np.complexfloating):
        v = v + 1j * rng.integers(-1000, 1000, shape)
    return v.astype(dtype)


def make(path, value_type, dtype, dm, fixed=True, nrow=NROW):
    desc = {"A": {"valueType": value_type, "ndim": 2, "shape": list(CELL),
                  "option": 5 if fixed and dm == "StandardStMan" else (4 if fixed else 0),
                  "dataManagerType": dm, "dataManagerGroup": "G"},
            "S": {"valueType": "int"}}
    t = tables.table(path, desc, nrow=nrow)
    values = column_values(dtype, nrow)
    t.putcol("A", values)
    t.flush()
    t.close()
    return values


def numpy_slice(values, blc, trc, inc):
    inc = inc or [1, 1]
    return values[:, blc[0]:trc[0] + 1:inc[0], blc[1]:trc[1] + 1:inc[1]]


def read_both_ways(t, blc, trc, inc, dtype, startrow=0, nrow=-1):
    got = t.getcolslice("A", blc, trc, inc, startrow, nrow)
    buf = np.full(got.shape, 7, dtype)
    t.getcolslicenp("A", buf, blc, trc, inc, startrow, nrow)
    return got, buf


@pytest.mark.parametrize("dm", MANAGERS)
@pytest.mark.parametrize("value_type, dtype", TYPES)
@pytest.mark.parametrize("fixed", [True, False], ids=["fixed", "free"])
def test_slices_match_numpy(tmp_path, dm, value_type, dtype, fixed):
    path = str(tmp_path / "t")
    values = make(path, value_type, dtype, dm, fixed)
    for readonly in (True, False):
        t = tables.table(path, readonly=readonly)
        for blc, trc, inc in SLICES:
            want = numpy_slice(values, blc, trc, inc)
            got, buf = read_both_ways(t, blc, trc, inc, dtype)
            assert got.dtype == dtype
            np.testing.assert_array_equal(got, want)
            np.testing.assert_array_equal(buf, want)
            # A run of rows in the middle.
            got = t.getcolslice("A", blc, trc, inc, 123, 301)
            np.testing.assert_array_equal(got, want[123:424])
        t.close()


@pytest.mark.parametrize("blc, trc", [([0, 0], [24, 39]), ([-1, 0], [0, 39]), ([5, 0], [4, 39]),
                                      ([0], [0]), ([0, 0, 0], [0, 0, 0])])
def test_slices_outside_the_cells_are_refused_as_for_one_cell(tmp_path, blc, trc):
    path = str(tmp_path / "t")
    make(path, "float", np.float32, "TiledShapeStMan")
    t = tables.table(path)
    try:
        one = t.getcellslice("A", 0, blc, trc)
    except Exception as e:  # the record path's error for one cell
        with pytest.raises(type(e)):
            t.getcolslice("A", blc, trc)
    else:
        if any(b < 0 for b in blc):   # a negative corner reads whole cells
            assert t.getcolslice("A", blc, trc).shape == (NROW,) + one.shape


@pytest.mark.parametrize("dm", MANAGERS)
def test_slices_of_a_writable_table_see_its_edits(tmp_path, dm):
    """Cells buffered but not flushed, rows removed and rows added since the
    last flush read as the table now holds them."""
    path = str(tmp_path / "t")
    values = make(path, "complex", np.complex64, dm)
    t = tables.table(path, readonly=False)
    model = values.copy()
    cell = np.full(CELL, 3 + 4j, np.complex64)
    t.putcell("A", 10, cell)
    model[10] = cell
    t.putcol("A", values[:50] * 2, startrow=300)
    model[300:350] = values[:50] * 2
    t.removerows([0, 5, 400, 401])
    model = np.delete(model, [0, 5, 400, 401], axis=0)
    t.addrows(3)
    t.putcol("A", values[:3] + 1, startrow=len(model))
    model = np.concatenate([model, values[:3] + 1])
    for blc, trc, inc in SLICES:
        want = numpy_slice(model, blc, trc, inc)
        got, buf = read_both_ways(t, blc, trc, inc, np.complex64)
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(buf, want)
        # Rows clear of the buffered cells, after the removed ones.
        np.testing.assert_array_equal(t.getcolslice("A", blc, trc, inc, 100, 150),
                                      want[100:250])
    t.flush()
    got = tables.table(path).getcolslice("A", [0, 0], [0, 39])
    np.testing.assert_array_equal(got, model[:, :1, :])


def test_undefined_cells_are_refused_by_slices(tmp_path):
    path = str(tmp_path / "t")
    desc = {"A": {"valueType": "double", "ndim": 2, "dataManagerType": "TiledShapeStMan",
                  "dataManagerGroup": "G"}}
    t = tables.table(path, desc, nrow=20)
    for r in range(20):
        if r != 13:
            t.putcell("A", r, np.full(CELL, r, np.float64))
    t.flush()
    for readonly in (True, False):
        t = tables.table(path, readonly=readonly)
        np.testing.assert_array_equal(t.getcolslice("A", [0, 0], [0, 1], None, 0, 13)[:, 0, 1],
                                      np.arange(13))
        with pytest.raises(RuntimeError, match="row 13 of column A holds no array"):
            t.getcolslice("A", [0, 0], [0, 1])
        t.close()


def test_a_slice_into_a_buffer_of_another_dtype_converts(tmp_path):
    path = str(tmp_path / "t")
    values = make(path, "int", np.int32, "TiledShapeStMan")
    t = tables.table(path)
    buf = np.zeros((NROW, 1, 40), np.float64)
    t.getcolslicenp("A", buf, [4, 0], [4, 39])
    np.testing.assert_array_equal(buf, values[:, 4:5, :])


# ------------------------------------------------------------------ writes

def raw(a):
    """The bytes of each element of `a`, as an array of one row of bytes
    per element."""
    a = np.ascontiguousarray(a)
    return a.view(np.uint8).reshape(a.shape + (a.dtype.itemsize,))


def float_bits(dtype, shape, seed):
    """Values of `dtype` whose bytes are random: NaNs with payloads among
    them, which must come back with the same bits."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape)) * np.dtype(dtype).itemsize
    return np.frombuffer(rng.integers(0, 256, n, dtype=np.uint8).tobytes(), dtype).reshape(shape)


@pytest.mark.parametrize("dm", MANAGERS)
@pytest.mark.parametrize("value_type, dtype", [("float", np.float32), ("complex", np.complex64),
                                               ("dcomplex", np.complex128), ("int", np.int32)])
def test_a_slice_write_changes_only_its_elements_bytes(tmp_path, dm, value_type, dtype):
    path = str(tmp_path / "t")
    desc = {"A": {"valueType": value_type, "ndim": 2, "shape": list(CELL), "option": 5,
                  "dataManagerType": dm, "dataManagerGroup": "G"}}
    t = tables.table(path, desc, nrow=NROW)
    former = float_bits(dtype, (NROW,) + CELL, 1)
    t.putcol("A", former)
    t.close()
    value = float_bits(dtype, (500, 3, 40), 2)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", value, [5, 0], [7, 39], startrow=100, nrow=500)
    new = former.copy()
    new[100:600, 5:8, :] = value
    # Seen at once in this process, and by others after the flush.
    assert raw(t.getcol("A")).tobytes() == raw(new).tobytes()
    t.flush()
    t.close()
    got = tables.table(path).getcol("A")
    assert raw(got).tobytes() == raw(new).tobytes()


@pytest.mark.parametrize("dm", MANAGERS)
@pytest.mark.parametrize("value_type, dtype", TYPES)
@pytest.mark.parametrize("fixed", [True, False], ids=["fixed", "free"])
def test_slice_writes_over_buffered_removed_and_added_rows(tmp_path, dm, value_type, dtype,
                                                           fixed):
    path = str(tmp_path / "t")
    values = make(path, value_type, dtype, dm, fixed)
    t = tables.table(path, readonly=False)
    model = values.copy()
    t.putcol("A", values[:20][::-1], startrow=40)
    model[40:60] = values[:20][::-1]
    t.removerows([1, 2, 3])
    model = np.delete(model, [1, 2, 3], axis=0)
    t.addrows(4)
    t.putcol("A", values[:4], startrow=len(model))
    model = np.concatenate([model, values[:4]])
    patch = column_values(dtype, len(model), seed=9)[:, :2, 5:9]
    t.putcolslice("A", patch, [10, 5], [11, 8])
    model[:, 10:12, 5:9] = patch
    np.testing.assert_array_equal(t.getcol("A"), model)
    t.flush()
    t.close()
    np.testing.assert_array_equal(tables.table(path).getcol("A"), model)


@pytest.mark.parametrize("blc, trc, shape, where", [
    # A value larger than the slice: only what lies in the slice lands.
    ([0, 0], [0, 0], (2, 2), (slice(0, 1), slice(0, 1))),
    # A slice reaching beyond the cell: only what lies in the cell lands.
    ([22, 38], [25, 41], (4, 4), (slice(22, 24), slice(38, 40))),
    # A negative trc reaches as far as the value does.
    ([1, 2], [-1, -1], (3, 3), (slice(1, 4), slice(2, 5))),
])
def test_slice_writes_place_elements_as_one_cell_write_does(tmp_path, blc, trc, shape, where):
    path = str(tmp_path / "t")
    values = make(path, "double", np.float64, "TiledShapeStMan")
    t = tables.table(path, readonly=False)
    value = column_values(np.float64, NROW, seed=3)[:, :shape[0], :shape[1]].copy()
    t.putcolslice("A", value, blc, trc)
    model = values.copy()
    rows, cols = where
    model[:, rows, cols] = value[:, :rows.stop - rows.start, :cols.stop - cols.start]
    np.testing.assert_array_equal(t.getcol("A"), model)


@pytest.mark.parametrize("dm", MANAGERS)
@pytest.mark.parametrize("value_type, dtype", [("boolean", np.bool_), ("int", np.int32)])
def test_long_slices_of_a_writable_table_mix_stored_and_buffered_batches(tmp_path, dm,
                                                                         value_type, dtype):
    nrow = 9000  # batches of 4096 rows: stored ones beside ones with edits
    path = str(tmp_path / "t")
    values = make(path, value_type, dtype, dm, nrow=nrow)
    t = tables.table(path, readonly=False)
    model = values.copy()
    t.putcol("A", values[:7][::-1], startrow=5000)
    model[5000:5007] = values[:7][::-1]
    t.removerows([9, 8500])
    model = np.delete(model, [9, 8500], axis=0)
    for blc, trc, inc in SLICES[:3]:
        want = numpy_slice(model, blc, trc, inc)
        np.testing.assert_array_equal(t.getcolslice("A", blc, trc, inc), want)
        np.testing.assert_array_equal(t.getcolslice("A", blc, trc, inc, 100, 8000),
                                      want[100:8100])


def test_a_slice_write_failing_partway_changes_nothing(tmp_path):
    """The write patches a batch of cells at a time; a cell that cannot be
    read in a later batch (here past the end of a cut array file) fails the
    call, and the batches stored before it are put back."""
    import os

    path = str(tmp_path / "t")
    desc = {"A": {"valueType": "double", "ndim": 2, "shape": list(CELL), "option": 4,
                  "dataManagerType": "StandardStMan"}}
    t = tables.table(path, desc, nrow=3000)
    former = np.arange(3000 * 960, dtype=float).reshape((3000,) + CELL)
    t.putcol("A", former)
    t.close()
    arrays = os.path.join(path, "table.f0i")
    os.truncate(arrays, os.path.getsize(arrays) // 2)
    t = tables.table(path, readonly=False)
    with pytest.raises(RuntimeError, match="outside the array index file"):
        t.putcolslice("A", np.ones((3000, 1, 40)), [0, 0], [0, 39])
    np.testing.assert_array_equal(t.getcol("A", 0, 1400), former[:1400])
    t.flush()
    t.close()
    np.testing.assert_array_equal(tables.table(path).getcol("A", 0, 1400), former[:1400])


@pytest.mark.parametrize("dm", ["StandardStMan", "TiledShapeStMan"])
def test_slice_writes_into_cells_of_several_shapes(tmp_path, dm):
    """A column without a fixed shape: a batch whose cells differ in shape
    is written cell by cell; each cell takes the elements that fall in it."""
    path = str(tmp_path / "t")
    desc = {"A": {"valueType": "float", "ndim": 2, "dataManagerType": dm,
                  "dataManagerGroup": "G"}}
    nrow, wide = 2500, (24, 50)
    t = tables.table(path, desc, nrow=nrow)
    cells = [np.full(CELL if r < 1800 else wide, r, np.float32) for r in range(nrow)]
    for r, c in enumerate(cells):
        t.putcell("A", r, c)
    t.close()
    t = tables.table(path, readonly=False)
    value = np.arange(nrow * 2 * 45, dtype=np.float32).reshape(nrow, 2, 45)
    t.putcolslice("A", value, [3, 0], [4, 44])
    for r, c in enumerate(cells):
        n = min(45, c.shape[1])
        c[3:5, :n] = value[r, :, :n]
    t.flush()
    t.close()
    t = tables.table(path)
    for r in (0, 1799, 1800, 2499):
        np.testing.assert_array_equal(t.getcell("A", r), cells[r])
    np.testing.assert_array_equal(t.getcol("A", 0, 1800), np.stack(cells[:1800]))
    np.testing.assert_array_equal(t.getcol("A", 1800, 700), np.stack(cells[1800:]))


# Values of another dtype than the column's, converted as putcol converts
# them: (column type, column dtype, value dtype). The values are whole
# numbers inside every type's range, so that NumPy's astype is the oracle.
CONVERSIONS = [
    ("complex", np.complex64, np.float64),
    ("complex", np.complex64, np.complex128),
    ("dcomplex", np.complex128, np.int32),
    ("float", np.float32, np.int32),
    ("double", np.float64, np.uint8),
    ("double", np.float64, np.float32),
    ("int", np.int32, np.int64),
    ("int", np.int32, np.bool_),
    ("short", np.int16, np.float64),
]
# Rows written: a range of them (read, patched and stored a batch at a time),
# or most or every row (for a large column, laid into a file beside the data
# file, the rows outside the range copied as they are).
ROW_SPANS = {"a range": (100, 300), "most rows": (50, 600), "every row": (0, NROW)}


def make_dtype(path, value_type, dtype, dm):
    desc = {"A": {"valueType": value_type, "ndim": 2, "shape": list(CELL), "option": 5,
                  "dataManagerType": dm, "dataManagerGroup": "G"}}
    t = tables.table(path, desc, nrow=NROW)
    values = column_values(np.int16, NROW).astype(dtype)
    t.putcol("A", values)
    t.close()
    return values


@pytest.mark.parametrize("dm", MANAGERS)
@pytest.mark.parametrize("value_type, dtype, value_dtype", CONVERSIONS)
@pytest.mark.parametrize("span", ROW_SPANS)
def test_slice_writes_of_other_dtypes_convert_as_putcol_does(tmp_path, dm, value_type, dtype,
                                                             value_dtype, span):
    path = str(tmp_path / "t")
    values = make_dtype(path, value_type, dtype, dm)
    start, n = ROW_SPANS[span]
    value = column_values(value_dtype, n, seed=4)[:, 2:5, 7:9]
    if value_dtype == np.uint8:
        value = column_values(np.int16, n, seed=4)[:, 2:5, 7:9].astype(np.uint8)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", value, [6, 30], [8, 31], start, n)
    model = values.copy()
    model[start:start + n, 6:9, 30:32] = value.astype(dtype)
    got = t.getcol("A")
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, model)
    t.flush()
    t.close()
    np.testing.assert_array_equal(tables.table(path).getcol("A"), model)


@pytest.mark.parametrize("span", ROW_SPANS)
@pytest.mark.parametrize("value, column", [
    (np.ones((NROW, 1, 2), np.complex128), "float"),
    (np.array([[["a", "b"]]] * NROW), "complex"),
    ([[[1.0, 2.0]]] * NROW, "complex"),
    (np.ones((NROW, 1, 2), np.int8), "complex"),
])
def test_slice_writes_of_values_a_column_cannot_take_are_refused(tmp_path, span, value, column):
    path = str(tmp_path / "t")
    dtype = {"float": np.float32, "complex": np.complex64}[column]
    values = make_dtype(path, column, dtype, "TiledShapeStMan")
    start, n = ROW_SPANS[span]
    t = tables.table(path, readonly=False)
    with pytest.raises(TypeError, match="putcolslice: "):
        t.putcolslice("A", value[:n] if not isinstance(value, list) else value[:n], [0, 0],
                      [0, 1], start, n)
    np.testing.assert_array_equal(t.getcol("A"), values)


@pytest.mark.parametrize("dm", ["StandardStMan", "TiledColumnStMan", "TiledShapeStMan"])
def test_slice_writes_of_every_row_keep_every_other_byte(tmp_path, dm):
    """Every row of a column written whole first, then two bands: each band
    starts from what the column holds at that moment (the data file, then
    the file the band before it left), and the other elements keep their
    bits, NaN payloads among them."""
    import os

    path = str(tmp_path / "t")
    desc = {"A": {"valueType": "complex", "ndim": 2, "shape": list(CELL), "option": 5,
                  "dataManagerType": dm, "dataManagerGroup": "G"}}
    t = tables.table(path, desc, nrow=NROW)
    t.putcol("A", float_bits(np.complex64, (NROW,) + CELL, 1))
    t.close()
    model = float_bits(np.complex64, (NROW,) + CELL, 5).copy()
    t = tables.table(path, readonly=False)
    t.putcol("A", model)
    for seed, (rows, cols) in enumerate([(slice(0, 1), slice(0, 40)), (slice(10, 14), slice(3, 9))]):
        band = float_bits(np.complex64, (NROW, rows.stop - rows.start, cols.stop - cols.start),
                          seed + 7)
        t.putcolslice("A", band, [rows.start, cols.start], [rows.stop - 1, cols.stop - 1])
        model[:, rows, cols] = band
        assert raw(t.getcol("A")).tobytes() == raw(model).tobytes()
    t.flush()
    assert raw(t.getcol("A")).tobytes() == raw(model).tobytes()
    t.close()
    assert raw(tables.table(path).getcol("A")).tobytes() == raw(model).tobytes()
    assert [f for f in os.listdir(path) if f.startswith(".")] == []


# Array columns no fill from the data files serves, read a batch of rows at a
# time: text, and Bool cells of a StandardStMan.
BATCHED_ROWS = 9000


def text_values(nrow):
    k = np.arange(nrow * CELL[0] * CELL[1]).reshape((nrow,) + CELL)
    return np.char.add("v", (k % 1013).astype(str))


@pytest.mark.parametrize("value_type, values", [
    ("string", text_values(BATCHED_ROWS)),
    ("boolean", column_values(np.bool_, BATCHED_ROWS)),
], ids=["string", "boolean"])
@pytest.mark.parametrize("writable", [False, True], ids=["read-only", "writable"])
def test_slices_no_fill_serves_match_numpy(tmp_path, value_type, values, writable):
    path = str(tmp_path / "t")
    desc = {"A": {"valueType": value_type, "ndim": 2, "shape": list(CELL),
                  "dataManagerType": "StandardStMan"}}
    t = tables.table(path, desc, nrow=BATCHED_ROWS)
    if value_type == "string":
        t.putcol("A", {"shape": list(values.shape), "array": values.ravel().tolist()})
    else:
        t.putcol("A", values)
    t.close()
    t = tables.table(path, readonly=not writable)
    model = values.copy()
    if writable:
        # A buffered edit in a later batch.
        t.putcell("A", 6000, values[0])
        model[6000] = values[0]
    for blc, trc, inc in SLICES[:3]:
        for startrow, nrow in ((0, -1), (100, 8000)):
            want = numpy_slice(model, blc, trc, inc)[startrow:]
            if nrow >= 0:
                want = want[:nrow]
            got = t.getcolslice("A", blc, trc, inc, startrow, nrow)
            if value_type == "string":
                assert got == {"shape": list(want.shape), "array": want.ravel().tolist()}
            else:
                assert got.dtype == want.dtype
                np.testing.assert_array_equal(got, want)
