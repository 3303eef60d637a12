import re

import numpy as np
import pytest

from tessaryl import tables
from corpus import copy_corpus
from values import handle_as


@pytest.fixture(params=["readonly", "writable"])
def spw(request, tmp_path):
    """Four rows whose CHAN_FREQ cells hold 128, 128, 128 and 3840 channels."""
    path = copy_corpus(tmp_path, "multi_len_spw.ms/SPECTRAL_WINDOW")
    return tables.table(path, readonly=request.param == "readonly")


def assert_same(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("method, signature", [
    ("getcolnp", "(self, column, buf, startrow=0, nrow=...)"),
    ("getcolslice", "(self, column, blc, trc, inc=None, startrow=0, nrow=..., rowincr=1)"),
    ("getcolslicenp",
     "(self, column, buf, blc, trc, inc=None, startrow=0, nrow=..., rowincr=1)"),
    ("getcell", "(self, column, row)"),
    ("getcellslice", "(self, column, row, blc, trc)"),
    ("getvarcol", "(self, column, startrow=0, nrow=...)"),
])
def test_text_signatures(tmp_path, method, signature):
    t = tables.table(str(tmp_path / "t"), {"A": {"valueType": "int"}}, nrow=1)
    assert getattr(type(t), method).__text_signature__ == signature


# --- getcell -----------------------------------------------------------------------

def test_getcell_returns_python_values_and_arrays(lwa):
    assert lwa.getcell("ANTENNA1", 9) == 3 and type(lwa.getcell("ANTENNA1", 9)) is int
    assert lwa.getcell("FLAG_ROW", 0) is False
    assert_same(lwa.getcell("UVW", 1), lwa.getcol("UVW")[1])
    data = lwa.getcell("DATA", 2)
    assert data.shape == (4, 4) and data.dtype == np.complex64
    np.testing.assert_array_equal(data, lwa.getcol("DATA")[2])


def test_getcell_row_and_column_errors(lwa):
    with pytest.raises(ValueError, match=re.escape("row 10 is out of range (table has 10 rows)")):
        lwa.getcell("TIME", 10)
    with pytest.raises(TypeError):
        lwa.getcell("TIME", -1)
    with pytest.raises(KeyError, match=re.escape("no such column: NOPE")):
        lwa.getcell("NOPE", 0)


DEFAULTS_DESC = {
    "C": {"valueType": "complex"},
    "S": {"valueType": "short"},
    "L": {"valueType": "int64"},
    "T": {"valueType": "string"},
    "A": {"valueType": "double", "ndim": 2, "shape": [3, 2], "_c_order": True},
    "SA": {"valueType": "string", "ndim": 1, "shape": [2]},
}


@pytest.mark.parametrize("reopen", [False, True])
def test_getcell_of_rows_never_written_gives_defaults(tmp_path, reopen):
    path = str(tmp_path / "d")
    t = tables.table(path, DEFAULTS_DESC, nrow=2)
    if reopen:
        t.flush()
        t = tables.table(path, readonly=True)
    assert t.getcell("C", 1) == (0.0, 0.0)
    assert (t.getcell("S", 0), t.getcell("L", 1), t.getcell("T", 0)) == (0, 0, "")
    assert_same(t.getcell("A", 1), np.zeros((3, 2)))
    assert_same(t.getcol("A"), np.zeros((2, 3, 2)))
    assert t.getcell("SA", 0) == ["", ""]


def open_unwritten(tmp_path, how):
    """Three rows of columns without a shape (int NDIM=1, double NDIM=2,
    string NDIM=1) that nothing was written to."""
    path = str(tmp_path / "u")
    if how == "taql":
        tables.taql(f"CREATE TABLE {path} [V int NDIM=1, W double NDIM=2, S string NDIM=1] "
                    "LIMIT 3")
        return tables.table(path)
    t = tables.table(path, {"V": {"valueType": "int", "ndim": 1},
                            "W": {"valueType": "double", "ndim": 2},
                            "S": {"valueType": "string", "ndim": 1}}, nrow=3)
    return handle_as(t, how)


def no_array(row, column):
    return pytest.raises(RuntimeError, match=re.escape(f"row {row} of column {column} holds no array"))


@pytest.mark.parametrize("how", ["memory", "flushed", "readonly", "reopened", "taql"])
def test_unwritten_cells_without_shape_hold_no_array(tmp_path, how):
    # Reading one raises: an empty array would be a value nobody wrote.
    t = open_unwritten(tmp_path, how)
    for name in ("V", "W", "S"):
        with no_array(1, name):
            t.getcell(name, 1)
        with no_array(1, name):
            t.getcellslice(name, 1, [], [])
        with no_array(0, name):
            t.getvarcol(name)
        with no_array(0, name):
            t.getcol(name)
        with no_array(1, name):
            t.getcolslice(name, [-1], [-1], startrow=1)
    with no_array(2, "V"):
        t[2]
    selected = tables.taql("SELECT V FROM $1", [t])
    with no_array(2, "V"):
        selected.getcell("V", 2)
    with no_array(0, "V"):
        tables.taql("SELECT nelements(V) AS N FROM $1", [t])


@pytest.mark.parametrize("readonly", [True, False])
def test_unwritten_tiled_cells_of_another_writer_hold_no_array(tmp_path, readonly):
    # FLAG_CATEGORY (Bool, ndim 3) of this MeasurementSet has a TiledShapeStMan
    # without hypercubes: no row holds a cell.
    t = tables.table(copy_corpus(tmp_path, "vla_tdem0003.ms"), readonly=readonly)
    with no_array(5, "FLAG_CATEGORY"):
        t.getcell("FLAG_CATEGORY", 5)
    with no_array(0, "FLAG_CATEGORY"):
        t.getvarcol("FLAG_CATEGORY", 0, 3)
    with no_array(2, "FLAG_CATEGORY"):
        t.getcol("FLAG_CATEGORY", 2, 4)


def test_getcol_refuses_unwritten_cells_beside_written_ones(tmp_path):
    t = open_unwritten(tmp_path, "memory")
    t.putcell("V", 1, np.array([4, 5], np.int32))
    with no_array(0, "V"):
        t.getcol("V")
    with no_array(2, "V"):
        t.getcol("V", 1)
    assert_same(t.getvarcol("V", 1, 1)["r1"], np.array([4, 5], np.int32))


# --- getcellslice ------------------------------------------------------------------

def test_getcellslice_corners(lwa):
    whole = lwa.getcell("DATA", 3)
    np.testing.assert_array_equal(lwa.getcellslice("DATA", 3, [0, 1], [1, 2]), whole[0:2, 1:3])
    np.testing.assert_array_equal(lwa.getcellslice("DATA", 3, [-1], [0]), whole)
    np.testing.assert_array_equal(lwa.getcellslice("DATA", 3, [], []), whole)
    assert lwa.getcellslice("TIME", 3, [0, 1], [5, 5]) == lwa.getcell("TIME", 3)


@pytest.mark.parametrize("blc, trc, message", [
    ([0, 1], [4, 2], "slice [0, 1]..[4, 2] does not fit the cell shape [4, 4]"),
    ([0], [1], "slice [0]..[1] does not fit the cell shape [4, 4]"),
    ([2, 0], [1, 0], "slice [2, 0]..[1, 0] does not fit the cell shape [4, 4]"),
])
def test_getcellslice_that_does_not_fit(lwa, blc, trc, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        lwa.getcellslice("DATA", 0, blc, trc)


def test_getcellslice_past_the_rows(tmp_path):
    path = copy_corpus(tmp_path, "lwasv_adp.ms")
    with pytest.raises(ValueError, match=re.escape("row 10 is out of range (table has 10 rows)")):
        tables.table(path).getcellslice("DATA", 10, [0, 0], [1, 1])
    # A read-only handle leaves the row to the table engine.
    with pytest.raises(RuntimeError):
        tables.table(path, readonly=True).getcellslice("DATA", 10, [0, 0], [1, 1])
    # A whole-cell request checks the row on both kinds of handle.
    for readonly in (True, False):
        with pytest.raises(ValueError, match=re.escape("row 10 is out of range")):
            tables.table(path, readonly=readonly).getcellslice("DATA", 10, [-1], [])


# --- getcolslice ---------------------------------------------------------------------

def test_getcolslice_with_increments(lwa):
    data = lwa.getcol("DATA")
    got = lwa.getcolslice("DATA", [0, 0], [3, 3], [2, 1])
    assert got.shape == (10, 2, 4)
    np.testing.assert_array_equal(got, data[:, ::2, :])
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [1, 0], [3, 3], inc=[2, 3]),
                                  data[:, 1::2, ::3])
    # Increments below 2 mean 1.
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [0, 0], [1, 1], [0, -4]),
                                  data[:, 0:2, 0:2])


