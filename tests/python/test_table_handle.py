import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tessaryl
from tessaryl import tables

DESC = {"A": {"valueType": "int", "dataManagerType": "StandardStMan"},
        "B": {"valueType": "double", "dataManagerType": "IncrementalStMan"}}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.tab")


@pytest.fixture
def made(path):
    t = tables.table(path, DESC, nrow=4)
    t.flush()
    return path


def test_create_open_and_names(tmp_path, path):
    t = tables.table(path, DESC, nrow=3)
    assert (t.name(), t.nrows(), len(t), t.iswritable()) == (path, 3, 3, True)
    assert t.colnames() == t.colnames2() == ["A", "B"]
    assert tables.table(path, DESC, nrow=-5).nrows() == 0
    ro = tables.table(path, DESC, nrow=2, readonly=True)
    assert not ro.iswritable()

    for name in ("Table: " + path, pathlib.Path(path)):
        assert tables.table(name, readonly=True).name() == path
    with pytest.raises(RuntimeError):
        tables.table("Table: Table: " + path, readonly=True)

    os.chdir(tmp_path)
    rel = tables.table("t.tab", readonly=True)
    os.chdir("/")
    assert rel.name() == path and rel.nrows() == 2


def test_subtable_names(tmp_path):
    os.chdir(tmp_path)
    tables.table("x.ms", DESC, nrow=1).flush()
    tables.table("x.ms/ANTENNA", {"N": {"valueType": "string"}}, nrow=2).flush()
    sub = tables.table("x.ms::ANTENNA", readonly=True)
    assert sub.name() == str(tmp_path) + "/x.ms::ANTENNA"
    assert sub.nrows() == 2 and sub.colnames() == ["N"]


def test_surplus_arguments_are_ignored(path):
    t = tables.table(path, DESC, 2, object(), False, True, None, "extra", ack=False, endian="big")
    assert t.nrows() == 2
    assert tables.table(path, nrow=99, _dminfo={"x": 1}).nrows() == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"name": 3}, TypeError, "expected a str or os.PathLike"),
        ({"tabledesc": [1]}, TypeError, "tabledesc must be a dict"),
        ({"lockoptions": 3}, RuntimeError, "lockoptions must be a string or a dict"),
        ({"lockoptions": "sometimes"}, RuntimeError,
         "'sometimes' is an unknown lock option; valid are "
         "default,auto,autonoread,user,usernoread,permanent,permanentwait"),
        ({"lockoptions": {"option": "never"}}, RuntimeError, "'never' is an unknown lock option"),
        ({"lockoptions": {"maxwait": -1}}, RuntimeError, "OverflowError: "),
        ({"lockoptions": {"interval": "x"}}, RuntimeError, "TypeError: "),
    ],
)
def test_factory_errors(made, kwargs, error, message):
    args = {"name": made, **kwargs}
    with pytest.raises(error) as e:
        tables.table(**args)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("bad", [{"_ack": 1}, {"readonly": "yes"}, {"nrow": 1.5}])
def test_argument_types(made, bad):
    with pytest.raises(TypeError):
        tables.table(made, **bad)


@pytest.mark.parametrize(
    "options", ["nolock", "auto", "user", {"option": "user"}, {"interval": 0.2},
                {"interval": -3, "maxwait": 4}, {"option": "autonoread", "other": 1}])
def test_lock_options_accepted(made, options):
    assert tables.table(made, lockoptions=options).nrows() == 4
    assert tables.table(made, readonly=True, lockoptions=options).nrows() == 4


def test_readonly_accepts_numpy_bool(made):
    assert not tables.table(made, readonly=np.bool_(True)).iswritable()


def test_writable_opens_share_one_backing(made):
    a = tables.table(made)
    b = tables.table(made)
    a.putkeyword("k", 1)
    assert b.getkeyword("k") == 1
    assert tables.table(made, readonly=True).getkeyword("k") == 1  # flushed first
    b.putkeyword("k", 2)
    del a, b
    c = tables.table(made)
    assert c.getkeyword("k") == 2  # the backing outlives its handles


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_second_process_sees_writes_after_flush(made):
    t = tables.table(made)
    t.putkeyword("seen", "yes")
    read = f"import tessaryl; print(tessaryl.tables.table({made!r}, readonly=True).getkeywords())"
    assert run_python(read) == "{}"
    t.flush()
    assert run_python(read) == "{'seen': 'yes'}"


