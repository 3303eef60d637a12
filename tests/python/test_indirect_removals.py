"""Row removals from a StandardStMan whose arrays without a fixed shape lie in
its array file: when the removed rows' records are a small part of that file
the new file is a copy of the old one (the removed records stay as bytes no
cell refers to), else the kept records are written into a new, smaller one.
Either way every kept cell reads as before, and cells written in the same
flush or later (another shape, added rows) read as written."""

import glob
import os

import numpy as np
import pytest

import tessaryl
from corpus import copy_corpus
from values import is_undefined

NROW = 40
DESC = {
    "DATA": {"valueType": "complex", "ndim": 2, "dataManagerType": "StandardStMan",
             "dataManagerGroup": "S"},
    "FLAG": {"valueType": "boolean", "ndim": 2, "dataManagerType": "StandardStMan",
             "dataManagerGroup": "S"},
    "N": {"valueType": "int", "dataManagerType": "StandardStMan", "dataManagerGroup": "S"},
}
NO_FLAG = {5, 20}  # rows whose FLAG cell holds no array


def data_cell(r, shape=None):
    shape = shape or (1 + r % 5, 2)
    return (np.arange(np.prod(shape)).reshape(shape) * (1 + 1j) + r).astype(np.complex64)


def flag_cell(r, shape=None):
    shape = shape or (2, 1 + r % 3)
    return (np.arange(np.prod(shape)).reshape(shape) + r) % 3 == 0


def make(path):
    """The table and its model: per column, a list with one cell a row
    (None: no array)."""
    t = tessaryl.tables.table(str(path), DESC, nrow=NROW)
    model = {"DATA": [], "FLAG": [], "N": []}
    for r in range(NROW):
        t.putcell("DATA", r, data_cell(r))
        model["DATA"].append(data_cell(r))
        if r not in NO_FLAG:
            t.putcell("FLAG", r, flag_cell(r))
        model["FLAG"].append(None if r in NO_FLAG else flag_cell(r))
        model["N"].append(r * 7)
    t.putcol("N", np.arange(NROW, dtype=np.int32) * 7)
    t.close()
    return model


def array_file(path):
    (name,) = glob.glob(os.path.join(path, "table.f*i"))
    with open(name, "rb") as f:
        return os.stat(name).st_ino, f.read()


def assert_model(path, model):
    t = tessaryl.tables.table(str(path), readonly=True)
    try:
        assert t.nrows() == len(model["N"])
        np.testing.assert_array_equal(t.getcol("N"), np.array(model["N"], np.int32))
        for name in ("DATA", "FLAG"):
            cells = model[name]
            for r, want in enumerate(cells):
                if want is None:
                    assert is_undefined(t, name, r), (name, r)
                    continue
                got = np.asarray(t.getcell(name, r))
                assert got.dtype == np.asarray(want).dtype and got.shape == np.shape(want), (
                    name, r, got)
                np.testing.assert_array_equal(got, want, err_msg=f"{name} row {r}")
    finally:
        t.close()


def remove(model, rows):
    for cells in model.values():
        cells[:] = [c for r, c in enumerate(cells) if r not in set(rows)]


def follow_ups(t, model):
    """Cells of other shapes over kept rows, then added rows: the first of
    them holds no array, the last a DATA cell of a new shape."""
    t.putcell("DATA", 1, data_cell(100, (7, 3)))
    model["DATA"][1] = data_cell(100, (7, 3))
    t.putcell("FLAG", 0, flag_cell(101, (4, 4)))
    model["FLAG"][0] = flag_cell(101, (4, 4))
    n = t.nrows()
    t.addrows(2)
    t.putcell("DATA", n + 1, data_cell(102, (2, 2)))
    model["DATA"] += [None, data_cell(102, (2, 2))]
    model["FLAG"] += [None, None]
    model["N"] += [0, 0]


# name: (rows removed, whether the old array file is copied)
REMOVALS = {
    "one row": ([20], True),
    "a few rows": ([0, 7, 39], True),
    "most rows": (sorted(set(range(NROW)) - {1, 2, 30}), False),
}


