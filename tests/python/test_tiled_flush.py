"""Whole-column and partial-column writes of tiled columns flushed into the
existing tile files: tiles filled in part at the column's end and at the
ends of a run, runs broken by single-cell edits, Bool bits sharing bytes,
and tile files too short for their cells."""

import os
import re
import struct

import numpy as np
import pytest

import tessaryl
from corpus import copy_corpus, needs_corpus
from values import is_undefined, run_in_other_process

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


# --- Tiled layouts of other writers, grown and given cells -------------------

def _obj(name, version, content):
    n = name.encode()
    body = struct.pack(">I", len(n)) + n + struct.pack(">I", version) + content
    return struct.pack(">I", 4 + len(body)) + body


def _ipos(vals):
    return _obj("IPosition", 1,
                struct.pack(">I", len(vals)) + b"".join(struct.pack(">i", v) for v in vals))


_EMPTY_RECORD = _obj("Record", 1, _obj("RecordDesc", 2, struct.pack(">i", 0)) + struct.pack(">i", 1))


def _cube(extensible, shape, tile, number):
    return (struct.pack(">I", 1) + _EMPTY_RECORD + bytes([extensible]) +
            struct.pack(">i", len(shape)) + _ipos(shape) + _ipos(tile) +
            struct.pack(">iI", number, 0))


def foreign_bool_header(kind, seq, nrow, tile, length):
    """The header another writer gives a Bool column of [2, 2] cells in one
    hypercube of tiles of `tile` (file order, rows last)."""
    shape = kind == "TiledShapeStMan"
    inner = bytes([0]) + struct.pack(">II", seq, nrow) + struct.pack(">Ii", 1, 0)
    inner += struct.pack(">I", 5) + b"Hyper" + struct.pack(">Ii", 0, 3)
    inner += struct.pack(">I", 2 if shape else 1) + (bytes([0]) if shape else b"")
    inner += bytes([1]) + struct.pack(">III", 1, 1 if shape else 0, length)
    cubes = [_cube(1, [2, 2, nrow], tile, 1 if shape else 0)]
    if shape:
        cubes.insert(0, _cube(0, [], [], -1))
    inner += struct.pack(">I", len(cubes)) + b"".join(cubes)
    content = (b"" if shape else _ipos(tile)) + _obj("TiledStMan", 2, inner)
    if shape:
        content += _ipos(tile) + struct.pack(">I", 1)
        for v in (nrow - 1, 1, nrow - 1):
            content += _obj("Block", 1, struct.pack(">II", 1, v))
    return struct.pack(">I", 0xBEBEBEBE) + _obj(kind, 1, content)


