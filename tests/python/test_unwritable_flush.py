"""A flush that fails for a reason a retry meets again (here: another process
removed rows of the table since this process read it) leaves a handle that
closes: closing discards the unwritten changes once, with an error saying so,
the table on disk stays as the other process left it, and a new writable
handle of the process starts from the disk."""
import gc
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables

DESC = {"A": {"valueType": "int", "dataManagerType": "StandardStMan"}}


def run_python(code):
    subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)


@pytest.fixture
def refused(tmp_path):
    # A handle holding an edit that no flush can write: the table lost rows
    # to another process after the handle read it.
    path = str(tmp_path / "t.tab")
    t = tables.table(path, DESC, nrow=10)
    t.putcol("A", np.arange(10, dtype=np.int32))
    t.close()
    t = tables.table(path, readonly=False)
    t.putcell("A", 0, 100)
    run_python(f"import tessaryl\nt = tessaryl.tables.table({path!r}, readonly=False)\n"
               "t.removerows([5, 6, 7, 8, 9])\nt.close()")
    for _ in range(2):  # every flush fails alike; the edit is kept meanwhile
        with pytest.raises(RuntimeError, match="changed by another process"):
            t.flush()
        assert t.getcell("A", 0) == 100
    return path, t


def on_disk(path):
    return tables.table(path, readonly=True).getcol("A").tolist()


def close(t):
    t.close()


def leave_with_block(t):
    with t:
        pass


@pytest.mark.parametrize("finish", [close, leave_with_block])
def test_closing_discards_changes_no_flush_can_write(refused, finish):
    path, t = refused
    with pytest.raises(RuntimeError, match="changed by another process.*discarded"):
        finish(t)
    # Closed: closing again succeeds, and the handle reads the table on disk.
    t.close()
    finish(t)
    assert t.getcol("A").tolist() == [0, 1, 2, 3, 4]
    assert on_disk(path) == [0, 1, 2, 3, 4]
    # The handle writes again from what is on disk.
    t.putcell("A", 1, 11)
    t.close()
    assert on_disk(path) == [0, 11, 2, 3, 4]


@pytest.mark.parametrize("drop", [False, True])
def test_a_new_handle_does_not_take_changes_no_flush_can_write(refused, drop):
    path, t = refused
    if drop:
        del t
        gc.collect()
    fresh = tables.table(path, readonly=False)
    assert fresh.nrows() == 5 and fresh.getcol("A").tolist() == [0, 1, 2, 3, 4]
    fresh.putcell("A", 2, 22)
    fresh.close()
    assert on_disk(path) == [0, 1, 22, 3, 4]
    if not drop:
        # The old handle shares the backing, which now holds the disk's table.
        t.close()
        assert t.getcol("A").tolist() == [0, 1, 22, 3, 4]


def test_a_failure_a_retry_can_overcome_keeps_the_changes(tmp_path):
    # A full disk (the file size limit of a child process) fails the flush
    # and close; the changes stay for the retry, which writes them.
    path = str(tmp_path / "t.tab")
    t = tables.table(path, DESC, nrow=4)
    t.close()
    code = f"""
import resource, signal, numpy as np, tessaryl
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
t = tessaryl.tables.table({path!r}, readonly=False)
t.addrows(200000)
t.putcol("A", np.arange(200004, dtype=np.int32))
resource.setrlimit(resource.RLIMIT_FSIZE, (100000, hard))
for f in (t.flush, t.close):
    try:
        f()
        raise SystemExit("flush succeeded")
    except RuntimeError as e:
        assert "discarded" not in str(e), e
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
t.close()
assert tessaryl.tables.table({path!r}, readonly=True).getcell("A", 200003) == 200003
"""
    subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