def test_with_block_flushes_on_exit_even_when_raising(made):
    read = f"import tessaryl; print(tessaryl.tables.table({made!r}, readonly=True).getkeywords())"
    with tables.table(made) as t:
        t.putkeyword("a", 1)
    assert run_python(read) == "{'a': 1}"
    with pytest.raises(KeyError):
        with tables.table(made) as t:
            t.putkeyword("b", 2)
            raise KeyError("inside")
    assert run_python(read) == "{'a': 1, 'b': 2}"


def test_close_twice_and_reads_after(made):
    t = tables.table(made, readonly=True)
    t.close()
    t.close()
    assert t.nrows() == 4
    w = tables.table(made)
    w.close()
    w.close()
    assert w.colnames() == ["A", "B"]


def test_writable_table_without_columns_has_no_rows(tmp_path):
    p = str(tmp_path / "empty")
    t = tables.table(p, {}, nrow=5)
    assert t.nrows() == 0 and len(t) == 0
    assert tables.table(p, readonly=True).nrows() == 5


def test_col_index_errors(made):
    t = tables.table(made)
    with pytest.raises(KeyError, match=re.escape("no such column: C")):
        t.getcoldesc("C")


def test_clean_writable_handle_does_not_block_another_process(made):
    held = tables.table(made)  # clean backing, default (auto) lock mode
    assert held.nrows() == 4
    code = (f"import tessaryl; t = tessaryl.tables.table({made!r}); "
            "t.putkeyword('other', 1); t.flush(); print('done')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip() == "done", out.stderr


def test_threads_share_handles_while_others_allocate(made):
    handles = [tables.table(made) for _ in range(3)]
    stop = threading.Event()
    errors = []

    def writer(k):
        try:
            for i in range(200):
                h = handles[(k + i) % len(handles)]
                h.putkeyword(f"w{k}", i)
                assert h.getkeyword(f"w{k}") == i
                h.nrows()
                if i % 50 == 0:
                    h.flush()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def allocator():
        while not stop.is_set():
            [{"x": [i] * 10} for i in range(1000)]

    allocators = [threading.Thread(target=allocator) for _ in range(2)]
    writers = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in allocators + writers:
        t.start()
    for t in writers:
        t.join(timeout=120)
    stop.set()
    for t in allocators:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in writers + allocators)
    assert errors == []
    handles[0].flush()
    ro = tables.table(made, readonly=True)
    assert {ro.getkeyword(f"w{k}") for k in range(4)} == {199}


def test_replaced_directory_is_not_served_from_the_old_backing(tmp_path):
    p = str(tmp_path / "r.tab")
    old = tables.table(p, DESC, nrow=2)
    old.putkeyword("unflushed", 1)
    # Another process removes the table and makes a new one at the same path.
    run_python(f"import shutil, tessaryl; shutil.rmtree({p!r}); "
               f"tessaryl.tables.table({p!r}, {{'C': {{'valueType': 'string'}}}}, nrow=7).flush()")
    fresh = tables.table(p)
    assert fresh.colnames() == ["C"] and fresh.nrows() == 7
    assert fresh.getkeywords() == {}


def test_creating_over_an_open_table_replaces_its_backing(made):
    old = tables.table(made)
    old.putkeyword("old", 1)
    new = tables.table(made, {"Z": {"valueType": "float"}}, nrow=1)
    assert tables.table(made).colnames() == ["Z"]
    assert old.colnames() == ["A", "B"] and new.colnames() == ["Z"]
    assert old.getkeyword("old") == 1
    # The old handle's changes never overwrite the new table.
    with pytest.raises(RuntimeError, match="created anew or replaced"):
        old.flush()
    ro = tables.table(made, readonly=True)
    assert ro.colnames() == ["Z"] and ro.nrows() == 1 and ro.getkeywords() == {}


