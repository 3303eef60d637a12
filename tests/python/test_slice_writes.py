import os
import re
import shutil

import numpy as np
import pytest

from tessaryl import tables
from corpus import CORPUS, needs_corpus


# valueType, the dtype getcol gives, a value dtype that needs no conversion.
TYPES = [
    ("boolean", np.bool_, np.bool_),
    ("uchar", np.uint8, np.uint8),
    ("short", np.int16, np.int16),
    ("ushort", np.uint16, np.uint16),
    ("int", np.int32, np.int32),
    ("uint", np.uint32, np.int64),
    ("int64", np.int64, np.int64),
    ("float", np.float32, np.float32),
    ("double", np.float64, np.float64),
    ("complex", np.complex64, np.complex64),
    ("dcomplex", np.complex128, np.complex128),
]


def make(tmp_path, value_type="double", nrow=3, **extra):
    path = str(tmp_path / "t.tab")
    desc = {
        "A": dict({"valueType": value_type, "ndim": 2, "shape": [4, 5]}, **extra),
        "D": {"valueType": "double"},
        "V": {"valueType": "double", "ndim": 2},
    }
    tables.table(path, desc, nrow=nrow).flush()
    return path


def values(shape, dtype):
    v = np.arange(1, np.prod(shape) + 1).reshape(shape)
    if np.issubdtype(dtype, np.complexfloating):
        v = v + 1j * v
    return (v % 2 if dtype == np.bool_ else v).astype(dtype)


def reread(path, column):
    return tables.table(path, readonly=True).getcol(column)


@pytest.mark.parametrize("dm", ["StandardStMan", "TiledColumnStMan", "TiledShapeStMan"])
@pytest.mark.parametrize("value_type, dtype, value_dtype", TYPES)
def test_slice_replaces_only_its_elements(tmp_path, value_type, dtype, value_dtype, dm):
    path = make(tmp_path, value_type, dataManagerType=dm, dataManagerGroup="G")
    t = tables.table(path, readonly=False)
    value = values((3, 2, 2), value_dtype)
    assert t.putcolslice("A", value, [1, 2], [2, 3]) is None
    t.flush()
    got = reread(path, "A")
    expected = np.zeros((3, 4, 5), dtype)
    expected[:, 1:3, 2:4] = value.astype(dtype)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("value_dtype", [np.int32, np.int64, np.float32, np.uint8, np.bool_])
def test_values_take_the_column_type(tmp_path, value_dtype):
    path = make(tmp_path, "double")
    t = tables.table(path, readonly=False)
    value = values((1, 2, 2), value_dtype)
    t.putcolslice("A", value, [0, 0], [1, 1], startrow=1)
    t.flush()
    got = reread(path, "A")
    np.testing.assert_array_equal(got[1, :2, :2], value[0].astype(np.float64))
    assert not got[0].any() and not got[2].any()


