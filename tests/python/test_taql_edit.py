"""TaQL CREATE TABLE, UPDATE, DELETE, INSERT, ALTER TABLE and DROPTABLE:
results checked against NumPy on the same data and reread in another
process; refreshed writable handles; refused input leaves tables as they
were."""

import json
import os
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
])
def test_refused_edits_change_nothing(fam, stmt, message):
    path, t = fam
    before = reread(path, "[t.colnames(), t.nrows(), t.getcol('X').tolist(), t.getkeywords()]")
    with pytest.raises(RuntimeError, match=message):
        tables.taql(stmt.format(p=path), [t])
    assert reread(path, "[t.colnames(), t.nrows(), t.getcol('X').tolist(), "
                        "t.getkeywords()]") == before
    assert t.getcol("X").tolist() == before[2]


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
@pytest.mark.parametrize("name", ["lwasv_adp.ms", "mwa_cotter_autos.ms", "vla_tdem0003.ms"])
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
