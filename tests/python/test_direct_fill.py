"""Column reads of read-only handles (filled straight from the data files)
against the record-value reads of writable handles and of getcell."""

import os
import shutil
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import tessaryl
from corpus import CORPUS, corpus_tables


TYPES = ["boolean", "uchar", "short", "ushort", "int", "uint", "int64", "float", "double",
         "complex", "dcomplex"]
NUMERIC = TYPES[1:]
OPTION_DIRECT = 1
OPTION_FIXED = 4
NROW = 7


def open_ro(path):
    return tessaryl.tables.table(str(path), readonly=True)


def open_rw(path):
    return tessaryl.tables.table(str(path), readonly=False)


def cells_by_getcell(t, column, start=0, nrow=None):
    nrow = t.nrows() - start if nrow is None else nrow
    return [t.getcell(column, r) for r in range(start, start + nrow)]


def stacked(cells, dtype):
    """getcell's cells as one array: array cells keep their own dtype, Python
    scalars take `dtype`; complex scalars come as (real, imaginary)."""
    if cells and isinstance(cells[0], np.ndarray):
        return np.array(cells)
    if cells and isinstance(cells[0], tuple):
        cells = [complex(*c) for c in cells]
    return np.array(cells, dtype=dtype)


def assert_same_array(a, b):
    assert isinstance(a, np.ndarray) and isinstance(b, np.ndarray)
    assert a.dtype == b.dtype
    assert a.shape == b.shape
    assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")


