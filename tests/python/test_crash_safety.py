"""Writers that fail the way they fail in the field: killed at random moments
in the middle of flushes, and stopped by a full disk (RLIMIT_FSIZE). Every
reopen must give the former or the new generation of the whole table, and the
table must stay writable with nothing left behind in its directory.

Generation g of the test table is a pure function of g: its row count, every
cell of every column (StandardStMan scalars, direct, indirect and
variable-shape arrays, IncrementalStMan and both tiled managers) and a table
keyword. Going from one generation to the next adds rows (growth in place),
keeps them or removes some (whole rewrite), and writes the cells through
putcol or cell by cell: every row (data files written anew beside the old
ones), or, in some generations that add rows, only the added rows and every
other former row (cells patched in place through the journal)."""

import os
import random
import resource
import shutil
import signal
import struct
import time

import numpy as np
import pytest

from tessaryl import images, tables

KILL_ROUNDS = int(os.environ.get("TESSARYL_KILL_ROUNDS", "300"))

DESC = {
    "I": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "S": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "DIRECT": {"valueType": "double", "shape": [4, 3], "ndim": 2, "option": 5,
               "dataManagerType": "StandardStMan"},
    "INDIRECT": {"valueType": "float", "shape": [3], "ndim": 1, "option": 4,
                 "dataManagerType": "StandardStMan"},
    "VAR": {"valueType": "int", "ndim": 1, "dataManagerType": "StandardStMan"},
    # Arrays of 256 bytes and more go to the array file straight from the
    # written cells, rewritten in place or appended.
    "BIGIND": {"valueType": "float", "shape": [8, 8], "ndim": 2, "option": 4,
               "dataManagerType": "StandardStMan"},
    "BIGVAR": {"valueType": "complex", "ndim": 2, "dataManagerType": "StandardStMan"},
    "ISM": {"valueType": "double", "dataManagerType": "IncrementalStMan",
            "dataManagerGroup": "ISMgroup"},
    "TCOL": {"valueType": "complex", "shape": [2, 4], "ndim": 2, "option": 5,
             "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"},
    "TSHAPE": {"valueType": "float", "ndim": 2, "dataManagerType": "TiledShapeStMan",
               "dataManagerGroup": "TS"},
    # With a default shape the column stays tiled (TSHAPE goes to StandardStMan).
    "TSHAPED": {"valueType": "double", "shape": [3, 2], "ndim": 2,
                "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TSD"},
}


def nrow_of(g):
    return 24 + (g * 7) % 19


def partial(g):
    """Whether generation g writes only its added rows and the even former
    rows, keeping the odd ones of generation g - 1 (never partial itself)."""
    return g % 4 == 2 and nrow_of(g) > nrow_of(g - 1)


def cell(name, g, r):
    """The cell of column `name`, row `r`, in generation `g`."""
    if partial(g) and r < nrow_of(g - 1) and r % 2 == 1:
        return cell(name, g - 1, r)
    v = g * 1000 + r
    if name == "I":
        return v
    if name == "S":
        return f"g{g}r{r}" * (1 + (g + r) % 3)
    if name == "DIRECT":
        return v + np.arange(12.0).reshape(4, 3)
    if name == "INDIRECT":
        return (v + np.arange(3)).astype(np.float32)
    if name == "VAR":
        return (v + np.arange(1 + (g + r) % 4)).astype(np.int32)
    if name == "BIGIND":
        return (v + np.arange(64)).reshape(8, 8).astype(np.float32)
    if name == "BIGVAR":
        # One shape per generation: the former records fit or do not.
        n = 4 + g % 3
        return (v + 1j * np.arange(8 * n)).reshape(8, n).astype(np.complex64)
    if name == "ISM":
        return float(g * 10 + r // 5)  # runs of equal values
    if name == "TCOL":
        return (v + 1j * np.arange(8).reshape(2, 4)).astype(np.complex64)
    if name == "TSHAPE":
        return (v + np.arange(6)).reshape(2, 3).astype(np.float32)
    if name == "TSHAPED":
        return v - np.arange(6.0).reshape(3, 2)
    raise KeyError(name)


def write_generation(t, g):
    """Turns the open table `t` (of generation g - 1) into generation g."""
    have, want = t.nrows(), nrow_of(g)
    if want > have:
        t.addrows(want - have)
    elif want < have:
        t.removerows(sorted(random.Random(g).sample(range(have), have - want)))
    cellwise = g % 2 == 1
    for name in DESC:
        cells = [cell(name, g, r) for r in range(want)]
        if partial(g):
            for r in range(0, have, 2):
                t.putcell(name, r, cells[r])
            added = cells[have:]
            if name in ("S", "VAR"):
                t.putvarcol(name, {f"r{r}": v for r, v in enumerate(added)}, startrow=have)
            else:
                t.putcol(name, np.array(added) if name in ("I", "ISM") else np.stack(added),
                         startrow=have, nrow=len(added))
        elif cellwise or name in ("S", "VAR"):
            for r, v in enumerate(cells):
                t.putcell(name, r, v)
        elif name in ("I", "ISM"):
            t.putcol(name, np.array(cells))
        else:
            t.putcol(name, np.stack(cells))
    t.putkeyword("generation", g)


def generation_of(path):
    """The generation the table at `path` holds, checked whole; raises when it
    is none."""
    t = tables.table(path, readonly=True)
    try:
        g = t.getkeyword("generation")
        assert t.nrows() == nrow_of(g), (g, t.nrows())
        for name in DESC:
            for r in range(t.nrows()):
                got, want = t.getcell(name, r), cell(name, g, r)
                if isinstance(want, np.ndarray):
                    assert got.shape == want.shape and np.array_equal(got, want), (g, name, r)
                else:
                    assert got == want, (g, name, r, got, want)
        return g
    finally:
        t.close()


def make_table(path):
    t = tables.table(path, DESC, nrow=0)
    write_generation(t, 0)
    t.flush()
    t.close()


def litter(path):
    """What a finished writer must not leave: hidden files, a journal, and
    data files of no data manager. The directory is listed before the table
    is opened to learn its managers."""
    names = os.listdir(path)
    t = tables.table(path, readonly=True)
    seqs = {info["SEQNR"] for info in t.getdminfo().values()}
    t.close()
    left = []
    for name in names:
        if name.startswith(".") or name == "table.journal":
            left.append(name)
        elif name.startswith("table.f"):
            seq = int(name[len("table.f"):].split("_")[0].rstrip("i"))
            if seq not in seqs:
                left.append(name)
    return left


def kill_flushes(tmp_path, make, edit, outcome, follow, rounds, seed):
    """Has forked children make `edit` to a table that `make(path)` makes and
    flush it, each killed at a random moment of a window 1.5 times the flush's
    own time; a first round, not killed, times the flush. `outcome(path)`
    names what a reopen finds, 'former' or 'new', and raises on anything
    else; `follow(t)` is the next writer's edit, which must get on and leave
    nothing behind. Where a kill lands depends on how the machine schedules
    the child: kills go on past `rounds` (up to four times as many) until
    one fell inside a flush, having left a journal, temporary files or data
    files of no manager. Returns the outcomes counted."""
    rng = random.Random(seed)
    outcomes = {"former": 0, "new": 0}
    mid_flush = 0
    window = None
    round_ = 0
    while round_ <= rounds or mid_flush == 0 and round_ <= 4 * rounds:
        path = str(tmp_path / f"t{round_}")
        make(path)

        def body(up, down, path=path):
            t = tables.table(path, readonly=False)
            edit(t)
            os.write(up, b"flushing\n")
            began = time.perf_counter()
            t.flush()
            os.write(up, f"flushed {time.perf_counter() - began}\n".encode())
            os.read(down, 1)
            return 0

        pid, up, down = run_child(body)
        assert os.read(up, 9) == b"flushing\n"
        if window is None:
            report = os.read(up, 64).split()
            assert report[0] == b"flushed", report
            window = 1.5 * float(report[1])
            os.write(down, b"x")
        else:
            time.sleep(rng.uniform(0, window))
            os.kill(pid, signal.SIGKILL)
        reap(pid, up, down)
        if round_ > 0:
            mid_flush += litter(path) != []
        got = outcome(path)
        assert round_ > 0 or got == "new"
        outcomes[got] += 1
        t = tables.table(path, readonly=False)
        follow(t)
        t.flush()
        t.close()
        assert litter(path) == []
        shutil.rmtree(path)
        round_ += 1
    print(f"{mid_flush} of {round_ - 1} kills inside a flush; outcomes {outcomes}")
    assert mid_flush >= 1
    return outcomes


def run_child(body):
    """Runs body(write_fd, read_fd) in a forked child that never returns."""
    up_r, up_w = os.pipe()
    down_r, down_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.close(up_r)
            os.close(down_w)
            code = body(up_w, down_r)
        except BaseException as e:  # reported to the parent, never raised on
            try:
                os.write(up_w, f"error {type(e).__name__}: {e}\n".encode())
            except OSError:
                pass
        finally:
            os._exit(code)
    os.close(up_w)
    os.close(down_r)
    return pid, up_r, down_w


def reap(pid, up, down):
    """Waits for the child of run_child (killed or done) and closes its
    pipes; the words it wrote, none of which may be an error."""
    os.waitpid(pid, 0)
    os.close(down)
    report = read_all(up).split()
    assert not any(w == "error" for w in report), report
    return report


def read_all(fd):
    chunks = []
    while True:
        b = os.read(fd, 65536)
        if not b:
            break
        chunks.append(b)
    os.close(fd)
    return b"".join(chunks).decode()


def first_generation_seconds(path):
    """How long a writer child takes from opening a table to its first
    generation written here (a copy of the table at `path` takes three), so
    that kills fall inside flushes on a fast machine and a loaded one alike.
    A fresh writer's first generation costs more than later ones, and a
    window of later ones alone would kill most writers before they got on."""
    copy = path + ".timing"
    make_table(copy)
    took = []
    for g in range(1, 4):

        def body(up, _down, g=g):
            t = tables.table(copy, readonly=False)
            os.write(up, b"ready\n")
            write_generation(t, g)
            t.flush()
            os.write(up, b"done\n")
            return 0

        pid, up, down = run_child(body)
        assert os.read(up, 6) == b"ready\n"
        start = time.perf_counter()
        assert os.read(up, 5) == b"done\n"
        took.append(time.perf_counter() - start)
        reap(pid, up, down)
    return sum(took) / len(took)


def kill_a_writer(path, start, after):
    """Runs a child that writes generations start + 1, start + 2, ... to the
    table at `path`, flushing each, and kills it `after` seconds after it
    opened the table; returns the last generation it reported flushed."""
    def body(up, _down):
        t = tables.table(path, readonly=False)
        os.write(up, b"ready\n")
        g = start
        while True:
            g += 1
            write_generation(t, g)
            t.flush()
            os.write(up, f"{g}\n".encode())

    pid, up, down = run_child(body)
    assert os.read(up, 6) == b"ready\n"
    time.sleep(after)
    os.kill(pid, signal.SIGKILL)
    report = reap(pid, up, down)
    return int(report[-1]) if report else start


def test_killed_writers_leave_the_former_or_the_new_generation(tmp_path):
    path = str(tmp_path / "t")
    make_table(path)
    rng = random.Random(1234)
    current = 0
    mid_flush = generations = kills = 0
    window = 2.5 * first_generation_seconds(path)
    # Kills go on past KILL_ROUNDS (up to four times as many) until a tenth
    # of them fell inside a flush and the writers got on as far: on a loaded
    # machine a child is killed before its first flush ends far more often.
    while kills < KILL_ROUNDS or (min(mid_flush, generations) < KILL_ROUNDS // 10
                                  and kills < 4 * KILL_ROUNDS):
        kills += 1
        start = current
        acked = kill_a_writer(path, start, rng.uniform(0, window))
        mid_flush += litter(path) != []
        current = generation_of(path)
        assert current in (acked, acked + 1), (acked, current)
        generations += current - start
    print(f"{mid_flush} of {kills} kills inside a flush, {generations} generations")
    assert min(mid_flush, generations) >= KILL_ROUNDS // 10

    t = tables.table(path, readonly=False)
    write_generation(t, current + 1)
    t.flush()
    t.close()
    assert generation_of(path) == current + 1
    assert litter(path) == []


def test_a_commit_without_its_change_record_is_seen_by_a_table_read_before(tmp_path):
    # This process keeps what it read of the table after closing it. Another
    # writer then commits the next generation and dies before it writes the
    # change record, so the record is the one this process read with.
    path = str(tmp_path / "t")
    make_table(path)
    lock = os.path.join(path, "table.lock")
    with open(lock, "rb") as f:
        record = f.read()

    def body(up, _down):
        t = tables.table(path, readonly=False)
        write_generation(t, 1)
        t.flush()
        os.write(up, b"flushed\n")
        return 0

    pid, up, down = run_child(body)
    os.waitpid(pid, 0)
    os.close(down)
    assert read_all(up).split() == ["flushed"]
    with open(lock, "r+b") as f:
        f.write(record)
        f.truncate()
    assert generation_of(path) == 1

    t = tables.table(path, readonly=False)
    assert t.nrows() == nrow_of(1)
    assert t.getkeyword("generation") == 1
    assert list(t.getcol("I")) == [cell("I", 1, r) for r in range(nrow_of(1))]
    write_generation(t, 2)
    t.flush()
    t.close()
    assert generation_of(path) == 2


def file_sizes(path):
    return [os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)]


