"""A table created with its rows holds the default cells in every layout,
also after it was reopened."""

import os

import numpy as np
import pytest

import tessaryl

NROW = 70  # two full 32-row buckets and a partial one

LAYOUTS = {
    "double": ({"valueType": "double", "dataManagerType": "StandardStMan"}, np.float64, ()),
    "bool": ({"valueType": "boolean", "dataManagerType": "StandardStMan"}, np.bool_, ()),
    "int incremental": ({"valueType": "int", "dataManagerType": "IncrementalStMan"},
                        np.int32, ()),
    "direct": ({"valueType": "complex", "ndim": 2, "shape": [4, 2], "option": 5,
                "dataManagerType": "StandardStMan"}, np.complex64, (4, 2)),
    "indirect": ({"valueType": "float", "ndim": 2, "shape": [3, 2], "option": 4,
                  "dataManagerType": "StandardStMan"}, np.float32, (3, 2)),
    "direct bool": ({"valueType": "boolean", "ndim": 1, "shape": [5], "option": 5,
                     "dataManagerType": "StandardStMan"}, np.bool_, (5,)),
    "tiled column": ({"valueType": "double", "ndim": 2, "shape": [4, 3], "option": 4,
                      "dataManagerType": "TiledColumnStMan"}, np.float64, (4, 3)),
    "tiled shape": ({"valueType": "int", "ndim": 1, "shape": [6], "option": 4,
                     "dataManagerType": "TiledShapeStMan"}, np.int32, (6,)),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_created_rows_read_as_zeros(tmp_path, layout):
    desc, dtype, cell = LAYOUTS[layout]
    path = str(tmp_path / "t")
    t = tessaryl.tables.table(path, {"C": desc, "D": {"valueType": "int"}}, nrow=NROW)
    t.flush()
    t.close()
    reopened = tessaryl.tables.table(path)
    got = reopened.getcol("C")
    expected = np.zeros((NROW,) + cell, dtype=dtype)
    np.testing.assert_array_equal(np.asarray(got), expected)
    assert np.asarray(got).dtype == expected.dtype
    np.testing.assert_array_equal(reopened.getcol("D"), np.zeros(NROW, dtype=np.int32))
    reopened.close()


def held_values(dtype, cell, nrow):
    """Cells that no default equals."""
    return np.full((nrow,) + cell, 7, dtype=dtype)


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_a_table_created_over_an_existing_one_holds_nothing_of_it(tmp_path, layout):
    desc, dtype, cell = LAYOUTS[layout]
    tables = tessaryl.tables
    path = str(tmp_path / "t")
    old = tables.table(path, {"C": desc, "OLD": {"valueType": "int"}}, nrow=3)
    old.putcol("C", held_values(dtype, cell, 3))
    old.putcol("OLD", np.arange(3, dtype=np.int32))
    old.putkeyword("old", 1)
    old.close()

    new_desc = {"C": desc, "D": {"valueType": "int"}}
    new = tables.table(path, new_desc, nrow=4)
    expected = np.zeros((4,) + cell, dtype=dtype)
    for t in (new, tables.table(path, readonly=True)):
        assert t.colnames() == ["C", "D"] and t.nrows() == 4
        assert t.getkeywords() == {}
        np.testing.assert_array_equal(np.asarray(t.getcol("C")), expected)
        np.testing.assert_array_equal(t.getcol("D"), np.zeros(4, np.int32))
    new.close()
    # The directory holds the files of a table made where nothing was, and
    # nothing is left beside it.
    tables.table(str(tmp_path / "fresh"), new_desc, nrow=4).close()
    assert sorted(os.listdir(path)) == sorted(os.listdir(tmp_path / "fresh"))
    assert sorted(os.listdir(tmp_path)) == ["fresh", "t"]
