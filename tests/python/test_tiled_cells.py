"""A TiledCellStMan of many rows (an image's pixel column grown by rows): a
hypercube a row, its header written, compacted and grown a hypercube at a
time. Every cell reads back as the NumPy array written, after the column is
written anew, after rows are removed and after rows are added."""

import os

import numpy as np
import pytest

from tessaryl import images, tables

NROW = 12000  # a header of more than a MiB


def cell(r):
    n = 1 + r % 7
    return (np.arange(3 * n, dtype=np.float32).reshape(3, n) - r * 0.5).astype(np.float32)


def cells_of(t):
    return [t.getcell("map", r) for r in range(t.nrows())]


def same(got, want):
    assert len(got) == len(want)
    for r, (g, w) in enumerate(zip(got, want)):
        assert g.shape == w.shape and np.array_equal(g, w), r


def test_cells_of_many_shapes_survive_rewrite_removal_and_growth(tmp_path):
    path = str(tmp_path / "cells.im")
    im = images.image(path, shape=[3, 4])
    del im
    t = tables.table(path, readonly=False)
    t.addrows(NROW - 1)
    want = [cell(r) for r in range(NROW)]
    for r, c in enumerate(want):
        t.putcell("map", r, c)
    t.flush()  # every row written: the column is written anew
    t.close()
    header = max((n for n in os.listdir(path) if n.startswith("table.f") and "_" not in n),
                 key=lambda n: os.path.getsize(os.path.join(path, n)))
    assert os.path.getsize(os.path.join(path, header)) > 1 << 20
    t = tables.table(path, readonly=False)
    assert t.getdminfo()["*1"]["TYPE"] == "TiledCellStMan"
    same(cells_of(t), want)

    removed = np.arange(2, NROW, 3)
    t.removerows(removed)
    want = [c for r, c in enumerate(want) if r % 3 != 2]
    t.flush()
    same(cells_of(t), want)

    # Rows added, then given cells: the header grows, then places them.
    t.addrows(5)
    t.flush()
    added = [np.full((3, 2 + k), k, np.float32) for k in range(5)]
    for k, c in enumerate(added):
        t.putcell("map", len(want) + k, c)
    t.close()
    t = tables.table(path)
    same(cells_of(t), want + added)
    t.close()



def fill_cell(r, shapes):
    n = 1 + r % shapes
    return (np.arange(2 * n, dtype=np.float32).reshape(2, n) + r * 0.25).astype(np.float32)


def cells_or_none(t):
    out = []
    for r in range(t.nrows()):
        try:
            out.append(t.getcell("map", r))
        except RuntimeError as e:
            assert "holds no array" in str(e), (r, e)
            out.append(None)
    return out


# (cell shapes cycled through, rows of a chunk left without a cell: r % 5
# in this set, rows of the last chunk written later: r % 2 == 1 among them)
FILLS = {"one shape": (1, set()), "five shapes": (5, set()),
         "rows without cells": (3, {2, 4})}


@pytest.mark.parametrize("fill", FILLS)
def test_cells_filled_flush_after_flush(tmp_path, fill):
    """Rows added and written a chunk a flush, each flush placing its rows'
    cells into the header; rows left without a cell until a later flush
    writes some of them, one stored cell rewritten a flush."""
    shapes, unwritten = FILLS[fill]
    path = str(tmp_path / "fill.im")
    im = images.image(path, shape=[2, 3])
    del im
    t = tables.table(path, readonly=False)
    want = [t.getcell("map", 0)]
    for f in range(8):
        start = t.nrows()
        t.addrows(300)
        want += [None] * 300
        for r in range(start, start + 300):
            if r % 5 not in unwritten:
                want[r] = fill_cell(r, shapes)
                t.putcell("map", r, want[r])
        if f:
            for r in range(start - 300, start):
                if want[r] is None and r % 2:
                    want[r] = fill_cell(r + 1, shapes + 1)
                    t.putcell("map", r, want[r])
            want[start - 8] = want[start - 8] * 2
            t.putcell("map", start - 8, want[start - 8])
        t.flush()
        got = cells_or_none(tables.table(path))
        assert len(got) == len(want)
        for r, (g, w) in enumerate(zip(got, want)):
            assert (g is None) == (w is None), r
            if w is not None:
                assert g.dtype == w.dtype and g.shape == w.shape and np.array_equal(g, w), r
    t.close()
    assert tables.table(path).getdminfo()["*1"]["TYPE"] == "TiledCellStMan"


def test_rows_added_to_an_image_another_program_wrote(tmp_path):
    """The first flushes on a header another program wrote: rows added with
    cells of other shapes (one left without a cell), the stored cell
    rewritten, then more rows."""
    from corpus import copy_image_corpus

    path = copy_image_corpus(tmp_path, "kat7.image")
    t = tables.table(path, readonly=False)
    want = [t.getcell("map", 0) * 2]
    t.putcell("map", 0, want[0])
    for f in range(2):
        start = t.nrows()
        t.addrows(6)
        for r in range(start, start + 6):
            want.append(None if r == start + 2 else
                        np.full((1, 1, 2 + f, r), r * 0.5, np.float32))
            if want[r] is not None:
                t.putcell("map", r, want[r])
        t.flush()
    t.close()
    got = cells_or_none(tables.table(path))
    assert len(got) == len(want)
    for r, (g, w) in enumerate(zip(got, want)):
        assert (g is None) == (w is None), r
        if w is not None:
            assert g.shape == w.shape and np.array_equal(g, w), r


@pytest.mark.parametrize("case", ["every row written", "a stored cell reshaped"])
def test_rows_added_with_cells_the_stored_files_cannot_take(tmp_path, case):
    """Rows added in a flush that writes the column anew: every row written,
    or a stored cell given another shape (no room where it lies)."""
    path = str(tmp_path / "cells.im")
    im = images.image(path, shape=[3, 5])
    del im
    t = tables.table(path, readonly=False)
    t.addrows(9)
    want = [np.full((3, 1 + r % 3), r, np.float32) for r in range(10)]
    for r, c in enumerate(want):
        t.putcell("map", r, c)
    t.flush()
    t.addrows(5)
    if case == "every row written":
        want = [np.full((3, 2 + r % 2), -r, np.float32) for r in range(15)]
        for r, c in enumerate(want):
            t.putcell("map", r, c)
    else:
        want += [np.full((3, 2), r, np.float32) for r in range(10, 15)]
        want[4] = np.full((3, 4), 44, np.float32)
        for r in [4] + list(range(10, 15)):
            t.putcell("map", r, want[r])
    t.flush()
    t.close()
    same(cells_of(tables.table(path)), want)