def flush_with_file_size_limit(path, limit, edit, check_former):
    """In a child: opens the table at `path` for writing, applies `edit` to
    it and flushes it with files limited to `limit` bytes. When that flush
    fails, `check_former()` runs in the parent while the child waits, and the
    child then flushes again without the limit (every edit is still held).
    Returns whether the limited flush failed; the child must end cleanly."""

    def body(up, down):
        t = tables.table(path, readonly=False)
        edit(t)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        try:
            t.flush()
            os.write(up, b"flushed\n")
            return 0
        except RuntimeError as e:
            os.write(up, f"failed {e}\n".encode())
        os.read(down, 1)  # the parent has looked at the table
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        t.flush()
        t.close()
        return 0

    pid, up, down = run_child(body)
    first = b""
    while not first.endswith(b"\n"):
        b = os.read(up, 4096)
        if not b:
            break
        first += b
    failed = first.startswith(b"failed")
    if failed:
        check_former()
        os.write(down, b"x")
    os.close(down)
    rest = read_all(up)
    _, status = os.waitpid(pid, 0)
    assert status == 0 and "error" not in rest, (limit, first, rest)
    return failed


def flush_under_file_size_limits(tmp_path, template, edit, outcome):
    """Runs edit on copies of template under file size limits from none to the
    biggest file's: a flush that fails leaves the former table, and a flush
    after the limit is lifted gives the new one, without litter."""
    biggest = max(file_sizes(template))
    limits = sorted({0, 4096} | {int(x) for x in np.linspace(biggest // 8, biggest, 8)})
    failures = 0
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def check_former(path=path, limit=limit):
            assert outcome(path) == "former", limit

        if flush_with_file_size_limit(path, limit, edit, check_former):
            failures += 1
        assert outcome(path) == "new", limit
        assert litter(path) == []
        shutil.rmtree(path)
    print(f"{failures} of {len(limits)} flushes failed")
    assert failures >= len(limits) // 2


def test_full_disk_fails_the_flush_and_keeps_the_former_generation(tmp_path):
    path = str(tmp_path / "t")
    make_table(path)
    current = 0
    biggest = max(file_sizes(path))
    limits = sorted({0, 8, 64, 512} | {int(x) for x in np.geomspace(1024, biggest * 2, 36)})
    failures = 0
    for limit in limits:
        target = current + 1

        def check_former(limit=limit):
            assert generation_of(path) == current, limit

        if flush_with_file_size_limit(path, limit, lambda t: write_generation(t, target),
                                      check_former):
            failures += 1
        current = generation_of(path)
        assert current == target, limit
    # Both outcomes were met: flushes stopped at many limits, and some fit.
    print(f"{failures} of {len(limits)} flushes failed")
    assert failures >= len(limits) // 3 and failures < len(limits)
    assert litter(path) == []


# --- Overwrites of the default records of a table made with its rows ---------

DEFAULT_DESC = {
    # Records of 512 element bytes go to the array file straight from the cells.
    "BIG": {"valueType": "complex", "shape": [16, 4], "ndim": 2, "option": 4,
            "dataManagerType": "StandardStMan"},
    "SMALL": {"valueType": "float", "shape": [3], "ndim": 1, "option": 4,
              "dataManagerType": "StandardStMan"},
}
DEFAULT_NROW = 6000
DEFAULT_ROUNDS = max(12, KILL_ROUNDS // 10)


def default_values(name):
    shape = [DEFAULT_NROW] + DEFAULT_DESC[name]["shape"]
    n = int(np.prod(shape))
    if name == "BIG":
        return (np.arange(n) % 977 + 1j * (np.arange(n) % 13 + 1)).astype(np.complex64).reshape(shape)
    return (np.arange(n) % 991 + 1).astype(np.float32).reshape(shape)


def test_killed_overwrites_of_default_records_leave_the_former_or_the_new_table(tmp_path):
    # The records of a table just made with its rows are journalled as the
    # default record they repeat rather than copied: a writer killed in the
    # middle of overwriting them must still leave the former table (every
    # cell zero) or the new one, whole. Each table is made here, so that the
    # forked writer knows it as made with its rows and fills it in place.
    new = {name: default_values(name) for name in DEFAULT_DESC}

    def edit(t):
        for name in DEFAULT_DESC:
            t.putcol(name, new[name])

    def outcome(path):
        t = tables.table(path, readonly=True)
        try:
            got = {name: t.getcol(name) for name in DEFAULT_DESC}
        finally:
            t.close()
        if all(np.array_equal(got[n], np.zeros_like(new[n])) for n in DEFAULT_DESC):
            return "former"
        for name in DEFAULT_DESC:
            assert np.array_equal(got[name], new[name]), name
        return "new"

    kill_flushes(tmp_path, lambda path: tables.table(path, DEFAULT_DESC, nrow=DEFAULT_NROW).close(),
                 edit, outcome, lambda t: t.putcol("SMALL", new["SMALL"][::-1].copy()),
                 DEFAULT_ROUNDS, 4321)


def test_full_disk_while_overwriting_default_records_keeps_the_former_table(tmp_path):
    # The flush stops at a file size limit anywhere in the array file (its
    # rewrites in place fail past the limit, and so may the roll-back's): the
    # next reader sees the former table, and the writer, its limit lifted,
    # the new one. Each table is made here, so that the forked writer knows
    # it as made with its rows and fills it in place.
    template = str(tmp_path / "template")
    tables.table(template, DEFAULT_DESC, nrow=DEFAULT_NROW).close()
    new = {name: default_values(name) for name in DEFAULT_DESC}
    biggest = max(file_sizes(template))
    limits = sorted({int(x) for x in np.linspace(0, biggest * 1.1, 14)})
    failures = 0
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        tables.table(path, DEFAULT_DESC, nrow=DEFAULT_NROW).close()

        def edit(t):
            for name in DEFAULT_DESC:
                t.putcol(name, new[name])

        def check_former(path=path, limit=limit):
            t = tables.table(path, readonly=True)
            try:
                for name in DEFAULT_DESC:
                    assert np.array_equal(t.getcol(name), np.zeros_like(new[name])), (limit, name)
            finally:
                t.close()

        if flush_with_file_size_limit(path, limit, edit, check_former):
            failures += 1
        t = tables.table(path, readonly=True)
        try:
            for name in DEFAULT_DESC:
                assert np.array_equal(t.getcol(name), new[name]), (limit, name)
        finally:
            t.close()
        assert litter(path) == []
        shutil.rmtree(path)
    print(f"{failures} of {len(limits)} flushes failed")
    assert failures >= len(limits) // 2 and failures < len(limits)


AHEAD_DESC = {
    "BIG": {"valueType": "complex", "shape": [64, 4], "ndim": 2, "option": 4,
            "dataManagerType": "StandardStMan"},
}
AHEAD_NROW = 8000  # records of 2 KiB: about 16 MiB of them
AHEAD_FAR = 6000  # a record far into the long ranges checked ahead


@pytest.mark.parametrize("start,nrow", [(0, AHEAD_NROW), (1000, 5500)],
                         ids=["whole column", "part of the column"])
def test_full_disk_while_overwriting_records_checked_ahead_keeps_the_former_table(
        tmp_path, start, nrow):
    # A table made with its rows, one record far on holding other numbers:
    # the default records are checked ahead in long ranges (on several
    # threads where there are cores) and journalled as the default record,
    # the other one by copy. A flush stopped by a file size limit anywhere in
    # the array file leaves the former table; the writer, its limit lifted,
    # the new one.
    template = str(tmp_path / "template")
    far = np.full([64, 4], 7 - 3j, np.complex64)
    t = tables.table(template, AHEAD_DESC, nrow=AHEAD_NROW)
    t.putcell("BIG", AHEAD_FAR, far)
    t.close()
    former = np.zeros([AHEAD_NROW, 64, 4], np.complex64)
    former[AHEAD_FAR] = far
    value = (np.arange(nrow * 256) % 977 + 1j).astype(np.complex64).reshape(nrow, 64, 4)
    new = former.copy()
    new[start:start + nrow] = value
    # Limits inside the records written.
    record = os.path.getsize(os.path.join(template, "table.f0i")) / AHEAD_NROW
    limits = [int(x * record) for x in np.linspace(start + 0.05 * nrow, start + 0.95 * nrow, 4)]
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def edit(t):
            t.putcol("BIG", value, start, nrow)

        def check_former(path=path, limit=limit):
            t = tables.table(path, readonly=True)
            try:
                assert np.array_equal(t.getcol("BIG"), former), limit
            finally:
                t.close()

        assert flush_with_file_size_limit(path, limit, edit, check_former), limit
        t = tables.table(path, readonly=True)
        try:
            assert np.array_equal(t.getcol("BIG"), new), limit
        finally:
            t.close()
        assert litter(path) == []
        shutil.rmtree(path)


def test_a_damaged_pattern_record_in_a_hot_journal_is_refused(tmp_path):
    # A journal left by a dead writer whose record of default records lies
    # whole in it but does not hash: neither restored from nor skipped, the
    # table is refused with the reason, and nothing is changed.
    path = str(tmp_path / "t")
    tables.table(path, DEFAULT_DESC, nrow=100).close()
    name = b"table.f0i"
    payload = struct.pack("<Q", 4096) + bytes(528)
    record = b"P" + struct.pack("<IQQ", len(name), 16, len(payload)) + name + payload
    journal = b"TSYJRNL1" + struct.pack("<Q", 0) + record + b"not hash"
    with open(os.path.join(path, "table.journal"), "wb") as f:
        f.write(journal)
    # The lock file is the writers' meeting point, not table data.
    names = sorted(n for n in os.listdir(path) if n != "table.lock")
    before = {}
    for n in names:
        with open(os.path.join(path, n), "rb") as f:
            before[n] = f.read()
    refused = "corrupt journal: the pattern record at byte 16 is damaged"
    with pytest.raises(RuntimeError, match=refused):
        tables.table(path, readonly=True)
    # A writer's handle may hold what it read before; its flush is refused.
    t = tables.table(path, readonly=False)
    with pytest.raises(RuntimeError, match=refused):
        t.putcell("SMALL", 0, np.ones(3, np.float32))
        t.flush()
    assert sorted(n for n in os.listdir(path) if n != "table.lock") == names
    for n in names:
        with open(os.path.join(path, n), "rb") as f:
            assert f.read() == before[n], n


# --- Rewrites of IncrementalStMan columns ------------------------------------

ISM_DESC = {
    "T": {"valueType": "double", "dataManagerType": "IncrementalStMan", "dataManagerGroup": "ism"},
    "F": {"valueType": "bool", "dataManagerType": "IncrementalStMan", "dataManagerGroup": "ism"},
}
ISM_NROW = 400000  # a data file of 10 MB, buckets of 1310 rows
# The whole column and most of it (91% of the buckets) are written into a
# new data file, the untouched buckets copied; a part (45%, 4.5 MB) is
# re-encoded in place, the journal's threads saving the old buckets ahead.
ISM_EDITS = {"whole column": (0, ISM_NROW), "most of the column": (20000, 380000),
             "part of the column": (60000, 240000)}


def ism_former():
    r = np.arange(ISM_NROW)
    return {"T": (r // 100).astype(np.float64), "F": r % 7 == 0}


def ism_template(path):
    t = tables.table(path, ISM_DESC, nrow=ISM_NROW)
    for name, values in ism_former().items():
        t.putcol(name, values)
    t.close()


def ism_new(start, nrow):
    """The rewritten values of T (every row its own run) and the table they
    make; F is left as it was."""
    value = np.arange(nrow) * 0.5 + 1
    new = ism_former()
    new["T"][start:start + nrow] = value
    return value, new


def ism_table(path):
    t = tables.table(path, readonly=True)
    try:
        return {name: t.getcol(name) for name in ISM_DESC}
    finally:
        t.close()


@pytest.mark.parametrize("start,nrow", ISM_EDITS.values(), ids=ISM_EDITS.keys())
def test_killed_rewrites_of_an_incremental_column_leave_the_former_or_the_new_table(
        tmp_path, start, nrow):
    # The data file is written anew beside the old one, its buckets encoded
    # on threads of their own while they are written, or the buckets a part
    # touches are overwritten once the journal saved them: a writer killed
    # at any moment leaves the former table or the new one, whole.
    template = str(tmp_path / "template")
    ism_template(template)
    value, new = ism_new(start, nrow)
    former = ism_former()

    def outcome(path):
        got = ism_table(path)
        assert np.array_equal(got["F"], former["F"])
        if np.array_equal(got["T"], former["T"]):
            return "former"
        assert np.array_equal(got["T"], new["T"])
        return "new"

    kill_flushes(tmp_path, lambda path: shutil.copytree(template, path),
                 lambda t: t.putcol("T", value, startrow=start, nrow=nrow), outcome,
                 lambda t: t.putcell("T", 5, -1.0), DEFAULT_ROUNDS, 2468)


@pytest.mark.parametrize("start,nrow", ISM_EDITS.values(), ids=ISM_EDITS.keys())
def test_full_disk_while_rewriting_an_incremental_column_keeps_the_former_table(
        tmp_path, start, nrow):
    # The new data file stops at a file size limit anywhere in it (header,
    # buckets encoded or copied from the old file, index), or the journal's
    # files do, which grow by the old bytes of buckets overwritten in place:
    # the next reader sees the former table, and the writer, its limit
    # lifted, the new one.
    template = str(tmp_path / "template")
    ism_template(template)
    value, new = ism_new(start, nrow)
    size = os.path.getsize(os.path.join(template, "table.f0"))
    limits = sorted({int(x) for x in np.linspace(0, size * 1.05, 9)} | {300, size - 100})
    failures = 0
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def edit(t):
            t.putcol("T", value, startrow=start, nrow=nrow)

        def check_former(path=path, limit=limit):
            got = ism_table(path)
            for name, values in ism_former().items():
                assert np.array_equal(got[name], values), (limit, name)

        if flush_with_file_size_limit(path, limit, edit, check_former):
            failures += 1
        got = ism_table(path)
        for name in ISM_DESC:
            assert np.array_equal(got[name], new[name]), (limit, name)
        assert litter(path) == []
        shutil.rmtree(path)
    print(f"{failures} of {len(limits)} flushes failed")
    assert failures >= len(limits) // 2 and failures < len(limits)


# --- Long row ranges overwritten in place ------------------------------------

# Ranges of several MiB a column: the journal saves their old bytes on a
# thread of its own while the flush writes the parts saved already.
LONG_DESC = {
    "DIRECT": {"valueType": "complex", "shape": [64, 4], "ndim": 2, "option": 5,
               "dataManagerType": "StandardStMan"},
    # Records of 2 KiB, rewritten in place in the array file.
    "INDIRECT": {"valueType": "complex", "shape": [64, 4], "ndim": 2, "option": 4,
                 "dataManagerType": "StandardStMan"},
    "TILED": {"valueType": "complex", "shape": [64, 4], "ndim": 2, "option": 5,
              "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "T"},
    "SCALAR": {"valueType": "double", "dataManagerType": "StandardStMan"},
}
LONG_NROW = 8192  # 16 MiB a complex column
LONG_RANGE = (1024, 6144)  # startrow, nrow: 12 MiB a complex column
LONG_ROUNDS = max(12, KILL_ROUNDS // 15)


def long_values(name, seed):
    shape = [LONG_NROW] + LONG_DESC[name].get("shape", [])
    n = int(np.prod(shape))
    if name == "SCALAR":
        return (np.arange(n) * 0.5 + seed).reshape(shape)
    k = np.arange(n) % 1009 + seed
    return (k + 1j * (k % 7)).astype(np.complex64).reshape(shape)


LONG_FORMER = {name: long_values(name, 1) for name in LONG_DESC}
LONG_NEW = {}
for _name in LONG_DESC:
    _start, _n = LONG_RANGE
    LONG_NEW[_name] = LONG_FORMER[_name].copy()
    LONG_NEW[_name][_start:_start + _n] = long_values(_name, 2)[_start:_start + _n]


# One scalar column written whole in a manager it shares with other scalar
# columns: buckets of a few hundred bytes, each holding a slot of every
# column, read and written whole a batch at a time, their old bytes saved
# ahead on the journal's threads.
SHARED_DESC = {
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "K": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "Y": {"valueType": "double", "dataManagerType": "StandardStMan"},
}
SHARED_NROW = 400_000  # 8 MiB of buckets
SHARED_FORMER = {"X": np.arange(SHARED_NROW) * 0.25, "K": np.arange(SHARED_NROW, dtype=np.int32),
                 "Y": -np.arange(SHARED_NROW) * 0.5}
SHARED_NEW = dict(SHARED_FORMER, X=np.arange(SHARED_NROW) * 0.75 + 1)


def chunked_long_edit(t):
    """The long ranges written in chunks past a memory budget of 1 MiB (set
    for these cases by LONG_BUDGETS): a first chunk of 4 MiB a complex column
    goes straight into the table's spill file, the chunks of 1 MiB after it
    move there as the budget is passed, and the flush writes them from
    there."""
    start, n = LONG_RANGE
    bounds = [start] + list(range(start + 2048, start + n, 512)) + [start + n]
    for a, b in zip(bounds, bounds[1:]):
        for name in LONG_DESC:
            t.putcol(name, LONG_NEW[name][a:b], a, b - a)


# Every row of each column written in chunks of 4 MiB a complex column, last
# chunk first, past a memory budget of 1 MiB: the chunks of a column whose
# cells lie back to back in one data file go into an image of that file,
# which the flush takes as the data file; the others into the spill file.
EVERY_ROW_NEW = {name: long_values(name, 2) for name in LONG_DESC}


def every_row_in_chunks(t):
    for a in reversed(range(0, LONG_NROW, 2048)):
        for name in LONG_DESC:
            t.putcol(name, EVERY_ROW_NEW[name][a:a + 2048], a, 2048)


# A band of channels written over a run of rows with putcolslice: each cell
# read, patched and written back in place, the other channels keeping their
# bytes.
SLICE_COLUMNS = ("DIRECT", "INDIRECT", "TILED")
SLICE_BAND = ([10, 0], [25, 3])  # blc, trc: channels 10 .. 25
SLICE_NEW = dict(LONG_FORMER)
for _name in SLICE_COLUMNS:
    _start, _n = LONG_RANGE
    SLICE_NEW[_name] = LONG_FORMER[_name].copy()
    SLICE_NEW[_name][_start:_start + _n, 10:26, :] = long_values(_name, 2)[_start:_start + _n,
                                                                           :16, :]


def put_slice_band(t):
    start, n = LONG_RANGE
    for name in SLICE_COLUMNS:
        t.putcolslice(name, SLICE_NEW[name][start:start + n, 10:26, :], *SLICE_BAND, start, n)


# Two bands of channels written over every row: a column whose cells lie back
# to back in one file is copied into a file beside it and patched there (the
# second band over the first one's file), which the flush puts in place.
SLICE_ALL_BANDS = (([10, 0], [25, 3]), ([40, 1], [47, 2]))
SLICE_ALL_NEW = dict(LONG_FORMER)
for _name in SLICE_COLUMNS:
    SLICE_ALL_NEW[_name] = LONG_FORMER[_name].copy()
    for _seed, (_blc, _trc) in enumerate(SLICE_ALL_BANDS, 2):
        SLICE_ALL_NEW[_name][:, _blc[0]:_trc[0] + 1, _blc[1]:_trc[1] + 1] = long_values(
            _name, _seed)[:, :_trc[0] - _blc[0] + 1, :_trc[1] - _blc[1] + 1]


def put_slice_bands_of_every_row(t):
    for name in SLICE_COLUMNS:
        for blc, trc in SLICE_ALL_BANDS:
            t.putcolslice(name, SLICE_ALL_NEW[name][:, blc[0]:trc[0] + 1, blc[1]:trc[1] + 1],
                          blc, trc)


# Rows removed, a cell written and rows added before one flush: the tables
# written anew a few MiB of rows at a time (tiled tiles, buckets with their
# strings, array records, incremental buckets), or by the routes that
# compact, grow and patch.
COMBINED_DESC = dict(LONG_DESC, **{
    "NAME": {"valueType": "string", "dataManagerType": "StandardStMan"},
    "SCAN": {"valueType": "int", "dataManagerType": "IncrementalStMan",
             "dataManagerGroup": "ISMgroup"},
})
COMBINED_FORMER = dict(LONG_FORMER, NAME=[f"antenna-{r % 97}-" * (1 + r % 3) for r in range(LONG_NROW)],
                       SCAN=np.arange(LONG_NROW, dtype=np.int32) // 300)
COMBINED_KEPT = [r for r in range(LONG_NROW) if r % 3 != 0]
COMBINED_ADDED = 100


def combined_new():
    new = {}
    for name, former in COMBINED_FORMER.items():
        if name == "NAME":
            new[name] = [former[r] for r in COMBINED_KEPT] + [""] * COMBINED_ADDED
            continue
        kept = np.asarray(former)[COMBINED_KEPT]
        new[name] = np.concatenate([kept, np.zeros((COMBINED_ADDED,) + kept.shape[1:], kept.dtype)])
    new["SCALAR"][5] = -1.0
    new["NAME"][7] = "written"
    return new


def combined_edit(t):
    t.removerows(sorted(set(range(LONG_NROW)) - set(COMBINED_KEPT)))
    t.putcell("SCALAR", 5, -1.0)
    t.putcell("NAME", 7, "written")
    t.addrows(COMBINED_ADDED)


# The combined edits with two cells that their compacted managers cannot
# take: a string that outgrows its place and a tiled cell of a new shape.
# Those two managers are written anew alone, a batch of rows at a time,
# while the others are compacted, grown and patched.
REBUILT_DESC = dict(COMBINED_DESC, VARIED={"valueType": "double", "ndim": 2,
                                           "dataManagerType": "TiledShapeStMan",
                                           "dataManagerGroup": "V"})
REBUILT_FORMER = dict(COMBINED_FORMER, VARIED=[
    np.arange(2 * (1 + r % 3), dtype=np.float64).reshape(1 + r % 3, 2) + r for r in range(LONG_NROW)])


def rebuilt_new():
    new = combined_new()
    new["NAME"][11] = "outgrown " * 60
    varied = [REBUILT_FORMER["VARIED"][r] for r in COMBINED_KEPT]
    varied += [np.full((2, 2), -r, np.float64) for r in range(COMBINED_ADDED)]
    varied[9] = np.arange(10, dtype=np.float64).reshape(5, 2)
    new["VARIED"] = varied
    return new


def rebuilt_edit(t):
    combined_edit(t)
    t.putcell("NAME", 11, "outgrown " * 60)
    for r in range(COMBINED_ADDED):
        t.putcell("VARIED", len(COMBINED_KEPT) + r, np.full((2, 2), -r, np.float64))
    t.putcell("VARIED", 9, np.arange(10, dtype=np.float64).reshape(5, 2))


# The combined edits with a column retyped, which only the general rewrite
# takes, on columns without a fixed shape whose cells share one shape (a
# real MeasurementSet's DATA): written flat a batch at a time, but for the
# batches holding a cell of another shape.
VARSHAPE_DESC = {
    "DATA": {"valueType": "complex", "ndim": 2, "shape": [], "dataManagerType": "TiledShapeStMan",
             "dataManagerGroup": "D"},
    "RECORDS": {"valueType": "float", "ndim": 2, "dataManagerType": "StandardStMan"},
    "FLAGS": {"valueType": "boolean", "ndim": 2, "dataManagerType": "StandardStMan"},
    "SCALAR": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "X": {"valueType": "float", "dataManagerType": "IncrementalStMan"},
}
VARSHAPE_FORMER = {
    "DATA": list(long_values("TILED", 1)),
    "RECORDS": list(long_values("TILED", 3)[:, :16, :].real.astype(np.float32)),
    "FLAGS": list(long_values("TILED", 4)[:, :16, :].real.astype(np.int64) % 3 == 0),
    "SCALAR": long_values("SCALAR", 1),
    "X": np.arange(LONG_NROW, dtype=np.float32),
}
VARSHAPE_KEPT = [r for r in range(LONG_NROW) if r % 3 != 0]


def varshape_new():
    new = {name: [former[r] for r in VARSHAPE_KEPT] for name, former in VARSHAPE_FORMER.items()}
    new["SCALAR"] = np.array(new["SCALAR"])
    new["DATA"][5] = np.full((64, 4), 1 - 2j, np.complex64)
    new["RECORDS"][9] = np.arange(10, dtype=np.float32).reshape(5, 2)
    new["X"] = np.zeros(len(VARSHAPE_KEPT))
    return new


def varshape_edit(t):
    t.removerows(sorted(set(range(LONG_NROW)) - set(VARSHAPE_KEPT)))
    t.putcell("DATA", 5, np.full((64, 4), 1 - 2j, np.complex64))
    t.putcell("RECORDS", 9, np.arange(10, dtype=np.float32).reshape(5, 2))
    t.removecols(["X"])
    t.addcols(tables.makescacoldesc("X", 0.0, valuetype="double"))


# A few rows removed from the same table, whose StandardStMan then keeps a
# copy of its array file (the removed records a small part of it), then
# cells of other shapes and added rows written over that copy.
FEW_REMOVED = [3, 4000, LONG_NROW - 1]
FEW_ADDED = 2


def few_removed_new():
    kept = [r for r in range(LONG_NROW) if r not in FEW_REMOVED]
    new = {name: [former[r] for r in kept] for name, former in VARSHAPE_FORMER.items()}
    new["RECORDS"][9] = np.arange(10, dtype=np.float32).reshape(5, 2)
    new["FLAGS"][2] = np.ones((3, 3), np.bool_)
    for k in range(FEW_ADDED):
        new["DATA"].append(np.full((2, 4), k + 1j, np.complex64))
        new["RECORDS"].append(np.full((k + 1, 3), k, np.float32))
        new["FLAGS"].append(np.zeros((2, k + 1), np.bool_))
        new["SCALAR"].append(0.0)
        new["X"].append(0.0)
    new["SCALAR"] = np.array(new["SCALAR"])
    new["X"] = np.array(new["X"], np.float32)
    return new


def few_removed_edit(t):
    t.removerows(FEW_REMOVED)
    t.putcell("RECORDS", 9, np.arange(10, dtype=np.float32).reshape(5, 2))
    t.putcell("FLAGS", 2, np.ones((3, 3), np.bool_))
    n = t.nrows()
    t.addrows(FEW_ADDED)
    for k in range(FEW_ADDED):
        t.putcell("DATA", n + k, np.full((2, 4), k + 1j, np.complex64))
        t.putcell("RECORDS", n + k, np.full((k + 1, 3), k, np.float32))
        t.putcell("FLAGS", n + k, np.zeros((2, k + 1), np.bool_))


# The same two cells with no row removed nor added: the managers that
# cannot take them are written anew alone beside their files, the others
# patched in place under the flush's journal.
def rebuilt_in_place_new():
    new = {name: (list(v) if name in ("NAME", "VARIED") else np.array(v))
           for name, v in REBUILT_FORMER.items()}
    new["SCALAR"][5] = -1.0
    new["NAME"][11] = "outgrown " * 60
    new["VARIED"][9] = np.arange(10, dtype=np.float64).reshape(5, 2)
    return new


def rebuilt_in_place_edit(t):
    t.putcell("SCALAR", 5, -1.0)
    t.putcell("NAME", 11, "outgrown " * 60)
    t.putcell("VARIED", 9, np.arange(10, dtype=np.float64).reshape(5, 2))


# The same two cells with rows added and none removed: the other managers
# grow in place, the two that cannot take the cells are written anew alone,
# from the stored rows as they were before the growth.
GROWN_ADDED = 50


def rebuilt_grown_new():
    new = rebuilt_in_place_new()
    for name, column in new.items():
        if name == "NAME":
            column += ["added"] * GROWN_ADDED
        elif name == "VARIED":
            column += [np.full((3, 2), r, np.float64) for r in range(GROWN_ADDED)]
        else:
            new[name] = np.concatenate(
                [column, np.zeros((GROWN_ADDED,) + column.shape[1:], column.dtype)])
    return new


def rebuilt_grown_edit(t):
    rebuilt_in_place_edit(t)
    t.addrows(GROWN_ADDED)
    for r in range(GROWN_ADDED):
        t.putcell("NAME", LONG_NROW + r, "added")
        t.putcell("VARIED", LONG_NROW + r, np.full((3, 2), r, np.float64))


# Rows removed, then every row of the complex columns written in chunks past
# a memory budget of 1 MiB: the tiled manager is written anew from the
# spilled cells alone, the StandardStMan (whose SCALAR keeps its cells)
# compacted and patched.
EVERY_KEPT = [r for r in range(LONG_NROW) if r % 5 != 2]
EVERY_WRITTEN = ("DIRECT", "INDIRECT", "TILED")


def every_written_new():
    new = {name: LONG_FORMER[name][EVERY_KEPT] for name in LONG_DESC}
    for name in EVERY_WRITTEN:
        new[name] = EVERY_ROW_NEW[name][:len(EVERY_KEPT)]
    return new


def every_written_edit(t):
    t.removerows(sorted(set(range(LONG_NROW)) - set(EVERY_KEPT)))
    n = len(EVERY_KEPT)
    for a in range(0, n, 1024):
        for name in EVERY_WRITTEN:
            t.putcol(name, EVERY_ROW_NEW[name][a:a + 1024], a, min(1024, n - a))


# What each case makes (description, row count, former and new columns) and
# how its edit writes them.
LONG_CASES = {
    "long ranges": (LONG_DESC, LONG_NROW, LONG_FORMER, LONG_NEW,
                    lambda t: [t.putcol(name, LONG_NEW[name][LONG_RANGE[0]:sum(LONG_RANGE)],
                                        *LONG_RANGE) for name in LONG_DESC]),
    "one scalar of a shared manager": (SHARED_DESC, SHARED_NROW, SHARED_FORMER, SHARED_NEW,
                                       lambda t: t.putcol("X", SHARED_NEW["X"])),
    "chunks past the memory budget": (LONG_DESC, LONG_NROW, LONG_FORMER, LONG_NEW,
                                      chunked_long_edit),
    "a band of channels": (LONG_DESC, LONG_NROW, LONG_FORMER, SLICE_NEW, put_slice_band),
    "bands of channels of every row": (LONG_DESC, LONG_NROW, LONG_FORMER, SLICE_ALL_NEW,
                                       put_slice_bands_of_every_row),
    "every row in chunks past the memory budget": (LONG_DESC, LONG_NROW, LONG_FORMER,
                                                   EVERY_ROW_NEW, every_row_in_chunks),
}
# The writers' memory budget for buffered cells, where a case sets one.
LONG_BUDGETS = {"chunks past the memory budget": 1 << 20,
                "every row in chunks past the memory budget": 1 << 20,
                "rows removed, every row of a manager written past the memory budget": 1 << 20}
COMBINED_CASES = {
    "combined": (COMBINED_DESC, LONG_NROW, COMBINED_FORMER, combined_new(), combined_edit),
    "combined, managers written anew": (REBUILT_DESC, LONG_NROW, REBUILT_FORMER, rebuilt_new(),
                                        rebuilt_edit),
    "in place, managers written anew": (REBUILT_DESC, LONG_NROW, REBUILT_FORMER,
                                          rebuilt_in_place_new(), rebuilt_in_place_edit),
    "rows added, managers written anew": (REBUILT_DESC, LONG_NROW, REBUILT_FORMER,
                                          rebuilt_grown_new(), rebuilt_grown_edit),
    "combined with a retyped column, cells without a fixed shape": (
        VARSHAPE_DESC, LONG_NROW, VARSHAPE_FORMER, varshape_new(), varshape_edit),
    "a few rows removed from arrays in a kept array file, cells and rows added": (
        VARSHAPE_DESC, LONG_NROW, VARSHAPE_FORMER, few_removed_new(), few_removed_edit),
    "rows removed, every row of a manager written past the memory budget": (
        LONG_DESC, LONG_NROW, LONG_FORMER, every_written_new(), every_written_edit),
}


def _case(case):
    return LONG_CASES[case] if case in LONG_CASES else COMBINED_CASES[case]


def _varied(desc):
    return "ndim" in desc and not desc.get("shape")


def make_long_table(path, case):
    desc, nrow, former, _, _ = _case(case)
    t = tables.table(path, desc, nrow=nrow)
    for name in desc:
        if _varied(desc[name]):
            for r, cell in enumerate(former[name]):
                t.putcell(name, r, cell)
        else:
            t.putcol(name, former[name])
    t.close()


def _same_column(got, want):
    if isinstance(want, list) and want and isinstance(want[0], np.ndarray):
        return len(got) == len(want) and all(
            g.shape == w.shape and np.array_equal(g, w) for g, w in zip(got, want))
    return len(got) == len(want) and np.array_equal(got, want)


def long_outcome(path, case):
    """'former' or 'new': what the whole table at `path` holds."""
    desc, _, former, new, _ = _case(case)
    t = tables.table(path, readonly=True)
    try:
        got = {name: ([t.getcell(name, r) for r in range(t.nrows())] if _varied(desc[name])
                      else t.getcol(name)) for name in desc}
    finally:
        t.close()
    for outcome, want in (("former", former), ("new", new)):
        if all(_same_column(got[n], want[n]) for n in desc):
            return outcome
    raise AssertionError("neither the former nor the new table: " + ", ".join(
        n for n in desc if not _same_column(got[n], former[n])))


@pytest.mark.parametrize("case", LONG_CASES)
def test_killed_overwrites_of_long_ranges_leave_the_former_or_the_new_table(tmp_path, monkeypatch,
                                                                            case):
    if case in LONG_BUDGETS:
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(LONG_BUDGETS[case]))
    template = str(tmp_path / "template")
    make_long_table(template, case)
    edit = LONG_CASES[case][4]

    def follow(t):
        # The next writer makes the same edit, and the table is the new one.
        edit(t)
        t.flush()
        assert long_outcome(t.name(), case) == "new"

    kill_flushes(tmp_path, lambda path: shutil.copytree(template, path), edit,
                 lambda path: long_outcome(path, case), follow, LONG_ROUNDS, 2468)


@pytest.mark.parametrize("case", LONG_CASES)
def test_full_disk_while_overwriting_long_ranges_keeps_the_former_table(tmp_path, monkeypatch,
                                                                        case):
    if case in LONG_BUDGETS:
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(LONG_BUDGETS[case]))
    # Low limits stop the writes of the ranges as well; higher ones only the
    # journal's files, which grow by the ranges' old bytes.
    template = str(tmp_path / "template")
    make_long_table(template, case)
    biggest = max(file_sizes(template))
    limits = sorted({int(x) for x in np.linspace(biggest // 4, biggest, 8)})
    failures = 0
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def check_former(path=path, limit=limit):
            assert long_outcome(path, case) == "former", limit

        if flush_with_file_size_limit(path, limit, LONG_CASES[case][4], check_former):
            failures += 1
        assert long_outcome(path, case) == "new", limit
        assert litter(path) == []
        shutil.rmtree(path)
    print(f"{failures} of {len(limits)} flushes failed")
    assert failures >= len(limits) // 2


@pytest.mark.parametrize("case", COMBINED_CASES)
def test_killed_combined_edits_leave_the_former_or_the_new_table(tmp_path, monkeypatch, case):
    if case in LONG_BUDGETS:
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(LONG_BUDGETS[case]))
    template = str(tmp_path / "template")
    make_long_table(template, case)
    edit = COMBINED_CASES[case][4]

    def follow(t):
        # The next writer finds either table whole and can edit it.
        t.putcell("SCALAR", 6, 2.5)

    outcomes = kill_flushes(tmp_path, lambda path: shutil.copytree(template, path), edit,
                            lambda path: long_outcome(path, case), follow, LONG_ROUNDS, 1357)
    assert outcomes["former"] + outcomes["new"] > LONG_ROUNDS


@pytest.mark.parametrize("case", COMBINED_CASES)
def test_full_disk_while_writing_combined_edits_keeps_the_former_table(tmp_path, monkeypatch,
                                                                        case):
    if case in LONG_BUDGETS:
        monkeypatch.setenv("TESSARYL_WRITE_BUFFER_BYTES", str(LONG_BUDGETS[case]))
    template = str(tmp_path / "template")
    make_long_table(template, case)
    flush_under_file_size_limits(tmp_path, template, COMBINED_CASES[case][4],
                                 lambda path: long_outcome(path, case))


# --- A TiledCellStMan of many rows: a hypercube a row -------------------------

# An image's pixel column, grown to many rows of cells of several shapes;
# removing every other row compacts it a hypercube at a time, and a cell
# written after the removal patches the compacted files.
CELL_NROW = 6000
CELL_ROUNDS = max(12, KILL_ROUNDS // 15)


def cell_of_row(r):
    n = 1 + r % 9
    return (np.arange(4 * n, dtype=np.float32).reshape(4, n) / 64 + r).astype(np.float32)


CELL_FORMER = [cell_of_row(r) for r in range(CELL_NROW)]
CELL_WRITTEN = np.full((4, 3), -1.5, np.float32)
# Rows added by a flush: cells of several shapes, every seventh row left
# without one (None).
CELL_ADDED = [None if r % 7 == 3 else cell_of_row(r) for r in range(CELL_NROW, CELL_NROW + 2500)]
# Rows filled by the flush before the one looked at (its hypercubes appended
# to the header that flush wrote).
CELL_FILLED = [None if r % 7 == 3 else cell_of_row(r)
               for r in range(CELL_NROW + 2500, CELL_NROW + 4000)]
# (rows removed, (row, cell) written after, cells of rows added after, cells
# of rows added and flushed before them)
CELL_EDITS = {
    "every other row removed": ([r for r in range(CELL_NROW) if r % 2], None, [], []),
    "every other row removed, then a cell written": (
        [r for r in range(CELL_NROW) if r % 2], (1234, CELL_WRITTEN), [], []),
    "rows added and written, a stored cell rewritten": (
        [], (1234, CELL_WRITTEN), CELL_ADDED, []),
    "rows filled flush after flush": ([], None, CELL_FILLED, CELL_ADDED),
}


def make_cell_table(path):
    im = images.image(path, shape=[4, 8])
    del im
    t = tables.table(path, readonly=False)
    t.addrows(CELL_NROW - 1)
    for r, cell in enumerate(CELL_FORMER):
        t.putcell("map", r, cell)
    t.close()
    assert tables.table(path).getdminfo()["*1"]["TYPE"] == "TiledCellStMan"


def cell_former(case):
    return CELL_FORMER + CELL_EDITS[case][3]


def cell_new(case):
    removed, written, added, flushed = CELL_EDITS[case]
    gone = set(removed)
    new = [c for r, c in enumerate(cell_former(case)) if r not in gone]
    if written:
        new[written[0]] = written[1]
    return new + added


def add_cells(t, cells):
    start = t.nrows()
    t.addrows(len(cells))
    for r, cell in enumerate(cells):
        if cell is not None:
            t.putcell("map", start + r, cell)


def cell_edit(case):
    removed, written, added, flushed = CELL_EDITS[case]

    def edit(t):
        if flushed:
            add_cells(t, flushed)
            t.flush()
        if removed:
            t.removerows(removed)
        if written:
            t.putcell("map", written[0], written[1])
        if added:
            add_cells(t, added)
    return edit


def cell_or_none(t, r):
    try:
        return t.getcell("map", r)
    except RuntimeError as e:
        assert "holds no array" in str(e), (r, e)
        return None


def cell_outcome(path, case):
    """'former' or 'new': what the pixel column at `path` holds."""
    t = tables.table(path, readonly=True)
    try:
        got = [cell_or_none(t, r) for r in range(t.nrows())]
    finally:
        t.close()
    for outcome, want in (("former", cell_former(case)), ("new", cell_new(case))):
        if len(got) == len(want) and all(
                (g is None) == (w is None) and (g is None or (
                    g.shape == w.shape and np.array_equal(g, w))) for g, w in zip(got, want)):
            return outcome
    raise AssertionError(f"neither the former nor the new table ({len(got)} rows)")


@pytest.fixture(scope="module")
def cell_template(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("cells") / "template.im")
    make_cell_table(path)
    return path


@pytest.mark.parametrize("case", CELL_EDITS)
def test_killed_edits_of_a_cell_manager_of_many_rows_leave_the_former_or_the_new_table(
        tmp_path, cell_template, case):
    def follow(t):
        # The next writer finds either table whole and can edit it.
        t.putcell("map", 5, CELL_WRITTEN)

    outcomes = kill_flushes(tmp_path, lambda path: shutil.copytree(cell_template, path),
                            cell_edit(case), lambda path: cell_outcome(path, case), follow,
                            CELL_ROUNDS, 9753)
    assert outcomes["former"] + outcomes["new"] > CELL_ROUNDS


@pytest.mark.parametrize("case", CELL_EDITS)
def test_full_disk_while_editing_a_cell_manager_of_many_rows_keeps_the_former_table(
        tmp_path, cell_template, case):
    flush_under_file_size_limits(tmp_path, cell_template, cell_edit(case),
                                 lambda path: cell_outcome(path, case))


# --- Creators killed while the table is being made ---------------------------

CREATE_ROUNDS = max(12, KILL_ROUNDS // 15)
SUBTABLES = ["ANTENNA", "DATA_DESCRIPTION", "FEED", "FIELD", "FLAG_CMD", "HISTORY",
             "OBSERVATION", "POINTING", "POLARIZATION", "PROCESSOR", "SPECTRAL_WINDOW",
             "STATE"]
BIG_DESC = {
    "X": {"valueType": "double", "dataManagerType": "StandardStMan"},
    "D": {"valueType": "complex", "shape": [16, 4], "ndim": 2, "option": 5,
          "dataManagerType": "StandardStMan"},
    "T": {"valueType": "float", "shape": [16, 4], "ndim": 2, "option": 5,
          "dataManagerType": "TiledColumnStMan"},
}
BIG_NROW = 3000


def create_table(path):
    tables.table(path, BIG_DESC, nrow=BIG_NROW).close()


def check_table(path):
    t = tables.table(path, readonly=True)
    try:
        assert t.nrows() == BIG_NROW
        assert np.array_equal(t.getcol("X"), np.zeros(BIG_NROW))
        assert np.array_equal(t.getcol("D"), np.zeros((BIG_NROW, 16, 4), np.complex64))
    finally:
        t.close()


def check_ms(path):
    t = tables.table(path, readonly=True)
    try:
        assert t.getkeyword("MS_VERSION") == 2.0
    finally:
        t.close()
    for name in SUBTABLES:
        tables.table(os.path.join(path, name), readonly=True).close()


IMAGE_SHAPE = (8, 64, 64)
IMAGE_PIXELS = np.arange(np.prod(IMAGE_SHAPE), dtype=np.float32).reshape(IMAGE_SHAPE)
_image_source = {}


def save_image(path):
    # saveas of an image table made once per process directory, so that the
    # child killed in the middle only saves.
    src = os.path.join(os.path.dirname(path), "source.im")
    if src not in _image_source:
        if not os.path.exists(src):
            images.image(src, shape=list(IMAGE_SHAPE)).putdata(IMAGE_PIXELS)
        _image_source[src] = images.image(src)
    _image_source[src].saveas(path)


def check_image(path):
    assert np.array_equal(images.image(path).getdata(), IMAGE_PIXELS)


CREATORS = {"table": (create_table, check_table),
            "ms": (lambda p: tables.default_ms(p).close(), check_ms),
            "image": (save_image, check_image)}


def staging_left(directory, name):
    return [n for n in os.listdir(directory) if n.startswith(f".{name}.staging-")]


@pytest.mark.parametrize("kind", sorted(CREATORS))
def test_killed_creators_leave_nothing_or_the_whole_table(tmp_path, kind):
    create, check = CREATORS[kind]
    start = time.perf_counter()
    create(str(tmp_path / "timing"))
    window = 2.0 * (time.perf_counter() - start)
    rng = random.Random(77)
    killed_midway = []
    for i in range(CREATE_ROUNDS):
        name = f"t{i}"
        path = str(tmp_path / name)

        def body(up, _down, path=path):
            os.write(up, b"ready\n")
            create(path)
            os.write(up, b"made\n")
            while True:
                time.sleep(1)

        pid, up, down = run_child(body)
        assert os.read(up, 6) == b"ready\n"
        time.sleep(rng.uniform(0, window))
        os.kill(pid, signal.SIGKILL)
        report = reap(pid, up, down)
        if os.path.lexists(path):
            check(path)
        else:
            assert "made" not in report
        if staging_left(tmp_path, name):
            killed_midway.append(name)
    print(f"{len(killed_midway)} of {CREATE_ROUNDS} creators killed midway")
    # A later creation at the same path sweeps what the killed one left.
    for name in killed_midway:
        path = str(tmp_path / name)
        if os.path.lexists(path):
            import shutil
            shutil.rmtree(path)
        create(path)
        check(path)
        assert staging_left(tmp_path, name) == []


def dead_pid():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid


@pytest.mark.parametrize("kind", sorted(CREATORS))
def test_only_stale_staging_trees_of_dead_creators_are_swept(tmp_path, kind):
    create, check = CREATORS[kind]
    name = "new"
    dead = dead_pid()
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "inner" / "keep").write_text("keep")

    stale = tmp_path / f".{name}.staging-{dead}-1"
    (stale / "ANTENNA").mkdir(parents=True)
    (stale / "ANTENNA" / "table.dat").write_bytes(b"x" * 100)
    (stale / "link").symlink_to(outside / "inner")  # removed, not followed

    survivors = {
        f".{name}.staging-{os.getpid()}-7": "dir",  # a live process
        f".{name}.staging-1-7": "dir",  # a live process of another user, or ours
        f".{name}.staging-{dead}-x": "dir",  # not our form
        f".{name}.staging-{dead}": "dir",
        f".{name}x.staging-{dead}-1": "dir",  # another target
        f".{name}.staging-{dead}-2": "symlink",
        f".{name}.staging-{dead}-3": "file",
    }
    if os.geteuid() == 0:
        survivors[f".{name}.staging-{dead}-4"] = "foreign"
    for entry, what in survivors.items():
        p = tmp_path / entry
        if what == "symlink":
            p.symlink_to(outside)
        elif what == "file":
            p.write_text("x")
        else:
            p.mkdir()
            (p / "f").write_text("x")
            if what == "foreign":
                os.chown(p, 54321, 54321)

    create(str(tmp_path / name))
    check(str(tmp_path / name))
    assert not os.path.lexists(stale)
    assert (outside / "inner" / "keep").read_text() == "keep"
    for entry in survivors:
        assert os.path.lexists(tmp_path / entry), entry
    assert sorted(staging_left(tmp_path, name)) == sorted(
        e for e in survivors if e.startswith(f".{name}.staging-"))


# --- Creators killed or stopped while they replace a table ------------------

OLD_NROW = BIG_NROW // 2


def make_old_table(path):
    """A table with BIG_DESC's columns holding cells that no new table
    holds, made anew over whatever is at `path`."""
    t = tables.table(path, BIG_DESC, nrow=OLD_NROW)
    t.putcol("X", np.arange(1, OLD_NROW + 1, dtype=np.float64))
    t.putcol("D", np.full((OLD_NROW, 16, 4), 2 + 1j, np.complex64))
    t.close()


def old_or_new(path):
    """Which whole table is at `path`: "old" (make_old_table) or "new"
    (create_table)."""
    t = tables.table(path, readonly=True)
    try:
        if t.nrows() == OLD_NROW:
            assert np.array_equal(t.getcol("X"), np.arange(1, OLD_NROW + 1))
            assert np.array_equal(t.getcol("D"), np.full((OLD_NROW, 16, 4), 2 + 1j, np.complex64))
            assert np.array_equal(t.getcol("T"), np.zeros((OLD_NROW, 16, 4), np.float32))
            return "old"
    finally:
        t.close()
    check_table(path)
    return "new"


def test_killed_creators_leave_the_table_they_replace_or_the_whole_new_one(tmp_path):
    timing = str(tmp_path / "timing")
    make_old_table(timing)
    start = time.perf_counter()
    create_table(timing)
    window = 2.0 * (time.perf_counter() - start)
    rng = random.Random(78)
    outcomes = {"old": 0, "new": 0}
    killed_midway = []
    for i in range(CREATE_ROUNDS):
        name = f"t{i}"
        path = str(tmp_path / name)
        make_old_table(path)

        def body(up, _down, path=path):
            os.write(up, b"ready\n")
            create_table(path)
            os.write(up, b"made\n")
            while True:
                time.sleep(1)

        pid, up, down = run_child(body)
        assert os.read(up, 6) == b"ready\n"
        time.sleep(rng.uniform(0, window))
        os.kill(pid, signal.SIGKILL)
        report = reap(pid, up, down)
        outcome = old_or_new(path)
        assert outcome == "new" or "made" not in report
        outcomes[outcome] += 1
        if staging_left(tmp_path, name):
            killed_midway.append(name)
    print(f"outcomes {outcomes}; {len(killed_midway)} killed with a tree beside the table")
    # What a killed creator left beside the table (its new tree, or the old
    # table once the two had traded places) goes with a later creation there.
    for name in killed_midway:
        path = str(tmp_path / name)
        create_table(path)
        check_table(path)
        assert staging_left(tmp_path, name) == []


def test_full_disk_while_creating_over_a_table_keeps_it(tmp_path):
    path = str(tmp_path / "t")
    sizes = str(tmp_path / "sizes")
    create_table(sizes)
    biggest = max(file_sizes(sizes))
    shutil.rmtree(sizes)
    limits = sorted({0, 8, 64, 512} | {int(x) for x in np.geomspace(1024, biggest * 2, 12)})
    failures = 0
    for limit in limits:
        make_old_table(path)

        def body(up, _down, limit=limit):
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            try:
                create_table(path)
                os.write(up, b"made\n")
            except RuntimeError:
                os.write(up, b"failed\n")
            return 0

        pid, up, down = run_child(body)
        report = reap(pid, up, down)
        assert report in (["made"], ["failed"]), (limit, report)
        assert old_or_new(path) == ("new" if report == ["made"] else "old"), limit
        assert staging_left(tmp_path, "t") == [], limit
        failures += report == ["failed"]
    # Both outcomes were met: creations stopped at many limits, and some fit.
    print(f"{failures} of {len(limits)} creations failed")
    assert 0 < failures < len(limits)


# --- Growth and row removal of a real table with tiled cells without an array

# vla_tdem0003.ms: tiled columns of another writer's layout (TiledShapeStMan
# hypercubes of tiles of 512 rows, FLAG_CATEGORY in no hypercube at all).
REAL_COLUMNS = ["DATA", "FLAG", "FLAG_CATEGORY", "WEIGHT", "SIGMA", "UVW", "TIME", "ANTENNA1"]
REAL_ROUNDS = max(8, KILL_ROUNDS // 25)


def real_template(tmp_path):
    from corpus import copy_corpus
    path = copy_corpus(tmp_path, "vla_tdem0003.ms")
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            os.chmod(os.path.join(d, n), 0o755 if n in dirs else 0o644)
    return path


def real_state(path):
    """The row count and a digest of the column names and of every cell of
    REAL_COLUMNS and of a MODEL_DATA column ("none" for a cell without an
    array)."""
    import hashlib
    t = tables.table(path, readonly=True)
    try:
        digest = hashlib.sha256()
        names = t.colnames()
        digest.update(repr(names).encode())
        for col in REAL_COLUMNS + ["MODEL_DATA"]:
            if col not in names:
                continue
            for r in range(t.nrows()):
                try:
                    v = t.getcell(col, r)
                except RuntimeError as e:
                    assert "holds no array" in str(e), (col, r, e)
                    v = None
                if v is None:
                    digest.update(b"none")
                else:
                    a = np.asarray(v)
                    digest.update(repr((a.dtype.str, a.shape)).encode() + a.tobytes())
        return t.nrows(), digest.hexdigest()
    finally:
        t.close()


def grow_real(t):
    n = t.nrows()
    t.addrows(2)
    for col in REAL_COLUMNS:
        if col != "FLAG_CATEGORY":
            t.putcell(col, n + 1, t.getcell(col, 0))


def remove_real(t):
    n = t.nrows()
    t.removerows([3, 700, n - 1])


def add_column_real(t):
    desc = t.getcoldesc("DATA")
    desc["name"] = "MODEL_DATA"
    t.addcols(desc)
    t.putcell("MODEL_DATA", 5, t.getcell("DATA", 0))


def remove_columns_real(t):
    # DATA has a manager of its own; ANTENNA2 shares one with ANTENNA1, which
    # stays.
    t.removecols(["DATA", "ANTENNA2"])


def remove_and_write_real(t):
    remove_real(t)
    t.putcell("DATA", 1, t.getcell("DATA", 0))
    t.putcell("TIME", 2, 7.25)


def remove_and_grow_real(t):
    t.removerows(list(range(0, t.nrows(), 2)))
    grow_real(t)


def grow_and_add_column_real(t):
    grow_real(t)
    add_column_real(t)


REAL_EDITS = {"growth": grow_real, "row removal": remove_real,
              "column addition": add_column_real, "column removal": remove_columns_real,
              "row removal + cells": remove_and_write_real,
              "row removal + growth": remove_and_grow_real,
              "growth + column addition": grow_and_add_column_real}


def real_edit_states(tmp_path, edit):
    """The template copy of the real table, and its state before and after
    `edit` (made here, on a copy of it)."""
    template = real_template(tmp_path / "template")
    reference = str(tmp_path / "reference")
    shutil.copytree(template, reference)
    t = tables.table(reference, readonly=False)
    edit(t)
    t.close()
    former, new = real_state(template), real_state(reference)
    assert new != former
    return template, former, new


@pytest.mark.parametrize("edit", REAL_EDITS.values(), ids=REAL_EDITS.keys())
def test_killed_edits_of_a_real_table_leave_the_former_or_the_new_table(tmp_path, edit):
    template, former, new = real_edit_states(tmp_path, edit)

    def outcome(path):
        got = real_state(path)
        if got == former:
            return "former"
        assert got == new
        return "new"

    kill_flushes(tmp_path, lambda path: shutil.copytree(template, path), edit, outcome,
                 lambda t: t.putcell("TIME", 1, 1.5), REAL_ROUNDS, 97531)


@pytest.mark.parametrize("edit", REAL_EDITS.values(), ids=REAL_EDITS.keys())
def test_full_disk_while_editing_a_real_table_keeps_the_former_table(tmp_path, edit):
    template, former, new = real_edit_states(tmp_path, edit)
    biggest = max(file_sizes(template))
    limits = sorted({0, 512} | {int(x) for x in np.geomspace(1024, biggest * 2, 10)})
    failures = 0
    for i, limit in enumerate(limits):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def check_former(path=path, limit=limit):
            assert real_state(path) == former, limit

        if flush_with_file_size_limit(path, limit, edit, check_former):
            failures += 1
        assert real_state(path) == new, limit
        assert litter(path) == []
        shutil.rmtree(path)
    print(f"{failures} of {len(limits)} flushes failed")
    assert 0 < failures < len(limits)


# --- A rename writes table.dat alone ----------------------------------------------

def rename_state(path):
    t = tables.table(path)
    try:
        return t.colnames(), [np.asarray(t.getcol(c)).tobytes() for c in ("I", "ISM", "TCOL")]
    finally:
        t.close()


def test_full_disk_while_renaming_a_column_keeps_the_former_table(tmp_path):
    template = str(tmp_path / "template")
    make_table(template)
    former = rename_state(template)
    data = {n: open(os.path.join(template, n), "rb").read()
            for n in os.listdir(template) if n.startswith("table.f")}
    dat_size = os.path.getsize(os.path.join(template, "table.dat"))
    failures = 0
    for i, limit in enumerate([0, 512, dat_size // 2, dat_size * 4]):
        path = str(tmp_path / f"t{i}")
        shutil.copytree(template, path)

        def body(up, down, path=path, limit=limit):
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            try:
                tables.taql(f"ALTER TABLE {path} RENAME COLUMN S TO S2")
                os.write(up, b"renamed\n")
            except RuntimeError:
                os.write(up, b"failed\n")
            return 0

        pid, up, down = run_child(body)
        report = reap(pid, up, down)
        got = rename_state(path)
        if report[0] == "failed":
            failures += 1
            assert got == former, limit
        else:
            assert got[0] == [c if c != "S" else "S2" for c in former[0]], limit
            assert got[1] == former[1], limit
        assert {n: open(os.path.join(path, n), "rb").read()
                for n in os.listdir(path) if n.startswith("table.f")} == data
        assert litter(path) == []
        shutil.rmtree(path)
    assert 0 < failures < 4
