import os
import pathlib
import re

import numpy as np
import pytest

from tessaryl import tables
from corpus import CORPUS, needs_corpus


# column, valueType, the two values written, their tokens, the type letter.
COLUMNS = [
    ("D", "double", [1.0, 2.5], ["1", "2.5"], "D"),
    ("F", "float", [0.1, -1e-7], ["0.1", "-0.0000001"], "R"),
    ("I", "int", [-3, 2147483647], ["-3", "2147483647"], "I"),
    ("L", "int64", [-(2**40), 7], ["-1099511627776", "7"], "I"),
    ("U", "uchar", [0, 255], ["0", "255"], "I"),
    ("US", "ushort", [65535, 1], ["65535", "1"], "I"),
    ("S", "short", [5, -2], ["Short(5)", "Short(-2)"], "S"),
    ("UI", "uint", [7, 0], ["UInt(7)", "UInt(0)"], "S"),
    ("B", "boolean", [False, True], ["0", "1"], "S"),
    ("X", "dcomplex", [1 + 2j, -0.5 - 1e20j], ["1 2", "-0.5 -100000000000000000000"], "X"),
    ("C", "complex", [0.1 + 0j, 3 - 4j], ["0.1 0", "3 -4"], "X"),
    ("T", "string", ["a b", ""], ["a b", ""], "S"),
]


@pytest.fixture
def filled(tmp_path):
    path = str(tmp_path / "t.tab")
    t = tables.table(path, {c: {"valueType": vt} for c, vt, *_ in COLUMNS}, nrow=2)
    for c, _, vals, *_ in COLUMNS:
        t.putcol(c, vals)
    t.flush()
    return path


def text_of(path):
    return pathlib.Path(path).read_bytes().decode()


@pytest.mark.parametrize("readonly", [True, False])
def test_whole_table(filled, tmp_path, readonly):
    out = tmp_path / "out.txt"
    assert tables.table(filled, readonly=readonly).toascii(str(out)) is None
    names = " ".join(c for c, *_ in COLUMNS)
    letters = " ".join(letter for *_, letter in COLUMNS)
    rows = [" ".join(tokens[r] for *_, tokens, _ in COLUMNS) for r in range(2)]
    assert text_of(out) == "\n".join([names, letters, *rows]) + "\n"


@pytest.mark.parametrize(
    "value, token",
    [
        (1e-7, "0.0000001"),
        (1e22, "10000000000000000000000"),
        (-0.0, "-0"),
        (123456.789, "123456.789"),
        (0.1 + 0.2, "0.30000000000000004"),
        (5e-324, "0." + "0" * 323 + "5"),
        (1e300, "1" + "0" * 300),
        (float("nan"), "NaN"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
    ],
)
def test_double_tokens(tmp_path, value, token):
    path = str(tmp_path / "t.tab")
    t = tables.table(path, {"D": {"valueType": "double"}}, nrow=1)
    t.putcol("D", [value])
    t.toascii(tmp_path / "out.txt")
    assert text_of(tmp_path / "out.txt") == f"D\nD\n{token}\n"


def test_float_tokens_are_shortest_for_32_bits(tmp_path):
    path = str(tmp_path / "t.tab")
    t = tables.table(path, {"F": {"valueType": "float"}}, nrow=3)
    t.putcol("F", np.array([1 / 3, 16777216.0, 3.4e38], np.float32))
    t.toascii(str(tmp_path / "out.txt"))
    expected = "F\nR\n0.33333334\n16777216\n340000000000000000000000000000000000000\n"
    assert text_of(tmp_path / "out.txt") == expected


def test_chosen_columns_in_their_order_and_repeated(filled, tmp_path):
    out = str(tmp_path / "out.txt")
    tables.table(filled).toascii(out, ["X", "D", "X"])
    assert text_of(out) == "X D X\nX D X\n1 2 1 1 2\n-0.5 -100000000000000000000 2.5 -0.5 -100000000000000000000\n"


def test_no_columns(filled, tmp_path):
    out = str(tmp_path / "out.txt")
    tables.table(filled).toascii(out, [])
    assert text_of(out) == "\n\n\n\n"


def test_no_rows(tmp_path):
    path = str(tmp_path / "t.tab")
    t = tables.table(path, {"D": {"valueType": "double"}, "I": {"valueType": "int"}}, nrow=0)
    t.toascii(str(tmp_path / "out.txt"))
    assert text_of(tmp_path / "out.txt") == "D I\nS S\n"


def test_array_and_unflushed_cells(tmp_path):
    path = str(tmp_path / "t.tab")
    desc = {"A": {"valueType": "int", "ndim": 1, "shape": [2]}, "D": {"valueType": "double"}}
    t = tables.table(path, desc, nrow=1)
    t.putcol("A", np.array([[1, 2]], np.int32))
    t.putcol("D", [0.5])
    out = str(tmp_path / "out.txt")
    t.toascii(out)
    lines = text_of(out).split("\n")
    assert lines[:2] == ["A D", "S D"]
    assert lines[2].startswith("Array(ArrayValue {") and lines[2].endswith(" 0.5")
    assert lines[3:] == [""]


def test_existing_file_is_replaced(filled, tmp_path):
    out = tmp_path / "out.txt"
    out.write_text("x" * 1000)
    tables.table(filled).toascii(str(out), ["B"])
    assert text_of(out) == "B\nS\n0\n1\n"


@needs_corpus
def test_corpus_subtable(tmp_path):
    t = tables.table(os.path.join(CORPUS, "vla_tdem0003.ms", "ANTENNA"), readonly=True)
    out = str(tmp_path / "out.txt")
    t.toascii(out, ["NAME", "DISH_DIAMETER", "FLAG_ROW"])
    lines = text_of(out).split("\n")
    assert lines[:3] == ["NAME DISH_DIAMETER FLAG_ROW", "S D S", "1 25 0"]
    assert len(lines) == t.nrows() + 3


def test_bad_filename(filled):
    with pytest.raises(TypeError, match=re.escape("expected a str or os.PathLike")):
        tables.table(filled).toascii(3)


@pytest.mark.parametrize("names", ["D", 5, ["D", 5]])
def test_bad_columnnames(filled, tmp_path, names):
    with pytest.raises(TypeError):
        tables.table(filled).toascii(str(tmp_path / "out.txt"), names)
    assert not (tmp_path / "out.txt").exists()


def test_missing_column(filled, tmp_path):
    with pytest.raises(KeyError, match=re.escape("no such column: NOPE")):
        tables.table(filled).toascii(str(tmp_path / "out.txt"), ["D", "NOPE"])
    assert not (tmp_path / "out.txt").exists()


def test_unwritable_path(filled, tmp_path):
    target = str(tmp_path / "missing" / "out.txt")
    msg = f"cannot write {target}: No such file or directory (os error 2)"
    with pytest.raises(ValueError, match=re.escape(msg)):
        tables.table(filled).toascii(target)
    assert not (tmp_path / "missing").exists()
