"""FITS export of images of every kind and storage: the bytes written are
those of the reference files (made before the export was streamed), the
pixels those astropy reads and NumPy computes, and a writer that is killed
or meets a full disk leaves no partial file at the path."""

import hashlib
import os
import random
import resource
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

from tessaryl import images, tables

from corpus import copy_image_corpus
from fits_files import write_fits

fits = pytest.importorskip("astropy.io.fits")

SKY = [("CTYPE1", "RA---SIN"), ("CRVAL1", 150.0), ("CRPIX1", 3.0), ("CDELT1", -2e-3),
       ("CUNIT1", "deg"), ("CTYPE2", "DEC--SIN"), ("CRVAL2", -30.0), ("CRPIX2", 2.0),
       ("CDELT2", 3e-3), ("CUNIT2", "deg"), ("BUNIT", "Jy/beam"), ("BMAJ", 2e-3),
       ("BMIN", 1e-3), ("BPA", 30.0)]
CUBE = SKY + [("CTYPE3", "FREQ"), ("CRVAL3", 1.4e9), ("CRPIX3", 1.0), ("CDELT3", 1e6),
              ("CUNIT3", "Hz")]

# Larger than the export's blocks, with axis lengths that do not divide them.
BIG = (3, 700, 701)


def rng(seed):
    return np.random.default_rng(seed)


def with_blanks(data, seed, fraction=0.1):
    out = data.copy()
    out[rng(seed).random(size=data.shape) < fraction] = np.nan
    return out


def as_float32(values):
    """Rounded to float32; values beyond its range become infinities."""
    with np.errstate(over="ignore"):
        return values.astype(np.float32)


def new_image_table(path, data):
    im = images.image(str(path), shape=list(data.shape))
    im.putdata(data)
    return str(path)


def add_mask(image_dir, valid, name="mask0"):
    """A default mask as another program writes it: a mask table of one
    Bool array column (not tiled) found by its subtable name."""
    desc = tables.maketabdesc([tables.makearrcoldesc("PagedArray", True, shape=list(valid.shape))])
    t = tables.table(os.path.join(image_dir, name), desc, 1)
    t.putcell("PagedArray", 0, valid)
    t.close()
    t = tables.table(image_dir, readonly=False)
    t.putkeyword("Image_defaultmask", name)
    t.close()


def table_with_raster(tmp_path, name, data, column):
    """An image table written through the table layer with the raster
    column described by `column` (its storage manager and value type)."""
    coords_source = images.image(str(tmp_path / f"{name}.coords.im"), shape=list(data.shape))
    del coords_source
    t = tables.table(str(tmp_path / f"{name}.coords.im"))
    coords = t.getkeyword("coords")
    t.close()
    desc = {"map": dict(column, ndim=data.ndim, shape=list(data.shape))}
    path = str(tmp_path / name)
    t = tables.table(path, desc, nrow=1)
    t.putcell("map", 0, data)
    t.putkeyword("coords", coords)
    t.putkeyword("units", "Jy")
    t.close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Image\nSubType = \n\n")
    return path


# Each case gives the image to export and the pixels expected in the file
# (float32, NaN where the pixel is masked or blank).

def case_table_float(tmp_path):
    data = rng(1).normal(size=(3, 4, 5)).astype(np.float32)
    return new_image_table(tmp_path / "f.im", data), data


def case_table_big(tmp_path):
    data = rng(2).normal(size=BIG).astype(np.float32)
    data[0, 0, :7] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, 3.4e38]
    return new_image_table(tmp_path / "big.im", data), data


def case_table_degenerate(tmp_path):
    data = rng(3).normal(size=(1, 1, 7, 5)).astype(np.float32)
    return new_image_table(tmp_path / "d.im", data), data


def case_table_one_pixel(tmp_path):
    data = np.array([2.5], np.float32)
    return new_image_table(tmp_path / "one.im", data), data


def case_table_masked(tmp_path):
    data = rng(4).normal(size=(3, 5, 6)).astype(np.float32)
    valid = rng(5).random(size=data.shape) > 0.3
    path = new_image_table(tmp_path / "m.im", data)
    add_mask(path, valid)
    return path, np.where(valid, data, np.nan).astype(np.float32)


def case_table_masked_big(tmp_path):
    """A large image whose mask was written by saveas (a tiled mask)."""
    data = rng(6).normal(size=BIG).astype(np.float32)
    valid = rng(7).random(size=data.shape) > 0.2
    valid[1, 5, :] = False
    path = new_image_table(tmp_path / "mb0.im", data)
    add_mask(path, valid)
    images.image(path).saveas(str(tmp_path / "mb.im"))
    return str(tmp_path / "mb.im"), np.where(valid, data, np.nan).astype(np.float32)


