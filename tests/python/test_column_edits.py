import numpy as np
import pytest

from tessaryl import tables

def make(tmp_path, nrow=3):
    path = str(tmp_path / "t")
    desc = {"A": {"valueType": "int"},
            "DATA": {"valueType": "float", "ndim": 1, "shape": [4], "option": 4,
                     "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TiledData"}}
    t = tables.table(path, desc, nrow=nrow)
    t.putcol("A", np.arange(nrow, dtype=np.int32) + 10)
    t.putcol("DATA", np.arange(nrow * 4, dtype=np.float32).reshape(nrow, 4))
    t.flush()
    return path, t


def reopen(path):
    return tables.table(path, readonly=True)


def assert_old_values(t, nrow=3):
    assert list(t.getcol("A")) == list(range(10, 10 + nrow))
    assert np.array_equal(t.getcol("DATA"), np.arange(nrow * 4, dtype=np.float32).reshape(nrow, 4))


SCALAR = {"valueType": "double", "comment": "new", "dataManagerType": "StandardStMan"}


@pytest.mark.parametrize("form", [
    {"B": SCALAR},
    {"name": "B", "desc": SCALAR},
    dict(SCALAR, name="B"),
], ids=["maketabdesc", "makedesc", "getcoldesc"])
def test_addcols_forms_survive_flush(tmp_path, form):
    path, t = make(tmp_path)
    assert t.addcols(form) is None
    assert t.colnames() == ["A", "DATA", "B"]
    assert t.getcoldesc("B")["valueType"] == "double"
    t.putcol("B", np.array([1.5, 2.5, 3.5]))
    t.flush()
    r = reopen(path)
    assert r.colnames() == ["A", "DATA", "B"]
    assert list(r.getcol("B")) == [1.5, 2.5, 3.5]
    assert_old_values(r)


def test_maketabdesc_form_adds_several_in_order(tmp_path):
    path, t = make(tmp_path)
    t.addcols({"X": {"valueType": "int"}, "Y": {"valueType": "string"},
               "_keywords_": {"k": 1}})
    t.flush()
    r = reopen(path)
    assert r.colnames() == ["A", "DATA", "X", "Y"]
    assert r.getkeywords() == {}
    assert_old_values(r)


def test_new_column_reads_default_before_write(tmp_path):
    _, t = make(tmp_path)
    t.addcols({"B": {"valueType": "int"}})
    assert list(t.getcol("B")) == [0, 0, 0]


def test_other_writable_handle_sees_new_column(tmp_path):
    path, t = make(tmp_path)
    other = tables.table(path, readonly=False)
    t.addcols({"B": {"valueType": "int"}})
    assert "B" in other.colnames()


SCALARS = {"B": {"valueType": "int"}, "C": {"valueType": "int"}}
# A tiled group holds one array column.
ARRAY = {"B": {"valueType": "float", "ndim": 1, "shape": [2], "option": 4}}


@pytest.mark.parametrize("dm, desc", [
    ("StandardStMan", SCALARS), ("StandardStMan", ARRAY), ("IncrementalStMan", SCALARS),
    ("TiledColumnStMan", ARRAY), ("TiledShapeStMan", ARRAY),
])
def test_single_dminfo_record(tmp_path, dm, desc):
    path, t = make(tmp_path)
    t.addcols(desc, {"TYPE": dm, "NAME": "grp", "COLUMNS": ["ignored"]})
    for c in desc:
        d = t.getcoldesc(c)
        assert (d["dataManagerType"], d["dataManagerGroup"]) == (dm, "grp")
    value = np.ones((3, 2), dtype=np.float32) if "ndim" in desc["B"] else np.array([7, 8, 9], dtype=np.int32)
    t.putcol("B", value)
    t.flush()
    r = reopen(path)
    assert np.array_equal(r.getcol("B"), value)
    if "C" in desc:
        assert list(r.getcol("C")) == [0, 0, 0]
    assert r.getcoldesc("B")["dataManagerType"] == dm
    assert_old_values(r)


def test_single_record_without_name_groups_by_type(tmp_path):
    _, t = make(tmp_path)
    t.addcols({"B": {"valueType": "int"}, "C": {"valueType": "int"}}, {"TYPE": "IncrementalStMan"})
    for c in ["B", "C"]:
        d = t.getcoldesc(c)
        assert (d["dataManagerType"], d["dataManagerGroup"]) == ("IncrementalStMan",) * 2


