"""Table locking: lock, unlock, haslock, lockoptions and ismultiused in the
lock modes, against real second processes holding or waiting for the lock,
and the automatic mode giving its read lock up to a waiting writer."""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tessaryl

tables = tessaryl.tables


@pytest.fixture
def made(tmp_path):
    path = str(tmp_path / "t")
    t = tables.table(path, {"N": {"valueType": "int"}}, nrow=3)
    t.putcol("N", np.array([1, 2, 3], dtype=np.int32))
    t.close()
    return path


class Child:
    """A second Python process running `code` with `path` defined; it prints
    "ready" once set up, then waits for a line on stdin before going on."""

    def __init__(self, path, code):
        script = f"import sys, tessaryl\ntables = tessaryl.tables\npath = {path!r}\n"
        script += textwrap.dedent(code)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env)

    def line(self):
        out = self.proc.stdout.readline().strip()
        if not out:
            raise AssertionError(self.proc.stderr.read())
        return out

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def finish(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        assert self.proc.returncode == 0, err
        return out.strip()


@pytest.mark.parametrize("options, expected", [
    (None, ("default", 5, 0)),
    ({"interval": 2.5}, ("default", 3, 0)),
    ("user", ("user", 5, 0)),
    ({"option": "permanentwait", "maxwait": 7}, ("permanentwait", 5, 7)),
    ("autonoread", ("autonoread", 5, 0)),
    ("nolock", ("nolock", 5, 0)),
])
@pytest.mark.parametrize("readonly", [True, False])
def test_lockoptions_report_the_options_as_opened(made, options, expected, readonly):
    t = tables.table(made, readonly=readonly, lockoptions=options)
    assert t.lockoptions() == dict(zip(("option", "interval", "maxwait"), expected))
    assert list(t.lockoptions()) == ["option", "interval", "maxwait"]
    t.close()


@pytest.mark.parametrize("mode, at_open", [
    ("auto", (True, False)),  # (read lock held, write lock held)
    ("user", (False, False)),
    ("autonoread", (False, False)),
    ("permanent", (True, False)),  # read-only: the permanent lock is a read lock
])
def test_read_handle_lock_cycle(made, mode, at_open):
    t = tables.table(made, readonly=True, lockoptions=mode)
    assert (t.haslock(False), t.haslock(True)) == at_open
    t.lock(write=False)
    assert t.haslock(False)
    assert t.nrows() == 3
    t.lock()
    assert t.haslock(True) and t.haslock(False)
    t.close()


def test_read_lock_after_unlock_and_close(made):
    t = tables.table(made, readonly=True)
    t.unlock()
    assert not t.haslock(False)
    t.lock(write=False)
    assert t.haslock(False) and not t.haslock(True)
    t.close()
    assert (t.haslock(False), t.haslock(True)) == (False, False)


def test_nolock_makes_every_lock_call_a_no_op(made):
    holder = tables.table(made)
    holder.lock()  # a write lock elsewhere does not matter to nolock
    t = tables.table(made, readonly=True, lockoptions="nolock")
    t.lock()
    t.lock(write=False, nattempts=1)
    assert not t.haslock() and not t.haslock(False)
    assert not t.ismultiused()
    t.unlock()
    assert t.getcol("N").tolist() == [1, 2, 3]
    holder.unlock()


def test_writable_handle_holds_the_write_lock_between_lock_and_unlock(made):
    t = tables.table(made)
    assert not t.haslock() and not t.haslock(False)
    t.lock()
    assert t.haslock() and t.haslock(False)
    t.putcell("N", 0, 10)
    t.unlock()
    assert not t.haslock()
    assert tables.table(made, readonly=True).getcol("N").tolist() == [10, 2, 3]
    t.unlock()  # nothing held: nothing happens


def test_permanent_mode_holds_the_write_lock_from_the_open(made):
    t = tables.table(made, lockoptions="permanent")
    assert t.haslock()
    t.unlock()
    assert not t.haslock()


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}),
    ((None,), {}),
    ((), {"nattempts": -1}),
    ((), {"nattempts": 1.5}),
    ((), {"nattempts": 1 << 32}),
])
def test_lock_argument_types(made, args, kwargs):
    t = tables.table(made, readonly=True)
    with pytest.raises(TypeError):
        t.lock(*args, **kwargs)
    with pytest.raises(TypeError):
        t.haslock(1)
    t.lock(np.bool_(False))
    assert t.haslock(np.bool_(False))