def test_getcolslice_rows(lwa):
    data = lwa.getcol("DATA")
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [0, 0], [1, 1], startrow=6),
                                  data[6:, 0:2, 0:2])
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [0, 0], [1, 1], startrow=2, nrow=3),
                                  data[2:5, 0:2, 0:2])
    # A negative start row reads from row 0, not from the end.
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [0, 0], [1, 1], startrow=-3, nrow=2),
                                  data[0:2, 0:2, 0:2])
    assert lwa.getcolslice("DATA", [0, 0], [1, 1], startrow=10).shape == (0,)


def test_getcolslice_legacy_int_increment_is_the_start_row(lwa):
    data = lwa.getcol("DATA")
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [0, 0], [1, 1], 5, 3),
                                  data[5:8, 0:2, 0:2])
    empty = lwa.getcolslice("DATA", [0, 0], [1, 1], 5)
    assert empty.dtype == np.int32 and empty.shape == (0,)


@pytest.mark.parametrize("inc", ["2", 2.5, [1, "x"], object()])
def test_getcolslice_bad_increment(lwa, inc):
    message = ("getcolslice/getcolslicenp inc must be a sequence of ints (per-axis) "
               "or an int (legacy tessaryl startrow)")
    with pytest.raises(TypeError, match=re.escape(message)):
        lwa.getcolslice("DATA", [0, 0], [1, 1], inc)


