"""TaQL SELECT: clauses checked against sqlite3 on the same random rows, the
places where TaQL differs from SQL, every column type, subqueries and
SELECT INTO."""

import hashlib
import json
import os
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables

N = 300

DESC = {
    "I": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "D": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "B": {"valueType": "boolean", "dataManagerType": "StandardStMan"},
    "L": {"valueType": "int64", "dataManagerType": "IncrementalStMan"},
}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20)
    # Few distinct values, so that orderings have many ties.
    return {
        "I": rng.integers(-4, 5, N).astype(np.int32),
        "D": rng.integers(0, 12, N) / 4.0,
        "S": ["w%d" % k for k in rng.integers(0, 15, N)],
        "B": rng.integers(0, 2, N).astype(bool),
        "L": rng.integers(-2**40, 2**40, N),
    }


@pytest.fixture(scope="module")
def t(tmp_path_factory, data):
    tab = tables.table(str(tmp_path_factory.mktemp("sel") / "t.tab"), DESC, nrow=N)
    for name, v in data.items():
        tab.putcol(name, v)
    tab.flush()
    return tab


@pytest.fixture(scope="module")
def db(data):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (I INTEGER, D REAL, S TEXT, B INTEGER, L INTEGER)")
    rows = zip(*(data[k] for k in DESC))
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                    [(int(i), float(d), s, int(b), int(l)) for i, d, s, b, l in rows])
    return con


def rows_of(result):
    cols = []
    for name in result.colnames():
        v = result.getcol(name) if result.nrows() else []
        cols.append([x.item() if hasattr(x, "item") else x for x in v])
    return [tuple(int(x) if isinstance(x, bool) else x for x in r) for r in zip(*cols)]


# TaQL statement, then the SQL giving the same rows in the same order (rowid
# makes the table order explicit where SQL leaves it open).
CASES = [
    ("SELECT I, D FROM $1 WHERE D > 1.3 AND I < 2",
     "SELECT I, D FROM t WHERE D > 1.3 AND I < 2 ORDER BY rowid"),
    ("SELECT * FROM $1 WHERE NOT (I > 0) OR B",
     "SELECT * FROM t WHERE NOT (I > 0) OR B ORDER BY rowid"),
    ("SELECT S, L FROM $1 WHERE S < 'w5' AND L >= 0",
     "SELECT S, L FROM t WHERE S < 'w5' AND L >= 0 ORDER BY rowid"),
    ("SELECT I FROM $1 WHERE I IN (1, 3, -2)",
     "SELECT I FROM t WHERE I IN (1, 3, -2) ORDER BY rowid"),
    ("SELECT I * 2 + 1, D - I, L - 5 FROM $1 WHERE D <= 2",
     "SELECT I * 2 + 1, D - I, L - 5 FROM t WHERE D <= 2 ORDER BY rowid"),
    ("SELECT * FROM $1 ORDERBY I", "SELECT * FROM t ORDER BY I, rowid"),
    ("SELECT * FROM $1 ORDERBY I DESC", "SELECT * FROM t ORDER BY I DESC, rowid DESC"),
    ("SELECT * FROM $1 ORDERBY D", "SELECT * FROM t ORDER BY D, rowid"),
    ("SELECT * FROM $1 ORDERBY D DESC", "SELECT * FROM t ORDER BY D DESC, rowid DESC"),
    ("SELECT * FROM $1 ORDERBY S", "SELECT * FROM t ORDER BY S, rowid"),
    ("SELECT * FROM $1 ORDERBY I, D DESC", "SELECT * FROM t ORDER BY I, D DESC, rowid DESC"),
    ("SELECT * FROM $1 ORDERBY B DESC, S, I", "SELECT * FROM t ORDER BY B DESC, S, I, rowid"),
    ("SELECT * FROM $1 ORDERBY I + D, L DESC",
     "SELECT * FROM t ORDER BY I + D, L DESC, rowid DESC"),
    ("SELECT I, S FROM $1 WHERE B ORDERBY S DESC, I",
     "SELECT I, S FROM t WHERE B ORDER BY S DESC, I, rowid"),
    ("SELECT UNIQUE I, B FROM $1",
     "SELECT I, B FROM t GROUP BY I, B ORDER BY MIN(rowid)"),
    ("SELECT UNIQUE S FROM $1 WHERE I > 0 ORDERBY S",
     "SELECT DISTINCT S FROM t WHERE I > 0 ORDER BY S"),
    ("SELECT * FROM $1 ORDERBY D LIMIT 7 OFFSET 5",
     "SELECT * FROM t ORDER BY D, rowid LIMIT 7 OFFSET 5"),
    ("SELECT * FROM $1 ORDERBY D OFFSET 5 LIMIT 7",
     "SELECT * FROM t ORDER BY D, rowid LIMIT 7 OFFSET 5"),
    ("SELECT I FROM $1 LIMIT 9223372036854775807",
     "SELECT I FROM t ORDER BY rowid"),
    ("SELECT I FROM $1 OFFSET 9223372036854775807", "SELECT I FROM t LIMIT 0"),
    ("SELECT I FROM $1 LIMIT 0", "SELECT I FROM t LIMIT 0"),
    ("SELECT I FROM $1 OFFSET 0 LIMIT 3", "SELECT I FROM t ORDER BY rowid LIMIT 3"),
    ("SELECT S FROM $1 WHERE D > 100", "SELECT S FROM t WHERE D > 100"),
]


