"""Reads of a writable table after removerows and before the flush that writes
the removal: each row reads the stored row it came from, or its buffered cell.
Every read route is checked against a model of the table kept with NumPy
(the original cells with the removed rows deleted), before the flush, after
it, after reopening, and through a second writable handle."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tessaryl import tables

N = 12
OPTION_FIXED = 4
A_CELL = (3, 2)
T_CELL = (2, 4)
COLUMNS = {
    "S": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "A": {"valueType": "double", "shape": list(A_CELL), "ndim": 2, "option": OPTION_FIXED,
          "dataManagerType": "StandardStMan"},
    "T": {"valueType": "float", "shape": list(T_CELL), "ndim": 2, "option": OPTION_FIXED,
          "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TS"},
    "V": {"valueType": "int", "ndim": 1, "dataManagerType": "StandardStMan"},
    "STR": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "I": {"valueType": "int", "dataManagerType": "IncrementalStMan", "dataManagerGroup": "ISM"},
    # Bool cells take fills of their own: a byte per value, a bit per element.
    "BI": {"valueType": "bool", "dataManagerType": "IncrementalStMan", "dataManagerGroup": "ISM"},
    "TB": {"valueType": "bool", "shape": [5], "ndim": 1, "option": OPTION_FIXED,
           "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TB"},
}
DTYPES = {"S": np.int32, "A": np.float64, "T": np.float32, "I": np.int32, "BI": np.bool_,
          "TB": np.bool_}
# Columns that come back as one NumPy array.
NUMERIC = ["S", "A", "T", "I", "BI", "TB"]


def cell_for(name, k):
    """A cell of column `name` that differs for every k (and from the default)."""
    if name == "S":
        return np.int32(7 * k + 3)
    if name == "A":
        return np.arange(6, dtype=np.float64).reshape(A_CELL) + 10.0 * k + 0.5
    if name == "T":
        return np.arange(8, dtype=np.float32).reshape(T_CELL) * 0.25 - k
    if name == "V":
        return np.arange(k % 3 + 1, dtype=np.int32) + 100 * k
    if name == "STR":
        return f"s{k}"
    if name == "BI":
        return np.bool_(k % 4 < 2)
    if name == "TB":
        return (np.arange(5) + k) % 3 == 0
    # Runs of equal values, as an IncrementalStMan stores them.
    return np.int32(10 * (k // 3) + 1)


def default_for(name):
    """What a row added and never written holds (None: no array)."""
    return {"S": np.int32(0), "A": np.zeros(A_CELL), "T": np.zeros(T_CELL, np.float32),
            "V": None, "STR": "", "I": np.int32(0), "BI": np.bool_(False),
            "TB": np.zeros(5, bool)}[name]


class Model:
    """The cells the table should hold, per column, in row order."""

    def __init__(self):
        # Rows 1, 5 and 9 of V are never written: they hold no array.
        self.cols = {name: [None if name == "V" and k % 4 == 1 else cell_for(name, k)
                            for k in range(N)] for name in COLUMNS}

    def nrow(self):
        return len(self.cols["S"])

    def remove(self, rows):
        keep = np.setdiff1d(np.arange(self.nrow()), rows)
        for name, cells in self.cols.items():
            self.cols[name] = [cells[k] for k in keep]

    def add(self, n):
        for name, cells in self.cols.items():
            cells.extend(default_for(name) for _ in range(n))

    def array(self, name):
        cells = self.cols[name]
        if name == "STR":
            return cells
        return np.array(cells, dtype=DTYPES[name]).reshape((len(cells),) + np.shape(cells[0]))


def make_table(path):
    t = tables.table(str(path), COLUMNS, nrow=N)
    model = Model()
    for name in NUMERIC + ["STR"]:
        t.putcol(name, model.array(name))
    for row, cell in enumerate(model.cols["V"]):
        if cell is not None:
            t.putcell("V", row, cell)
    t.close()
    return model


# --- Edits applied alike to the table and its model ---------------------------------


def put_row(t, model, row, names):
    row %= model.nrow()  # -1: the last row
    for name in names:
        cell = cell_for(name, 50 + row)
        t.putcell(name, row, cell)
        model.cols[name][row] = cell


def put_slice(t, model, start):
    """putcolslice of A[1, :] in rows start and start + 1: a read, patch and
    store of each cell."""
    value = np.array([[[-1.0, -2.0]], [[-3.0, -4.0]]])
    t.putcolslice("A", value, [1, 0], [1, 1], startrow=start, nrow=2)
    for k in range(2):
        cell = model.cols["A"][start + k].copy()
        cell[1, :] = value[k, 0]
        model.cols["A"][start + k] = cell


def apply(t, model, op):
    kind, arg = op
    if kind == "remove":
        t.removerows(arg)
        model.remove(arg)
    elif kind == "add":
        t.addrows(arg)
        model.add(arg)
    elif kind == "put":
        row, names = arg
        put_row(t, model, row, names)
    else:
        put_slice(t, model, arg)


ALL = list(COLUMNS)
SCENARIOS = {
    "middle": [("remove", [5])],
    "every_other": [("remove", list(range(0, N, 2)))],
    "first": [("remove", [0])],
    "last": [("remove", [N - 1])],
    "several_calls": [("remove", [3, 2]), ("remove", [0, 4]), ("remove", [6])],
    "after_addrows": [("add", 3), ("put", (N, ALL)),
                      ("put", (N + 2, [c for c in ALL if c != "V"])),
                      ("remove", [1, N + 1])],
    "after_putcell": [("put", (7, ALL)), ("put", (9, ALL)), ("remove", [2, 8])],
    "slice_after_removal": [("remove", [0, 3, 4]), ("slice", 1)],
}


# --- The reads --------------------------------------------------------------------


def assert_cell(got, want):
    if isinstance(want, str):
        assert got == want
    else:
        assert np.shape(got) == np.shape(want)
        np.testing.assert_array_equal(got, want)


def undefined_rows(model):
    return [r for r, c in enumerate(model.cols["V"]) if c is None]


def no_array(row, name="V"):
    return pytest.raises(RuntimeError, match=f"^row {row} of column {name} holds no array$")


def check_cells(t, model):
    """getcell, table[row], getcellslice and getvarcol, row by row."""
    n = model.nrow()
    assert t.nrows() == n
    for row in range(n):
        for name in COLUMNS:
            want = model.cols[name][row]
            if want is None:
                with no_array(row):
                    t.getcell(name, row)
                with no_array(row):
                    t.getvarcol(name, row, 1)
            else:
                assert_cell(t.getcell(name, row), want)
        if model.cols["V"][row] is None:
            with no_array(row):
                t[row]
        else:
            got = t[row]
            assert list(got) == list(COLUMNS)
            for name in COLUMNS:
                assert_cell(got[name], model.cols[name][row])
            assert_cell(t.getvarcol("V", row, 1)["r1"], model.cols["V"][row])
        assert_cell(t.getcellslice("T", row, [1, 0], [1, 3]),
                    model.cols["T"][row][1:2, 0:4])
        assert_cell(t.getcellslice("A", row, [0, 1], [2, 1]),
                    model.cols["A"][row][0:3, 1:2])


def check_columns(t, model):
    """getcol, getcolnp, getcolslice(np) and getvarcol over whole columns and
    over ranges that start and end inside them."""
    n = model.nrow()
    for name in NUMERIC:
        want = model.array(name)
        assert_cell(t.getcol(name), want)
        buf = np.full(want.shape, 99, dtype=want.dtype)
        t.getcolnp(name, buf)
        assert_cell(buf, want)
        if n > 2:
            assert_cell(t.getcol(name, 1, n - 2), want[1:n - 1])
            part = np.full((n - 2,) + want.shape[1:], 99, dtype=want.dtype)
            t.getcolnp(name, part, 1, n - 2)
            assert_cell(part, want[1:n - 1])
    assert t.getcol("STR") == model.array("STR")
    if n > 1:
        assert t.getcol("STR", 1, n - 1) == model.array("STR")[1:]

    a, tt = model.array("A"), model.array("T")
    assert_cell(t.getcolslice("A", [0, 0], [1, 0]), a[:, 0:2, 0:1])
    assert_cell(t.getcolslice("T", [0, 1], [1, 3], [1, 2]), tt[:, 0:2, 1:4:2])
    # Whole cells (the direct fill), then a part of each.
    for blc, trc, want in [([0, 0], [1, 3], tt), ([1, 1], [1, 2], tt[:, 1:2, 1:3])]:
        buf = np.zeros(want.shape, np.float32)
        t.getcolslicenp("T", buf, blc, trc)
        assert_cell(buf, want)
    buf = np.zeros(a.shape)
    t.getcolslicenp("A", buf, [0, 0], [2, 1])
    assert_cell(buf, a)

    undefined = undefined_rows(model)
    if undefined:
        with no_array(undefined[0]):
            t.getcol("V")
        with no_array(undefined[0]):
            t.getvarcol("V")
    else:
        got = t.getvarcol("V")
        assert list(got) == [f"r{k + 1}" for k in range(n)]
        for k in range(n):
            assert_cell(got[f"r{k + 1}"], model.cols["V"][k])


def check_ascii(t, model, tmp_path):
    """The ASCII export of the columns without undefined cells equals the
    export of a table written afresh with the model's cells."""
    fresh = tables.table(str(tmp_path / "fresh"), {k: COLUMNS[k] for k in NUMERIC + ["STR"]},
                         nrow=model.nrow())
    for name in NUMERIC + ["STR"]:
        fresh.putcol(name, model.array(name))
    names = NUMERIC + ["STR"]
    fresh.toascii(str(tmp_path / "fresh.txt"), names)
    fresh.close()
    t.toascii(str(tmp_path / "got.txt"), names)
    with open(tmp_path / "fresh.txt") as a, open(tmp_path / "got.txt") as b:
        assert b.read() == a.read()


