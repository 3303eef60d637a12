"""A TiledCellStMan of many rows (an image's pixel column grown by rows): a
hypercube a row, its header written, compacted and grown a hypercube at a
time. Every cell reads back as the NumPy array written, after the column is
written anew, after rows are removed and after rows are added."""

import os

import numpy as np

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
