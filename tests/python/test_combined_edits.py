"""Edits combined before one flush take the routes each takes alone: rows
removed together with cell writes or added rows are compacted into new files
that are then grown and patched (a manager whose every cell is written again
is written from those cells alone), columns edited together with a changed row
count are restructured and then grown, and a renamed column changes table.dat
alone. Each table must read, before the flush, after it and after a reopen,
what a NumPy model of the same edits holds; managers that an edit does not
concern keep their files."""

import hashlib
import os

import numpy as np
import pytest

from tessaryl import tables

NROW = 30

DESC = {
    "TIME": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "ANT": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "NAME": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "DATA": {"valueType": "complex", "shape": [4, 2], "ndim": 2, "option": 4,
             "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledData"},
    # No shape: rows nobody wrote hold no array (undefined cells).
    "VAR": {"valueType": "float", "ndim": 1, "dataManagerType": "TiledShapeStMan",
            "dataManagerGroup": "TiledVar"},
    "SCAN": {"valueType": "int", "dataManagerType": "IncrementalStMan"},
}
DEFAULTS = {"TIME": 0.0, "ANT": 0, "NAME": "", "DATA": np.zeros((4, 2), np.complex64),
            "VAR": None, "SCAN": 0, "MODEL": np.zeros((4, 2), np.complex64)}


def initial():
    """The model: column -> list of cells (None: the cell holds no array)."""
    return {
        "TIME": [r * 10.0 for r in range(NROW)],
        "ANT": [r % 7 for r in range(NROW)],
        "NAME": [f"row{r}" for r in range(NROW)],
        "DATA": [(np.arange(8).reshape(4, 2) + r * (1 + 0.5j)).astype(np.complex64)
                 for r in range(NROW)],
        "VAR": [np.arange(r % 3 + 1, dtype=np.float32) + r if r % 4 else None
                for r in range(NROW)],
        "SCAN": [r // 10 for r in range(NROW)],
    }


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "t")
    model = initial()
    t = tables.table(p, DESC, nrow=NROW)
    for col, cells in model.items():
        for r, v in enumerate(cells):
            if v is not None:
                t.putcell(col, r, v)
    t.close()
    return p


def read_model(t):
    out = {}
    for col in t.colnames():
        cells = []
        for r in range(t.nrows()):
            try:
                cells.append(t.getcell(col, r))
            except RuntimeError as e:
                assert "holds no array" in str(e) or "no array" in str(e), (col, r, e)
                cells.append(None)
        out[col] = cells
    return out


def assert_reads(t, model, what):
    got = read_model(t)
    assert list(got) == list(model), what
    for col, cells in model.items():
        assert len(got[col]) == len(cells), (what, col)
        for r, (want, have) in enumerate(zip(cells, got[col])):
            if want is None or have is None:
                assert want is None and have is None, (what, col, r, want, have)
            else:
                np.testing.assert_array_equal(np.asarray(have), np.asarray(want),
                                              err_msg=f"{what}: {col} row {r}")


def data_files(path):
    """Each data file: (inode, digest of its bytes)."""
    out = {}
    for name in sorted(os.listdir(path)):
        if name.startswith("table.f"):
            full = os.path.join(path, name)
            with open(full, "rb") as f:
                out[name] = (os.stat(full).st_ino, hashlib.sha256(f.read()).hexdigest())
    return out


def files_of_manager(path, column):
    t = tables.table(path)
    seq = next(v["SEQNR"] for v in t.getdminfo().values() if column in v["COLUMNS"])
    t.close()
    files = data_files(path)
    return {n: s for n, s in files.items() if n[7:].split("_")[0].rstrip("i") == str(seq)}


# --- The edits, each applied to the table and to the model --------------------

def remove_rows(t, m, rows):
    t.removerows(rows)
    for col in m:
        m[col] = [v for r, v in enumerate(m[col]) if r not in set(rows)]


def add_rows(t, m, n):
    t.addrows(n)
    for col in m:
        m[col] = m[col] + [DEFAULTS[col.removesuffix("_RENAMED")] for _ in range(n)]


def put(t, m, col, row, value):
    t.putcell(col, row, value)
    m[col][row] = value


def add_column(t, m):
    t.addcols(tables.makearrcoldesc("MODEL", 0j, shape=[4, 2], valuetype="complex",
                                    datamanagertype="TiledShapeStMan",
                                    datamanagergroup="TiledModel"))
    m["MODEL"] = [np.zeros((4, 2), np.complex64) for _ in range(t.nrows())]


def remove_put(t, m):
    remove_rows(t, m, [0, 13, NROW - 1])
    put(t, m, "DATA", 5, np.full((4, 2), 7 - 1j, np.complex64))
    put(t, m, "TIME", 0, -1.5)
    put(t, m, "NAME", 2, "a longer name than any before")
    put(t, m, "VAR", 3, np.arange(5, dtype=np.float32))
    put(t, m, "SCAN", 20, 99)