def test_getcolslice_negative_corner_reads_whole_cells(lwa):
    np.testing.assert_array_equal(lwa.getcolslice("DATA", [-1, 0], [1, 1], nrow=4),
                                  lwa.getcol("DATA", 0, 4))
    assert_same(lwa.getcolslice("TIME", [0], [0]), lwa.getcol("TIME"))


def test_getcolslice_argument_errors(lwa):
    with pytest.raises(TypeError):
        lwa.getcolslice("DATA", [0, 0], [1, 1], rowincr="x")
    assert lwa.getcolslice("DATA", [0, 0], [1, 1], rowincr=5).shape == (10, 2, 2)
    with pytest.raises(TypeError):
        lwa.getcolslice("DATA", "00", [1, 1])
    with pytest.raises(KeyError, match=re.escape("no such column: NOPE")):
        lwa.getcolslice("NOPE", [0], [0])
    with pytest.raises(RuntimeError, match=re.escape(
            "slice [0, 0]..[4, 1] does not fit the cell shape [4, 4]")):
        lwa.getcolslice("DATA", [0, 0], [4, 1])


def test_getcolslice_range_past_the_rows(tmp_path):
    path = copy_corpus(tmp_path, "lwasv_adp.ms")
    with pytest.raises(ValueError,
                       match=re.escape("row range 8..12 is outside the table (10 rows)")):
        tables.table(path).getcolslice("DATA", [0, 0], [1, 1], startrow=8, nrow=4)
    with pytest.raises(ValueError,
                       match=re.escape("row range 12..12 is outside the table (10 rows)")):
        tables.table(path).getcolslice("DATA", [0, 0], [1, 1], startrow=12)
    with pytest.raises(RuntimeError):
        tables.table(path, readonly=True).getcolslice("DATA", [0, 0], [1, 1], startrow=8, nrow=4)


def test_getcolslice_of_cells_that_differ_in_shape(spw):
    # Rows 0 to 2 hold 128 channels, so a slice within them reads everywhere.
    got = spw.getcolslice("CHAN_FREQ", [10], [40], [10])
    assert got.shape == (4, 4)
    for row in range(4):
        np.testing.assert_array_equal(got[row], spw.getcell("CHAN_FREQ", row)[10:41:10])
    with pytest.raises(RuntimeError, match=re.escape(
            "slice [0]..[200] does not fit the cell shape [128]")):
        spw.getcolslice("CHAN_FREQ", [0], [200])