def check_all(t, model, tmp_path):
    check_cells(t, model)
    check_columns(t, model)
    check_ascii(t, model, tmp_path)


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_reads_after_removal(tmp_path, scenario):
    path = str(tmp_path / "t")
    model = make_table(path)
    t = tables.table(path, readonly=False)
    # Read once first, so that the reads below do not come from a table
    # opened after the edits.
    assert_cell(t.getcol("S"), model.array("S"))
    for op in SCENARIOS[scenario]:
        apply(t, model, op)
    check_all(t, model, tmp_path)
    # A second writable handle shares the edits.
    other = tables.table(path, readonly=False)
    check_all(other, model, tmp_path)
    t.flush()
    check_all(t, model, tmp_path)
    check_all(other, model, tmp_path)
    other.close()
    t.close()
    for readonly in (True, False):
        check_all(tables.table(path, readonly=readonly), model, tmp_path)


def test_edits_after_removal_land_in_the_right_rows(tmp_path):
    """Writes after a removal go to the new row numbers; the rows around them
    keep reading their stored cells."""
    path = str(tmp_path / "t")
    model = make_table(path)
    t = tables.table(path, readonly=False)
    for op in [("remove", [1, 2, 6]), ("put", (3, ALL)), ("remove", [0]), ("slice", 4),
               ("add", 1), ("put", (-1, ALL)), ("remove", [5])]:
        apply(t, model, op)
        check_cells(t, model)
        check_columns(t, model)
    t.close()
    check_all(tables.table(path), model, tmp_path)


