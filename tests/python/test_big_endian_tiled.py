"""Tiled columns of big-endian tables: a tiled column added to a corpus
subtable that another program wrote big-endian, and an image's cell manager
made big-endian here, then written, with rows removed and added. Each flush
keeps the table big-endian (its table.dat flag) and the files of managers
the edit leaves alone; the cells read back as the NumPy values written, and
the tile files hold NumPy's big-endian encoding of them."""

import os
import shutil
from pathlib import Path

import numpy as np
import pytest

from tessaryl import images, tables
from test_big_endian_edits import (_big_endian_copy, _every_third_removed_100_added,
                                   _flag_big_endian, _outcome, _still_big_endian)
from test_direct_fill import flip_to_big_endian
from test_real_table_edits import _same, _snapshot
from test_rewrites import data_files
from values import run_in_other_process

COL = "MD"

# name -> (manager, column description, big-endian dtype of the elements)
LAYOUTS = {
    "shape complex": ("TiledShapeStMan", {"valueType": "complex", "ndim": 2, "shape": [4, 3]},
                      ">c8"),
    "shape double": ("TiledShapeStMan", {"valueType": "double", "ndim": 2, "shape": [2, 3]},
                     ">f8"),
    "column float": ("TiledColumnStMan", {"valueType": "float", "ndim": 1, "shape": [5]}, ">f4"),
    "column int": ("TiledColumnStMan", {"valueType": "int", "ndim": 1, "shape": [3]}, ">i4"),
}


def _cell(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=shape) * 1000
    if dtype.kind == "c":
        v = v + 1j * rng.normal(size=shape)
    return v.astype(dtype.newbyteorder("="))


class Tiled:
    """The tiled column of one layout (a fixed cell shape) and its cells."""

    def __init__(self, layout):
        self.dm, self.desc, be = LAYOUTS[layout]
        self.be = np.dtype(be)

    def cell(self, r, seed):
        return _cell(self.be, self.desc["shape"], seed * 100003 + r)

    def default(self):
        return np.zeros(self.desc["shape"], self.be.newbyteorder("="))

    def write(self, t, rows, seed):
        """Writes the cells of `rows` (a range) with one putcol; returns
        them by row."""
        cells = {r: self.cell(r, seed) for r in rows}
        t.putcol(COL, np.stack([cells[r] for r in rows]), rows[0], len(rows))
        return cells


def _tile_bytes(path):
    return {n: Path(path, n).read_bytes() for n in sorted(os.listdir(path)) if "_TSM" in n}


def _check_tiles(path, cells, be, fixed):
    """The tile files hold every cell's elements in big-endian order: for a
    column manager of a fixed shape, the one tile file from offset 0 in row
    order (one hypercube whose row axis is the last, in one tile at these
    row counts); else each cell somewhere in them (None: a row without an
    array). No cell's little-endian bytes are there, but for those that read
    the same in both orders (zeros)."""
    tiles = _tile_bytes(path)
    held = [c for c in cells if c is not None]
    if fixed:
        assert len(tiles) == 1, list(tiles)
        want = np.stack(held).astype(be).tobytes()
        raw = next(iter(tiles.values()))
        assert raw[:len(want)] == want
    else:
        raw = b"".join(tiles.values())
        for r, c in enumerate(cells):
            if c is not None:
                assert raw.find(c.astype(be).tobytes()) >= 0, r
    little = be.newbyteorder("<")
    raw = b"".join(tiles.values())
    for c in held:
        if c.astype(little).tobytes() != c.astype(be).tobytes():  # not zeros
            assert raw.find(c.astype(little).tobytes()) < 0


def _check(path, tiled, cells, others):
    """The table at `path`: big-endian, its tiled column holding `cells`,
    every other column `others` (column -> cells)."""
    assert _flag_big_endian(path), "the flush wrote the whole table anew"
    t = tables.table(path, ack=False)
    try:
        assert t.nrows() == len(cells)
        got = t.getcol(COL)
        assert got.dtype == cells[0].dtype and np.array_equal(got, np.stack(cells))
        for c, want in others.items():
            got = [t.getcell(c, r) for r in range(t.nrows())]
            assert all(_same(g, w) for g, w in zip(got, want)), c
    finally:
        t.close()
    _check_tiles(path, cells, tiled.be, True)


def _compacted_antenna(tmp_path):
    """ANTENNA, big-endian, its last row removed: its StandardStMan file
    keeps three indexes, which growth in place does not take, and the
    removal compacts it into one."""
    path = _big_endian_copy(tmp_path, "ANTENNA")
    t = tables.table(path, readonly=False, ack=False)
    t.removerows([t.nrows() - 1])
    t.close()
    assert _flag_big_endian(path)
    return path


