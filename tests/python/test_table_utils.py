import json
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables
from corpus import CORPUS, needs_corpus


def make_table(path, rows=2):
    t = tables.table(str(path), {"A": {"valueType": "int"}, "S": {"valueType": "string"}},
                     nrow=rows)
    t.putcol("A", np.arange(rows, dtype=np.int32))
    t.putcol("S", [f"s{i}" for i in range(rows)])
    t.close()
    return str(path)


def tree(path):
    """Every entry below `path` (relative), with links and their targets."""
    out = []
    for dirpath, dirnames, filenames in os.walk(path):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            out.append((os.path.relpath(p, path), os.readlink(p) if os.path.islink(p) else None))
    return sorted(out)


# --- tableexists ---------------------------------------------------------------------


def test_tableexists(tmp_path):
    make_table(tmp_path / "t")
    os.remove(tmp_path / "t" / "table.lock")
    (tmp_path / "plain").mkdir()
    (tmp_path / "file").write_text("x")
    (tmp_path / "odd" / "table.dat").mkdir(parents=True)
    os.symlink(tmp_path / "t", tmp_path / "link")
    assert tables.tableexists(str(tmp_path / "t"))
    assert tables.tableexists(tmp_path / "t")  # os.PathLike
    assert tables.tableexists(str(tmp_path / "link"))
    for name in ["missing", "plain", "file", "odd"]:
        assert not tables.tableexists(str(tmp_path / name))
    with pytest.raises(TypeError, match="^expected a str or os.PathLike$"):
        tables.tableexists(3)


# --- tabledelete ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["plain", "file", "link", "link/", "odd", "missing", "", "/"])
def test_tabledelete_refuses_what_is_not_a_table(tmp_path, kind):
    make_table(tmp_path / "t")
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "data").write_text("keep")
    (tmp_path / "file").write_text("keep")
    os.symlink(tmp_path / "t", tmp_path / "link")
    (tmp_path / "odd").mkdir()
    os.symlink(tmp_path / "t" / "table.dat", tmp_path / "odd" / "table.dat")
    path = kind if kind in ("", "/") else str(tmp_path / kind)
    before = tree(tmp_path)
    with pytest.raises(ValueError) as e:
        tables.tabledelete(path)
    assert str(e.value) == f"Table {path} does not exist"
    assert tree(tmp_path) == before


def test_tabledelete_removes_a_table(tmp_path, monkeypatch):
    make_table(tmp_path / "t")
    make_table(tmp_path / "other")
    os.symlink(tmp_path / "other", tmp_path / "t" / "inner_link")
    monkeypatch.chdir(tmp_path)
    tables.tabledelete("t", checksubtables=True, ack=False)
    assert sorted(os.listdir(tmp_path)) == ["other"]
    assert tables.tableexists(str(tmp_path / "other"))
    with pytest.raises(TypeError, match="checksubtables"):
        tables.tabledelete("other", checksubtables=1)
    assert tables.tableexists(str(tmp_path / "other"))


# --- tablecopy and table.copy ----------------------------------------------------------

# Dumps every table below argv[1] (its columns, keywords, column keywords, row
# count) as a pickle, subtable references resolved relative to argv[1].
DUMP = r"""
import os, pickle, sys
from tessaryl import tables
top = os.path.realpath(sys.argv[1])

def rel(v):
    if isinstance(v, str) and v.startswith("Table: "):
        p = os.path.realpath(v[len("Table: "):])
        return ("table", os.path.relpath(p, top), p.startswith(top + os.sep) or p == top)
    if isinstance(v, dict):
        return {k: rel(x) for k, x in v.items()}
    return v

def column(t, name):
    if t.getcoldesc(name)["valueType"] == "record":
        return [t.getcell(name, r) for r in range(t.nrows())]
    try:
        return t.getcol(name)
    except ValueError as e:
        if "different shapes" not in str(e):
            raise
        return t.getvarcol(name)
    except RuntimeError as e:
        # A column its IncrementalStMan holds in a form not decoded: refused.
        if "is not a scalar IncrementalStMan column" in str(e):
            return ("undecoded", str(e))
        # Cells never written hold no array: the rows that hold one.
        if "holds no array" not in str(e):
            raise
        defined = {}
        for r in range(t.nrows()):
            try:
                defined[r] = t.getcell(name, r)
            except RuntimeError as e:
                if "holds no array" not in str(e):
                    raise
        return ("defined", defined)

out = {}
for dirpath, dirs, files in os.walk(top):
    if "table.dat" not in files:
        continue
    try:
        t = tables.table(dirpath, readonly=True)
    except RuntimeError as e:
        out[os.path.relpath(dirpath, top)] = ("unreadable", str(e).replace(top, "<top>"))
        continue
    out[os.path.relpath(dirpath, top)] = {
        "nrows": t.nrows(),
        "keywords": rel(t.getkeywords()),
        "columns": {c: (rel(t.getcolkeywords(c)), column(t, c)) for c in t.colnames()},
    }
sys.stdout.buffer.write(pickle.dumps(out))
"""