def test_taql_delete_after_removal(tmp_path):
    """A TaQL DELETE flushes the pending removal first and then deletes by
    value; both handles read the result."""
    path = str(tmp_path / "t")
    model = make_table(path)
    t = tables.table(path, readonly=False)
    apply(t, model, ("remove", [2, 7]))
    s = model.array("S")
    gone = [int(k) for k in np.flatnonzero((s > 20) & (s < 60))]
    tables.taql("DELETE FROM $1 WHERE S > 20 AND S < 60", [t])
    model.remove(gone)
    check_all(t, model, tmp_path)
    apply(t, model, ("remove", [0]))
    check_all(t, model, tmp_path)
    t.close()
    check_all(tables.table(path), model, tmp_path)


# --- removerows reads no cell ---------------------------------------------------------

ROWS = 256
BIG_CELL = [1024, 1024]

REMOVE_UNDER_LIMIT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from tessaryl import tables
    path, rows, headroom = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    t = tables.table(path, readonly=False)
    with open("/proc/self/status") as f:
        data = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmData:"))
    resource.setrlimit(resource.RLIMIT_DATA, (data + headroom, resource.RLIM_INFINITY))
    t.removerows(list(range(0, rows, 2)))
    assert t.nrows() == rows // 2
    np.testing.assert_array_equal(t.getcol("N"), np.arange(1, rows, 2, dtype=np.int32))
    cell = t.getcell("A", 3)
    assert cell.shape == (1024, 1024) and not cell.any()
    # The limit is one that a read of the whole column runs into.
    try:
        t.getcol("A")
    except MemoryError:
        print("limited")
    """)


def test_removerows_reads_no_cell(tmp_path):
    """removerows on a table whose data file holds 1 GiB of cells: with the
    memory the process may take limited to far less, removerows still
    succeeds (it reads no cell), and the rows read their stored cells
    afterwards, while reading the whole column hits the limit."""
    path = str(tmp_path / "big")
    desc = {"A": {"valueType": "float", "shape": BIG_CELL, "ndim": 2, "option": OPTION_FIXED,
                  "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TA"},
            "N": {"valueType": "int", "dataManagerType": "StandardStMan"}}
    t = tables.table(path, desc, nrow=ROWS)
    t.putcol("N", np.arange(ROWS, dtype=np.int32))
    t.close()
    out = subprocess.run([sys.executable, "-c", REMOVE_UNDER_LIMIT, path, str(ROWS),
                          str(256 << 20)],
                         capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["limited"]
