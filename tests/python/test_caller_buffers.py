import math
import re

import numpy as np
import pytest

from tessaryl import tables
from corpus import copy_corpus


DTYPES = ["float64", "float32", "int64", "int32", "int16", "uint64", "uint32", "uint16", "uint8",
          "bool", "complex128", "complex64"]


def refused_unchanged(call, buf, error, message):
    before = buf.copy()
    with pytest.raises(error, match=re.escape(message)):
        call(buf)
    np.testing.assert_array_equal(buf, before)


@pytest.mark.parametrize("dtype", DTYPES)
def test_every_buffer_dtype(lwa, dtype):
    ints = lwa.getcol("ANTENNA1")
    buf = np.full(10, 9, dtype=dtype)
    lwa.getcolnp("ANTENNA1", buf)
    np.testing.assert_array_equal(buf, ints.astype(dtype))
    buf = np.full((3, 3), 9, dtype=dtype)
    lwa.getcolnp("UVW", buf, 4, 3)
    np.testing.assert_array_equal(buf, lwa.getcol("UVW", 4, 3).astype(dtype))


@pytest.mark.parametrize("dtype", ["float64", "float32", "int16"])
def test_column_major_buffer_is_filled_by_its_indices(lwa, dtype):
    uvw = lwa.getcol("UVW")
    buf = np.zeros((10, 3), dtype=dtype, order="F")
    lwa.getcolnp("UVW", buf)
    np.testing.assert_array_equal(buf, uvw.astype(dtype))
    flags = np.ones((2, 4, 4), dtype="bool", order="F")
    lwa.getcolslicenp("FLAG", flags, [0, 0], [3, 3], startrow=1, nrow=2)
    np.testing.assert_array_equal(flags, lwa.getcol("FLAG", 1, 2))


def test_buffer_shape_is_not_compared_with_the_cells(lwa):
    uvw = lwa.getcol("UVW")
    short = np.full(7, -1.0)
    lwa.getcolnp("UVW", short)
    np.testing.assert_array_equal(short, uvw.ravel()[:7])
    long = np.full((40,), -1.0)
    lwa.getcolnp("UVW", long)
    np.testing.assert_array_equal(long, np.concatenate([uvw.ravel(), np.full(10, -1.0)]))
    # One element more or less than the rows hold, also for the column's own dtype.
    for n in (29, 31):
        buf = np.full(n, -1.0)
        lwa.getcolnp("UVW", buf)
        np.testing.assert_array_equal(buf[:min(n, 30)], uvw.ravel()[:n])
    empty = np.zeros(0)
    lwa.getcolnp("UVW", empty, 0, 0)


def test_cells_of_different_shapes_fill_by_the_first(tmp_path):
    path = copy_corpus(tmp_path, "multi_len_spw.ms/SPECTRAL_WINDOW")
    for readonly in (True, False):
        t = tables.table(path, readonly=readonly)
        buf = np.full(4 * 128 + 5, -1.0)
        t.getcolnp("CHAN_FREQ", buf)
        cells = t.getvarcol("CHAN_FREQ")
        expected = np.concatenate([cells[f"r{k}"][:128] for k in range(1, 5)] + [np.full(5, -1.0)])
        np.testing.assert_array_equal(buf, expected)


def test_sliced_cells_into_a_buffer(lwa):
    data = lwa.getcol("DATA")
    buf = np.zeros((10, 2, 2), np.complex128)
    lwa.getcolslicenp("DATA", buf, [1, 1], [3, 3], [2, 2])
    np.testing.assert_array_equal(buf, data[:, 1::2, 1::2].astype(np.complex128))


@pytest.mark.parametrize("dtype", ["int8", "float16", ">f8", "<U3", "object"])
def test_unsupported_dtype(lwa, dtype):
    buf = np.zeros(10, dtype=dtype)
    message = f"getcolnp: unsupported buffer dtype {np.dtype(dtype)}"
    refused_unchanged(lambda b: lwa.getcolnp("ANTENNA1", b), buf, TypeError, message)
    refused_unchanged(lambda b: lwa.getcolslicenp("ANTENNA1", b, [], []), buf, TypeError,
                      message)