def test_clean_backing_is_reloaded_after_another_process_flushed(made):
    first = tables.table(made)
    assert first.getkeywords() == {}
    run_python(f"import tessaryl; t = tessaryl.tables.table({made!r}); "
               "t.putkeyword('other', 5); t.flush()")
    again = tables.table(made)
    assert again.getkeyword("other") == 5


def test_writable_open_creates_a_missing_lock_file(made):
    os.remove(os.path.join(made, "table.lock"))
    tables.table(made + "/").putkeyword("k", 1)
    assert os.path.exists(os.path.join(made, "table.lock"))


def test_user_write_lock_goes_with_the_last_handle(made):
    take = (f"import tessaryl\ntry:\n    tessaryl.tables.table({made!r}, lockoptions='permanent')\n"
            "    print('locked')\nexcept RuntimeError as e:\n    print(e)")
    first = tables.table(made, lockoptions="permanent")
    second = tables.table(made, lockoptions="permanent")
    assert run_python(take) == f"Permanent lock on table {made} could not be acquired"
    del first
    assert run_python(take).startswith("Permanent lock")
    second.close()
    assert run_python(take) == "locked"


def test_reads_after_a_flush_see_the_flushed_table_or_a_clear_error(made):
    # After a flush the handle reads the table on disk again when next asked.
    t = tables.table(made)
    t.putcol("A", np.arange(4, dtype=np.int32))
    t.putcol("B", np.linspace(0, 1, 4))
    t.flush()
    assert t.getcol("A").tolist() == [0, 1, 2, 3]
    assert t.getcell("B", 3) == 1.0
    t.putcell("A", 0, 9)
    t.flush()
    t.putcell("A", 1, 8)  # buffered over the flushed cells
    assert t.getcol("A").tolist() == [9, 8, 2, 3]
    t.flush()
    # A table damaged on disk after the flush gives an error, not a crash.
    with open(os.path.join(made, "table.f0"), "r+b") as f:
        f.truncate(16)
    with pytest.raises(RuntimeError):
        t.getcol("A")


