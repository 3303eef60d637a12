"""Edits of a table whose IncrementalStMan managers hold array columns this
module does not decode: in lofar_ndppp.ms, SIGMA (Float, fixed [4]) beside
the scalars of "ISMData", and FLAG_CATEGORY (Bool, no fixed shape) beside
STATE_ID and TIME_CENTROID. Reads of them are refused; every other edit
(writes of the other columns, rows added and removed, columns added) keeps
their stored values. Those are checked against the bytes the data files hold,
found by a reader of the file layout written here: the run lists and value
offsets of each row's bucket, as other readers of the format find them."""

import os
import shutil
import struct

import numpy as np
import pytest

from corpus import CORPUS, copy_corpus, needs_corpus, undecoded_columns, undecoded_message
from tessaryl import tables
from test_crash_safety import flush_with_file_size_limit, litter

pytestmark = needs_corpus

LOFAR = "lofar_ndppp.ms"
# The stored value of each row: SIGMA four floats, FLAG_CATEGORY a reference
# of eight bytes into the manager's array file.
WIDTHS = {"SIGMA": 16, "FLAG_CATEGORY": 8}
UNDECODED = undecoded_columns(LOFAR)
NROW = 108


# --- An independent reader of the stored bytes ---------------------------------

def object_start(data, at, order):
    """(name, version, offset after the header) of the object at `at`."""
    _length, n = struct.unpack_from(order + "II", data, at)
    name = data[at + 8:at + 8 + n].decode()
    (version,) = struct.unpack_from(order + "I", data, at + 8 + n)
    return name, version, at + 12 + n


def ism_stored_values(path, seq, position, ncolumns, width, kept=False):
    """The first `width` bytes of the value of the column at `position` of the
    IncrementalStMan in table.f{seq}, one bytes object per row; with `kept`,
    of the value a file of no rows keeps for rows to come, as a list of one."""
    data = open(os.path.join(path, f"table.f{seq}"), "rb").read()
    for order in "<>":
        name, version, at = object_start(data, 4, order)
        if name == "IncrementalStMan":
            break
    if version > 4:
        order = ">" if data[at] & 1 else "<"
        name, version, at = object_start(data, 4, order)
        at += 1
    bucket_size, nbuckets = struct.unpack_from(order + "II", data, at)
    name, index_version, at = object_start(data, 4 + 512 + nbuckets * bucket_size, order)
    assert name == "ISMIndex"
    at += 4  # entries in use
    _, _, at = object_start(data, at, order)
    (n,) = struct.unpack_from(order + "I", data, at)
    row_form = "Q" if index_version > 1 else "I"
    starts = struct.unpack_from(order + row_form * n, data, at + 4)
    at += 4 + n * struct.calcsize(row_form)
    _, _, at = object_start(data, at, order)
    (m,) = struct.unpack_from(order + "I", data, at)
    buckets = struct.unpack_from(order + "I" * m, data, at + 4)

    out = []
    # A file of no rows keeps the values for rows to come at row 0 of its
    # first bucket.
    entries = list(enumerate(buckets))
    if kept:
        entries, starts = entries[:1], (0, 1)
    for entry, bucket in entries:
        base = 512 + bucket * bucket_size
        (word0,) = struct.unpack_from(order + "I", data, base)
        rows_form = "Q" if word0 >> 28 else "I"
        p = base + (word0 & 0x0FFFFFFF)
        for c in range(ncolumns):
            (k,) = struct.unpack_from(order + "I", data, p)
            rows = struct.unpack_from(order + rows_form * k, data, p + 4)
            p += 4 + k * struct.calcsize(rows_form)
            offsets = struct.unpack_from(order + "I" * k, data, p)
            p += 4 * k
            if c == position:
                runs, values = rows, offsets
        for r in range(starts[entry + 1] - starts[entry]):
            run = max(i for i, first in enumerate(runs) if first <= r)
            at = base + 4 + values[run]
            out.append(data[at:at + width])
    return out


def manager_of(t, column):
    """(sequence number, position, column count) of the manager of `column`."""
    for dm in t.getdminfo().values():
        if column in dm["COLUMNS"]:
            return dm["SEQNR"], list(dm["COLUMNS"]).index(column), len(dm["COLUMNS"])
    raise KeyError(column)


def undecoded_values(path):
    t = tables.table(path, readonly=True)
    try:
        return {c: ism_stored_values(path, *manager_of(t, c), WIDTHS[c]) for c in UNDECODED}
    finally:
        t.close()


