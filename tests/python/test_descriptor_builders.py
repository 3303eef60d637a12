import json
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables


def in_other_process(code, *args):
    """Runs `code` in a fresh interpreter (argv[1:] = args) and returns the
    JSON it prints."""
    out = subprocess.run([sys.executable, "-c", "import json, sys\nfrom tessaryl import tables\n" + code,
                          *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def test_scalar_defaults_and_key_order():
    d = tables.makescacoldesc("A", 1)
    assert d == {"name": "A", "desc": {"valueType": "int", "dataManagerType": "",
                                        "dataManagerGroup": "", "option": 0, "maxlen": 0,
                                        "comment": "", "keywords": {}}}
    assert list(d) == ["name", "desc"]
    assert list(d["desc"]) == ["valueType", "dataManagerType", "dataManagerGroup", "option",
                               "maxlen", "comment", "keywords"]


@pytest.mark.parametrize("value,name", [(True, "boolean"), (1, "int"), (2**70, "int"),
                                        (1.5, "double"), (1j, "dcomplex"), ("s", "string"),
                                        ({}, "record")])
def test_value_type_from_sample(value, name):
    assert tables.makescacoldesc("A", value)["desc"]["valueType"] == name
    assert tables.makearrcoldesc("A", value)["desc"]["valueType"] == name


def test_underivable_value_type():
    with pytest.raises(TypeError, match=r"^Value type could not be derived for \[1, 2\]$"):
        tables.makescacoldesc("A", [1, 2])
    # Not looked at when a value type is given.
    assert tables.makescacoldesc("A", [1, 2], valuetype="int")["desc"]["valueType"] == "int"
    # Before the shape is looked at.
    with pytest.raises(TypeError, match="could not be derived"):
        tables.makearrcoldesc("A", object(), shape="bad")


def test_keywords_object_is_kept():
    kw = {"u": 1}
    d = tables.makescacoldesc("A", 1, keywords=kw)
    assert d["desc"]["keywords"] is kw
    kw["v"] = 2
    assert d["desc"]["keywords"] == {"u": 1, "v": 2}
    assert tables.makearrcoldesc("A", 1, keywords=kw)["desc"]["keywords"] is kw


def test_every_parameter_by_keyword():
    d = tables.makescacoldesc(columnname="C", value=None, datamanagertype="IncrementalStMan",
                              datamanagergroup="g", options=4, maxlen=8, comment="c",
                              valuetype="float", keywords={"k": 1})
    assert d["desc"] == {"valueType": "float", "dataManagerType": "IncrementalStMan",
                         "dataManagerGroup": "g", "option": 4, "maxlen": 8, "comment": "c",
                         "keywords": {"k": 1}}


@pytest.mark.parametrize("kwargs,ndim,shape", [
    ({"shape": [3, 4]}, 2, [3, 4]),
    ({"shape": (3, 4), "ndim": 5}, 5, [3, 4]),
    ({"shape": [2], "ndim": -1}, 1, [2]),
    ({}, 0, []),
    ({"ndim": 3}, 3, []),
    ({"shape": np.array([5, 6])}, 2, [5, 6]),
])
def test_array_shape_and_ndim(kwargs, ndim, shape):
    d = tables.makearrcoldesc("A", 1.0, **kwargs)["desc"]
    assert list(d) == ["valueType", "dataManagerType", "dataManagerGroup", "ndim", "shape",
                       "_c_order", "option", "maxlen", "comment", "keywords"]
    assert d["ndim"] == ndim and d["shape"] == shape and d["_c_order"] is True


@pytest.mark.parametrize("shape", ["34", [1.5], [None], 3, [True]])
def test_bad_shapes(shape):
    with pytest.raises(TypeError):
        tables.makearrcoldesc("A", 1, shape=shape)


@pytest.mark.parametrize("call,param", [
    (lambda: tables.makescacoldesc(1, 1), "columnname"),
    (lambda: tables.makescacoldesc("A", 1, datamanagertype=None), "datamanagertype"),
    (lambda: tables.makescacoldesc("A", 1, datamanagergroup=3), "datamanagergroup"),
    (lambda: tables.makescacoldesc("A", 1, options="0"), "options"),
    (lambda: tables.makescacoldesc("A", 1, maxlen=1.0), "maxlen"),
    (lambda: tables.makescacoldesc("A", 1, comment=b"x"), "comment"),
    (lambda: tables.makescacoldesc("A", 1, valuetype=1), "valuetype"),
    (lambda: tables.makescacoldesc("A", 1, keywords=[]), "keywords"),
    (lambda: tables.makearrcoldesc("A", 1, ndim="2"), "ndim"),
    (lambda: tables.makecoldesc(None, {}), "columnname"),
    (lambda: tables.makedminfo([]), "tabdesc"),
    (lambda: tables.makedminfo({}, group_spec=1), "group_spec"),
])
def test_wrong_parameter_types_name_the_parameter(call, param):
    with pytest.raises(TypeError, match=f"'{param}'"):
        call()


def test_int_parameters_beyond_64_bits():
    with pytest.raises(OverflowError, match="options"):
        tables.makescacoldesc("A", 1, options=2**63)


def test_makecoldesc_keeps_the_object():
    desc = object()
    d = tables.makecoldesc("A", desc)
    assert list(d) == ["name", "desc"] and d["name"] == "A" and d["desc"] is desc


def test_maketabdesc():
    a = tables.makescacoldesc("A", 1)
    b = tables.makearrcoldesc("B", 1.0, shape=[2])
    assert tables.maketabdesc() == {}
    assert tables.maketabdesc(None) == {}
    assert tables.maketabdesc(a) == {"A": a["desc"]}
    td = tables.maketabdesc((b, a))
    assert list(td) == ["B", "A"] and td["A"] is a["desc"]
    with pytest.raises(ValueError, match=r"^Column name A multiply used in table description$"):
        tables.maketabdesc([a, tables.makescacoldesc("A", 2.0)])
    with pytest.raises(TypeError, match="^maketabdesc expects a dict or a list of column descriptions$"):
        tables.maketabdesc(3)
    with pytest.raises(KeyError):
        tables.maketabdesc([{"desc": {}}])
    with pytest.raises(KeyError):
        tables.maketabdesc([{"name": "A"}])
    with pytest.raises(TypeError):
        tables.maketabdesc([{"name": 1, "desc": {}}])


def test_makedminfo_default_group():
    td = tables.maketabdesc([tables.makescacoldesc("A", 1), tables.makescacoldesc("B", 1.0)])
    assert tables.makedminfo(td) == {"*1": {"COLUMNS": ["A", "B"], "TYPE": "StandardStMan",
                                            "NAME": "StandardStMan", "SPEC": {}, "SEQNR": 0}}
    assert list(tables.makedminfo(td)["*1"]) == ["COLUMNS", "TYPE", "NAME", "SPEC", "SEQNR"]


def test_makedminfo_groups_in_first_seen_order_with_specs():
    spec = {"DEFAULTTILESHAPE": [4, 4]}
    td = {
        "A": {"dataManagerGroup": "g1", "dataManagerType": "TiledColumnStMan"},
        "B": {"dataManagerType": ""},
        "C": {"dataManagerGroup": "g1", "dataManagerType": "TiledColumnStMan"},
        "_keywords_": {"dataManagerGroup": "kw"},
        "_private_keywords_": {},
        "_define_hypercolumn_": {},
        "D": "not a dict",
        7: {"dataManagerGroup": "int key"},
    }
    info = tables.makedminfo(td, {"g1": spec, "other": 1})
    assert info == {
        "*1": {"COLUMNS": ["A", "C"], "TYPE": "TiledColumnStMan", "NAME": "g1", "SPEC": spec,
               "SEQNR": 0},
        "*2": {"COLUMNS": ["B"], "TYPE": "StandardStMan", "NAME": "StandardStMan", "SPEC": {},
               "SEQNR": 1},
    }
    assert info["*1"]["SPEC"] is spec


def test_makedminfo_mismatched_types():
    td = {"A": {"dataManagerGroup": "g", "dataManagerType": "IncrementalStMan"},
          "B": {"dataManagerGroup": "g"}}
    with pytest.raises(ValueError, match=r"^Mismatched dataManagerType 'StandardStMan' for "
                                         r"dataManagerGroup 'g' Previously, the type was "
                                         r"'IncrementalStMan'$"):
        tables.makedminfo(td)


def test_built_descriptions_create_tables_and_add_columns(tmp_path):
    path = str(tmp_path / "t")
    td = tables.maketabdesc([
        tables.makescacoldesc("I", 1),
        tables.makescacoldesc("S", "x", comment="names"),
        tables.makearrcoldesc("D", 1.0, shape=[2, 3]),
        tables.makescacoldesc("C", 0j, datamanagertype="IncrementalStMan", datamanagergroup="inc"),
    ])
    t = tables.table(path, td, nrow=2)
    t.putcol("I", np.array([3, 4], dtype=np.int32))
    t.putcol("D", np.arange(12.0).reshape(2, 2, 3))
    t.addcols(tables.maketabdesc([tables.makescacoldesc("F", 0.5, valuetype="float"),
                                  tables.makearrcoldesc("V", 1)]))
    t.addcols(tables.makescacoldesc("B", True))
    t.flush()
    t.close()
    got = in_other_process(
        "t = tables.table(sys.argv[1], readonly=True)\n"
        "print(json.dumps({'names': t.colnames(), 'nrows': t.nrows(),\n"
        "  'types': [t.getcoldesc(c)['valueType'] for c in t.colnames()],\n"
        "  'comment': t.getcoldesc('S')['comment'],\n"
        "  'shape': list(t.getcol('D').shape), 'I': t.getcol('I').tolist(),\n"
        "  'D': t.getcol('D').tolist()}))", path)
    assert got["names"] == ["I", "S", "D", "C", "F", "V", "B"]
    assert got["types"] == ["int", "string", "double", "dcomplex", "float", "int", "boolean"]
    assert got["nrows"] == 2 and got["comment"] == "names"
    assert got["shape"] == [2, 2, 3] and got["I"] == [3, 4]
    assert got["D"] == np.arange(12.0).reshape(2, 2, 3).tolist()


@pytest.mark.parametrize("fn,params", [
    ("makescacoldesc", "columnname, value, datamanagertype='', datamanagergroup='', options=0, "
                       "maxlen=0, comment='', valuetype='', keywords=None"),
    ("makearrcoldesc", "columnname, value, ndim=0, shape=None, datamanagertype='', "
                       "datamanagergroup='', options=0, maxlen=0, comment='', valuetype='', "
                       "keywords=None"),
    ("makecoldesc", "columnname, desc"),
    ("maketabdesc", "descs=None"),
    ("makedminfo", "tabdesc, group_spec=None"),
])
def test_published_signatures(fn, params):
    import inspect
    assert str(inspect.signature(getattr(tables, fn))) == f"({params})"
