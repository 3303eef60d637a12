"""TaQL from Python: the entry points, COUNT, CALC and SHOW, result tables
and their scratch directories, and the errors."""

import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

from tessaryl import tables

N = 50

DESC = {
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "I": {"valueType": "int", "dataManagerType": "IncrementalStMan"},
    "B": {"valueType": "boolean", "dataManagerType": "StandardStMan"},
    "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "C": {"valueType": "dcomplex", "dataManagerType": "StandardStMan"},
    "F": {"valueType": "float", "dataManagerType": "StandardStMan", "ndim": 2,
          "shape": [2, 3], "_c_order": True},
}


def sample_values():
    x = np.linspace(-3.0, 4.0, N)
    x[7] = np.nan
    i = (np.arange(N) % 9 - 4).astype(np.int32)
    b = np.arange(N) % 4 == 1
    s = ["s%d" % k for k in range(N)]
    c = np.arange(N) + 1j * (np.arange(N) - 2.0)
    f = np.arange(N * 6, dtype=np.float32).reshape(N, 2, 3)
    return {"X": x, "I": i, "B": b, "S": s, "C": c, "F": f}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.tab")


@pytest.fixture
def vals():
    return sample_values()


@pytest.fixture
def t(path, vals):
    tab = tables.table(path, DESC, nrow=N)
    for name, v in vals.items():
        tab.putcol(name, v)
    tab.flush()
    return tab


def one(result, column="count"):
    return result.getcol(column)[0]


# --- Entry points ------------------------------------------------------------------

@pytest.mark.parametrize("func, signature", [
    (tables.taql, '(query, tables=None, style="Python", _readonly=None)'),
    (tables._cleanup_scratch, "()"),
])
def test_module_signatures(func, signature):
    assert func.__text_signature__ == signature


@pytest.mark.parametrize("method, signature", [
    ("taql", "($self, query)"),
    ("query", "($self, query, _options=None)"),
    ("select", "($self, query, _sort=False, _only_unnamed=False)"),
    ("sort", "($self, column, _addtoprefix=False)"),
    ("select_run", "($self, sql)"),
])
def test_method_signatures(t, method, signature):
    assert getattr(type(t), method).__text_signature__ == signature


def test_entry_points_return_tables(t):
    for r in (tables.taql("COUNT FROM $1", [t]), tables.taql("count from $1", tables=[t]),
              t.taql("COUNT FROM $1"), tables.taql("COUNT FROM $1", [t], "SQL", True),
              tables.taql("COUNT FROM $1", [t], style="anything", _readonly=False)):
        assert type(r) is type(t)
        assert r.iswritable()
        assert r.colnames() == ["count"]
        assert r.getcol("count").tolist() == [N]


@pytest.mark.parametrize("call, statement", [
    (lambda t: t.query("X > 1"), "SELECT * FROM $1 WHERE X > 1"),
    (lambda t: t.select("X > 1", _sort=True), "SELECT * FROM $1 WHERE X > 1"),
    (lambda t: t.sort("X DESC"), "SELECT * FROM $1 ORDERBY X DESC"),
    (lambda t: t.select_run("SELECT * FROM $1 WHERE X > 1"), "SELECT * FROM $1 WHERE X > 1"),
])
def test_methods_give_the_rows_of_the_module_taql(t, call, statement):
    got, want = call(t), tables.taql(statement, [t])
    assert got.nrows() == want.nrows() > 0
    assert got.colnames() == want.colnames() == list(DESC)
    for name in DESC:
        a, b = got.getcol(name), want.getcol(name)
        if isinstance(a, list):
            assert a == b
        else:
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("statement, message", [
    ("CREATE TABLE", "TaQL parse error: expected table path"),
    ("UPDATE $1 SET X = 0 foo", "TaQL parse error: trailing tokens after query"),
    ("DELETE $1", "TaQL parse error: expected FROM after DELETE"),
    ("INSERT INTO $1 VALUES (1)", "TaQL parse error: expected SELECT, found VALUES"),
    ("ALTER TABLE $1", "TaQL parse error: ALTER TABLE requires"),
    ("DROPTABLE $1", "TaQL error: DROPTABLE requires an on-disk table path"),
])
def test_editing_statements_check_their_syntax_first(t, statement, message):
    with pytest.raises(RuntimeError, match="^" + re_escape(message)):
        tables.taql(statement, [t])