def readable_values(path):
    t = tables.table(path, readonly=True)
    try:
        for c in UNDECODED:
            with pytest.raises(RuntimeError, match=undecoded_message(c)):
                t.getcol(c)
        return {c: t.getcol(c) for c in t.colnames() if c not in UNDECODED}
    finally:
        t.close()


# --- Edits that keep the undecoded columns --------------------------------------

def put_time(t, path):
    t.putcol("TIME", t.getcol("TIME") + np.arange(t.nrows()) * 0.25)
    return list(range(NROW)), {"TIME": lambda v: v + np.arange(NROW) * 0.25}


def add_rows(t, path):
    t.addrows(2)
    return list(range(NROW)) + [None, None], {}


def remove_rows(t, path):
    t.removerows([0, 7, 50, NROW - 1])
    return [r for r in range(NROW) if r not in (0, 7, 50, NROW - 1)], {}


def add_then_remove_rows(t, path):
    t.addrows(3)
    t.removerows([1, NROW + 1])
    return [r for r in range(NROW) if r != 1] + [None, None], {}


def taql_update(t, path):
    ant1 = t.getcol("ANTENNA1")
    tables.taql("UPDATE $1 SET EXPOSURE = EXPOSURE * 2, SCAN_NUMBER = 7 WHERE ANTENNA1 == 1", [t])
    return list(range(NROW)), {"EXPOSURE": lambda v: np.where(ant1 == 1, v * 2, v),
                               "SCAN_NUMBER": lambda v: np.where(ant1 == 1, 7, v)}


def taql_delete(t, path):
    ant1 = t.getcol("ANTENNA1")
    tables.taql("DELETE FROM $1 WHERE ANTENNA1 == 1", [t])
    return [r for r in range(NROW) if ant1[r] != 1], {}


def add_imaging_columns(t, path):
    t.close()
    assert tables.addImagingColumns(path)[:2] == ["MODEL_DATA", "CORRECTED_DATA"]
    return list(range(NROW)), {}


def add_column(t, path):
    t.addcols(tables.makescacoldesc("EXTRA", 0.5))
    t.putcol("EXTRA", np.arange(t.nrows()) * 1.5)
    t.putcol("STATE_ID", np.arange(t.nrows(), dtype=np.int32))
    return list(range(NROW)), {"STATE_ID": lambda v: np.arange(NROW, dtype=np.int32)}


EDITS = [put_time, add_rows, remove_rows, add_then_remove_rows, taql_update, taql_delete,
         add_imaging_columns, add_column]


@pytest.mark.parametrize("edit", EDITS, ids=[e.__name__ for e in EDITS])
def test_edits_keep_the_stored_values_of_undecoded_columns(tmp_path, edit):
    path = copy_corpus(tmp_path, LOFAR)
    before = readable_values(path)
    stored = undecoded_values(path)
    assert all(len(v) == NROW for v in stored.values())

    t = tables.table(path, readonly=False)
    rows, changed = edit(t, path)
    if edit is not add_imaging_columns:
        t.flush()
        t.close()
    assert litter(path) == []

    after = readable_values(path)
    kept = [k for k, r in enumerate(rows) if r is not None]
    old = [r for r in rows if r is not None]
    for name, values in before.items():
        want = changed[name](values) if name in changed else values
        np.testing.assert_array_equal(after[name][kept], want[old], err_msg=name)
        assert len(after[name]) == len(rows)
    # The undecoded columns: kept rows as stored, new rows repeating the
    # last value kept.
    now = undecoded_values(path)
    for name, values in stored.items():
        want = [values[r] for r in old]
        want += [want[-1]] * (len(rows) - len(old))
        assert now[name] == want, name
    # FLAG_CATEGORY's values refer into the array file beside its manager.
    t = tables.table(path, readonly=True)
    seq = manager_of(t, "FLAG_CATEGORY")[0]
    t.close()
    original = open(os.path.join(CORPUS, LOFAR, "table.f2i"), "rb").read()
    assert open(os.path.join(path, f"table.f{seq}i"), "rb").read() == original


def test_in_place_edits_keep_the_managers_and_other_bytes(tmp_path):
    # Writes of scalars of both managers keep every manager and its file,
    # with its bucket size; a manager no edit touched keeps its bytes.
    path = copy_corpus(tmp_path, LOFAR)
    files = {n: open(os.path.join(path, n), "rb").read() for n in os.listdir(path)
             if n.startswith("table.f")}
    t = tables.table(path, readonly=False)
    dminfo = t.getdminfo()
    t.putcol("TIME", t.getcol("TIME") + 1)
    t.flush()
    changed = {n for n, b in files.items() if open(os.path.join(path, n), "rb").read() != b}
    assert changed == {"table.f1"}
    assert files["table.f1"][:512] == open(os.path.join(path, "table.f1"), "rb").read()[:512]
    t.putcell("STATE_ID", 5, 3)
    t.flush()
    t.close()
    t = tables.table(path, readonly=True)
    assert t.getdminfo() == dminfo
    assert t.getcell("STATE_ID", 5) == 3
    t.close()