@pytest.mark.parametrize("taql, sql", CASES)
def test_against_sqlite(t, db, taql, sql):
    assert rows_of(tables.taql(taql, [t])) == db.execute(sql).fetchall()


def test_unique_applies_after_limit(t, db):
    # LIMIT first, then UNIQUE: fewer rows than the distinct values.
    got = rows_of(tables.taql("SELECT UNIQUE B FROM $1 LIMIT 3", [t]))
    first3 = [r[0] for r in db.execute("SELECT B FROM t ORDER BY rowid LIMIT 3")]
    assert got == [(b,) for b in dict.fromkeys(first3)]


def test_names_of_output_columns(t):
    r = tables.taql("SELECT I, I+1, 2*I, D AS DD, rowid FROM $1 LIMIT 2", [t])
    assert r.colnames() == ["I", "col0", "col1", "DD", "rowid"]
    assert r.getcol("rowid").tolist() == [0, 1]


def test_stored_kinds_are_kept(t, data):
    # A plain column keeps its type; an expression over it is 64-bit.
    r = tables.taql("SELECT I, I + 0 AS J, B, D FROM $1 WHERE I > 0", [t])
    keep = data["I"] > 0
    assert r.getcoldesc("I")["valueType"] == "int"
    assert r.getcoldesc("J")["valueType"] == "int64"
    assert r.getcoldesc("B")["valueType"] == "boolean"
    np.testing.assert_array_equal(r.getcol("I"), data["I"][keep])
    np.testing.assert_array_equal(r.getcol("B"), data["B"][keep])


# --- Where TaQL differs from SQL ------------------------------------------------

@pytest.fixture
def nan_table(tmp_path):
    tab = tables.table(str(tmp_path / "n.tab"), {
        "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
        "F": {"valueType": "float", "dataManagerType": "StandardStMan", "ndim": 1,
              "shape": [3]},
    }, nrow=6)
    tab.putcol("X", np.array([3.0, np.nan, 1.0, np.nan, 2.0, 1.0]))
    tab.putcol("F", np.arange(18, dtype=np.float32).reshape(6, 3))
    tab.flush()
    return tab


def test_nan_equals_every_number(nan_table):
    r = tables.taql("SELECT rowid FROM $1 WHERE X = 1", [nan_table])
    assert r.getcol("rowid").tolist() == [1, 2, 3, 5]
    r = tables.taql("SELECT rowid FROM $1 WHERE X > 1", [nan_table])
    assert r.getcol("rowid").tolist() == [0, 4]


def test_ordering_with_nan_keeps_every_row(nan_table):
    # NaN equals every number, so the keys have no strict weak order; the
    # merge sort still gives each row once.
    for order in ("X", "X DESC", "X, rowid DESC"):
        r = tables.taql("SELECT rowid FROM $1 ORDERBY " + order, [nan_table])
        assert sorted(r.getcol("rowid").tolist()) == list(range(6))


