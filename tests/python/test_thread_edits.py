"""Threads of one process sharing a table while others change it: a call
names a column and reads or writes that column, whatever another thread
removes, renames or adds meanwhile, and sees a large write of another thread
whole or not at all, by whatever route the write takes.

Every column holds values of its own range (value // BAND names the column),
so a read or write that reached another column shows in the values."""

import collections
import itertools
import os
import subprocess
import sys
import threading
import time
import traceback

import numpy as np
import pytest

from tessaryl import tables

SECONDS = 2.5
BAND = 100_000


def run_threads(loops, seconds=SECONDS):
    """Runs each loop(stop) on a thread of its own until `seconds` pass or
    one of them raises; returns the tracebacks of those that raised."""
    stop = threading.Event()
    escaped = []

    def body(loop):
        try:
            loop(stop)
        except BaseException:  # noqa: BLE001 - returned to the test
            escaped.append(traceback.format_exc())
            stop.set()

    threads = [threading.Thread(target=body, args=(loop,), daemon=True) for loop in loops]
    for t in threads:
        t.start()
    stop.wait(seconds)
    stop.set()
    deadline = time.monotonic() + 60
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a thread did not stop: a deadlock?"
    return escaped


def run_ops(tally, rng, ops, slow=None, every=1):
    """A loop(stop) calling every op of `ops` in a random order, over and
    over, and one of `slow` after every `every` rounds."""
    def loop(stop):
        n = 0
        while not stop.is_set():
            for op in rng.permutation(list(ops)):
                tally.run(op, ops[op])
            n += 1
            if slow and n % every == 0:
                op = list(slow)[(n // every) % len(slow)]
                tally.run(op, slow[op])

    return loop


class Tally:
    """Calls, wrong results and errors per operation, counted across threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = collections.Counter()
        self.wrong = collections.Counter()
        self.errors = collections.Counter()
        self.first_wrong = {}

    def run(self, op, call):
        """call() returns None when what it saw is right, else what was wrong."""
        try:
            bad = call()
        except Exception as e:  # noqa: BLE001 - counted by message
            with self.lock:
                self.calls[op] += 1
                self.errors[f"{op}: {type(e).__name__}: {e}"] += 1
            return
        with self.lock:
            self.calls[op] += 1
            if bad is not None:
                self.wrong[op] += 1
                self.first_wrong.setdefault(op, bad)

    def report(self):
        lines = [f"calls: {dict(self.calls)}", f"wrong: {dict(self.wrong)}"]
        lines += [f"  first wrong {op}: {what}" for op, what in self.first_wrong.items()]
        lines += [f"  {n} x {msg}" for msg, n in self.errors.most_common(12)]
        return "\n".join(lines)

    def assert_clean(self, escaped=()):
        """No wrong result, no error, and no thread that raised."""
        print(self.report())
        assert not self.wrong and not self.errors and not escaped, \
            self.report() + "".join("\n" + e for e in escaped)
        assert sum(self.calls.values()) > 0


# --- Reads and writes naming a column while another thread edits the columns --

NROW = 2000
# Rows the editor leaves at least; cells below it are there in every state.
MIN_ROWS = 1500
NC = 120
NZ = 5
NADD = 6


def band(name):
    """The range of values of the column first named `name` (a renamed
    column keeps its values: its name with the suffix _R has the same)."""
    base = name.removesuffix("_R")
    kind, k = base[0], base[1:]
    return {"C": 1, "X": 150, "A": 151, "Z": 160, "N": 200}[kind] + (int(k) if k else 0)


def outside(values, name):
    """None when every value lies in the column's range, else what does not."""
    r = np.asarray(values) // BAND
    if r.size == 0 or r.min() == r.max() == band(name):
        return None
    return f"{name}: ranges {np.unique(r)[:6].tolist()} in {r.size} values"


def first_wrong(checks):
    return next((bad for bad in checks if bad is not None), None)


def uniform_rows(a, name):
    """The cells of an array column A hold one value per row (4 times)."""
    a = np.asarray(a)
    if a.ndim != 2 or a.shape[1] == 0:
        return f"{name}: shape {a.shape}"
    if not np.all(a == a[:, :1]):
        return f"{name}: rows with differing elements"
    return outside(a, name)


def name_keyword(h, name):
    """None when the column's keyword NAME is its own name, else what it holds."""
    got = h.getcolkeywords(name)
    return None if got.get("NAME") == name else f"{name}: keywords {got}"


def make_columns_table(path):
    desc = {f"C{k}": {"valueType": "int"} for k in range(NC)}
    desc["X"] = {"valueType": "int"}
    desc["A"] = {"valueType": "double", "ndim": 1, "shape": [4], "option": 4}
    desc.update({f"Z{j}": {"valueType": "int"} for j in range(NZ)})
    t = tables.table(path, desc, nrow=NROW)
    ids = np.arange(NROW, dtype=np.int32)
    for name in desc:
        if name == "A":
            t.putcol(name, np.repeat((band(name) * BAND + ids)[:, None], 4, axis=1).astype(float))
        else:
            t.putcol(name, (band(name) * BAND + ids).astype(np.int32))
        t.putcolkeyword(name, "NAME", name)
    t.close()


def editor(e, rows_lock, expected):
    """Edits through handle `e`, a flush after each edit: drops the earlier
    columns C0, C1, ... (removecols, TaQL DROP COLUMN, or renamed first),
    renames an earlier column and back, adds columns at the end and removes
    rows. `expected` ends as the column names the table should have. The
    loop may run again, going on from where it stopped."""
    rng = np.random.default_rng(7)
    left = [f"C{k}" for k in range(NC)]
    added = []

    def taql(stmt):
        # Both forms: the module's taql with $1, and the handle's.
        if rng.integers(2):
            tables.taql(stmt, [e])
        else:
            e.taql(stmt)

    def remove(i):
        # removecols or DROP COLUMN, of the column as it is or renamed first.
        name = left.pop(0)
        if i % 4 >= 2:
            taql(f"ALTER TABLE $1 RENAME COLUMN {name} TO {name}_R")
            e.flush()
            name += "_R"
        if i % 2:
            taql(f"ALTER TABLE $1 DROP COLUMN {name}")
        else:
            e.removecols(name)
        e.flush()

    def rename_and_back():
        # An earlier column keeps its place.
        other = left[int(rng.integers(len(left)))]
        taql(f"ALTER TABLE $1 RENAME COLUMN {other} TO {other}_R")
        e.flush()
        taql(f"ALTER TABLE $1 RENAME COLUMN {other}_R TO {other}")
        e.flush()

    def add():
        name = f"N{len(added)}"
        e.addcols(tables.makescacoldesc(name, 0))
        ids = e.getcol("Z0") % BAND
        e.putcol(name, (band(name) * BAND + ids).astype(np.int32))
        e.putcolkeyword(name, "NAME", name)
        e.flush()
        added.append(name)

    def remove_rows():
        with rows_lock:
            e.removerows(sorted(rng.choice(e.nrows(), 7, replace=False).tolist()))
        e.flush()

    rounds = itertools.count()

    def loop(stop):
        # A column removed each round (while there are), and one other edit.
        while not stop.is_set():
            i = next(rounds)
            if len(left) > 1:
                remove(i)
            if i % 3 == 1 and len(added) < NADD:
                add()
            elif i % 3 == 2 and e.nrows() > MIN_ROWS + 10:
                remove_rows()
            else:
                rename_and_back()
        expected[:] = left + ["X", "A"] + [f"Z{j}" for j in range(NZ)] + added

    return loop


def reader_of_x_and_a(h, tally, seed):
    """Reads X and A through `h` by every route, checking each result."""
    rng = np.random.default_rng(seed)
    k = 20  # rows read by the calls taking a row range

    def cells(name):
        # Cells are the cheapest reads: several a turn.
        return [h.getcell(name, int(r)) for r in rng.integers(MIN_ROWS, size=10)]

    def getcolnp():
        buf = np.zeros(k, np.int32)
        h.getcolnp("X", buf, 0, k)
        return outside(buf, "X")

    def getvarcol():
        cells = h.getvarcol("A", 0, k)
        if sorted(cells) != sorted(f"r{r + 1}" for r in range(k)):
            return f"A: getvarcol keys {sorted(cells)[:3]}..."
        return first_wrong(uniform_rows([np.ravel(c)], "A") for c in cells.values())

    def whole_x():
        x = h.getcol("X")
        if not MIN_ROWS <= len(x) <= NROW:
            return f"X: {len(x)} rows"
        return outside(x, "X")

    def select(run):
        res = run("SELECT X, A FROM $1")
        x, a = res.getcol("X"), res.getcol("A")
        if len(x) != len(a) or not MIN_ROWS <= len(x) <= NROW:
            return f"SELECT: {len(x)} X rows, {len(a)} A rows"
        return outside(x, "X") or uniform_rows(a, "A")

    ops = {
        "getcol X": whole_x,
        "getcell X": lambda: first_wrong(outside([c], "X") for c in cells("X")),
        "getcol A": lambda: uniform_rows(h.getcol("A"), "A"),
        "getcell A": lambda: first_wrong(uniform_rows([c], "A") for c in cells("A")),
        "getcolslice A": lambda: uniform_rows(h.getcolslice("A", [1], [2]), "A"),
        "getcolnp X": getcolnp,
        "getvarcol A": getvarcol,
        "getcolkeywords X": lambda: name_keyword(h, "X"),
        "getcolkeywords A": lambda: name_keyword(h, "A"),
    }
    # A statement takes milliseconds, the other calls microseconds.
    slow = {"taql SELECT": lambda: select(lambda q: tables.taql(q, [h])),
            "t.taql SELECT": lambda: select(h.taql)}
    return run_ops(tally, rng, ops, slow, 50)


def reader_of_z(h, tally, seed):
    """Reads the columns after X and A, where none may hold another's
    values, and an earlier column C that may be gone (KeyError) or renamed
    for a while."""
    rng = np.random.default_rng(seed)

    def earlier():
        name = f"C{int(rng.integers(NC))}"
        try:
            return outside(h.getcol(name), name)
        except KeyError as e:
            if f"no such column: {name}" in str(e):
                return None
            raise

    ops = {"getcol C": earlier}
    for name in (f"Z{j}" for j in range(NZ)):
        ops[f"getcol {name}"] = lambda name=name: outside(h.getcol(name), name)
        ops[f"getcell {name}"] = lambda name=name: outside(
            [h.getcell(name, int(rng.integers(MIN_ROWS)))], name)
        ops[f"getcolkeywords {name}"] = lambda name=name: name_keyword(h, name)
    return run_ops(tally, rng, ops)


def writer_of_x_and_a(h, tally, rows_lock, seed):
    """Writes X and A through `h` by every route, values in their ranges."""
    rng = np.random.default_rng(seed)

    def x_values(n):
        return (band("X") * BAND + rng.integers(BAND, size=n)).astype(np.int32)

    def a_values(n):
        return np.repeat((band("A") * BAND + rng.integers(BAND, size=n))[:, None], 4,
                         axis=1).astype(float)

    def whole():
        # The row count and the call under one hold of the editor's row
        # removals, so that the value has the table's length.
        with rows_lock:
            h.putcol("X", x_values(h.nrows()))

    def rows():
        start = int(rng.integers(MIN_ROWS - 100))
        h.putcol("X", x_values(100), startrow=start, nrow=100)

    ops = {
        "putcol X": whole,
        "putcol X rows": rows,
        "putcell X": lambda: h.putcell("X", int(rng.integers(MIN_ROWS)), int(x_values(1)[0])),
        "putcolslice A": lambda: h.putcolslice("A", a_values(50), [0], [3],
                                               startrow=int(rng.integers(MIN_ROWS - 50)),
                                               nrow=50),
        "putcell A": lambda: h.putcell("A", int(rng.integers(MIN_ROWS)), a_values(1)[0]),
        "putcolkeyword X": lambda: h.putcolkeyword("X", "NAME", "X"),
    }
    return run_ops(tally, rng, ops)


def check_every_column(t, expected):
    """Each column holds its own values: the rows' ids agree across the
    columns no one but the editor wrote, A holds one value a row, X its own
    range; each column's keyword NAME is its own name."""
    assert t.colnames() == expected
    ids = t.getcol("Z0") % BAND
    assert np.all(np.diff(ids) > 0) and len(ids) >= MIN_ROWS
    for name in expected:
        assert t.getcolkeywords(name).get("NAME") == name.removesuffix("_R"), name
        values = t.getcol(name)
        if name == "A":
            assert uniform_rows(values, name) is None, uniform_rows(values, name)
        elif name == "X":
            assert outside(values, name) is None, outside(values, name)
        else:
            np.testing.assert_array_equal(values, band(name) * BAND + ids, err_msg=name)


# (handles of the other threads, what they do): the editor's own handle,
# writable handles of their own (sharing the editor's buffered writes) and
# read-only handles of their own, which lock as readers do by default or take
# no read locks.
READ_ONLY_LOCKS = ["default", "autonoread", "nolock", "nolock"]
COLUMN_CASES = [("shared", "reads"), ("writable", "reads"), ("read-only", "reads"),
                ("shared", "writes"), ("writable", "writes")]


@pytest.mark.parametrize("handles, work", COLUMN_CASES,
                         ids=[f"{h} {w}" for h, w in COLUMN_CASES])
def test_calls_reach_their_column_while_another_thread_edits_the_columns(
        tmp_path, handles, work):
    path = str(tmp_path / "t")
    make_columns_table(path)
    e = tables.table(path)
    tally = Tally()
    rows_lock = threading.Lock()
    expected = []

    def handle(k):
        if handles == "shared":
            return e
        if handles == "writable":
            return tables.table(path)
        return tables.table(path, readonly=True, lockoptions=READ_ONLY_LOCKS[k])

    def others(seed):
        if work == "reads":
            out = [reader_of_x_and_a(handle(k), tally, seed + k) for k in range(3)]
        else:
            out = [writer_of_x_and_a(handle(k), tally, rows_lock, seed + k) for k in range(2)]
            out.append(reader_of_x_and_a(handle(2), tally, seed + 2))
        return out + [reader_of_z(handle(3), tally, seed + 3)]

    # Read-only handles are opened anew for each of several stretches of
    # reads: a handle newly opened meets the edits in other ways than one
    # that has read for a while.
    stretches, seconds = (5, 1.0) if handles == "read-only" else (1, SECONDS)
    edits = editor(e, rows_lock, expected)
    for s in range(stretches):
        escaped = run_threads([edits] + others(10 * s), seconds)
        if escaped:
            break
    tally.assert_clean(escaped)
    e.flush()
    check_every_column(e, expected)
    e.close()
    check_every_column(tables.table(path, readonly=True), expected)


# --- Large writes of one thread, read by others ---------------------------------

CELL = (16, 4)  # complex64, 512 bytes a cell
TILED = {"valueType": "complex", "ndim": 2, "shape": list(CELL), "option": 5,
         "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "D"}
# Fixed-shape cells stored indirectly: array records, not back to back.
INDIRECT = {"valueType": "complex", "ndim": 2, "shape": list(CELL), "option": 4,
            "dataManagerType": "StandardStMan"}
SMALL_BUDGET = 1 << 20
# Slice writes that cannot copy the data file go a batch of 8 MiB of cells
# at a time: 20000 rows (10 MB) make two batches, and are fewer than half of
# the 40001 rows, so that the data file is not copied.
BATCHED = (0, 20000)
BATCHED_NROW = 40001
# Columns of 8 MiB: past the 4 MiB from which a slice of every row copies
# the data file and a putcol of every row is laid out as it.
LAID_NROW = 16384
EVERY_ROW = (0, LAID_NROW)
CHANNELS = [(0, 8), (8, 16)]

# A call: ("slice", rows, channels) is a putcolslice of those channels of
# those rows, ("col", rows) a putcol of those rows; rows and channels from
# the first to before the last. Every call of a round writes a value of its
# own; a flush ends each round. The route is what the flush shows (see
# the test).
# case: (column, budget, rows of the table, calls of a round, route)
WRITE_CASES = {
    # Under the 128 MiB budget the batches stay in memory.
    "slice, in memory": (TILED, None, BATCHED_NROW,
                         [("slice", BATCHED, c) for c in CHANNELS], "in memory"),
    "putcol rows, in memory": (TILED, None, BATCHED_NROW, [("col", BATCHED)], "in memory"),
    # Each batch of 8 MiB is past the budget and goes to the spill file.
    "slice, spilled": (TILED, SMALL_BUDGET, BATCHED_NROW,
                       [("slice", BATCHED, c) for c in CHANNELS], "spilled"),
    "putcol, spilled": (INDIRECT, SMALL_BUDGET, LAID_NROW, [("col", EVERY_ROW)], "spilled"),
    # Chunks of 4 MiB past the budget go into an image of the data file, and
    # so does a putcol of every row of 4 MiB or more, whatever the budget.
    "putcol chunks, column image": (TILED, SMALL_BUDGET, LAID_NROW,
                                    [("col", (0, LAID_NROW // 2)),
                                     ("col", (LAID_NROW // 2, LAID_NROW))], "new data file"),
    "putcol, laid out": (TILED, None, LAID_NROW, [("col", EVERY_ROW)], "new data file"),
    # A slice of every row of a column of 4 MiB or more copies the data file.
    "slice, copied data file": (TILED, None, LAID_NROW,
                                [("slice", EVERY_ROW, c) for c in CHANNELS], "new data file"),
}


def unnamed_files(path):
    """{inode: bytes on disk} of the files without a name that this process
    holds open in the table's directory (spill files, column images, copied
    data files)."""
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith(path + "/") and target.endswith(" (deleted)"):
                st = os.stat(f"/proc/self/fd/{fd}")
                out[st.st_ino] = st.st_blocks * 512
        except OSError:
            continue
    return out


def data_file_inode(path):
    """The inode of the largest data file of the table."""
    files = [os.path.join(path, n) for n in os.listdir(path) if n.startswith("table.f")]
    return os.stat(max(files, key=os.path.getsize)).st_ino


def element(value):
    return np.complex64(value - 0.5j * value)


def put(t, call, value):
    """One call of a round, writing `value` to every element it names."""
    value = element(value)
    a, b = call[1]
    if call[0] == "slice":
        c0, c1 = call[2]
        t.putcolslice("DATA", np.full((b - a, c1 - c0, CELL[1]), value), [c0, 0],
                      [c1 - 1, CELL[1] - 1], startrow=a, nrow=b - a)
    else:
        t.putcol("DATA", np.full((b - a,) + CELL, value), startrow=a, nrow=b - a)


def call_values(g, calls):
    """The value of each call of round g."""
    return [10 * g + k for k in range(len(calls))]


def split_calls(cells, calls, channels):
    """None when the part of each call within `cells` (rows 0 .. of the
    table, channels `channels`) holds one value, else what does not."""
    c0, c1 = channels
    for k, call in enumerate(calls):
        a, b = call[1]
        lo, hi = call[2] if call[0] == "slice" else (0, CELL[0])
        lo, hi = max(lo, c0) - c0, min(hi, c1) - c0
        if hi <= lo:
            continue
        part = cells[a:b, lo:hi]
        if not np.all(part == part.flat[0]):
            seen = np.unique(part.real)
            return f"call {k}: {len(seen)} values {seen[:4].tolist()} in one read"
    return None


def whole_write_reader(h, tally, nrow, calls, seed):
    """Reads every row of DATA through `h`: each call's part holds one value."""
    def getcolnp():
        buf = np.zeros((nrow,) + CELL, np.complex64)
        h.getcolnp("DATA", buf)
        return split_calls(buf, calls, (0, CELL[0]))

    ops = {
        "getcol": lambda: split_calls(h.getcol("DATA"), calls, (0, CELL[0])),
        "getcolnp": getcolnp,
        "getcolslice": lambda: split_calls(h.getcolslice("DATA", [4, 0], [11, CELL[1] - 1]),
                                           calls, (4, 12)),
    }
    return run_ops(tally, np.random.default_rng(seed), ops)


@pytest.mark.parametrize("case", WRITE_CASES, ids=WRITE_CASES.keys())
def test_reads_see_a_large_write_whole_or_not_at_all(tmp_path, monkeypatch, case):
    column, budget, nrow, calls, route = WRITE_CASES[case]
    if budget is None:
        monkeypatch.delenv("TESSARYL_WRITE_BUFFER_BYTES", raising=False)
    else:
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(budget))
    path = str(tmp_path / "t")
    t = tables.table(path, {"DATA": column}, nrow=nrow)
    t.putcol("DATA", np.zeros((nrow,) + CELL, np.complex64))
    t.close()

    # The budget is taken when the first writable handle opens the table.
    t = tables.table(path)
    # The first round alone, to see the route it takes. Cells in memory or
    # spilled leave the data file for the flush to patch; spilled, files
    # without a name hold at least the cells of one call (in memory, a slice
    # keeps there only the elements it replaced, to undo a failed call).
    # Laid out, the flush takes such a file as the data file.
    before = data_file_inode(path)
    for call, value in zip(calls, call_values(1, calls)):
        put(t, call, value)
    held = unnamed_files(path)
    t.flush()
    after = data_file_inode(path)
    call_bytes = max(b - a for _, (a, b), *_ in calls) * CELL[0] * CELL[1] * 8
    taken = after in held and after != before
    spilled = sum(held.values()) >= call_bytes
    assert {"in memory": not taken and not spilled, "spilled": not taken and spilled,
            "new data file": taken}[route], (route, before, after, held, call_bytes)

    tally = Tally()
    rounds = [1]

    def writer(stop):
        while not stop.is_set():
            g = rounds[0] + 1
            for call, value in zip(calls, call_values(g, calls)):
                put(t, call, value)
            t.flush()
            rounds[0] = g

    # Through the writer's handle and through writable handles of their own.
    readers = [whole_write_reader(t, tally, nrow, calls, 1),
               whole_write_reader(t, tally, nrow, calls, 2),
               whole_write_reader(tables.table(path), tally, nrow, calls, 3),
               whole_write_reader(tables.table(path), tally, nrow, calls, 4)]
    tally.assert_clean(run_threads([writer] + readers))
    # The last round is what the writer's handle and a new one read.
    for h in (t, tables.table(path, readonly=True)):
        got = h.getcol("DATA")
        for call, value in zip(calls, call_values(rounds[0], calls)):
            a, b = call[1]
            lo, hi = call[2] if call[0] == "slice" else (0, CELL[0])
            np.testing.assert_array_equal(got[a:b, lo:hi], element(value))
    t.close()


# Run in a child, so that threads waiting for each other forever fail the
# test instead of hanging the run.
OPEN_QUERY_FLUSH = """
import sys, threading, time
import numpy as np
from tessaryl import tables
path, n = sys.argv[1], 5000
t = tables.table(path, {"X": {"valueType": "int"}}, nrow=n)
t.putcol("X", np.arange(n, dtype=np.int32))
t.flush()
stop = threading.Event()
def edit():
    while not stop.is_set():
        t.putcol("X", np.arange(n, dtype=np.int32))
        t.flush()
def reopen():
    while not stop.is_set():
        t.putcell("X", 0, 0)  # the open flushes it, writing the queries' results first
        r = tables.table(path, readonly=True)
        assert r.getcol("X")[1] == 1
        r.close()
def query():
    while not stop.is_set():
        q = tables.taql("SELECT X FROM $1 WHERE X > 10", [t])
        assert q.getcol("X")[0] == 11
threads = [threading.Thread(target=f) for f in (edit, reopen, reopen, query, query)]
for th in threads:
    th.start()
time.sleep(float(sys.argv[2]))
stop.set()
for th in threads:
    th.join()
print("done")
"""


def test_threads_opening_querying_and_flushing_one_table_never_wait_forever(tmp_path):
    proc = subprocess.run([sys.executable, "-c", OPEN_QUERY_FLUSH, str(tmp_path / "t"),
                           str(SECONDS)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.returncode == 0 and "done" in proc.stdout, (proc.returncode, proc.stderr[-3000:])


# Two threads run the same statements mirrored over two writable tables:
# each over its own table as $1, naming the other by path (a subquery, an
# INSERT target), while it writes and flushes its own, and a third copies
# both. Run in a child, as above.
MIRRORED_STATEMENTS = """
import sys, threading, traceback
import numpy as np
from tessaryl import tables
base, rounds, n = sys.argv[1], int(sys.argv[2]), 100
desc = {"X": {"valueType": "double"},
        "A": {"valueType": "float", "ndim": 1, "shape": [4], "option": 4}}
paths = {k: base + "/" + k for k in "ab"}
for p in paths.values():
    tables.table(p, desc, nrow=n).close()
handles = {k: tables.table(p, readonly=False) for k, p in paths.items()}
errors = []

def check_selection(got, x):
    # The rows of the table when the statement ran are a prefix of x (the
    # other thread only appends): the selection is that prefix's values at
    # or above a threshold, so at or above its own least value.
    if len(got) == 0:
        return
    assert any(np.array_equal(got, x[:m][x[:m] >= got.min()]) for m in range(n, len(x) + 1)), got

def run(own, other, seed):
    t, o = handles[own], paths[other]
    try:
        for r in range(rounds):
            t.putcol("X", np.arange(n) * 3.0 + 1000 * seed + r, 0, n)
            t.putcol("A", np.full((n, 4), r, np.float32), 0, n)
            t.flush()
            q = tables.taql("SELECT X FROM $1 WHERE X >= [SELECT X FROM '%s'][0]" % o, tables=[t])
            check_selection(q.getcol("X") if q.nrows() else np.zeros(0), t.getcol("X"))
            q = t.query("X >= [SELECT X FROM '%s'][0]" % o)
            check_selection(q.getcol("X") if q.nrows() else np.zeros(0), t.getcol("X"))
            t.taql("UPDATE $1 SET X = [SELECT X FROM '%s'][0] + 1" % o)
            x = t.getcol("X")
            assert np.all(x[:n] == x[0]), x
            tables.taql("INSERT INTO '%s' SELECT X, A FROM $1 WHERE ROWNR() < 2" % o, tables=[t])
            t.flush()
    except BaseException:
        errors.append(traceback.format_exc())

def copy(done):
    # Copies of both tables, by path and from the writable handles, while
    # the statements run.
    try:
        k = 0
        while not done.is_set():
            for name, p in paths.items():
                dst = "%s/copy%d" % (base, k)
                k += 1
                if k % 2:
                    tables.tablecopy(p, dst)
                else:
                    handles[name].copy(dst, deep=True)
                c = tables.table(dst, readonly=True)
                assert c.nrows() >= n and np.all(c.getcol("A")[n:, 0] == np.repeat(
                    np.arange((c.nrows() - n) // 2, dtype=np.float32), 2)), dst
                c.close()
                tables.tabledelete(dst)
    except BaseException:
        errors.append(traceback.format_exc())

threads = [threading.Thread(target=run, args=args) for args in (("a", "b", 1), ("b", "a", 2))]
done = threading.Event()
copier = threading.Thread(target=copy, args=(done,))
for th in threads + [copier]:
    th.start()
for th in threads:
    th.join()
done.set()
copier.join()
assert not errors, errors
for k, p in paths.items():
    handles[k].close()
    t = tables.table(p, readonly=True)
    # Every INSERT of the other thread added its two rows; the table's own
    # UPDATE was the last write of its first rows.
    assert t.nrows() == n + 2 * rounds, (k, t.nrows())
    x, a = t.getcol("X"), t.getcol("A")
    assert np.all(x[:n] == x[0]) and a.shape == (n + 2 * rounds, 4), (k, x, a.shape)
    assert np.array_equal(a[n:, 0], np.repeat(np.arange(rounds, dtype=np.float32), 2)), (k, a)
print("done")
"""


def test_mirrored_statements_over_two_tables_never_wait_forever(tmp_path):
    proc = subprocess.run([sys.executable, "-c", MIRRORED_STATEMENTS, str(tmp_path), "20"],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert proc.returncode == 0 and "done" in proc.stdout, (proc.returncode, proc.stderr[-3000:])
