"""Edits of a TiledCellStMan of many rows (a hypercube a row, as an image's
pixel column grown by rows holds them): time and peak anonymous memory,
against a chunked NumPy rewrite of the same bytes.

Usage: PYTHONPATH=<build dir> python3 bench/tiled_cells_bench.py
           [--sizes GB ...] [--cases NAME ...] [--scratch DIR]

For each size (GB of cells, default 0.5 and 2) one table is made: an image's
"map" column (float32, no fixed shape) grown to one 1 KiB cell a row, [4, 64],
every hundredth row [4, 32]. Each case runs in a child process of its own on
a fresh copy (cp --reflink=auto), opened before the timed part:
  - remove_half: removerows of every other row, flush (the compaction);
  - remove_half_addrows: the same, then addrows of 1000 rows, flush;
  - rewrite: the cells of the first 50k rows put anew (shapes as stored),
    flush: placed cells rewritten in place;
  - numpy: the chunked rewrite of the kept cells' bytes, 50k rows a chunk,
    gathered from a memmap of the tile file with a byte mask and written
    with tofile, then fsync.
Two cases fill a new image's column from its first row instead (no copy):
  - fill: addrows of 50k rows, their cells put (putcol between the rows of
    the other shape, putcell for those), flush, chunk after chunk (the
    first chunk's time, and the median and slowest of the later ones, are
    given too);
  - fill_numpy: the same cells' bytes written with tofile and fsync'd a
    chunk at a time.
Memory is the peak of RssAnon, sampled by the parent every 5 ms, minus the
child's RssAnon just before the timed part. "open" is what opening the
table added to RssAnon (the read handle: its header and geometries).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_common import measure_child, report_done, report_open, rss_anon

CHUNK = 50_000
CASES = ("remove_half", "remove_half_addrows", "rewrite", "numpy", "fill", "fill_numpy")
FILL_CASES = ("fill", "fill_numpy")


def nchan(rows):
    return np.where(rows % 100 == 7, 32, 64)


def make(path, nrow):
    from tessaryl import images, tables

    im = images.image(path, shape=[4, 64])
    del im
    t = tables.table(path, readonly=False)
    t.addrows(nrow - 1)
    # One flush: every row written, the column is written anew (the rows'
    # cells are not placed one run at a time into the header).
    for r in range(nrow):
        t.putcell("map", r, np.full((4, 32 if r % 100 == 7 else 64), r % 1000, np.float32))
    t.flush()
    t.close()


def put_cells(t, start, stop, wide, narrow):
    """Puts the cells of rows [start, stop): [4, 64] from `wide` a run at a
    time, [4, 32] `narrow` at every hundredth row."""
    r = start
    while r < stop:
        if r % 100 == 7:
            t.putcell("map", r, narrow)
            r += 1
            continue
        n = min(stop, r + 100 - (r - 7) % 100) - r
        t.putcol("map", wide[:n], startrow=r, nrow=n)
        r += n


def fill_child(case, work, nrow):
    """Fills `nrow` rows a chunk a flush (see the module's text)."""
    wide = np.full((CHUNK, 4, 64), 1.5, np.float32)
    narrow = np.full((4, 32), 2.5, np.float32)
    before = rss_anon()
    if case == "fill_numpy":
        out = os.path.join(work, "fill.bin")
        report_open(open=0)
        began = time.perf_counter()
        with open(out, "wb") as f:
            for start in range(0, nrow, CHUNK):
                for r in range(start, min(nrow, start + CHUNK), 100):
                    stop = min(nrow, r + 100)
                    wide[:min(7, stop - r)].tofile(f)
                    if r + 7 < stop:
                        narrow.tofile(f)
                        wide[:stop - r - 8].tofile(f)
                f.flush()
                os.fsync(f.fileno())
        took = time.perf_counter() - began
        size = os.path.getsize(out)
        os.remove(out)
        assert size == int((nrow - len(range(7, nrow, 100)) / 2) * 1024), size
        report_done(time=took, open=0)
        return
    from tessaryl import images, tables

    path = os.path.join(work, "fill.im")
    im = images.image(path, shape=[4, 64])
    del im
    t = tables.table(path, readonly=False)
    opened = rss_anon() - before
    report_open(open=opened)
    began = time.perf_counter()
    laps = []
    for start in range(0, nrow, CHUNK):
        lap = time.perf_counter()
        stop = min(nrow, start + CHUNK)
        t.addrows(stop - max(start, 1))
        put_cells(t, start, stop, wide, narrow)
        t.flush()
        laps.append(time.perf_counter() - lap)
    took = time.perf_counter() - began
    # Checked after the measured part: reading opens the table's files.
    later = sorted(laps[1:]) or [0.0]
    report_done(time=took, open=opened, first=laps[0], median=later[len(later) // 2],
                slowest=later[-1])
    assert t.nrows() == nrow and t.getcell("map", 107).shape == (4, 32)
    t.close()
    shutil.rmtree(path)


def child(case, path, work, nrow):
    from tessaryl import tables

    if case in FILL_CASES:
        fill_child(case, work, nrow)
        return
    before = rss_anon()
    if case == "numpy":
        out = os.path.join(work, "kept.bin")
        opened = 0
        report_open(open=opened)
        began = time.perf_counter()
        tile_file = max((n for n in os.listdir(path) if "_TSM" in n),
                        key=lambda n: os.path.getsize(os.path.join(path, n)))
        tiles = np.memmap(os.path.join(path, tile_file), np.uint8, "r")
        sizes = nchan(np.arange(nrow)) * 16
        ends = np.cumsum(sizes)
        with open(out, "wb") as f:
            for start in range(0, nrow, CHUNK):
                stop = min(nrow, start + CHUNK)
                lo = int(ends[start - 1]) if start else 0
                keep = np.repeat(np.arange(start, stop) % 2 == 0, sizes[start:stop])
                tiles[lo:int(ends[stop - 1])][keep].tofile(f)
            f.flush()
            os.fsync(f.fileno())
        took = time.perf_counter() - began
        os.remove(out)
    else:
        t = tables.table(path, readonly=False)
        opened = rss_anon() - before
        if case == "rewrite":
            wide = np.full((CHUNK, 4, 64), 7.5, np.float32)
            narrow = np.full((4, 32), 8.5, np.float32)
            report_open(open=opened)
            began = time.perf_counter()
            put_cells(t, 0, CHUNK, wide, narrow)
            t.flush()
            took = time.perf_counter() - began
            report_done(time=took, open=opened)
            assert t.getcell("map", 3)[0, 0] == 7.5 and t.getcell("map", 7)[0, 0] == 8.5
            t.close()
            return
        # The rows to remove are the caller's, made before the timed part.
        removed = np.arange(1, nrow, 2)
        report_open(open=opened)
        began = time.perf_counter()
        t.removerows(removed)
        if case == "remove_half_addrows":
            t.addrows(1000)
        t.flush()
        took = time.perf_counter() - began
        assert t.nrows() == (nrow + 1) // 2 + (1000 if case == "remove_half_addrows" else 0)
        assert t.getcell("map", 3).shape == (4, 64) and t.getcell("map", 3)[0, 0] == 6
        t.close()
    report_done(time=took, open=opened)


def run_case(case, path, work, nrow):
    try:
        done, peak = measure_child(case, [sys.executable, __file__, "--child", case, path, work,
                                          str(nrow)])
    except RuntimeError as e:
        return {"error": str(e)}
    return dict(done, peak=peak)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2])
    p.add_argument("--cases", nargs="+", default=list(CASES))
    p.add_argument("--scratch", default=tempfile.gettempdir())
    args = p.parse_args()
    mib = 1 << 20
    for gb in args.sizes:
        nrow = int(gb * 1e9) // 1024
        work = tempfile.mkdtemp(prefix="tiled_cells_bench.", dir=args.scratch)
        try:
            template = os.path.join(work, "template.im")
            if any(c not in FILL_CASES for c in args.cases):
                began = time.perf_counter()
                make(template, nrow)
                print(f"{gb} GB: {nrow} rows made in {time.perf_counter() - began:.1f} s",
                      flush=True)
            else:
                print(f"{gb} GB: {nrow} rows", flush=True)
            for case in args.cases:
                if case in FILL_CASES:
                    r = run_case(case, template, work, nrow)
                    if "error" in r:
                        print(f"  {case:22s} {r['error']}", flush=True)
                    else:
                        laps = (f"  chunks: first {r['first']:.2f} s, later median"
                                f" {r['median']:.2f} s, slowest {r['slowest']:.2f} s"
                                if "first" in r else "")
                        print(f"  {case:22s} {r['time']:7.2f} s  peak {r['peak'] / mib:8.1f} MiB"
                              f"  (open {r['open'] / mib:.1f} MiB){laps}", flush=True)
                    continue
                path = os.path.join(work, "edit.im")
                subprocess.run(["cp", "-r", "--reflink=auto", template, path], check=True)
                subprocess.run(["sync"], check=True)
                r = run_case(case, path, work, nrow)
                shutil.rmtree(path)
                if "error" in r:
                    print(f"  {case:22s} {r['error']}", flush=True)
                    continue
                print(f"  {case:22s} {r['time']:7.2f} s  peak {r['peak'] / mib:8.1f} MiB"
                      f"  (open {r['open'] / mib:.1f} MiB)", flush=True)
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
