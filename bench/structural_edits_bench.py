"""Structural edits of a MeasurementSet at scale: row removals, column
additions and removals, against a chunked NumPy rewrite of the table and
ndarray.tofile of the bytes an added column holds.

Usage: PYTHONPATH=<build dir> python3 bench/structural_edits_bench.py
           [--sizes GB ...] [--cases NAME ...] [--scratch DIR] [--timeout S]
           [--drop-caches]

For each size (GB of table data, default 0.5 and 2), one MeasurementSet is
made with default_ms: 27 antennas with their autocorrelations (7% of the
rows), DATA (complex64 [64, 4]) and FLAG (bool [64, 4]), WEIGHT and SIGMA
(float32 [4]) each in a TiledShapeStMan of its own, the scalar columns in
the default managers, every one of them filled. Each case below runs in a
child process of its own, on a fresh copy of that table (cp --reflink=auto):
  - removerows of the middle row, flush;
  - removerows of every other row, flush;
  - TaQL DELETE FROM $1 WHERE ANTENNA1 == ANTENNA2, flush;
  - addcols of a complex [64, 4] column in a new TiledShapeStMan, flush;
  - removecols WEIGHT, flush;
  - addImagingColumns (opens the table itself; that open is in its time);
  - combined edits, one flush each: TaQL ALTER TABLE RENAME COLUMN DATA;
    removerows of the middle row, then putcell of one DATA cell; addrows
    of 1000 rows, then addcols of a complex [64, 4] column in a new
    TiledShapeStMan; removerows of every other row, then addrows of 1000
    rows; addcols of a complex [64, 4] column without a data manager of
    its own (it joins the StandardStMan of the scalar columns); removerows
    of the middle row, then putcol of every DATA row in 8192-row chunks
    (past the write buffer's budget, so they spill);
  - on a second table whose DATA and FLAG have no fixed shape: removerows
    of the middle row, then putcell of a [32, 4] DATA and FLAG cell (the
    new shape gets a hypercube of its own in the compacted files); the
    combined edits removerows of the middle row + putcell of a [64, 4]
    DATA cell, and removerows of every other row + addrows(1000); SIGMA
    retyped (removed and added again as double [4], which writes every
    manager anew through the general rewrite), alone and after removerows
    of every other row + putcell of a [64, 4] DATA cell (there DATA and FLAG
    are given to the StandardStMan, as indirect arrays); the same four on
    another table whose DATA and FLAG have no fixed shape but stay in their
    TiledShapeStMan (an empty shape), as in MeasurementSets of other
    writers;
  - on a third table whose DATA (no data manager of its own) and a string
    column LABEL join the StandardStMan of the scalar columns: putcell of
    one LABEL cell 8x longer than its place, flush (that manager is written
    anew); the same after addrows of 1000 rows;
  - the chunked rewrite: the table read in 50k-row chunks with getcolnp and
    written, without the middle row, into a new table of the same
    description (addrows + putcol + flush per chunk);
  - tofile + fsync of the bytes one added column holds, and of the bytes of
    the three imaging columns.
Time is wall time of the operation alone; bytes written are the child's
write_bytes (/proc/<pid>/io: written, or dirtied through a mapping, for the
storage), the open included. Memory is the peak of RssAnon,
sampled by the parent from /proc/<pid>/status every 5 ms, minus the child's
RssAnon just before the timed part (the table open, or the array made).
For every case the data files of each data manager are compared before and
after (inode, mtime, size and a hash of sampled blocks); managers the edit
does not concern should keep theirs. That is reported, not asserted.

Page cache: the copies are written just before their edit and synced, so the
table's pages are in the cache for every case alike (warm). --drop-caches
drops the caches before each timed part instead, where that is permitted;
it slows every other process on the machine, so it is not the default.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from bench_common import SAMPLE_SECONDS, Sampler, report_open

NCHAN, NCORR = 64, 4
NANT = 27               # autocorrelations: 2 / (NANT + 1) of the rows, 7%
CHUNK = 50_000          # rows per chunk when filling and in the chunked rewrite
HASH_BLOCK = 1 << 16
HASH_BLOCKS = 16
MEMORY_LIMIT = 0.75     # of MemTotal: a child above it is killed

TILED = {
    "DATA": ("complex", [NCHAN, NCORR], "TiledData"),
    "FLAG": ("boolean", [NCHAN, NCORR], "TiledFlag"),
    "WEIGHT": ("float", [NCORR], "TiledWeight"),
    "SIGMA": ("float", [NCORR], "TiledSigma"),
}
DTYPES = {"boolean": np.bool_, "uchar": np.uint8, "short": np.int16, "ushort": np.uint16,
          "int": np.int32, "uint": np.uint32, "int64": np.int64, "float": np.float32,
          "double": np.float64, "complex": np.complex64, "dcomplex": np.complex128}
# Stored bytes of one row: the tiled columns (FLAG one bit a flag) and the
# scalar columns of a MeasurementSet's main table (UVW, 4 doubles, 11 ints,
# FLAG_ROW).
ROW_BYTES = NCHAN * NCORR * 8 + NCHAN * NCORR // 8 + 2 * NCORR * 4 + 3 * 8 + 4 * 8 + 11 * 4 + 1

# name: (what the table view calls it, the case its time is set against)
CASES = {
    "remove1": ("removerows(middle row) + flush", "rewrite"),
    "remove_half": ("removerows(every other row) + flush", "rewrite"),
    "taql_delete": ("TaQL DELETE autocorrelations", "rewrite"),
    "addcols": ("addcols complex [64,4] + flush", "tofile1"),
    "removecols": ("removecols(WEIGHT) + flush", "rewrite"),
    "imaging": ("addImagingColumns", "tofile3"),
    "rename": ("TaQL RENAME COLUMN DATA", "rewrite"),
    "remove1_putcell": ("removerows(middle row) + putcell + flush", "rewrite"),
    "addrows_addcols": ("addrows(1000) + addcols complex [64,4] + flush", "rewrite"),
    "remove_half_addrows": ("removerows(every other row) + addrows(1000) + flush", "rewrite"),
    "addcols_ssm": ("addcols complex [64,4] into the shared StandardStMan + flush", "tofile1"),
    "remove1_putcol": ("removerows(middle row) + putcol of every DATA row in 8192-row chunks "
                       "+ flush", "rewrite"),
    "remove1_reshape": ("DATA, FLAG of no fixed shape: removerows(middle row) + putcell of a "
                        "[32,4] DATA and FLAG cell + flush", "rewrite"),
    "varied_remove1_putcell": ("DATA, FLAG of no fixed shape: removerows(middle row) + putcell "
                               "+ flush", "rewrite"),
    "varied_remove_half_addrows": ("DATA, FLAG of no fixed shape: removerows(every other row) + "
                                   "addrows(1000) + flush", "rewrite"),
    "varied_retype": ("DATA, FLAG of no fixed shape: SIGMA retyped (removecols + addcols "
                      "double [4]) + flush", "rewrite"),
    "varied_retype_remove_put": ("DATA, FLAG of no fixed shape: removerows(every other row) + "
                                 "putcell + SIGMA retyped + flush", "rewrite"),
    "tiled_varied_remove1_putcell": ("DATA, FLAG tiled, of no fixed shape: removerows(middle "
                                     "row) + putcell + flush", "rewrite"),
    "tiled_varied_remove_half_addrows": ("DATA, FLAG tiled, of no fixed shape: removerows(every "
                                         "other row) + addrows(1000) + flush", "rewrite"),
    "tiled_varied_retype": ("DATA, FLAG tiled, of no fixed shape: SIGMA retyped (removecols + "
                            "addcols double [4]) + flush", "rewrite"),
    "tiled_varied_retype_remove_put": ("DATA, FLAG tiled, of no fixed shape: removerows(every "
                                       "other row) + putcell + SIGMA retyped + flush", "rewrite"),
    "ssm_string": ("DATA and a string LABEL in the main StandardStMan: putcell of one LABEL "
                   "cell 8x longer + flush", "rewrite"),
    "ssm_string_addrows": ("the same with addrows(1000) before the putcell + flush", "rewrite"),
    "rewrite": ("chunked NumPy rewrite (1 row less)", None),
    "tofile1": ("tofile + fsync, one added column", None),
    "tofile3": ("tofile + fsync, the imaging columns", None),
}
# The managers (by the columns they hold) each edit is meant to change;
# None: every manager loses rows.
TOUCHES = {"remove1": None, "remove_half": None, "taql_delete": None,
           "addcols": set(), "removecols": {"WEIGHT"}, "imaging": set(), "rename": set(),
           "remove1_putcell": None, "addrows_addcols": None, "remove_half_addrows": None,
           "addcols_ssm": {"ANTENNA1", "ANTENNA2", "UVW", "TIME", "SCAN_NUMBER"},
           "remove1_putcol": None, "remove1_reshape": None, "varied_remove1_putcell": None,
           "varied_remove_half_addrows": None, "varied_retype": None,
           "varied_retype_remove_put": None,
           "ssm_string": {"ANTENNA1", "ANTENNA2", "UVW", "TIME", "SCAN_NUMBER"},
           "ssm_string_addrows": None}
TOUCHES.update({"tiled_" + case: None for case in list(TOUCHES) if case.startswith("varied_")})
# Cases run on a second table whose DATA and FLAG have no fixed shape (every
# cell [64, 4] all the same): a cell of another shape makes their managers
# hold cells of two shapes.
VARIED_CASES = {"remove1_reshape", "varied_remove1_putcell", "varied_remove_half_addrows",
                "varied_retype", "varied_retype_remove_put"}
# Cases run on a table whose DATA and FLAG have no fixed shape but an empty
# one, which keeps them in their TiledShapeStMan.
VARIED_TILED_CASES = {"tiled_" + case for case in VARIED_CASES if case.startswith("varied_")}
# Cases run on a third table whose DATA (no dminfo) and a string column LABEL
# join the main table's StandardStMan.
SSM_CASES = {"ssm_string", "ssm_string_addrows"}


# ---------------------------------------------------------------- children

def baseline(layout):
    """Lines to the parent: the data managers' layout and RssAnon now; waits
    for the parent's go (it samples the files and starts its sampler)."""
    from getcol_bench import touch_free_memory

    touch_free_memory()
    report_open(dminfo=layout)


