"""Edits combined before one flush on the big-endian tables of the corpus
(subtables another program wrote with big-endian data files): rows removed
with cells written and rows added, columns added and removed with rows
added, a column renamed. Each is checked after a reopen against the values
read before the edit, with the edit applied to them in plain Python."""

import os
import shutil

import numpy as np
import pytest

from corpus import CORPUS
from tessaryl import tables
from test_real_table_edits import _cell, _same, _snapshot

BIG_ENDIAN = ["ANTENNA", "FEED", "FIELD", "OBSERVATION", "SPECTRAL_WINDOW"]


def _big_endian_copy(tmp_path, sub):
    src = CORPUS / "lofar_ndppp.ms" / sub
    if not (src / "table.dat").is_file():
        pytest.skip(f"corpus table lofar_ndppp.ms/{sub} is absent")
    dat = (src / "table.dat").read_bytes()
    # The byte-order flag of table.dat: 0 for big-endian data files.
    assert int.from_bytes(dat[0x19:0x1D], "big") == 0
    path = tmp_path / sub
    shutil.copytree(src, path)
    for d, dirs, files in os.walk(path):
        os.chmod(d, 0o755)
        for n in files:
            os.chmod(os.path.join(d, n), 0o644)
    return str(path)


def _open(path):
    return tables.table(path, readonly=False, ack=False)


def _assert_table(path, want):
    """The table at `path` holds the columns of `want` (column -> {row:
    value}) with those values, and no others of theirs changed."""
    t = tables.table(path, ack=False)
    try:
        for col, cells in want.items():
            assert col in t.colnames(), col
            for row, value in cells.items():
                got = _cell(t, col, row)
                assert _same(got, value), f"{col}[{row}]: {value!r} became {got!r}"
    finally:
        t.close()


def _scalar_double(t):
    for col in t.colnames():
        d = t.getcoldesc(col)
        if d["valueType"] == "double" and "ndim" not in d:
            return col
    pytest.skip("no scalar double column")


@pytest.mark.parametrize("sub", ["ANTENNA", "FEED"])
def test_removal_with_cell_writes_and_added_rows(tmp_path, sub):
    path = _big_endian_copy(tmp_path, sub)
    t = _open(path)
    n = t.nrows()
    before = _snapshot(t, range(n))
    col = _scalar_double(t)
    gone = [1, n - 2]
    t.removerows(gone)
    kept = [r for r in range(n) if r not in gone]
    t.putcell(col, 0, -123.25)
    t.addrows(2)
    for c in t.colnames():
        t.putcell(c, n - len(gone) + 1, before[c][3])
    t.flush()
    t.close()

    t = tables.table(path, ack=False)
    assert t.nrows() == n - len(gone) + 2
    t.close()
    want = {c: {i: cells[r] for i, r in enumerate(kept)} for c, cells in before.items()}
    want[col][0] = np.float64(-123.25)
    for c, cells in before.items():
        want[c][n - len(gone) + 1] = cells[3]
    _assert_table(path, want)


@pytest.mark.parametrize("sub", BIG_ENDIAN)
def test_column_edits_with_added_rows(tmp_path, sub):
    path = _big_endian_copy(tmp_path, sub)
    t = _open(path)
    n = t.nrows()
    before = _snapshot(t, range(n))
    dropped = t.colnames()[-1]
    t.addcols({"ADDED": {"valueType": "double"},
               "ADDED_DATA": {"valueType": "complex", "ndim": 2, "shape": [4, 3]}})
    t.removecols([dropped])
    t.addrows(3)
    t.putcell("ADDED", n + 2, 7.5)
    cell = (np.arange(12, dtype=np.complex64) * (1 - 2j)).reshape(4, 3)
    t.putcell("ADDED_DATA", 0, cell)
    t.flush()
    t.close()

    t = tables.table(path, ack=False)
    assert t.nrows() == n + 3
    assert dropped not in t.colnames()
    t.close()
    want = {c: dict(enumerate(cells)) for c, cells in before.items() if c != dropped}
    want["ADDED"] = {n + 2: np.float64(7.5)}
    want["ADDED_DATA"] = {0: cell}
    _assert_table(path, want)


@pytest.mark.parametrize("sub", BIG_ENDIAN)
def test_rename_keeps_every_data_file(tmp_path, sub):
    path = _big_endian_copy(tmp_path, sub)
    data = {}
    for name in os.listdir(path):
        if name.startswith("table.f"):
            p = os.path.join(path, name)
            data[name] = (os.stat(p).st_ino, open(p, "rb").read())
    t = _open(path)
    n = t.nrows()
    before = _snapshot(t, range(n))
    old = t.colnames()[0]
    t.taql(f"ALTER TABLE $1 RENAME COLUMN {old} TO {old}_RENAMED")
    t.flush()
    t.close()

    for name, (inode, content) in data.items():
        p = os.path.join(path, name)
        assert os.stat(p).st_ino == inode, name
        assert open(p, "rb").read() == content, name
    t = tables.table(path, ack=False)
    assert old not in t.colnames()
    t.close()
    want = {c: dict(enumerate(cells)) for c, cells in before.items() if c != old}
    want[f"{old}_RENAMED"] = dict(enumerate(before[old]))
    _assert_table(path, want)