def case_table_double(tmp_path):
    """A Double raster (saved from a BITPIX -64 file), values beyond the
    float range among them."""
    data = rng(8).normal(size=(4, 6, 7)) * 1e3
    data[0, 0, :4] = [1e39, -1e39, 1e-50, np.pi]
    data = with_blanks(data, 9)
    images.image(write_fits(tmp_path / "d64.fits", data, CUBE)).saveas(str(tmp_path / "dd.im"))
    return str(tmp_path / "dd.im"), as_float32(data)


def case_table_multitile(tmp_path):
    data = rng(10).normal(size=(4, 300, 500)).astype(np.float32)
    path = table_with_raster(tmp_path, "mt.im", data,
                             {"valueType": "float", "dataManagerType": "TiledShapeStMan",
                              "dataManagerGroup": "map"})
    return path, data


def case_table_int_tiled(tmp_path):
    data = rng(11).integers(-2**31, 2**31 - 1, size=(3, 40, 50), dtype=np.int32)
    path = table_with_raster(tmp_path, "it.im", data,
                             {"valueType": "int", "dataManagerType": "TiledShapeStMan",
                              "dataManagerGroup": "map"})
    return path, data.astype(np.float32)


def case_table_standard(tmp_path):
    data = rng(12).normal(size=(2, 30, 40)).astype(np.float32)
    path = table_with_raster(tmp_path, "ssm.im", data,
                             {"valueType": "float", "dataManagerType": "StandardStMan"})
    return path, data


def case_fits_float32(tmp_path):
    data = with_blanks(rng(13).normal(size=(5, 6)).astype(np.float32), 14)
    return write_fits(tmp_path / "f32.fits", data, SKY), data


def case_fits_float32_big(tmp_path):
    data = with_blanks(rng(15).normal(size=BIG).astype(np.float32), 16, 0.01)
    return write_fits(tmp_path / "f32b.fits", data, CUBE), data


def case_fits_float64(tmp_path):
    data = with_blanks(rng(17).normal(size=BIG) * 1e30, 18, 0.01)
    data[0, 0, :3] = [1e39, -1e39, np.inf]
    return write_fits(tmp_path / "f64.fits", data, CUBE), as_float32(data)


def case_fits_int16_scaled(tmp_path):
    raw = rng(19).integers(-32768, 32767, size=(3, 8, 9), dtype=np.int16)
    raw[0, 0, :3] = -32768
    path = write_fits(tmp_path / "i16.fits", raw,
                      CUBE + [("BSCALE", 0.5), ("BZERO", 100.0), ("BLANK", -32768)])
    expected = np.where(raw == -32768, np.nan, raw * 0.5 + 100.0).astype(np.float32)
    return path, expected


def case_fits_uint8(tmp_path):
    raw = rng(20).integers(0, 255, size=(6, 7), dtype=np.uint8)
    return write_fits(tmp_path / "u8.fits", raw, SKY), raw.astype(np.float32)


def case_fits_int32(tmp_path):
    raw = rng(21).integers(-2**31, 2**31 - 1, size=(6, 7), dtype=np.int32)
    return write_fits(tmp_path / "i32.fits", raw, SKY), raw.astype(np.float32)


def case_fits_int64(tmp_path):
    raw = rng(22).integers(-2**62, 2**62, size=(6, 7), dtype=np.int64)
    return write_fits(tmp_path / "i64.fits", raw, SKY), raw.astype(np.float32)


def case_fits_float32_scaled(tmp_path):
    data = with_blanks(rng(23).normal(size=(6, 7)).astype(np.float32), 24)
    path = write_fits(tmp_path / "fs.fits", data, SKY + [("BSCALE", 2.0), ("BZERO", 1.0)])
    return path, (data.astype(np.float64) * 2.0 + 1.0).astype(np.float32)


def case_memory(tmp_path):
    """An in-memory image: a regrid onto the source's own grid."""
    data = rng(25).normal(size=(2, 30, 40)).astype(np.float32)
    source = images.image(write_fits(tmp_path / "r.fits", data, CUBE))
    out = source.regrid([1, 2], source.coordinates())
    return out, out.getdata()


def case_memory_putdata(tmp_path):
    """An in-memory image whose raster was replaced by doubles."""
    data = rng(26).normal(size=(2, 30, 40)).astype(np.float32)
    source = images.image(write_fits(tmp_path / "r.fits", data, CUBE))
    out = source.regrid([1, 2], source.coordinates())
    replaced = rng(27).normal(size=(2, 30, 40)) * 1e40
    out.putdata(replaced)
    return out, as_float32(replaced)