def test_buffer_that_is_no_array(lwa):
    with pytest.raises(AttributeError, match="dtype"):
        lwa.getcolnp("ANTENNA1", [0] * 10)


def test_non_contiguous_buffer(lwa):
    base = np.full(20, -1.0)
    refused_unchanged(lambda b: lwa.getcolnp("TIME", b), base[::2], ValueError,
                      "getcolnp: non-contiguous buffer")
    grid = np.full((10, 6), -1.0)
    refused_unchanged(lambda b: lwa.getcolslicenp("UVW", b, [0], [2]), grid[:, ::2], ValueError,
                      "getcolnp: non-contiguous buffer")


def test_read_only_buffer(lwa):
    buf = np.zeros(10)
    buf.setflags(write=False)
    refused_unchanged(lambda b: lwa.getcolnp("TIME", b), buf, ValueError,
                      "getcolnp: read-only buffer")
    ro_view = np.frombuffer(bytes(80), dtype="float64")
    refused_unchanged(lambda b: lwa.getcolnp("TIME", b), ro_view, ValueError,
                      "getcolnp: read-only buffer")


def test_ndarray_subclass_is_accepted(lwa):
    buf = np.zeros(10).view(np.recarray)
    lwa.getcolnp("TIME", buf)
    np.testing.assert_array_equal(buf, lwa.getcol("TIME"))


# --- Conversions between element kinds ----------------------------------------------

def test_numbers_convert_by_value_whatever_the_kinds(lwa):
    # Float arrays into integers, Double scalars into integers, Bool into numbers.
    weight = np.full((10, 4), -5, np.int64)
    lwa.getcolnp("WEIGHT", weight)
    np.testing.assert_array_equal(weight, lwa.getcol("WEIGHT").astype(np.int64))
    assert (weight == 1).all()
    time = np.zeros(10, np.int64)
    lwa.getcolnp("TIME", time)
    np.testing.assert_array_equal(time, np.trunc(lwa.getcol("TIME")).astype(np.int64))
    assert (time > 5_000_000_000).all()
    flags = np.full((10, 4, 4), 7.0)
    lwa.getcolnp("FLAG", flags)
    np.testing.assert_array_equal(flags, lwa.getcol("FLAG").astype(np.float64))
    as_complex = np.zeros(10, np.complex64)
    lwa.getcolnp("TIME", as_complex)
    np.testing.assert_array_equal(as_complex, lwa.getcol("TIME").astype(np.complex64))


def test_tiled_bool_cells_into_numbers(tmp_path):
    t = tables.table(copy_corpus(tmp_path, "vla_tdem0003.ms"), readonly=True)
    flags = t.getcol("FLAG", 0, 50)
    buf = np.full(flags.shape, -1, np.int32)
    t.getcolnp("FLAG", buf, 0, 50)
    np.testing.assert_array_equal(buf, flags.astype(np.int32))


def test_negative_int_into_unsigned_64_bits(tmp_path):
    t = tables.table(copy_corpus(tmp_path, "lwasv_adp.ms/FEED"), readonly=True)
    assert (t.getcol("BEAM_ID") == -1).all()
    buf = np.zeros(4, np.uint64)
    t.getcolnp("BEAM_ID", buf)
    assert (buf == np.uint64(2**64 - 1)).all()


EMPTY_DESC = {
    "UC": {"valueType": "uchar"},
    "SH": {"valueType": "short"},
    "US": {"valueType": "ushort"},
    "UI": {"valueType": "uint"},
    "L": {"valueType": "int64"},
    "DC": {"valueType": "dcomplex"},
    "SHA": {"valueType": "short", "ndim": 1, "shape": [2]},
    "LA": {"valueType": "int64", "ndim": 1, "shape": [2]},
    "UCA": {"valueType": "uchar", "ndim": 1, "shape": [2]},
}


