"""TaQL CREATE TABLE, UPDATE, DELETE, INSERT, ALTER TABLE and DROPTABLE:
results checked against NumPy on the same data and reread in another
process; refreshed writable handles; refused input leaves tables as they
were."""

import json
import os
import re
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables
from corpus import copy_corpus, needs_corpus

N = 40

# One table per storage-manager family: scalar X and K, array column A.
FAMILIES = {
    "standard": ("StandardStMan", "StandardStMan"),
    "incremental": ("IncrementalStMan", "StandardStMan"),
    "tiled": ("StandardStMan", "TiledColumnStMan"),
}


def reread(path, code):
    """The JSON value that `code` (an expression over the table t) gives
    in a fresh interpreter."""
    prog = ("import json, sys\nfrom tessaryl import tables\n"
            "t = tables.table(sys.argv[1])\n"
            "print(json.dumps(%s))\n" % code)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", prog, path], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout)


@pytest.fixture(params=sorted(FAMILIES))
def fam(request, tmp_path):
    scalar_dm, array_dm = FAMILIES[request.param]
    desc = {
        "X": {"valueType": "double", "dataManagerType": scalar_dm},
        "K": {"valueType": "int", "dataManagerType": scalar_dm},
        "A": {"valueType": "float", "dataManagerType": array_dm, "ndim": 1, "shape": [3],
              "option": 4},
    }
    path = str(tmp_path / "t.tab")
    t = tables.table(path, desc, nrow=N)
    rng = np.random.default_rng(3)
    t.putcol("X", rng.normal(size=N))
    t.putcol("K", rng.integers(0, 20, N).astype(np.int32))
    t.putcol("A", rng.normal(size=(N, 3)).astype(np.float32))
    t.flush()
    return path, t


def test_update_where_orderby_limit_offset(fam):
    path, t = fam
    x, k = t.getcol("X"), t.getcol("K")
    sel = np.nonzero(k > 5)[0]
    sel = sel[np.argsort(x[sel], kind="stable")][1:4]
    want = x.copy()
    want[sel] = x[sel] * 2 + k[sel]
    # The handle opened by another spelling of the path sees the change too.
    other = tables.table(os.path.dirname(path) + "/./t.tab", readonly=False)
    tables.taql("UPDATE %s SET X = X * 2 + K WHERE K > 5 ORDERBY X LIMIT 3 OFFSET 1" % path)
    np.testing.assert_array_equal(t.getcol("X"), want)
    np.testing.assert_array_equal(other.getcol("X"), want)
    assert reread(path, "t.getcol('X').tolist()") == want.tolist()
    np.testing.assert_array_equal(t.getcol("K"), k)


def test_handle_edits_after_update_keep_the_updated_table(fam):
    # The handle is rebuilt from disk after the statement; rows it removes
    # and cells it writes afterwards apply to the updated table.
    path, t = fam
    x, k, a = t.getcol("X"), t.getcol("K"), t.getcol("A")
    t.taql("UPDATE $1 SET X = X + K WHERE K > 10")
    x = np.where(k > 10, x + k, x)
    t.putcell("X", 3, 42.0)
    t.removerows([0, 5, N - 1])
    t.flush()
    x[3] = 42.0
    keep = np.setdiff1d(np.arange(N), [0, 5, N - 1])
    assert reread(path, "t.getcol('X').tolist()") == x[keep].tolist()
    assert reread(path, "t.getcol('K').tolist()") == k[keep].tolist()
    np.testing.assert_array_equal(t.getcol("A"), a[keep])


def test_update_exchanges_columns(fam):
    path, t = fam
    x, k, a = t.getcol("X"), t.getcol("K"), t.getcol("A")
    t.taql("UPDATE $1 SET X = K, K = X")
    np.testing.assert_array_equal(t.getcol("X"), k.astype(float))
    np.testing.assert_array_equal(t.getcol("K"), x.astype(np.int32))
    np.testing.assert_array_equal(t.getcol("A"), a)
    assert reread(path, "t.getcol('A').shape") == [N, 3]


def test_delete_and_insert(fam):
    path, t = fam
    x, k, a = t.getcol("X"), t.getcol("K"), t.getcol("A")
    tables.taql("DELETE FROM $1 WHERE K < 10", [t])
    keep = k >= 10
    np.testing.assert_array_equal(t.getcol("X"), x[keep])
    np.testing.assert_array_equal(t.getcol("A"), a[keep])
    assert reread(path, "[t.nrows(), t.getcol('K').tolist()]") == [int(keep.sum()),
                                                                   k[keep].tolist()]
    tables.taql("INSERT INTO %s SELECT * FROM %s WHERE K > 15" % (path, path))
    more = keep & (k > 15)
    np.testing.assert_array_equal(t.getcol("X"), np.concatenate([x[keep], x[more]]))
    np.testing.assert_array_equal(t.getcol("A"), np.concatenate([a[keep], a[more]]))
    tables.taql("INSERT INTO $1 (K) SELECT K + 100 FROM $1 LIMIT 2", [t])
    assert t.getcol("K")[-2:].tolist() == (k[keep][:2] + 100).tolist()
    assert t.getcol("X")[-2:].tolist() == [0.0, 0.0]
    assert reread(path, "t.nrows()") == int(keep.sum() + more.sum() + 2)


def test_delete_orderby_desc_limit(fam):
    path, t = fam
    x = t.getcol("X")
    tables.taql("DELETE FROM %s ORDERBY X DESC LIMIT 1" % path)
    np.testing.assert_array_equal(t.getcol("X"), np.delete(x, np.argmax(x)))


def test_alter_subcommands_see_each_other(fam):
    path, t = fam
    x = t.getcol("X")
    tables.taql("ALTER TABLE $1 ADD COLUMN C int RENAME X TO Y SET kw = 5 SET s = 'a' "
                "RENAME C = D DROP K REMOVE KEYWORD s", [t])
    assert sorted(t.colnames()) == ["A", "D", "Y"]
    np.testing.assert_array_equal(t.getcol("Y"), x)
    assert t.getcol("D").tolist() == [0] * N
    assert t.getkeywords() == {"kw": 5}
    assert reread(path, "[sorted(t.colnames()), t.getcol('Y').tolist(), t.getkeywords()]") == \
        [["A", "D", "Y"], x.tolist(), {"kw": 5}]