def case_corpus_kat7(tmp_path):
    """A real image table another program wrote."""
    path = copy_image_corpus(tmp_path, "kat7.image")
    return path, images.image(path).getdata().astype(np.float32)


CASES = {name[len("case_"):]: fn for name, fn in sorted(globals().items())
         if name.startswith("case_")}

# SHA-256 of each case's FITS file as the export wrote it before it was
# streamed a block at a time.
REFERENCE = {
    "corpus_kat7": "6f07f1432f68665e15e287681e6339a37403f5095ec60397540c7a0b96853b82",
    "fits_float32": "c2fbf239231d85a70695dd05bd2ecdf53541c8f439d8e3fed1d475e3f2cece74",
    "fits_float32_big": "8e454fcf3e43e5203177786b348d742eac6cca14415de12fd98f26d351862424",
    "fits_float32_scaled": "b99019c8d8f8507f2af1d97289ef86224eefb483b9c0f39a5dc4f995b6a4b59c",
    "fits_float64": "743c801a78c935565302576f6234377ef0e203cd3558dd64a5344e2bb6f32c1c",
    "fits_int16_scaled": "ae62fbb80463eabc2d0c3c2b54c03fe4f8e1ba84d579d8daf6847f21b409bafb",
    "fits_int32": "8cf95508ea2cefc67202b10abbdeef07f665078b077cf1bc60758a6ce327fafc",
    "fits_int64": "a92c5a2dbd69ee73e096c603e65ac0ea6061578c06675f9d77f0bbaed63089d4",
    "fits_uint8": "0664ef82e42df23f9b6e8d0dfbd24f1750cebbb7a15e43b7f457726e2f03226f",
    "memory": "2880c860e8a36e49e5f0428fe690f6161b5e9f6a0496f2dc98886a5ab2b1d903",
    "memory_putdata": "50d11faade97a2688189eb9e6b236933c9e94c7c996f3997cc5454ead6eccdc5",
    "table_big": "acd8c3043dedabf0ed91d04304c7d90b4dff4072ff8dbaefd75b8c87a649cccb",
    "table_degenerate": "4adf40f5a2e1e3b2003158310dd4b4af23c841ae753e38db70d6f6fc103b0fc0",
    "table_double": "f6b7f86f534a59b108f89b3f077b8a9e7be440552bd1dd591681cbda34b8a99c",
    "table_float": "e55bbc73550eeee4f6e9834e3eea3c9c802a43a60292cec96fd076e46663f701",
    "table_int_tiled": "1e4a8080d6e7cc7346afe2b5833e535efcefd618ac8557e3fa49ad84afe3a4bf",
    "table_masked": "6ce76061c0b9b4c222ab09478953c6163a3347c11366571d16f022d0e003e1f2",
    "table_masked_big": "96b120de06877e27ec14bc0e50a3ffabcf5cc1280ed54ecfed49e163809bb2eb",
    "table_multitile": "391a9d7672bc586cb0b7f68bc33ee314e9cf371fef755fd73377d8eb838eae1d",
    "table_one_pixel": "cb9da505a6f011ea9413d896ab2f7bdbf72ee0e7f8eacee7dd5380b084ec561a",
    "table_standard": "1077c06f314a5555944db98cf041f68e1e8cd8f01e603d7cf5cfe19a4ce1c224",
}


