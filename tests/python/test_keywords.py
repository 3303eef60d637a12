"""Table and column keywords, subtable references and getsubtables."""

import inspect
import os
import re
import shutil

import numpy as np
import pytest

import tessaryl
from values import assert_identical, run_in_other_process

DESC = {
    "A": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "B": {"valueType": "double", "dataManagerType": "StandardStMan", "keywords": {"unit": "m"}},
}
NOT_WRITABLE = "table is not writable"


def open_table(path, **kwargs):
    return tessaryl.tables.table(str(path), **kwargs)


@pytest.fixture
def path(tmp_path):
    p = tmp_path / "main"
    open_table(p, tabledesc=DESC, nrow=3).flush()
    return p


@pytest.fixture
def t(path):
    return open_table(path)


@pytest.fixture
def ro(path):
    return open_table(path, readonly=True)


def reopened(path):
    return open_table(path, readonly=True)


def test_table_keywords_round_trip_through_flush_and_reopen(path, t):
    t.putkeyword("version", 2)
    t.putkeywords({"telescope": "LOFAR", "freqs": [1.5, 2.5], "meta": {"n": 1}})
    # Visible before any flush on the writable handle.
    assert t.getkeyword("version") == 2
    t.flush()
    kw = reopened(path).getkeywords()
    assert list(kw) == ["version", "telescope", "freqs", "meta"]
    assert kw["version"] == 2 and kw["telescope"] == "LOFAR" and kw["meta"] == {"n": 1}
    np.testing.assert_array_equal(kw["freqs"], [1.5, 2.5])
    # A writable reopen reads them too.
    assert open_table(path).getkeyword("telescope") == "LOFAR"


def test_replacing_a_keyword_keeps_its_position_and_takes_the_new_kind(path, t):
    t.putkeywords({"a": 1, "b": 2, "c": 3})
    t.putkeyword("b", "two")
    t.flush()
    assert reopened(path).getkeywords() == {"a": 1, "b": "two", "c": 3}
    assert list(reopened(path).getkeywords()) == ["a", "b", "c"]


def test_getkeyword_of_an_absent_name_is_none(t, ro):
    assert t.getkeyword("nothing") is None
    assert ro.getkeyword("nothing") is None
    assert ro.getkeywords() == {}


def test_names_are_not_paths(path, t):
    t.putkeyword("a.b", 1)
    t.putkeyword("c/d", {"e": 2})
    t.flush()
    r = reopened(path)
    assert r.getkeywords() == {"a.b": 1, "c/d": {"e": 2}}
    assert r.getkeyword("a") is None
    assert r.getkeyword("c/d") == {"e": 2}
    assert r.getkeyword("c/d/e") is None


def test_removekeyword(path, t):
    t.putkeywords({"a": 1, "b": 2})
    t.flush()
    t.removekeyword("a")
    assert t.removekeyword("absent") is None
    assert t.getkeywords() == {"b": 2}
    t.flush()
    assert reopened(path).getkeywords() == {"b": 2}


def test_column_keywords_round_trip(path, t):
    assert t.getcolkeywords("B") == {"unit": "m"}
    t.putcolkeyword("A", "unit", "s")
    t.putcolkeywords("B", {"unit": "km", "ref": np.arange(4, dtype=np.int32).reshape(2, 2)})
    t.flush()
    r = reopened(path)
    assert r.getcolkeywords("A") == {"unit": "s"}
    b = r.getcolkeywords("B")
    assert list(b) == ["unit", "ref"] and b["unit"] == "km"
    np.testing.assert_array_equal(b["ref"], [[0, 1], [2, 3]])
    assert b["ref"].dtype == np.int32
    # Column keywords do not show among the table keywords.
    assert r.getkeywords() == {}


# Keywords of the kinds a description carries: units as a list of text, measure records,
# numeric arrays of several element types and axes, nested records holding arrays.
DESC_KEYWORDS = {
    "QuantumUnits": ["s"],
    "MEASINFO": {"type": "epoch", "Ref": "UTC"},
    "freqs": np.array([1.5, 2.0, 3.0]),
    "ids": np.arange(6, dtype=np.int32).reshape(2, 3),
    "wide": np.array([2**40, -1], dtype=np.int64),
    "small": np.array([7, -2], dtype=np.int16),
    "flags": np.array([True, False, True]),
    "vis": np.array([1 + 2j, -1j], dtype=np.complex64),
    "nested": {"axes": ["x", "y"], "scale": np.arange(3.0)},
    "plain": 3,
}