def _with_tiled_column(tmp_path, layout):
    """ANTENNA (as _compacted_antenna) with the tiled column added and every
    row written: (path, Tiled, cells, other columns' cells, files before)."""
    path = _compacted_antenna(tmp_path)
    before = data_files(path)
    tiled = Tiled(layout)
    t = tables.table(path, readonly=False, ack=False)
    n = t.nrows()
    others = {c: v for c, v in _snapshot(t, range(n)).items()}
    t.addcols({COL: dict(tiled.desc)}, dminfo={"TYPE": tiled.dm, "NAME": "BeTiles"})
    written = tiled.write(t, range(n), 1)
    t.flush()
    t.close()
    return path, tiled, [written[r] for r in range(n)], others, before


def _kept(before, after, names=None):
    names = before if names is None else names
    assert {k: after.get(k) for k in names} == {k: before[k] for k in names}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_added_tiled_column_is_written_big_endian(tmp_path, layout):
    path, tiled, cells, others, before = _with_tiled_column(tmp_path, layout)
    _kept(before, data_files(path))
    _check(path, tiled, cells, others)


def _edit_some_rows(t, tiled, cells, others):
    n = len(cells)
    for r, c in tiled.write(t, range(2, n // 2), 2).items():
        cells[r] = c
    return True


def _edit_every_row(t, tiled, cells, others):
    for r, c in tiled.write(t, range(len(cells)), 3).items():
        cells[r] = c
    return True


def _edit_removerows(t, tiled, cells, others):
    gone = [1, len(cells) // 2, len(cells) - 2]
    t.removerows(gone)
    for v in [cells] + list(others.values()):
        for r in sorted(gone, reverse=True):
            del v[r]
    return False


def _default_of(t, c):
    return t.getcell(c, t.nrows() - 1)


def _edit_addrows(t, tiled, cells, others):
    n = len(cells)
    t.addrows(3)
    cells += [tiled.default()] * 3
    cells[n + 1] = tiled.write(t, range(n + 1, n + 2), 4)[n + 1]
    for c, v in others.items():
        v += [_default_of(t, c)] * 3
    return False


def _edit_combined(t, tiled, cells, others):
    _edit_removerows(t, tiled, cells, others)
    cells[0] = tiled.write(t, range(0, 1), 5)[0]
    _edit_addrows(t, tiled, cells, others)
    return False


EDITS = {"some rows written": _edit_some_rows, "every row written": _edit_every_row,
         "removerows": _edit_removerows, "addrows": _edit_addrows, "combined": _edit_combined}


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_edits_of_a_tiled_column_keep_the_table_big_endian(tmp_path, layout, edit):
    path, tiled, cells, others, _ = _with_tiled_column(tmp_path, layout)
    before = data_files(path)
    tiled_files = {n for n in before if n.startswith(_tiled_prefix(path))}
    t = tables.table(path, readonly=False, ack=False)
    column_only = EDITS[edit](t, tiled, cells, others)
    t.flush()
    t.close()
    if column_only:
        # The other managers' files are kept as they were.
        _kept(before, data_files(path), [n for n in before if n not in tiled_files])
    _check(path, tiled, cells, others)


def _tiled_prefix(path):
    t = tables.table(path, ack=False)
    try:
        seq = next(i["SEQNR"] for i in t.getdminfo().values() if COL in i["COLUMNS"])
    finally:
        t.close()
    return f"table.f{seq}"


@pytest.mark.parametrize("edit", ["removerows", "combined"])
def test_a_truncated_tile_file_fails_the_flush_and_keeps_the_table(tmp_path, edit):
    path, tiled, cells, others, _ = _with_tiled_column(tmp_path, "shape complex")
    tiles = next(n for n in os.listdir(path) if "_TSM" in n)
    os.truncate(os.path.join(path, tiles), 100)
    before = data_files(path)
    # In another process, so that a crash fails the test instead of ending the run.
    result = run_in_other_process(f"""
import numpy as np
from tessaryl import tables
t = tables.table({path!r}, readonly=False, ack=False)
t.removerows([1, 5])
{"t.putcell('MD', 0, np.ones((4, 3), np.complex64)); t.addrows(2)" if edit == "combined" else ""}
try:
    t.flush()
    result = "flushed"
except RuntimeError as e:
    result = str(e)
""")
    assert tiles in result and "reach past the file's 100 bytes" in result, result
    assert data_files(path) == before
    assert _flag_big_endian(path)


# --- An image's TiledCellStMan (a hypercube a row), made big-endian -----------

CELL_ROWS = 40


def map_cell(r, seed):
    return _cell(np.dtype(">f4"), [4, 1 + (r + seed) % 4], seed * 100003 + r)


def _big_endian_image(tmp_path):
    path = tmp_path / "be.im"
    im = images.image(str(path), shape=[4, 8])
    del im
    t = tables.table(str(path), readonly=False)
    t.addrows(CELL_ROWS - 1)
    cells = [map_cell(r, 1) for r in range(CELL_ROWS)]
    for r, c in enumerate(cells):
        t.putcell("map", r, c)
    t.close()
    assert tables.table(str(path)).getdminfo()["*1"]["TYPE"] == "TiledCellStMan"
    flip_to_big_endian(path, np.dtype(np.float32))
    return str(path), cells


def _check_map(path, cells):
    assert _flag_big_endian(path), "the flush wrote the whole table anew"
    t = tables.table(path, ack=False)
    try:
        assert t.nrows() == len(cells)
        for r, want in enumerate(cells):
            try:
                got = t.getcell("map", r)
            except RuntimeError as e:
                assert want is None and "holds no array" in str(e), (r, e)
                continue
            assert want is not None and got.dtype == want.dtype, r
            assert got.shape == want.shape and np.array_equal(got, want), r
    finally:
        t.close()
    _check_tiles(path, cells, np.dtype(">f4"), False)


def _map_some(t, cells):
    for r in (3, 17):
        cells[r] = map_cell(r, 2)  # other shapes than the stored cells'
        t.putcell("map", r, cells[r])


def _map_every(t, cells):
    for r in range(len(cells)):
        cells[r] = map_cell(r, 3)
        t.putcell("map", r, cells[r])


def _map_removerows(t, cells):
    gone = list(range(2, len(cells), 5))
    t.removerows(gone)
    for r in reversed(gone):
        del cells[r]


def _map_addrows(t, cells):
    n = len(cells)
    t.addrows(4)
    cells += [None] * 4
    for r in (n, n + 2):
        cells[r] = map_cell(r, 4)
        t.putcell("map", r, cells[r])


def _map_combined(t, cells):
    _map_removerows(t, cells)
    _map_some(t, cells)
    _map_addrows(t, cells)


MAP_EDITS = {"some rows written": _map_some, "every row written": _map_every,
             "removerows": _map_removerows, "addrows": _map_addrows, "combined": _map_combined}


@pytest.mark.parametrize("edit", MAP_EDITS)
def test_edits_of_a_big_endian_cell_manager(tmp_path, edit):
    path, cells = _big_endian_image(tmp_path)
    _check_map(path, cells)
    t = tables.table(path, readonly=False)
    MAP_EDITS[edit](t, cells)
    t.flush()
    t.close()
    _check_map(path, cells)


# --- A combined edit killed and on a full disk --------------------------------

GROWN = 3000


@pytest.fixture(scope="module")
def grown_tiled(tmp_path_factory):
    """ANTENNA (as _compacted_antenna) with a TiledShapeStMan column, grown
    to GROWN rows (every row of the tiled column written), still
    big-endian."""
    path = _compacted_antenna(tmp_path_factory.mktemp("grown_tiled"))
    tiled = Tiled("shape complex")
    t = tables.table(path, readonly=False, ack=False)
    t.addcols({COL: dict(tiled.desc)}, dminfo={"TYPE": tiled.dm, "NAME": "BeTiles"})
    t.addrows(GROWN - t.nrows())
    tiled.write(t, range(GROWN), 6)
    t.putcol("DISH_DIAMETER", np.arange(GROWN, dtype=np.float64) * 0.5)
    t.close()
    return _still_big_endian(path)


WRITTEN = np.full((4, 3), 2.5 - 1.5j, np.complex64)


def _crash_edit(t):
    t.removerows(list(range(0, GROWN, 3)))
    t.putcell(COL, 5, WRITTEN)
    t.addrows(100)
    t.putcell(COL, GROWN - GROWN // 3 + 50, WRITTEN)


def _crash_new(former):
    new = _every_third_removed_100_added(former, GROWN)
    new[COL][5] = WRITTEN
    new[COL][len(new[COL]) - 50] = WRITTEN  # row 50 of the added ones
    return new


def test_killed_tiled_combined_edits_leave_the_former_or_the_new_table(tmp_path, grown_tiled):
    from test_crash_safety import kill_flushes

    template, former = grown_tiled
    outcomes = kill_flushes(
        tmp_path, lambda p: shutil.copytree(template, p), _crash_edit,
        _outcome(former, _crash_new(former)), lambda t: t.putcell("NAME", 0, "next"),
        rounds=12, seed=7)
    assert outcomes["new"] >= 1


def test_full_disk_during_a_tiled_combined_edit_leaves_the_former_table(tmp_path, grown_tiled):
    from test_crash_safety import flush_under_file_size_limits

    template, former = grown_tiled
    flush_under_file_size_limits(tmp_path, template, _crash_edit,
                                 _outcome(former, _crash_new(former)))