def assert_same_value(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        assert_same_array(np.asarray(a), np.asarray(b))
    elif isinstance(a, float) and isinstance(b, float) and np.isnan(a):
        assert np.isnan(b)
    else:
        assert a == b


def column_desc(vtype, layout):
    """A column of `vtype` stored as `layout`."""
    if layout == "ssm_scalar":
        return {"valueType": vtype, "dataManagerType": "StandardStMan"}
    if layout == "ism_scalar":
        return {"valueType": vtype, "dataManagerType": "IncrementalStMan",
                "dataManagerGroup": "ISM"}
    desc = {"valueType": vtype, "shape": [3, 2], "ndim": 2}
    if layout == "ssm_direct":
        desc.update(option=OPTION_DIRECT | OPTION_FIXED, dataManagerType="StandardStMan")
    elif layout == "ssm_indirect":
        desc.update(option=OPTION_FIXED, dataManagerType="StandardStMan")
    else:
        desc.update(option=OPTION_FIXED, dataManagerType=layout, dataManagerGroup="T_" + vtype)
    return desc


LAYOUT_TYPES = (
    [("ssm_scalar", v) for v in NUMERIC]
    + [("ssm_direct", v) for v in NUMERIC]
    + [("ssm_indirect", v) for v in NUMERIC]
    + [("ism_scalar", v) for v in TYPES]
    + [(m, v) for m in ("TiledColumnStMan", "TiledShapeStMan") for v in TYPES])


@pytest.mark.parametrize("layout,vtype", LAYOUT_TYPES)
def test_created_column_reads_alike_on_both_routes(tmp_path, layout, vtype):
    path = tmp_path / "t"
    t = tessaryl.tables.table(str(path), {"C": column_desc(vtype, layout)}, nrow=NROW)
    t.flush()
    t.close()
    direct = open_ro(path).getcol("C")
    assert direct.dtype == np.dtype(tessaryl.numpy_dtype(vtype))
    assert direct.shape == ((NROW,) if "scalar" in layout else (NROW, 3, 2))
    assert_same_array(direct, open_rw(path).getcol("C"))
    assert_same_array(direct, stacked(cells_by_getcell(open_ro(path), "C"), direct.dtype))
    # Runs inside the table, and no rows at all.
    assert_same_array(open_ro(path).getcol("C", 2, 3), direct[2:5])
    assert_same_array(open_ro(path).getcol("C", -2), direct[-2:])
    empty = open_ro(path).getcol("C", 0, 0)
    assert empty.shape == (0,) and empty.dtype == direct.dtype


# --- Tiled columns with data written into their tile files -------------------------

def tile_file(path):
    names = [n for n in os.listdir(path) if "_TSM" in n]
    assert len(names) == 1
    return path / names[0]


def sample(vtype, nrow, shape):
    """Distinct values of every element type, some negative, per row and element."""
    dtype = np.dtype(tessaryl.numpy_dtype(vtype))
    k = np.arange(nrow * int(np.prod(shape))).reshape((nrow,) + tuple(shape))
    if dtype.kind == "b":
        return (k * 7 % 3) == 1
    if dtype.kind == "c":
        return (k * 1.5 - 3 + 1j * (2 - k)).astype(dtype)
    if dtype.kind == "u":
        return (k * 37 + 200).astype(dtype)
    return (k * 37 - 1000).astype(dtype)


def make_tiled_table(path, vtype, layout, nrow, cell_shape, big_endian):
    """A one-column tiled table whose cells hold sample(); with big_endian the
    table's data files are flagged big-endian and the tile bytes stored so."""
    desc = {"valueType": vtype, "shape": list(cell_shape), "ndim": len(cell_shape),
            "option": OPTION_FIXED, "dataManagerType": layout, "dataManagerGroup": "T"}
    # Made by another process, so that no backing of this one holds the
    # description read before the byte-order flag is changed below.
    subprocess.run([sys.executable, "-c",
                    f"import tessaryl; tessaryl.tables.table({str(path)!r}, {{'C': {desc!r}}}, "
                    f"nrow={nrow}).flush()"], check=True)
    data = sample(vtype, nrow, cell_shape)
    if data.dtype.kind == "b":
        # One bit per element, least significant first, cells back to back.
        raw = np.packbits(data.ravel(), bitorder="little").tobytes()
    else:
        raw = data.astype(data.dtype.newbyteorder(">" if big_endian else "<")).tobytes()
    with open(tile_file(path), "r+b") as f:
        assert os.path.getsize(tile_file(path)) >= len(raw)
        f.write(raw)
    if big_endian:
        # The byte-order flag of table.dat: 1 little-endian, 0 big-endian.
        with open(path / "table.dat", "r+b") as f:
            f.seek(0x19)
            assert struct.unpack(">I", f.read(4))[0] == 1
            f.seek(0x19)
            f.write(struct.pack(">I", 0))
    return data


@pytest.mark.parametrize("big_endian", [False, True], ids=["little", "big"])
@pytest.mark.parametrize("layout", ["TiledColumnStMan", "TiledShapeStMan"])
@pytest.mark.parametrize("vtype", TYPES)
def test_tiled_values_in_both_byte_orders(tmp_path, vtype, layout, big_endian):
    # Three elements per cell: Bool cells begin in the middle of a byte.
    data = make_tiled_table(tmp_path / "t", vtype, layout, 50, (3,), big_endian)
    direct = open_ro(tmp_path / "t").getcol("C")
    assert_same_array(direct, data)
    assert_same_array(open_rw(tmp_path / "t").getcol("C"), data)
    assert_same_array(stacked(cells_by_getcell(open_ro(tmp_path / "t"), "C"), None), data)
    assert_same_array(open_ro(tmp_path / "t").getcol("C", 13, 20), data[13:33])


def test_threads_reading_disjoint_rows(tmp_path):
    nrow = 20000
    data = make_tiled_table(tmp_path / "t", "dcomplex", "TiledColumnStMan", nrow, (2, 3), False)
    t = open_ro(tmp_path / "t")
    parts = 8
    step = nrow // parts
    got = [None] * parts
    barrier = threading.Barrier(parts)

    def read(i):
        barrier.wait()
        for _ in range(5):
            got[i] = t.getcol("C", i * step, step)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(parts)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for i in range(parts):
        assert_same_array(got[i], data[i * step:(i + 1) * step])


def test_rows_beyond_the_table(tmp_path):
    path = tmp_path / "t"
    t = tessaryl.tables.table(str(path), {"C": column_desc("double", "ssm_scalar")}, nrow=3)
    t.flush()
    t.close()
    with pytest.raises(RuntimeError):
        open_ro(path).getcol("C", 2, 5)


def test_unflushed_writes_are_read_through_record_values(tmp_path):
    path = tmp_path / "t"
    t = tessaryl.tables.table(str(path), {"C": column_desc("int", "ssm_scalar")}, nrow=4)
    if not hasattr(t, "putcell"):
        pytest.skip("no cell writes yet")
    t.flush()
    before = open_ro(path)
    t.putcell("C", 2, 42)
    # The writable handle merges its buffered cell; a read-only handle opened
    # before the write is served from the files and does not see it.
    assert list(t.getcol("C")) == [0, 0, 42, 0]
    assert list(before.getcol("C")) == [0, 0, 0, 0]
    # A read-only open flushes this process's buffered writes first.
    assert list(open_ro(path).getcol("C")) == [0, 0, 42, 0]
    t.putcell("C", 3, 7)
    t.flush()
    assert list(open_ro(path).getcol("C")) == [0, 0, 42, 7]


# --- Every column of the corpus ---------------------------------------------------



@pytest.fixture(scope="module")
def corpus_copy(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus")
    copied = {}

    def get(item):
        if item not in copied:
            copied[item] = root / item
            shutil.copytree(os.path.join(CORPUS, item), copied[item])
        return copied[item]

    return get


@pytest.mark.skipif(not os.path.isdir(CORPUS), reason="corpus folder absent")
@pytest.mark.parametrize("item,sub", corpus_tables(),
                         ids=[f"{i}/{s}" for i, s in corpus_tables()])
def test_corpus_getcol_matches_getcell(corpus_copy, item, sub):
    path = corpus_copy(item) / sub
    ro = open_ro(path)
    rw = open_rw(path)
    for column in ro.colnames():
        cells = cells_by_getcell(ro, column)
        try:
            direct = ro.getcol(column)
        except ValueError as e:
            # Cells of different shapes: read through getvarcol.
            assert "getvarcol" in str(e)
            var = ro.getvarcol(column)
            assert list(var) == [f"r{i + 1}" for i in range(len(cells))]
            for i, cell in enumerate(cells):
                assert_same_value(var[f"r{i + 1}"], cell)
            continue
        if isinstance(direct, np.ndarray) and direct.dtype != object and cells and \
                not isinstance(cells[0], dict):
            assert_same_array(direct, stacked(cells, direct.dtype))
            assert_same_array(direct, rw.getcol(column))
        elif isinstance(direct, list) and all(isinstance(c, str) for c in cells):
            assert direct == cells