# --- getcolnp and getcolslicenp (placement rules; dtypes in test_caller_buffers) ----

@pytest.mark.parametrize("startrow, nrow, rows", [
    (0, -1, slice(0, 10)),
    (-3, -1, slice(7, 10)),
    (-20, 4, slice(0, 4)),
    (2, 5, slice(2, 7)),
])
def test_getcolnp_rows(lwa, startrow, nrow, rows):
    expected = lwa.getcol("UVW")[rows]
    buf = np.full(expected.shape, -7.0)
    assert lwa.getcolnp("UVW", buf, startrow, nrow) is None
    assert_same(buf, expected)


def test_getcolnp_and_getcolslice_count_negative_start_rows_differently(lwa):
    buf = np.zeros(3)
    lwa.getcolnp("TIME", buf, startrow=-3, nrow=3)
    np.testing.assert_array_equal(buf, lwa.getcol("TIME")[7:])
    np.testing.assert_array_equal(lwa.getcolslice("TIME", [], [], startrow=-3, nrow=3),
                                  lwa.getcol("TIME")[:3])


def test_getcolnp_range_past_the_rows(tmp_path):
    path = copy_corpus(tmp_path, "lwasv_adp.ms")
    with pytest.raises(ValueError,
                       match=re.escape("row range 8..11 is outside the table (10 rows)")):
        tables.table(path).getcolnp("TIME", np.zeros(3), startrow=8, nrow=3)
    with pytest.raises(RuntimeError):
        tables.table(path, readonly=True).getcolnp("TIME", np.zeros(3), startrow=8, nrow=3)


@pytest.mark.parametrize("item, column", [
    ("vla_tdem0003.ms", "UVW"),           # tiled, fixed shape
    ("mwa_cotter_autos.ms", "DATA"),      # indirect StandardStMan, fixed shape
    ("mwa_cotter_autos.ms", "UVW"),       # direct StandardStMan, fixed shape
])
@pytest.mark.parametrize("readonly", [True, False])
def test_getcolslicenp_whole_and_partial_cells(tmp_path, item, column, readonly):
    t = tables.table(copy_corpus(tmp_path, item), readonly=readonly)
    full = t.getcol(column, 0, 9)
    shape = full.shape[1:]
    whole = np.zeros_like(full)
    t.getcolslicenp(column, whole, [0] * len(shape), [e - 1 for e in shape], nrow=9)
    np.testing.assert_array_equal(whole, full)
    short = [e - 1 for e in shape]
    short[-1] -= 1
    expected = t.getcolslice(column, [0] * len(shape), short, nrow=9)
    part = np.zeros_like(expected)
    t.getcolslicenp(column, part, [0] * len(shape), short, None, 0, 9)
    np.testing.assert_array_equal(part, expected)
    np.testing.assert_array_equal(part, full[(slice(None),) * len(shape) + (slice(0, -1),)])


def test_getcolslicenp_with_increments_and_legacy_rows(lwa):
    data = lwa.getcol("DATA")
    buf = np.zeros((3, 3, 3), np.complex64)
    lwa.getcolslicenp("DATA", buf, [0, 1], [2, 3], 4, 3)
    np.testing.assert_array_equal(buf, data[4:7, 0:3, 1:4])
    buf = np.zeros((3, 2, 2), np.complex64)
    lwa.getcolslicenp("DATA", buf, [0, 1], [2, 3], [2, 2], startrow=4, nrow=3)
    np.testing.assert_array_equal(buf, data[4:7, 0:3:2, 1:4:2])


# --- getvarcol -----------------------------------------------------------------------

def test_getvarcol_keys_rows_from_r1(spw):
    got = spw.getvarcol("CHAN_FREQ")
    assert list(got) == ["r1", "r2", "r3", "r4"]
    assert [v.shape for v in got.values()] == [(128,), (128,), (128,), (3840,)]
    for k, v in enumerate(got.values()):
        assert_same(v, spw.getcell("CHAN_FREQ", k))
    part = spw.getvarcol("CHAN_FREQ", startrow=2, nrow=2)
    assert list(part) == ["r1", "r2"] and part["r2"].shape == (3840,)
    assert_same(part["r1"], got["r3"])
    assert list(spw.getvarcol("NAME", -5, 2)) == ["r1", "r2"]
    assert spw.getvarcol("NAME", 2)["r1"] == spw.getcell("NAME", 2)
    assert spw.getvarcol("NAME", 9) == {}