def test_keyed_record_uses_key_as_group_for_its_columns(tmp_path):
    path, t = make(tmp_path)
    before = t.getcoldesc("A")
    t.addcols({"B": {"valueType": "float", "ndim": 1, "shape": [2], "option": 4,
                     "dataManagerType": "StandardStMan", "dataManagerGroup": "g"},
               "C": {"valueType": "int", "dataManagerType": "StandardStMan",
                     "dataManagerGroup": "g"}},
              {"*1": {"TYPE": "TiledShapeStMan", "COLUMNS": ["B"], "SPEC": {}, "SEQNR": 5}})
    b, c = t.getcoldesc("B"), t.getcoldesc("C")
    assert (b["dataManagerType"], b["dataManagerGroup"]) == ("TiledShapeStMan", "*1")
    assert (c["dataManagerType"], c["dataManagerGroup"]) == ("StandardStMan", "g")
    assert t.getcoldesc("A") == before
    t.flush()
    assert_old_values(reopen(path))


def test_later_keyed_record_overrides(tmp_path):
    _, t = make(tmp_path)
    t.addcols({"B": {"valueType": "int"}},
              {"x": {"TYPE": "IncrementalStMan"}, "y": {"TYPE": "StandardStMan", "NAME": "s"}})
    d = t.getcoldesc("B")
    assert (d["dataManagerType"], d["dataManagerGroup"]) == ("StandardStMan", "s")


def test_empty_dminfo_and_empty_coldesc(tmp_path):
    path, t = make(tmp_path)
    t.addcols({"B": {"valueType": "int", "dataManagerType": "StandardStMan",
                     "dataManagerGroup": "g"}}, {})
    assert t.getcoldesc("B")["dataManagerGroup"] == "g"
    assert t.addcols({}) is None
    assert t.colnames() == ["A", "DATA", "B"]


@pytest.mark.parametrize("dm, group, expected", [
    ("TiledShapeStMan", "TiledData", "model_data"),
    ("TiledShapeStMan", "", None),
    ("StandardStMan", "TiledData", "TiledData"),
])
def test_getcoldesc_group_rule(tmp_path, dm, group, expected):
    path, t = make(tmp_path)
    d = t.getcoldesc("DATA")
    d.update(dataManagerType=dm, dataManagerGroup=group, name="MODEL_DATA")
    copy = dict(d)
    t.addcols(d)
    assert d == copy
    got = t.getcoldesc("MODEL_DATA")["dataManagerGroup"]
    if expected is None:
        assert got != "model_data"
    else:
        assert got == expected
    t.putcol("MODEL_DATA", np.full((3, 4), 7, dtype=np.float32))
    t.flush()
    r = reopen(path)
    assert np.array_equal(r.getcol("MODEL_DATA"), np.full((3, 4), 7, dtype=np.float32))
    assert_old_values(r)


@pytest.mark.parametrize("coldesc, dminfo, exc, message", [
    ({"name": {"valueType": "int"}}, None, TypeError, "addcols: 'name' must be a string"),
    ({"name": "B", "desc": {"valueType": "int"}, "x": 1}, None, ValueError,
     "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)"),
    ({"name": "B"}, None, ValueError,
     "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)"),
    ({"B": {"valueType": "int"}}, [1], TypeError, "dminfo must be a dict"),
    ({"B": {"valueType": "int"}}, {"*1": 3}, TypeError, "dminfo values must be dicts"),
    ({"B": {"valueType": "int"}}, {"TYPE": "TiledCellStMan"}, ValueError,
     'unsupported data-manager type "TiledCellStMan" in dminfo; tessaryl supports '
     "StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan"),
    ({"B": {"valueType": "int"}}, {"*1": {"TYPE": "standardstman"}}, ValueError,
     'unsupported data-manager type "standardstman" in dminfo; tessaryl supports '
     "StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan"),
    ({"B": {"valueType": "int"}}, {"*1": {"COLUMNS": ["A"]}}, KeyError,
     'dminfo names column "A", which is not among the columns being added'),
    ({"B": {"valueType": "int"}}, {"*1": {"COLUMNS": "B"}}, TypeError, None),
], ids=["name-not-str", "third-key", "name-only", "dminfo-list", "record-not-dict",
        "unknown-type", "lower-case-type", "columns-not-added", "columns-str"])