# --- Writes of the undecoded columns ---------------------------------------------

WRITES = {
    "putcol SIGMA": ("SIGMA", lambda t: t.putcol("SIGMA", np.ones((NROW, 4), np.float32))),
    "putcell SIGMA": ("SIGMA", lambda t: t.putcell("SIGMA", 3, np.ones(4, np.float32))),
    "putcolslice SIGMA": ("SIGMA", lambda t: t.putcolslice(
        "SIGMA", np.zeros((NROW, 2), np.float32), [0], [1])),
    "putcell FLAG_CATEGORY": ("FLAG_CATEGORY", lambda t: t.putcell(
        "FLAG_CATEGORY", 0, np.zeros((4, 16, 1), bool))),
    "UPDATE SIGMA": ("SIGMA", lambda t: tables.taql("UPDATE $1 SET SIGMA = SIGMA * 2", [t])),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_writes_of_undecoded_columns_are_refused_at_the_call(tmp_path, write):
    column, put = write
    path = copy_corpus(tmp_path, LOFAR)
    stored = undecoded_values(path)
    before = readable_values(path)
    t = tables.table(path, readonly=False)
    with pytest.raises(RuntimeError, match=undecoded_message(column)):
        put(t)
    # The handle goes on: other edits flush, and the table holds them.
    t.putcol("INTERVAL", before["INTERVAL"] + 1)
    t.flush()
    t.close()
    after = readable_values(path)
    np.testing.assert_array_equal(after["INTERVAL"], before["INTERVAL"] + 1)
    np.testing.assert_array_equal(after["TIME"], before["TIME"])
    assert undecoded_values(path) == stored


# --- Writers stopped in the middle ---------------------------------------------------

def largest_file(path):
    return max(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))


# Edits of ISMData: in place (a scalar rewritten), and through a rewrite of
# the whole table (rows removed, then rows added).
STOPPED_EDITS = {
    "in place": (lambda t: t.putcol("TIME", t.getcol("TIME") + 10), list(range(NROW))),
    "rewrite": (lambda t: (t.removerows([3]), t.addrows(1),
                           t.putcol("TIME", t.getcol("TIME") + 10)),
                [r for r in range(NROW) if r != 3] + [None]),
}


@pytest.mark.parametrize("edit,rows", STOPPED_EDITS.values(), ids=STOPPED_EDITS.keys())
def test_full_disk_while_editing_the_manager_keeps_the_former_table(tmp_path, edit, rows):
    template = copy_corpus(tmp_path / "template", LOFAR)
    before = readable_values(template)
    stored = undecoded_values(template)
    old = [r for r in rows if r is not None]
    # Limits from nothing to beyond the largest file the edit writes.
    sized = str(tmp_path / "sized")
    shutil.copytree(template, sized)
    t = tables.table(sized, readonly=False)
    edit(t)
    t.close()
    size = max(largest_file(sized), largest_file(template))
    limits = sorted({int(x) for x in np.linspace(0, size * 1.1, 8)} | {300, 3 * size})
    failures = 0
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def check_former(path=path):
            assert readable_values(path)["TIME"].tolist() == before["TIME"].tolist()
            assert undecoded_values(path) == stored

        failures += flush_with_file_size_limit(path, limit, edit, check_former)
        after = readable_values(path)
        np.testing.assert_array_equal(after["TIME"][:len(old)], before["TIME"][old] + 10)
        now = undecoded_values(path)
        for name, values in stored.items():
            want = [values[r] for r in old]
            assert now[name] == want + [want[-1]] * (len(rows) - len(old)), (limit, name)
        assert litter(path) == []
        shutil.rmtree(path)
    assert 0 < failures < len(limits)


# --- Big-endian subtables ------------------------------------------------------------

# The subtables of flag 0. Rows of OBSERVATION hold cells without arrays (LOG,
# SCHEDULE), whose removal is another matter; rows are only added there.
BIG_ENDIAN = {"ANTENNA": True, "FEED": True, "FIELD": True, "SPECTRAL_WINDOW": True,
              "OBSERVATION": False}


