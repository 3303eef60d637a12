"""Every real table written by other software, edited the way users edit
MeasurementSets and calibration tables: rows added and filled with the cells
of row 0, every column written back with the values just read from it, rows
removed. After each step the table is flushed and reopened, and what it held
before must still read the same."""

import os
import re
import shutil

import numpy as np
import pytest

from corpus import CORPUS, IMAGE_CORPUS, corpus_tables
from tessaryl import tables


def _real_tables():
    found = [pytest.param(CORPUS / item / sub, id=f"{item}/{sub}".removesuffix("/."))
             for item, sub in corpus_tables()]
    if IMAGE_CORPUS.is_dir():
        for name in sorted(os.listdir(IMAGE_CORPUS)):
            if (IMAGE_CORPUS / name / "table.dat").is_file():
                found.append(pytest.param(IMAGE_CORPUS / name, id=name))
    return found


# The one refusal an edit may meet at its call: a column its storage manager
# holds in a form this module does not decode. The table must then be as it
# was.
REFUSAL = re.compile(r"IncrementalStMan")


class Unreadable:
    """A cell whose read raised; two compare equal when both raised."""

    def __init__(self, error):
        self.error = error

    def __repr__(self):
        return f"Unreadable({self.error!r})"


def _same(a, b):
    if isinstance(a, Unreadable) or isinstance(b, Unreadable):
        return isinstance(a, Unreadable) and isinstance(b, Unreadable)
    if isinstance(a, dict) or isinstance(b, dict):
        return (isinstance(a, dict) and isinstance(b, dict) and list(a) == list(b)
                and all(_same(a[k], b[k]) for k in a))
    if isinstance(a, (list, tuple)) or isinstance(b, (list, tuple)):
        return (type(a) is type(b) and len(a) == len(b)
                and all(_same(x, y) for x, y in zip(a, b)))
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind in "fc":
        return np.array_equal(a, b, equal_nan=True)
    return np.array_equal(a, b)


def _cell(t, col, row):
    try:
        return t.getcell(col, row)
    except RuntimeError as e:
        return Unreadable(str(e))


def _snapshot(t, rows):
    """Column -> the cells of `rows`, each a value or Unreadable."""
    return {col: [_cell(t, col, r) for r in rows] for col in t.colnames()}


def _assert_rows_kept(before, after, what):
    for col, cells in before.items():
        assert col in after, f"{what}: column {col} lost"
        for i, (x, y) in enumerate(zip(cells, after[col])):
            assert _same(x, y), f"{what}: column {col}, row {i}: {x!r} became {y!r}"


def _reopen(path):
    return tables.table(path, readonly=False, ack=False)


def _edit(t, path, call):
    """Runs one edit and flushes it; an allowed refusal at the call leaves
    the table as it was. Returns whether the edit was made."""
    try:
        call()
    except RuntimeError as e:
        if not REFUSAL.search(str(e)):
            raise
        t.flush()
        return False
    t.flush()
    return True


def _rewrite_column(t, col):
    """Writes back what the column reads as: the whole column where it reads
    as one array, else its row-keyed dict, else its readable cells one by one."""
    try:
        values = t.getcol(col)
    except (RuntimeError, ValueError):
        pass
    else:
        t.putcol(col, values)
        return
    try:
        cells = t.getvarcol(col)
    except (RuntimeError, ValueError):
        pass
    else:
        t.putvarcol(col, cells)
        return
    for row in range(t.nrows()):
        value = _cell(t, col, row)
        if not isinstance(value, Unreadable):
            t.putcell(col, row, value)


@pytest.mark.parametrize("source", _real_tables())
def test_real_table_edits(tmp_path, source):
    path = str(tmp_path / source.name)
    shutil.copytree(source, path, symlinks=True)
    os.chmod(path, 0o755)
    for d, dirs, files in os.walk(path):
        for n in dirs:
            os.chmod(os.path.join(d, n), 0o755)
        for n in files:
            os.chmod(os.path.join(d, n), 0o644)

    t = _reopen(path)
    n = t.nrows()
    original = _snapshot(t, range(n))

    # Rows added; the last new row takes row 0's readable cells.
    def add():
        t.addrows(2)
        if n:
            for col in t.colnames():
                value = original[col][0]
                if not isinstance(value, Unreadable):
                    t.putcell(col, n + 1, value)

    added = _edit(t, path, add)
    t.close()
    t = _reopen(path)
    assert t.nrows() == (n + 2 if added else n)
    _assert_rows_kept(original, _snapshot(t, range(n)), "addrows")
    if added and n:
        new_row = _snapshot(t, [n + 1])
        first = {col: cells[:1] for col, cells in original.items()}
        _assert_rows_kept(first, new_row, "the new row")
    grown = _snapshot(t, range(t.nrows()))

    # Every column written back with its own values.
    for col in t.colnames():
        _edit(t, path, lambda: _rewrite_column(t, col))
    t.close()
    t = _reopen(path)
    _assert_rows_kept(grown, _snapshot(t, range(t.nrows())), "rewrite")

    # The added rows and the last original row removed.
    if n:
        gone = list(range(n - 1, t.nrows()))
        removed = _edit(t, path, lambda: t.removerows(gone))
        t.close()
        t = _reopen(path)
        if removed:
            assert t.nrows() == n - 1
            kept = {col: cells[:n - 1] for col, cells in original.items()}
            _assert_rows_kept(kept, _snapshot(t, range(n - 1)), "removerows")
        else:
            _assert_rows_kept(grown, _snapshot(t, range(t.nrows())), "refused removerows")
    t.close()