def test_alter_stopped_by_a_full_disk_stores_nothing(tmp_path):
    path = str(tmp_path / "big.tab")
    t = tables.table(path, {"BIG": {"valueType": "double", "ndim": 1, "shape": [256],
                                    "option": 4}}, nrow=40)
    t.putcol("BIG", np.arange(40 * 256, dtype=float).reshape(40, 256))
    t.flush()
    state = "[t.colnames(), t.getcol('BIG').tolist(), t.getkeywords()]"
    before = json.loads(json.dumps(eval(state, {"t": t})))
    files = sorted(os.listdir(path))

    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16 * 1024, resource.RLIM_INFINITY))

    # The keyword and the rename alone fit (they change table.dat); the
    # manager that the added column joins, written anew, does not.
    prog = ("import sys\nfrom tessaryl import tables\n"
            "tables.taql('ALTER TABLE %s SET kw = 1 RENAME BIG TO B2 ADD COLUMN C double'"
            " % sys.argv[1])\n")
    out = subprocess.run([sys.executable, "-c", prog, path], capture_output=True, text=True,
                         preexec_fn=limit_files)
    assert out.returncode != 0 and "RuntimeError" in out.stderr, out.stderr
    assert reread(path, state) == before
    assert json.loads(json.dumps(eval(state, {"t": t}))) == before
    assert sorted(os.listdir(path)) == files


@pytest.mark.parametrize("stmt, want", [
    ("DROP COLUMN K ADD COLUMN K int", {"X": "x", "A": "a", "K": "0"}),
    ("RENAME X TO Y ADD COLUMN X double", {"Y": "x", "K": "k", "A": "a", "X": "0"}),
    ("RENAME X TO T RENAME T = X", {"X": "x", "K": "k", "A": "a"}),
    ("ADD COLUMN Y double DROP COLUMN X RENAME Y TO X", {"K": "k", "A": "a", "X": "0"}),
    ("DROP COLUMN X RENAME K TO X", {"X": "k", "A": "a"}),
    ("ADD D double RENAME X TO T RENAME D TO X RENAME T TO D",
     {"D": "x", "K": "k", "A": "a", "X": "0"}),
])
def test_alter_reuses_names_within_one_statement(fam, stmt, want):
    """Sub-commands see each other: a column added under a name that a
    dropped or renamed column had starts from defaults, a renamed column
    keeps its cells."""
    path, t = fam
    cols = {"x": t.getcol("X").tolist(), "k": t.getcol("K").tolist(),
            "a": t.getcol("A").tolist(), "0": [0] * N}
    tables.taql("ALTER TABLE $1 " + stmt, [t])
    want = [[c, cols[v]] for c, v in want.items()]
    assert [[c, t.getcol(c).tolist()] for c in t.colnames()] == want
    assert reread(path, "[[c, t.getcol(c).tolist()] for c in t.colnames()]") == want


CREATE = ("CREATE TABLE {p} [a int, b double NDIM=2 SHAPE=[2,3], c string COMMENT='note', "
          "d c8 [NDIM=1, SHAPE=[4]], e i8 SHAPE=[4], f u1 NDIM=1 OPTION=1 MAXLEN=0, "
          "g bool] KEYWORDS k=1, s='x', f=2.5, b=true, big=4294967297 LIMIT 3")


def test_create_table_reads_back(tmp_path):
    p = str(tmp_path / "c.tab")
    t = tables.taql(CREATE.format(p=p))
    desc = reread(p, "{c: t.getcoldesc(c) for c in t.colnames()}")
    assert list(desc) == ["a", "b", "c", "d", "e", "f", "g"]
    assert desc["a"]["valueType"] == "int" and "ndim" not in desc["a"]
    assert desc["b"]["ndim"] == 2 and desc["b"]["shape"] == [2, 3]  # NumPy order
    assert desc["c"]["comment"] == "note"
    assert desc["d"]["valueType"] == "dcomplex" and desc["d"]["shape"] == [4]
    assert desc["e"]["valueType"] == "int64" and "ndim" not in desc["e"]
    assert desc["f"]["valueType"] == "uchar" and desc["f"]["option"] == 1
    assert {d["dataManagerType"] for d in desc.values()} == {"StandardStMan"}
    assert reread(p, "t.getkeywords()") == {"k": 1, "s": "x", "f": 2.5, "b": True, "big": 1}
    dm = reread(p, "[v['TYPE'] for v in t.getdminfo().values()]")
    assert set(dm) == {"StandardStMan"}
    assert t.nrows() == 3
    b = t.getcol("b")
    assert b.shape == (3, 2, 3) and not b.any()
    assert t.getcell("d", 0).shape == (4,)
    assert reread(p, "[t.nrows(), t.getcol('a').tolist(), t.getcell('b', 2).tolist()]") == \
        [3, [0, 0, 0], [[0, 0, 0], [0, 0, 0]]]


@pytest.mark.parametrize("stmt, message", [
    ("CREATE TABLE {p} [a ushort]", "unknown DDL type: ushort"),
    ("CREATE TABLE {p} [a int NDIM=1, SHAPE=[3]]", "expected identifier"),
    ("CREATE TABLE {p} KEYWORDS k=-1", "expected literal"),
    ("CREATE TABLE {p} [a int] LIMT 3", "trailing tokens"),
    ("CREATE TABLE {p} [a int] LIMIT x", "expected integer LIMIT"),
])
def test_create_table_bad_input_writes_nothing(tmp_path, stmt, message):
    p = str(tmp_path / "c.tab")
    with pytest.raises(RuntimeError, match=message):
        tables.taql(stmt.format(p=p))
    assert os.listdir(tmp_path) == []


def test_create_over_existing_path_refused(fam):
    path, t = fam
    x = t.getcol("X")
    with pytest.raises(RuntimeError, match="already exists"):
        tables.taql("CREATE TABLE %s [z int] LIMIT 2" % path)
    assert reread(path, "[t.nrows(), t.getcol('X').tolist()]") == [N, x.tolist()]
    assert os.listdir(os.path.dirname(path)) == ["t.tab"]


def occupy(path, what):
    """Puts `what` at `path`: something a creator must leave alone."""
    if what == "directory":
        path.mkdir()
        (path / "keep").write_text("keep")
    elif what == "file":
        path.write_text("keep")
    elif what == "link to an empty dir":
        (path.parent / "empty").mkdir()
        path.symlink_to(path.parent / "empty")
    else:
        path.symlink_to(path.parent / "missing")


