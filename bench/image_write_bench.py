"""Image writing speed: tofits of a 2048 x 2048 float32 image against
astropy.io.fits.writeto of the same array and header, and saveas of a
2048 x 2048 x 16 float32 image against ndarray.tofile of the same bytes.

Usage: PYTHONPATH=<build dir> python3 bench/image_write_bench.py

Writes under $TMPDIR and prints best of five runs and the ratios
(astropy time / tofits time, at least 1 wanted; since tofits syncs the file
it writes, astropy's writeto is also timed followed by an fsync of the
file; tofile time / saveas time, at least 0.5 wanted; and, since saveas
syncs the image it writes, tofile followed by fsync / saveas time). Asserts
nothing. Cubes of 0.5 and 2 GB are in image_cube_bench.py.
"""

import functools
import os
import tempfile
import warnings

import numpy as np

from tessaryl import images

import getcol_bench

REPEAT = 5


# The fastest of REPEAT calls, in seconds.
best = functools.partial(getcol_bench.best, repeat=REPEAT)


def main():
    from astropy.io import fits

    with tempfile.TemporaryDirectory() as tmp:
        plane = np.random.default_rng(0).normal(size=(2048, 2048)).astype(np.float32)
        src = os.path.join(tmp, "plane.fits")
        fits.PrimaryHDU(plane).writeto(src)
        im = images.image(src)
        im.tofits(os.path.join(tmp, "probe.fits"))
        header = fits.getheader(os.path.join(tmp, "probe.fits"))
        ours = best(lambda: im.tofits(os.path.join(tmp, "ours.fits")))

        def theirs_write():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                fits.writeto(os.path.join(tmp, "theirs.fits"), plane, header, overwrite=True)

        theirs = best(theirs_write)
        print(f"tofits 2048x2048: {ours * 1e3:.1f} ms, astropy writeto {theirs * 1e3:.1f} ms, "
              f"ratio {theirs / ours:.2f}")

        def theirs_synced():
            theirs_write()
            fd = os.open(os.path.join(tmp, "theirs.fits"), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        synced = best(theirs_synced)
        print(f"tofits 2048x2048: {ours * 1e3:.1f} ms, astropy writeto + fsync {synced * 1e3:.1f} ms, "
              f"ratio {synced / ours:.2f}")

        cube_path = os.path.join(tmp, "cube.im")
        cube = images.image(cube_path, shape=[16, 2048, 2048])
        data = np.random.default_rng(1).normal(size=(16, 2048, 2048)).astype(np.float32)
        cube.putdata(data)
        cube = images.image(cube_path)
        touch = getcol_bench.touch_free_memory
        ours = best(lambda: cube.saveas(os.path.join(tmp, "copy.im")), prep=touch)
        theirs = best(lambda: data.tofile(os.path.join(tmp, "raw.bin")), prep=touch)
        print(f"saveas 2048x2048x16: {ours * 1e3:.1f} ms, tofile {theirs * 1e3:.1f} ms, "
              f"ratio {theirs / ours:.2f}")

        # saveas makes the new image durable before it takes the path; the
        # same bytes written and brought to the disk by NumPy, for scale.
        def tofile_synced():
            raw = os.path.join(tmp, "raw.bin")
            data.tofile(raw)
            fd = os.open(raw, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        synced = best(tofile_synced, prep=touch)
        print(f"saveas 2048x2048x16: {ours * 1e3:.1f} ms, tofile + fsync {synced * 1e3:.1f} ms, "
              f"ratio {synced / ours:.2f}")


if __name__ == "__main__":
    main()