def test_ordering_all_nan_keeps_table_order(tmp_path):
    tab = tables.table(str(tmp_path / "a.tab"),
                       {"X": {"valueType": "double", "dataManagerType": "StandardStMan"}},
                       nrow=100)
    tab.putcol("X", np.full(100, np.nan))
    tab.flush()
    assert tables.taql("SELECT rowid FROM $1 ORDERBY X", [tab]).getcol(
        "rowid").tolist() == list(range(100))
    assert tables.taql("SELECT rowid FROM $1 ORDERBY X DESC", [tab]).getcol(
        "rowid").tolist() == list(range(99, -1, -1))


def test_arrays_compare_by_length(nan_table):
    # Arrays of one length are equal, whatever their elements; an array
    # and a number are unordered, so equal.
    assert tables.taql("SELECT rowid FROM $1 WHERE F = 1", [nan_table]).nrows() == 6
    assert tables.taql("SELECT rowid FROM $1 WHERE F > 1", [nan_table]).nrows() == 0
    r = tables.taql("SELECT rowid FROM $1 ORDERBY F DESC", [nan_table])
    assert r.getcol("rowid").tolist() == [5, 4, 3, 2, 1, 0]


def test_array_columns_in_projection_and_condition(nan_table):
    r = tables.taql("SELECT F, X FROM $1 WHERE F[1] > 6", [nan_table])
    f = np.arange(18, dtype=np.float32).reshape(6, 3)
    keep = f[:, 1] > 6
    np.testing.assert_array_equal(r.getcol("F"), f[keep])
    assert r.getcoldesc("F")["valueType"] == "float"


def test_in_subquery_set_is_true_for_numbers(t):
    # A subquery inside a set is unordered against a number, so it equals it.
    r = tables.taql("SELECT I FROM $1 WHERE I IN ([SELECT I FROM $1 WHERE I > 100])", [t])
    assert r.nrows() == N


def test_where_on_a_missing_column_is_empty(t):
    assert tables.taql("SELECT * FROM $1 WHERE NOSUCH > 1", [t]).nrows() == 0


def test_missing_output_column(t, tmp_path):
    with pytest.raises(RuntimeError, match="attribute `NOSUCH` of table does not exist"):
        tables.taql("SELECT NOSUCH FROM $1", [t])
    empty = tables.table(str(tmp_path / "e.tab"), DESC, nrow=0)
    r = tables.taql("SELECT NOSUCH FROM $1", [empty])
    assert r.colnames() == ["NOSUCH"] and r.nrows() == 0


def test_subquery_index_against_numpy(t, data, tmp_path):
    other = tables.table(str(tmp_path / "o.tab"), DESC, nrow=3)
    other.putcol("I", np.array([1, 3, 2], np.int32))
    other.flush()
    r = tables.taql("SELECT I FROM $1 WHERE I = [SELECT I FROM $2 ORDERBY I DESC][0]",
                    [t, other])
    assert r.getcol("I").tolist() == [3] * int((data["I"] == 3).sum())
    with pytest.raises(RuntimeError, match=r"out-of-range table \(got 3\)"):
        tables.taql("SELECT [SELECT I FROM $3][0] FROM $1", [t, other])
    # A WHERE error drops the row, so the mismatched table empties the result.
    assert tables.taql("SELECT I FROM $1 WHERE I = [SELECT I FROM $3][0]",
                       [t, other]).nrows() == 0


def test_groupby_lists_groups_in_first_row_order(t, data):
    r = tables.taql("SELECT I FROM $1 GROUPBY I", [t])
    assert r.getcol("I").tolist() == list(dict.fromkeys(data["I"].tolist()))
    r = tables.taql("SELECT I FROM $1 GROUPBY I HAVING I > 0 ORDERBY I DESC LIMIT 2", [t])
    assert r.getcol("I").tolist() == [4, 3]
    # HAVING without GROUPBY is ignored.
    assert tables.taql("SELECT * FROM $1 HAVING I > 100", [t]).nrows() == N


