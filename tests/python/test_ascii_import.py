import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables


def reopened(path):
    """Every column of the table at `path`, read in another process, with
    its value type."""
    code = (
        "import json, sys\nfrom tessaryl import tables\n"
        "t = tables.table(sys.argv[1], readonly=True)\n"
        "def enc(v):\n"
        "    if isinstance(v, complex): return ['c', repr(v.real), repr(v.imag)]\n"
        "    if isinstance(v, float): return ['f', repr(v)]\n"
        "    return v\n"
        "out = {c: [t.getcoldesc(c)['valueType'], t.getcoldesc(c)['dataManagerType'],\n"
        "           [enc(v) for v in (t.getcol(c) if isinstance(t.getcol(c), list)\n"
        "                              else t.getcol(c).tolist())]]\n"
        "       for c in t.colnames()}\n"
        "print(json.dumps({'nrows': t.nrows(), 'cols': out}))\n")
    out = subprocess.run([sys.executable, "-c", code, str(path)], check=True,
                         capture_output=True, text=True)
    got = json.loads(out.stdout)

    def dec(v):
        if isinstance(v, list) and v and v[0] == "c":
            return complex(float(v[1]), float(v[2]))
        if isinstance(v, list) and v and v[0] == "f":
            return float(v[1])
        return v
    return got["nrows"], {c: (vt, dm, [dec(v) for v in vals])
                          for c, (vt, dm, vals) in got["cols"].items()}


def write(tmp_path, text, name="in.txt"):
    p = tmp_path / name
    p.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(p)


def test_three_columns_two_rows(tmp_path):
    path = str(tmp_path / "t")
    t = tables.tablefromascii(path, write(tmp_path, "A B C\nD I S\n1.5 2 x\n-3 4 yz\n"))
    assert t.iswritable() and t.nrows() == 2
    t.close()
    nrows, cols = reopened(path)
    assert nrows == 2
    assert cols == {"A": ("double", "StandardStMan", [1.5, -3.0]),
                    "B": ("int", "StandardStMan", [2, 4]),
                    "C": ("string", "StandardStMan", ["x", "yz"])}


def test_blank_lines_crlf_and_type_token_rest(tmp_path):
    text = "\n   \r\nA  B\tZ\r\n\n Double I8 X\r\n \n1 2 3 4\r\n\n5 6 7 -8\n  \n"
    path = tmp_path / "t"
    tables.tablefromascii(str(path), write(tmp_path, text)).close()
    nrows, cols = reopened(path)
    assert nrows == 2
    assert cols["A"][2] == [1.0, 5.0]
    assert cols["B"][2] == [2, 6]
    assert cols["Z"] == ("dcomplex", "StandardStMan", [3 + 4j, 7 - 8j])


def test_float_column_and_special_values(tmp_path):
    path = tmp_path / "t"
    tables.tablefromascii(path, write(tmp_path, "R D\nR D\n0.1 1e3\n-2 inf\n3 NaN\n")).close()
    _, cols = reopened(path)
    assert cols["R"][0] == "float"
    assert cols["R"][2] == [float(np.float32(0.1)), -2.0, 3.0]
    assert cols["D"][2][:2] == [1000.0, math.inf] and math.isnan(cols["D"][2][2])


def test_header_and_type_line_only(tmp_path):
    path = tmp_path / "t"
    tables.tablefromascii(path, write(tmp_path, "A S\nD S\n")).close()
    assert reopened(path) == (0, {"A": ("double", "StandardStMan", []),
                                  "S": ("string", "StandardStMan", [])})


BAD = [
    ("", "empty ascii table"),
    ("  \n\t\n", "empty ascii table"),
    ("A B\n", "missing type line"),
    ("A B\nD\n", "header/type column count mismatch"),
    ("A\nd\n", "unknown ascii type d"),
    ("A\nQuad\n", "unknown ascii type Quad"),
    ("A B A\nD I D\n1 2 3\n", "column A is named twice in the header"),
    ("A\nD\nabc\n", 'line 3, column A: cannot read "abc" as double'),
    ("A\nI\n\n1.5\n", 'line 4, column A: cannot read "1.5" as int'),
    ("A\nI\n3000000000\n", 'line 3, column A: cannot read "3000000000" as int'),
    ("A B\nI X\n1 2 3\n4 5\n", "line 4: 2 values, expected 3"),
    ("A\nD\n1 2\n", "line 3: 2 values, expected 1"),
    ("A\nS\n\xff\n".encode("latin-1"), "cannot read {src}: stream did not contain valid UTF-8"),
]