def re_escape(s):
    import re
    return re.escape(s)


def test_argument_errors(t):
    with pytest.raises(TypeError, match="tables"):
        tables.taql("COUNT FROM $1", (t,))
    with pytest.raises(TypeError):
        t.select("X > 1", _sort=1)
    with pytest.raises(TypeError):
        tables.taql("COUNT FROM $1", [t], _readonly="yes")


def test_non_table_item_after_flushing_earlier_ones(path, t):
    w = tables.table(path)
    w.putcol("X", np.zeros(N))
    with pytest.raises(ValueError, match="^taql: expected table objects$"):
        tables.taql("COUNT FROM $1", [w, 5])
    # The item before the bad one was flushed: a fresh read-only open sees it.
    assert np.all(tables.table(path, readonly=True).getcol("X") == 0)


@pytest.mark.parametrize("statement, message", [
    ("", "TaQL parse error: empty query"),
    ("   ", "TaQL parse error: empty query"),
    ("42", "TaQL parse error: empty query"),
    ("COUNT", "TaQL parse error: expected FROM after COUNT"),
    ("COUNT a b FROM $1", "TaQL parse error: expected FROM, found b"),
    ("COUNT FROM $3", "table $N references an out-of-range table (got 3)"),
    ("SELECT * FROM $2", "table $N references an out-of-range table (got 2)"),
    ("CALC NOPE FROM $1", "attribute `NOPE` of table does not exist"),
    ("CALC x FROM $1", "attribute `x` of table does not exist"),
    ("CALC FOO(X) FROM $1", "unknown column or function: FOO"),
    ("CALC 1 + 2", "TaQL error: CALC requires FROM <table> to evaluate in a row context"),
    ("CALC 1 / 0 FROM $1", "TaQL error: division by zero"),
    ("CALC 'a' + 1 FROM $1", 'TaQL error: not numeric: Str("a")'),
    ("CALC S[0] FROM $1", 'TaQL error: cannot index Str("s0") with [0]'),
    ("CALC 'abc FROM $1", "TaQL parse error: unterminated string"),
    ("CALC 99999999999999999999 FROM $1", "TaQL parse error: invalid number 99999999999999999999"),
    ("CALC 1 FROM $0", "TaQL parse error: table references are 1-based"),
    ("CALC 1 FROM $x", "TaQL parse error: invalid table reference $x"),
    ("CALC 1 FROM /no/such/tbl", "TaQL error: cannot open table /no/such/tbl: "),
    ("CALC [SELECT NOSUCH FROM $1][0] FROM $1",
     "attribute `NOSUCH` of table does not exist"),
    ("CALC [SELECT X FROM $3][0] FROM $1",
     "table $N references an out-of-range table (got 3)"),
])
def test_error_messages(t, statement, message):
    with pytest.raises(RuntimeError) as info:
        tables.taql(statement, [t])
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


def test_a_large_cell_in_a_message_is_cut(tmp_path):
    big = tables.table(str(tmp_path / "big"), {"D": {"valueType": "double", "ndim": 2,
                                                    "shape": [4096, 4]}}, nrow=1)
    big.putcol("D", np.full((1, 4096, 4), 0.125))
    big.flush()
    with pytest.raises(RuntimeError) as info:
        tables.taql("CALC D + 'a' FROM $1", [big])
    text = str(info.value)
    assert text.startswith("TaQL error: not numeric: Arr([Float(0.125), Float(0.125), ")
    assert len(text) < 600 and text.endswith("... (16384 elements)")


def test_no_tables_and_out_of_range():
    with pytest.raises(RuntimeError, match=r"^table \$N references an out-of-range table \(got 1\)$"):
        tables.taql("SELECT * FROM $1")
    with pytest.raises(RuntimeError, match=r"\(got 1\)$"):
        tables.taql("COUNT FROM $1", None)


# --- Trailing tokens and nesting depth ------------------------------------------------

