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


FIRST_READS_IN_THREADS = r"""
import sys, threading
import tessaryl
t = tessaryl.tables.table(sys.argv[1], readonly=True)
parts, step = 4, t.nrows() // 4
got = [None] * parts
barrier = threading.Barrier(parts)
def read(i):
    barrier.wait()
    got[i] = t.getcol("C", i * step, step)
threads = [threading.Thread(target=read, args=(i,)) for i in range(parts)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(" ".join(repr(float(g.sum())) for g in got))
"""


def test_first_reads_of_a_process_made_by_threads_at_once(tmp_path):
    # A process whose first arrays are made by several threads at once, NumPy
    # not imported before: each read finishes with its rows.
    path = tmp_path / "t"
    data = np.arange(4000, dtype=np.float64)
    t = tessaryl.tables.table(str(path), {"C": column_desc("double", "ssm_scalar")},
                              nrow=data.size)
    t.putcol("C", data)
    t.close()
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", FIRST_READS_IN_THREADS, str(path)],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert [float(x) for x in done.stdout.split()] == \
            [float(q.sum()) for q in data.reshape(4, -1)]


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


# --- Columns without a fixed shape, and referenced StandardStMan cells ------------

VAR_LAYOUTS = ["StandardStMan", "TiledShapeStMan"]

MAKE_VAR = r"""
import sys, numpy as np, tessaryl
path, vtype, layout, cells = sys.argv[1], sys.argv[2], sys.argv[3], np.load(sys.argv[4], allow_pickle=True)
desc = {"valueType": vtype, "ndim": 2, "dataManagerType": layout, "dataManagerGroup": "V"}
if layout == "TiledShapeStMan":
    # Tiled columns are made with a default cell shape, not fixed (option 0).
    desc["shape"] = list(next(c for c in cells if c is not None).shape)
t = tessaryl.tables.table(path, {"C": desc}, nrow=len(cells))
for r, c in enumerate(cells):
    if c is not None:
        t.putcell("C", r, c)
t.flush()
"""


def make_var_table(path, vtype, layout, cells):
    """A one-column table of `layout` whose column has no fixed shape (option
    0) and whose rows hold `cells` (None: the row is not written). Made by another process,
    so that no backing of this one keeps what the files held before."""
    listed = np.empty(len(cells), dtype=object)
    listed[:] = cells
    np.save(str(path) + ".npy", listed, allow_pickle=True)
    subprocess.run([sys.executable, "-c", MAKE_VAR, str(path), vtype, layout,
                    str(path) + ".npy"], check=True)


def outcome(read):
    """A read's array, or the type and text of its exception."""
    try:
        return read()
    except Exception as e:  # noqa: BLE001 - every kind is compared
        return (type(e), str(e))


