"""TaQL statements over a table that another process writes: every statement
reads one committed state of each table it names, no statement fails, no
two processes wait for each other forever, and a writer that flushes back to
back shuts nobody out.

The writer (test_copy_while_writing.write) sets every cell of X and A to its
round number i and flushes; every fifth round it first adds a row or removes
one, so the row count follows from i. A result holding two values of X, or a
row count that does not go with its value, read parts of two flushes."""

import os
import subprocess
import sys
import textwrap
import threading
import time
import traceback

import numpy as np
import pytest

from tessaryl import tables
from test_copy_while_writing import WRITER_PROCESS, make_table, rows_of_round

SECONDS = 6.0
CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def one_state(x, n=None):
    """None when X values `x` (and a row count `n`) are those of one round."""
    x = np.asarray(x)
    n = len(x) if n is None else n
    v = x[0] if len(x) else -1.0
    if len(x) == n and n == rows_of_round(int(v)) and np.all(x == v):
        return None
    return f"{n} rows, X {np.unique(x)[:4].tolist()}"


def read_loop(checks, seconds):
    """Runs `checks` (name: call(k) giving None or what is wrong) in turn for
    `seconds`, each a few times at least; gives what went wrong, each as
    'name: what'."""
    bad, k = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end or k < 3 * len(checks):
        name = list(checks)[k % len(checks)]
        try:
            what = checks[name](k)
        except Exception as e:  # noqa: BLE001 - counted, with the read
            what = f"{type(e).__name__}: {e}"
        if what is not None:
            bad.append(f"{name}: {what}")
        k += 1
    return bad, k


def statement_checks(path, work):
    """Each way of reading the table in a statement, as a call(k) that gives
    None or what is wrong."""
    one = tables.table(os.path.join(work, "one"), {"K": {"valueType": "int"}}, nrow=1)
    one.putcol("K", np.zeros(1, np.int32))

    def select(k):
        return one_state(tables.taql(f"SELECT X FROM '{path}'").getcol("X"))

    def select_into(k):
        dst = os.path.join(work, f"into{k}")
        tables.taql(f"SELECT * INTO '{dst}' FROM '{path}'")
        c = tables.table(dst, lockoptions="nolock")
        n, x, a = c.nrows(), c.getcol("X"), c.getcol("A")
        c.close()
        tables.tabledelete(dst)
        bad = one_state(x, n)
        return bad or (None if np.all(a == x[:, None]) else "A and X differ")

    def where(k):
        return one_state(tables.taql(f"SELECT X FROM '{path}' WHERE X >= 0").getcol("X"))

    def subquery(k):
        r = tables.taql(f"SELECT [SELECT gmax(X) - gmin(X) AS D FROM '{path}'][0] AS D, "
                        f"[SELECT gmin(X) AS L FROM '{path}'][0] AS L, "
                        f"[SELECT gcount() AS N FROM '{path}'][0] AS N FROM $1", [one])
        d, lo, n = r.getcol("D")[0], r.getcol("L")[0], r.getcol("N")[0]
        return None if d == 0 and n == rows_of_round(int(lo)) else f"D {d}, L {lo}, N {n}"

    def extremes(k):
        r = tables.taql(f"SELECT gmin(X) AS LO, gmax(X) AS HI, gcount() AS NR FROM '{path}'")
        lo, hi, n = r.getcol("LO")[0], r.getcol("HI")[0], r.getcol("NR")[0]
        return None if lo == hi and n == rows_of_round(int(lo)) else f"LO {lo}, HI {hi}, NR {n}"

    upd = os.path.join(work, "upd")
    tables.table(upd, {"D": {"valueType": "double"}, "L": {"valueType": "double"},
                       "N": {"valueType": "int"}}, nrow=1).close()

    def update(k):
        tables.taql(f"UPDATE '{upd}' SET D = [SELECT gmax(X) - gmin(X) AS D FROM '{path}'][0], "
                    f"L = [SELECT gmin(X) AS L FROM '{path}'][0], "
                    f"N = [SELECT gcount() AS N FROM '{path}'][0]")
        with tables.table(upd, readonly=True) as u:
            d, lo, n = u.getcell("D", 0), u.getcell("L", 0), u.getcell("N", 0)
        return None if d == 0 and n == rows_of_round(int(lo)) else f"D {d}, L {lo}, N {n}"

    def insert(k):
        dst = os.path.join(work, f"fresh{k}")
        fresh = tables.table(dst, {"X": {"valueType": "double"}}, nrow=0)
        fresh.close()
        tables.taql(f"INSERT INTO '{dst}' SELECT X FROM '{path}'")
        c = tables.table(dst, lockoptions="nolock")
        n, x = c.nrows(), c.getcol("X")
        c.close()
        tables.tabledelete(dst)
        return one_state(x, n)

    def through_handle(**open_args):
        def call(k):
            with tables.table(path, **open_args) as t:
                x = tables.taql("SELECT X FROM $1", [t]).getcol("X")
                q = t.query("X >= 0").getcol("X")
            return one_state(x) or one_state(q)
        return call

    return {
        "SELECT": select,
        "SELECT INTO": select_into,
        "WHERE": where,
        "subqueries in a statement over $1": subquery,
        "gmin/gmax": extremes,
        "INSERT INTO ... SELECT": insert,
        "UPDATE reading it in subqueries": update,
        "$1 read-only default": through_handle(readonly=True),
        "$1 writable default, reading": through_handle(readonly=False),
    }