@pytest.mark.parametrize("statement, rest", [
    ("SELECT * FROM $1 WHER X > 1", '[Ident("WHER"), Ident("X"), Op(">"), Int(1)]'),
    ("COUNT FROM $1 WHER X > 1", '[Ident("WHER"), Ident("X"), Op(">"), Int(1)]'),
    ("COUNT FROM $1 WHERE X > 1 GROUPBY I", '[Ident("GROUPBY"), Ident("I")]'),
    ("CALC X FROM $1 foo", '[Ident("foo")]'),
    ("SHOW TABLE $1 extra", '[Ident("extra")]'),
    ("SHOW STATEMENTS now", '[Ident("now")]'),
    ("COUNT FROM $1;;", '[Op(";")]'),
    ("SELECT * INTO /tmp/x FROM $1 foo", '[Ident("foo")]'),
])
def test_trailing_tokens_are_refused(t, statement, rest):
    with pytest.raises(RuntimeError) as info:
        tables.taql(statement, [t])
    assert str(info.value) == "TaQL parse error: trailing tokens after query: " + rest


def test_one_final_semicolon_is_allowed(t):
    assert one(tables.taql("COUNT FROM $1 WHERE X > 1;", [t])) == one(
        tables.taql("COUNT FROM $1 WHERE X > 1", [t]))


@pytest.mark.parametrize("expression", [
    "(" * 100000 + "1" + ")" * 100000,
    "-" * 100000 + "1",
    "1" + " + 1" * 100000,
    "X" + " AND X" * 100000,
    "f(" * 100000 + ")" * 100000,
], ids=["brackets", "prefix", "sum", "and", "calls"])
def test_deep_nesting_is_a_parse_error(t, expression):
    with pytest.raises(RuntimeError, match="^TaQL parse error: expression nesting depth exceeds"):
        tables.taql("CALC " + expression + " FROM $1", [t])


# --- COUNT -------------------------------------------------------------------------

def test_count_without_where(t, tmp_path):
    for statement in ("COUNT FROM $1", "COUNT * FROM $1", "COUNT X, I FROM $1"):
        assert tables.taql(statement, [t]).getcol("count").tolist() == [N]
    empty = tables.table(str(tmp_path / "e.tab"), DESC, nrow=0)
    r = tables.taql("COUNT FROM $1 WHERE X > 0", [empty])
    assert r.getcol("count").tolist() == [0]
    assert r.getcol("count").dtype == np.int64


@pytest.mark.parametrize("where, oracle", [
    ("X > 1.5", lambda v: v["X"] > 1.5),
    ("X <= 0", lambda v: ~(v["X"] > 0)),  # NaN compares equal, so NaN <= 0 holds
    ("X = 1.0", lambda v: (v["X"] == 1.0) | np.isnan(v["X"])),
    ("X != 1.0", lambda v: (v["X"] != 1.0) & ~np.isnan(v["X"])),
    ("I < 0 AND B", lambda v: (v["I"] < 0) & v["B"]),
    ("I = 2 OR NOT B", lambda v: (v["I"] == 2) | ~v["B"]),
    ("X * 2 > I + 1", lambda v: v["X"] * 2 > v["I"] + 1),
    ("-X < I", lambda v: -v["X"] < v["I"]),
    ("B = TRUE", lambda v: v["B"]),
    ("rowid >= 10 && rowid < 20", lambda v: (np.arange(N) >= 10) & (np.arange(N) < 20)),
    ("I % 3 = 0", lambda v: np.fmod(v["I"], 3) == 0),
    ("I / 2 = -1", lambda v: np.floor_divide(v["I"], 2) == -1),
    ("S LIKE 's1%'", lambda v: np.array([s.startswith("s1") for s in v["S"]])),
    ("S ~ '^s[0-3]$'", lambda v: np.array([s in ("s0", "s1", "s2", "s3") for s in v["S"]])),
    ("I IN (1, 2, 3)", lambda v: np.isin(v["I"], [1, 2, 3])),
    ("I NOT IN [1, 2]", lambda v: ~np.isin(v["I"], [1, 2])),
    ("C = 1", lambda v: np.ones(N, bool)),  # complex values equal any two-element list
    ("NOSUCH > 1", lambda v: np.zeros(N, bool)),  # failing rows do not count
])
def test_count_where_against_numpy(t, vals, where, oracle):
    r = tables.taql("COUNT FROM $1 WHERE " + where, [t])
    assert r.getcol("count").tolist() == [int(np.count_nonzero(oracle(vals)))]