@pytest.mark.parametrize("same_flush", [True, False], ids=["same-flush", "next-flush"])
@pytest.mark.parametrize("removal", list(REMOVALS))
def test_removals_keep_or_compact_the_array_file(tmp_path, removal, same_flush):
    rows, copied = REMOVALS[removal]
    path = tmp_path / "t"
    model = make(path)
    old_inode, old = array_file(path)
    t = tessaryl.tables.table(str(path), readonly=False)
    t.removerows(rows)
    remove(model, rows)
    if same_flush:
        follow_ups(t, model)
    t.flush()
    t.close()
    inode, new = array_file(path)
    assert inode != old_inode
    if copied:
        # The former records, removed ones included, with the cells written
        # in the same flush behind them or over records of their own.
        assert len(new) >= len(old)
        if not same_flush:
            assert new == old
    else:
        assert len(new) < len(old)
    assert_model(path, model)
    if not same_flush:
        t = tessaryl.tables.table(str(path), readonly=False)
        follow_ups(t, model)
        t.flush()
        t.close()
        assert_model(path, model)


def snapshot(t):
    """Every column's cells as NumPy arrays (None: no array)."""
    out = {}
    for name in t.colnames():
        try:
            out[name] = [None if is_undefined(t, name, r) else t.getcell(name, r)
                         for r in range(t.nrows())]
        except (RuntimeError, TypeError, ValueError):
            continue  # a column whose cells this module does not read
    return out


def assert_snapshot(t, want):
    got = snapshot(t)
    assert got.keys() == want.keys()
    for name, cells in want.items():
        assert len(got[name]) == len(cells), name
        for r, (g, w) in enumerate(zip(got[name], cells)):
            if w is None:
                assert g is None, (name, r)
            else:
                g, w = np.asarray(g), np.asarray(w)
                assert g.dtype == w.dtype and g.shape == w.shape, (name, r)
                np.testing.assert_array_equal(g, w, err_msg=f"{name} row {r}")


# Tables of other writers whose arrays lie in the array file: (table, rows
# removed, whether the removed records are a small part of the file, a
# column written afterwards with a cell of another length).
REAL = {
    "spectral window, a short row": ("multi_len_spw.ms/SPECTRAL_WINDOW", [0], True, "CHAN_FREQ"),
    "spectral window, the long row": ("multi_len_spw.ms/SPECTRAL_WINDOW", [3], False,
                                      "CHAN_WIDTH"),
    "lwa main, one row": ("lwasv_adp.ms", [4], True, "SIGMA"),
}


@pytest.mark.parametrize("case", list(REAL))
def test_real_tables_lose_rows_from_their_array_file(tmp_path, case):
    name, rows, copied, column = REAL[case]
    path = copy_corpus(tmp_path, name)
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            os.chmod(os.path.join(d, n), 0o755 if n in dirs else 0o644)
    (old_name,) = glob.glob(os.path.join(path, "table.f*i"))
    old_size = os.path.getsize(old_name)
    t = tessaryl.tables.table(path, readonly=False)
    want = snapshot(t)
    for cells in want.values():
        cells[:] = [c for r, c in enumerate(cells) if r not in rows]
    t.removerows(rows)
    t.flush()
    t.close()
    (new_name,) = glob.glob(os.path.join(path, "table.f*i"))
    assert (os.path.getsize(new_name) == old_size) == copied

    t = tessaryl.tables.table(path, readonly=False)
    assert_snapshot(t, want)
    # A cell of another length (the columns are 1-D), then an added row
    # given row 0's cells.
    first = np.asarray(want[column][0])
    want[column][0] = np.arange(first.size + 3, dtype=first.dtype) * 2 + 1
    t.putcell(column, 0, want[column][0])
    n = t.nrows()
    t.addrows(1)
    for name, cells in want.items():
        if cells[0] is not None:
            t.putcell(name, n, cells[0])
        cells.append(cells[0])
    t.flush()
    t.close()
    t = tessaryl.tables.table(path, readonly=True)
    try:
        assert_snapshot(t, want)
    finally:
        t.close()