@pytest.mark.parametrize("route", ["create", "addcols"])
def test_keywords_given_in_a_description_are_stored_as_put_stores_them(tmp_path, route):
    """Table and column keywords given in a description read back as the same values as
    keywords put later, arrays as arrays of their own element type: from the handle that
    wrote them, a fresh open and another process, all read from table.dat."""
    path = tmp_path / "t"
    desc = {"A": {"valueType": "double", "keywords": DESC_KEYWORDS},
            "_keywords_": DESC_KEYWORDS}
    if route == "create":
        t = open_table(path, tabledesc=desc, nrow=2)
    else:
        t = open_table(path, tabledesc={"_keywords_": DESC_KEYWORDS}, nrow=2)
        t.addcols({"A": desc["A"]})
    t.addcols({"PUT": {"valueType": "double"}})
    t.putcolkeywords("PUT", DESC_KEYWORDS)
    t.flush()
    expected = t.getcolkeywords("PUT")
    assert_identical(expected["QuantumUnits"], ["s"])
    assert_identical(expected["ids"], DESC_KEYWORDS["ids"])
    assert_identical(expected["vis"], DESC_KEYWORDS["vis"])
    for handle in (t, reopened(path)):
        assert_identical(handle.getcolkeywords("A"), expected)
        assert_identical(handle.getkeywords(), expected)
        for name, value in expected.items():
            assert_identical(handle.getkeyword(name), value)
        assert_identical(handle.getcoldesc("A")["keywords"], expected)
    assert_identical(run_in_other_process(
        f"t = tessaryl.tables.table({str(path)!r}, readonly=True)\n"
        "result = (t.getcolkeywords('A'), t.getkeywords())"), (expected, expected))


def test_removecolkeyword(path, t):
    t.putcolkeywords("B", {"ref": 1, "frame": "J2000"})
    t.flush()
    t.removecolkeyword("B", "unit")
    assert t.removecolkeyword("B", "absent") is None
    assert t.getcolkeywords("B") == {"ref": 1, "frame": "J2000"}
    t.flush()
    assert reopened(path).getcolkeywords("B") == {"ref": 1, "frame": "J2000"}


def test_getcolkeywords_of_an_absent_column_is_empty(t, ro):
    assert t.getcolkeywords("Z") == {}
    assert ro.getcolkeywords("Z") == {}


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.putcolkeyword("Z", "k", 1),
        lambda t: t.removecolkeyword("Z", "k"),
        lambda t: t.putcolkeywords("Z", {"k": 1}),
    ],
    ids=["putcolkeyword", "removecolkeyword", "putcolkeywords"],
)
@pytest.mark.parametrize("readonly", [False, True])
def test_absent_column_is_a_key_error_before_writability(path, call, readonly):
    with pytest.raises(KeyError, match=re.escape("no such column: Z")):
        call(open_table(path, readonly=readonly))


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.putkeyword("k", 1),
        lambda t: t.putkeywords({"k": 1}),
        lambda t: t.removekeyword("k"),
        lambda t: t.putcolkeyword("A", "k", 1),
        lambda t: t.putcolkeywords("A", {"k": 1}),
        lambda t: t.removecolkeyword("A", "k"),
    ],
    ids=["putkeyword", "putkeywords", "removekeyword", "putcolkeyword", "putcolkeywords",
         "removecolkeyword"],
)
def test_writes_on_a_read_only_handle_are_refused(path, ro, call):
    with pytest.raises(ValueError, match=re.escape(NOT_WRITABLE)):
        call(ro)
    assert reopened(path).getkeywords() == {}
    assert reopened(path).getcolkeywords("A") == {}


def test_empty_plural_writes_do_nothing_even_when_read_only(ro):
    assert ro.putkeywords({}) is None
    assert ro.putcolkeywords("A", {}) is None
    assert ro.putcolkeywords("no such column", {}) is None


def test_value_is_converted_before_writability_is_tested(ro):
    with pytest.raises(TypeError, match=re.escape("cannot convert mixed list to a keyword array")):
        ro.putkeyword("k", [1, "a"])
    with pytest.raises(TypeError, match=re.escape("cannot convert mixed list to a keyword array")):
        ro.putcolkeyword("A", "k", [1, "a"])


