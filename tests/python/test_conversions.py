"""Python values to stored values and back, through table keywords.

Each value is written with putkeyword, flushed to table.dat, and read back
from a fresh read-only open of the directory.
"""

import re

import numpy as np
import pytest

import tessaryl

DESC = {"A": {"valueType": "int", "dataManagerType": "StandardStMan"}}


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "t"
    tessaryl.tables.table(str(p), DESC, nrow=3).flush()
    return p


def stored(path, value, name="k"):
    """`value` written as keyword `name`, flushed and read back from disk."""
    t = tessaryl.tables.table(str(path))
    t.putkeyword(name, value)
    t.flush()
    return tessaryl.tables.table(str(path), readonly=True).getkeyword(name)


def assert_same_array(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


class Indexable:
    def __index__(self):
        return 42


class Floatable:
    def __float__(self):
        return 2.5


class Printable:
    def __str__(self):
        return "printed"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ""),
        (True, True),
        (False, False),
        (7, 7),
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (2147483648, 2147483648),
        (-2147483649, -2147483649),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        (-0.0, -0.0),
        (2 + 3j, (2.0, 3.0)),
        ("text", "text"),
        ("ünïcødé ✓", "ünïcødé ✓"),
        ("", ""),
        (Indexable(), 42),
        (Floatable(), 2.5),
        (Printable(), "printed"),
        (np.int64(5), 5),
        (np.int16(-3), -3),
        (np.uint32(4000000000), 4000000000),
        (np.float32(1.5), 1.5),
        (np.float64(0.25), 0.25),
        (np.array(2.5), 2.5),
        (np.array(9, dtype=np.int32), 9),
    ],
    ids=repr,
)
def test_scalars_round_trip(path, value, expected):
    got = stored(path, value)
    assert got == expected
    assert type(got) is type(expected)


def test_complex_reads_back_as_a_pair_of_floats(path):
    got = stored(path, complex(-1.25, 1e-300))
    assert got == (-1.25, 1e-300)
    assert all(type(part) is float for part in got)


@pytest.mark.parametrize(
    "value, expected",
    [
        ([], np.array([], dtype=np.int32)),
        ((), np.array([], dtype=np.int32)),
        ([1, 2], np.array([1, 2], dtype=np.int32)),
        ((1, 2, 3), np.array([1, 2, 3], dtype=np.int32)),
        ([1, 2147483648], np.array([1, 2147483648], dtype=np.int64)),
        ([1.0, 2.5], np.array([1.0, 2.5])),
        ([True, False, True], np.array([True, False, True])),
        ([np.int64(1), np.int32(2)], np.array([1, 2], dtype=np.int32)),
    ],
    ids=repr,
)
def test_lists_become_one_dimensional_arrays(path, value, expected):
    assert_same_array(stored(path, value), expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (["a", "bc"], ["a", "bc"]),
        (["a", None], ["a", ""]),
        (("x",), ["x"]),
    ],
)
def test_lists_of_str_read_back_as_lists(path, value, expected):
    assert stored(path, value) == expected


@pytest.mark.parametrize(
    "value",
    [[1, 2.0], [True, 1], [[1, 2], [3, 4]], [1 + 1j], [{"a": 1}], [np.zeros(2)], ["a", 1]],
    ids=repr,
)
def test_mixed_lists_are_refused(path, value):
    t = tessaryl.tables.table(str(path))
    with pytest.raises(TypeError, match=re.escape("cannot convert mixed list to a keyword array")):
        t.putkeyword("k", value)
    assert t.getkeyword("k") is None


def test_list_subclass_and_tuple_subclass(path):
    class L(list):
        pass

    class T(tuple):
        pass

    assert_same_array(stored(path, L([4, 5])), np.array([4, 5], dtype=np.int32))
    assert_same_array(stored(path, T((4.5,))), np.array([4.5]))


def test_self_containing_list_is_refused(path):
    value = [1]
    value.append(value)
    t = tessaryl.tables.table(str(path))
    with pytest.raises(RecursionError):
        t.putkeyword("k", value)


@pytest.mark.parametrize(
    "array, expected_dtype",
    [
        (np.array([[1, -2, 3], [4, 5, 6]], dtype=np.int32), np.int32),
        (np.array([[1, -2], [3, 4]], dtype=np.int64), np.int32),
        (np.array([1, 2**32], dtype=np.int64), np.int64),
        (np.array([-(2**31) - 1, 0], dtype=np.int64), np.int64),
        (np.arange(24, dtype=np.float64).reshape(2, 3, 4) / 7, np.float64),
        (np.array([[0.1, 2.5]], dtype=np.float32), np.float64),
        (np.array([[True, False], [False, True]]), np.bool_),
        (np.zeros((0, 3), dtype=np.int32), np.int32),
        (np.zeros((2, 0), dtype=np.float64), np.float64),
    ],
    ids=lambda v: getattr(v, "dtype", v).__repr__(),
)
def test_numpy_arrays_keep_shape_and_values(path, array, expected_dtype):
    got = stored(path, array)
    assert_same_array(got, array.astype(expected_dtype))