def test_waiting_for_a_held_write_lock_gives_up_and_names_the_table(made):
    t = tables.table(made)
    t.lock()
    child = Child(made, """
        import time
        t = tables.table(path)
        start = time.monotonic()
        try:
            t.lock(nattempts=3)
        except RuntimeError as e:
            print(f"{time.monotonic() - start:.2f} {e}")
    """)
    seconds, message = child.finish().split(" ", 1)
    assert message == f"Error (gave up acquiring the lock) when acquiring write-lock on {made}"
    assert 1.5 <= float(seconds) < 30
    # A read-only handle reports the same, and a read lock too is refused.
    child = Child(made, """
        t = tables.table(path, readonly=True, lockoptions="autonoread")
        for write in (True, False):
            try:
                t.lock(write=write, nattempts=1)
            except RuntimeError as e:
                print(e)
    """)
    assert child.finish().splitlines() == [
        f"Error (gave up acquiring the lock) when acquiring {kind}-lock on {made}"
        for kind in ("write", "read")]
    t.unlock()


def test_ismultiused_sees_other_processes(made):
    t = tables.table(made, readonly=True)
    assert not t.ismultiused()
    assert not t.ismultiused()  # the probe leaves this process marked as a user
    child = Child(made, """
        t = tables.table(path, readonly=True)
        print("ready", flush=True)
        sys.stdin.readline()
        print(t.ismultiused())
    """)
    assert child.line() == "ready"
    assert t.ismultiused()
    assert tables.table(made).ismultiused()
    child.go()
    assert child.finish() == "True"
    assert not t.ismultiused()


def test_auto_mode_yields_to_a_waiting_writer(made):
    reader = tables.table(made, readonly=True)
    assert reader.haslock(False)
    writer = Child(made, """
        import numpy as np, time
        t = tables.table(path)
        t.putcol("N", np.array([7, 8, 9], dtype=np.int32))
        t.addrows(1)
        print("ready", flush=True)
        start = time.monotonic()
        t.flush()
        print(f"{time.monotonic() - start:.2f}", flush=True)
    """)
    assert writer.line() == "ready"
    deadline = time.monotonic() + 30
    while writer.proc.poll() is None and time.monotonic() < deadline:
        reader.nrows()
        time.sleep(0.005)
    # The writer got its lock while the reader went on reading: the reader
    # yielded rather than holding its read lock until the writer gave up.
    assert writer.proc.poll() is not None
    writer.finish()
    # The read after the yield takes the read lock again and sees the write.
    assert reader.getcol("N").tolist() == [7, 8, 9, 0]
    assert reader.nrows() == 4
    assert reader.haslock(False)


def test_interval_zero_inspects_at_every_read(made):
    reader = tables.table(made, readonly=True, lockoptions={"option": "auto", "interval": 0})
    writer = Child(made, """
        t = tables.table(path)
        t.putcell("N", 2, 30)
        print("ready", flush=True)
        t.flush()
    """)
    assert writer.line() == "ready"
    deadline = time.monotonic() + 30
    while writer.proc.poll() is None and time.monotonic() < deadline:
        reader.getcell("N", 0)
        time.sleep(0.005)
    writer.finish()
    assert reader.getcell("N", 2) == 30


def test_lock_adopts_rows_another_process_appended(made):
    t = tables.table(made)
    Child(made, """
        t = tables.table(path)
        t.addrows(2)
        t.putcol("N", [4, 5], startrow=3)
        t.close()
    """).finish()
    t.lock()
    assert t.nrows() == 5
    assert t.getcol("N").tolist() == [1, 2, 3, 4, 5]
    t.unlock()


def test_unlock_reopens_what_the_handle_reads(made):
    t = tables.table(made)
    t.lock()
    t.removerows([0])
    t.unlock()
    assert t.getcol("N").tolist() == [2, 3]
    t.addrows(1)
    t.putcell("N", 2, 4)
    t.lock()
    t.unlock()
    assert t.getcol("N").tolist() == [2, 3, 4]
    assert tables.table(made, readonly=True).getcol("N").tolist() == [2, 3, 4]


def test_reads_without_table_lock_file(made):
    os.remove(os.path.join(made, "table.lock"))
    t = tables.table(made, readonly=True, lockoptions={"option": "auto", "interval": 0})
    for _ in range(30):
        assert t.nrows() == 3
    assert t.getcol("N").tolist() == [1, 2, 3]
    assert not t.ismultiused()


@pytest.mark.parametrize("holder", ["permanent", "lock"])
def test_flush_of_another_handle_keeps_the_lock_a_handle_holds(made, holder):
    # One handle of the process holds the write lock (permanently, or through
    # lock()); a second handle's flush must not give the process's lock away.
    if holder == "permanent":
        keeper = tables.table(made, lockoptions="permanent")
    else:
        keeper = tables.table(made)
        keeper.lock()
    other = tables.table(made)
    other.putcell("N", 1, 20)
    other.flush()
    assert keeper.haslock()
    child = Child(made, """
        t = tables.table(path)
        try:
            t.lock(nattempts=1)
            print("taken")
        except RuntimeError:
            print("refused")
    """)
    assert child.finish() == "refused"
    keeper.unlock()
    assert tables.table(made, readonly=True).getcol("N").tolist() == [1, 20, 3]