@pytest.mark.parametrize("what", ["directory", "file", "link to an empty dir", "dangling link"])
def test_create_over_anything_but_nothing_or_an_empty_dir_refused(tmp_path, what):
    target = tmp_path / "c.tab"
    occupy(target, what)
    before = sorted(os.listdir(tmp_path)), [os.path.lexists(tmp_path / n)
                                            for n in os.listdir(tmp_path)]
    with pytest.raises(RuntimeError, match="already exists"):
        tables.taql("CREATE TABLE %s [a int] LIMIT 2" % target)
    assert (sorted(os.listdir(tmp_path)), [os.path.lexists(tmp_path / n)
                                           for n in os.listdir(tmp_path)]) == before
    if what == "directory":
        assert os.listdir(target) == ["keep"]
    elif what == "file":
        assert target.read_text() == "keep"


@pytest.mark.parametrize("spelling", ["{}", "{}/"])
def test_create_into_an_empty_directory(tmp_path, spelling):
    target = tmp_path / "c.tab"
    target.mkdir()
    t = tables.taql(("CREATE TABLE %s [a int, b double NDIM=1 SHAPE=[2]] LIMIT 3" % spelling)
                    .format(target))
    assert t.nrows() == 3
    assert reread(str(target), "[t.colnames(), t.getcol('a').tolist(), t.getcol('b').tolist()]") \
        == [["a", "b"], [0, 0, 0], [[0.0, 0.0]] * 3]
    assert os.listdir(tmp_path) == ["c.tab"]


def test_recreated_table_shows_its_own_row_count(tmp_path):
    p = str(tmp_path / "r.tab")
    old = tables.taql("CREATE TABLE %s [a int] LIMIT 7" % p)
    old.putcol("a", np.arange(7, dtype=np.int32))
    old.flush()
    tables.taql("DROPTABLE %s" % p)
    new = tables.taql("CREATE TABLE %s [a int] LIMIT 2" % p)
    assert new.nrows() == 2
    assert tables.table(p).nrows() == 2
    assert reread(p, "t.nrows()") == 2


@pytest.mark.parametrize("stmt, message", [
    ("DELETE FROM {p} WHER X > 1", "trailing tokens"),
    ("DELETE FROM $1 WHER X > 1", "trailing tokens"),
    ("UPDATE $1 SET X = 1 WHER K > 2", "trailing tokens"),
    ("UPDATE $1 SET nosuch = 1", "UPDATE: no column nosuch"),
    ("UPDATE $1 SET x = 1", "UPDATE: no column x"),
    ("UPDATE $1 SET X = 'text'", "."),
    ("UPDATE $1 SET K = 1 WHERE K > 0 ORDERBY nosuch", "."),
    ("UPDATE $2 SET X = 1", "out-of-range"),
    ("UPDATE {p}/nosuch SET X = 1", "cannot open table"),
    ("INSERT INTO $1 VALUES (1, 2)", "expected SELECT, found VALUES"),
    ("INSERT INTO $1 (K, nosuch) SELECT K, K FROM $1", "INSERT: no column nosuch"),
    ("INSERT INTO $1 (K) SELECT K, K FROM $1", "more columns than names"),
    ("INSERT INTO $1 SELECT X, K, A, X FROM $1", "more columns than the table"),
    ("INSERT INTO $1 SELECT X FROM $1 foo", "trailing tokens"),
    ("ALTER TABLE $1 RENAME X TO K", "column K already exists"),
    ("ALTER TABLE $1 RENAME nosuch TO Z", "column nosuch does not exist"),
    ("ALTER TABLE $1 ADD COLUMN X int", "column X already exists"),
    ("ALTER TABLE $1 DROP COLUMN nosuch", "no column nosuch"),
    ("ALTER TABLE $1 SET k = -1", "expected a literal value"),
    ("ALTER TABLE $1 ADD COLUMN c int, DROP COLUMN K", "trailing tokens"),
    ("ALTER TABLE $1", "requires ADD/DROP/RENAME/SET/REMOVE"),
    # Statements that fail after earlier steps succeeded store none of them.
    ("ALTER TABLE $1 DROP COLUMN K ADD COLUMN X int", "column X already exists"),
    ("ALTER TABLE {p} DROP K DROP K", "no column K"),
    ("ALTER TABLE $1 RENAME X TO Y ADD COLUMN Y int", "column Y already exists"),
    ("ALTER TABLE $1 SET kw = 7 ADD COLUMN c int DROP COLUMN nosuch", "no column nosuch"),
    ("ALTER TABLE $1 ADD COLUMN c double SET kw = 1 RENAME nosuch TO z",
     "column nosuch does not exist"),
    ("ALTER TABLE $1 SET kw = 1 REMOVE KEYWORD old RENAME K TO X", "column X already exists"),
    ("UPDATE $1 SET X = 1, K = K / (rowid() - 30)", "division by zero"),
    ("UPDATE {p} SET K = K / (rowid() - 30)", "division by zero"),
    ("INSERT INTO $1 (X, K) SELECT X, 'text' FROM $1", "cannot store a String value"),
    ("DELETE FROM $1 WHERE K > 3 ORDERBY nosuch", "."),
])
def test_refused_edits_change_nothing(fam, stmt, message):
    path, t = fam
    state = "[t.nrows(), {c: t.getcol(c).tolist() for c in t.colnames()}, t.getkeywords()]"
    before = json.loads(json.dumps(eval(state, {"t": t})))  # the fixture flushed t
    other = tables.table(os.path.dirname(path) + "/./t.tab", readonly=False)
    readonly = tables.table(path)
    with pytest.raises(RuntimeError, match=message):
        tables.taql(stmt.format(p=path), [t])
    # Every handle of this process and a fresh one see the table as it was.
    assert reread(path, state) == before
    for h in (t, other, readonly):
        assert json.loads(json.dumps(eval(state, {"t": h}))) == before


def test_droptable_removes_only_tables(tmp_path):
    tab = str(tmp_path / "t.tab")
    tables.taql("CREATE TABLE %s [a int] LIMIT 1" % tab)
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "x").write_text("keep")
    afile = tmp_path / "file"
    afile.write_text("keep")
    link = tmp_path / "link"
    link.symlink_to(tab)
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "table.dat").symlink_to(afile)
    for target in [plain, afile, link, fake, "/", "''"]:
        with pytest.raises(RuntimeError, match="DROPTABLE"):
            tables.taql("DROPTABLE %s, %s" % (tab, target))
    with pytest.raises(RuntimeError, match="on-disk table path"):
        tables.taql("DROPTABLE $1", [tables.table(tab)])
    assert sorted(os.listdir(tmp_path)) == ["fake", "file", "link", "plain", "t.tab"]
    assert (plain / "x").read_text() == "keep"
    w = tables.table(tab, readonly=False)
    tables.taql("DROPTABLE %s" % tab)
    assert not os.path.exists(tab) and os.path.islink(link)
    del w


