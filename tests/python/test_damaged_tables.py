"""Tables whose table.lock or table.dat claim more rows, or larger cells, than
their data files hold. Reads fail with RuntimeError (or, where the files are
read cell by cell with their own shapes, succeed) instead of allocating what
the claim asks for. Each table is read in a child process whose address
space is limited, so that an allocation of the claimed size fails there."""

import json
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import tessaryl

NROW = 50
CLAIMED_ROWS = 2_100_000_000
# Far below what any claim below asks for (16 GB and more), far above what
# the reads of these 50-row tables need.
ADDRESS_SPACE = 2 << 30
RSS_LIMIT_KB = 512 << 10

SHAPE = [4, 3]
COLUMNS = {
    "ssm_scalar": {"valueType": "double"},
    "ism_scalar": {"valueType": "int", "dataManagerType": "IncrementalStMan",
                   "dataManagerGroup": "ISM"},
    "ssm_direct": {"valueType": "double", "ndim": 2, "shape": SHAPE, "option": 5},
    "ssm_indirect": {"valueType": "double", "ndim": 2, "shape": SHAPE, "option": 4},
    "TiledColumnStMan": {"valueType": "double", "ndim": 2, "shape": SHAPE, "option": 4,
                         "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "T"},
    "TiledShapeStMan": {"valueType": "double", "ndim": 2, "shape": SHAPE, "option": 4,
                        "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T"},
}
ARRAYS = [k for k, d in COLUMNS.items() if "shape" in d]

# The child: opens the table read-only under the address-space limit and
# reports each read as {"read", "outcome", "message", "shape"}, then its peak
# resident size.
CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (%(limit)d, %(limit)d))
import numpy as np
import tessaryl
path, stored_shape, dtype = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
t = tessaryl.tables.table(path, readonly=True)
corner = [0] * (len(stored_shape) - 1)
reads = {
    "getcol": lambda: t.getcol("C"),
    "getcol_stored_rows": lambda: t.getcol("C", 0, stored_shape[0]),
    "getcolnp": lambda: t.getcolnp("C", np.zeros(stored_shape, dtype)),
    "getcolslice": lambda: t.getcolslice("C", corner, corner),
    "getvarcol": lambda: t.getvarcol("C"),
}
out = []
for name, read in reads.items():
    try:
        got = read()
        shape = list(np.shape(got)) if isinstance(got, np.ndarray) else None
        out.append({"read": name, "outcome": "ok", "shape": shape})
    except Exception as e:
        out.append({"read": name, "outcome": type(e).__name__, "message": str(e)})
# The peak of this process's own memory (VmHWM starts anew at exec, where
# ru_maxrss keeps the forking parent's).
with open("/proc/self/status") as status:
    hwm = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"reads": out, "maxrss_kb": hwm}))
""" % {"limit": ADDRESS_SPACE}


def make_table(path, kind):
    desc = COLUMNS[kind]
    t = tessaryl.tables.table(str(path), {"C": desc}, nrow=NROW)
    cell = tuple(desc.get("shape", ()))
    values = np.arange(NROW * int(np.prod(cell))).reshape((NROW,) + cell)
    t.putcol("C", values.astype(np.int32 if desc["valueType"] == "int" else np.float64))
    t.flush()
    t.close()
    return [NROW] + list(cell)


def claim_rows_in_lock(path):
    """The change record of table.lock: head of 264 bytes, then the "sync"
    object whose version-1 row count is the big-endian uint32 at +20."""
    with open(path / "table.lock", "r+b") as f:
        f.seek(264 + 16)
        assert struct.unpack(">II", f.read(8)) == (1, NROW)
        f.seek(264 + 20)
        f.write(struct.pack(">I", CLAIMED_ROWS))


def claim_rows_in_table_dat(path):
    """The row count of table.dat, a big-endian uint32 at offset 0x15."""
    with open(path / "table.dat", "r+b") as f:
        f.seek(0x15)
        assert struct.unpack(">I", f.read(4))[0] == NROW
        f.seek(0x15)
        f.write(struct.pack(">I", CLAIMED_ROWS))


def claim_larger_cells(path):
    """One byte of the description's fixed shape: the first "IPosition" of
    table.dat holding the shape (stored fastest axis first) gets its extent 4
    read as 0x00FF0004 = 16711684."""
    stored = b"IPosition" + struct.pack(">IIii", 1, 2, SHAPE[1], SHAPE[0])
    data = bytearray((path / "table.dat").read_bytes())
    at = data.find(stored)
    assert at >= 0
    data[at + len(stored) - 3] = 0xFF
    (path / "table.dat").write_bytes(bytes(data))


def read_in_child(path, kind, stored_shape):
    dtype = "int32" if COLUMNS[kind]["valueType"] == "int" else "float64"
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(path), json.dumps(stored_shape), dtype],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["maxrss_kb"] < RSS_LIMIT_KB
    return {r["read"]: r for r in report["reads"]}


@pytest.mark.parametrize("kind", sorted(COLUMNS))
def test_more_rows_than_the_files_hold(tmp_path, kind):
    path = tmp_path / "t"
    stored_shape = make_table(path, kind)
    claim_rows_in_lock(path)
    claim_rows_in_table_dat(path)
    reads = read_in_child(path, kind, stored_shape)
    for name in ("getcol", "getcolnp", "getcolslice", "getvarcol"):
        assert reads[name]["outcome"] == "RuntimeError", reads[name]
        assert str(NROW) in reads[name]["message"]
    # The rows the files do hold still read.
    assert reads["getcol_stored_rows"] == {"read": "getcol_stored_rows", "outcome": "ok",
                                           "shape": stored_shape}


@pytest.mark.parametrize("kind", sorted(COLUMNS))
def test_row_count_of_the_lock_alone(tmp_path, kind):
    # Whichever count the open settles on, a read never sizes its result
    # from one the files do not hold.
    path = tmp_path / "t"
    stored_shape = make_table(path, kind)
    claim_rows_in_lock(path)
    got = read_in_child(path, kind, stored_shape)["getcol"]
    assert got["outcome"] == "RuntimeError" or got == {"read": "getcol", "outcome": "ok",
                                                       "shape": stored_shape}, got


@pytest.mark.parametrize("kind", ARRAYS)
def test_fixed_shape_larger_than_the_files_hold(tmp_path, kind):
    path = tmp_path / "t"
    stored_shape = make_table(path, kind)
    claim_larger_cells(path)
    assert tessaryl.tables.table(str(path), readonly=True).getcoldesc("C")["shape"] == [
        16711684, 3]
    reads = read_in_child(path, kind, stored_shape)
    assert reads["getcol"]["outcome"] == "RuntimeError", reads["getcol"]
    assert "more than its data files hold" in reads["getcol"]["message"]
    assert "[16711684, 3]" in reads["getcol"]["message"]
    # Reads that take each cell's shape from the data files may succeed.
    for name in ("getcolnp", "getcolslice", "getvarcol"):
        assert reads[name]["outcome"] in ("ok", "RuntimeError"), reads[name]
