import os
import pathlib
import re

import numpy as np
import pytest

import tessaryl
from corpus import copy_corpus
from table_dat_bytes import array_column_heads


SCALAR_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen",
               "comment", "keywords"]
ARRAY_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen",
              "comment", "ndim", "shape", "_c_order", "keywords"]
TABLE_TAIL = ["_keywords_", "_private_keywords_", "_define_hypercolumn_"]


def make(path, desc, nrow=3):
    return tessaryl.tables.table(str(path), desc, nrow=nrow)


def assert_same(a, b, where="value"):
    """Deep equality that also compares NumPy arrays, their dtypes and dict key order."""
    if isinstance(a, dict):
        assert isinstance(b, dict), where
        assert list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}[{k!r}]")
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype, where
        np.testing.assert_array_equal(a, b, err_msg=where)
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    else:
        assert type(a) is type(b) and a == b, where


def keyword_names(desc):
    """The table dict with every keyword record replaced by its list of names."""
    out = {}
    for name, value in desc.items():
        if name in ("_keywords_", "_private_keywords_"):
            out[name] = list(value)
        elif name == "_define_hypercolumn_":
            out[name] = value
        else:
            out[name] = {k: list(v) if k == "keywords" else v for k, v in value.items()}
    return out


MIXED = {
    "A": {"valueType": "int", "dataManagerType": "StandardStMan", "comment": "an int",
          "keywords": {"unit": "Jy", "scale": 2.5}},
    "S": {"valueType": "string", "dataManagerType": "StandardStMan",
          "dataManagerGroup": "strings", "maxlen": 16},
    "I": {"valueType": "double", "dataManagerType": "IncrementalStMan",
          "dataManagerGroup": "ism"},
    "D": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 2,
          "shape": [2, 4], "option": 5},
    "V": {"valueType": "float", "dataManagerType": "StandardStMan", "ndim": 1},
    "T": {"valueType": "complex", "dataManagerType": "TiledShapeStMan",
          "dataManagerGroup": "TiledData", "ndim": 2, "shape": [3, 2]},
    "_keywords_": {"version": 3, "note": "made by a test"},
    "_private_keywords_": {"p": True},
}
COLUMNS = ["A", "S", "I", "D", "V", "T"]


@pytest.fixture
def mixed(tmp_path):
    return make(tmp_path / "mixed", MIXED)


def test_scalar_column_dict(mixed):
    d = mixed.getcoldesc("A")
    assert list(d) == SCALAR_KEYS
    assert d["valueType"] == "int"
    assert d["dataManagerType"] == "StandardStMan"
    assert d["option"] == 0 and d["maxlen"] == 0
    assert d["comment"] == "an int"
    assert d["keywords"] == {"unit": "Jy", "scale": 2.5}


def test_record_column_dict(tmp_path):
    t = make(tmp_path / "t", {"R": {"valueType": "record"}})
    d = t.getcoldesc("R")
    assert list(d) == SCALAR_KEYS and d["valueType"] == "record"


def test_manager_group_and_maxlen_are_kept(mixed):
    d = mixed.getcoldesc("S")
    assert list(d) == SCALAR_KEYS
    assert (d["valueType"], d["dataManagerType"], d["dataManagerGroup"], d["maxlen"]) == (
        "string", "StandardStMan", "strings", 16)
    d = mixed.getcoldesc("I")
    assert (d["valueType"], d["dataManagerType"], d["dataManagerGroup"]) == (
        "double", "IncrementalStMan", "ism")


def test_fixed_shape_is_given_slowest_axis_first(mixed):
    d = mixed.getcoldesc("D")
    assert list(d) == ARRAY_KEYS
    assert d["ndim"] == 2 and d["shape"] == [2, 4] and d["_c_order"] is True
    assert d["option"] == 5
    assert mixed.getcoldesc("T")["shape"] == [3, 2]


def test_array_column_without_shape_has_no_shape_key(mixed):
    d = mixed.getcoldesc("V")
    assert list(d) == [k for k in ARRAY_KEYS if k != "shape"]
    assert d["ndim"] == 1 and d["_c_order"] is True


def test_shape_with_no_axes_gives_no_shape_key(tmp_path):
    t = make(tmp_path / "t", {"E": {"valueType": "int", "ndim": 0, "shape": []}})
    assert "shape" not in t.getcoldesc("E")