def remove_half_add(t, m):
    remove_rows(t, m, list(range(0, NROW, 2)))
    add_rows(t, m, 4)
    put(t, m, "DATA", t.nrows() - 1, np.full((4, 2), 2 + 2j, np.complex64))
    put(t, m, "ANT", t.nrows() - 2, 42)
    put(t, m, "VAR", t.nrows() - 3, np.ones(2, np.float32))


def add_rows_column(t, m):
    add_rows(t, m, 6)
    add_column(t, m)
    put(t, m, "MODEL", NROW + 2, np.full((4, 2), 1j, np.complex64))
    put(t, m, "DATA", NROW + 5, np.full((4, 2), 3, np.complex64))


def remove_rows_column(t, m):
    remove_rows(t, m, [4, 5, 6])
    add_column(t, m)
    put(t, m, "MODEL", 1, np.full((4, 2), 5j, np.complex64))
    add_rows(t, m, 2)


def remove_rows_and_columns(t, m):
    remove_rows(t, m, [1, 2, 29])
    t.removecols(["ANT", "VAR"])
    del m["ANT"], m["VAR"]
    put(t, m, "TIME", 3, 123.0)


def remove_write_every_cell(t, m):
    """Rows removed, then every cell of DATA and of the StandardStMan's
    columns written: those managers are written from the written cells."""
    remove_rows(t, m, [3, 4, 17])
    n = t.nrows()
    data = (np.arange(n * 8).reshape(n, 4, 2) * (1 - 1j) + 0.5).astype(np.complex64)
    t.putcol("DATA", data)
    m["DATA"] = list(data)
    for col, values in (("TIME", np.arange(n) * -2.0), ("ANT", np.arange(n, dtype=np.int32) % 5),
                        ("NAME", [f"new{r}" * (r % 3) for r in range(n)])):
        t.putcol(col, values)
        m[col] = list(values)


def remove_write_data_add(t, m):
    """Rows removed and added, then every cell of DATA written in chunks."""
    remove_rows(t, m, list(range(0, NROW, 2)))
    add_rows(t, m, 5)
    n = t.nrows()
    data = (np.arange(n * 8).reshape(n, 4, 2) * 1j - 3).astype(np.complex64)
    for a in range(0, n, 4):
        t.putcol("DATA", data[a:a + 4], a, min(4, n - a))
    m["DATA"] = list(data)


def retype_ant(t, m):
    t.removecols(["ANT"])
    t.addcols(tables.makescacoldesc("ANT", 0.0, valuetype="double"))
    del m["ANT"]
    m["ANT"] = [0.0] * t.nrows()


def remove_scattered_retype(t, m):
    """Every third row removed and a column retyped: the rewrite reads the
    rows each batch spans and keeps those not removed."""
    remove_rows(t, m, list(range(1, NROW, 3)))
    put(t, m, "DATA", 4, np.full((4, 2), -1j, np.complex64))
    retype_ant(t, m)


def remove_stretch_retype(t, m):
    """A long stretch of rows removed and a column retyped: the rows kept on
    either side are read apart."""
    remove_rows(t, m, list(range(2, NROW - 4)))
    retype_ant(t, m)


EDITS = {
    "removal + cells": remove_put,
    "removal + every cell of two managers": remove_write_every_cell,
    "removal + added rows + every cell of one manager, spilled": remove_write_data_add,
    "removal + added rows": remove_half_add,
    "added rows + added column": add_rows_column,
    "removal + added column + added rows": remove_rows_column,
    "scattered removal + retyped column": remove_scattered_retype,
    "removal of a stretch + retyped column": remove_stretch_retype,
    "removal + removed columns + cells": remove_rows_and_columns,
}


# Edits whose cells move into the spill file as they are written.
SPILLED = {remove_write_data_add}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_combined_edits_read_as_the_model_before_and_after_the_flush(path, edit, monkeypatch):
    if edit in SPILLED:
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", "1")
    model = initial()
    t = tables.table(path, readonly=False)
    edit(t, model)
    assert_reads(t, model, "before the flush")
    t.flush()
    assert_reads(t, model, "after the flush")
    t.close()
    t = tables.table(path)
    assert_reads(t, model, "reopened")
    t.close()
    # Nothing of a former generation is left behind.
    t = tables.table(path)
    seqs = {v["SEQNR"] for v in t.getdminfo().values()}
    t.close()
    for name in os.listdir(path):
        assert not name.startswith("."), name
        if name.startswith("table.f"):
            assert int(name[7:].split("_")[0].rstrip("i")) in seqs, name