def columns_of(t, nrow):
    """Rows 0 .. nrow - 1 of every column (rows added hold cells never
    written, which do not read)."""
    out = {}
    for c in t.colnames():
        try:
            out[c] = t.getcol(c, 0, nrow)
        except (ValueError, RuntimeError):
            out[c] = None
        if out[c] is None or isinstance(out[c], dict):  # cells apart, or strings
            try:
                out[c] = t.getvarcol(c, 0, nrow)
            except RuntimeError as e:
                # Cells never written (OBSERVATION's LOG and SCHEDULE) do not read.
                assert "holds no array" in str(e)
                del out[c]
    return out


def same(a, b):
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            same(a[k], b[k])
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        assert a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    else:
        assert a == b


def cells(values, rows):
    """The cells of `rows` of a column as getcol or getvarcol gave it."""
    if isinstance(values, dict):
        values = list(values.values())
    return [values[r] for r in rows]


def same_cells(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        same(x, y)


@pytest.mark.parametrize("sub,remove", BIG_ENDIAN.items(), ids=BIG_ENDIAN.keys())
def test_big_endian_subtables_take_edits(tmp_path, sub, remove):
    path = os.path.join(copy_corpus(tmp_path, LOFAR), sub)
    t = tables.table(path, readonly=False)
    n = t.nrows()
    before = columns_of(t, n)
    scalars = [c for c in before if isinstance(before[c], np.ndarray)
               and before[c].ndim == 1 and before[c].dtype.kind in "if"]
    t.addrows(2)
    for c in scalars:
        t.putcol(c, before[c] * 2, startrow=0, nrow=n)
    t.flush()
    t.close()
    t = tables.table(path, readonly=True)
    assert t.nrows() == n + 2
    after = columns_of(t, n)
    assert list(after) == list(before)
    for c, values in before.items():
        want = values * 2 if c in scalars else values
        same_cells(cells(after[c], range(n)), cells(want, range(n)))
    t.close()
    if not remove:
        return
    t = tables.table(path, readonly=False)
    t.removerows([0, n, n + 1])
    t.flush()
    t.close()
    t = tables.table(path, readonly=True)
    assert t.nrows() == n - 1
    after = columns_of(t, n - 1)
    for c, values in before.items():
        want = values * 2 if c in scalars else values
        same_cells(cells(after[c], range(n - 1)), cells(want, range(1, n)))
    t.close()


# --- A table of no rows ----------------------------------------------------------------

# POINTING of mwa_birli.ms has no rows; its IncrementalStMan holds DIRECTION,
# NAME and TARGET (not decoded) beside scalars, and keeps a value of each for
# rows to come. Edits of the empty table keep those values: rows added later
# repeat them.
POINTING = "mwa_birli.ms/POINTING"
POINTING_UNDECODED = ("DIRECTION", "NAME", "TARGET")
EMPTY_EDITS = {
    "none": lambda t: None,
    "row written then removed": lambda t: (t.addrows(1), t.putcell("TIME", 0, 5.0),
                                           t.removerows([0])),
    "column added": lambda t: t.addcols(tables.makescacoldesc("EXTRA", 0.5)),
    "scalar of the manager removed": lambda t: t.removecols("TIME"),
    "column of another manager removed": lambda t: t.removecols("ANTENNA_ID"),
}


def kept_values(path):
    t = tables.table(path, readonly=True)
    try:
        return {c: ism_stored_values(path, *manager_of(t, c), 8, kept=t.nrows() == 0)[0]
                for c in POINTING_UNDECODED}
    finally:
        t.close()


@pytest.mark.parametrize("edit", EMPTY_EDITS.values(), ids=EMPTY_EDITS.keys())
def test_rows_added_to_an_edited_empty_table_repeat_the_kept_values(tmp_path, edit):
    path = copy_corpus(tmp_path, POINTING)
    kept = kept_values(path)
    array_file = open(os.path.join(path, "table.f0i"), "rb").read()
    t = tables.table(path, readonly=False)
    edit(t)
    t.flush()
    t.close()
    assert tables.table(path, readonly=True).nrows() == 0
    assert kept_values(path) == kept
    t = tables.table(path, readonly=False)
    t.addrows(2)
    t.putcell("INTERVAL", 1, 2.5)
    t.flush()
    t.close()
    t = tables.table(path, readonly=True)
    assert t.nrows() == 2
    assert t.getcol("INTERVAL").tolist() == [0, 2.5]
    where = {c: manager_of(t, c) for c in POINTING_UNDECODED}
    t.close()
    for c in POINTING_UNDECODED:
        assert ism_stored_values(path, *where[c], 8) == [kept[c]] * 2, c
    seq = where["DIRECTION"][0]
    assert open(os.path.join(path, f"table.f{seq}i"), "rb").read() == array_file