@pytest.mark.parametrize("value_type, shown", [
    ("boolean", "boolean"), ("bool", "boolean"), ("uchar", "uchar"), ("byte", "uchar"),
    ("short", "short"), ("ushort", "ushort"), ("int", "int"), ("uint", "uint"),
    ("int64", "int64"), ("float", "float"), ("double", "double"), ("complex", "complex"),
    ("fcomplex", "complex"), ("dcomplex", "dcomplex"), ("string", "string"),
])
@pytest.mark.parametrize("array", [False, True])
def test_value_type_names(tmp_path, value_type, shown, array):
    col = {"valueType": value_type, "dataManagerType": "StandardStMan"}
    if array:
        col.update(ndim=1, shape=[2])
    t = make(tmp_path / "t", {"C": col}, nrow=1)
    assert t.getcoldesc("C")["valueType"] == shown


def test_table_dict_order_and_tail(mixed):
    d = mixed._getdesc()
    assert list(d) == COLUMNS + TABLE_TAIL
    for name in COLUMNS:
        assert_same(d[name], mixed.getcoldesc(name), name)
    assert d["_keywords_"] == {"version": 3, "note": "made by a test"}
    assert d["_private_keywords_"] == {"p": True}
    assert d["_define_hypercolumn_"] == {}


@pytest.mark.parametrize("actual", [False, True, np.bool_(False)])
def test_actual_does_not_change_the_result(mixed, actual):
    assert_same(mixed._getdesc(actual), mixed._getdesc())
    assert_same(mixed._getdesc(actual=actual), mixed._getdesc())


def test_round_trip_through_table_creation(mixed, tmp_path):
    first = mixed._getdesc()
    again = make(tmp_path / "again", first, nrow=0)
    assert_same(again._getdesc(), first)
    # Written to disk and read back by a fresh read-only handle.
    reopened = tessaryl.tables.table(str(tmp_path / "again"), readonly=True)
    assert_same(reopened._getdesc(), first)


def test_column_dict_describes_a_column_of_another_table(mixed, tmp_path):
    t = make(tmp_path / "copy", {"D2": mixed.getcoldesc("D")}, nrow=0)
    assert_same(t.getcoldesc("D2"), mixed.getcoldesc("D"))


def test_empty_table(tmp_path):
    t = make(tmp_path / "empty", {}, nrow=0)
    assert t._getdesc() == {"_keywords_": {}, "_private_keywords_": {},
                            "_define_hypercolumn_": {}}


def test_getcoldesc_name_is_exact(mixed):
    with pytest.raises(KeyError, match=re.escape("no such column: a")):
        mixed.getcoldesc("a")
    with pytest.raises(KeyError, match=re.escape("no such column: A ")):
        mixed.getcoldesc("A ")


