"""Whole-column and partial-column writes of tiled columns flushed into the
existing tile files: tiles filled in part at the column's end and at the
ends of a run, runs broken by single-cell edits, Bool bits sharing bytes,
and tile files too short for their cells."""

import os
import re

import numpy as np
import pytest

import tessaryl
from corpus import copy_corpus, needs_corpus
from values import run_in_other_process

# Cells of 64 KiB hold 8 rows a tile; 37 rows end in a tile of 5.
ROWS = 37


def desc(layout, vtype, shape):
    """A tiled column of cells of `shape`; fixed for TiledColumnStMan. A
    TiledShapeStMan column needs a shape to stay tiled (without one the
    column goes to StandardStMan)."""
    d = {"valueType": vtype, "ndim": len(shape), "shape": list(shape), "dataManagerType": layout,
         "dataManagerGroup": "T"}
    if layout == "TiledColumnStMan":
        d.update(option=4)
    return d


def values(dtype, rows, shape, seed):
    n = rows * int(np.prod(shape))
    k = np.arange(n, dtype=np.int64) * 7 + seed
    if dtype == np.bool_:
        v = (k % 3) == 0
    elif np.issubdtype(dtype, np.complexfloating):
        v = (k % 1000).astype(dtype) * (1 - 2j)
    else:
        v = (k % 1000).astype(dtype)
    return v.reshape((rows,) + tuple(shape))


# (value type, dtype, cell shape): 64 KiB cells, Bool cells of 2049 x 64
# bits whose tiles (31 rows) end inside a byte, and Bool cells of 15 bits
# that share bytes with their neighbours.
COLUMNS = [("complex", np.complex64, (128, 64)), ("int", np.int32, (128, 128)),
           ("dcomplex", np.complex128, (64, 64)), ("boolean", np.bool_, (2049, 64)),
           ("boolean", np.bool_, (5, 3))]

# (name, edits): each edit is ("col", startrow, nrow, seed) or ("cell", row, seed).
EDITS = [
    ("whole column", [("col", 0, ROWS, 1)]),
    ("run inside tiles at both ends", [("col", 3, 30, 2)]),
    ("run up to the partial last tile", [("col", 9, ROWS - 9, 3)]),
    ("run broken by single cells",
     [("col", 0, ROWS, 4), ("cell", 5, 5), ("cell", 8, 6), ("cell", 36, 7)]),
    ("single cells then a run over them", [("cell", 2, 8), ("cell", 20, 9), ("col", 1, 30, 10)]),
]


@pytest.mark.parametrize("layout", ["TiledColumnStMan", "TiledShapeStMan"])
@pytest.mark.parametrize("vtype,dtype,shape", COLUMNS,
                         ids=[f"{c[0]}{list(c[2])}" for c in COLUMNS])
@pytest.mark.parametrize("edits", [e[1] for e in EDITS], ids=[e[0] for e in EDITS])
def test_flushed_writes_read_back(tmp_path, layout, vtype, dtype, shape, edits):
    path = str(tmp_path / "t")
    t = tessaryl.tables.table(path, {"C": desc(layout, vtype, shape)}, nrow=ROWS)
    assert t.getdminfo()["*1"]["TYPE"] == layout
    expected = values(dtype, ROWS, shape, 0)
    t.putcol("C", expected)
    t.flush()
    expected = expected.copy()
    for e in edits:
        if e[0] == "col":
            _, start, n, seed = e
            v = values(dtype, n, shape, seed)
            t.putcol("C", v, startrow=start, nrow=n)
            expected[start:start + n] = v
        else:
            _, row, seed = e
            v = values(dtype, 1, shape, seed)[0]
            t.putcell("C", row, v)
            expected[row] = v
    t.flush()
    t.close()
    ro = tessaryl.tables.table(path, readonly=True)
    got = ro.getcol("C")
    ro.close()
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("layout", ["TiledColumnStMan", "TiledShapeStMan"])
@pytest.mark.parametrize("keep", [0, 64 * 1024 * 8 + 100], ids=["empty", "one tile and a bit"])
def test_tile_file_too_short_gives_an_error(tmp_path, layout, keep):
    path = str(tmp_path / "t")
    shape = (128, 64)
    t = tessaryl.tables.table(path, {"C": desc(layout, "complex", shape)}, nrow=ROWS)
    t.putcol("C", values(np.complex64, ROWS, shape, 0))
    t.flush()
    t.close()
    tiles = [f for f in os.listdir(path) if "_TSM" in f and os.path.getsize(os.path.join(path, f))]
    assert len(tiles) == 1
    os.truncate(os.path.join(path, tiles[0]), keep)
    # In another process, so that a crash fails the test instead of ending the run.
    result = run_in_other_process(f"""
import numpy as np
t = tessaryl.tables.table({path!r}, readonly=False)
t.putcol("C", np.ones((37, 128, 64), np.complex64))
try:
    t.flush()
    result = "flushed"
except RuntimeError as e:
    result = str(e)
""")
    assert re.search(r"row \d+ outside the 37 rows of the tiled data", result), result


@needs_corpus
@pytest.mark.parametrize("column,dtype", [("DATA", np.complex64), ("FLAG", np.bool_),
                                          ("WEIGHT", np.float32)])
def test_columns_written_by_other_software_take_runs_and_cells(tmp_path, column, dtype):
    # Tiles of 512 rows after an empty hypercube, the last tile partly filled.
    path = copy_corpus(tmp_path, "vla_tdem0003.ms")
    t = tessaryl.tables.table(path, readonly=False)
    expected = t.getcol(column)
    rows = expected.shape[0]
    run = values(dtype, rows - 300, expected.shape[1:], 5)
    t.putcol(column, run, startrow=100, nrow=rows - 300)
    expected[100:rows - 200] = run
    for row in (0, 511, 512, rows - 1):
        cell = values(dtype, 1, expected.shape[1:], row)[0]
        t.putcell(column, row, cell)
        expected[row] = cell
    t.flush()
    t.close()
    ro = tessaryl.tables.table(path, readonly=True)
    np.testing.assert_array_equal(ro.getcol(column), expected)
    ro.close()