@pytest.mark.parametrize("statement", [
    "SELECT * FROM $1", "SELECT * FROM $1 WHERE I > 0 ORDERBY D DESC LIMIT 3 OFFSET 1",
    "SELECT UNIQUE I, S FROM $1", "SELECT I + 1, S FROM $1 ORDERBY S",
    "SELECT I FROM $1 GROUPBY I HAVING I > 0", "SELECT [SELECT I FROM $1][0] FROM $1",
])
def test_empty_table(tmp_path, statement):
    empty = tables.table(str(tmp_path / "e.tab"), DESC, nrow=0)
    assert tables.taql(statement, [empty]).nrows() == 0


# --- Every column type ------------------------------------------------------------

TYPES = {
    "boolean": np.bool_, "uchar": np.uint8, "short": np.int16, "ushort": np.uint16,
    "int": np.int32, "uint": np.uint32, "int64": np.int64, "float": np.float32,
    "double": np.float64, "complex": np.complex64, "dcomplex": np.complex128,
}
M = 7


def typed_table(path):
    desc = {}
    for vt in list(TYPES) + ["string"]:
        desc["s_" + vt] = {"valueType": vt, "dataManagerType": "StandardStMan"}
        desc["a_" + vt] = {"valueType": vt, "dataManagerType": "StandardStMan", "ndim": 1,
                           "shape": [2]}
    tab = tables.table(path, desc, nrow=M)
    rng = np.random.default_rng(5)
    values = {}
    for vt, dt in TYPES.items():
        s = rng.integers(0, 100, M)
        a = rng.integers(0, 100, (M, 2))
        if np.issubdtype(dt, np.complexfloating):
            s = s + 1j * s[::-1]
            a = a - 2j * a
        values["s_" + vt] = np.asarray(s).astype(dt)
        values["a_" + vt] = np.asarray(a).astype(dt)
    values["s_string"] = ["a string longer than eight characters %d" % k for k in range(M)]
    values["a_string"] = np.array([["x%d" % k, "long text %d" % k * 3] for k in range(M)])
    for name, v in values.items():
        tab.putcol(name, v)
    tab.flush()
    return tab, values


def check_values(got, values, rows):
    for name, v in values.items():
        want = np.asarray(v)[rows]
        g = got[name]
        g = np.asarray(g["array"] if isinstance(g, dict) else g)  # string arrays
        if want.dtype.kind in "US":
            assert [str(x) for x in g.ravel()] == [str(x) for x in want.ravel()], name
        else:
            np.testing.assert_array_equal(g, want, err_msg=name)
            assert g.dtype == want.dtype, name


def test_every_type_in_a_result(tmp_path):
    tab, values = typed_table(str(tmp_path / "ty.tab"))
    r = tables.taql("SELECT * FROM $1 WHERE s_int > 20 ORDERBY s_double DESC", [tab])
    # A descending key lists equal keys later rows first.
    backwards = np.arange(M)[::-1]
    order = backwards[np.argsort(-values["s_double"][::-1], kind="stable")]
    order = [k for k in order if values["s_int"][k] > 20]
    assert r.nrows() == len(order)
    check_values({n: r.getcol(n) for n in values}, values, order)


# --- SELECT INTO --------------------------------------------------------------

def tree_digest(path):
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(path)):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(root, f)
            h.update(p.encode())
            with open(p, "rb") as fh:
                h.update(fh.read())
    return h.hexdigest()


READER = r"""
import json, sys
import numpy as np
from tessaryl import tables
t = tables.table(sys.argv[1])
out = {"nrows": t.nrows(), "keywords": sorted(t.getkeywords())}
for n in t.colnames():
    d = t.getcoldesc(n)
    v = t.getcol(n) if t.nrows() else []
    if isinstance(v, dict):
        v = v["array"]
    if isinstance(v, np.ndarray):
        v = v.tolist()
    if v and isinstance(np.ravel(v)[0], complex):
        v = [[z.real, z.imag] for z in np.ravel(v)]
    out[n] = {"type": d["valueType"], "ndim": d.get("ndim", 0), "values": v}
print(json.dumps(out, default=str))
"""


def read_elsewhere(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", READER, path], capture_output=True,
                         text=True, env=env, check=True)
    return json.loads(out.stdout)