def test_concurrent_inserts_keep_every_row(tmp_path):
    p = str(tmp_path / "c.tab")
    tables.taql("CREATE TABLE %s [a int]" % p)
    prog = ("import sys\nfrom tessaryl import tables\n"
            "for i in range(15):\n"
            "    tables.taql('INSERT INTO %s SELECT K FROM %s LIMIT 1' % (sys.argv[1], sys.argv[2]))\n")
    src = str(tmp_path / "src.tab")
    tables.taql("CREATE TABLE %s [K int] LIMIT 1" % src)
    procs = [subprocess.Popen([sys.executable, "-c", prog, p, src]) for _ in range(3)]
    assert [q.wait() for q in procs] == [0, 0, 0]
    assert reread(p, "t.nrows()") == 45


@needs_corpus
@pytest.mark.parametrize("name", ["lwasv_adp.ms", "mwa_cotter_autos.ms", "vla_tdem0003.ms",
                                  "lofar_ndppp.ms"])
def test_edits_on_corpus_tables(tmp_path, name):
    path = copy_corpus(tmp_path, name)
    t = tables.table(path, readonly=False)
    ant1, time = t.getcol("ANTENNA1"), t.getcol("TIME")
    n = len(time)
    tables.taql("UPDATE %s SET TIME = TIME + 1 WHERE ANTENNA1 == 0" % path)
    want = np.where(ant1 == 0, time + 1, time)
    np.testing.assert_array_equal(t.getcol("TIME"), want)
    assert reread(path, "t.getcol('TIME').tolist()") == want.tolist()
    cols = t.colnames()
    tables.taql("DELETE FROM $1 WHERE ANTENNA1 == 0", [t])
    keep = ant1 != 0
    np.testing.assert_array_equal(t.getcol("TIME"), want[keep])
    tables.taql("ALTER TABLE %s ADD COLUMN EXTRA double SET edited = 1" % path)
    assert t.colnames() == cols + ["EXTRA"]
    assert reread(path, "[t.nrows(), t.getcol('TIME').tolist(), t.getkeywords()['edited']]") == \
        [int(keep.sum()), want[keep].tolist(), 1]
    assert n > int(keep.sum())


# --- Conversion of stored values to the target column's type ----------------
#
# Every target type against every source kind, through the three routes a
# value can take: UPDATE with an expression over whole typed columns, UPDATE
# through row evaluation (IIF is evaluated row by row) and INSERT of result
# cells. All three must store what the oracle below gives, or all refuse.

NAN, INF = float("nan"), float("inf")
SOURCES = {
    "B": ("bool", [True, False, True, True, False, True, False, True, False, True]),
    "I": ("int", [300, -1, 70000, 0, 2**31 - 1, -2**31, 65535, 256, -129, 5]),
    "L": ("int64", [2**40 + 5, -2**63, 2**63 - 1, -300, 1, 0, 2**32, -65537, 255, 2**53 + 1]),
    "D": ("double", [2.5, -1.5, 300.7, 1e20, -0.0, 0.1, 1e-7, 3.0, NAN, -INF]),
    "F": ("float", [0.1, -2.75, 1e10, 65536.5, -0.5, 0.0, 7.0, 1e-3, INF, 16777217.0]),
    "S": ("string", ["42", "x", "", "1e3", "true", "a", "b", "c", "d", "e"]),
    "C": ("dcomplex", [1 + 2j, -3.5 - 4j, 0j, 1e20j, 2, 3j, -1, 1j, 5 + 5j, 0.5]),
    "A": ("double", [[300.7, -1.5, 1e20], [0.1, 2.0, -0.0]] * 5),
}
ARRAY_TARGETS = {"a_uchar": "uchar", "a_double": "double", "a_string": "string",
                 "a_dcomplex": "dcomplex", "a_int_var": "int"}
SCALAR_TARGETS = ["bool", "uchar", "short", "ushort", "int", "uint", "int64", "float", "double",
                  "complex", "dcomplex", "string"]
INT_BITS = {"uchar": (8, False), "short": (16, True), "ushort": (16, False), "int": (32, True),
            "uint": (32, False), "int64": (64, True)}


def as_integer(x):
    """A real number as an integer: floats truncated toward zero,
    saturating at the int64 limits, NaN 0."""
    if isinstance(x, float):
        if x != x:
            return 0
        if x >= 2.0**63:
            return 2**63 - 1
        if x <= -2.0**63:
            return -2**63
        return int(x)
    return int(x)


def text_form(x):
    """The text of a real number: integral doubles without a point, others
    as the shortest round-trip digits without an exponent."""
    if isinstance(x, (bool, np.bool_)):
        return "true" if x else "false"
    if isinstance(x, int):
        return str(x)
    if x != x:
        return "NaN"
    if x in (INF, -INF):
        return "inf" if x > 0 else "-inf"
    if x == int(x):
        return str(int(x))
    return np.format_float_positional(x, unique=True, trim="-")


def element(target, x):
    """`x` (bool, int, float or complex) stored as an element of `target`;
    None where it is refused."""
    if isinstance(x, str):
        return x if target == "string" else None
    if isinstance(x, complex):
        if target == "complex":
            return complex(np.complex64(x))
        return x if target == "dcomplex" else None
    if target == "string":
        return text_form(x)
    if target == "bool":
        return as_integer(x) != 0
    if target in INT_BITS:
        bits, signed = INT_BITS[target]
        v = as_integer(x) % 2**bits
        return v - 2**bits if signed and v >= 2**(bits - 1) else v
    single = float(np.array([x]).astype(np.float32)[0])  # rounded once, as a C cast
    return {"float": single, "complex": complex(single), "dcomplex": complex(float(x))}.get(
        target, float(x))


def source_value(kind, v):
    """A source cell as the engine reads it: float cells widened to double
    exactly."""
    return float(np.float32(v)) if kind == "float" else v