def test_addcols_errors_add_nothing(tmp_path, coldesc, dminfo, exc, message):
    path, t = make(tmp_path)
    with pytest.raises(exc) as info:
        t.addcols(coldesc, dminfo)
    if message is not None:
        expected = repr(message) if exc is KeyError else message
        assert str(info.value) == expected
    assert t.colnames() == ["A", "DATA"]
    t.flush()
    assert reopen(path).colnames() == ["A", "DATA"]


def test_all_or_nothing_when_a_later_column_is_refused(tmp_path):
    _, t = make(tmp_path)
    with pytest.raises(ValueError):
        t.addcols({"B": {"valueType": "int"}, "C": {"valueType": "int"}},
                  {"*1": {"COLUMNS": ["B"]}, "*2": {"TYPE": "Bogus", "COLUMNS": ["C"]}})
    assert t.colnames() == ["A", "DATA"]


def test_description_refused_by_reader(tmp_path):
    _, t = make(tmp_path)
    with pytest.raises(RuntimeError):
        t.addcols({"B": {"valueType": "nonsense"}})
    assert t.colnames() == ["A", "DATA"]


def test_existing_name_is_refused(tmp_path):
    _, t = make(tmp_path)
    with pytest.raises(ValueError, match='column "A" already exists'):
        t.addcols({"Z": {"valueType": "int"}, "A": {"valueType": "int"}})
    assert t.colnames() == ["A", "DATA"]


def test_unfetchable_name(tmp_path):
    class Odd(dict):
        def __getitem__(self, key):
            raise LookupError(key)

    _, t = make(tmp_path)
    with pytest.raises(ValueError, match="^addcols: descriptor has no 'name'$"):
        t.addcols(Odd(name="B", valueType="int"))


def test_coldesc_must_be_dict(tmp_path):
    _, t = make(tmp_path)
    with pytest.raises(TypeError, match="coldesc"):
        t.addcols([("B", {"valueType": "int"})])


@pytest.mark.parametrize("call", [
    lambda t: t.addcols({"name": {"bad": 1}}),
    lambda t: t.addcols({"B": {"valueType": "int"}}),
    lambda t: t.removecols([]),
    lambda t: t.removecols("A"),
    lambda t: t.removecol("A"),
], ids=["addcols-malformed", "addcols", "removecols-empty", "removecols", "removecol"])
def test_read_only_handle(tmp_path, call):
    path, _ = make(tmp_path)
    r = reopen(path)
    with pytest.raises(ValueError, match="^table is not writable$"):
        call(r)
    assert r.colnames() == ["A", "DATA"]


def test_read_only_missing_name_is_key_error(tmp_path):
    path, _ = make(tmp_path)
    with pytest.raises(KeyError, match="no such column: Z"):
        reopen(path).removecols(["Z"])


@pytest.mark.parametrize("columns", ["A", ["A"], ("A", "A")], ids=["str", "list", "twice"])
def test_removecols_survives_flush(tmp_path, columns):
    path, t = make(tmp_path)
    t.removecols(columns)
    with pytest.raises(KeyError):
        t.getcoldesc("A")
    t.flush()
    r = reopen(path)
    assert r.colnames() == ["DATA"]
    assert np.array_equal(r.getcol("DATA"), np.arange(12, dtype=np.float32).reshape(3, 4))


def test_removecol_then_readd(tmp_path):
    path, t = make(tmp_path)
    t.addcols({"B": {"valueType": "int"}})
    t.putcol("B", np.array([4, 5, 6], dtype=np.int32))
    t.removecol("DATA")
    t.flush()
    r = reopen(path)
    assert r.colnames() == ["A", "B"]
    assert list(r.getcol("A")) == [10, 11, 12] and list(r.getcol("B")) == [4, 5, 6]


def test_removecols_missing_name_removes_nothing(tmp_path):
    _, t = make(tmp_path)
    with pytest.raises(KeyError) as info:
        t.removecols(["A", "Z", "Y"])
    assert str(info.value) == repr("no such column: Z")
    assert t.colnames() == ["A", "DATA"]


def test_removecols_empty_list(tmp_path):
    path, t = make(tmp_path)
    assert t.removecols([]) is None
    t.flush()
    assert_old_values(reopen(path))


@pytest.mark.parametrize("columns", [3, ["A", 3]], ids=["int", "non-str-item"])
def test_removecols_needs_names(tmp_path, columns):
    _, t = make(tmp_path)
    with pytest.raises(TypeError):
        t.removecols(columns)


def test_removecol_needs_str(tmp_path):
    _, t = make(tmp_path)
    with pytest.raises(TypeError, match="column"):
        t.removecol(["A"])