def open_case(tmp_path, name):
    source, expected = CASES[name](tmp_path)
    im = source if isinstance(source, images.image) else images.image(source)
    return im, expected


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def header_length(path):
    """Bytes up to the end of the 2880-byte block holding the END card."""
    with open(path, "rb") as f:
        head = f.read(1 << 20)
    for at in range(0, len(head), 80):
        if head[at:at + 80].rstrip() == b"END":
            return (at // 2880 + 1) * 2880
    raise AssertionError("no END card")


def leftovers(directory):
    return [n for n in os.listdir(directory) if "tessaryl-" in n or ".staging-" in n]


@pytest.mark.parametrize("name", sorted(CASES))
def test_export_bytes_and_pixels(tmp_path, name):
    im, expected = open_case(tmp_path, name)
    out = str(tmp_path / "out.fits")
    im.tofits(out)
    assert sha256(out) == REFERENCE[name]
    size = os.path.getsize(out)
    with fits.open(out) as hdul:
        hdul.verify("exception")
        header = hdul[0].header
        pixels = np.array(hdul[0].data)
    header_bytes = header_length(out)
    assert header["BITPIX"] == -32 and pixels.dtype == np.dtype(">f4")
    assert pixels.shape == expected.shape
    # The data part: every pixel's big-endian bits, then zeros to the block.
    data_bytes = np.ascontiguousarray(expected, dtype=">f4").tobytes()
    assert header_bytes % 2880 == 0 and size % 2880 == 0
    with open(out, "rb") as f:
        f.seek(header_bytes)
        stored = f.read()
    assert len(stored) == size - header_bytes
    assert stored[len(data_bytes):] == bytes(len(stored) - len(data_bytes))
    got = np.frombuffer(stored[:len(data_bytes)], ">f4").reshape(expected.shape)
    # NaN pixels compare as NaN; all others bit for bit.
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    finite = ~np.isnan(expected)
    assert got[finite].tobytes() == np.ascontiguousarray(expected[finite], ">f4").tobytes()
    # Read back by this system: the same pixels and mask.
    back = images.image(out)
    np.testing.assert_array_equal(back.getdata(), pixels)
    np.testing.assert_array_equal(back.getmask(), np.isnan(expected))
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name", [n for n in sorted(CASES) if n.startswith("fits_")])
def test_saveas_of_fits_files(tmp_path, name):
    """saveas of every kind of FITS pixels (copied or decoded a chunk at a
    time) keeps the pixels, as float32 (float64 for BITPIX -64), and the
    blanks as the mask."""
    im, expected = open_case(tmp_path, name)
    im.saveas(str(tmp_path / "s.im"))
    saved = images.image(str(tmp_path / "s.im"))
    data = saved.getdata()
    assert data.dtype == (np.float64 if name == "fits_float64" else np.float32)
    np.testing.assert_array_equal(as_float32(data), expected)
    np.testing.assert_array_equal(saved.getmask(), np.isnan(expected))


# --- A writer killed or out of disk -------------------------------------------------

WRITER = r"""
import resource, signal, sys
from tessaryl import images
source, out, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
im = images.image(source)
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
print("ready", flush=True)
try:
    while True:
        im.tofits(out)
        if limit:
            break
except RuntimeError as e:
    print(e, flush=True)
    sys.exit(3)
"""


def writer(source, out, limit=0):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    proc = subprocess.Popen([sys.executable, "-c", WRITER, source, out, str(limit)],
                            stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
    return proc


@pytest.fixture(scope="module")
def cube(tmp_path_factory):
    """A 32 MB image table with a mask and the FITS file it exports to."""
    tmp = tmp_path_factory.mktemp("cube")
    data = rng(30).normal(size=(8, 1024, 1024)).astype(np.float32)
    valid = np.ones(data.shape, bool)
    valid[3, 100:200, :] = False
    path = new_image_table(tmp / "c0.im", data)
    add_mask(path, valid)
    images.image(path).saveas(str(tmp / "c.im"))
    out = str(tmp / "c.fits")
    images.image(str(tmp / "c.im")).tofits(out)
    return str(tmp / "c.im"), sha256(out), os.path.getsize(out)


@pytest.mark.parametrize("before", ["nothing", "an older file"])
def test_killed_writer_leaves_old_or_whole_file(tmp_path, cube, before):
    source, digest, _ = cube
    out = str(tmp_path / "k.fits")
    if before != "nothing":
        with open(out, "wb") as f:
            f.write(b"SIMPLE  = the file that was there")
    old = open(out, "rb").read() if os.path.exists(out) else None
    r = random.Random(56)
    for _ in range(8):
        proc = writer(source, out)
        time.sleep(r.uniform(0.0, 0.4))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        if not os.path.exists(out):
            assert old is None
        elif old is not None and os.path.getsize(out) == len(old):
            assert open(out, "rb").read() == old
        else:
            assert sha256(out) == digest
    # The next export sweeps what the killed writers left beside the path.
    images.image(source).tofits(out)
    assert sha256(out) == digest
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("where", ["header", "data", "padding"])
def test_full_disk_leaves_the_old_file(tmp_path, cube, where):
    source, digest, size = cube
    limit = {"header": 100, "data": 5 << 20, "padding": size - 100}[where]
    out = tmp_path / "full.fits"
    out.write_bytes(b"the file that was there")
    proc = writer(source, str(out), limit)
    message = proc.stdout.read()
    assert proc.wait() == 3
    assert "FITS write: File too large" in message and str(out) in message
    assert out.read_bytes() == b"the file that was there"
    assert leftovers(tmp_path) == []
    images.image(source).tofits(str(out))
    assert sha256(str(out)) == digest