def test_statements_by_path_read_one_committed_state_of_a_table_another_process_writes(
        tmp_path):
    path = str(tmp_path / "t")
    make_table(path)
    work = tmp_path / "work"
    work.mkdir()
    stop_file = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", WRITER_PROCESS, path, str(stop_file)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=CHILD_ENV)
    try:
        bad, statements = read_loop(statement_checks(path, str(work)), SECONDS)
    finally:
        stop_file.touch()
        out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err[-3000:]
    assert int(out.split()[-1]) > 10, "the writer hardly wrote"
    assert not bad, f"{len(bad)} of {statements} statements not one state:\n" + "\n".join(
        bad[:10])


# Writes its own table and, between its flushes, runs statements that name the
# other's tables by path: a SELECT, a subquery, an INSERT INTO the other's log
# table, and an UPDATE of its own log table that reads the other's table.
CROSS_PROCESS = textwrap.dedent("""
    import sys, time
    import numpy as np
    from tessaryl import tables
    mine, other, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    w = tables.table(mine, readonly=False)
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        i += 1
        w.putcol("X", np.full(w.nrows(), float(i)))
        w.flush()
        r = tables.taql(f"SELECT X FROM '{other}' WHERE X >= 0")
        assert len(np.unique(r.getcol("X"))) == 1
        r = tables.taql(f"SELECT [SELECT gmax(X) - gmin(X) AS D FROM '{other}'][0] AS D FROM $1",
                        [w])
        assert np.all(r.getcol("D") == 0)
        tables.taql(f"INSERT INTO '{other}.log' SELECT X FROM $1 LIMIT 1", [w])
        tables.taql(f"UPDATE '{mine}.log' SET X = [SELECT gmax(X) AS M FROM '{other}'][0]")
        tables.taql(f"DELETE FROM '{mine}.log' WHERE ROWNR() >= 20")
    w.close()
    print(i, flush=True)
""")


