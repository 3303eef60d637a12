"""Rows added to a table with a StandardStMan file that growth in place
refuses (files of other writers with several indexes, big-endian and
little-endian): that manager is written anew alone under its own file names,
the other managers grow in place, and a big-endian table stays big-endian.
Values are checked against those read before the edit, with the edit applied
in NumPy; killed and full-disk flushes leave the former or the new table."""

import os
import shutil

import numpy as np
import pytest

from corpus import CORPUS
from tessaryl import tables
from test_real_table_edits import Unreadable, _same, _snapshot
from test_rewrites import data_files

# (item, subtable, big-endian): StandardStMan files of several indexes, and
# one made here whose string array column its growth refuses.
CASES = {"big-endian": ("lofar_ndppp.ms", "ANTENNA", True),
         "little-endian": ("mwa_cotter_autos.ms", "ANTENNA", False),
         "string-array": (None, None, False)}
MADE = {"POSITION": {"valueType": "double", "ndim": 1, "shape": [3]},
        "DISH_DIAMETER": {"valueType": "double"},
        "NAME": {"valueType": "string"},
        "POLS": {"valueType": "string", "ndim": 1}}
# The refused manager's files.
REFUSED = ("table.f0", "table.f0i")


def _flag_big_endian(path):
    with open(os.path.join(path, "table.dat"), "rb") as f:
        return int.from_bytes(f.read()[0x19:0x1D], "big") == 0


def _make(dst, nrow=20):
    t = tables.table(str(dst), MADE, nrow=nrow)
    t.putcol("POSITION", np.arange(3 * nrow, dtype=np.float64).reshape(nrow, 3) - 7.5)
    t.putcol("DISH_DIAMETER", np.linspace(1, 30, nrow))
    t.putcol("NAME", [f"ant{r}" for r in range(nrow)])
    for r in range(0, nrow, 3):
        t.putcell("POLS", r, np.array(["X", "Y"][: 1 + r % 2]))
    t.close()


def _copy(dst, case):
    item, sub, big = CASES[case]
    if item is None:
        return _make(dst)
    src = CORPUS / item / sub
    if not (src / "table.dat").is_file():
        pytest.skip(f"corpus table {item}/{sub} is absent")
    shutil.copytree(src, dst)
    for d, _, files in os.walk(dst):
        os.chmod(d, 0o755)
        for n in files:
            os.chmod(os.path.join(d, n), 0o644)
    assert _flag_big_endian(dst) == big


def _with_kept_manager(dst, case):
    """The corpus table with a manager of its own beside the refused one."""
    _copy(dst, case)
    t = tables.table(str(dst), readonly=False, ack=False)
    n = t.nrows()
    t.addcols({"KEPT": {"valueType": "double", "dataManagerGroup": "Kept"},
               "KEPT_ARR": {"valueType": "float", "ndim": 1, "shape": [2],
                            "dataManagerGroup": "Kept"}})
    t.putcol("KEPT", np.arange(n) * 1.5)
    t.putcol("KEPT_ARR", np.arange(2 * n, dtype=np.float32).reshape(n, 2))
    t.flush()
    t.close()
    return str(dst)


def _default(t, col):
    """A new row's cell as read: zero of the column's type (a Python
    scalar) or zeros of its fixed shape; no array without a shape."""
    d = t.getcoldesc(col)
    dtype = {"double": np.float64, "float": np.float32, "int": np.int32,
             "boolean": np.bool_, "string": np.str_}[d["valueType"]]
    if "ndim" not in d:
        return "" if dtype is np.str_ else dtype(0).item()
    if "shape" not in d:
        return Unreadable("no array")
    return np.zeros(d["shape"], dtype)


def _grown(t, before, n, added):
    """The columns of `before` (n rows) with `added` rows of defaults."""
    return {c: list(cells) + [_default(t, c)] * added for c, cells in before.items()}


def _edit_addrows(t, before, n):
    t.addrows(5)
    return _grown(t, before, n, 5)


