"""TaQL GROUPBY and HAVING with the group functions, checked against sqlite3
(counts, sums, minima, maxima) and NumPy (means, medians, variances,
fractiles) on random rows; keys of several columns and kinds, empty groups
and empty tables; negative LIMIT and OFFSET."""

import sqlite3

import numpy as np
import pytest

from tessaryl import tables

N = 500

DESC = {
    "K": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "B": {"valueType": "boolean", "dataManagerType": "StandardStMan"},
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "I": {"valueType": "int64", "dataManagerType": "StandardStMan"},
}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(31)
    return {
        "K": rng.integers(0, 9, N).astype(np.int32),
        "S": ["s%d" % k for k in rng.integers(0, 4, N)],
        "B": rng.integers(0, 2, N).astype(bool),
        "X": rng.normal(10.0, 3.0, N),
        "I": rng.integers(-1000, 1000, N),
    }


@pytest.fixture(scope="module")
def t(tmp_path_factory, data):
    tab = tables.table(str(tmp_path_factory.mktemp("grp") / "t.tab"), DESC, nrow=N)
    for name, v in data.items():
        tab.putcol(name, v)
    tab.flush()
    return tab


@pytest.fixture(scope="module")
def db(data):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (K INTEGER, S TEXT, B INTEGER, X REAL, I INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                    [(int(k), s, int(b), float(x), int(i))
                     for k, s, b, x, i in zip(*(data[c] for c in DESC))])
    return con


def rows_of(result):
    cols = []
    for name in result.colnames():
        cols.append([result.getcell(name, r) for r in range(result.nrows())])
    out = []
    for r in zip(*cols):
        out.append(tuple(x.item() if hasattr(x, "item") and np.ndim(x) == 0 else x for x in r))
    return out