def assert_same_outcome(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        assert_same_array(a, b)
    else:
        assert a == b


def flip_to_big_endian(path, dtype):
    """Stores the tile file's elements big-endian and flags the table so."""
    tiles = tile_file(path)
    if dtype.kind != "b":
        raw = np.fromfile(tiles, dtype=np.dtype(np.uint8))
        usable = len(raw) // dtype.itemsize * dtype.itemsize
        values = raw[:usable].view(dtype.newbyteorder("<"))
        raw[:usable] = np.frombuffer(values.astype(dtype.newbyteorder(">")).tobytes(),
                                     dtype=np.uint8)
        raw.tofile(tiles)
    with open(path / "table.dat", "r+b") as f:
        f.seek(0x19)
        assert struct.unpack(">I", f.read(4))[0] == 1
        f.seek(0x19)
        f.write(struct.pack(">I", 0))


@pytest.mark.parametrize("big_endian", [False, True], ids=["little", "big"])
@pytest.mark.parametrize("layout", VAR_LAYOUTS)
@pytest.mark.parametrize("vtype", TYPES)
def test_cells_of_one_shape_without_a_fixed_shape(tmp_path, vtype, layout, big_endian):
    if big_endian and layout != "TiledShapeStMan":
        pytest.skip("big-endian StandardStMan files are built by the C++ tests")
    path = tmp_path / "t"
    data = sample(vtype, 40, (4, 3))
    make_var_table(path, vtype, layout, list(data))
    if big_endian:
        flip_to_big_endian(path, data.dtype)
    ro = open_ro(path)
    assert_same_array(ro.getcol("C"), data)
    assert_same_array(ro.getcol("C", 5, 20), data[5:25])
    assert_same_array(ro.getcol("C", -3), data[-3:])
    assert_same_array(ro.getcol("C", 39, 1), data[39:])
    assert_same_array(open_rw(path).getcol("C"), data)
    assert_same_array(stacked(cells_by_getcell(ro, "C"), None), data)


@pytest.mark.parametrize("vtype", NUMERIC)
def test_referenced_fixed_shape_cells_hold_what_was_written(tmp_path, vtype):
    path = tmp_path / "t"
    data = sample(vtype, 300, (3, 2))
    t = tessaryl.tables.table(str(path), {"C": column_desc(vtype, "ssm_indirect")}, nrow=300)
    t.putcol("C", data)
    t.flush()
    t.close()
    ro = open_ro(path)
    assert_same_array(ro.getcol("C"), data)
    assert_same_array(ro.getcol("C", 7, 250), data[7:257])
    assert_same_array(open_rw(path).getcol("C"), data)


def shapes_case(name):
    """Rows of shape (4, 3) but for the named change."""
    cells = list(sample("int", 12, (4, 3)))
    if name == "one row of another shape":
        cells[5] = np.arange(6, dtype=np.int32).reshape(2, 3)
    elif name == "first row of another shape":
        cells[0] = np.arange(6, dtype=np.int32).reshape(3, 2)
    elif name == "another number of axes":
        cells[7] = np.arange(12, dtype=np.int32).reshape(12, 1)[:, 0]
    elif name == "a row without array":
        cells[4] = None
    elif name == "last row without array":
        cells[11] = None
    return cells


SHAPE_CASES = ["one row of another shape", "first row of another shape",
               "another number of axes", "a row without array", "last row without array"]


@pytest.mark.parametrize("layout", VAR_LAYOUTS)
@pytest.mark.parametrize("case", SHAPE_CASES)
def test_cells_of_differing_shapes_read_as_through_record_values(tmp_path, layout, case):
    path = tmp_path / "t"
    cells = shapes_case(case)
    try:
        make_var_table(path, "int", layout, cells)
    except subprocess.CalledProcessError:
        pytest.skip("the layout cannot store these cells")
    ro, rw = open_ro(path), open_rw(path)
    for start, nrow in [(0, -1), (1, -1), (0, 4), (6, 5), (2, 9)]:
        got = outcome(lambda: ro.getcol("C", start, nrow))
        assert_same_outcome(got, outcome(lambda: rw.getcol("C", start, nrow)))
        end = len(cells) if nrow < 0 else start + nrow
        part = cells[start:end]
        if all(c is not None and c.shape == part[0].shape for c in part):
            assert_same_array(got, np.array(part))


def test_pending_edits_of_a_column_without_fixed_shape(tmp_path):
    path = tmp_path / "t"
    data = sample("float", 6, (2, 2))
    make_var_table(path, "float", "TiledShapeStMan", list(data))
    t = open_rw(path)
    t.putcell("C", 3, np.full((2, 2), 9.5, dtype=np.float32))
    data[3] = 9.5
    assert_same_array(t.getcol("C"), data)
    t.flush()
    assert_same_array(open_ro(path).getcol("C"), data)


@pytest.mark.parametrize("layout", VAR_LAYOUTS)
def test_threads_reading_quarters_of_a_column_without_fixed_shape(tmp_path, layout):
    nrow = 4000
    path = tmp_path / "t"
    data = sample("complex", nrow, (8, 2))
    make_var_table(path, "complex", layout, list(data))
    t = open_ro(path)
    step = nrow // 4
    got = [None] * 4
    barrier = threading.Barrier(4)

    def read(i):
        barrier.wait()
        for _ in range(3):
            got[i] = t.getcol("C", i * step, step)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for i in range(4):
        assert_same_array(got[i], data[i * step:(i + 1) * step])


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
        try:
            cells = cells_by_getcell(ro, column)
        except RuntimeError as e:
            # A cell never written holds no array: every read of it raises.
            assert "holds no array" in str(e)
            for t in (ro, rw):
                with pytest.raises(RuntimeError, match="holds no array"):
                    t.getcol(column)
            continue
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


# --- Columns whose data files are copied with reads of the files ------------------
# Files of a megabyte or more are read through their descriptors rather than
# their mappings; these columns are made large enough for that.

BIG_ROWS = 6000
BIG_CELL = (16, 8)  # complex64: 1 KiB cells, 6 MiB columns


def big_desc(layout):
    desc = {"valueType": "complex", "ndim": 2, "dataManagerType": "StandardStMan"}
    if layout == "ssm_direct":
        desc.update(shape=list(BIG_CELL), option=OPTION_DIRECT | OPTION_FIXED)
    elif layout == "ssm_indirect":
        desc.update(shape=list(BIG_CELL), option=OPTION_FIXED)
    elif layout == "ssm_variable":
        pass
    elif layout == "tsm_variable":
        # A default shape without a fixed one keeps the tiled manager.
        desc.update(shape=list(BIG_CELL), dataManagerType="TiledShapeStMan",
                    dataManagerGroup="T")
    else:
        desc.update(shape=list(BIG_CELL), option=OPTION_FIXED, dataManagerType=layout,
                    dataManagerGroup="T")
    return desc


BIG_LAYOUTS = ["scalar", "ssm_direct", "ssm_indirect", "ssm_variable", "tsm_variable",
               "TiledColumnStMan", "TiledShapeStMan"]


def make_big_table(path, layout):
    if layout == "scalar":
        data = np.arange(BIG_ROWS * 64, dtype=np.float64) * 1.5 - 7
        desc = {"valueType": "double", "dataManagerType": "StandardStMan"}
    else:
        data = sample("complex", BIG_ROWS, BIG_CELL)
        desc = big_desc(layout)
    t = tessaryl.tables.table(str(path), {"C": desc}, nrow=len(data))
    t.putcol("C", data)
    t.close()
    assert max(os.path.getsize(path / n) for n in os.listdir(path)) >= 1 << 20
    return data


@pytest.mark.parametrize("layout", BIG_LAYOUTS)
def test_large_columns_read_whole_in_parts_and_from_threads(tmp_path, layout):
    path = tmp_path / "t"
    data = make_big_table(path, layout)
    nrow = len(data)
    t = open_ro(path)
    assert_same_array(t.getcol("C"), data)
    assert_same_array(t.getcol("C", 1234, 2001), data[1234:3235])
    assert_same_array(t.getcol("C", nrow - 1, 1), data[-1:])
    # Threads reading disjoint parts at once, each part several times.
    parts = 4
    bounds = np.linspace(0, nrow, parts + 1).astype(int)
    got = [None] * parts
    barrier = threading.Barrier(parts)

    def read(i):
        barrier.wait()
        for _ in range(3):
            got[i] = t.getcol("C", bounds[i], bounds[i + 1] - bounds[i])

    threads = [threading.Thread(target=read, args=(i,)) for i in range(parts)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for i in range(parts):
        assert_same_array(got[i], data[bounds[i]:bounds[i + 1]])
    assert_same_array(t.getcol("C"), data)


@pytest.mark.parametrize("odd", ["other shape", "no array"])
def test_large_column_with_a_cell_of_another_shape(tmp_path, odd):
    # One cell in the middle differs: read as through record values.
    path = tmp_path / "t"
    data = sample("complex", 2000, (16, 8))
    cells = list(data)
    cells[1500] = np.full((8, 16), 3 + 4j, dtype=np.complex64) if odd == "other shape" else None
    make_var_table(path, "complex", "StandardStMan", cells)
    assert os.path.getsize(path / "table.f0i") >= 1 << 20
    ro = open_ro(path)
    assert_same_outcome(outcome(lambda: ro.getcol("C")), outcome(lambda: open_rw(path).getcol("C")))
    assert_same_array(ro.getcol("C", 0, 1500), data[:1500])
    assert_same_array(ro.getcol("C", 1501, 499), data[1501:])


def test_large_referenced_column_with_a_damaged_record(tmp_path):
    # A record head in the array file that no longer has the column's
    # dimensions: the read fails with an error, rows before it read whole.
    path = tmp_path / "t"
    data = make_big_table(path, "ssm_indirect")
    arrays = path / "table.f0i"
    raw = bytearray(arrays.read_bytes())
    # Records follow each other: an 8-byte head (version, ndim) plus the
    # extents, then the elements; find the dimensions of row 3000's record.
    extents = struct.pack("<II", BIG_CELL[1], BIG_CELL[0])
    first = raw.find(extents)
    assert first > 0
    record = 4 + 4 * 2 + data[0].nbytes
    at = first + 3000 * record
    assert raw[at:at + 8] == extents
    raw[at:at + 4] = struct.pack("<I", 5)
    arrays.write_bytes(bytes(raw))
    ro = open_ro(path)
    with pytest.raises(RuntimeError):
        ro.getcol("C")
    assert_same_array(ro.getcol("C", 0, 3000), data[:3000])
    assert_same_array(ro.getcol("C", 3001, 100), data[3001:3101])


# --- Columns sharing their buckets, read a stretch of buckets at a time -----------

SHARED_ROWS = 9000  # past two releases of read pages (every 4096 rows); a last bucket part full
SHARED = {
    "D": ("double", ()), "I": ("int", ()), "S": ("short", ()), "X": ("complex", ()),
    "DX": ("dcomplex", ()), "U": ("uchar", ()), "F": ("float", (3, 2)),
}


@pytest.fixture(scope="module")
def shared_table(tmp_path_factory):
    """Scalar columns of several widths and an inline Direct array column in
    one StandardStMan, so that each column's cells fill only part of a
    bucket; written with NumPy data."""
    path = tmp_path_factory.mktemp("shared") / "t"
    desc = {}
    for name, (vtype, shape) in SHARED.items():
        desc[name] = {"valueType": vtype, "dataManagerType": "StandardStMan"}
        if shape:
            desc[name].update(shape=list(shape), ndim=len(shape),
                              option=OPTION_DIRECT | OPTION_FIXED)
    t = tessaryl.tables.table(str(path), desc, nrow=SHARED_ROWS)
    data = {n: sample(v, SHARED_ROWS, s) for n, (v, s) in SHARED.items()}
    for name, values in data.items():
        t.putcol(name, values)
    t.close()
    assert [n for n in os.listdir(path) if n.startswith("table.f")] == ["table.f0"]
    return path, data


@pytest.mark.parametrize("start,nrow", [(0, SHARED_ROWS), (0, 4096), (5, 8190), (31, 33),
                                        (32, 4064), (4095, 2), (8990, 10), (-1, 1)])
def test_columns_sharing_buckets_read_as_written(shared_table, start, nrow):
    path, data = shared_table
    t = open_ro(path)
    for name, values in data.items():
        want = values[start:start + nrow] if start >= 0 else values[start:]
        assert_same_array(t.getcol(name, start, nrow), want)


def test_large_results_are_arrays_of_their_own(tmp_path):
    # Results of megabytes lie in buffers of their own, reused once freed:
    # each is writable and owned by no table, and no two results share one.
    path = tmp_path / "t"
    data = make_big_table(path, "ssm_indirect")
    t = open_ro(path)
    parts = [t.getcol("C", 0, 2048) for _ in range(3)]  # 2 MiB each
    t.close()
    for a in parts:
        assert a.flags.c_contiguous and a.flags.writeable and a.nbytes == 2 << 20
        assert_same_array(a, data[:2048])
    assert not any(np.shares_memory(a, b) for i, a in enumerate(parts) for b in parts[i + 1:])
    first, freed, kept = parts
    del parts
    first[:] = 0
    del freed
    again = open_ro(path).getcol("C", 0, 2048)
    assert_same_array(again, data[:2048])
    assert not first.any() and not np.shares_memory(again, first)
    assert_same_array(kept, data[:2048])