def _edit_putcell(t, before, n):
    t.addrows(5)
    want = _grown(t, before, n, 5)
    # Every column of one new row, copied from a stored row.
    for c in before:
        if not isinstance(before[c][3], Unreadable):
            t.putcell(c, n + 4, before[c][3])
            want[c][n + 4] = before[c][3]
    t.putcell("DISH_DIAMETER", n + 1, 12.5)
    t.putcell("NAME", n + 2, "added")
    t.putcell("POSITION", n, np.array([1.0, -2.0, 3.5]))
    t.putcell("KEPT", n + 3, -4.0)
    want["DISH_DIAMETER"][n + 1] = np.float64(12.5)
    want["NAME"][n + 2] = "added"
    want["POSITION"][n] = np.array([1.0, -2.0, 3.5])
    want["KEPT"][n + 3] = np.float64(-4.0)
    return want


def _edit_addcols(t, before, n):
    t.addcols({"ADDED": {"valueType": "int", "dataManagerGroup": "Added"}})
    t.addrows(5)
    want = _grown(t, before, n, 5)
    t.putcell("ADDED", n + 4, 9)
    t.putcell("DISH_DIAMETER", n, 2.0)
    want["ADDED"] = [0] * (n + 4) + [9]
    want["DISH_DIAMETER"][n] = np.float64(2.0)
    return want


EDITS = {"addrows": _edit_addrows, "putcell": _edit_putcell, "addcols": _edit_addcols}


def _read(path):
    t = tables.table(path, ack=False)
    try:
        return _snapshot(t, range(t.nrows()))
    finally:
        t.close()


def _assert_same(got, want):
    assert list(got) == list(want)
    for c in want:
        assert len(got[c]) == len(want[c]), c
        for r, (x, y) in enumerate(zip(got[c], want[c])):
            assert _same(x, y), f"{c}[{r}]: {y!r} became {x!r}"


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("case", CASES)
def test_added_rows_write_the_refused_manager_alone(tmp_path, case, edit):
    path = _with_kept_manager(tmp_path / "t", case)
    files = data_files(path)
    t = tables.table(path, readonly=False, ack=False)
    n = t.nrows()
    want = EDITS[edit](t, _snapshot(t, range(n)), n)
    t.flush()
    t.close()

    _assert_same(_read(path), want)
    assert _flag_big_endian(path) == CASES[case][2]
    after = data_files(path)
    # The refused manager is in new files of its former names; the kept
    # manager's files grew in place.
    assert set(files) <= set(after)
    for name in files:
        new_inode = after[name][0] != files[name][0]
        assert new_inode == (name in REFUSED), name


class _Dry:
    """Stands for the table where an edit only works out what it leaves."""

    def __init__(self, path):
        t = tables.table(path, ack=False)
        self.descs = {c: t.getcoldesc(c) for c in t.colnames()}
        t.close()

    def getcoldesc(self, col):
        return self.descs[col]

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


def _outcome(former, new):
    def outcome(path):
        got = _read(path)
        for name, want in (("former", former), ("new", new)):
            if list(got) == list(want) and all(
                    len(got[c]) == len(want[c]) and all(map(_same, got[c], want[c]))
                    for c in want):
                return name
        raise AssertionError(f"{path} holds neither the former nor the new table")
    return outcome


def _template(tmp_path, case):
    template = _with_kept_manager(tmp_path / "template", case)
    former = _read(template)
    n = len(former["NAME"])
    new = _edit_putcell(_Dry(template), former, n)

    def edit(t):
        _edit_putcell(t, former, n)

    return template, edit, _outcome(former, new)


@pytest.mark.parametrize("case", CASES)
def test_killed_flushes_leave_the_former_or_the_new_table(tmp_path, case):
    from test_crash_safety import kill_flushes

    template, edit, outcome = _template(tmp_path, case)
    outcomes = kill_flushes(tmp_path, lambda p: shutil.copytree(template, p), edit, outcome,
                            lambda t: t.putcell("NAME", 0, "next"), rounds=12, seed=3)
    assert outcomes["new"] >= 1


@pytest.mark.parametrize("case", CASES)
def test_full_disk_leaves_the_former_table(tmp_path, case):
    from test_crash_safety import flush_under_file_size_limits

    template, edit, outcome = _template(tmp_path, case)
    flush_under_file_size_limits(tmp_path, template, edit, outcome)