@pytest.mark.parametrize("call, argument", [
    (lambda t: t.getcoldesc(1), "column"),
    (lambda t: t.getcoldesc(b"A"), "column"),
    (lambda t: t.getcoldesc(None), "column"),
    (lambda t: t._getdesc(1), "actual"),
    (lambda t: t._getdesc("yes"), "actual"),
    (lambda t: t._getdesc(None), "actual"),
])
def test_argument_types(mixed, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(mixed)


def test_read_only_handle_sees_the_same_description(mixed, tmp_path):
    ro = tessaryl.tables.table(str(tmp_path / "mixed"), readonly=True)
    assert_same(ro._getdesc(), mixed._getdesc())


def test_schema_changes_are_seen_before_a_flush(mixed):
    if not hasattr(mixed, "addcols"):
        pytest.skip("addcols is not available")
    mixed.addcols({"N": {"valueType": "short", "dataManagerType": "StandardStMan"}})
    assert mixed.getcoldesc("N")["valueType"] == "short"
    assert list(mixed._getdesc())[:7] == COLUMNS + ["N"]
    mixed.removecols(["S"])
    assert "S" not in mixed._getdesc()
    with pytest.raises(KeyError, match=re.escape("no such column: S")):
        mixed.getcoldesc("S")


@pytest.mark.parametrize("method, signature", [
    ("getcoldesc", "(self, column)"),
    ("_getdesc", "(self, actual=True)"),
])
def test_text_signatures(mixed, method, signature):
    assert getattr(type(mixed), method).__text_signature__ == signature


# --- Tables that other software wrote -----------------------------------------

def test_corpus_fixed_shapes_and_options(tmp_path):
    ms = tessaryl.tables.table(str(copy_corpus(tmp_path, "mwa_birli.ms")), readonly=True)
    data = ms.getcoldesc("DATA")
    assert (data["valueType"], data["shape"], data["option"], data["_c_order"]) == (
        "complex", [768, 4], 4, True)
    uvw = ms.getcoldesc("UVW")
    assert (uvw["valueType"], uvw["shape"], uvw["option"]) == ("double", [3], 5)
    assert "shape" not in ms.getcoldesc("FLAG")
    assert list(ms.getcoldesc("TIME")) == SCALAR_KEYS


def test_corpus_subtable_references(tmp_path):
    path = copy_corpus(tmp_path, "vla_tdem0003.ms")
    ms = tessaryl.tables.table(str(path), readonly=True)
    keywords = ms._getdesc()["_keywords_"]
    assert keywords["ANTENNA"] == "Table: " + os.path.join(ms.name(), "ANTENNA")
    assert "shape" not in ms.getcoldesc("DATA")
    assert ms.getcoldesc("UVW")["shape"] == [3]


@pytest.mark.parametrize("item, sub", [
    ("mwa_birli.ms", ()), ("lwasv_adp.ms", ()), ("sma_bandpass.cal", ()),
    ("multi_len_spw.ms", ("SPECTRAL_WINDOW",)), ("vla_tdem0003.ms", ("ANTENNA",)),
])
def test_corpus_description_round_trip(tmp_path, item, sub):
    src = tessaryl.tables.table(str(copy_corpus(tmp_path, "/".join((item,) + sub))), readonly=True)
    desc = src._getdesc()
    made = make(tmp_path / "made", desc, nrow=0)
    # The factory reads a description through its JSON text, in which array and
    # complex keyword values do not keep their kind; the columns are compared
    # whole, the keyword records by their names.
    assert_same(keyword_names(made._getdesc()), keyword_names(desc))


def test_a_large_value_in_a_message_is_cut(tmp_path):
    with pytest.raises(RuntimeError) as info:
        make(tmp_path / "t", {"A": np.arange(10000)})
    text = str(info.value)
    assert text.startswith("column A: expected a desc dict, got Array(ArrayValue { shape: [10000]")
    assert len(text) < 600 and text.endswith("... (10000 elements)")


# --- The FixedShape option of columns given a shape ------------------------------

def stored_array_options(table_dir):
    """Column name -> option word of every array column description in
    table.dat, parsed from the bytes (big-endian object stream)."""
    data = (pathlib.Path(table_dir) / "table.dat").read_bytes()
    return {head["name"]: head["option"] for head in array_column_heads(data)}


FIXED_SHAPE = 4


def test_columns_given_a_shape_are_stored_with_the_fixed_shape_option(tmp_path):
    t = make(tmp_path / "t", MIXED)
    t.addcols(tessaryl.tables.maketabdesc([
        tessaryl.tables.makearrcoldesc("ADDED", 0.0, shape=[5]),
        tessaryl.tables.makearrcoldesc("ADDED_VAR", 0.0, ndim=2)]))
    t.flush()
    tessaryl.tables.taql(f"CREATE TABLE {tmp_path / 'q'} [Q float NDIM=2 SHAPE=[2, 3], "
                         "R int NDIM=1, P double NDIM=1 SHAPE=[4] OPTION=1]")
    tessaryl.tables.default_ms(str(tmp_path / "ms"))
    expected = {
        "t": {"D": 5, "V": 0, "T": FIXED_SHAPE, "ADDED": FIXED_SHAPE, "ADDED_VAR": 0},
        "q": {"Q": FIXED_SHAPE, "R": 0, "P": 1 | FIXED_SHAPE},
        "ms": {"UVW": 1 | FIXED_SHAPE, "FLAG_CATEGORY": 0},
    }
    for name, options in expected.items():
        stored = stored_array_options(tmp_path / name)
        assert {c: stored[c] for c in options} == options, name
        reopened = tessaryl.tables.table(str(tmp_path / name))
        assert {c: reopened.getcoldesc(c)["option"] for c in options} == options, name
    # A column stored with a fixed shape takes cells of that shape only.
    with pytest.raises(ValueError, match=re.escape("does not match column ADDED fixed shape")):
        t.putcell("ADDED", 0, np.ones(4))