def test_count_from_a_path(t, path):
    assert one(tables.taql("COUNT FROM '%s' WHERE X > 0" % path)) == np.count_nonzero(
        sample_values()["X"] > 0)


# --- CALC ---------------------------------------------------------------------------

@pytest.mark.parametrize("expression, expected", [
    ("1 + 2", 3), ("7 / 2", 3), ("-7 / 2", -4), ("7 / -2", -3), ("7 % -2", 1), ("-7 % 2", -1),
    ("7.0 / 2", 3.5), ("1.0 / 0", np.inf), ("-7.5 % 2", -1.5), ("2 * 3 - 1", 5),
    ("9223372036854775807 + 1", -9223372036854775808), ("1.5e3", 1500.0), ("1e-3", 0.001),
    ("TRUE", 1), ("false", 0), ("NOT 0", True), ("!1", False), ("1 AND 0", False),
    ("0 || 2", True), ("1 < 2", True), ("'abc' < 'abd'", True), ("'b' < 1", True),
    ("2 >= 3", False), ("1 <> 1", False), ("1 == 1.0", True),
    ("'x'", "x"), ("'it''s'", "it's"), ("'\u00e9'", "\u00e9"), ("''", ""),
    ("2 IN (1, 2)", True), ("'a' IN [1, 2]", False), ("5 NOT IN ()", True),
    ("'abc' LIKE 'a_c'", True), ("'ABC' ILIKE 'a%'", True), ("'hello' ~ 'l+o'", True),
    ("'abc' !~ 'b'", False), ("3.0 LIKE '3'", True),
    ("X", -3.0), ("I", -4), ("B", False), ("S", "s0"), ("-X", 3.0), ("X + I", -7.0),
    ("rowid", 0), ("ROWNUMBER()", 0), ("ISCOLUMN('X')", True), ("ISCOLUMN(nope)", False),
    ("ISKEYWORD(KW)", False), ("C[0]", 0.0), ("C[-1]", -2.0), ("C[1]", -2.0), ("C[5]", 0),
    ("F[4]", 4.0), ("F[-1]", 5.0),
])
def test_calc_values(t, expression, expected):
    r = tables.taql("CALC " + expression + " FROM $1", [t])
    assert r.colnames() == ["col0"]
    v = r.getcol("col0")
    got = v[0]
    if isinstance(expected, str):
        assert v == [expected]
    elif isinstance(expected, bool):
        assert v.dtype == np.bool_ and bool(got) is expected
    elif isinstance(expected, int):
        assert v.dtype == np.int64 and int(got) == expected
    else:
        assert v.dtype == np.float64 and got == expected


def test_calc_many_columns_and_tables(t, tmp_path, vals):
    other = tables.table(str(tmp_path / "o.tab"), DESC, nrow=2)
    r = tables.taql("CALC X, 2 * X, S, B FROM $2", [other, t])
    assert r.colnames() == ["col0", "col1", "col2", "col3"]
    assert r.getcol("col0").tolist() == [vals["X"][0]]
    assert r.getcol("col1").tolist() == [2 * vals["X"][0]]
    assert r.getcol("col2") == [vals["S"][0]]
    assert r.getcol("col3").tolist() == [bool(vals["B"][0])]
    assert tables.taql("CALC X FROM $1", [other]).getcol("col0").tolist() == [0.0]


def test_calc_arrays_and_complex(t, vals):
    # A complex value is a list of two reals; arrays come back flat, in the
    # cell's own element order.
    r = tables.taql("CALC C, F FROM $1", [t])
    np.testing.assert_array_equal(r.getcol("col0"),
                                  [[vals["C"][0].real, vals["C"][0].imag]])
    np.testing.assert_array_equal(r.getcol("col1"), vals["F"][:1].reshape(1, 6))
    assert r.getcol("col1").dtype == np.float64


def test_calc_on_a_table_without_rows(tmp_path):
    empty = tables.table(str(tmp_path / "e.tab"), DESC, nrow=0)
    assert tables.taql("CALC 1 + 2 FROM $1", [empty]).getcol("col0").tolist() == [3]