def expected(target, source, cells=None):
    """The values the column `target` holds after taking `source`, or None
    when the statement is refused. `cells`: the target's cells before an
    UPDATE (None for an INSERT)."""
    kind, values = SOURCES[source]
    if target in ARRAY_TARGETS:
        if source == "C":
            # A complex number is, for an array column, the array of its
            # parts, as an expression holds it; it fits no shape [3].
            values = [[x.real, x.imag] for x in map(complex, values)]
            if target != "a_int_var":
                return None
        elif source == "A":
            pass
        elif target != "a_int_var":
            # A scalar fills a cell of the fixed shape [3].
            values = [[x] * 3 for x in values]
        elif cells is None or None in cells:
            # Without a fixed shape, it fills the cell the row holds: an
            # INSERT, or a row that holds no array, has none to fill.
            return None
        else:
            values = [[x] * len(c) for x, c in zip(values, cells)]
        out = [[element(ARRAY_TARGETS[target], source_value(kind, x)) for x in cell]
               for cell in values]
    else:
        if source == "A":
            return None
        out = [element(target, source_value(kind, x)) for x in values]
    flat = [x for cell in out for x in cell] if target in ARRAY_TARGETS else out
    return None if any(x is None for x in flat) else out


def plain(x):
    """A value comparable with ==: NaN as the text 'nan', complex numbers
    as their parts."""
    x = x.item() if isinstance(x, np.generic) else x
    if isinstance(x, list):
        return [plain(y) for y in x]
    if isinstance(x, complex):
        return ("complex", plain(x.real), plain(x.imag))
    return "nan" if isinstance(x, float) and x != x else x


def stored(t, target):
    """The column of `target` as plain Python values; None for a cell that
    holds no array (never written)."""
    col = "t_" + target

    def cell(r):
        try:
            return plain(np.asarray(t.getcell(col, r)).tolist())
        except RuntimeError as e:
            if "holds no array" not in str(e):
                raise
            return None

    if target in ARRAY_TARGETS:
        return [cell(r) for r in range(t.nrows())]
    return plain(list(t.getcol(col)))


@pytest.fixture(scope="module")
def conversions(tmp_path_factory):
    d = tmp_path_factory.mktemp("conv")
    n = len(SOURCES["B"][1])
    desc = {name: {"valueType": kind} for name, (kind, _) in SOURCES.items()}
    desc["A"].update({"ndim": 1, "shape": [3], "option": 4})
    targets = {t: {"valueType": t} for t in SCALAR_TARGETS}
    for name, kind in ARRAY_TARGETS.items():
        targets[name] = {"valueType": kind, "ndim": 1}
        if name != "a_int_var":
            targets[name].update({"shape": [3], "option": 4})
    src = tables.table(str(d / "src.tab"), {**desc, **{"t_" + k: v for k, v in targets.items()}},
                       nrow=n)
    for name, (kind, values) in SOURCES.items():
        if kind == "float":
            src.putcol(name, np.array(values, dtype=np.float32))
        elif kind == "string":
            src.putcol(name, np.array(values))
        else:
            src.putcol(name, np.array(values, dtype={"bool": bool, "int": np.int32,
                                                     "int64": np.int64, "double": np.float64,
                                                     "dcomplex": np.complex128}[kind]))
    src.flush()
    dst = tables.table(str(d / "dst.tab"), {"t_" + k: v for k, v in targets.items()})
    return src, dst


@pytest.mark.parametrize("target", SCALAR_TARGETS + list(ARRAY_TARGETS))
@pytest.mark.parametrize("source", sorted(SOURCES))
def test_stored_values_are_converted_alike_on_every_route(conversions, target, source):
    src, dst = conversions
    col = "t_" + target
    routes = [(src, "UPDATE $1 SET %s = %s" % (col, source)),
              (src, "UPDATE $1 SET %s = IIF(TRUE, %s, %s)" % (col, source, source)),
              (dst, "INSERT INTO $2 (%s) SELECT %s FROM $1" % (col, source))]
    for t, stmt in routes:
        before = [t.nrows(), stored(t, target)]
        want = plain(expected(target, source, before[1] if t is src else None))
        if want is None:
            with pytest.raises(RuntimeError, match="cannot store|does not match column"):
                tables.taql(stmt, [src, dst])
            assert [t.nrows(), stored(t, target)] == before, stmt
            continue
        tables.taql(stmt, [src, dst])
        assert stored(t, target)[-len(want):] == want, stmt


# --- UPDATE with WHERE over whole typed columns ------------------------------
#
# Each numeric kind, through whole typed columns and through row evaluation
# (IIF), with and without WHERE: the selected rows take the expression's
# value converted by the rule above, the other rows keep their stored values
# exactly, extremes of each kind included.

NUMPY_KINDS = {"bool": np.bool_, "uchar": np.uint8, "short": np.int16, "ushort": np.uint16,
               "int": np.int32, "uint": np.uint32, "int64": np.int64, "float": np.float32,
               "double": np.float64}


def wrap64(v):
    return (v + 2**63) % 2**64 - 2**63


@pytest.fixture(scope="module")
def kinds_table(tmp_path_factory):
    d = tmp_path_factory.mktemp("kinds")
    n = 64
    desc = {"c_" + k: {"valueType": k} for k in NUMPY_KINDS}
    desc["K"] = {"valueType": "int"}
    desc["D"] = {"valueType": "double"}
    t = tables.table(str(d / "t.tab"), desc, nrow=n)
    rng = np.random.default_rng(7)
    cols = {}
    for kind, dt in NUMPY_KINDS.items():
        if kind == "bool":
            v = rng.integers(0, 2, n).astype(bool)
        elif np.issubdtype(dt, np.integer):
            info = np.iinfo(dt)
            v = rng.integers(info.min, info.max, n, dtype=dt, endpoint=True)
            v[:4] = [info.min, info.max, 0, info.max - 1]
        else:
            v = (rng.normal(size=n) * 1e3).astype(dt)
            v[:4] = [np.finfo(dt).max, -0.0, np.nan, 0.1]
        cols["c_" + kind] = v
    d_values = rng.normal(size=n) * 1e4
    d_values[:6] = [np.nan, np.inf, -1e20, 2.0**63, -2.5, 1e300]
    cols["D"] = d_values
    cols["K"] = rng.integers(0, 20, n).astype(np.int32)
    cols["K"][:6] = [11, 12, 13, 14, 15, 16]  # the extremes above are selected
    for name, v in cols.items():
        t.putcol(name, v)
    t.flush()
    return t, cols


def expression_value(expr, cols, kind, r):
    """The value of one of the expressions below at row r, as the evaluator
    computes it: integers in wrapping Int64, the rest in double."""
    c = cols["c_" + kind][r].item()
    if expr == "{c} * 3 - 1":
        if isinstance(c, float):
            return c * 3.0 - 1.0
        return wrap64(wrap64(int(c) * 3) - 1)
    if expr == "D * 2.5":
        return float(cols["D"][r]) * 2.5
    return bool(cols["K"][r] > 12)


