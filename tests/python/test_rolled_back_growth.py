"""Readers of a process whose flush grew a table in place and then rolled
the growth back (a full disk, RLIMIT_FSIZE): a table opened while the data
files were longer maps them at that length, and the rollback cuts them back.
Reading it must give the former rows or a clean error, never a fault
(SIGBUS) that kills the interpreter."""

import os
import resource
import signal
import threading

import numpy as np

from tessaryl import tables

DESC = {
    "I": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "A": {"valueType": "double", "shape": [64], "ndim": 1, "option": 4,
          "dataManagerType": "StandardStMan"},
    "T": {"valueType": "float", "shape": [4, 8], "ndim": 2, "option": 5,
          "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "TC"},
}
NROW = 200


def values(nrow, start=0):
    rows = np.arange(start, start + nrow)
    return {
        "I": rows.astype(np.int32),
        "A": (rows[:, None] + np.arange(64) * 1e-3).astype(np.float64),
        "T": (rows[:, None, None] + np.zeros((4, 8))).astype(np.float32),
    }


def test_tables_opened_during_a_growth_that_rolls_back_read_the_former_rows(tmp_path):
    path = str(tmp_path / "t")
    t = tables.table(path, DESC, nrow=NROW)
    for name, v in values(NROW).items():
        t.putcol(name, v)
    t.flush()
    t.close()
    biggest = max(os.path.getsize(os.path.join(path, n)) for n in os.listdir(path))

    up_r, up_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            former = values(NROW)
            stop = threading.Event()
            seen = {"reads": 0, "errors": 0, "wrong": 0}

            def reader():
                while not stop.is_set():
                    try:
                        r = tables.table(path, readonly=True, lockoptions="nolock")
                        # The former rows read as they were. (Which rows a
                        # table opened in the middle of a flush holds is not
                        # asked here: only that reading it never faults.)
                        for name in DESC:
                            got = r.getcol(name)
                            if len(got) < NROW or not np.array_equal(got[:NROW], former[name]):
                                seen["wrong"] += 1
                        seen["reads"] += 1
                        r.close()
                    except RuntimeError:
                        seen["errors"] += 1

            w = tables.table(path, readonly=False)
            w.addrows(4 * NROW)
            for name, v in values(4 * NROW, NROW).items():
                w.putcol(name, v, startrow=NROW)
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            limits = np.geomspace(4096, 2 * biggest, 24).astype(int)
            # Readers open (and so flush the writer's edits) under the limits
            # too: the first one fails every flush.
            resource.setrlimit(resource.RLIMIT_FSIZE, (int(limits[0]), hard))
            threads = [threading.Thread(target=reader) for _ in range(3)]
            for th in threads:
                th.start()
            failed = 0
            for limit in limits:
                resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), hard))
                try:
                    w.flush()
                    break
                except RuntimeError:
                    failed += 1
            resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
            stop.set()
            for th in threads:
                th.join()
            os.write(up_w, f"{failed} {seen['reads']} {seen['errors']} {seen['wrong']}\n".encode())
            code = 0
        finally:
            os._exit(code)
    os.close(up_w)
    report = b""
    while True:
        b = os.read(up_r, 4096)
        if not b:
            break
        report += b
    os.close(up_r)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, report)
    failed, _reads, _errors, wrong = map(int, report.split())
    assert failed >= 1
    assert wrong == 0, report