@pytest.mark.parametrize("plural", ["putkeywords", "putcolkeywords"])
def test_plural_writes_keep_the_items_before_a_failing_one(t, plural):
    items = {"first": 1, "second": [1, 2.5], "third": 3}
    with pytest.raises(TypeError, match=re.escape("cannot convert mixed list to a keyword array")):
        if plural == "putkeywords":
            t.putkeywords(items)
        else:
            t.putcolkeywords("A", items)
    got = t.getkeywords() if plural == "putkeywords" else t.getcolkeywords("A")
    assert got == {"first": 1}


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.getkeyword(1),
        lambda t: t.putkeyword(b"name", 1),
        lambda t: t.removekeyword(None),
        lambda t: t.getcolkeywords(0),
        lambda t: t.putcolkeyword("A", 1, 1),
        lambda t: t.putkeywords([("a", 1)]),
        lambda t: t.putkeywords({1: 2}),
        lambda t: t.putcolkeywords("A", {("x",): 2}),
    ],
)
def test_names_must_be_str(t, call):
    with pytest.raises(TypeError):
        call(t)
    assert t.getkeywords() == {}


def test_two_writable_handles_share_keywords_before_a_flush(path):
    a, b = open_table(path), open_table(path)
    a.putkeyword("x", 1)
    b.putcolkeyword("A", "y", 2)
    assert b.getkeyword("x") == 1
    assert a.getcolkeywords("A") == {"y": 2}
    b.flush()
    r = reopened(path)
    assert r.getkeywords() == {"x": 1}
    assert r.getcolkeywords("A") == {"y": 2}


def test_read_only_handle_keeps_the_keywords_it_opened(path, ro, t):
    t.putkeyword("x", 1)
    t.flush()
    assert ro.getkeywords() == {}
    assert reopened(path).getkeywords() == {"x": 1}


# --- Subtable references ------------------------------------------------------


def make_table(path):
    return open_table(path, tabledesc={"C": {"valueType": "int"}}, nrow=1)


def real(p):
    return os.path.realpath(str(p))


def test_table_string_is_stored_as_a_reference_inside_the_table(path, t):
    make_table(path / "ANTENNA").flush()
    t.putkeyword("ANTENNA", "Table: " + str(path / "ANTENNA"))
    t.flush()
    r = reopened(path)
    assert r.getkeyword("ANTENNA") == "Table: " + str(path / "ANTENNA")
    assert r.getsubtables() == [real(path / "ANTENNA")]
    # Stored relative to the table: the reference follows the table when it
    # is moved.
    moved = path.parent / "moved"
    shutil.move(str(path), str(moved))
    r = reopened(moved)
    assert r.getkeyword("ANTENNA") == "Table: " + str(moved / "ANTENNA")
    assert r.getsubtables() == [real(moved / "ANTENNA")]
    sub = open_table(r.getkeyword("ANTENNA"), readonly=True)
    assert sub.colnames() == ["C"]


def test_table_object_is_stored_as_a_reference(path, t):
    sub = make_table(path / "SPECTRAL_WINDOW")
    beside = make_table(path.parent / "beside")
    t.putkeyword("SPECTRAL_WINDOW", sub)
    t.putkeyword("OTHER", beside)
    assert t.getkeyword("SPECTRAL_WINDOW") == "Table: " + str(path / "SPECTRAL_WINDOW")
    t.flush()
    r = reopened(path)
    assert r.getkeywords() == {
        "SPECTRAL_WINDOW": "Table: " + str(path / "SPECTRAL_WINDOW"),
        "OTHER": "Table: " + str(path.parent / "beside"),
    }
    assert r.getsubtables() == [real(path / "SPECTRAL_WINDOW"), real(path.parent / "beside")]


def test_table_object_of_a_subtable_name(path, t):
    make_table(path / "FIELD").flush()
    sub = open_table(str(path) + "::FIELD", readonly=True)
    assert sub.name() == str(path) + "::FIELD"
    t.putkeyword("FIELD", sub)
    assert t.getkeyword("FIELD") == "Table: " + str(path) + "::FIELD"


@pytest.mark.parametrize(
    "text, resolved",
    [
        ("Table: ./ANTENNA", lambda p: p.parent / "ANTENNA"),
        ("Table: ././ANTENNA", lambda p: p / "ANTENNA"),
        ("Table: main/ANTENNA", lambda p: p / "ANTENNA"),
        ("Table: ANTENNA", lambda p: p / "ANTENNA"),
        ("Table:\t  ANTENNA \u2003\n", lambda p: p / "ANTENNA"),
        ("Table: /elsewhere/X", lambda p: "/elsewhere/X"),
        ("Table:", lambda p: p),
    ],
)
def test_stored_references_resolve_against_the_table_directory(path, t, text, resolved):
    t.putkeyword("sub", text)
    t.flush()
    r = reopened(path)
    assert r.getkeyword("sub") == "Table: " + str(resolved(path))
    assert r.getsubtables() == [real(resolved(path))]