def test_getvarcol_errors(spw):
    with pytest.raises(ValueError, match=re.escape("row 4 is out of range (table has 4 rows)")):
        spw.getvarcol("NAME", 3, 2)
    with pytest.raises(KeyError, match=re.escape("no such column: NOPE")):
        spw.getvarcol("NOPE")


# --- table[key] --------------------------------------------------------------------------

def test_subscript_by_column_name(lwa):
    np.testing.assert_array_equal(lwa["DATA"], lwa.getcol("DATA"))
    assert_same(lwa["ANTENNA2"], lwa.getcol("ANTENNA2"))
    with pytest.raises(KeyError, match=re.escape("no such column: NOPE")):
        lwa["NOPE"]


def test_subscript_by_row(lwa):
    row = lwa[3]
    assert list(row) == lwa.colnames()
    assert row["ANTENNA1"] == lwa.getcell("ANTENNA1", 3)
    np.testing.assert_array_equal(row["UVW"], lwa.getcell("UVW", 3))
    assert lwa[-1]["TIME"] == lwa[0]["TIME"] and lwa[np.int64(9)]["ANTENNA1"] == 3
    with pytest.raises(ValueError, match=re.escape("row 10 is out of range (table has 10 rows)")):
        lwa[10]


@pytest.mark.parametrize("key", [None, 1.5, [1], 2**70])
def test_subscript_with_another_key(lwa, key):
    with pytest.raises(TypeError,
                       match=re.escape("table key must be a column name (str) or a row number (int)")):
        lwa[key]


# --- String array cells ------------------------------------------------------------

# (description, the value written at row r, what a row never written reads as:
# None when it holds no array)
STRING_ARRAYS = {
    "variable": ({"valueType": "string", "ndim": 1},
                 lambda r: ["r%d" % r] + ["x" * (r + 5)] * (r % 3), None),
    "fixed": ({"valueType": "string", "ndim": 1, "shape": [2], "option": 4},
              lambda r: ["r%d" % r, "x" * (r + 5)], ["", ""]),
    "fixed_2d": ({"valueType": "string", "ndim": 2, "shape": [2, 3], "option": 4},
                 lambda r: {"shape": [2, 3], "array": ["%d.%d" % (r, i) for i in range(6)]},
                 {"shape": [2, 3], "array": [""] * 6}),
}


def flat(cell):
    return cell["array"] if isinstance(cell, dict) else cell


@pytest.mark.parametrize("nrow, written", [(3, [2]), (70, [1, 5, 6, 33, 69])],
                         ids=["last_of_three", "across_buckets"])
@pytest.mark.parametrize("kind", sorted(STRING_ARRAYS))
def test_string_array_cells_read_back_at_every_row(tmp_path, kind, nrow, written):
    desc, value, unwritten = STRING_ARRAYS[kind]
    path = str(tmp_path / "t")
    t = tables.table(path, {"SA": desc}, nrow=nrow)
    for r in written:
        t.putcell("SA", r, value(r))
    t.flush()
    t.close()
    expected = [value(r) if r in written else unwritten for r in range(nrow)]
    for readonly in (True, False):
        t = tables.table(path, readonly=readonly)
        if kind == "variable":
            for r in range(nrow):
                if r in written:
                    assert t.getcell("SA", r) == expected[r]
                    assert t.getvarcol("SA", r, 1) == {"r1": expected[r]}
                else:
                    with no_array(r, "SA"):
                        t.getcell("SA", r)
            continue
        assert [t.getcell("SA", r) for r in range(nrow)] == expected
        assert t.getvarcol("SA") == {"r%d" % (r + 1): v for r, v in enumerate(expected)}
        cell_shape = desc["shape"]
        assert t.getcol("SA") == {"shape": [nrow] + cell_shape,
                                  "array": [s for v in expected for s in flat(v)]}
        # The first element of every cell.
        corner = [0] * len(cell_shape)
        assert t.getcolslice("SA", corner, corner) == {
            "shape": [nrow] + [1] * len(cell_shape), "array": [flat(v)[0] for v in expected]}