@pytest.mark.parametrize("column, per_row", [
    ("UC", 1), ("SH", 1), ("US", 1), ("UI", 1), ("L", 1), ("SHA", 2), ("LA", 2), ("UCA", 2)])
@pytest.mark.parametrize("dtype", ["float64", "int64", "int16", "uint8", "bool", "complex64"])
@pytest.mark.parametrize("readonly", [False, True])
def test_every_numeric_kind_is_written(tmp_path, column, per_row, dtype, readonly):
    # Rows never written hold zeros; every element is written over the sentinel.
    path = str(tmp_path / "kinds")
    tables.table(path, EMPTY_DESC, nrow=3).flush()
    t = tables.table(path, readonly=readonly)
    buf = np.full(3 * per_row, 1, dtype=dtype)
    t.getcolnp(column, buf)
    np.testing.assert_array_equal(buf, np.zeros(3 * per_row, dtype=dtype))


@pytest.mark.parametrize("item, column, dtype, kind", [
    ("lwasv_adp.ms", "DATA", "float64", "Complex"),
    ("lwasv_adp.ms", "DATA", "bool", "Complex"),
    ("lwasv_adp.ms/ANTENNA", "NAME", "float64", "String"),
    ("lwasv_adp.ms/FEED", "POLARIZATION_TYPE", "int32", "String"),
    ("vla_tdem0003.ms/SOURCE", "SOURCE_MODEL", "float64", "Record"),
])
def test_kinds_that_cannot_be_converted_are_refused(tmp_path, item, column, dtype, kind):
    t = tables.table(copy_corpus(tmp_path, item), readonly=True)
    buf = np.full(64, 3, dtype=dtype)
    message = f"getcolnp: cannot copy {kind} values into a {dtype} buffer"
    refused_unchanged(lambda b: t.getcolnp(column, b), buf, TypeError, message)


def test_complex_scalars_refused_by_a_real_buffer(tmp_path):
    path = str(tmp_path / "c")
    tables.table(path, {"DC": {"valueType": "dcomplex"}}, nrow=2).flush()
    t = tables.table(path, readonly=True)
    refused_unchanged(lambda b: t.getcolnp("DC", b), np.ones(2), TypeError,
                      "getcolnp: cannot copy DComplex values into a float64 buffer")
    buf = np.ones(2, np.complex128)
    t.getcolnp("DC", buf)
    np.testing.assert_array_equal(buf, np.zeros(2))


@pytest.mark.parametrize("nrow", [2**62, 2**63 - 1])
def test_row_counts_whose_element_count_overflows(tmp_path, nrow):
    path = copy_corpus(tmp_path, "lwasv_adp.ms")
    buf = np.full(30, -1.0)
    refused_unchanged(lambda b: tables.table(path, readonly=True).getcolnp("UVW", b, 0, nrow),
                      buf, RuntimeError, "")
    refused_unchanged(lambda b: tables.table(path).getcolnp("UVW", b, 0, nrow), buf, ValueError,
                      f"row range 0..{nrow} is outside the table (10 rows)")


# --- Narrowing, as NumPy's astype narrows -------------------------------------------

# Values of each column element type that overflow the narrower buffer types: large,
# negative, 2**33, -1 into unsigned, floating values beyond the integer ranges and
# beyond the float range, NaN and the infinities.
NARROWING_VALUES = {
    "uchar": np.array([0, 1, 127, 128, 200, 255, 16, 254], np.uint8),
    "short": np.array([0, -1, 32767, -32768, 300, -129, 255, 256], np.int16),
    "ushort": np.array([0, 1, 255, 256, 32768, 65535, 65280, 300], np.uint16),
    "int": np.array([0, -1, 2**31 - 1, -2**31, 70000, -40000, 65791, 300], np.int32),
    "uint": np.array([0, 1, 2**31, 2**32 - 1, 70000, 65791, 2**32 - 256, 300], np.uint32),
    "int64": np.array([2**33, 2**33 + 5, -1, 2**63 - 1, -2**63, -2**33 - 129, 2**40 + 300,
                       -70000], np.int64),
    "float": np.array([1.5, -2.7, 70000.9, -1.0, 3e9, np.nan, -np.inf, 255.9], np.float32),
    "double": np.array([-0.7, 2.0**33 + 0.5, -70000.9, 1e20, np.inf,
                        float(2**128 - 2**103 - 2**80), 1e300, -2.0**63], np.float64),
    "boolean": np.array([True, False, True, True, False, True, False, False]),
    "complex": np.array([1 + 2j, -3.5 - 1j, 70000.9 + 0.5j, 1e30 - 1e30j, -1j, 0, 2.5, -7j],
                        np.complex64),
    "dcomplex": np.array([1 + 2j, 1e300 - 1e300j, -2.5 + 0j, 2.0**33 + 1j, np.nan, 0, -1, 1j],
                         np.complex128),
}


