"""Direct (fixed-shape, inline) array cells of 8 bytes fill a 32-row slot of
a StandardStMan bucket exactly as 8-byte references into the array index
file would. Values that happen to read as such a reference (a small Int64,
the bit pattern of a tiny Double or of a pair of tiny Floats) read back
exactly, in this process and a fresh one, and edits of them flush."""
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables

# (value type, fixed shape, NumPy type): 8 bytes a cell.
EIGHT_BYTE_CELLS = [("int64", [1], np.int64), ("double", [1], np.float64),
                    ("float", [2], np.float32)]


def cells_looking_like_offsets(dtype, nrow):
    # Row r holds the bytes of the little-endian int64 16 + 4 * r: offsets
    # inside the array index file, at and after its first record.
    return (16 + 4 * np.arange(nrow, dtype="<i8")).view(dtype).reshape(nrow, -1)


@pytest.mark.parametrize("nrow", [1, 40])
@pytest.mark.parametrize("vtype,shape,dtype", EIGHT_BYTE_CELLS)
def test_eight_byte_direct_cells_that_look_like_offsets_read_exactly(tmp_path, vtype, shape,
                                                                     dtype, nrow):
    path = str(tmp_path / "t.tab")
    desc = {
        "D": {"valueType": vtype, "ndim": 1, "shape": shape, "option": 5},
        # Its array index file, with records of 3 elements from offset 16.
        "I": {"valueType": "int", "ndim": 1},
    }
    t = tables.table(path, desc, nrow=nrow)
    t.putcol("I", np.arange(3 * nrow, dtype=np.int32).reshape(nrow, 3))
    t.flush()
    want = cells_looking_like_offsets(dtype, nrow)
    t.putcol("D", want)
    t.close()

    def same(got):
        got = np.asarray(got)
        return got.dtype == want.dtype and got.tobytes() == want.tobytes()

    ro = tables.table(path, readonly=True)
    assert same(ro.getcol("D"))
    assert same([ro.getcell("D", r) for r in range(nrow)])
    np.testing.assert_array_equal(ro.getcol("I"), np.arange(3 * nrow).reshape(nrow, 3))
    code = (f"import numpy as np, tessaryl\nt = tessaryl.tables.table({path!r}, readonly=True)\n"
            "print(np.asarray(t.getcol('D')).tobytes().hex())")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout.strip()
    assert out == want.tobytes().hex()

    # Edited in place, and grown, the cells stay exact.
    w = tables.table(path, readonly=False)
    want[0] = cells_looking_like_offsets(dtype, 2)[1]
    w.putcell("D", 0, want[0])
    w.addrows(1)
    w.close()
    got = tables.table(path, readonly=True).getcol("D")
    assert same(np.asarray(got)[:nrow])