def strided(a):
    big = np.zeros((a.shape[0] * 2, a.shape[1] * 3), dtype=a.dtype)
    big[::2, ::3] = a
    return big[::2, ::3]


@pytest.mark.parametrize(
    "make",
    [
        np.asfortranarray,
        lambda a: np.ascontiguousarray(a.T).T,
        lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
        strided,
    ],
    ids=["fortran", "transposed-view", "negative-strides", "strided"],
)
@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64, np.float32, np.bool_, object])
def test_memory_layout_does_not_change_logical_order(path, make, dtype):
    numbers = np.arange(6).reshape(2, 3)
    if dtype is np.bool_:
        logical = numbers % 2 == 0
    elif dtype is object:
        logical = numbers.astype(str).astype(object)
    else:
        logical = (numbers * 3 - 4).astype(dtype)
    view = make(logical)
    assert view.shape == logical.shape and not view.flags.c_contiguous
    np.testing.assert_array_equal(view, logical)
    got = stored(path, view)
    if dtype is object:
        assert got == {"shape": [2, 3], "array": ["0", "1", "2", "3", "4", "5"]}
    else:
        assert got.shape == (2, 3)
        np.testing.assert_array_equal(got, logical)


def test_negative_strides_and_transposes(path):
    base = np.arange(12, dtype=np.int32).reshape(3, 4)
    np.testing.assert_array_equal(stored(path, base[::-1]), base[::-1])
    np.testing.assert_array_equal(stored(path, base.T), base.T)
    assert stored(path, base.T).shape == (4, 3)
    np.testing.assert_array_equal(stored(path, base[:, ::-2]), base[:, ::-2])


@pytest.mark.parametrize(
    "array, expected",
    [
        (np.array(["a", 5, None], dtype=object), ["a", "", ""]),
        (np.array(["x", "y"], dtype=object), ["x", "y"]),
        (
            np.array([["a", "b", "c"], ["d", "e", "f"]], dtype=object),
            {"shape": [2, 3], "array": ["a", "b", "c", "d", "e", "f"]},
        ),
        (
            np.array([["a", "b", "c"], ["d", "e", "f"]], dtype=object).T,
            {"shape": [3, 2], "array": ["a", "d", "b", "e", "c", "f"]},
        ),
    ],
    ids=["mixed", "1-d", "2-d", "transposed"],
)
def test_object_arrays_become_string_arrays(path, array, expected):
    assert stored(path, array) == expected


@pytest.mark.parametrize(
    "array",
    [
        np.arange(3, dtype=np.int16),
        np.arange(3, dtype=np.uint8),
        np.arange(3, dtype=np.uint16),
        np.arange(3, dtype=np.uint32).reshape(3, 1),
        np.array([1 + 2j, 3 - 4j]),
        np.array([1 + 2j, 3 - 4j], dtype=np.complex64),
        np.arange(4, dtype=">i4").reshape(2, 2),
        np.arange(3, dtype=">f8"),
        np.array([7], dtype=np.int32),
        np.array([2.5], dtype=np.float32),
    ],
    ids=lambda a: f"{a.dtype.str}{list(a.shape)}",
)
def test_numpy_arrays_keep_their_kind_and_shape(path, array):
    got = stored(path, array)
    assert isinstance(got, np.ndarray) and got.shape == array.shape
    want = array.astype(array.dtype.newbyteorder("="))
    if want.dtype == np.float32:
        want = want.astype(np.float64)
    assert got.dtype == want.dtype and (got == want).all()


def test_fixed_width_text_arrays_are_string_arrays(path):
    assert stored(path, np.array(["ab", "c"])) == ["ab", "c"]


@pytest.mark.parametrize(
    "array", [np.arange(3, dtype=np.float16), np.arange(3, dtype=np.int8),
              np.array(["2020-01-01"], dtype="datetime64[D]")],
    ids=lambda a: str(a.dtype))
def test_numpy_arrays_without_a_kind_are_refused(path, array):
    t = tessaryl.tables.table(str(path))
    with pytest.raises(TypeError, match=re.escape(f"cannot store a NumPy array of dtype {array.dtype}")):
        t.putkeyword("k", array)


@pytest.mark.parametrize(
    "value, expected",
    [(np.bool_(True), True), (np.array(False), False), (np.complex64(1 + 2j), (1.0, 2.0)),
     (np.array(3 - 1j), (3.0, -1.0)), (np.int16(-3), -3), (np.float32(0.5), 0.5)],
    ids=repr)