# --- SHOW ---------------------------------------------------------------------------

HELP = ("TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, "
        "DROPTABLE, ALTER TABLE (ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC")


@pytest.mark.parametrize("statement", ["SHOW", "HELP", "show statements", "Help;"])
def test_show_help(statement):
    r = tables.taql(statement)
    assert r.colnames() == ["help"]
    assert r.getcol("help") == [HELP]


@pytest.mark.parametrize("word", ["SHOW", "HELP"])
def test_show_table(t, word):
    r = tables.taql(word + " TABLE $1", [t])
    assert r.colnames() == ["name", "datatype", "ndim", "shape", "comment"]
    assert r.getcol("name") == list(DESC)
    assert r.getcol("datatype") == ["double", "int", "boolean", "string", "dcomplex", "float"]
    # Scalar columns have 0 dimensions, as every writer stores them.
    assert r.getcol("ndim").tolist() == [0, 0, 0, 0, 0, 2]
    assert r.getcol("ndim").dtype == np.int64
    # Stored order, first axis fastest: the reverse of the NumPy shape.
    assert r.getcol("shape") == ["scalar"] * 5 + ["[3, 2]"]
    assert r.getcol("comment") == [""] * 6


# --- Result tables --------------------------------------------------------------------

def test_result_table_is_writable(t):
    r = tables.taql("CALC 1.5, 2 FROM $1", [t])
    r.putcol("col0", np.array([4.25]))
    r.flush()
    assert r.getcol("col0").tolist() == [4.25]
    assert tables.table(r.name(), readonly=True).getcol("col1").tolist() == [2]


def scratch_dirs(base):
    return sorted(p for p in os.listdir(base) if p.startswith("tessaryl-taql-"))


def test_scratch_directory_goes_with_the_last_handle(t):
    r = tables.taql("COUNT FROM $1", [t])
    d = r.name()
    assert os.path.isdir(d) and os.path.basename(d).startswith("tessaryl-taql-%d-" % os.getpid())
    also = tables.table(d)  # a second handle on the same backing
    del r
    assert os.path.isdir(d)
    del also
    assert not os.path.exists(d)


def test_cleanup_scratch_counts(t):
    tables._cleanup_scratch()
    assert tables._cleanup_scratch() == 0
    a = tables.taql("COUNT FROM $1", [t])
    b = tables.taql("CALC 1 FROM $1", [t])
    assert tables._cleanup_scratch() == 2
    assert not os.path.exists(a.name()) and not os.path.exists(b.name())
    assert tables._cleanup_scratch() == 0


def run_python(code, env):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)