def dump(path):
    out = subprocess.run([sys.executable, "-c", DUMP, str(path)], check=True,
                         capture_output=True)
    return pickle.loads(out.stdout)


def assert_same(a, b, where=""):
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}/{k}")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape, where
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"), where
    else:
        assert a == b or (a != a and b != b), where


def corpus_items():
    return sorted(os.listdir(CORPUS)) if os.path.isdir(CORPUS) else []


@needs_corpus
@pytest.mark.parametrize("how", ["tablecopy", "tablecopy-deep", "method", "method-deep"])
@pytest.mark.parametrize("item", [i for i in corpus_items() if os.path.isdir(CORPUS / i)])
def test_copy_of_every_corpus_table(tmp_path, item, how):
    src = CORPUS / item
    dst = tmp_path / "copy" / item
    deep = how.endswith("deep")
    if how.startswith("tablecopy"):
        tables.tablecopy(str(src), str(dst), deep=deep, valuecopy=True, dminfo={},
                         _copynorows=True)
    elif tables.tableexists(str(src)):
        tables.table(str(src), readonly=True).copy(dst, deep=deep)
    else:
        pytest.skip("the item is a folder of tables, not a table")
    source, copy = dump(src), dump(dst)
    assert list(source) == list(copy)
    assert_same(source, copy)
    # References inside the copy point into the copy.
    def refs(v):
        if isinstance(v, tuple) and v and v[0] == "table":
            yield v
        elif isinstance(v, dict):
            for x in v.values():
                yield from refs(x)
    for table in copy.values():
        if isinstance(table, dict):
            for r in refs(table["keywords"]):
                assert r[2], r
    assert not any(n.endswith(".lock") or n.startswith(".")
                   for _, _, files in os.walk(dst) for n in files)


def test_copy_into_an_empty_directory(tmp_path):
    src = make_table(tmp_path / "t", rows=3)
    (tmp_path / "u").mkdir()
    tables.tablecopy(src, str(tmp_path / "u"))
    assert tables.table(str(tmp_path / "u")).getcol("S") == ["s0", "s1", "s2"]
    assert sorted(os.listdir(tmp_path)) == ["t", "u"]


def test_copy_refuses_occupied_and_inner_destinations(tmp_path):
    src = make_table(tmp_path / "t")
    make_table(tmp_path / "u")
    before = tree(tmp_path)
    with pytest.raises(RuntimeError, match=f"^Table {tmp_path / 'u'} already exists$"):
        tables.tablecopy(src, str(tmp_path / "u"))
    with pytest.raises(RuntimeError, match="already exists"):
        tables.tablecopy(src, src)
    with pytest.raises(ValueError, match="into itself"):
        tables.tablecopy(src, str(tmp_path / "t" / "SUB"), deep=True)
    with pytest.raises(ValueError, match=f"^Table {tmp_path / 'none'} does not exist$"):
        tables.tablecopy(str(tmp_path / "none"), str(tmp_path / "new"))
    assert tree(tmp_path) == before


def test_copy_to_an_unwritable_place_leaves_nothing(tmp_path):
    src = make_table(tmp_path / "t")
    with pytest.raises(RuntimeError, match="^cannot create"):
        tables.tablecopy(src, "/proc/tessaryl-copy/t")
    assert not os.path.exists("/proc/tessaryl-copy")


def test_copy_sees_the_disk_not_the_buffer(tmp_path):
    src = make_table(tmp_path / "t")
    t = tables.table(src)
    t.putcell("A", 0, 42)
    t.copy(str(tmp_path / "c"))
    assert tables.table(str(tmp_path / "c"), readonly=True).getcol("A").tolist() == [0, 1]
    t.flush()
    assert tables.table(src, readonly=True).getcol("A").tolist() == [42, 1]


def test_copy_option_types(tmp_path):
    src = make_table(tmp_path / "t")
    for kwargs, name in [({"deep": 1}, "deep"), ({"valuecopy": None}, "valuecopy"),
                         ({"_endian": 0}, "_endian"), ({"_memorytable": "no"}, "_memorytable"),
                         ({"_copynorows": 0}, "_copynorows")]:
        with pytest.raises(TypeError, match=name):
            tables.tablecopy(src, str(tmp_path / "c"), **kwargs)
    assert not os.path.exists(tmp_path / "c")
    tables.tablecopy(pathlib.Path(src), pathlib.Path(tmp_path / "c"), False, False, None,
                     "big", False, False)
    assert tables.tableexists(str(tmp_path / "c"))


def test_copy_carries_the_reported_row_count(tmp_path):
    # A writable table grown and flushed: the copy opens with the rows the
    # source reports, table.lock left behind.
    src = make_table(tmp_path / "t", rows=3)
    t = tables.table(src)
    t.addrows(2)
    t.flush()
    tables.tablecopy(src, str(tmp_path / "c"))
    assert not os.path.exists(tmp_path / "c" / "table.lock")
    assert tables.table(str(tmp_path / "c"), readonly=True).nrows() == 5