def test_negative_trc_reaches_as_far_as_the_value(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    value = values((3, 3, 3), np.float64)
    t.putcolslice("A", value, [1, 2], [-1, -1])
    t.flush()
    expected = np.zeros((3, 4, 5))
    expected[:, 1:4, 2:5] = value
    np.testing.assert_array_equal(reread(path, "A"), expected)


def test_negative_blc_means_zero(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    value = values((3, 2, 2), np.float64)
    t.putcolslice("A", value, [-3, 1], [1, 2])
    t.flush()
    expected = np.zeros((3, 4, 5))
    expected[:, 0:2, 1:3] = value
    np.testing.assert_array_equal(reread(path, "A"), expected)


def test_elements_outside_the_slice_are_skipped(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", values((3, 2, 2), np.float64), [0, 0], [0, 0])
    t.flush()
    expected = np.zeros((3, 4, 5))
    expected[:, 0, 0] = [1, 5, 9]
    np.testing.assert_array_equal(reread(path, "A"), expected)


def test_slice_beyond_the_cell_writes_what_falls_inside(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", values((1, 2, 2), np.float64), [3, 4], [4, 5])
    t.flush()
    got = reread(path, "A")
    assert got[0, 3, 4] == 1
    assert np.count_nonzero(got) == 1


def test_rows_beyond_the_value_keep_their_cells(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", np.full((3, 4, 5), 7.0), [0, 0], [3, 4])
    t.putcolslice("A", np.ones((1, 1, 1)), [2, 2], [2, 2], nrow=3)
    t.flush()
    expected = np.full((3, 4, 5), 7.0)
    expected[0, 2, 2] = 1
    np.testing.assert_array_equal(reread(path, "A"), expected)


def test_row_arguments(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    # A negative startrow writes from row 0; nrow 0 takes the value's length.
    t.putcolslice("A", np.ones((2, 1, 1)), [1, 1], [1, 1], startrow=-4)
    t.putcolslice("A", np.full((1, 1, 1), 2.0), [0, 0], [0, 0], startrow=2, nrow=0)
    t.flush()
    got = reread(path, "A")
    assert got[0, 1, 1] == got[1, 1, 1] == 1 and got[2, 0, 0] == 2
    assert np.count_nonzero(got) == 3


def test_writes_are_seen_before_the_flush(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", np.ones((1, 1, 2)), [1, 1], [1, 2], startrow=1)
    other = tables.table(path, readonly=False)
    np.testing.assert_array_equal(other.getcell("A", 1)[1, 1:3], [1, 1])


@needs_corpus
def test_tiled_corpus_column_keeps_the_rest_of_its_cells(tmp_path):
    path = str(tmp_path / "vla.ms")
    shutil.copytree(os.path.join(CORPUS, "vla_tdem0003.ms"), path)
    before = tables.table(path, readonly=True).getcol("DATA", 0, 4)
    t = tables.table(path, readonly=False)
    value = (np.arange(2 * 64) + 1j).astype(np.complex64).reshape(2, 64, 1)
    t.putcolslice("DATA", value, [0, 1], [63, 1], startrow=1)
    t.flush()
    after = tables.table(path, readonly=True).getcol("DATA", 0, 4)
    expected = before.copy()
    expected[1:3, :, 1:2] = value
    np.testing.assert_array_equal(after, expected)


@pytest.mark.parametrize(
    "value", [np.ones((1, 2, 2), np.int8), [[[1.0, 2.0]]], np.array([["a"]], dtype=object)]
)
def test_unsupported_values(tmp_path, value):
    t = tables.table(make(tmp_path), readonly=False)
    with pytest.raises(TypeError, match=re.escape("putcolslice: unsupported element type")):
        t.putcolslice("A", value, [0, 0], [1, -1])


def test_value_without_axes(tmp_path):
    t = tables.table(make(tmp_path), readonly=False)
    with pytest.raises(ValueError, match=re.escape("putcolslice: empty value")):
        t.putcolslice("A", np.array(1.0), [0, 0], [1, 1], nrow=1)


def test_value_without_length(tmp_path):
    t = tables.table(make(tmp_path), readonly=False)
    with pytest.raises(TypeError, match="unsized"):
        t.putcolslice("A", np.array(1.0), [0, 0], [1, 1])


def test_missing_column(tmp_path):
    t = tables.table(make(tmp_path), readonly=False)
    with pytest.raises(KeyError, match=re.escape("no such column: NOPE")):
        t.putcolslice("NOPE", np.ones((1, 1, 1)), [0, 0], [0, 0])


@pytest.mark.parametrize("blc, trc", [("00", [0, 0]), ([0, 0], "00"), ([0.5, 0], [1, 1])])
def test_corners_must_be_sequences_of_ints(tmp_path, blc, trc):
    t = tables.table(make(tmp_path), readonly=False)
    with pytest.raises(TypeError):
        t.putcolslice("A", np.ones((1, 1, 1)), blc, trc)


def test_read_only_handle(tmp_path):
    t = tables.table(make(tmp_path), readonly=True)
    with pytest.raises(ValueError, match=re.escape("table is not writable")):
        t.putcolslice("A", np.ones((1, 1, 1)), [0, 0], [0, 0])


@pytest.mark.parametrize("startrow,nrow", [(2, 0), (0, 10**15), (7, 1)])
def test_rows_beyond_the_table_store_nothing(tmp_path, startrow, nrow):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    message = f"row {max(startrow, 3)} is out of range (table has 3 rows)"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        t.putcolslice("A", np.ones((2, 1, 1)), [0, 0], [0, 0], startrow=startrow, nrow=nrow)
    assert not t.getcol("A").any()
    t.flush()
    assert not reread(path, "A").any()


def test_scalar_column_refuses_the_rebuilt_cell(tmp_path):
    t = tables.table(make(tmp_path), readonly=False)
    msg = "putcol/putcell: array cannot be stored in column D (valueType double)"
    with pytest.raises(TypeError, match=re.escape(msg)):
        t.putcolslice("D", np.ones((1, 1)), [0], [0])


@pytest.mark.parametrize(
    "value_type, value, kind",
    [("float", np.ones((1, 1, 1), np.complex128), "dcomplex"),
     ("int", np.ones((1, 1, 1), np.complex64), "complex")],
)
def test_values_that_cannot_take_the_column_type(tmp_path, value_type, value, kind):
    path = make(tmp_path, value_type)
    t = tables.table(path, readonly=False)
    msg = f"putcolslice: {kind} values cannot be stored in column A (valueType {value_type})"
    with pytest.raises(TypeError, match=re.escape(msg)):
        t.putcolslice("A", value, [0, 0], [0, 0])
    t.flush()
    assert not reread(path, "A").any()


@pytest.mark.parametrize(
    "value, blc, trc, msg",
    [
        (np.ones((3, 2)), [0], [1],
         "putcolslice: the value's cells have 1 axes, the cell of row 0 in column A has 2"),
        (np.ones((3, 1, 1, 1)), [0, 0, 0], [0, 0, 0],
         "putcolslice: the value's cells have 3 axes, the cell of row 0 in column A has 2"),
        (np.ones((3, 2, 2)), [0], [1, 1],
         "putcolslice: blc and trc need 2 entries, one per axis of the value's cells "
         "(got 1 and 2)"),
        (np.ones((3, 2, 2)), [0, 0], [1],
         "putcolslice: blc and trc need 2 entries, one per axis of the value's cells "
         "(got 2 and 1)"),
    ],
)
def test_slices_that_do_not_map_onto_the_cells(tmp_path, value, blc, trc, msg):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    with pytest.raises(ValueError, match=re.escape(msg)):
        t.putcolslice("A", value, blc, trc)
    t.flush()
    assert not reread(path, "A").any()


def test_longer_corners_ignore_their_extra_entries(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcolslice("A", np.ones((1, 1, 1)), [1, 1, 9], [1, 1, 9])
    t.flush()
    assert reread(path, "A")[0, 1, 1] == 1


@pytest.mark.parametrize("blc, trc", [([0, 0], [-1, -1]), ([], []), ([-2, 0], [-1, -5])])
def test_whole_cells_go_through_putcol(tmp_path, blc, trc):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    # A list is accepted here only because putcol takes it.
    cells = np.arange(2 * 4 * 5, dtype=np.float64).reshape(2, 4, 5)
    t.putcolslice("A", cells.tolist(), blc, trc, startrow=1)
    t.flush()
    got = reread(path, "A")
    np.testing.assert_array_equal(got[1:], cells)
    assert not got[0].any()


def test_partial_corners_need_a_numpy_array(tmp_path):
    t = tables.table(make(tmp_path), readonly=False)
    with pytest.raises(TypeError, match=re.escape("putcolslice: unsupported element type")):
        t.putcolslice("A", np.ones((1, 4, 5)).tolist(), [0, 0], [1, -1])


def test_cells_of_different_shapes_keep_their_shapes(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcol("V", np.zeros((1, 2, 3)), startrow=0)
    t.putcol("V", np.zeros((1, 4, 2)), startrow=1)
    t.putcolslice("V", np.array([[[1.0]], [[2.0]]]), [1, 1], [1, 1])
    t.flush()
    r = tables.table(path, readonly=True)
    for row, shape, v in [(0, (2, 3), 1.0), (1, (4, 2), 2.0)]:
        expected = np.zeros(shape)
        expected[1, 1] = v
        np.testing.assert_array_equal(r.getcell("V", row), expected)


def test_unwritten_cell_without_a_shape_is_refused(tmp_path):
    path = make(tmp_path)
    t = tables.table(path, readonly=False)
    # Patching it would invent the elements outside the slice.
    msg = "row 2 of column V holds no array"
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        t.putcolslice("V", np.ones((1, 1, 1)), [0, 0], [0, 0], startrow=2)