def foreign_bool_tiles(cells, tile):
    """Tile bytes of (n, 2, 2) Bool cells in tiles of `tile`, grid order."""
    cube = [2, 2, len(cells)]
    grid = [-(-cube[k] // tile[k]) for k in range(3)]
    tile_bytes = -(-int(np.prod(tile)) // 8)
    out = bytearray(tile_bytes * int(np.prod(grid)))
    for r, cell in enumerate(cells):
        for i1 in range(2):
            for i0 in range(2):
                if not cell[i1][i0]:  # file axis 0 is the last NumPy axis
                    continue
                t = i0 // tile[0] + grid[0] * (i1 // tile[1] + grid[1] * (r // tile[2]))
                e = i0 % tile[0] + tile[0] * (i1 % tile[1] + tile[1] * (r % tile[2]))
                bit = t * tile_bytes * 8 + e
                out[bit // 8] |= 1 << (bit % 8)
    return bytes(out)


def tiled_spec(t, column):
    for info in t.getdminfo().values():
        if column in info["COLUMNS"]:
            return info["SPEC"]
    raise KeyError(column)


@pytest.mark.parametrize("kind", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("tile", [[2, 2, 2], [2, 1, 3], [4, 4, 2]],
                         ids=["tiles of 2 rows", "cells over two tiles", "tiles past the cells"])
def test_bool_fixed_shape_columns_of_other_writers_grow_in_their_hypercube(tmp_path, kind, tile):
    path = str(tmp_path / "t")
    desc = {"F": {"valueType": "bool", "shape": [2, 2], "ndim": 2, "dataManagerType": kind,
                  "dataManagerGroup": "G"}, "N": {"valueType": "int"}}
    cells = np.zeros((5, 2, 2), bool)
    cells[:, 0, 1] = True
    cells[1] = True
    cells[4, 1, 0] = True
    t = tessaryl.tables.table(path, desc, nrow=5)
    t.putcol("F", cells)
    seq = [i["SEQNR"] for i in t.getdminfo().values() if "F" in i["COLUMNS"]][0]
    t.close()
    # The column's files replaced by those of another writer's layout.
    number = 1 if kind == "TiledShapeStMan" else 0
    for name in os.listdir(path):
        if name.startswith(f"table.f{seq}_TSM"):
            os.remove(os.path.join(path, name))
    tiles = foreign_bool_tiles(cells, tile)
    with open(os.path.join(path, f"table.f{seq}_TSM{number}"), "wb") as f:
        f.write(tiles)
    with open(os.path.join(path, f"table.f{seq}"), "wb") as f:
        f.write(foreign_bool_header(kind, seq, 5, tile, len(tiles)))

    t = tessaryl.tables.table(path, readonly=False)
    np.testing.assert_array_equal(t.getcol("F"), cells)
    t.addrows(2)
    t.putcell("F", 6, cells[1])
    t.flush()
    t.close()
    t = tessaryl.tables.table(path)
    got = t.getcol("F")
    np.testing.assert_array_equal(got[:5], cells)
    assert not got[5].any()  # the default of a fixed-shape Bool cell
    np.testing.assert_array_equal(got[6], cells[1])
    # The hypercube was extended, its tiles as they were.
    spec = tiled_spec(t, "F")
    if kind == "TiledShapeStMan":
        cubes = [c for c in spec["HYPERCUBES"].values() if c["CubeShape"]]
        assert [(c["CubeShape"], c["TileShape"]) for c in cubes] == [([2, 2, 7], tile)]
    else:
        assert spec["DEFAULTTILESHAPE"] == tile
    with open(os.path.join(path, f"table.f{seq}_TSM{number}"), "rb") as f:
        assert f.read(len(tiles))[:len(tiles) - 1] == tiles[:len(tiles) - 1]
    t.close()


def flag_category_cell(k):
    return (np.arange(64 * 4).reshape(1, 64, 4) + k) % 3 == 0


@needs_corpus
def test_cells_given_to_rows_without_an_array_get_hypercubes_of_their_own(tmp_path):
    # FLAG_CATEGORY lies in no hypercube at all (a header and no tile file).
    path = copy_corpus(tmp_path, "vla_tdem0003.ms")
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            os.chmod(os.path.join(d, n), 0o755 if n in dirs else 0o644)
    others = {n: open(os.path.join(path, n), "rb").read()
              for n in os.listdir(path) if n.startswith("table.f") and not n.startswith("table.f4")}
    t = tessaryl.tables.table(path, readonly=False)
    nrow = t.nrows()
    t.putcell("FLAG_CATEGORY", 0, flag_category_cell(0))
    t.putcell("FLAG_CATEGORY", 2, flag_category_cell(2))
    t.flush()
    t.close()

    def check(cells):
        t = tessaryl.tables.table(path)
        for r in range(nrow):
            if r in cells:
                np.testing.assert_array_equal(t.getcell("FLAG_CATEGORY", r), cells[r])
            else:
                assert is_undefined(t, "FLAG_CATEGORY", r), r
        t.close()

    check({0: flag_category_cell(0), 2: flag_category_cell(2)})
    # Written in place: the other managers' files untouched.
    for n, b in others.items():
        assert open(os.path.join(path, n), "rb").read() == b, n

    # A cell of another shape: the manager is written anew, in the layout
    # other writers give cells of several shapes, rows without an array
    # still in no hypercube (not cells of false).
    two = np.ones((2, 64, 4), bool)
    t = tessaryl.tables.table(path, readonly=False)
    t.putcell("FLAG_CATEGORY", 0, two)
    t.flush()
    t.close()
    check({0: two, 2: flag_category_cell(2)})
    t = tessaryl.tables.table(path)
    cubes = [c for c in tiled_spec(t, "FLAG_CATEGORY")["HYPERCUBES"].values() if c["CubeShape"]]
    t.close()
    assert sorted(c["CubeShape"] for c in cubes) == [[4, 64, 1, 1], [4, 64, 2, 1]]
