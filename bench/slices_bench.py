"""Channel slices over every row of a MeasurementSet, against the chunked
NumPy routes that do the same with whole cells.

Usage: PYTHONPATH=<build dir> python3 bench/slices_bench.py
           [--sizes GB ...] [--scratch DIR] [--chunk ROWS]

For each size (GB of table data, default 0.5 and 2) one MeasurementSet is
made as bench/structural_edits_bench.py makes it (DATA complex64 [64, 4] in a
TiledShapeStMan). Each case runs in a child process of its own:
  - getcolslice("DATA", [0, 0], [0, 3]): channel 0 of every row;
  - the chunked read: getcol of --chunk rows at a time (default 20k) and a
    NumPy slice of each copied into the result;
  - the same two for channels 16 .. 47 with an increment of 8 (4 channels);
  - putcolslice("DATA", v, [0, 0], [0, 3]) of every row, flush;
  - the chunked write: getcol, the channel set, putcol and flush, --chunk
    rows at a time;
  - the same two for the band of channels 16 .. 47.
Writes run on a fresh copy of the table (cp --reflink=auto), made and synced
before the child starts, so that its pages are in the cache for every case
alike. Time is wall time of the operation alone. Memory is the peak of
RssAnon, sampled by the parent from /proc/<pid>/status every 5 ms, minus the
child's RssAnon just before the timed part (after the table was opened and
the value to write made).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import measure_child, report_done, report_open  # noqa: E402
from structural_edits_bench import NCHAN, NCORR, ROW_BYTES, make  # noqa: E402

BLC, TRC = [0, 0], [0, NCORR - 1]

# Channel 0, and every 8th channel of a band of 32 (the read with an
# increment) or the whole band (the write, which takes no increment).
BAND_BLC, BAND_TRC, BAND_INC = [16, 0], [47, NCORR - 1], [8, 1]
WRITES = ("putcolslice", "chunked_write", "putcolslice_band", "chunked_write_band")

CASES = {
    "getcolslice": ("getcolslice channel 0, all rows", "chunked_read"),
    "chunked_read": ("getcol per chunk + NumPy slice", None),
    "getcolslice_inc": ("getcolslice channels 16..47 step 8, all rows", "chunked_read_inc"),
    "chunked_read_inc": ("getcol per chunk + NumPy slice, step 8", None),
    "putcolslice": ("putcolslice channel 0, all rows + flush", "chunked_write"),
    "chunked_write": ("getcol, set channel, putcol, flush per chunk", None),
    "putcolslice_band": ("putcolslice channels 16..47, all rows + flush", "chunked_write_band"),
    "chunked_write_band": ("getcol, set channels, putcol, flush per chunk", None),
}


def channel_value(nrow, nchan=1):
    v = np.empty((nrow, nchan, NCORR), np.complex64)
    v.real = 5.0
    v.imag = np.arange(nrow, dtype=np.float32)[:, None, None]
    return v


def child(case, path, chunk):
    from tessaryl import tables

    writes = case in WRITES
    band = case.endswith("_band")
    t = tables.table(path, readonly=not writes)
    nrow = t.nrows()
    value = None
    if writes:
        value = channel_value(nrow, BAND_TRC[0] - BAND_BLC[0] + 1 if band else 1)
    blc, trc = (BAND_BLC, BAND_TRC) if band else (BLC, TRC)
    chans = slice(blc[0], trc[0] + 1)
    report_open()
    start = time.perf_counter()
    if case == "getcolslice":
        out = t.getcolslice("DATA", BLC, TRC)
    elif case == "chunked_read":
        out = np.empty((nrow, 1, NCORR), np.complex64)
        for a in range(0, nrow, chunk):
            n = min(chunk, nrow - a)
            out[a:a + n] = t.getcol("DATA", a, n)[:, 0:1, :]
    elif case == "getcolslice_inc":
        out = t.getcolslice("DATA", BAND_BLC, BAND_TRC, BAND_INC)
    elif case == "chunked_read_inc":
        step = BAND_INC[0]
        out = np.empty((nrow, (BAND_TRC[0] - BAND_BLC[0]) // step + 1, NCORR), np.complex64)
        for a in range(0, nrow, chunk):
            n = min(chunk, nrow - a)
            out[a:a + n] = t.getcol("DATA", a, n)[:, BAND_BLC[0]:BAND_TRC[0] + 1:step, :]
    elif case.startswith("putcolslice"):
        t.putcolslice("DATA", value, blc, trc)
        t.flush()
    else:
        for a in range(0, nrow, chunk):
            n = min(chunk, nrow - a)
            cells = t.getcol("DATA", a, n)
            cells[:, chans, :] = value[a:a + n]
            t.putcol("DATA", cells, a, n)
            t.flush()
    seconds = time.perf_counter() - start
    if not writes:
        assert out.shape[0] == nrow and out.shape[2] == NCORR
    report_done(seconds=seconds)
    t.close()


def run_case(case, template, work, chunk):
    path = template
    if case in WRITES:
        path = os.path.join(work, "copy")
        subprocess.run(["cp", "-r", "--reflink=auto", template, path], check=True)
        subprocess.run(["sync"], check=True)
    try:
        done, peak = measure_child(case, [sys.executable, __file__, "--child", case, path,
                                          str(chunk)])
        return done["seconds"], peak
    finally:
        if path != template:
            shutil.rmtree(path, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2.0])
    ap.add_argument("--scratch", default=tempfile.gettempdir())
    ap.add_argument("--chunk", type=int, default=20_000)
    args = ap.parse_args()
    mib = 1 << 20
    for gb in args.sizes:
        nrow = int(gb * 1e9 / ROW_BYTES)
        work = tempfile.mkdtemp(prefix="slices_bench.", dir=args.scratch)
        try:
            template = os.path.join(work, "ms")
            make(template, nrow)
            subprocess.run(["sync"], check=True)
            got = {case: run_case(case, template, work, args.chunk) for case in CASES}
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"\n{gb} GB, {nrow} rows (DATA complex64 [{NCHAN}, {NCORR}], TiledShapeStMan),"
              f" chunks of {args.chunk} rows")
        print(f"{'operation':48} {'time s':>8} {'ratio':>6} {'MiB above open':>15}")
        for case, (label, against) in CASES.items():
            seconds, peak = got[case]
            ratio = f"{seconds / got[against][0]:.2f}" if against else ""
            print(f"{label:48} {seconds:8.2f} {ratio:>6} {peak / mib:15.0f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