@pytest.mark.parametrize("text,message", BAD)
def test_bad_files_raise_and_leave_nothing(tmp_path, text, message):
    src = write(tmp_path, text)
    path = tmp_path / "t"
    with pytest.raises(ValueError) as e:
        tables.tablefromascii(str(path), src)
    assert str(e.value) == message.format(src=src)
    assert sorted(os.listdir(tmp_path)) == ["in.txt"]


def test_unreadable_file_and_paths(tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(ValueError, match=f"^cannot read {missing}: No such file or directory$"):
        tables.tablefromascii(str(tmp_path / "t"), missing)
    with pytest.raises(ValueError, match="^cannot read "):
        tables.tablefromascii(str(tmp_path / "t"), str(tmp_path))
    with pytest.raises(TypeError, match="^expected a str or os.PathLike$"):
        tables.tablefromascii(1, missing)
    with pytest.raises(TypeError, match="ack"):
        tables.tablefromascii(str(tmp_path / "t"), missing, ack=None)
    assert os.listdir(tmp_path) == []


def test_unwritable_or_occupied_destination(tmp_path):
    src = write(tmp_path, "A\nD\n1\n")
    with pytest.raises(RuntimeError):
        tables.tablefromascii("/proc/tessaryl-import", src)
    assert not os.path.exists("/proc/tessaryl-import")
    (tmp_path / "t").mkdir()
    (tmp_path / "t" / "keep").write_text("x")
    with pytest.raises(RuntimeError, match="already exists"):
        tables.tablefromascii(str(tmp_path / "t"), src)
    assert os.listdir(tmp_path / "t") == ["keep"]


def test_an_empty_directory_is_created_into(tmp_path):
    src = write(tmp_path, "A B\nD I\n1.5 2\n")
    (tmp_path / "t").mkdir()
    t = tables.tablefromascii(str(tmp_path / "t"), src)
    assert t.getcol("A").tolist() == [1.5] and t.getcol("B").tolist() == [2]
    assert sorted(os.listdir(tmp_path)) == ["in.txt", "t"]


# valueType, values written, what tablefromascii reads back (type, values).
ROUND_TRIP = [
    ("double", [1.0, -2.5e-300, 1e300], "double", None),
    ("float", [0.1, -1e-7, 3e38], "float", None),
    ("int", [-3, 2147483647], "int", None),
    ("int64", [-(2**31), 7], "int", None),
    ("uchar", [0, 255], "int", None),
    ("ushort", [65535, 1], "int", None),
    ("dcomplex", [1 + 2j, -0.5 - 1e20j], "dcomplex", None),
    ("complex", [0.1 + 0j, 3 - 4j], "dcomplex", None),
    ("string", ["a", "Zz-9"], "string", None),
]


@pytest.mark.parametrize("vt,values,back,_", ROUND_TRIP, ids=[r[0] for r in ROUND_TRIP])
def test_round_trip_through_toascii(tmp_path, vt, values, back, _):
    path = str(tmp_path / "src")
    t = tables.table(path, {"C": {"valueType": vt}, "N": {"valueType": "int"}}, nrow=len(values))
    t.putcol("C", values)
    t.putcol("N", list(range(len(values))))
    t.flush()
    expected = t.getcol("C")
    expected = expected if isinstance(expected, list) else expected.tolist()
    t.toascii(str(tmp_path / "t.txt"))
    tables.tablefromascii(str(tmp_path / "back"), str(tmp_path / "t.txt")).close()
    nrows, cols = reopened(tmp_path / "back")
    assert nrows == len(values)
    assert cols["C"][0] == back
    if vt == "complex":
        # Written in the shortest digits of single precision, read as double.
        assert np.array_equal(np.array(cols["C"][2], dtype=np.complex64), expected)
    else:
        assert cols["C"][2] == expected
    assert cols["N"][2] == list(range(len(values)))


# Types the text format has no letter for: toascii writes them as S tokens,
# which come back as those strings.
@pytest.mark.parametrize("vt,values,tokens", [
    ("boolean", [False, True], ["0", "1"]),
    ("short", [5, -2], ["Short(5)", "Short(-2)"]),
    ("uint", [7, 0], ["UInt(7)", "UInt(0)"]),
])
def test_types_without_a_letter_come_back_as_their_text(tmp_path, vt, values, tokens):
    t = tables.table(str(tmp_path / "src"), {"C": {"valueType": vt}}, nrow=2)
    t.putcol("C", values)
    t.flush()
    t.toascii(str(tmp_path / "t.txt"))
    tables.tablefromascii(str(tmp_path / "back"), str(tmp_path / "t.txt")).close()
    assert reopened(tmp_path / "back")[1]["C"] == ("string", "StandardStMan", tokens)


def test_array_columns_written_by_toascii_are_refused_whole(tmp_path):
    # An array cell's text holds blanks: its row has more tokens than the
    # type line allows, so nothing is created.
    t = tables.table(str(tmp_path / "src"),
                     {"A": {"valueType": "double", "shape": [2], "ndim": 1}}, nrow=2)
    t.putcol("A", np.arange(4.0).reshape(2, 2))
    t.flush()
    t.toascii(str(tmp_path / "t.txt"))
    with pytest.raises(ValueError, match=r"^line 3: \d+ values, expected 1$"):
        tables.tablefromascii(str(tmp_path / "back"), str(tmp_path / "t.txt"))
    assert not os.path.exists(tmp_path / "back")


def test_shape_like_rest_of_a_type_token_is_ignored(tmp_path):
    # Only the letter counts: what follows it (here an absurd shape) is not
    # read, so nothing is sized from it.
    text = "A B\nD4294967296,4294967296,4294967296 I-1\n1.5 2\n"
    tables.tablefromascii(str(tmp_path / "t"), write(tmp_path, text)).close()
    assert reopened(tmp_path / "t") == (1, {"A": ("double", "StandardStMan", [1.5]),
                                            "B": ("int", "StandardStMan", [2])})


def _exported_and_read_back(tmp_path, desc, fill, nrow):
    t = tables.table(str(tmp_path / "src"), desc, nrow=nrow)
    fill(t)
    t.flush()
    t.toascii(str(tmp_path / "t.txt"))
    t.close()
    return str(tmp_path / "back"), str(tmp_path / "t.txt")


def _same_bits(a, b):
    """Equal types and bits; a NaN (written NaN, whatever its sign or
    payload) matches any NaN."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    if a.dtype.kind == "c":
        a, b = a.view(a.real.dtype), b.view(b.real.dtype)
    if a.dtype.kind == "f":
        assert np.array_equal(np.isnan(a), np.isnan(b))
        a, b = a[~np.isnan(a)], b[~np.isnan(b)]
    assert a.tobytes() == b.tobytes()


def _complex(re, im, dtype):
    out = np.empty(len(re), dtype)
    out.real, out.imag = re, im
    return out


# Every scalar type through toascii and back. Each case gives the source
# values (a NumPy array of the column's type), the type tablefromascii gives
# the column and the NumPy oracle for the values read back. The text format
# has the letters D, R, I, X and S only, so some types come back as the
# nearest one: UChar, UShort and Int64 (within 32 bits) as int, Complex as
# dcomplex, and Bool, Short and UInt as text (toascii writes them under S:
# 0/1 and their diagnostic form).
_F32 = np.array([0.1, 1 / 3, -0.0, 1e-45, 1.1754944e-38, 3.4028235e38, -1e-7, np.nan,
                 np.inf, -np.inf], np.float32)
_F64 = np.array([0.1 + 0.2, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                 1e-7, 123456.789, np.nan, np.inf, -np.inf])
EVERY_SCALAR = [
    ("double", _F64, "double", lambda src: src),
    ("float", _F32, "float", lambda src: src),
    ("int", np.array([-2**31, -1, 0, 2**31 - 1], np.int32), "int", lambda src: src),
    ("int64", np.array([-2**31, 0, 2**31 - 1], np.int64), "int", lambda src: src.astype(np.int32)),
    ("uchar", np.array([0, 7, 255], np.uint8), "int", lambda src: src.astype(np.int32)),
    ("ushort", np.array([0, 7, 65535], np.uint16), "int", lambda src: src.astype(np.int32)),
    ("dcomplex", _complex(_F64, _F64[::-1], np.complex128), "dcomplex", lambda src: src),
    # Complex parts are written as the shortest single-precision text, read
    # as double: narrowed back to single precision they are the source bits.
    ("complex", _complex(_F32, _F32[::-1], np.complex64), "dcomplex",
     lambda src: src),
    ("string", np.array(["a", "Zz-9", "\u00e9t\u00e9", "0", "Short(5)"]), "string",
     lambda src: src),
    ("boolean", np.array([False, True, True]), "string",
     lambda src: src.astype(np.uint8).astype(str)),
    ("short", np.array([-2**15, 5, 2**15 - 1], np.int16), "string",
     lambda src: np.array([f"Short({v})" for v in src])),
    ("uint", np.array([0, 7, 2**32 - 1], np.uint32), "string",
     lambda src: np.array([f"UInt({v})" for v in src])),
]


@pytest.mark.parametrize("vt,src,back,oracle", EVERY_SCALAR, ids=[c[0] for c in EVERY_SCALAR])
def test_round_trip_of_every_scalar_type(tmp_path, vt, src, back, oracle):
    def fill(t):
        t.putcol("C", src)
        t.putcol("N", np.arange(len(src), dtype=np.int32))
    path, text = _exported_and_read_back(
        tmp_path, {"C": {"valueType": vt}, "N": {"valueType": "int"}}, fill, len(src))
    tables.tablefromascii(path, text).close()
    t = tables.table(path, readonly=True)
    assert t.nrows() == len(src)
    assert t.getcoldesc("C")["valueType"] == back
    got = t.getcol("C")
    expected = oracle(src)
    if back == "string":
        assert got == expected.tolist()
    elif vt == "complex":
        _same_bits(got.astype(np.complex64), expected)
    else:
        _same_bits(got, expected)
    _same_bits(t.getcol("N"), np.arange(len(src), dtype=np.int32))


@pytest.mark.parametrize("dtype,vt", [(np.float32, "float"), (np.float64, "double")])
def test_round_trip_of_random_bit_patterns(tmp_path, dtype, vt):
    # Any finite value, normal or not, comes back with its bits.
    rng = np.random.default_rng(7)
    utype = np.uint32 if dtype == np.float32 else np.uint64
    bits = rng.integers(0, np.iinfo(utype).max, 20000, dtype=utype, endpoint=True)
    src = bits.view(dtype)
    src = src[np.isfinite(src)]
    path, text = _exported_and_read_back(
        tmp_path, {"C": {"valueType": vt}}, lambda t: t.putcol("C", src), len(src))
    tables.tablefromascii(path, text).close()
    _same_bits(tables.table(path, readonly=True).getcol("C"), src)


# What the text format cannot carry: toascii writes array cells in their
# diagnostic form, which holds blanks, and text raw; an Int64 beyond 32 bits
# has no letter. The import refuses such a file whole and creates nothing.
_ARRAY_TYPES = ["boolean", "uchar", "short", "ushort", "int", "uint", "int64", "float",
                "double", "complex", "dcomplex", "string"]


_NUMPY = {"boolean": bool, "uchar": np.uint8, "short": np.int16, "ushort": np.uint16,
          "int": np.int32, "uint": np.uint32, "int64": np.int64, "float": np.float32,
          "double": np.float64, "complex": np.complex64, "dcomplex": np.complex128}


def _cells(vt, src):
    return src.astype(str).tolist() if vt == "string" else src.astype(_NUMPY[vt])


def _fixed(vt):
    values = _cells(vt, np.arange(6).reshape(3, 2))
    return {"C": {"valueType": vt, "ndim": 1, "shape": [2]}}, lambda t: t.putcol("C", values)


def _variable(vt):
    def fill(t):
        for r, n in enumerate([1, 3]):
            t.putcell("C", r, _cells(vt, np.arange(n)))
    return {"C": {"valueType": vt, "ndim": 1}}, fill


NOT_CARRIED = (
    [("fixed-" + vt, *_fixed(vt), r"^line 3: \d+ values, expected 1$") for vt in _ARRAY_TYPES]
    + [("variable-" + vt, *_variable(vt), r"^line 3: \d+ values, expected 1$")
       for vt in _ARRAY_TYPES]
    + [("undefined-cells", {"C": {"valueType": "double", "ndim": -1}}, lambda t: None,
        r"^line 3: \d+ values, expected 1$"),
       ("int64-beyond-32-bits", {"C": {"valueType": "int64"}},
        lambda t: t.putcol("C", [1, 2**31, 3]),
        r'^line 4, column C: cannot read "2147483648" as int$'),
       ("string-with-blank", {"C": {"valueType": "string"}},
        lambda t: t.putcol("C", ["a", "b c", "d"]), r"^line 4: 2 values, expected 1$"),
       ("empty-string", {"C": {"valueType": "string"}, "D": {"valueType": "double"}},
        lambda t: t.putcol("C", ["a", "b", ""]), r"^line 5: 1 values, expected 2$")])


@pytest.mark.parametrize("name,desc,fill,message", NOT_CARRIED, ids=[c[0] for c in NOT_CARRIED])
def test_what_the_text_cannot_carry_is_refused_whole(tmp_path, name, desc, fill, message):
    path, text = _exported_and_read_back(tmp_path, desc, fill, 3 if name != "undefined-cells" else 2)
    with pytest.raises(ValueError, match=message):
        tables.tablefromascii(path, text)
    assert sorted(os.listdir(tmp_path)) == ["src", "t.txt"]