def test_a_reference_is_resolved_when_read_through_a_subtable_name(path):
    sub = make_table(path / "SUB")
    sub.putkeyword("back", "Table: " + str(path / "SUB" / "DEEPER"))
    sub.flush()
    r = open_table(str(path) + "::SUB", readonly=True)
    assert r.getkeyword("back") == "Table: " + str(path / "SUB" / "DEEPER")


def test_table_prefix_is_case_sensitive_and_only_at_the_top_level(path, t):
    t.putkeywords({
        "lower": "table: ./X",
        "inner": {"ref": "Table: ./X"},
        "listed": ["Table: ./X"],
    })
    t.flush()
    r = reopened(path)
    assert r.getkeywords() == {
        "lower": "table: ./X",
        "inner": {"ref": "Table: ./X"},
        "listed": ["Table: ./X"],
    }
    assert r.getsubtables() == []


def test_column_keywords_store_table_strings_as_text(path, t):
    obj = make_table(path / "ANT2")
    t.putcolkeyword("A", "sub", "Table: ./ANTENNA")
    t.putcolkeyword("B", "obj", obj)
    t.flush()
    r = reopened(path)
    assert r.getcolkeywords("A") == {"sub": "Table: ./ANTENNA"}
    # A table object is no basic value: it is stored as its str().
    assert r.getcolkeywords("B")["obj"] == str(obj)
    assert r.getsubtables() == []


def test_getsubtables_lists_each_stored_reference_once(path, t):
    t.putkeywords({
        "a": "Table: ././SUB",
        "b": "Table: ././SUB",
        "c": "Table: ./main/SUB",
        "d": 5,
    })
    t.flush()
    # Two texts that resolve to one path both remain.
    assert reopened(path).getsubtables() == [real(path / "SUB"), real(path / "SUB")]


def test_getsubtables_without_references(ro):
    assert ro.getsubtables() == []


def test_getsubtables_uses_the_canonical_directory(path, tmp_path, t):
    link = tmp_path / "link"
    os.symlink(path, link)
    t.putkeyword("S", "Table: ././SUB")
    t.flush()
    via_link = open_table(link, readonly=True)
    assert via_link.getkeyword("S") == "Table: " + str(link / "SUB")
    assert via_link.getsubtables() == [real(path / "SUB")]
    assert open_table(link).getsubtables() == [real(path / "SUB")]


def test_setmaxcachesize_accepts_and_ignores(t, ro):
    assert t.setmaxcachesize("A", 1 << 20) is None
    assert ro.setmaxcachesize("Z", -1) is None
    assert t.setmaxcachesize(_col="A", _size=np.int64(5)) is None
    with pytest.raises(TypeError):
        t.setmaxcachesize("A", 1.5)
    with pytest.raises(TypeError):
        t.setmaxcachesize(1, 1)


@pytest.mark.parametrize(
    "method, signature",
    [
        ("getkeyword", "(self, name)"),
        ("getkeywords", "(self)"),
        ("getcolkeywords", "(self, column)"),
        ("putkeyword", "(self, name, value)"),
        ("putkeywords", "(self, dict)"),
        ("removekeyword", "(self, name)"),
        ("putcolkeyword", "(self, column, name, value)"),
        ("putcolkeywords", "(self, column, dict)"),
        ("removecolkeyword", "(self, column, name)"),
        ("getsubtables", "(self)"),
        ("setmaxcachesize", "(self, _col, _size)"),
    ],
)
def test_text_signatures(t, method, signature):
    func = getattr(type(t), method)
    assert func.__text_signature__ == signature
    assert func.__doc__
    params = list(inspect.signature(getattr(t, method)).parameters)
    assert params == [p.strip() for p in signature[1:-1].split(",")][1:]


def test_keyword_arguments(t):
    t.putkeyword(name="k", value=1)
    t.putcolkeyword(column="A", name="k", value=2)
    t.putkeywords(dict={"j": 3})
    t.putcolkeywords(column="A", dict={"j": 4})
    assert t.getkeyword(name="k") == 1
    assert t.getcolkeywords(column="A") == {"k": 2, "j": 4}
    t.removekeyword(name="k")
    t.removecolkeyword(column="A", name="k")
    assert t.getkeywords() == {"j": 3}
    assert t.getcolkeywords("A") == {"j": 4}