def test_into_writes_every_type(tmp_path):
    tab, values = typed_table(str(tmp_path / "ty.tab"))
    tab.putkeyword("KW", 5)
    tab.flush()
    dest = str(tmp_path / "into.tab")
    r = tables.taql("SELECT * INTO %s FROM $1 WHERE s_int > 20" % dest, [tab])
    assert r.nrows() == int((values["s_int"] > 20).sum())
    got = read_elsewhere(dest)
    assert got["keywords"] == []
    rows = np.nonzero(values["s_int"] > 20)[0]
    for name, v in values.items():
        vt = name[2:]
        assert got[name]["type"] == vt, name
        want = np.asarray(v)[rows]
        if want.dtype.kind == "c":
            want = [[z.real, z.imag] for z in want.ravel()]
            assert np.allclose(np.array(got[name]["values"], float), np.array(want, float))
        elif want.dtype.kind in "US":
            assert np.ravel(got[name]["values"]).tolist() == want.ravel().tolist()
        else:
            np.testing.assert_array_equal(np.array(got[name]["values"]), want, err_msg=name)
    for name in values:
        assert (got[name]["ndim"] in (0, -1)) == name.startswith("s_"), name


def test_into_expressions_and_no_rows(t, tmp_path, data):
    dest = str(tmp_path / "x.tab")
    tables.taql("SELECT 2*I AS X, D, I INTO %s FROM $1 ORDERBY D" % dest, [t])
    got = read_elsewhere(dest)
    order = np.argsort(data["D"], kind="stable")
    assert got["X"]["type"] == "int64" and got["I"]["type"] == "int"
    assert got["D"]["type"] == "double"
    assert got["X"]["values"] == (2 * data["I"][order].astype(np.int64)).tolist()
    assert got["D"]["values"] == data["D"][order].tolist()
    dest2 = str(tmp_path / "none.tab")
    tables.taql("SELECT I, S INTO %s FROM $1 WHERE I > 100" % dest2, [t])
    got = read_elsewhere(dest2)
    assert got["nrows"] == 0
    assert got["I"]["type"] == got["S"]["type"] == "int64"


def test_into_an_existing_path_is_refused(t, tmp_path):
    dest = str(tmp_path / "old.tab")
    tables.taql("SELECT I INTO %s FROM $1" % dest, [t])
    old = tables.table(dest, readonly=False)
    old.putcol("I", np.zeros(N, np.int32))
    old.flush()
    before = tree_digest(dest)
    entries = sorted(os.listdir(tmp_path))
    for statement in ("SELECT * INTO %s FROM $1", "SELECT S INTO %s/ FROM $1"):
        with pytest.raises(RuntimeError, match="already exists"):
            tables.taql(statement % dest, [t])
    assert tree_digest(dest) == before
    assert sorted(os.listdir(tmp_path)) == entries
    # A plain file is refused too.
    f = tmp_path / "file"
    f.write_text("keep")
    with pytest.raises(RuntimeError, match="already exists"):
        tables.taql("SELECT I INTO %s FROM $1" % f, [t])
    assert f.read_text() == "keep"


def test_into_an_empty_directory(t, tmp_path):
    dest = tmp_path / "new.tab"
    dest.mkdir()
    tables.taql("SELECT I INTO %s FROM $1" % dest, [t])
    assert np.array_equal(tables.table(str(dest)).getcol("I"), t.getcol("I"))
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


def test_failed_into_leaves_nothing(t, tmp_path):
    (tmp_path / "plain").write_text("")
    entries = sorted(os.listdir(tmp_path))
    dest = str(tmp_path / "bad.tab")
    with pytest.raises(RuntimeError, match="NOSUCH"):
        tables.taql("SELECT NOSUCH INTO %s FROM $1" % dest, [t])
    with pytest.raises(RuntimeError, match="SELECT INTO"):
        tables.taql("SELECT I INTO %s FROM $1" % (tmp_path / "plain" / "x.tab"), [t])
    assert sorted(os.listdir(tmp_path)) == entries


def test_into_through_select_run_and_module(t, tmp_path):
    dest = str(tmp_path / "m.tab")
    r = tables.taql("SELECT I INTO %s FROM $1 LIMIT 4" % dest, [t])
    assert r.nrows() == 4
    assert tables.table(dest).getcol("I").tolist() == t.getcol("I")[:4].tolist()