# Selections: every row, some, most (row numbers, integer remainders and
# quotients, truncated toward zero and floored), in and out of row order.
WHERES = {
    "": lambda k: np.ones(len(k), bool),
    " WHERE K > 10": lambda k: k > 10,
    " WHERE K % 5 != 0": lambda k: k % 5 != 0,
    " WHERE -K % 3 == -1 OR K / 4 == 2": lambda k: (np.fmod(-k, 3) == -1) | (k // 4 == 2),
    " WHERE ROWNR() > 3 ORDERBY K DESC": lambda k: np.arange(len(k)) > 3,
}


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("where", sorted(WHERES))
@pytest.mark.parametrize("expr", ["{c} * 3 - 1", "D * 2.5", "K > 12"])
@pytest.mark.parametrize("kind", sorted(NUMPY_KINDS))
def test_update_of_each_numeric_kind_matches_numpy_on_both_routes(kinds_table, kind, expr, where):
    t, cols = kinds_table
    col = "c_" + kind
    e = expr.format(c=col)
    selected = WHERES[where](cols["K"].astype(np.int64))
    want = [plain(element(kind, expression_value(expr, cols, kind, r))) if selected[r]
            else plain(cols[col][r]) for r in range(len(selected))]
    for rhs in (e, "IIF(TRUE, %s, %s)" % (e, e)):
        t.putcol(col, cols[col])
        t.flush()
        tables.taql("UPDATE $1 SET %s = %s%s" % (col, rhs, where), [t])
        got = t.getcol(col)
        assert got.dtype == NUMPY_KINDS[kind]
        assert plain(list(got)) == want, rhs


# --- UPDATE of fixed-shape array columns from other array columns ----------
#
# `SET A = B` between fixed-shape array columns of as many elements per cell:
# each element converted by the rule above, the cells not selected kept. The
# real kinds are also run through row evaluation (IIF), which must agree.

ARRAY_KINDS = {"b": ("bool", np.bool_), "i": ("int", np.int32), "f": ("float", np.float32),
               "d": ("double", np.float64), "c": ("complex", np.complex64),
               "z": ("dcomplex", np.complex128)}


@pytest.fixture(scope="module")
def array_table(tmp_path_factory):
    d = tmp_path_factory.mktemp("arrays")
    n = 30
    desc = {"a" + k: {"valueType": v, "ndim": 2, "shape": [2, 3], "option": 4}
            for k, (v, _) in ARRAY_KINDS.items()}
    desc["a6"] = {"valueType": "double", "ndim": 1, "shape": [6], "option": 4}
    desc["K"] = {"valueType": "int"}
    t = tables.table(str(d / "t.tab"), desc, nrow=n)
    rng = np.random.default_rng(11)
    cols = {}
    for k, (_, dt) in ARRAY_KINDS.items():
        shape = (n, 2, 3)
        if dt is np.bool_:
            v = rng.integers(0, 2, shape).astype(bool)
        elif dt is np.int32:
            v = rng.integers(-2**31, 2**31, shape).astype(np.int32)
        elif np.issubdtype(dt, np.complexfloating):
            v = (rng.normal(size=shape) * 1e3 + 1j * rng.normal(size=shape)).astype(dt)
        else:
            v = (rng.normal(size=shape) * 1e9).astype(dt)
            v[0, 0, :2] = [np.nan, -np.inf]
            v[1, 0, :2] = [1e30, -2.5]
        cols["a" + k] = v
    cols["a6"] = rng.normal(size=(n, 6))
    cols["K"] = rng.permutation(n).astype(np.int32)
    cols["K"][:2] = [n - 1, n - 2]  # rows 0 and 1 are selected
    for name, v in cols.items():
        t.putcol(name, v)
    t.flush()
    return t, cols


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("tail", ["", " WHERE K > 10", " WHERE K > 10 ORDERBY K DESC LIMIT 4"])
@pytest.mark.parametrize("target,source", [("d", "f"), ("i", "d"), ("f", "i"), ("b", "i"),
                                           ("z", "c"), ("c", "z"), ("c", "c"), ("c", "f"),
                                           ("d", "6"), ("i", "b")])
def test_array_update_from_array_column_matches_numpy(array_table, target, source, tail):
    t, cols = array_table
    to, frm = "a" + target, "a" + source
    kind = ARRAY_KINDS[target][0]
    k = cols["K"]
    n = len(k)
    if tail.endswith("LIMIT 4"):
        rows = [r for r in np.argsort(-k) if k[r] > 10][:4]
    else:
        rows = [r for r in range(n) if not tail or k[r] > 10]
    want = cols[to].copy()
    for r in rows:
        values = [element(kind, x.item()) for x in cols[frm][r].ravel()]
        want[r] = np.array(values, dtype=want.dtype).reshape(want.shape[1:])
    t.putcol(frm, cols[frm])  # another case may have updated it
    routes = [frm]
    if source not in "cz":
        routes.append("IIF(TRUE, %s, %s)" % (frm, frm))
    for rhs in routes:
        t.putcol(to, cols[to])
        t.flush()
        tables.taql("UPDATE $1 SET %s = %s%s" % (to, rhs, tail), [t])
        np.testing.assert_array_equal(t.getcol(to), want, err_msg=rhs)
    # Reread in another process; complex values as their parts, for JSON.
    code = "[[v.real, v.imag] for v in t.getcol('%s').ravel().tolist()]" % to
    assert plain(reread(t.name(), code)) == plain(
        [[v.real, v.imag] for v in want.ravel().tolist()])


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("tail", ["", " WHERE K > 10", " WHERE K % 3 == 0 ORDERBY K DESC",
                                  " WHERE ROWNR() > 1 LIMIT 20"])
@pytest.mark.parametrize("value", ["3", "-2.75", "TRUE", "1e10"])
@pytest.mark.parametrize("target", sorted(ARRAY_KINDS))
def test_array_update_with_a_constant_matches_numpy(array_table, target, value, tail):
    # The constant fills every selected cell, converted as an element.
    t, cols = array_table
    to = "a" + target
    kind = ARRAY_KINDS[target][0]
    k = cols["K"].astype(np.int64)
    n = len(k)
    if tail.startswith(" WHERE K > 10"):
        rows = k > 10
    elif "%" in tail:
        rows = k % 3 == 0
    elif "ROWNR" in tail:
        rows = (np.arange(n) > 1) & (np.arange(n) < 22)
    else:
        rows = np.ones(n, bool)
    number = {"TRUE": 1, "3": 3, "-2.75": -2.75, "1e10": 1e10}[value]
    want = cols[to].copy()
    want[rows] = np.array(element(kind, number), dtype=want.dtype)
    t.putcol(to, cols[to])
    t.flush()
    tables.taql("UPDATE $1 SET %s = %s%s" % (to, value, tail), [t])
    np.testing.assert_array_equal(t.getcol(to), want)
    np.testing.assert_array_equal(tables.table(t.name()).getcol(to), want)


def test_array_update_of_complex_cells_from_other_kinds_is_refused_alike(array_table):
    t, cols = array_table
    before = t.getcol("ad")
    with pytest.raises(RuntimeError, match="cannot store"):
        tables.taql("UPDATE $1 SET ad = ac", [t])
    np.testing.assert_array_equal(t.getcol("ad"), before)


# --- Cells keep their shapes ---------------------------------------------------
#
# Expressions hold arrays flat; a column assigned or inserted from a column
# keeps each cell as stored: its shape (cells of a column without a fixed
# shape each have their own), its record, its lack of an array.

SHAPED_ROWS = 4


@pytest.fixture
def shaped(tmp_path):
    desc = {
        "V2": {"valueType": "double", "ndim": 2},
        "I2": {"valueType": "int", "ndim": 2},
        "VA": {"valueType": "float", "ndim": -1},
        "B2": {"valueType": "boolean", "ndim": 2},
        "C2": {"valueType": "complex", "ndim": 2},
        "S2": {"valueType": "string", "ndim": 2},
        "FX": {"valueType": "double", "ndim": 2, "shape": [2, 3], "option": 4},
        "R": {"valueType": "record"},
        "K": {"valueType": "int"},
    }
    path = str(tmp_path / "t.tab")
    t = tables.table(path, desc, nrow=SHAPED_ROWS)
    shapes = [(2, 3), (1, 4), (3, 1), (0, 2)]
    k = [np.arange(int(np.prod(s))).reshape(s) for s in shapes]
    t.putvarcol("V2", {f"r{r}": k[r] * 1.5 - 2 for r in range(SHAPED_ROWS)})
    t.putvarcol("I2", {f"r{r}": k[r][::-1] * 7 - 3 for r in range(SHAPED_ROWS)})
    # Cells of 1, 2 and 3 axes; row 2 holds no array.
    t.putvarcol("VA", {"r0": np.arange(3.0, dtype=np.float32),
                       "r1": np.ones((2, 2), np.float32)})
    t.putcell("VA", 3, np.full((1, 2, 2), 2.5, np.float32))
    t.putvarcol("B2", {f"r{r}": k[r] % 3 == 1 for r in range(SHAPED_ROWS)})
    t.putvarcol("C2", {f"r{r}": (k[r] + 1j * k[r][::-1]).astype(np.complex64)
                       for r in range(SHAPED_ROWS)})
    t.putvarcol("S2", {f"r{r}": {"shape": list(shapes[r]),
                                 "array": [f"s{r}.{j}" for j in range(k[r].size)]}
                       for r in range(SHAPED_ROWS)})
    t.putcol("FX", np.arange(SHAPED_ROWS * 6.0).reshape(SHAPED_ROWS, 2, 3))
    t.putcol("R", [{"a": r, "v": np.arange(r + 1.0)} for r in range(SHAPED_ROWS)])
    t.putcol("K", np.array([0, 5, 0, 7], dtype=np.int32))
    t.flush()
    return path, t


def cells_of(t, column):
    """Each cell of the column as getcell gives it; "no array" for a cell that
    holds none."""
    out = []
    for r in range(t.nrows()):
        try:
            v = t.getcell(column, r)
        except RuntimeError as e:
            assert "holds no array" in str(e)
            v = "no array"
        out.append(comparable(v))
    return out


def comparable(v):
    """Arrays as (dtype, shape, elements), in records too."""
    if isinstance(v, np.ndarray):
        return (v.dtype.str, v.shape, v.tolist())
    if isinstance(v, dict):
        return {key: comparable(x) for key, x in v.items()}
    return v


SHAPED_COLUMNS = ["V2", "I2", "VA", "B2", "C2", "S2", "FX", "R"]


@pytest.mark.parametrize("column", SHAPED_COLUMNS)
def test_update_of_a_column_with_itself_keeps_its_cells(shaped, column):
    path, t = shaped
    before = {c: cells_of(t, c) for c in SHAPED_COLUMNS}
    tables.taql("UPDATE $1 SET %s = %s" % (column, column), [t])
    assert {c: cells_of(t, c) for c in SHAPED_COLUMNS} == before
    assert {c: cells_of(tables.table(path), c) for c in SHAPED_COLUMNS} == before
    if column != "VA":  # another process reads the cells too; VA has one without an array
        assert reread(path, "[repr(v) for v in t.getvarcol(%r).values()]" % column) == \
            [repr(v) for v in tables.table(path).getvarcol(column).values()]


def test_update_from_another_column_converts_and_keeps_shapes(shaped):
    path, t = shaped
    ints = cells_of(t, "I2")
    doubles = cells_of(t, "V2")
    tables.taql("UPDATE $1 SET V2 = I2 WHERE K > 0", [t])
    want = [("<f8", shape, np.array(values, dtype=np.float64).tolist()) if k > 0 else d
            for (_, shape, values), d, k in zip(ints, doubles, t.getcol("K"))]
    assert cells_of(t, "V2") == want
    assert cells_of(tables.table(path), "V2") == want


@pytest.mark.parametrize("columns", ["", " (V2, VA, S2, R)"])
def test_insert_select_keeps_the_cells(shaped, columns):
    path, t = shaped
    names = ["V2", "VA", "S2", "R"] if columns else SHAPED_COLUMNS
    before = {c: cells_of(t, c) for c in names}
    select = ", ".join(names) if columns else "*"
    tables.taql("INSERT INTO $1%s SELECT %s FROM $1" % (columns, select), [t])
    assert t.nrows() == 2 * SHAPED_ROWS
    assert {c: cells_of(tables.table(path), c) for c in names} == {
        c: v + v for c, v in before.items()}


# --- Writes keep the column's shape rule --------------------------------------
#
# A TaQL write refuses a cell whose number of axes differs from the column's
# ndim, or that breaks its fixed shape, with the message putcell gives, and
# leaves the table as it was.

def state_of(t, names):
    return [t.nrows(), {c: cells_of(t, c) for c in names}]


def python_message(t, column, cell):
    """The text putcell refuses `cell` with, without its "putcol: " prefix."""
    with pytest.raises(ValueError) as refused:
        t.putcell(column, 0, cell)
    text = str(refused.value)
    assert text.startswith("putcol: ")
    return text[len("putcol: "):]


@pytest.fixture
def shaped_pair(shaped, tmp_path):
    """The shaped table and a second one whose columns take only 1-D cells
    (A1, ndim 1), cells of three elements (F3, fixed shape [3]) or cells of
    six in two orders (G23 and G32)."""
    path, t = shaped
    other = tables.table(str(tmp_path / "u.tab"), {
        "A1": {"valueType": "double", "ndim": 1},
        "F3": {"valueType": "double", "ndim": 1, "shape": [3], "option": 4},
        "G23": {"valueType": "double", "ndim": 2, "shape": [2, 3], "option": 4},
        "G32": {"valueType": "double", "ndim": 2, "shape": [3, 2], "option": 4},
    }, nrow=SHAPED_ROWS)
    other.putcol("G23", np.arange(SHAPED_ROWS * 6.0).reshape(SHAPED_ROWS, 2, 3))
    other.putvarcol("A1", {f"r{r}": np.arange(r + 1.0) for r in range(SHAPED_ROWS)})
    other.putcol("F3", np.arange(SHAPED_ROWS * 3.0).reshape(SHAPED_ROWS, 3))
    other.flush()
    return path, t, other


SHAPE_REFUSALS = [
    # statement, target ($1 the shaped table, $2 the other), column, a cell
    # putcell refuses with the same text
    ("INSERT INTO $1 (V2) SELECT A1 FROM $2", 1, "V2", np.zeros(1)),
    ("INSERT INTO $1 (FX) SELECT F3 FROM $2", 1, "FX", np.zeros(3)),
    ("INSERT INTO $2 (A1) SELECT V2 FROM $1", 2, "A1", np.zeros((2, 3))),
    ("INSERT INTO $2 (F3) SELECT FX FROM $1", 2, "F3", np.zeros((2, 3))),
    ("UPDATE $1 SET V2 = VA", 1, "V2", np.zeros(3)),
    ("UPDATE $1 SET FX = V2", 1, "FX", np.zeros((1, 4))),
    ("UPDATE $1 SET V2 = VA WHERE rowid() == 3", 1, "V2", np.zeros((1, 2, 2))),
    # A column of another fixed shape, even one with as many elements.
    ("UPDATE $2 SET G32 = G23 WHERE rowid() > 1", 2, "G32", np.zeros((2, 3))),
    ("INSERT INTO $2 (G32) SELECT G23 FROM $2", 2, "G32", np.zeros((2, 3))),
]
OTHER_COLUMNS = ["A1", "F3", "G23", "G32"]


@pytest.mark.parametrize("stmt, target, column, cell", SHAPE_REFUSALS)
def test_writes_refuse_cells_that_break_the_shape_rule(shaped_pair, stmt, target, column, cell):
    path, t, other = shaped_pair
    tab = t if target == 1 else other
    names = SHAPED_COLUMNS if target == 1 else OTHER_COLUMNS
    before = state_of(tab, names)
    want = python_message(tab, column, cell)
    with pytest.raises(RuntimeError) as refused:
        tables.taql(stmt, [t, other])
    assert str(refused.value) == "TaQL error: " + want
    assert state_of(tab, names) == before
    assert state_of(tables.table(tab.name()), names) == before


def test_update_with_an_array_expression_keeps_each_cells_shape(shaped):
    # Expressions hold arrays flat; the cell takes back the shape of the
    # named column's cell at its row.
    path, t = shaped
    v2 = [np.asarray(t.getcell("V2", r)) for r in range(SHAPED_ROWS)]
    i2 = [np.asarray(t.getcell("I2", r)) for r in range(SHAPED_ROWS)]
    k = t.getcol("K")
    tables.taql("UPDATE $1 SET V2 = IIF(K > 0, I2, V2)", [t])
    want = [comparable(i.astype(np.float64) if k[r] > 0 else v)
            for r, (i, v) in enumerate(zip(i2, v2))]
    assert cells_of(t, "V2") == want
    assert cells_of(tables.table(path), "V2") == want


@pytest.mark.parametrize("stmt, fill", [
    # A scalar fills each cell in its own shape, converted as an element.
    ("UPDATE $1 SET V2 = 2 WHERE K > 0", 2.0),
    ("UPDATE $1 SET I2 = K WHERE K > 0", None),
    ("UPDATE $1 SET FX = 1.5 WHERE K > 0", 1.5),
    ("UPDATE $1 SET S2 = 'x' WHERE K > 0", "x"),
    ("UPDATE $1 SET B2 = TRUE WHERE K > 0", True),
])
def test_a_scalar_fills_array_cells(shaped, stmt, fill):
    path, t = shaped
    column = stmt.split()[3]
    before = [t.getcell(column, r) for r in range(SHAPED_ROWS)]
    k = t.getcol("K")
    tables.taql(stmt, [t])
    for r in range(SHAPED_ROWS):
        cell = t.getcell(column, r)
        if column == "S2":
            want = before[r] if k[r] <= 0 else {
                "shape": before[r]["shape"],
                "array": [fill] * int(np.prod(before[r]["shape"]))}
            assert cell == want
            continue
        old = np.asarray(before[r])
        want = old if k[r] <= 0 else np.full_like(old, k[r] if fill is None else fill)
        assert cell.dtype == old.dtype and cell.shape == old.shape
        assert np.array_equal(cell, want)


def test_insert_into_a_created_ms_like_table_checks_ndim(shaped, tmp_path):
    path, t = shaped
    new = str(tmp_path / "n.tab")
    tables.taql("CREATE TABLE %s [DATA double NDIM=2, FLAG bool NDIM=1]" % new)
    tables.taql("INSERT INTO %s (DATA) SELECT V2 FROM $1" % new, [t])
    n = tables.table(new)
    assert n.nrows() == SHAPED_ROWS
    assert cells_of(n, "DATA") == cells_of(t, "V2")
    with pytest.raises(RuntimeError, match=re.escape(
            "TaQL error: cell shape [2, 3] does not match column FLAG ndim 1")):
        tables.taql("INSERT INTO %s (FLAG) SELECT B2 FROM $1" % new, [t])
    assert tables.table(new).nrows() == SHAPED_ROWS
