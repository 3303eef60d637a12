"""Columns added and removed are written at the cost of the change: the data
managers whose columns did not change keep their files (same inode, same
bytes), new columns get files of their own, and the files of a manager that
lost every column go once table.dat no longer names them."""

import hashlib
import os

import numpy as np
import pytest

from tessaryl import tables

NROW = 40

DESC = {
    "TIME": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "ANT": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "DATA": {"valueType": "complex", "shape": [4, 2], "ndim": 2, "option": 4,
             "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledData"},
    "WEIGHT": {"valueType": "float", "shape": [4], "ndim": 1, "option": 4,
               "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledWgt"},
    "SCAN": {"valueType": "int", "dataManagerType": "IncrementalStMan"},
}


def data_of(n=NROW):
    return (np.arange(n * 8).reshape(n, 4, 2) * (1 + 0.5j)).astype(np.complex64)


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "t")
    t = tables.table(p, DESC, nrow=NROW)
    t.putcol("TIME", np.arange(NROW) * 10.0)
    t.putcol("ANT", np.arange(NROW, dtype=np.int32) % 7)
    t.putcol("DATA", data_of())
    t.putcol("WEIGHT", np.arange(NROW * 4, dtype=np.float32).reshape(NROW, 4))
    t.putcol("SCAN", np.arange(NROW, dtype=np.int32) // 10)
    t.close()
    return p


def files_of(path):
    """Each data file: its inode and a digest of its bytes."""
    out = {}
    for name in sorted(os.listdir(path)):
        if name.startswith("table.f"):
            full = os.path.join(path, name)
            with open(full, "rb") as f:
                out[name] = (os.stat(full).st_ino, hashlib.sha256(f.read()).hexdigest())
    return out


def manager_files(path, column):
    """The data files of the manager that holds `column`."""
    t = tables.table(path)
    seq = next(v["SEQNR"] for v in t.getdminfo().values() if column in v["COLUMNS"])
    t.close()
    return {n for n in os.listdir(path)
            if n.startswith("table.f") and n[7:].split("_")[0].rstrip("i") == str(seq)}


def check_values(path, present):
    t = tables.table(path)
    assert t.nrows() == NROW
    expect = {
        "TIME": np.arange(NROW) * 10.0,
        "ANT": np.arange(NROW) % 7,
        "DATA": data_of(),
        "WEIGHT": np.arange(NROW * 4, dtype=np.float32).reshape(NROW, 4),
        "SCAN": np.arange(NROW) // 10,
    }
    for name in present:
        if name in expect:
            np.testing.assert_array_equal(t.getcol(name), expect[name], err_msg=name)
    assert [c for c in t.colnames() if c in expect] == [c for c in expect if c in present]
    t.close()


ADDED = {
    # A tiled column of a group of its own: a manager of its own.
    "tiled": ({"MODEL": {"valueType": "complex", "shape": [4, 2], "ndim": 2,
                         "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "model"}},
              set()),
    # A scalar of a new group: a StandardStMan of its own.
    "own StandardStMan": ({"EXTRA": {"valueType": "double", "dataManagerType": "StandardStMan",
                                     "dataManagerGroup": "extra"}}, set()),
    # A scalar of the group of TIME and ANT joins their manager, which alone
    # is written anew.
    "joining StandardStMan": ({"EXTRA": {"valueType": "double",
                                         "dataManagerType": "StandardStMan"}}, {"TIME"}),
    "IncrementalStMan": ({"EXTRA": {"valueType": "int", "dataManagerType": "IncrementalStMan",
                                    "dataManagerGroup": "ism2"}}, set()),
}


@pytest.mark.parametrize("case", ADDED, ids=list(ADDED))
def test_added_columns_leave_the_other_managers_files_as_they_were(path, case):
    coldesc, rebuilt_of = ADDED[case]
    name = next(iter(coldesc))
    before = files_of(path)
    rebuilt = set().union(*(manager_files(path, c) for c in rebuilt_of)) if rebuilt_of else set()
    t = tables.table(path, readonly=False)
    t.addcols(coldesc)
    t.putcell(name, 3, np.full((4, 2), 1 + 2j, np.complex64) if name == "MODEL" else 7)
    t.flush()
    after = files_of(path)
    for f, stamp in before.items():
        if f in rebuilt:
            assert f not in after or after[f][0] != stamp[0], f
        else:
            assert after.get(f) == stamp, f
    assert set(after) - set(before), "the new column has files of its own"
    # Read back through this handle, a new read-only one and after a reopen.
    for h in (t, tables.table(path)):
        got = h.getcol(name)
        expect = np.zeros(got.shape, got.dtype)
        expect[3] = 1 + 2j if name == "MODEL" else 7
        np.testing.assert_array_equal(got, expect)
    t.close()
    check_values(path, list(DESC))


def test_removing_a_column_with_a_manager_of_its_own_drops_its_files_only(path):
    before = files_of(path)
    gone = manager_files(path, "WEIGHT")
    t = tables.table(path, readonly=False)
    t.removecols(["WEIGHT"])
    t.putcell("TIME", 2, -1.0)  # flushed in place with the removal
    t.flush()
    after = files_of(path)
    assert set(after) == set(before) - gone
    tiled = manager_files(path, "DATA")
    for f in tiled | manager_files(path, "SCAN"):
        assert after[f] == before[f], f
    t.close()
    t = tables.table(path)
    assert "WEIGHT" not in t.colnames()
    assert t.getcell("TIME", 2) == -1.0
    t.close()
    t = tables.table(path, readonly=False)
    t.putcell("TIME", 2, 20.0)
    t.close()
    check_values(path, [c for c in DESC if c != "WEIGHT"])


def test_removing_a_column_of_a_shared_manager_rewrites_that_manager_alone(path):
    before = files_of(path)
    shared = manager_files(path, "ANT")
    t = tables.table(path, readonly=False)
    t.removecols("ANT")
    t.close()
    after = files_of(path)
    for f in set(before) - shared:
        assert after[f] == before[f], f
    assert not shared & set(after) or all(after[f][0] != before[f][0] for f in shared & set(after))
    check_values(path, [c for c in DESC if c != "ANT"])


def test_taql_alter_table_adds_and_drops_columns_in_place(path):
    before = files_of(path)
    data = manager_files(path, "DATA")
    tables.taql("ALTER TABLE $1 ADD COLUMN NEWCOL I4 DROP COLUMN WEIGHT",
                [tables.table(path, readonly=False)])
    after = files_of(path)
    for f in data:
        assert after[f] == before[f], f
    t = tables.table(path)
    assert "NEWCOL" in t.colnames() and "WEIGHT" not in t.colnames()
    np.testing.assert_array_equal(t.getcol("NEWCOL"), np.zeros(NROW, np.int32))
    t.close()
    check_values(path, [c for c in DESC if c != "WEIGHT"])


def test_imaging_columns_are_added_beside_the_data(tmp_path):
    p = str(tmp_path / "ms")
    t = tables.default_ms(p, tables.maketabdesc(tables.makearrcoldesc(
        "DATA", 0j, shape=[4, 2], valuetype="complex", datamanagertype="TiledShapeStMan",
        datamanagergroup="TiledData")))
    t.addrows(NROW)
    t.putcol("DATA", data_of())
    t.close()
    before = files_of(p)
    tables.addImagingColumns(p)
    after = files_of(p)
    for f, stamp in before.items():
        assert after[f] == stamp, f
    t = tables.table(p)
    np.testing.assert_array_equal(t.getcol("DATA"), data_of())
    np.testing.assert_array_equal(t.getcol("MODEL_DATA"), np.zeros((NROW, 4, 2), np.complex64))
    np.testing.assert_array_equal(t.getcol("CORRECTED_DATA"), np.zeros((NROW, 4, 2), np.complex64))
    t.close()
    tables.removeImagingColumns(p)
    assert files_of(p) == before