def test_added_rows_and_columns_grow_the_other_managers_in_place(path):
    before = files_of_manager(path, "DATA")
    model = initial()
    t = tables.table(path, readonly=False)
    add_rows_column(t, model)
    t.close()
    after = files_of_manager(path, "DATA")
    # Same files; the tile file grown and patched where it is (the header
    # that states the row count is put in place anew).
    assert list(before) == list(after)
    tiles = [n for n in before if "_TSM" in n]
    assert tiles and [before[n][0] for n in tiles] == [after[n][0] for n in tiles]
    t = tables.table(path)
    assert_reads(t, model, "reopened")
    t.close()


def rename(path, old, new):
    tables.taql(f"ALTER TABLE {path} RENAME COLUMN {old} TO {new}")


@pytest.mark.parametrize("column", ["DATA", "TIME", "SCAN", "VAR"])
def test_a_rename_changes_table_dat_alone(path, column):
    before = data_files(path)
    model = initial()
    rename(path, column, column + "_RENAMED")
    model = {(k + "_RENAMED" if k == column else k): v for k, v in model.items()}
    assert data_files(path) == before
    t = tables.table(path)
    assert_reads(t, model, "renamed")
    t.close()
    # The renamed table takes further edits: the column is found under its
    # new name.
    t = tables.table(path, readonly=False)
    remove_rows(t, model, [2])
    add_rows(t, model, 1)
    new = column + "_RENAMED"
    value = {"DATA": np.full((4, 2), 9j, np.complex64), "TIME": 4.5, "SCAN": 8,
             "VAR": np.ones(3, np.float32)}[column]
    put(t, model, new, 0, value)
    t.close()
    t = tables.table(path)
    assert_reads(t, model, "renamed and edited")
    t.close()


def test_renames_and_column_edits_in_one_statement_keep_every_value(path):
    model = initial()
    tables.taql(f"ALTER TABLE {path} RENAME DATA TO D2 ADD COLUMN X double "
                f"RENAME TIME TO T2 DROP COLUMN ANT")
    model = {"T2" if k == "TIME" else "D2" if k == "DATA" else k: v for k, v in model.items()}
    del model["ANT"]
    model["X"] = [0.0] * NROW
    t = tables.table(path)
    assert_reads(t, model, "altered")
    t.close()


# --- Managers written anew over many rows --------------------------------------

# A StandardStMan whose references and bits fill buckets of thousands of rows
# while its cells (strings, arrays of every shape) take far more: written
# anew, its cells are asked a few MiB at a time, not a bucket of rows at once.
MANY = 9000
MANY_DESC = {
    "FLAG": {"valueType": "boolean", "dataManagerType": "StandardStMan"},
    "LABEL": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "VAR": {"valueType": "float", "ndim": 2, "dataManagerType": "StandardStMan"},
    "BIG": {"valueType": "double", "shape": [40, 30], "ndim": 2, "option": 4,
            "dataManagerType": "StandardStMan"},
    "X": {"valueType": "int", "dataManagerType": "StandardStMan"},
}


def many_cells():
    r = np.arange(MANY)
    return {
        "FLAG": list(r % 3 == 1),
        "LABEL": [f"row {k}" * (1 + k % 50) for k in range(MANY)],
        "VAR": [np.full((1 + k % 4, 1 + k % 7), k, np.float32) for k in range(MANY)],
        "BIG": [np.arange(1200.0).reshape(40, 30) + k for k in range(MANY)],
        "X": list(r.astype(np.int32)),
    }


def many_retyped(t, m):
    t.removecols(["X"])
    t.addcols(tables.makescacoldesc("X", 0.0, valuetype="double"))
    m["X"] = [0.0] * t.nrows()


def many_outgrown(t, m):
    put(t, m, "LABEL", 17, "outgrown " * 500)


@pytest.mark.parametrize("edit", [many_retyped, many_outgrown], ids=["retyped", "outgrown"])
def test_a_manager_of_many_rows_written_anew_keeps_every_cell(tmp_path, edit):
    path = str(tmp_path / "many")
    model = many_cells()
    t = tables.table(path, MANY_DESC, nrow=MANY)
    for col, cells in model.items():
        if col in ("VAR", "LABEL"):
            for r, v in enumerate(cells):
                t.putcell(col, r, v)
        else:
            t.putcol(col, np.array(cells))
    t.close()
    t = tables.table(path, readonly=False)
    remove_rows(t, model, list(range(0, MANY, 4)))
    edit(t, model)
    t.close()
    t = tables.table(path)
    for col, cells in model.items():
        got = [t.getcell(col, r) for r in range(t.nrows())] if col in ("VAR", "BIG") \
            else list(t.getcol(col))
        assert len(got) == len(cells), col
        for r, (have, want) in enumerate(zip(got, cells)):
            np.testing.assert_array_equal(np.asarray(have), np.asarray(want),
                                          err_msg=f"{col} row {r}")
    t.close()
