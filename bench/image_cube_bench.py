"""Image cubes at scale: tofits of a float32 image table of 0.5 and 2 GB
against astropy writing the same pixels from a memmap, with the peak of
anonymous memory of each.

Usage: PYTHONPATH=<build dir> python3 bench/image_cube_bench.py
           [--sizes GB ...] [--scratch DIR] [--repeat N]

For each size (GB of pixels, default 0.5 and 2) a cube of shape
[n, 1024, 1024] float32 (n = 128 for 0.5 GB) is written as a raw
little-endian file and as an image table holding the same pixels (made by
saveas of a FITS file written from the raw file a slab at a time, then
removed). Each case runs in a child process of its own, on warm page cache
(the inputs were just written):
  - tofits: images.image(table).tofits(out), which syncs the file it writes;
  - astropy: fits.PrimaryHDU(data=np.memmap(raw)).writeto(out) followed by
    an fsync of the file.
Time is wall time of the operation alone, best of --repeat (default 3)
runs, the two cases alternating. Memory is the peak of RssAnon, sampled by
the parent from /proc/<pid>/status every 5 ms, minus the child's RssAnon
just before the timed part (after the image or the memmap was opened).
The output files are compared (tofits against astropy: same data bytes)
once per size and deleted after each run; the scratch directory is removed
at the end. Asserts nothing.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

import numpy as np

from bench_common import measure_child

PLANE = (1024, 1024)
SLAB = 16  # planes per slab when writing the inputs

CHILD = r"""
import json, os, sys, time
import numpy as np
from bench_common import report_done, report_open

case, source, out, shape = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
if case == "tofits":
    from tessaryl import images
    im = images.image(source)
    run = lambda: im.tofits(out)
else:
    import warnings
    from astropy.io import fits
    data = np.memmap(source, dtype="<f4", mode="r", shape=tuple(shape))
    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fits.PrimaryHDU(data=data).writeto(out)
        fd = os.open(out, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
report_open()
t0 = time.perf_counter()
run()
report_done(seconds=time.perf_counter() - t0)
"""


def run_child(case, source, out, shape):
    """(seconds, peak RssAnon above the child's baseline in bytes)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done, peak = measure_child(case, [sys.executable, "-c", CHILD, case, source, out,
                                      json.dumps(shape)], env=env)
    return done["seconds"], peak


def sync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def make_inputs(scratch, shape):
    """The raw little-endian file and the image table of the same pixels."""
    from astropy.io import fits
    from tessaryl import images

    raw = os.path.join(scratch, "cube.raw")
    fits_path = os.path.join(scratch, "cube.fits")
    header = fits.PrimaryHDU(np.zeros((1,) * len(shape), np.float32)).header
    header["NAXIS1"], header["NAXIS2"], header["NAXIS3"] = shape[2], shape[1], shape[0]
    head = header.tostring().encode()
    rng = np.random.default_rng(0)
    with open(raw, "wb") as r, open(fits_path, "wb") as f:
        f.write(head)
        for k in range(0, shape[0], SLAB):
            slab = rng.normal(size=(min(SLAB, shape[0] - k),) + PLANE).astype("<f4")
            slab.tofile(r)
            slab.astype(">f4").tofile(f)
        f.write(bytes((-f.tell()) % 2880))
    table = os.path.join(scratch, "cube.im")
    images.image(fits_path).saveas(table)
    os.remove(fits_path)
    sync_file(raw)
    return raw, table


def same_data(a, b, nbytes):
    """Whether the data parts of two FITS files (each after its header) agree."""
    def data_start(path):
        with open(path, "rb") as f:
            head = f.read(1 << 16)
        for at in range(0, len(head), 80):
            if head[at:at + 80].rstrip() == b"END":
                return (at // 2880 + 1) * 2880
        raise RuntimeError(f"{path}: no END card")

    with open(a, "rb") as fa, open(b, "rb") as fb:
        fa.seek(data_start(a))
        fb.seek(data_start(b))
        left = nbytes
        while left > 0:
            n = min(left, 1 << 24)
            if fa.read(n) != fb.read(n):
                return False
            left -= n
    return True


def bench_size(scratch_root, gb, repeat):
    n = max(1, round(gb * 2**30 / (4 * PLANE[0] * PLANE[1])))
    shape = [n, PLANE[0], PLANE[1]]
    scratch = tempfile.mkdtemp(prefix="cube-bench-", dir=scratch_root)
    try:
        raw, table = make_inputs(scratch, shape)
        nbytes = 4 * n * PLANE[0] * PLANE[1]
        ours_out = os.path.join(scratch, "ours.fits")
        theirs_out = os.path.join(scratch, "theirs.fits")
        times = {"tofits": [], "astropy": []}
        peaks = {"tofits": [], "astropy": []}
        checked = None
        for k in range(repeat):
            for case, source, out in (("tofits", table, ours_out), ("astropy", raw, theirs_out)):
                t, peak = run_child(case, source, out, shape)
                times[case].append(t)
                peaks[case].append(peak)
            if checked is None:
                checked = same_data(ours_out, theirs_out, nbytes)
            os.remove(ours_out)
            os.remove(theirs_out)
        ours, theirs = min(times["tofits"]), min(times["astropy"])
        mib = 1 << 20
        print(f"cube {shape} float32 ({nbytes / 1e9:.2f} GB), best of {repeat}:")
        print(f"  tofits          {ours:7.2f} s  (runs {', '.join(f'{t:.2f}' for t in times['tofits'])}), "
              f"peak anonymous memory above open {max(peaks['tofits']) / mib:.0f} MiB")
        print(f"  astropy + fsync {theirs:7.2f} s  (runs {', '.join(f'{t:.2f}' for t in times['astropy'])}), "
              f"peak anonymous memory above open {max(peaks['astropy']) / mib:.0f} MiB")
        print(f"  time ratio tofits / astropy: {ours / theirs:.2f} (at most 1.0 wanted); "
              f"same data bytes: {checked}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[0.5, 2.0])
    parser.add_argument("--scratch", default=tempfile.gettempdir())
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for gb in args.sizes:
        bench_size(args.scratch, gb, args.repeat)


if __name__ == "__main__":
    main()