def astype_oracle(values, dtype):
    """NumPy's astype of `values`, where it is defined. Floating values whose truncation
    lies outside an integer dtype (and NaN and the infinities) have no defined NumPy
    result; for them the rule the buffer fill documents stands: the value truncated
    toward zero, modulo 2**bits, and 0 for NaN and the infinities."""
    target = np.dtype(dtype)
    with np.errstate(all="ignore"):
        if values.dtype.kind != "f" or target.kind not in "iu":
            return values.astype(target)
        info = np.iinfo(target)
        out = []
        for v in values.astype(np.float64):
            if not math.isfinite(v):
                out.append(0)
                continue
            t = math.trunc(v)
            if info.min <= t <= info.max:
                out.append(np.array([v]).astype(target)[0])
                continue
            wrapped = t % 2**info.bits
            if target.kind == "i" and wrapped >= 2**(info.bits - 1):
                wrapped -= 2**info.bits
            out.append(wrapped)
        return np.array(out, dtype=target)


@pytest.fixture(scope="module")
def narrowing_table(tmp_path_factory):
    """One scalar and one array column (cells of two elements) per element type."""
    path = str(tmp_path_factory.mktemp("narrowing") / "t")
    desc = {}
    for vtype in NARROWING_VALUES:
        desc[vtype] = {"valueType": vtype}
        desc[vtype + "_a"] = {"valueType": vtype, "ndim": 1, "shape": [2]}
    t = tables.table(path, desc, nrow=8)
    for vtype, values in NARROWING_VALUES.items():
        t.putcol(vtype, values)
        t.putcol(vtype + "_a", np.stack([values, values[::-1]], axis=1))
    t.flush()
    return path


def assert_same(actual, expected):
    np.testing.assert_array_equal(actual, expected, strict=True)


@pytest.mark.parametrize("readonly", [True, False])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("vtype", list(NARROWING_VALUES))
def test_narrowing_keeps_the_low_order_bits(narrowing_table, vtype, dtype, readonly):
    t = tables.table(narrowing_table, readonly=readonly)
    values = NARROWING_VALUES[vtype]
    cells = np.stack([values, values[::-1]], axis=1)
    if values.dtype.kind == "c" and np.dtype(dtype).kind != "c":
        # NumPy would drop the imaginary part.
        message = f"into a {dtype} buffer"
        for column, shape in ((vtype, 8), (vtype + "_a", (8, 2))):
            refused_unchanged(lambda b: t.getcolnp(column, b), np.ones(shape, dtype),
                              TypeError, message)
        return
    scalars = np.zeros(8, dtype)
    t.getcolnp(vtype, scalars)
    assert_same(scalars, astype_oracle(values, dtype))
    arrays = np.zeros((8, 2), dtype)
    t.getcolnp(vtype + "_a", arrays)
    assert_same(arrays.ravel(), astype_oracle(cells.ravel(), dtype))
    whole = np.zeros((8, 2), dtype)
    t.getcolslicenp(vtype + "_a", whole, [0], [1])
    assert_same(whole, arrays)
    second = np.zeros(8, dtype)
    t.getcolslicenp(vtype + "_a", second, [1], [1])
    assert_same(second, astype_oracle(values[::-1].copy(), dtype))
