"""Image reading speed: getdata of an image table against copying its data
file into NumPy, and opening plus getdata of a FITS file against astropy.

Usage: PYTHONPATH=<build dir> python3 bench/images_bench.py

Writes a 2048 x 2048 x 16 float32 image table (256 MiB) and a 2048 x 2048
float32 FITS file (16 MiB) under $TMPDIR and prints, from a warm page cache,
best of five runs:
  - image(table).getdata() against np.array(np.memmap(tile file)); the
    ratio copy time / getdata time (at least 0.7 wanted);
  - image(fits).getdata() (open included) against astropy.io.fits.getdata,
    both as returned and with every pixel read once (astropy maps the file
    and defers the byte swap, so the touched figures compare like with like);
    the ratio astropy time / our time (at least 1 wanted).
Asserts nothing.
"""

import functools
import os
import shutil
import tempfile
import warnings

import numpy as np

from tessaryl import images, tables

import getcol_bench

MIB = 1 << 20
REPEAT = 5


# The fastest of REPEAT calls, in seconds.
best = functools.partial(getcol_bench.best, repeat=REPEAT)


def make_table(path, shape):
    desc = {"map": {"valueType": "float", "shape": list(shape), "ndim": len(shape),
                    "option": 4, "dataManagerType": "TiledShapeStMan",
                    "dataManagerGroup": "map"}}
    t = tables.table(path, desc, nrow=1)
    t.putcell("map", 0, np.arange(np.prod(shape), dtype=np.float32).reshape(shape))
    t.putkeyword("coords", {})
    t.flush()
    t.close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Image\n")


def tile_file(path):
    return max((os.path.join(path, n) for n in os.listdir(path) if n.startswith("table.f")),
               key=os.path.getsize)


def main():
    from astropy.io import fits

    root = tempfile.mkdtemp(prefix="tessaryl-images-bench-")
    try:
        table = os.path.join(root, "cube.im")
        make_table(table, (16, 2048, 2048))
        data_file = tile_file(table)
        copy = best(lambda: np.array(np.memmap(data_file, dtype=np.uint8, mode="r")))
        ours = best(lambda: images.image(table).getdata())
        print(f"image table 2048x2048x16 float32 ({os.path.getsize(data_file) // MIB} MiB)")
        print(f"  copy data file into NumPy {copy * 1e3:8.1f} ms")
        print(f"  image().getdata()         {ours * 1e3:8.1f} ms   ratio {copy / ours:.2f}")

        path = os.path.join(root, "plane.fits")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fits.PrimaryHDU(np.random.default_rng(1).random((2048, 2048), np.float32)).writeto(path)
        astro = best(lambda: fits.getdata(path))
        ours = best(lambda: images.image(path).getdata())
        astro_sum = best(lambda: float(fits.getdata(path).sum()))
        ours_sum = best(lambda: float(images.image(path).getdata().sum()))
        print("FITS 2048x2048 float32 (16 MiB), open + getdata")
        print(f"  astropy.io.fits.getdata   {astro * 1e3:8.2f} ms   (+ sum {astro_sum * 1e3:8.2f} ms)")
        print(f"  image().getdata()         {ours * 1e3:8.2f} ms   (+ sum {ours_sum * 1e3:8.2f} ms)")
        print(f"  ratio astropy / ours      {astro / ours:8.2f}      (+ sum {astro_sum / ours_sum:8.2f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
