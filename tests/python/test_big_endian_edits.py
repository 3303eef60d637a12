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
from test_rewrites import data_files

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


# --- Edits that the writers carry out in the table's byte order --------------
#
# The whole rewrite writes a table little-endian: a table.dat still flagged
# big-endian after the flush shows that the edit went the way of its parts
# (compaction, a manager written anew, growth, patches).

def _flag_big_endian(path):
    with open(os.path.join(path, "table.dat"), "rb") as f:
        return int.from_bytes(f.read()[0x19:0x1D], "big") == 0


def _removed(n):
    if n < 4:
        pytest.skip(f"{n} rows: too few to remove some and keep some")
    return np.unique([1, n // 2, n - 2])


def _edit_removerows(t, before, n):
    gone = _removed(n)
    t.removerows(gone.tolist())
    kept = np.setdiff1d(np.arange(n), gone)
    return {c: dict(enumerate(cells[r] for r in kept)) for c, cells in before.items()}, \
        len(kept), False


def _edit_addcols(t, before, n):
    # Columns of a group of their own: a new manager, the stored ones kept.
    t.addcols({"ADDED": {"valueType": "double", "dataManagerGroup": "Added"},
               "ADDED_DATA": {"valueType": "complex", "ndim": 2, "shape": [4, 3],
                              "dataManagerGroup": "Added"}})
    cell = (np.arange(12, dtype=np.complex64) * (1 - 2j)).reshape(4, 3)
    t.putcell("ADDED", n - 1, 7.5)
    t.putcell("ADDED_DATA", 0, cell)
    want = {c: dict(enumerate(cells)) for c, cells in before.items()}
    want["ADDED"] = {0: np.float64(0), n - 1: np.float64(7.5)}
    want["ADDED_DATA"] = {0: cell}
    return want, n, True


def _edit_removecols(t, before, n):
    dropped = list(before)[len(before) // 2]
    t.removecols([dropped])
    return {c: dict(enumerate(cells)) for c, cells in before.items() if c != dropped}, n, False


def _edit_combined(t, before, n):
    col = _scalar_double(t)
    gone = _removed(n)
    t.removerows(gone.tolist())
    kept = np.setdiff1d(np.arange(n), gone)
    t.putcell(col, 0, -123.25)
    t.addrows(2)
    last = len(kept) + 1
    for c in t.colnames():
        t.putcell(c, last, before[c][3])
    want = {c: dict(enumerate(cells[r] for r in kept)) for c, cells in before.items()}
    want[col][0] = np.float64(-123.25)
    for c, cells in before.items():
        want[c][last] = cells[3]
    return want, len(kept) + 2, False


EDITS = {"removerows": _edit_removerows, "addcols": _edit_addcols,
         "removecols": _edit_removecols, "combined": _edit_combined}


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("sub", BIG_ENDIAN)
def test_edits_are_written_in_the_tables_byte_order(tmp_path, sub, edit):
    path = _big_endian_copy(tmp_path, sub)
    files = data_files(path)
    t = _open(path)
    n = t.nrows()
    before = _snapshot(t, range(n))
    want, nrow, keeps_files = EDITS[edit](t, before, n)
    t.flush()
    t.close()

    assert _flag_big_endian(path), "the flush wrote the whole table anew"
    after = data_files(path)
    if keeps_files:
        assert {k: after.get(k) for k in files} == files
    _assert_table(path, want)
    t = tables.table(path, ack=False)
    assert t.colnames() == list(want)
    assert t.nrows() == nrow
    t.close()


def test_a_refused_patch_writes_its_manager_alone(tmp_path):
    path = _big_endian_copy(tmp_path, "ANTENNA")
    t = _open(path)
    t.addcols({"ADDED": {"valueType": "double", "dataManagerGroup": "Added"}})
    t.putcell("ADDED", 2, 4.25)
    t.flush()
    t.close()
    files = data_files(path)
    t = _open(path)
    n = t.nrows()
    before = _snapshot(t, range(n))
    text = "a name far longer than its place " * 20
    t.putcell("NAME", 1, text)
    t.flush()
    t.close()

    assert _flag_big_endian(path)
    after = data_files(path)
    # The manager of the string column written anew; the added one kept.
    assert after["table.f0"][0] != files["table.f0"][0]
    others = {k: v for k, v in files.items() if k not in ("table.f0", "table.f0i")}
    assert others and {k: after.get(k) for k in others} == others
    want = {c: dict(enumerate(cells)) for c, cells in before.items()}
    want["NAME"][1] = text
    _assert_table(path, want)


# --- The same edits killed and on a full disk ---------------------------------

def _still_big_endian(path):
    """(path, its columns) of a table that must still be big-endian."""
    assert _flag_big_endian(path)
    t = tables.table(path, ack=False)
    former = {c: t.getcol(c) for c in t.colnames()}
    t.close()
    return path, former


GROWN = 3000


@pytest.fixture(scope="module")
def grown(tmp_path_factory):
    """ANTENNA grown to GROWN rows (its files stay big-endian), every row a
    copy of a stored one with its own DISH_DIAMETER. Its file keeps three
    indexes, which growth in place does not take: a row removed first
    compacts it into one."""
    path = _big_endian_copy(tmp_path_factory.mktemp("grown"), "ANTENNA")
    t = _open(path)
    t.removerows([t.nrows() - 1])
    t.flush()
    n = t.nrows()
    cols = {c: t.getcol(c) for c in t.colnames()}
    t.addrows(GROWN - n)
    rows = np.arange(GROWN) % n
    for c, v in cols.items():
        t.putcol(c, [v[r] for r in rows] if isinstance(v, list) else v[rows])
    t.putcol("DISH_DIAMETER", np.arange(GROWN, dtype=np.float64) * 0.5)
    t.close()
    return _still_big_endian(path)


def _crash_combined(t):
    t.removerows(list(range(0, GROWN, 3)))
    t.putcell("DISH_DIAMETER", 5, -1.0)
    t.addrows(100)


def _every_third_removed_100_added(former, nrow=GROWN):
    """The columns of `former` (nrow rows) after removing every third row
    from row 0 and adding 100 rows of default cells."""
    kept = np.setdiff1d(np.arange(nrow), np.arange(0, nrow, 3))
    new = {}
    for c, v in former.items():
        if isinstance(v, list):
            new[c] = [v[r] for r in kept] + [""] * 100
        else:
            part = v[kept]
            new[c] = np.concatenate([part, np.zeros((100,) + part.shape[1:], part.dtype)])
    return new


def _crash_combined_new(former):
    new = _every_third_removed_100_added(former)
    new["DISH_DIAMETER"][5] = -1.0
    return new


def _crash_columns(t):
    t.addcols({"ADDED": {"valueType": "double", "dataManagerGroup": "Added"}})
    t.removecols(["DISH_DIAMETER"])
    t.addrows(100)
    t.putcell("ADDED", GROWN + 50, 2.5)


def _crash_columns_new(former):
    new = {}
    for c, v in former.items():
        if c == "DISH_DIAMETER":
            continue
        if isinstance(v, list):
            new[c] = v + [""] * 100
        else:
            new[c] = np.concatenate([v, np.zeros((100,) + v.shape[1:], v.dtype)])
    new["ADDED"] = np.zeros(GROWN + 100)
    new["ADDED"][GROWN + 50] = 2.5
    return new


CRASH_EDITS = {"combined": (_crash_combined, _crash_combined_new),
               "columns": (_crash_columns, _crash_columns_new)}


def _outcome(former, new):
    def outcome(path):
        t = tables.table(path, ack=False)
        try:
            got = {c: t.getcol(c) for c in t.colnames()}
        finally:
            t.close()
        for name, want in (("former", former), ("new", new)):
            if list(got) == list(want) and all(_same(got[c], want[c]) for c in want):
                assert _flag_big_endian(path), name
                return name
        raise AssertionError(f"{path} holds neither the former nor the new table")
    return outcome


@pytest.mark.parametrize("edit", CRASH_EDITS)
def test_killed_flushes_leave_the_former_or_the_new_table(tmp_path, grown, edit):
    from test_crash_safety import kill_flushes

    template, former = grown
    apply, make_new = CRASH_EDITS[edit]
    outcomes = kill_flushes(
        tmp_path, lambda p: shutil.copytree(template, p), apply,
        _outcome(former, make_new(former)), lambda t: t.putcell("NAME", 0, "next"),
        rounds=12, seed=len(edit))
    assert outcomes["new"] >= 1


@pytest.mark.parametrize("edit", CRASH_EDITS)
def test_full_disk_leaves_the_former_table(tmp_path, grown, edit):
    from test_crash_safety import flush_under_file_size_limits

    template, former = grown
    apply, make_new = CRASH_EDITS[edit]
    flush_under_file_size_limits(tmp_path, template, apply, _outcome(former, make_new(former)))
