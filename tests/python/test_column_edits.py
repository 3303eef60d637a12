import numpy as np
import pytest

from tessaryl import tables
from values import run_in_other_process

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


# One column in a group of each kind of data manager.
GROUPED = {
    "S": {"valueType": "int", "dataManagerType": "StandardStMan", "dataManagerGroup": "ssm"},
    "I": {"valueType": "int", "dataManagerType": "IncrementalStMan", "dataManagerGroup": "ism"},
    "TC": {"valueType": "float", "ndim": 1, "shape": [4], "option": 4,
           "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "tcol"},
    "TS": {"valueType": "float", "ndim": 1, "shape": [4], "option": 4,
           "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "tshape"},
}
SCALAR_INT = {"valueType": "int"}
ARRAY_FLOAT = {"valueType": "float", "ndim": 1, "shape": [2], "option": 4}


@pytest.mark.parametrize("dm, group, desc, own_manager", [
    ("StandardStMan", "ssm", ARRAY_FLOAT, False),
    ("IncrementalStMan", "ism", SCALAR_INT, False),
    ("TiledColumnStMan", "tcol", ARRAY_FLOAT, True),
    ("TiledShapeStMan", "tshape", ARRAY_FLOAT, True),
])
def test_addcols_into_an_existing_group_flushes(tmp_path, dm, group, desc, own_manager):
    path = str(tmp_path / "g")
    t = tables.table(path, GROUPED, nrow=3)
    old = {"S": np.array([1, 2, 3], np.int32), "I": np.array([4, 4, 5], np.int32),
           "TC": np.arange(12, dtype=np.float32).reshape(3, 4),
           "TS": -np.arange(12, dtype=np.float32).reshape(3, 4)}
    for name, value in old.items():
        t.putcol(name, value)
    t.flush()
    t.addcols({"B": desc}, {"TYPE": dm, "NAME": group})
    new = (np.arange(6, dtype=np.float32).reshape(3, 2) + 0.5 if "ndim" in desc
           else np.array([7, 8, 9], np.int32))
    t.putcol("B", new)
    t.flush()
    t.close()
    # A tiled data manager holds one column: the new one gets a manager of its own.
    got, groups, managers = run_in_other_process(
        f"t = tessaryl.tables.table({path!r}, readonly=True)\n"
        "result = ({c: t.getcol(c) for c in t.colnames()},\n"
        "          {c: t.getcoldesc(c)['dataManagerGroup'] for c in t.colnames()},\n"
        "          sorted((d['NAME'], d['COLUMNS']) for d in t.getdminfo().values()))")
    assert list(got) == ["S", "I", "TC", "TS", "B"]
    for name, value in {**old, "B": new}.items():
        assert got[name].dtype == value.dtype and np.array_equal(got[name], value)
    expected = group + "_1" if own_manager else group
    assert groups["B"] == expected
    if own_manager:
        assert (expected, ["B"]) in managers
    # Opened for writing again, the table takes further edits.
    w = tables.table(path)
    w.putcell("B", 0, new[1])
    w.flush()
    assert np.array_equal(tables.table(path, readonly=True).getcell("B", 0), new[1])


def test_new_tiled_columns_of_one_group_get_a_manager_each(tmp_path):
    path, t = make(tmp_path)
    t.addcols({"B": ARRAY_FLOAT, "C": ARRAY_FLOAT}, {"TYPE": "TiledShapeStMan", "NAME": "x"})
    assert [t.getcoldesc(c)["dataManagerGroup"] for c in "BC"] == ["x", "x_1"]
    t.putcol("C", np.ones((3, 2), np.float32))
    t.flush()
    r = reopen(path)
    assert np.array_equal(r.getcol("B"), np.zeros((3, 2), np.float32))
    assert np.array_equal(r.getcol("C"), np.ones((3, 2), np.float32))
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
    ({"B": {"valueType": "int"}}, {"TYPE": "TiledColumnStMan"}, ValueError,
     'addcols: column "B" cannot be stored: TiledColumnStMan holds numeric and Bool array '
     "columns only, of no empty axis"),
    ({"B": {"valueType": "float", "ndim": 1, "shape": [0]}}, {"TYPE": "TiledShapeStMan"},
     ValueError, 'addcols: column "B" cannot be stored: TiledShapeStMan holds numeric and Bool '
     "array columns only, of no empty axis"),
    ({"B": {"valueType": "string", "ndim": 1, "shape": [2]}}, {"TYPE": "TiledShapeStMan"},
     ValueError, 'addcols: column "B" cannot be stored: TiledShapeStMan holds numeric and Bool '
     "array columns only, of no empty axis"),
    ({"B": {"valueType": "float", "ndim": 1, "shape": [2]}}, {"TYPE": "IncrementalStMan"},
     ValueError, 'addcols: column "B" cannot be stored: IncrementalStMan holds numeric and Bool '
     "scalar columns only"),
    ({"B": {"valueType": "string"}}, {"TYPE": "IncrementalStMan"}, ValueError,
     'addcols: column "B" cannot be stored: IncrementalStMan holds numeric and Bool scalar '
     "columns only"),
], ids=["name-not-str", "third-key", "name-only", "dminfo-list", "record-not-dict",
        "unknown-type", "lower-case-type", "columns-not-added", "columns-str",
        "tiled-scalar", "tiled-empty-axis", "tiled-strings", "ism-array", "ism-string"])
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


# A tiled manager named for an array column without a fixed shape stores it as
# the table factory does: TiledShapeStMan keeps a column whose shape is given
# empty, with a hypercube per cell shape (rows without a cell in none); a
# description without a shape goes to StandardStMan.
@pytest.mark.parametrize("column, dminfo, stored", [
    (tables.makearrcoldesc("B", 0.0, ndim=2, valuetype="float"),
     {"TYPE": "TiledShapeStMan"}, "TiledShapeStMan"),
    (tables.makearrcoldesc("B", 0.0, ndim=2, valuetype="float",
                           datamanagertype="TiledShapeStMan"), None, "TiledShapeStMan"),
    ({"B": {"valueType": "float", "ndim": 2}}, {"TYPE": "TiledShapeStMan"}, "StandardStMan"),
    ({"B": {"valueType": "float", "ndim": 2}},
     {"*1": {"TYPE": "TiledShapeStMan", "COLUMNS": ["B"]}}, "StandardStMan"),
], ids=["makearrcoldesc-dminfo", "makearrcoldesc-type", "no-shape-dminfo", "no-shape-keyed"])
def test_tiled_columns_without_a_fixed_shape(tmp_path, column, dminfo, stored):
    path, t = make(tmp_path)
    t.addcols(column, dminfo)
    cells = {0: np.arange(6, dtype=np.float32).reshape(2, 3),
             2: np.arange(4, dtype=np.float32).reshape(4, 1)}
    for row, cell in cells.items():
        t.putcell("B", row, cell)
    t.flush()
    t.close()
    r = reopen(path)
    assert [d["TYPE"] for d in r.getdminfo().values() if "B" in d["COLUMNS"]] == [stored]
    with pytest.raises(RuntimeError, match="holds no array"):
        r.getcell("B", 1)
    for row, cell in cells.items():
        assert np.array_equal(r.getcell("B", row), cell)
    assert_old_values(r)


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