def run_crosswise(script, a, b, seconds):
    """Runs `script` in two processes at once, given (a, b) and (b, a), with a
    limit of 120 s; their outputs. Fails when they waited for each other or
    one failed."""
    procs = [subprocess.Popen([sys.executable, "-c", script, mine, other, str(seconds)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=CHILD_ENV)
             for mine, other in ((a, b), (b, a))]
    try:
        results = [p.communicate(timeout=120) for p in procs]
    except subprocess.TimeoutExpired:
        pytest.fail("two processes waited for each other")
    finally:
        for p in procs:
            p.kill()
            p.wait()
    for p, (out, err) in zip(procs, results):
        assert p.returncode == 0, err[-3000:]
    return [out for out, _ in results]


def test_two_processes_that_write_their_own_table_and_query_the_other_s_never_wait_forever(
        tmp_path):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    for p in (a, b):
        make_table(p)
        tables.table(p + ".log", {"X": {"valueType": "double"}}, nrow=0).close()
    for out in run_crosswise(CROSS_PROCESS, a, b, 5):
        assert int(out.split()[-1]) > 5, out


# Sets TIME of every row (IncrementalStMan) and flushes, again and again with
# no pause, until the stop file exists.
BACK_TO_BACK = textwrap.dedent("""
    import os, sys
    import numpy as np
    from tessaryl import tables
    t = tables.table(sys.argv[1], readonly=False)
    n = t.nrows()
    i = 0
    print("writing", flush=True)
    while not os.path.exists(sys.argv[2]):
        i += 1
        t.putcol("TIME", np.full(n, 4.0e9 + i))
        t.flush()
    t.close()
    print(i, flush=True)
""")


@pytest.mark.parametrize("table", ["168 rows", "1360 rows", "VLA MeasurementSet"])
def test_a_writer_flushing_back_to_back_shuts_no_reader_out(tmp_path, table):
    if table == "VLA MeasurementSet":
        from corpus import copy_corpus
        ms = copy_corpus(tmp_path, "vla_tdem0003.ms")  # TIME in IncrementalStMan
    else:
        ms = str(tmp_path / "t.ms")
        nrow = int(table.split()[0])
        ism = {"dataManagerType": "IncrementalStMan", "dataManagerGroup": "ism"}
        t = tables.table(ms, {"TIME": {"valueType": "double", **ism},
                              "ANTENNA1": {"valueType": "int", **ism},
                              "DATA": {"valueType": "complex", "ndim": 2, "shape": [4, 2]}},
                         nrow=nrow)
        t.putcol("TIME", np.full(nrow, 4.0e9))
        t.putcol("ANTENNA1", np.arange(nrow, dtype=np.int32) % 7)
        t.close()
    stop_file = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", BACK_TO_BACK, ms, str(stop_file)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=CHILD_ENV)
    waits = {}

    def timed(name, call):
        start = time.monotonic()
        call()
        waits.setdefault(name, []).append(time.monotonic() - start)

    def open_read_only():
        with tables.table(ms, readonly=True) as r:
            assert len(np.unique(r.getcol("TIME"))) == 1

    def open_writable():
        with tables.table(ms, readonly=False) as w:
            assert len(np.unique(w.getcol("TIME"))) == 1

    def statement():
        r = tables.taql(f"SELECT gmin(TIME) AS LO, gmax(TIME) AS HI FROM '{ms}'")
        assert r.getcol("LO")[0] == r.getcol("HI")[0]

    def copy():
        dst = str(tmp_path / "copy")
        tables.tablecopy(ms, dst)
        tables.tabledelete(dst)

    def lock_handle():
        with tables.table(ms, readonly=True, lockoptions="user") as u:
            u.lock(write=False)
            u.unlock()

    try:
        assert writer.stdout.readline().strip() == "writing", writer.stderr.read()
        time.sleep(0.3)
        for _ in range(8):
            for name, call in (("read-only open", open_read_only),
                               ("writable open", open_writable), ("statement", statement),
                               ("copy", copy), ("lock()", lock_handle)):
                timed(name, call)
    finally:
        stop_file.touch()
        out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err[-3000:]
    assert int(out.split()[-1]) > 20, "the writer hardly wrote"
    slow = {name: max(w) for name, w in waits.items() if max(w) > 1.0}
    assert not slow, f"waits longer than a second: {slow}"


def test_a_result_read_after_another_process_changed_its_table_is_refused_not_mixed(tmp_path):
    # No other process has the table open when the statement ends, and the
    # result is too large to be read into memory then (100 rows of 4,096
    # doubles), so it stays unwritten until read; a write by a process that
    # opened the table since then makes that read fail rather than mix two
    # states. A few rows are read at once, and keep the selection's state.
    path = str(tmp_path / "t")
    t = tables.table(path, {"X": {"valueType": "double"},
                            "A": {"valueType": "double", "ndim": 1, "shape": [4096],
                                  "option": 4}}, nrow=100)
    t.putcol("X", np.zeros(100))
    t.close()
    kept = tables.taql(f"SELECT X, A FROM '{path}' WHERE X >= 0")
    changed = tables.taql(f"SELECT X, A FROM '{path}' WHERE X >= 0")
    small = tables.taql(f"SELECT X FROM '{path}' WHERE X >= 0")
    assert kept.getcol("X").tolist() == [0.0] * 100
    subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import numpy as np
        from tessaryl import tables
        t = tables.table({path!r}, readonly=False)
        t.putcol("X", np.ones(100))
        t.close()
    """)], check=True, env=CHILD_ENV, timeout=120)
    assert kept.getcol("X").tolist() == [0.0] * 100
    assert small.getcol("X").tolist() == [0.0] * 100
    with pytest.raises(RuntimeError, match="changed since the selection"):
        changed.getcol("X")
    assert tables.taql(f"SELECT X FROM '{path}'").getcol("X").tolist() == [1.0] * 100