def test_numpy_scalars_keep_their_kind(path, value, expected):
    got = stored(path, value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"shape": [2], "array": ["a", "b"]}, ["a", "b"]),
        ({"shape": [2, 3], "array": list("abcdef")}, {"shape": [2, 3], "array": list("abcdef")}),
        ({"shape": (1, 1, 2), "array": ["p", "q"]}, {"shape": [1, 1, 2], "array": ["p", "q"]}),
        ({"array": ["a", "b"], "shape": [2], "extra": 1}, ["a", "b"]),
        ({"shape": [], "array": []}, []),
        # Shape and strings are kept as given, even when they disagree.
        ({"shape": [2, 2], "array": ["a"]}, {"shape": [2, 2], "array": ["a"]}),
    ],
    ids=repr,
)
def test_string_array_dicts(path, value, expected):
    assert stored(path, value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (
            {"shape": [2], "array": [1, 2]},
            {"shape": np.array([2], dtype=np.int32), "array": np.array([1, 2], dtype=np.int32)},
        ),
        ({"shape": "ab", "array": ["x"]}, {"shape": "ab", "array": ["x"]}),
        ({"shape": [2], "array": ("a", "b")}, {"shape": np.array([2], np.int32), "array": ["a", "b"]}),
        ({"shape": [-1], "array": ["a"]}, {"shape": np.array([-1], np.int32), "array": ["a"]}),
        ({"shape": [2], "array": ["a", 1]}, None),
    ],
    ids=["int-array", "str-shape", "tuple-array", "negative-shape", "mixed-array"],
)
def test_dicts_that_are_no_string_array_become_records(path, value, expected):
    if expected is None:
        # The string-array reading fails and the dict is taken as a record,
        # whose mixed list is refused.
        t = tessaryl.tables.table(str(path))
        with pytest.raises(TypeError, match="cannot convert mixed list to a keyword array"):
            t.putkeyword("k", value)
        return
    got = stored(path, value)
    assert list(got) == list(expected)
    for key, item in expected.items():
        if isinstance(item, np.ndarray):
            assert_same_array(got[key], item)
        else:
            assert got[key] == item


def test_nested_records_keep_field_order_and_kinds(path):
    value = {
        "z": 1,
        "a": {"b": {"c": [1.5, 2.5]}, "s": "text"},
        "m": {"shape": [1, 2], "array": ["u", "v"]},
        "empty": {},
        "c": 1 - 1j,
    }
    got = stored(path, value)
    assert list(got) == ["z", "a", "m", "empty", "c"]
    assert list(got["a"]) == ["b", "s"]
    assert_same_array(got["a"]["b"]["c"], np.array([1.5, 2.5]))
    assert got["a"]["s"] == "text"
    assert got["m"] == {"shape": [1, 2], "array": ["u", "v"]}
    assert got["empty"] == {}
    assert got["c"] == (1.0, -1.0)


def test_dict_subclass_is_a_record(path):
    class D(dict):
        pass

    assert stored(path, D(x=1)) == {"x": 1}


@pytest.mark.parametrize("value", [{1: "a"}, {"ok": 1, (1, 2): 2}, {"a": {None: 1}}], ids=repr)
def test_record_keys_must_be_str(path, value):
    t = tessaryl.tables.table(str(path))
    with pytest.raises(TypeError, match=re.escape("keyword names must be strings")):
        t.putkeyword("k", value)
    assert t.getkeyword("k") is None


def test_str_that_is_not_utf8_is_refused(path):
    t = tessaryl.tables.table(str(path))
    with pytest.raises(UnicodeEncodeError):
        t.putkeyword("k", "\udc80")


def test_integers_beyond_64_bits_are_never_truncated(path):
    # Beyond the signed 64-bit range an integer is kept as a float, and one
    # too large even for a float as its decimal text.
    assert stored(path, 2**64 + 1) == float(2**64)
    assert stored(path, -(2**63) - 1) == float(-(2**63))
    assert stored(path, 10**400) == str(10**400)


def assert_same_value(got, expected):
    if isinstance(expected, np.ndarray):
        assert_same_array(got, expected)
    elif isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            assert_same_value(got[key], expected[key])
    else:
        assert got == expected
        assert type(got) is type(expected)


def test_values_read_back_can_be_written_again(path):
    values = {
        "b": True,
        "i": -5,
        "i64": 2**40,
        "d": 0.1,
        "s": "α",
        "arr": np.arange(6, dtype=np.int64).reshape(3, 2) * 2**33,
        "strs": {"shape": [2, 1], "array": ["p", "q"]},
        "rec": {"x": [True, False], "y": {"z": 1.5}},
    }
    t = tessaryl.tables.table(str(path))
    t.putkeywords(values)
    t.flush()
    first = tessaryl.tables.table(str(path), readonly=True).getkeywords()
    assert first["arr"].dtype == np.int64
    t.putkeywords(first)
    t.flush()
    second = tessaryl.tables.table(str(path), readonly=True).getkeywords()
    assert list(second) == list(values)
    assert_same_value(second, first)