def tree(root):
    """Every entry below `root`: file contents, link targets, directories."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", pathlib.Path(p).read_bytes())
    return out


def test_creating_into_an_empty_directory(path):
    os.mkdir(path)
    t = tables.table(path, DESC, nrow=2)
    assert t.nrows() == 2 and t.colnames() == ["A", "B"]
    t.close()
    assert tables.table(path, readonly=True).getcol("A").tolist() == [0, 0]
    assert os.listdir(os.path.dirname(path)) == ["t.tab"]


@pytest.mark.parametrize("what", ["directory", "file", "link to a table", "link to a directory",
                                  "dangling link", "directory with a false table.dat"])
def test_creating_over_anything_but_a_table_is_refused(tmp_path, what):
    target = tmp_path / "t.tab"
    other = tmp_path / "other.tab"
    tables.table(str(other), DESC, nrow=1).close()
    if what == "directory":
        target.mkdir()
        (target / "keep").write_text("keep")
    elif what == "file":
        target.write_text("keep")
    elif what == "link to a table":
        target.symlink_to(other)
    elif what == "link to a directory":
        (tmp_path / "empty").mkdir()
        target.symlink_to(tmp_path / "empty")
    elif what == "dangling link":
        target.symlink_to(tmp_path / "missing")
    else:
        target.mkdir()
        (target / "table.dat").write_text("not a table")
    before = tree(tmp_path)
    with pytest.raises(RuntimeError, match=f"cannot create {target}: the path exists and is "
                                           "not a table"):
        tables.table(str(target), DESC, nrow=2)
    assert tree(tmp_path) == before


def test_creating_over_a_table_this_process_locks(made):
    old = tables.table(made, lockoptions="permanent")
    old.putcell("A", 0, 5)
    new = tables.table(made, {"Z": {"valueType": "double"}}, nrow=1)
    # The old table's lock went with it: another process locks the new one.
    take = (f"import tessaryl\nt = tessaryl.tables.table({made!r}, lockoptions='permanent')\n"
            "t.putcell('Z', 0, 2.5)\nt.close()\nprint('locked')")
    assert run_python(take) == "locked"
    assert tables.table(made).getcol("Z").tolist() == [2.5]
    with pytest.raises(RuntimeError, match="created anew or replaced"):
        old.flush()
    new.close()
    assert tables.table(made, readonly=True).getcol("Z").tolist() == [2.5]


# Generation g of the table below: every cell of every column is derived from
# g (and its row), and the variable-shape cells change shape every second
# generation, so that flushes alternate between rewriting their records in
# place and appending new ones to the array file. A read that mixes
# generations, or one generation with another's shape, shows.
GEN_ROWS = 70  # three buckets of 32 rows
GEN_DESC = {
    "V": {"valueType": "double", "ndim": 2, "dataManagerType": "StandardStMan",
          "dataManagerGroup": "G"},
    "F": {"valueType": "int", "ndim": 1, "shape": [3], "option": 4,
          "dataManagerType": "StandardStMan", "dataManagerGroup": "G"},
    "S": {"valueType": "int", "dataManagerType": "StandardStMan", "dataManagerGroup": "G"},
}


def generation(g):
    rows = np.arange(GEN_ROWS)
    v = np.empty((GEN_ROWS, 1 + (g // 2) % 3, 2))
    v[...] = (g + rows * 1e-3)[:, None, None]
    f = (g * 1000 + rows)[:, None] * np.array([1, 2, 3], dtype=np.int32)
    return {"V": v, "F": f.astype(np.int32), "S": (g * 1000 + rows).astype(np.int32)}


def generation_of(name, value):
    # The generation a column read back holds whole, or None.
    value = np.asarray(value)
    g = int(value.flat[0]) // (1 if name == "V" else 1000) if value.size else -1
    want = generation(g)[name] if g >= 0 else None
    return g if want is not None and value.shape == want.shape and np.array_equal(value, want) \
        else None


def put_generation(t, g):
    for name, value in generation(g).items():
        t.putcol(name, value)


def test_read_only_handles_read_whole_generations_while_the_process_flushes(path):
    # One writable and three read-only handles in one process: a writer puts
    # generations, a flusher flushes them in place, six readers read through
    # the read-only handles opened before any of it. Every read is one whole
    # generation, never an error.
    w = tables.table(path, GEN_DESC, nrow=GEN_ROWS)
    put_generation(w, 0)
    w.flush()
    readers = [tables.table(path, readonly=True) for _ in range(3)]
    stop = threading.Event()
    errors, seen = [], set()
    last = [0]

    def guarded(body):
        def run(*args):
            try:
                body(*args)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
                stop.set()
        return run

    @guarded
    def writer():
        g = 0
        while not stop.is_set():
            g += 1
            put_generation(w, g)
            last[0] = g

    @guarded
    def flusher():
        while not stop.is_set():
            w.flush()

    def whole(name, value):
        g = generation_of(name, value)
        assert g is not None, f"{name}: not one whole generation"
        seen.add(g)

    @guarded
    def reader(k):
        t = readers[k % len(readers)]
        while not stop.is_set():
            for name in GEN_DESC:
                whole(name, t.getcol(name))
            whole("V", np.array(list(t.getvarcol("V").values())))
            whole("F", t.getcolslice("F", [0], [2]))
            row = k * 11 % GEN_ROWS
            cell = t.getcell("V", row)
            np.testing.assert_array_equal(cell, generation(int(cell.flat[0]))["V"][row])

    threads = [threading.Thread(target=writer), threading.Thread(target=flusher)]
    threads += [threading.Thread(target=reader, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    # At least three seconds, and until the readers have followed a flush,
    # however slowly a busy machine runs the threads (the bound only ends a
    # test that hangs).
    start = time.monotonic()
    while not stop.wait(0.05):
        if time.monotonic() - start >= 3 and len(seen) > 1 or time.monotonic() - start > 300:
            break
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(seen) > 1  # the readers followed the flushes
    w.flush()
    for t in readers:
        for name in GEN_DESC:
            assert generation_of(name, t.getcol(name)) == last[0]