def layout_of(t):
    """{manager NAME: [SEQNR, sorted columns]}."""
    return {m["NAME"]: [m["SEQNR"], sorted(m["COLUMNS"])] for m in t.getdminfo().values()}


def baselines(nrow):
    """ANTENNA1, ANTENNA2 of rows 0 .. nrow - 1: every baseline with the
    autocorrelations, one time step after another."""
    a1, a2 = np.triu_indices(NANT)
    rows = np.arange(nrow)
    return a1[rows % len(a1)].astype(np.int32), a2[rows % len(a2)].astype(np.int32)


def chunk_values(start, n):
    """The values of rows start .. start + n - 1 of every filled column."""
    rows = np.arange(start, start + n)
    nbl = NANT * (NANT + 1) // 2
    step = rows // nbl
    a1, a2 = baselines(start + n)
    data = np.empty((n, NCHAN, NCORR), np.complex64)
    data.real = (rows % 997 + 1)[:, None, None]
    data.imag = np.arange(NCHAN * NCORR, dtype=np.float32).reshape(NCHAN, NCORR)
    weight = np.empty((n, NCORR), np.float32)
    weight[:] = (rows % 5 + 1)[:, None]
    uvw = np.empty((n, 3))
    uvw[:] = (rows % 1000)[:, None] * np.array([1.0, -2.0, 0.5])
    return {
        "DATA": data,
        "FLAG": (np.arange(n * NCHAN * NCORR) % 13 == 0).reshape(n, NCHAN, NCORR),
        "WEIGHT": weight,
        "SIGMA": 1 / np.sqrt(weight),
        "UVW": uvw,
        "ANTENNA1": a1[start:],
        "ANTENNA2": a2[start:],
        "TIME": 4.8e9 + 10.0 * step,
        "TIME_CENTROID": 4.8e9 + 10.0 * step,
        "INTERVAL": np.full(n, 10.0),
        "EXPOSURE": np.full(n, 10.0),
        "SCAN_NUMBER": (step // 30 + 1).astype(np.int32),
    }


def make(path, nrow, varied=False, ssm=False):
    """`varied`: DATA and FLAG without a fixed shape, given no shape (False:
    a fixed one; "tiled": an empty one)."""
    from tessaryl import tables

    desc, dminfo = {}, {}
    for i, (name, (vtype, shape, group)) in enumerate(TILED.items()):
        desc[name] = {"valueType": vtype, "ndim": len(shape), "shape": shape, "option": 5}
        if varied and name in ("DATA", "FLAG"):
            desc[name] = {"valueType": vtype, "ndim": len(shape)}
            if varied == "tiled":
                desc[name]["shape"] = []
        if ssm and name == "DATA":
            continue
        dminfo[f"*{i + 1}"] = {"TYPE": "TiledShapeStMan", "NAME": group, "COLUMNS": [name]}
    if ssm:
        desc["LABEL"] = {"valueType": "string"}
    t = tables.default_ms(path, desc, dminfo)
    t.addrows(nrow)
    for start in range(0, nrow, CHUNK):
        n = min(CHUNK, nrow - start)
        for name, value in chunk_values(start, n).items():
            t.putcol(name, value, startrow=start, nrow=n)
        if ssm:
            t.putcol("LABEL", [f"scan-{r % 97}" for r in range(start, start + n)], start, n)
    t.flush()
    t.close()


def readable_columns(t):
    """{column: (dtype, cell shape)} of the columns whose cells hold values."""
    out = {}
    for name in t.colnames():
        try:
            cell = t.getcell(name, 0)
        except Exception:   # undefined cells (FLAG_CATEGORY): nothing to copy
            continue
        vtype = t.getcoldesc(name)["valueType"]
        out[name] = (DTYPES[vtype], np.shape(cell))
    return out


def rewrite(t, dest, skip):
    """Copies t into a new table at dest, 50k rows at a time, without row
    `skip`."""
    from tessaryl import tables

    cols = readable_columns(t)
    out = tables.table(dest, {c: t.getcoldesc(c) for c in t.colnames()}, nrow=0)
    bufs = {c: np.empty((CHUNK,) + shape, dtype) for c, (dtype, shape) in cols.items()}
    nrow, written = t.nrows(), 0
    for start in range(0, nrow, CHUNK):
        n = min(CHUNK, nrow - start)
        pieces = [(0, n)]
        if start <= skip < start + n:
            pieces = [(0, skip - start), (skip - start + 1, n)]
        k = sum(b - a for a, b in pieces)
        out.addrows(k)
        for c, buf in bufs.items():
            t.getcolnp(c, buf[:n], startrow=start, nrow=n)
            at = written
            for a, b in pieces:
                if b > a:
                    out.putcol(c, buf[a:b], startrow=at, nrow=b - a)
                    at += b - a
        written += k
        out.flush()
    return out


def tofile(path, nbytes_cols):
    """Arrays of the given (shape, dtype), each written to a file of its own
    with tofile and fsync; the timed part begins after they are made."""
    arrays = []
    for shape, dtype in nbytes_cols:
        a = np.empty(shape, dtype)
        a.reshape(-1).view(np.uint8)[:] = 1   # every page touched before the clock
        arrays.append(a)
    baseline({})
    start = time.perf_counter()
    for i, a in enumerate(arrays):
        with open(f"{path}.{i}", "wb") as f:
            a.tofile(f)
            f.flush()
            os.fsync(f.fileno())
    return time.perf_counter() - start, {"bytes": sum(a.nbytes for a in arrays)}


def child(case, path, work, nrow):
    from tessaryl import tables

    if case == "tofile1":
        return tofile(os.path.join(work, "raw"), [((nrow, NCHAN, NCORR), np.complex64)])
    if case == "tofile3":
        return tofile(os.path.join(work, "raw"), [((nrow, NCHAN, NCORR), np.complex64)] * 2
                      + [((nrow, NCHAN), np.float32)])
    if case == "imaging":
        t = tables.table(path, readonly=True)
        before = layout_of(t)
        t.close()
        baseline(before)
        start = time.perf_counter()
        tables.addImagingColumns(path, ack=False)
        seconds = time.perf_counter() - start
        t = tables.table(path, readonly=True)
        return seconds, {"nrow": t.nrows(), "colnames": t.colnames(), "dminfo": layout_of(t)}

    t = tables.table(path, readonly=case == "rewrite")
    case = case.removeprefix("tiled_")
    before = layout_of(t)
    baseline(before)
    start = time.perf_counter()
    if case == "remove1":
        t.removerows([nrow // 2])
        t.flush()
    elif case == "remove_half":
        t.removerows(np.arange(0, nrow, 2))
        t.flush()
    elif case == "taql_delete":
        tables.taql("DELETE FROM $1 WHERE ANTENNA1 == ANTENNA2", [t])
        t.flush()
    elif case == "addcols":
        t.addcols(tables.makearrcoldesc("MODEL_DATA", 0j, shape=[NCHAN, NCORR],
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="ModelData", valuetype="complex"))
        t.flush()
    elif case == "removecols":
        t.removecols(["WEIGHT"])
        t.flush()
    elif case == "rename":
        tables.taql("ALTER TABLE $1 RENAME COLUMN DATA TO DATA_RENAMED", [t])
        t.flush()
    elif case == "remove1_putcell":
        t.removerows([nrow // 2])
        t.putcell("DATA", 7, np.full((NCHAN, NCORR), 3 + 4j, np.complex64))
        t.flush()
    elif case == "addrows_addcols":
        t.addrows(1000)
        t.addcols(tables.makearrcoldesc("MODEL_DATA", 0j, shape=[NCHAN, NCORR],
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="ModelData", valuetype="complex"))
        t.flush()
    elif case == "remove_half_addrows":
        t.removerows(np.arange(0, nrow, 2))
        t.addrows(1000)
        t.flush()
    elif case == "addcols_ssm":
        t.addcols(tables.makearrcoldesc("MODEL_DATA", 0j, shape=[NCHAN, NCORR],
                                        valuetype="complex"))
        t.flush()
    elif case == "remove1_putcol":
        t.removerows([nrow // 2])
        for first in range(0, nrow - 1, 8192):
            n = min(8192, nrow - 1 - first)
            t.putcol("DATA", np.full((n, NCHAN, NCORR), 1 + 2j, np.complex64), first, n)
        t.flush()
    elif case == "remove1_reshape":
        t.removerows([nrow // 2])
        t.putcell("DATA", 7, np.full((32, NCORR), 3 + 4j, np.complex64))
        t.putcell("FLAG", 7, np.ones((32, NCORR), np.bool_))
        t.flush()
    elif case == "varied_remove1_putcell":
        t.removerows([nrow // 2])
        t.putcell("DATA", 7, np.full((NCHAN, NCORR), 3 + 4j, np.complex64))
        t.flush()
    elif case == "varied_remove_half_addrows":
        t.removerows(np.arange(0, nrow, 2))
        t.addrows(1000)
        t.flush()
    elif case in ("varied_retype", "varied_retype_remove_put"):
        if case == "varied_retype_remove_put":
            t.removerows(np.arange(0, nrow, 2))
            t.putcell("DATA", 3, np.ones((NCHAN, NCORR), np.complex64))
        t.removecols(["SIGMA"])
        t.addcols(tables.makearrcoldesc("SIGMA", 0.0, shape=[NCORR], valuetype="double",
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="TiledSigma"))
        t.flush()
    elif case == "ssm_string":
        t.putcell("LABEL", 7, "scan-7 " * 8)
        t.flush()
    elif case == "ssm_string_addrows":
        t.addrows(1000)
        t.putcell("LABEL", 7, "scan-7 " * 8)
        t.flush()
    elif case == "rewrite":
        t = rewrite(t, os.path.join(work, "rewritten"), nrow // 2)
    else:
        raise ValueError(case)
    seconds = time.perf_counter() - start
    return seconds, {"nrow": t.nrows(), "colnames": t.colnames(), "dminfo": layout_of(t)}


def written_bytes():
    """Bytes this process has had written to storage (write_bytes of
    /proc/self/io: what it wrote or dirtied through a mapping), or None."""
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def child_main(case, path, work, nrow):
    before = written_bytes()
    seconds, info = child(case, path, work, int(nrow))
    after = written_bytes()
    written = after - before if before is not None and after is not None else None
    print("DONE " + json.dumps(dict(info, seconds=seconds, written=written)), flush=True)


# ------------------------------------------------------------------ parent

def file_state(path):
    """(inode, mtime_ns, size, hash of sampled blocks) of a file."""
    st = os.stat(path)
    h = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as f:
        if st.st_size <= HASH_BLOCK * HASH_BLOCKS:
            h.update(f.read())
        else:
            step = (st.st_size - HASH_BLOCK) // (HASH_BLOCKS - 1)
            for i in range(HASH_BLOCKS):
                f.seek(i * step)
                h.update(f.read(HASH_BLOCK))
    return st.st_ino, st.st_mtime_ns, st.st_size, h.hexdigest()


def manager_files(table, layout):
    """{manager NAME: {file name with the manager's number taken out: state}}."""
    by_seq = {seq: name for name, (seq, _) in layout.items()}
    out = {name: {} for name in layout}
    for entry in sorted(os.listdir(table)):
        m = re.fullmatch(r"table\.f(\d+)(.*)", entry)
        if m and int(m.group(1)) in by_seq:
            out[by_seq[int(m.group(1))]]["f#" + m.group(2)] = file_state(
                os.path.join(table, entry))
    return out


def compare_files(before, after):
    """What changed in one manager's files: [] when nothing did."""
    changes = []
    for f in sorted(set(before) | set(after)):
        if f not in after:
            changes.append(f"{f} gone")
        elif f not in before:
            changes.append(f"{f} new")
        else:
            what = [k for k, a, b in zip(("inode", "mtime", "size", "bytes"),
                                         before[f], after[f]) if a != b]
            if what:
                changes.append(f"{f}: {'+'.join(what)}")
    return changes


def file_report(case, layout_before, files_before, table, layout_after):
    """(summary cell, detail lines) of the managers' files around one edit."""
    files_after = manager_files(table, layout_after)
    touched = TOUCHES.get(case)
    lines, kept, untouched = [], 0, 0
    for name, (_, cols) in layout_before.items():
        concerned = touched is None or bool(touched & set(cols))
        if name not in layout_after:
            lines.append(f"  {'edited' if concerned else 'untouched':<9} {name} {cols}: "
                         "manager gone")
            untouched += not concerned
            continue
        if layout_after[name][1] != cols:
            lines.append(f"  {name}: columns {cols} -> {layout_after[name][1]}")
        changes = compare_files(files_before[name], files_after[name])
        renumbered = layout_after[name][0] != layout_before[name][0]
        state = ", ".join(changes) if changes else "kept"
        if renumbered:
            state += f" (renumbered f{layout_before[name][0]} -> f{layout_after[name][0]})"
        tag = "edited" if concerned else "untouched"
        lines.append(f"  {tag:<9} {name} {cols}: {state}")
        if not concerned:
            untouched += 1
            kept += not changes
    for name, (seq, cols) in layout_after.items():
        if name not in layout_before:
            lines.append(f"  new       {name} {cols} (f{seq})")
    summary = f"{kept}/{untouched} kept" if untouched else "n/a (all lose rows)"
    if touched is None:
        rewritten = sum(1 for line in lines if "inode" in line)
        summary += f"; {rewritten}/{len(layout_before)} got new inodes"
    return summary, lines


def sync_tree(path):
    """fsync of every file and directory under path: its dirty pages reach
    the disk before a timed part, and no other process's writes are waited
    for, as os.sync() would."""
    for d, _, files in os.walk(path):
        for name in files + ["."]:
            fd = os.open(os.path.join(d, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def drop_caches():
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3")
        return True
    except OSError:
        return False


def mem_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return 24 << 30


def run_case(case, path, work, nrow, args, script=None):
    """Runs one case in a child (`script --child ...`, this file by default);
    returns a result dict (with "error" on a failure)."""
    err_path = os.path.join(work, "stderr")
    with open(err_path, "w") as err:
        proc = subprocess.Popen([sys.executable, script or __file__, "--child", case, path,
                                 work, str(nrow)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    sampler = Sampler(proc.pid, MEMORY_LIMIT * mem_total())
    sampler.start()
    timer = threading.Timer(args.timeout, lambda: proc.poll() is None and os.kill(
        proc.pid, signal.SIGKILL))
    timer.start()
    result, layout, files_before, base = {}, None, None, 0
    try:
        for line in proc.stdout:
            if line.startswith("OPEN "):
                opened = json.loads(line[5:])
                base, layout = opened["rss"], opened["dminfo"]
                if case in TOUCHES:
                    files_before = manager_files(path, layout)
                    sync_tree(path)
                if args.drop_caches:
                    drop_caches()
                sampler.peak, sampler.armed = base, True
                proc.stdin.write("GO\n")
                proc.stdin.flush()
            elif line.startswith("DONE "):
                sampler.armed = False
                result = json.loads(line[5:])
        proc.wait()
    finally:
        timer.cancel()
        sampler.stop = True
        sampler.join()
    if proc.returncode != 0 or not result:
        with open(err_path) as f:
            tail = f.read().strip().splitlines()[-6:]
        why = "killed: over the memory limit" if sampler.killed else \
            f"exit {proc.returncode}" + (" (timeout?)" if proc.returncode == -9 else "")
        return {"error": why, "stderr": tail}
    result["peak"] = sampler.peak - base
    if files_before is not None and "dminfo" in result:
        result["files"] = file_report(case, layout, files_before, path, result["dminfo"])
    return result


def expected(case, nrow, autos, colnames):
    """(rows, columns) the table should have after the case."""
    cols = list(colnames)
    case = case.removeprefix("tiled_")
    rows = {"remove1": nrow - 1, "remove_half": nrow // 2, "taql_delete": nrow - autos,
            "rewrite": nrow - 1, "remove1_putcell": nrow - 1, "addrows_addcols": nrow + 1000,
            "remove_half_addrows": nrow // 2 + 1000, "remove1_reshape": nrow - 1,
            "remove1_putcol": nrow - 1, "varied_remove1_putcell": nrow - 1,
            "varied_remove_half_addrows": nrow // 2 + 1000,
            "varied_retype_remove_put": nrow // 2, "ssm_string_addrows": nrow + 1000}.get(case, nrow)
    if case in ("addcols", "addrows_addcols", "addcols_ssm"):
        cols.append("MODEL_DATA")
    elif case == "rename":
        cols[cols.index("DATA")] = "DATA_RENAMED"
    elif case == "removecols":
        cols.remove("WEIGHT")
    elif case in ("varied_retype", "varied_retype_remove_put"):
        cols.remove("SIGMA")
        cols.append("SIGMA")
    elif case == "imaging":
        cols += ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    elif case in SSM_CASES:
        cols.append("LABEL")
    return rows, cols


def du(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path)
               for f in files)


def bench_size(gb, args):
    nrow = int(gb * 1e9 / ROW_BYTES)
    a1, a2 = baselines(nrow)
    autos = int((a1 == a2).sum())
    root = tempfile.mkdtemp(prefix="structural-", dir=args.scratch)
    results = {}
    try:
        source = os.path.join(root, "source.ms")
        start = time.perf_counter()
        made = subprocess.run([sys.executable, __file__, "--make", source, str(nrow)],
                              cwd=os.path.dirname(os.path.abspath(__file__)),
                              capture_output=True, text=True)
        if made.returncode != 0:
            print(f"making the table failed:\n{made.stderr[-2000:]}")
            return
        sync_tree(source)
        print(f"\n## {gb:g} GB: {nrow} rows, {autos} autocorrelations "
              f"({100 * autos / nrow:.1f}%); main table {du(source) / 2**20:.0f} MiB on disk, "
              f"made in {time.perf_counter() - start:.0f} s\n", flush=True)
        import_colnames = subprocess.run(
            [sys.executable, "-c", "import sys, json; from tessaryl import tables; "
             "print(json.dumps(tables.table(sys.argv[1], readonly=True).colnames()))", source],
            capture_output=True, text=True)
        colnames = json.loads(import_colnames.stdout) if import_colnames.returncode == 0 else None
        varied = varied_tiled = ssm = None
        for case in args.cases or CASES:
            work = os.path.join(root, case)
            os.mkdir(work)
            path = source
            if case in VARIED_CASES and varied is None:
                varied = os.path.join(root, "varied.ms")
                subprocess.run([sys.executable, __file__, "--make-varied", varied, str(nrow)],
                               cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
                sync_tree(varied)
            if case in VARIED_TILED_CASES and varied_tiled is None:
                varied_tiled = os.path.join(root, "varied_tiled.ms")
                subprocess.run([sys.executable, __file__, "--make-varied-tiled", varied_tiled,
                                str(nrow)],
                               cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
                sync_tree(varied_tiled)
            if case in SSM_CASES and ssm is None:
                ssm = os.path.join(root, "ssm.ms")
                subprocess.run([sys.executable, __file__, "--make-ssm", ssm, str(nrow)],
                               cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
                sync_tree(ssm)
            if case not in ("rewrite", "tofile1", "tofile3"):
                path = os.path.join(work, "copy.ms")
                template = varied if case in VARIED_CASES else \
                    varied_tiled if case in VARIED_TILED_CASES else \
                    ssm if case in SSM_CASES else source
                subprocess.run(["cp", "--reflink=auto", "-r", template, path], check=True)
                sync_tree(path)
            r = run_case(case, path, work, nrow, args)
            if "error" not in r and colnames is not None and case not in ("tofile1", "tofile3"):
                rows, cols = expected(case, nrow, autos, colnames)
                r["check"] = "ok" if (r["nrow"], r["colnames"]) == (rows, cols) else \
                    f"got {r['nrow']} rows, want {rows}; columns {r['colnames']}"
            results[case] = r
            shutil.rmtree(work, ignore_errors=True)
            state = r.get("error") or f"{r['seconds']:.2f} s"
            print(f"- {case}: {state}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    report(gb, results)


def report(gb, results):
    print(f"\n| {gb:g} GB | seconds | peak anon MiB | MiB written | ratio | managers' files "
          "(untouched kept) | check |")
    print("| --- | ---: | ---: | ---: | --- | --- | --- |")
    for case, (label, against) in CASES.items():
        r = results.get(case)
        if r is None:
            continue
        if "error" in r:
            print(f"| {label} | failed: {r['error']} | | | | | |")
            continue
        ratio = ""
        other = results.get(against) if against else None
        if other and "error" not in other:
            ratio = f"{r['seconds'] / other['seconds']:.2f} x {against}"
        files = r.get("files", ("", []))[0]
        written = "" if r.get("written") is None else f"{r['written'] / 2**20:.0f}"
        print(f"| {label} | {r['seconds']:.2f} | {r['peak'] / 2**20:.0f} | {written} | {ratio} "
              f"| {files} | {r.get('check', '')} |")
    print()
    for case, r in results.items():
        if "error" in r:
            print(f"{case} failed ({r['error']}):")
            for line in r["stderr"]:
                print("    " + line)
        elif "files" in r:
            print(f"{case}, data managers' files:")
            for line in r["files"][1]:
                print(line)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2.0],
                        help="GB of table data, one table per size")
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--timeout", type=float, default=1800, help="seconds per child")
    parser.add_argument("--cases", nargs="+", choices=list(CASES),
                        help="only these cases (default: all)")
    parser.add_argument("--drop-caches", action="store_true",
                        help="drop the page cache before each timed part (needs root)")
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    if args.drop_caches and not drop_caches():
        print("cannot drop the page cache here: running warm")
        args.drop_caches = False
    print(f"page cache: {'dropped before each timed part' if args.drop_caches else 'warm'}; "
          f"RssAnon sampled every {SAMPLE_SECONDS * 1e3:.0f} ms, peak over the value after "
          "the open")
    for gb in args.sizes:
        bench_size(gb, args)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(*sys.argv[2:6])
    elif len(sys.argv) > 1 and sys.argv[1] == "--make":
        make(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "--make-varied":
        make(sys.argv[2], int(sys.argv[3]), varied=True)
    elif len(sys.argv) > 1 and sys.argv[1] == "--make-varied-tiled":
        make(sys.argv[2], int(sys.argv[3]), varied="tiled")
    elif len(sys.argv) > 1 and sys.argv[1] == "--make-ssm":
        make(sys.argv[2], int(sys.argv[3]), ssm=True)
    else:
        main()