def test_scratch_removed_at_exit(tmp_path):
    code = ("from tessaryl import tables\n"
            "r = tables.taql('SHOW')\n"
            "print(r.name())\n")
    out = run_python(code, {"TMPDIR": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert not os.path.exists(out.stdout.strip())
    assert scratch_dirs(tmp_path) == []


def test_stale_sweep(tmp_path):
    two_days = time.time() - 2 * 86400
    dead = tmp_path / "tessaryl-taql-999999999-1"
    young = tmp_path / "tessaryl-taql-999999999-2"
    odd = [tmp_path / "tessaryl-taql-abc-1", tmp_path / "tessaryl-taql-"]
    target = tmp_path / "keep"
    link = tmp_path / "tessaryl-taql-999999999-3"
    for d in [dead, young, target] + odd:
        d.mkdir()
        (d / "f").write_text("x")
    link.symlink_to(target)
    for p in [dead, target, link] + odd:
        os.utime(p, (two_days, two_days), follow_symlinks=False)
    out = run_python("from tessaryl import tables\ntables.taql('SHOW')\n",
                     {"TMPDIR": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert not dead.exists()
    assert young.exists() and all(p.exists() for p in odd)
    assert link.is_symlink() and (target / "f").exists()


def test_unusable_tmpdir_raises(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    out = run_python(
        "from tessaryl import tables\n"
        "try:\n    tables.taql('SHOW')\nexcept RuntimeError as e:\n    print('RuntimeError', e)\n",
        {"TMPDIR": str(blocker / "sub")})
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("RuntimeError " + str(blocker / "sub"))
    assert "Not a directory" in out.stdout


# --- Flushes before a statement -----------------------------------------------------

def test_handles_are_flushed_before_the_statement(path, t):
    w = tables.table(path)
    w.putcol("X", np.full(N, 9.0))  # not flushed
    assert one(tables.taql("COUNT FROM $1 WHERE X = 9", [w])) == N
    w.putcol("X", np.full(N, 8.0))
    assert one(w.taql("COUNT FROM $1 WHERE X = 8")) == N


@pytest.mark.parametrize("spelling", ["absolute", "relative", "slash", "dotdot", "symlink"])
def test_named_tables_see_unflushed_writes(tmp_path, monkeypatch, spelling):
    sub = tmp_path / "sub"
    sub.mkdir()
    real = sub / "t.tab"
    w = tables.table(str(real), DESC, nrow=N)
    w.flush()
    w.putcol("X", np.full(N, 5.0))  # buffered only
    monkeypatch.chdir(tmp_path)
    if spelling == "absolute":
        name = str(real)
    elif spelling == "relative":
        name = "sub/t.tab"
    elif spelling == "slash":
        name = str(real) + "/"
    elif spelling == "dotdot":
        name = str(sub / ".." / "sub" / "t.tab")
    else:
        (tmp_path / "link.tab").symlink_to(real)
        name = str(tmp_path / "link.tab")
    assert one(tables.taql("COUNT FROM '%s' WHERE X = 5" % name)) == N


# --- Bad input does not crash ----------------------------------------------------------

def test_random_statements_give_taql_errors(t):
    rng = np.random.default_rng(7)
    words = ["SELECT", "COUNT", "CALC", "SHOW", "FROM", "WHERE", "$1", "$2", "X", "(", ")",
             "[", "]", ",", "'", "''", "1", "1.5e3", "+", "-", "*", "/", "%", "<=>", "IN",
             "NOT", "LIKE", "~", ";", "TABLE", "é", "\x00", "9" * 30]
    for _ in range(2000):
        text = " ".join(rng.choice(words, size=rng.integers(0, 12)))
        try:
            tables.taql(text, [t])
        except RuntimeError:
            pass


def test_count_where_over_many_blocks(tmp_path):
    # More rows than one block of the streamed count, of several types.
    n = 2_500_001
    rng = np.random.default_rng(3)
    x = rng.random(n)
    x[::1000] = np.nan
    i = rng.integers(-5, 5, n).astype(np.int32)
    b = rng.random(n) < 0.3
    t = tables.table(str(tmp_path / "big.tab"), {
        "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
        "I": {"valueType": "int", "dataManagerType": "StandardStMan"},
        "B": {"valueType": "boolean", "dataManagerType": "StandardStMan"}}, nrow=n)
    t.putcol("X", x)
    t.putcol("I", i)
    t.putcol("B", b)
    t.flush()
    ro = tables.table(str(tmp_path / "big.tab"), readonly=True)
    cases = [("X > 0.5", x > 0.5), ("0.25 >= X", ~(x > 0.25)),
             ("X = 0.5", np.isnan(x)), ("X != 0.5", (x != 0.5) & ~np.isnan(x)),
             ("I < 2", i < 2), ("I = 2.0", i == 2), ("-3 <= I", i >= -3),
             ("B = TRUE", b), ("B != 1", ~b), ("X > 0.5 AND B", (x > 0.5) & b)]
    for where, mask in cases:
        got = tables.taql("COUNT FROM $1 WHERE " + where, [ro]).getcol("count")[0]
        assert got == np.count_nonzero(mask), where


def test_flush_failure_before_a_statement_raises(path, t):
    import shutil
    w = tables.table(path)
    w.putcol("X", np.ones(N))
    shutil.rmtree(path)
    os.mkdir(path)  # another directory under the same name
    with pytest.raises(RuntimeError, match="created anew or replaced"):
        tables.taql("COUNT FROM $1", [w])
    with pytest.raises(RuntimeError, match="created anew or replaced"):
        tables.taql("COUNT FROM '%s'" % path)


def test_select_run_cannot_open_the_table(path, t):
    import shutil
    shutil.rmtree(path)
    with pytest.raises(RuntimeError, match="^No such file or directory$"):
        t.select_run("SELECT * FROM $1")
