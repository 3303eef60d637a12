"""Whole-column writes of StandardStMan arrays kept in the array file (fixed
shape by reference and variable shape): every cell read back after the flush,
whatever records the cells had before (fitting ones, ones of another shape,
none, damaged ones), with single cells written among the column's run."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import tessaryl

NROW = 70  # three buckets of 32 rows
CELL = (3, 2)
FIXED = {"valueType": "complex", "shape": list(CELL), "ndim": 2, "option": 4,
         "dataManagerType": "StandardStMan", "dataManagerGroup": "S"}
VARIABLE = {"valueType": "complex", "ndim": 2, "dataManagerType": "StandardStMan",
            "dataManagerGroup": "S"}
# A scalar column in the same buckets moves the array column's slot.
SCALAR = {"valueType": "int", "dataManagerType": "StandardStMan", "dataManagerGroup": "S"}


def values(seed, nrow=NROW, cell=CELL):
    rng = np.random.default_rng(seed)
    shape = (nrow,) + cell
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def reopen(path):
    return tessaryl.tables.table(str(path), readonly=True)


def cells(t, name="C"):
    return [np.asarray(t.getcell(name, r)) for r in range(t.nrows())]


def assert_cells(path, expected):
    got = cells(reopen(path))
    assert len(got) == len(expected)
    for r, (g, e) in enumerate(zip(got, expected)):
        assert g.shape == e.shape, r
        np.testing.assert_array_equal(g, e, err_msg=f"row {r}")


def no_edits(t):
    pass


def filled(t):
    t.putcol("C", values(0))
    t.flush()


def other_shape_rows(t):
    # Rows 4 .. 9 get records of another shape: none of them fits the
    # column's next write, the rows around them do.
    filled(t)
    t.putcol("C", values(1, 6, (2, 2)), 4, 6)
    t.flush()


def records_in_reverse(t):
    # Each row's record is appended after the next row's: no two rows'
    # records lie back to back in row order.
    for r in reversed(range(NROW)):
        t.putcell("C", r, values(100 + r, 1)[0])
        t.flush()


CASES = {
    "fresh fixed shape": (FIXED, False, no_edits),
    "fresh variable shape": (VARIABLE, False, no_edits),
    "variable shape, records of the same shape": (VARIABLE, False, filled),
    "variable shape, some rows of another shape": (VARIABLE, False, other_shape_rows),
    "variable shape, records in reverse row order": (VARIABLE, False, records_in_reverse),
    "fixed shape beside a scalar column": (FIXED, True, no_edits),
    "variable shape beside a scalar column": (VARIABLE, True, other_shape_rows),
}


def make(path, column, with_scalar):
    desc = {"C": column}
    if with_scalar:
        desc["I"] = SCALAR
    t = tessaryl.tables.table(str(path), desc, nrow=NROW)
    t.flush()
    return t


@pytest.mark.parametrize("case", list(CASES))
def test_whole_column_write(tmp_path, case):
    column, with_scalar, prepare = CASES[case]
    path = tmp_path / "t"
    t = make(path, column, with_scalar)
    prepare(t)
    data = values(2)
    t.putcol("C", data)
    if with_scalar:
        t.putcol("I", np.arange(NROW, dtype=np.int32))
    t.flush()
    assert_cells(path, list(data))
    if with_scalar:
        np.testing.assert_array_equal(reopen(path).getcol("I"), np.arange(NROW))


@pytest.mark.parametrize("column", [FIXED, VARIABLE], ids=["fixed", "variable"])
@pytest.mark.parametrize("twice", [False, True], ids=["once", "twice"])
def test_single_cells_among_a_run(tmp_path, column, twice):
    # Cells written one by one over a column's run: of the run's shape, of
    # another shape (variable only) and twice over one row.
    path = tmp_path / "t"
    t = make(path, column, False)
    filled(t)
    data = values(3)
    expected = list(data)
    t.putcol("C", data)
    edits = {5: values(4, 1)[0], 40: values(5, 1)[0], 69: values(6, 1)[0]}
    if column is VARIABLE:
        edits[33] = values(7, 1, (4, 1))[0]
    for r, v in edits.items():
        t.putcell("C", r, v)
        expected[r] = v
    if twice:
        t.putcell("C", 5, values(8, 1)[0])
        expected[5] = values(8, 1)[0]
    t.flush()
    assert_cells(path, expected)
    # And once more over the records just written.
    again = values(9)
    t.putcol("C", again)
    t.flush()
    assert_cells(path, list(again))


def reference_offsets(path, nrow):
    """Positions in table.f0 of the 8-byte references of a fresh fixed-shape
    column whose records lie back to back from offset 16: found by value."""
    raw = open(path / "table.f0", "rb").read()
    stride = 4 + 4 * len(CELL) + 8 * int(np.prod(CELL))
    found = []
    for r in range(nrow):
        at = raw.find(struct.pack("<q", 16 + r * stride), 512)
        assert at > 0
        found.append(at)
    return found


def truncate_array_file(path, refs):
    os.truncate(path / "table.f0i", 16 + 10)


def point_past_the_end(path, refs):
    with open(path / "table.f0", "r+b") as f:
        for k, at in enumerate(refs[:5]):
            f.seek(at)
            f.write(struct.pack("<q", [2**62, -16, 0, 1, 2**63 - 1][k]))


def damage_heads(path, refs):
    # Row 3's record claims another shape, row 4's three dimensions.
    stride = 4 + 4 * len(CELL) + 8 * int(np.prod(CELL))
    with open(path / "table.f0i", "r+b") as f:
        f.seek(16 + 3 * stride + 4)
        f.write(struct.pack("<I", 5))
        f.seek(16 + 4 * stride)
        f.write(struct.pack("<I", 3))


def cut_last_record(path, refs):
    stride = 4 + 4 * len(CELL) + 8 * int(np.prod(CELL))
    os.truncate(path / "table.f0i", 16 + NROW * stride - 7)


DAMAGE = {"array file cut to its head": truncate_array_file,
          "references outside the file": point_past_the_end,
          "record heads of another shape": damage_heads,
          "last record cut short": cut_last_record}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_damaged_records_are_not_reused(tmp_path, damage):
    # A whole-column write over records that do not fit appends new ones for
    # those rows; every cell reads back as written.
    path = tmp_path / "t"
    tessaryl.tables.table(str(path), {"C": FIXED}, nrow=NROW).flush()
    DAMAGE[damage](path, reference_offsets(path, NROW))
    t = tessaryl.tables.table(str(path))
    data = values(10)
    t.putcol("C", data)
    t.flush()
    t.close()
    assert_cells(path, list(data))


# Cells of 512 bytes: runs of them go to the array file straight from the
# written arrays (appended, or rewritten in place where their records fit).
BIG = (16, 4)
BIG_COLUMNS = {"fixed": dict(FIXED, shape=list(BIG)), "variable": VARIABLE}

CHILD_READ = """
import sys
import numpy as np
import tessaryl
t = tessaryl.tables.table(sys.argv[1], readonly=True)
np.savez(sys.argv[2], *[np.asarray(t.getcell("C", r)) for r in range(t.nrows())])
"""


def assert_cells_in_child(path, expected):
    """The cells as another process reads them equal `expected`."""
    out = path.parent / "cells.npz"
    subprocess.run([sys.executable, "-c", CHILD_READ, str(path), str(out)], check=True)
    with np.load(out) as got:
        assert len(got.files) == len(expected)
        for r, e in enumerate(expected):
            g = got[f"arr_{r}"]
            assert g.shape == e.shape, r
            np.testing.assert_array_equal(g, e, err_msg=f"row {r}")
    out.unlink()


@pytest.mark.parametrize("kind", list(BIG_COLUMNS))
def test_runs_of_large_cells(tmp_path, kind):
    path = tmp_path / "t"
    t = make(path, BIG_COLUMNS[kind], True)
    # A whole column with single cells among its run: appended after the
    # fresh table's records (variable shape) or over them (fixed shape).
    expected = list(values(10, cell=BIG))
    t.putcol("C", np.stack(expected))
    edits = {0: values(11, 1, BIG)[0], 40: values(12, 1, BIG)[0]}
    if kind == "variable":
        edits[33] = values(13, 1, (8, 2))[0]
    for r, v in edits.items():
        t.putcell("C", r, v)
        expected[r] = v
    t.flush()
    assert_cells_in_child(path, expected)

    # Part of the column again: rewritten in place where the records fit.
    part = values(14, 40, BIG)
    t.putcol("C", part, 10, 40)
    expected[10:50] = list(part)
    t.flush()
    assert_cells_in_child(path, expected)

    if kind == "variable":
        # Two runs of other shapes with as many elements: no record fits.
        first, second = values(15, 30, (4, 16)), values(16, 40, (8, 8))
        t.putcol("C", first, 0, 30)
        t.putcol("C", second, 30, 40)
        expected = list(first) + list(second)
    else:
        expected = list(values(17, cell=BIG))
        t.putcol("C", np.stack(expected))
    t.flush()
    t.close()
    assert_cells_in_child(path, expected)


@pytest.mark.parametrize("array_file", ["kept", "missing"])
def test_read_only_handle_opened_before_a_flush_reads_its_records(tmp_path, array_file):
    # A read-only handle of this process opened before a flush in place
    # appended records to the array file (or made that file, missing when
    # the handle opened) reads the cells that refer to them.
    path = tmp_path / "t"
    t = make(path, VARIABLE, True)
    if array_file == "missing":
        os.remove(path / "table.f0i")
    ro = reopen(path)
    assert ro.getcell("I", 3) == 0
    data = values(2, cell=(2, 2))
    t.putcol("C", data)
    t.putcol("I", np.arange(NROW, dtype=np.int32))
    t.flush()
    np.testing.assert_array_equal(ro.getcol("C"), data)
    for r, (g, e) in enumerate(zip(cells(ro), data)):
        np.testing.assert_array_equal(g, e, err_msg=f"row {r}")
    np.testing.assert_array_equal(ro.getcol("I"), np.arange(NROW))


WIDE = (4, 2)


@pytest.mark.parametrize("column", [dict(FIXED, shape=list(WIDE)), VARIABLE],
                         ids=["fixed", "variable"])
def test_records_of_many_rows_checked_at_once(tmp_path, column):
    # Enough rows that the flush checks their records on several threads and
    # in more than one chunk: records whose heads claim another shape, on
    # either side of where the parts and chunks meet, are appended anew and
    # the others rewritten in place, whether the array file is written anew
    # (the whole column) or in place (a range of rows).
    nrow = 150_000
    path = tmp_path / "t"
    t = tessaryl.tables.table(str(path), {"C": column}, nrow=nrow)
    t.flush()
    data = values(20, nrow, WIDE)
    t.putcol("C", data)
    t.flush()
    # The records lie back to back in row order after the file's head.
    array_file = path / "table.f0i"
    size = array_file.stat().st_size
    record, rest = divmod(size - 16, nrow)
    assert rest == 0
    bad = [0, 1, 65_535, 65_536, 65_537, 131_071, 131_072, nrow - 1]
    with open(array_file, "r+b") as f:
        for r in bad:
            # The first dimension, just before the elements.
            f.seek(16 + (r + 1) * record - 8 * int(np.prod(WIDE)) - 4 * len(WIDE))
            f.write(struct.pack("<I", 5))

    data = values(21, nrow, WIDE)
    t.putcol("C", data)
    t.flush()
    assert array_file.stat().st_size == size + len(bad) * record
    np.testing.assert_array_equal(reopen(path).getcol("C"), data)

    part = values(22, 110_000, WIDE)
    t.putcol("C", part, 30_000, 110_000)
    data[30_000:140_000] = part
    t.flush()
    t.close()
    assert array_file.stat().st_size == size + len(bad) * record
    np.testing.assert_array_equal(reopen(path).getcol("C"), data)


def logical_length(path):
    with open(os.path.join(path, "table.f0i"), "rb") as f:
        head = f.read(12)
    return struct.unpack("<Q", head[4:12])[0]


# Cells of 256 complex values go to the array file in runs written as they
# are; cells of 6 go through the writer's buffer.
@pytest.mark.parametrize("cell", [(64, 4), (3, 2)], ids=["large-cells", "small-cells"])
@pytest.mark.parametrize("column", [FIXED, VARIABLE], ids=["fixed", "variable"])
def test_array_file_length_covers_every_record(tmp_path, column, cell):
    """The length word at offset 4 is where another writer appends its next
    record: it must cover every record after each flush, whichever way the
    records were written (appended rows, rows rewritten with another shape)."""
    path = str(tmp_path / "t")
    desc = dict(column, shape=list(cell)) if "shape" in column else column
    t = tessaryl.tables.table(path, {"C": desc}, nrow=0)
    for k in range(3):
        t.addrows(500)
        t.putcol("C", values(k, 500, cell), startrow=500 * k, nrow=500)
        t.flush()
        assert logical_length(path) == os.path.getsize(os.path.join(path, "table.f0i"))
    if column is VARIABLE:
        t.putcol("C", values(9, 1500, cell[::-1]))
        t.flush()
        assert logical_length(path) == os.path.getsize(os.path.join(path, "table.f0i"))
    t.close()
