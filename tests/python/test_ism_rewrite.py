"""Rewrites of stored IncrementalStMan columns: whole columns, row ranges and
single cells written over values a table already holds, in tables of many
buckets, read back in a fresh process and compared with the same edits made
to NumPy arrays. Real writers' files (the corpus) are rewritten with values
their buckets cannot hold, so that the manager is laid out anew."""

import os

import numpy as np
import pytest

from corpus import copy_corpus, needs_corpus
from tessaryl import tables
from values import run_in_other_process

NROW = 20000  # about ten buckets of doubles, five of Bool


def ism(vtype, group="ism"):
    return {"valueType": vtype, "dataManagerType": "IncrementalStMan", "dataManagerGroup": group}


# (value type, dtype, stored values, new values); the stored ones hold runs
# of equal values, the new ones differ from row to row.
def case(vtype, dtype):
    r = np.arange(NROW)
    if dtype == np.bool_:
        return vtype, dtype, (r // 50) % 2 == 0, r % 3 == 1
    stored = (r // 40 % 11).astype(dtype)
    new = (r % 97 * 3 + 1).astype(dtype)
    if np.issubdtype(dtype, np.complexfloating):
        new = new + 1j * (r % 5).astype(dtype)
    return vtype, dtype, stored, new


CASES = [case("double", np.float64), case("float", np.float32), case("int", np.int32),
         case("uint", np.uint32), case("short", np.int16), case("ushort", np.uint16),
         case("uchar", np.uint8), case("int64", np.int64), case("complex", np.complex64),
         case("dcomplex", np.complex128), case("bool", np.bool_)]
IDS = [c[0] for c in CASES]

LO, HI = 3000, 15500  # a range starting and ending inside buckets


def read_back(path, names):
    """The columns as a fresh process reads them."""
    return run_in_other_process(
        f"t = tessaryl.tables.table({path!r}, readonly=True)\n"
        f"result = {{n: t.getcol(n) for n in {names!r}}}\n"
        "t.close()")


# Types whose cells putcell takes from a NumPy scalar; the others are
# written one row at a time through putcol.
PUTCELL_TYPES = {"double", "int", "bool", "dcomplex"}


def put_one(t, vtype, row, value):
    if vtype in PUTCELL_TYPES:
        t.putcell("C", row, value)
    else:
        t.putcol("C", np.array([value]), startrow=row, nrow=1)


def made(tmp_path, desc, stored):
    path = str(tmp_path / "t")
    t = tables.table(path, desc, nrow=NROW)
    for name, values in stored.items():
        t.putcol(name, values)
    t.flush()
    return path, t


@pytest.mark.parametrize("vtype,dtype,stored,new", CASES, ids=IDS)
@pytest.mark.parametrize("how", ["whole", "range", "cells", "range and cells"])
def test_rewrites_read_back_as_numpy_has_them(tmp_path, vtype, dtype, stored, new, how):
    path, t = made(tmp_path, {"C": ism(vtype)}, {"C": stored})
    want = stored.copy()
    if how == "whole":
        t.putcol("C", new)
        want = new.copy()
    if "range" in how:
        t.putcol("C", new[LO:HI], startrow=LO, nrow=HI - LO)
        want[LO:HI] = new[LO:HI]
    if "cells" in how:
        for r in list(range(0, NROW, 997)) + [HI - 1, HI, NROW - 1]:
            put_one(t, vtype, r, new[NROW - 1 - r])
            want[r] = new[NROW - 1 - r]
    t.flush()
    assert np.array_equal(t.getcol("C"), want)
    t.close()
    got = read_back(path, ["C"])["C"]
    assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.parametrize("start,nrow", [(0, NROW), (LO, HI - LO)], ids=["whole", "range"])
def test_the_other_column_of_the_manager_keeps_its_values(tmp_path, start, nrow):
    r = np.arange(NROW)
    kept = (r // 7 % 13).astype(np.int32)
    flags = r % 5 == 0
    path, t = made(tmp_path, {"T": ism("double"), "K": ism("int"), "F": ism("bool")},
                   {"T": r * 0.5, "K": kept, "F": flags})
    new = -np.arange(nrow) * 0.25 - 1
    t.putcol("T", new, startrow=start, nrow=nrow)
    t.flush()
    t.close()
    want = r * 0.5
    want[start:start + nrow] = new
    got = read_back(path, ["T", "K", "F"])
    assert np.array_equal(got["T"], want)
    assert np.array_equal(got["K"], kept)
    assert np.array_equal(got["F"], flags)


def test_values_of_another_type_are_converted_as_numpy_casts_them(tmp_path):
    path, t = made(tmp_path, {"I": ism("int"), "D": ism("double")},
                   {"I": np.zeros(NROW, np.int32), "D": np.zeros(NROW)})
    floats = np.arange(NROW) * 3.0 - 7
    ints = np.arange(NROW, dtype=np.int16) % 300
    t.putcol("I", floats)
    t.putcol("D", ints[LO:HI], startrow=LO, nrow=HI - LO)
    t.flush()
    t.close()
    want = np.zeros(NROW)
    want[LO:HI] = ints[LO:HI]
    got = read_back(path, ["I", "D"])
    assert np.array_equal(got["I"], floats.astype(np.int32))
    assert np.array_equal(got["D"], want)


def test_rows_added_and_rewritten_in_one_flush(tmp_path):
    r = np.arange(NROW)
    path, t = made(tmp_path, {"C": ism("double"), "K": ism("short")},
                   {"C": r * 1.0, "K": (r % 9).astype(np.int16)})
    t.addrows(7000)
    new = np.arange(NROW + 7000) % 101 - 0.5
    t.putcol("C", new)
    t.flush()
    t.close()
    got = read_back(path, ["C", "K"])
    assert np.array_equal(got["C"], new)
    assert np.array_equal(got["K"], np.concatenate([(r % 9).astype(np.int16),
                                                     np.zeros(7000, np.int16)]))


MS_ISM = {"TIME": np.float64, "TIME_CENTROID": np.float64, "INTERVAL": np.float64,
          "EXPOSURE": np.float64, "FLAG_ROW": np.bool_, "SCAN_NUMBER": np.int32,
          "ARRAY_ID": np.int32, "FEED1": np.int32}


@needs_corpus
@pytest.mark.parametrize("start,count", [(0, None), (100, 1100)], ids=["whole", "range"])
def test_a_real_writers_manager_takes_values_its_buckets_cannot_hold(tmp_path, start, count):
    # Distinct values in four double columns need more room than the buckets
    # of this file have, so the manager is laid out anew from its stored
    # cells and the edits.
    path = copy_corpus(tmp_path, "vla_tdem0003.ms")
    t = tables.table(path, readonly=False)
    nrow = t.nrows()
    count = nrow - start if count is None else count
    want = {name: t.getcol(name) for name in MS_ISM}
    for k, name in enumerate(["TIME", "TIME_CENTROID", "INTERVAL", "EXPOSURE"]):
        values = np.arange(count) * 1.25 + k
        t.putcol(name, values, startrow=start, nrow=count)
        want[name][start:start + count] = values
    flags = np.arange(count) % 3 == 1
    t.putcol("FLAG_ROW", flags, startrow=start, nrow=count)
    want["FLAG_ROW"][start:start + count] = flags
    for r in (0, 7, nrow - 1):
        t.putcell("ARRAY_ID", r, r + 2)
        want["ARRAY_ID"][r] = r + 2
    t.flush()
    t.close()
    got = read_back(path, list(MS_ISM))
    for name, dtype in MS_ISM.items():
        assert got[name].dtype == dtype and np.array_equal(got[name], want[name]), name


# Rows a bucket of the columns below holds: (32768 - 4 - 4 * 3) / (8 + 1 + 16
# + 8 * 3), of 30 buckets.
RPB = 668
# Ranges inside buckets, bucket-aligned, one row: rewritten in place; most
# of the column (more than three quarters of the buckets): written anew.
IN_PLACE = {"inside": (3000, 15500), "aligned": (2 * RPB, 6 * RPB), "one row": (9000, 9001),
            "most": (500, NROW - 500)}


@pytest.mark.parametrize("lo,hi", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_a_range_rewrite_leaves_the_file_one_write_of_the_values_makes(tmp_path, lo, hi):
    # The buckets a range touches are re-encoded where they lie (the file
    # stays the same file) unless they are most of it; either way the file
    # holds byte for byte what a table written with the final values at once
    # holds.
    r = np.arange(NROW)
    desc = {"T": ism("double"), "F": ism("bool"), "X": ism("dcomplex")}
    stored = {"T": (r // 40 % 11) * 1.0, "F": r % 5 == 0, "X": r * (1 + 1j)}
    path, t = made(tmp_path, desc, stored)
    data = f"{path}/table.f0"
    inode = os.stat(data).st_ino
    want = {k: v.copy() for k, v in stored.items()}
    want["T"][lo:hi] = r[lo:hi] * 0.5 + 1
    want["F"][lo:hi] = r[lo:hi] % 3 == 0
    for name in ("T", "F"):
        t.putcol(name, want[name][lo:hi], startrow=lo, nrow=hi - lo)
    t.flush()
    t.close()
    touched = (hi - 1) // RPB - lo // RPB + 1
    in_place = touched * 4 <= -(-NROW // RPB) * 3
    assert (os.stat(data).st_ino == inode) == in_place
    oracle = str(tmp_path / "oracle")
    o = tables.table(oracle, desc, nrow=NROW)
    for name, values in want.items():
        o.putcol(name, values)
    o.close()
    with open(data, "rb") as a, open(f"{oracle}/table.f0", "rb") as b:
        assert a.read() == b.read()
    got = read_back(path, list(desc))
    for name in desc:
        assert np.array_equal(got[name], want[name]), name