def approx_rows(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert len(g) == len(w)
        for a, b in zip(g, w):
            if isinstance(b, float):
                assert a == pytest.approx(b, rel=1e-12, abs=1e-9)
            else:
                assert a == b


# TaQL, then SQL giving the same rows in the same order; groups come in the
# order of their first rows, which min(rowid) states for SQL.
SQLITE_CASES = [
    ("SELECT K, gcount(), gsum(I), gmin(I), gmax(I), gsum(X), gmin(X), gmax(X) "
     "FROM $1 GROUPBY K",
     "SELECT K, count(*), sum(I), min(I), max(I), sum(X), min(X), max(X) "
     "FROM t GROUP BY K ORDER BY min(rowid)"),
    ("SELECT K, S, B, gcount(), gsum(I), gmin(X), gmax(I) FROM $1 GROUPBY K, S, B",
     "SELECT K, S, B, count(*), sum(I), min(X), max(I) FROM t GROUP BY K, S, B "
     "ORDER BY min(rowid)"),
    ("SELECT S, gcount(), gsum(K) FROM $1 WHERE X > 9 GROUPBY S",
     "SELECT S, count(*), sum(K) FROM t WHERE X > 9 GROUP BY S ORDER BY min(rowid)"),
    ("SELECT K, gsum(I) FROM $1 GROUPBY K HAVING gcount() > 50 AND gsum(I) > -5000",
     "SELECT K, sum(I) FROM t GROUP BY K HAVING count(*) > 50 AND sum(I) > -5000 "
     "ORDER BY min(rowid)"),
    ("SELECT K, gmax(X) FROM $1 GROUPBY K ORDERBY gsum(I) DESC, K LIMIT 4 OFFSET 2",
     "SELECT K, max(X) FROM t GROUP BY K ORDER BY sum(I) DESC, K LIMIT 4 OFFSET 2"),
    ("SELECT K * 2 + 1, gsum(I) - gcount() * K FROM $1 GROUPBY K * 2 + 1",
     "SELECT K * 2 + 1, sum(I) - count(*) * K FROM t GROUP BY K * 2 + 1 ORDER BY min(rowid)"),
    ("SELECT B, gcount(), gntrue(B) FROM $1 GROUPBY B",
     "SELECT B, count(*), sum(B) FROM t GROUP BY B ORDER BY min(rowid)"),
    ("SELECT gcount(), gsum(I), gmin(X), gmax(X) FROM $1 WHERE K < 3",
     "SELECT count(*), sum(I), min(X), max(X) FROM t WHERE K < 3"),
]


@pytest.mark.parametrize("taql,sql", SQLITE_CASES)
def test_against_sqlite(t, db, taql, sql):
    approx_rows(rows_of(tables.taql(taql, [t])), db.execute(sql).fetchall())


def groups_of(data, key):
    order = []
    members = {}
    for r, k in enumerate(key):
        if k not in members:
            members[k] = []
            order.append(k)
        members[k].append(r)
    return [(k, np.array(members[k])) for k in order]


NUMPY_FUNCS = [
    ("gmean", lambda v: np.mean(v)),
    ("gavg", lambda v: np.mean(v)),
    ("gmedian", lambda v: np.median(v)),
    ("gvariance", lambda v: np.var(v)),
    ("gstddev", lambda v: np.std(v)),
    ("grms", lambda v: np.sqrt(np.mean(v * v))),
    ("gsumsqr", lambda v: np.sum(v * v)),
    ("gproduct", lambda v: np.prod(v)),
    ("gfractile", lambda v: np.percentile(v, 50)),
]


@pytest.mark.parametrize("name,ref", NUMPY_FUNCS)
def test_against_numpy(t, data, name, ref):
    got = rows_of(tables.taql("SELECT K, %s(X) FROM $1 GROUPBY K" % name, [t]))
    want = groups_of(data, data["K"])
    assert [g[0] for g in got] == [int(k) for k, _ in want]
    for (_, value), (_, rows) in zip(got, want):
        assert value == pytest.approx(ref(data["X"][rows]), rel=1e-9)


@pytest.mark.parametrize("fraction", [0.0, 0.1, 0.25, 0.3, 0.5, 0.9, 1.0])
def test_fractiles_against_numpy(t, data, fraction):
    got = rows_of(tables.taql("SELECT gfractile(X, %r), gfractile(I, %r) FROM $1 GROUPBY S"
                              % (fraction, fraction), [t]))
    for (fx, fi), (_, rows) in zip(got, groups_of(data, data["S"])):
        assert fx == pytest.approx(np.percentile(data["X"][rows], 100 * fraction), rel=1e-12)
        assert fi == pytest.approx(np.percentile(data["I"][rows], 100 * fraction), rel=1e-12)


def test_integer_statistics_against_numpy(t, data):
    got = rows_of(tables.taql(
        "SELECT gmean(I), gmedian(I), gvariance(I), gstddev(I), grms(K) FROM $1 GROUPBY S", [t]))
    for row, (_, rows) in zip(got, groups_of(data, data["S"])):
        i = data["I"][rows].astype(float)
        k = data["K"][rows].astype(float)
        assert row == pytest.approx((i.mean(), np.median(i), i.var(), i.std(),
                                     np.sqrt(np.mean(k * k))), rel=1e-9)


def test_logical_first_last_and_rows(t, data):
    got = rows_of(tables.taql(
        "SELECT gany(B), gall(B), gntrue(B), gnfalse(B), gfirst(X), glast(X), "
        "gaggr(I), growid() FROM $1 GROUPBY K", [t]))
    for row, (_, rows) in zip(got, groups_of(data, data["K"])):
        b = data["B"][rows]
        assert row[:4] == (bool(b.any()), bool(b.all()), int(b.sum()), int((~b).sum()))
        assert row[4] == data["X"][rows[0]] and row[5] == data["X"][rows[-1]]
        assert list(row[6]) == list(data["I"][rows])
        assert list(row[7]) == list(rows)


def test_result_kinds(t):
    r = rows_of(tables.taql("SELECT gsum(I), gsum(X), gmin(K), gmax(B), gmean(I) "
                            "FROM $1 WHERE K = 1", [t]))[0]
    assert [type(x) for x in r] == [int, float, int, int, float]


def test_integer_sums_are_exact(tmp_path):
    tab = tables.table(str(tmp_path / "big.tab"), {"I": DESC["I"]}, nrow=3)
    tab.putcol("I", np.array([2**62, 1, 3], dtype=np.int64))
    got = rows_of(tables.taql("SELECT gsum(I), gmax(I), gmin(I) FROM $1", [tab]))
    assert got == [(2**62 + 4, 2**62, 1)]


def test_one_group_without_groupby(t, data):
    got = rows_of(tables.taql("SELECT gcount(), gsum(K), K FROM $1", [t]))
    assert got == [(N, int(data["K"].sum()), int(data["K"][0]))]


@pytest.mark.parametrize("where", ["K > 100", "NOSUCH > 1"])
def test_empty_group(t, where):
    got = rows_of(tables.taql(
        "SELECT gcount(), gsum(I), gsum(X), gmin(X), gproduct(X), gmean(X), gmedian(I), "
        "gfractile(X, 0.2), gany(B), gall(B), gntrue(B), gnfalse(B), glast(X) "
        "FROM $1 WHERE " + where, [t]))
    assert got == [(0, 0, 0, 0, 1, 0.0, 0.0, 0.0, False, False, 0, 0, 0)]
    # With GROUPBY there is no group at all.
    r = tables.taql("SELECT K, gcount() FROM $1 WHERE %s GROUPBY K" % where, [t])
    assert r.nrows() == 0


def test_empty_table(tmp_path):
    tab = tables.table(str(tmp_path / "e.tab"), DESC, nrow=0)
    assert rows_of(tables.taql("SELECT gcount(), gsum(X), gmean(I) FROM $1", [tab])) == [
        (0, 0, 0.0)]
    assert tables.taql("SELECT K, gcount() FROM $1 GROUPBY K, S", [tab]).nrows() == 0
    assert tables.taql("SELECT K FROM $1 GROUPBY K HAVING gcount() > 0", [tab]).nrows() == 0


def test_spec_examples(tmp_path):
    tab = tables.table(str(tmp_path / "x.tab"), {"X": DESC["X"], "K": DESC["K"]}, nrow=5)
    tab.putcol("X", np.array([10.0, 20.0, 30.0, 40.0, 50.0]))
    tab.putcol("K", np.array([4, 1, 3, 2, 7], dtype=np.int32))
    one = lambda q: rows_of(tables.taql(q, [tab]))[0]
    assert one("SELECT gfractile(X, 0.25), gfractile(X, -1), gfractile(X, 7) FROM $1") == (
        20.0, 10.0, 50.0)
    assert one("SELECT gfractile(X, 0.3) FROM $1 WHERE X < 25") == (13.0,)
    assert one("SELECT gmedian(K), gvariance(K), gstddev(K) FROM $1 WHERE K < 5") == (
        2.5, 1.25, pytest.approx(1.25 ** 0.5))
    assert one("SELECT rowid(), gcount(1, 2) FROM $1 WHERE X > 15") == (1, 4)


@pytest.mark.parametrize("query,message", [
    ("SELECT gsum(X * 2) FROM $1",
     'GSUM expects a column name, got Binary(Name("X"), Mul, Int(2))'),
    ("SELECT gaggr(1) FROM $1 GROUPBY K", "GAGGR expects a column name, got Int(1)"),
    ("SELECT gsum(S) FROM $1 GROUPBY K", 'GSUM on non-number Str("s'),
    ("SELECT gmean() FROM $1", "GMEAN expects 1 argument(s), got 0"),
    ("SELECT rowid FROM $1 GROUPBY K", "rowid is only available as rowid()"),
    ("SELECT gmax(NOSUCH) FROM $1 GROUPBY K", "NOSUCH"),
    ("SELECT K FROM $1 GROUPBY K ORDERBY gsum(S)", "GSUM on non-number"),
])
def test_errors(t, query, message):
    with pytest.raises(RuntimeError) as e:
        tables.taql(query, [t])
    assert message in str(e.value)


def test_group_functions_need_a_group(t):
    # Outside a grouped selection a group function is not a row function.
    with pytest.raises(RuntimeError, match="GSUM"):
        tables.taql("SELECT K FROM $1 ORDERBY gsum(K)", [t])


@pytest.mark.parametrize("clause,rows", [
    ("LIMIT -5", []), ("OFFSET -5", [0, 1, 2, 3]), ("OFFSET -2 LIMIT 2", [0, 1]),
    ("LIMIT +2", [0, 1]), ("LIMIT -9223372036854775807", []),
])
def test_negative_limit_and_offset(tmp_path, clause, rows):
    tab = tables.table(str(tmp_path / "l.tab"), {"K": DESC["K"]}, nrow=4)
    tab.putcol("K", np.arange(4, dtype=np.int32))
    r = tables.taql("SELECT K FROM $1 " + clause, [tab])
    assert [r.getcell("K", k) for k in range(r.nrows())] == rows
    # Grouped, counting groups.
    assert tables.taql("SELECT K, gcount() FROM $1 GROUPBY K " + clause, [tab]).nrows() == len(
        rows)


def test_show_functions_lists_the_registry(t):
    r = tables.taql("SHOW FUNCTIONS")
    assert r.colnames() == ["name", "arguments", "kinds", "category"]
    rows = {r.getcell("name", k): (r.getcell("arguments", k), r.getcell("category", k))
            for k in range(r.nrows())}
    assert rows["GFRACTILE"] == ("1..", "group") and rows["GCOUNT"] == ("0..", "group")
    assert rows["SQRT"] == ("1", "math") and rows["SUBSTR"][0] == "2..3"
    assert {"MEAN", "CTIME", "UPPER", "GSUM", "GMEDIAN"} <= set(rows)
    # Every listed function is known to the evaluator: a scalar one called
    # with a wrong count reports its arity, not an unknown name.
    for name, (_, category) in rows.items():
        if category == "group":
            continue
        try:
            tables.taql("CALC %s(1, 2, 3, 4) FROM $1" % name, [t])
        except RuntimeError as e:
            assert "unknown" not in str(e), name
