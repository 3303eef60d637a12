"""Regridding speed: image.regrid of a 2048 x 2048 float32 image onto its
own grid shifted by (0.3, 0.4) pixel, linear along both axes, against
scipy.ndimage.map_coordinates(order=1) of the same array at the same pixel
positions (precomputed; scipy's time excludes them, ours includes the
coordinate conversions of every pixel).

Usage: PYTHONPATH=<build dir> python3 bench/regrid_bench.py

Prints best of five runs, the largest difference between the two results
and the ratio (scipy time / regrid time, at least 1 wanted). Asserts nothing.
"""

import functools
import os
import tempfile

import numpy as np

from tessaryl import images

import getcol_bench

REPEAT = 5
N = 2048
SHIFT = (0.3, 0.4)  # NumPy order: rows, columns

best = functools.partial(getcol_bench.best, repeat=REPEAT)


def main():
    from scipy import ndimage

    with tempfile.TemporaryDirectory() as tmp:
        plane = np.random.default_rng(0).normal(size=(N, N)).astype(np.float32)
        im = images.image(os.path.join(tmp, "plane.im"), shape=[N, N])
        im.putdata(plane)
        target = im.coordinates()
        (crpix,) = target.get_referencepixel()
        target.set_referencepixel([[crpix[0] - SHIFT[1], crpix[1] - SHIFT[0]]])

        touch = getcol_bench.touch_free_memory
        ours = best(lambda: im.regrid([0, 1], target), prep=touch)
        got = im.regrid([0, 1], target).getdata()

        y, x = np.mgrid[0:N, 0:N].astype(np.float64)
        coords = np.array([y + SHIFT[0], x + SHIFT[1]])
        theirs = best(lambda: ndimage.map_coordinates(plane, coords, order=1, mode="nearest",
                                                      prefilter=False), prep=touch)
        expected = ndimage.map_coordinates(plane.astype(np.float64), coords, order=1,
                                           mode="nearest", prefilter=False)
        inside = (coords[0] <= N - 0.5) & (coords[1] <= N - 0.5)
        diff = np.max(np.abs(got[inside] - expected[inside]))
        print(f"regrid 2048x2048 linear, sub-pixel shift: {ours * 1e3:.1f} ms, "
              f"scipy map_coordinates(order=1) {theirs * 1e3:.1f} ms, "
              f"max difference {diff:.2e}, ratio {theirs / ours:.2f}")


if __name__ == "__main__":
    main()
