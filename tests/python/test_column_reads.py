import re

import numpy as np
import pytest

from tessaryl import tables
from corpus import copy_corpus, needs_corpus


DESC = {
    "I": {"valueType": "int"},
    "D": {"valueType": "double", "dataManagerType": "IncrementalStMan"},
    "S": {"valueType": "string"},
    "U": {"valueType": "uchar"},
    "X": {"valueType": "complex"},
    "L": {"valueType": "int64"},
    "F": {"valueType": "float", "ndim": 2, "shape": [3, 4], "option": 5},
    "T": {"valueType": "float", "ndim": 2, "shape": [3, 4], "dataManagerType": "TiledColumnStMan",
          "dataManagerGroup": "T"},
    "SA": {"valueType": "string", "ndim": 1, "shape": [2], "option": 4},
}
DTYPES = {"I": np.int32, "D": np.float64, "U": np.uint8, "X": np.complex64, "L": np.int64,
          "F": np.float32, "T": np.float32}


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "t.tab")
    tables.table(p, DESC, nrow=10).flush()
    return p


@pytest.mark.parametrize("readonly", [True, False])
@pytest.mark.parametrize("column, dtype", sorted(DTYPES.items()))
def test_default_cells_read_with_the_column_dtype_and_shape(path, readonly, column, dtype):
    t = tables.table(path, readonly=readonly)
    got = t.getcol(column)
    shape = (10, 3, 4) if column in ("F", "T") else (10,)
    assert got.dtype == dtype and got.shape == shape and not got.any()


def test_text_columns(path):
    for readonly in (True, False):
        t = tables.table(path, readonly=readonly)
        assert t.getcol("S", 0, 3) == ["", "", ""]
        assert t.getcol("SA", 0, 3) == {"shape": [3, 2], "array": [""] * 6}


@needs_corpus
def test_row_arguments(tmp_path):
    ms = tables.table(copy_corpus(tmp_path, "vla_tdem0003.ms"), readonly=True)
    time = ms.getcol("TIME")
    n = len(time)
    cases = [(0, -1, range(n)), (-2, -1, [n - 2, n - 1]), (-2 * n, 3, [0, 1, 2]),
             (n - 4, -1, range(n - 4, n)), (n + 2, -1, []), (3, 2, [3, 4])]
    for startrow, nrow, rows in cases:
        got = ms.getcol("TIME", startrow, nrow)
        assert got.shape == (len(rows),) and (got == time[list(rows)]).all(), (startrow, nrow)


def test_empty_reads(path):
    ro = tables.table(path, readonly=True)
    for column, dtype in DTYPES.items():
        for start in (0, 5, 1000):
            got = ro.getcol(column, start, 0)
            assert got.shape == (0,) and got.dtype == dtype
    w = tables.table(path)
    got = w.getcol("F", 3, 0)
    assert got.shape == (0,) and got.dtype == np.int32
    with pytest.raises(ValueError, match=re.escape("row range 11..11 is outside the table (10 rows)")):
        w.getcol("I", 11, 0)
    with pytest.raises(ValueError, match=re.escape("row range 8..13 is outside the table (10 rows)")):
        w.getcol("I", 8, 5)


def test_arguments(path):
    t = tables.table(path, readonly=True)
    assert t.getcol("I", _rowincr=5).shape == (10,)
    with pytest.raises(TypeError):
        t.getcol("I", _rowincr="x")
    with pytest.raises(TypeError):
        t.getcol(3)
    with pytest.raises(KeyError, match="no such column: Z"):
        t.getcol("Z")
    assert type(t).getcol.__text_signature__ == "(self, column, startrow=0, nrow=..., _rowincr=1)"


@needs_corpus
def test_variable_shape_cells_are_not_padded(tmp_path):
    spw = tables.table(copy_corpus(tmp_path, "multi_len_spw.ms/SPECTRAL_WINDOW"), readonly=True)
    assert spw.getcol("CHAN_FREQ", 0, 3).shape == (3, 128)
    with pytest.raises(ValueError, match=re.escape(
            "column CHAN_FREQ has cells of different shapes ([128] and [3840]); "
            "read it with getvarcol")):
        spw.getcol("CHAN_FREQ")


@needs_corpus
@pytest.mark.parametrize("readonly", [True, False])
def test_corpus_columns_match_across_handles(tmp_path, readonly):
    path = copy_corpus(tmp_path, "vla_tdem0003.ms")
    ro = tables.table(path, readonly=True)
    other = tables.table(path, readonly=readonly)
    for column in ("TIME", "ANTENNA1", "UVW", "FLAG", "DATA", "FLAG_ROW"):
        a, b = ro.getcol(column), other.getcol(column)
        assert a.dtype == b.dtype and a.shape == b.shape and (a == b).all(), column
