"""Images written: image tables made from a shape or saved from another
image, rasters replaced, and FITS files exported. Results are read back in
a fresh process, FITS output is checked against astropy."""

import datetime
import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import images, tables

from corpus import copy_image_corpus
from table_dat_bytes import Fields
from fits_files import write_fits

fits = pytest.importorskip("astropy.io.fits")
wcs = pytest.importorskip("astropy.wcs")

DEG = math.pi / 180
MAS = DEG / 3600e3


SKY = [("CTYPE1", "RA---SIN"), ("CRVAL1", 150.123456789012345), ("CRPIX1", 12.5),
       ("CDELT1", -2e-3), ("CUNIT1", "deg"), ("CTYPE2", "DEC--SIN"), ("CRVAL2", -30.0),
       ("CRPIX2", 8.0), ("CDELT2", 3e-3), ("CUNIT2", "deg")]
CUBE = SKY + [("CTYPE3", "STOKES"), ("CRVAL3", 1.0), ("CRPIX3", 1.0), ("CDELT3", 1.0),
              ("CTYPE4", "FREQ"), ("CRVAL4", 1.4e9), ("CRPIX4", 2.0), ("CDELT4", 2e6),
              ("CUNIT4", "Hz")]


def in_child(code, *args):
    """Runs `code` in a fresh interpreter (the JSON it prints is returned)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                         env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


READ_BACK = """
import json, sys
import numpy as np
from tessaryl import images, tables
im = images.image(sys.argv[1])
pix = json.loads(sys.argv[2])
t = tables.table(sys.argv[1])
print(json.dumps({
    "shape": list(im.shape()), "data": im.getdata().astype(float).ravel().tolist(),
    "dtype": str(im.getdata().dtype), "unit": im.unit(), "info": repr(im.imageinfo()),
    "misc": repr(im.miscinfo()), "world": [list(im.toworld(tuple(p))) for p in pix],
    "columns": t.colnames(), "nrow": t.nrows(), "keywords": list(t.getkeywords()),
}))
"""


def sample_pixels(shape, n=12):
    rng = np.random.default_rng(3)
    return [[float(rng.uniform(-2, s + 2)) for s in shape] for _ in range(n)]


def check_saved(path, source, data, dtype=np.float32, ours=True):
    """The image table at `path` read in another process agrees with the
    open image `source` and holds `data` as `dtype`; with `ours`, its
    keywords and table.info are those this module writes."""
    pix = sample_pixels(source.shape())
    got = in_child(READ_BACK, str(path), json.dumps(pix))
    assert tuple(got["shape"]) == source.shape()
    assert got["dtype"] == np.dtype(dtype).name
    np.testing.assert_array_equal(np.array(got["data"]), data.astype(dtype).ravel())
    assert got["unit"] == source.unit()
    assert got["info"] == repr(source.imageinfo())
    assert got["misc"] == repr(source.miscinfo())
    for p, w in zip(pix, got["world"]):
        np.testing.assert_allclose(w, source.toworld(tuple(p)), rtol=1e-12, atol=1e-12)
    assert got["columns"] == ["map"] and got["nrow"] == 1
    if not ours:
        return
    # In the order other writers give them; miscinfo only when it holds something.
    assert got["keywords"] == (["logtable", "coords", "imageinfo", "units"]
                               + (["miscinfo"] if source.miscinfo() else []))
    assert (pathlib.Path(path) / "table.info").read_bytes() == b"Type = Image\nSubType = \n\n"


# --- Image tables created and saved ---------------------------------------------

def test_new_image_from_shape_and_coordinates(tmp_path):
    src = images.image(write_fits(tmp_path / "c.fits", np.zeros((2, 2, 16, 24), np.float32), CUBE))
    path = tmp_path / "new.im"
    im = images.image(str(path), shape=[2, 2, 16, 24], coordsys=src.coordinates())
    assert im.shape() == (2, 2, 16, 24)
    assert im.getdata().dtype == np.float32 and not im.getdata().any()
    data = np.random.default_rng(1).normal(size=(2, 2, 16, 24))
    im.putdata(data)
    np.testing.assert_array_equal(im.getdata(), data.astype(np.float32))
    for p in sample_pixels(im.shape()):
        np.testing.assert_allclose(im.toworld(tuple(p)), src.toworld(tuple(p)), rtol=1e-12)
    check_saved(path, im, data)
    t = tables.table(str(path))
    assert "direction0" in t.getkeyword("coords")
    assert t.getcell("map", 0).shape == (2, 2, 16, 24)


def test_new_image_with_default_coordinates(tmp_path):
    im = images.image(str(tmp_path / "d.im"), shape=[3, 8, 8])
    assert im.shape() == (3, 8, 8)
    assert im.imageinfo() == {"imagetype": "Intensity", "objectname": ""}
    check_saved(tmp_path / "d.im", im, np.zeros((3, 8, 8)))


def test_saveas_of_fits_and_of_image_tables(tmp_path):
    data = np.arange(2 * 2 * 16 * 24, dtype=np.float32).reshape(2, 2, 16, 24) / 7
    cards = CUBE + [("BUNIT", "Jy/beam"), ("BMAJ", 1e-3), ("BMIN", 5e-4), ("BPA", 30.0)]
    src = images.image(write_fits(tmp_path / "s.fits", data, cards))
    src.saveas(str(tmp_path / "a.im"))
    check_saved(tmp_path / "a.im", src, data)
    # Table to table, then over an existing image table.
    a = images.image(str(tmp_path / "a.im"))
    a.saveas(tmp_path / "b.im")
    check_saved(tmp_path / "b.im", a, data)
    images.image(str(tmp_path / "c.im"), shape=[4])
    a.saveas(str(tmp_path / "c.im"))
    check_saved(tmp_path / "c.im", a, data)
    # Saving over the image's own table keeps it readable.
    a.saveas(str(tmp_path / "a.im"))
    check_saved(tmp_path / "a.im", a, data)


@pytest.mark.parametrize("big_endian", [False, True], ids=["little-endian", "big-endian"])
@pytest.mark.parametrize("shape", [(3, 5, 7), (1,), (2, 3, 301, 299)])
def test_saveas_copies_image_table_pixels(tmp_path, shape, big_endian):
    from test_images import big_endian_twin

    data = np.random.default_rng(5).normal(size=shape).astype(np.float32)
    data.flat[::11] = np.nan
    src_path = str(tmp_path / "src.im")
    images.image(src_path, shape=list(shape)).putdata(data)
    if big_endian:
        src_path = big_endian_twin(src_path, tmp_path / "twin.im")
    src = images.image(src_path)
    out = tmp_path / "out.im"
    images.image(str(out), shape=[4])  # an image table the copy replaces
    src.saveas(str(out))
    check_saved(out, src, data)
    # The new tile file holds the raster as NumPy writes it: little-endian,
    # C order of the NumPy shape.
    tiles = [n for n in os.listdir(out) if "_TSM" in n]
    assert len(tiles) == 1
    assert (out / tiles[0]).read_bytes()[: data.nbytes] == data.astype("<f4").tobytes()
    assert no_staging_left(tmp_path)


@pytest.mark.parametrize("dtype, blanks", [(np.float32, False), (np.float32, True),
                                           (np.float64, True)])
def test_saveas_of_fits_pixels(tmp_path, dtype, blanks):
    # Several copy chunks, axes that no chunk divides.
    data = np.random.default_rng(8).normal(size=(3, 701, 999)).astype(dtype)
    if blanks:
        data[1, 3:9, 17] = np.nan
    src = images.image(write_fits(tmp_path / "s.fits", data, SKY))
    out = tmp_path / "s.im"
    src.saveas(str(out))
    # float64 pixels stay doubles.
    expected = fits.getdata(str(tmp_path / "s.fits")).astype(dtype)
    again = images.image(str(out))
    assert again.getdata().dtype == dtype
    np.testing.assert_array_equal(again.getdata(), expected)
    np.testing.assert_array_equal(again.getmask(), np.isnan(expected))
    tiles = [n for n in os.listdir(out) if "_TSM" in n]
    little = expected.astype(expected.dtype.newbyteorder("<"))
    assert (out / tiles[0]).read_bytes()[: expected.nbytes] == little.tobytes()
    assert os.path.isdir(out / "mask0") == blanks
    if blanks:
        # The mask table is laid out as the image's raster is.
        mask = tables.table(str(out / "mask0"))
        assert mask.getdminfo()["*1"]["TYPE"] == "TiledCellStMan"
        desc = mask.getcoldesc("PagedArray")
        assert desc["dataManagerType"] == "TiledShapeStMan" and "shape" not in desc
        assert sorted(n for n in os.listdir(out / "mask0") if n.startswith("table.f")) == [
            "table.f0", "table.f0_TSM0"]
    # And from that image table to another.
    again.saveas(str(tmp_path / "t.im"))
    np.testing.assert_array_equal(images.image(str(tmp_path / "t.im")).getdata(), expected)
    assert images.image(str(tmp_path / "t.im")).getdata().dtype == dtype


@pytest.mark.parametrize("kind", ["fits", "image table"])
def test_saveas_of_a_source_cut_after_opening_is_an_error(tmp_path, kind):
    data = np.ones((8, 256, 256), np.float32)
    if kind == "fits":
        src_path = write_fits(tmp_path / "cut.fits", data, SKY)
        victim = src_path
    else:
        src_path = str(tmp_path / "cut.im")
        images.image(src_path, shape=list(data.shape)).putdata(data)
        victim = os.path.join(src_path, [n for n in os.listdir(src_path) if "_TSM" in n][0])
    im = images.image(src_path)
    os.truncate(victim, os.path.getsize(victim) // 2)
    with pytest.raises(RuntimeError, match="ends"):
        im.saveas(str(tmp_path / "out.im"))
    assert not os.path.exists(tmp_path / "out.im")
    assert no_staging_left(tmp_path)


def unsynced_pages(path):
    """Dirty and under-writeback page counts of the file at `path`
    (cachestat); None where the kernel lacks the call."""
    import ctypes

    class Range(ctypes.Structure):
        _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]

    class Stat(ctypes.Structure):
        _fields_ = [(n, ctypes.c_uint64) for n in ("cache", "dirty", "writeback", "evicted",
                                                   "recently_evicted")]

    if sys.platform != "linux" or os.uname().machine != "x86_64":
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        st = Stat()
        if libc.syscall(451, fd, ctypes.byref(Range(0, 0)), ctypes.byref(st), 0) != 0:
            return None
        return st.dirty + st.writeback
    finally:
        os.close(fd)


@pytest.mark.parametrize("source", ["image table", "fits", "in memory"])
def test_saveas_leaves_every_file_on_disk(tmp_path, source):
    # The whole new tree, pixels included, is synced before it takes the path.
    data = np.random.default_rng(2).normal(size=(600, 400)).astype(np.float32)
    if source == "fits":
        src = images.image(write_fits(tmp_path / "s.fits", data, SKY))
    else:
        images.image(str(tmp_path / "s.im"), shape=list(data.shape)).putdata(data)
        src = images.image(str(tmp_path / "s.im"))
        if source == "in memory":
            src = src.regrid([0, 1], src.coordinates())
            src.putdata(data)
    out = tmp_path / "out.im"
    src.saveas(str(out))
    files = [os.path.join(d, n) for d, _, names in os.walk(out) for n in names]
    counts = {f: unsynced_pages(f) for f in files}
    if None in counts.values():
        pytest.skip("no cachestat")
    assert counts and not {f: n for f, n in counts.items() if n}


def no_staging_left(directory):
    return not [n for n in os.listdir(directory)
                if "tessaryl-new" in n or "tessaryl-tmp" in n or ".staging-" in n]


@pytest.mark.parametrize("what", ["plain directory", "file", "symlink to image", "dangling symlink"])
def test_only_image_tables_are_replaced(tmp_path, what):
    target = tmp_path / "target"
    images.image(str(tmp_path / "real.im"), shape=[2, 2])
    if what == "plain directory":
        target.mkdir()
        (target / "keep.txt").write_text("precious")
    elif what == "file":
        target.write_text("precious")
    elif what == "symlink to image":
        target.symlink_to(tmp_path / "real.im")
    else:
        target.symlink_to(tmp_path / "nowhere")
    before = sorted(os.listdir(tmp_path))
    src = images.image(str(tmp_path / "real.im"))
    with pytest.raises(RuntimeError, match="cannot replace existing image"):
        images.image(str(target), shape=[3])
    with pytest.raises(RuntimeError, match="cannot replace existing image"):
        src.saveas(str(target))
    assert sorted(os.listdir(tmp_path)) == before
    if what == "plain directory":
        assert (target / "keep.txt").read_text() == "precious"
    elif what == "file":
        assert target.read_text() == "precious"
    assert images.image(str(tmp_path / "real.im")).shape() == (2, 2)


@pytest.mark.parametrize("create", [
    lambda path, src: images.image(path, shape=[3], overwrite=False),
    lambda path, src: images.image(path, shape=[3]),
    lambda path, src: src.saveas(path),
], ids=["new, no overwrite", "new", "saveas"])
def test_images_are_created_into_an_empty_directory(tmp_path, create):
    src = images.image(str(tmp_path / "src.im"), shape=[3])
    src.putdata(np.arange(3.0))
    src = images.image(str(tmp_path / "src.im"))
    target = tmp_path / "target"
    target.mkdir()
    create(str(target), src)
    im = images.image(str(target))
    assert im.shape() == (3,)
    assert sorted(os.listdir(tmp_path)) == ["src.im", "target"]


def test_overwrite_flag(tmp_path):
    path = str(tmp_path / "o.im")
    images.image(path, shape=[2, 3]).putdata(np.ones((2, 3)))
    with pytest.raises(RuntimeError, match="already exists and should not be overwritten"):
        images.image(path, shape=[4], overwrite=False)
    np.testing.assert_array_equal(images.image(path).getdata(), np.ones((2, 3)))
    im = images.image(path, shape=[4])
    assert im.shape() == (4,) and images.image(path).shape() == (4,)
    assert no_staging_left(tmp_path)


def test_failed_creation_leaves_nothing(tmp_path):
    with pytest.raises(RuntimeError, match="cannot create image"):
        images.image(str(tmp_path / "missing" / "x.im"), shape=[2])
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    try:
        if os.access(ro, os.W_OK):
            pytest.skip("running with permissions that ignore modes")
        src = images.image(str(tmp_path / "s.im"), shape=[2])
        with pytest.raises(RuntimeError):
            src.saveas(str(ro / "x.im"))
        with pytest.raises(RuntimeError):
            src.tofits(str(ro / "x.fits"))
        assert os.listdir(ro) == []
    finally:
        ro.chmod(0o755)
    assert no_staging_left(tmp_path)


# --- The layout and records other writers give image tables ----------------------

def column_tail(table_dat):
    """The array column's description (without its keywords) and the column
    set of a one-column table's table.dat, parsed field by field."""
    f = Fields(table_dat, table_dat.index(b"ArrayColumnDesc<") - 8)
    col = f.array_column_head()
    start = f.at
    f.at = start + f.take(">I")  # the column keywords, skipped whole
    col["v3"], col["byte"] = f.take(">I"), f.take(">B")
    cs = {"version": f.take(">i"), "nrow": f.take(">I"), "seq_count": f.take(">I")}
    cs["managers"] = [(f.text(), f.take(">I")) for _ in range(f.take(">I"))]
    cs["entry"] = (f.take(">I"), f.text(), f.take(">I"), f.take(">I"))
    # No shape: a 0 byte, or (as this system's general writer still puts it)
    # a 1 byte and an empty shape.
    has_shape = f.take(">B")
    cs["shape"] = f.iposition() if has_shape else []
    cs["blobs"] = [f.take(">I")]
    cs["rest"] = len(table_dat) - f.at - cs["blobs"][0]
    return col, cs


COORDS_IN_CHILD = """
import json, sys
import numpy as np
from tessaryl import tables
def plain(v):
    if isinstance(v, dict):
        return {"record": [[k, plain(x)] for k, x in v.items()]}
    if isinstance(v, np.ndarray):
        return {"array": v.dtype.kind, "shape": list(v.shape), "values": v.ravel().tolist()}
    if isinstance(v, (list, tuple)):
        return {"list": [plain(x) for x in v]}
    if isinstance(v, (bool, np.bool_)):
        return {"bool": bool(v)}
    if isinstance(v, (int, np.integer)):
        return {"int": int(v)}
    if isinstance(v, (float, np.floating)):
        return {"float": float(v)}
    return {"str": v}
t = tables.table(sys.argv[1])
print(json.dumps({"keywords": list(t.getkeywords()), "coords": plain(t.getkeyword("coords")),
                  "column": t.getcoldesc("map")}))
"""


def coords_of(path):
    """The keywords, the coords record (its fields tagged with their kinds)
    and the raster's description of the image table at `path`, read in a
    fresh process."""
    return in_child(COORDS_IN_CHILD, str(path))


def untag(v):
    """A tagged coords value as Python values: dicts, NumPy arrays, lists."""
    if "array" in v:
        return np.array(v["values"]).reshape(v["shape"])
    (kind, x), = v.items()
    if kind == "record":
        return {k: untag(e) for k, e in x}
    if kind == "list":
        return [untag(e) for e in x]
    return x


def same_record(ours, real, path="", unchecked=()):
    """`ours` has the fields of `real` in its order with values of the same
    kinds, and equal values except at the paths in `unchecked`."""
    (kind, x), = ((k, v) for k, v in ours.items() if k not in ("shape", "values"))
    (real_kind, y), = ((k, v) for k, v in real.items() if k not in ("shape", "values"))
    assert kind == real_kind, path
    if kind == "record":
        assert [k for k, _ in x] == [k for k, _ in y], path
        for (k, a), (_, b) in zip(x, y):
            same_record(a, b, f"{path}.{k}", unchecked)
        return
    if kind == "list":
        assert len(x) == len(y), path
        for a, b in zip(x, y):
            same_record(a, b, path, unchecked)
        return
    if kind == "array":
        assert (x, ours["shape"]) == (y, real["shape"]), path
        x, y = ours["values"], real["values"]
    if any(path.startswith(u) for u in unchecked):
        return
    if kind in ("float", "array") and x and isinstance(np.ravel(x)[0], float):
        np.testing.assert_allclose(x, y, rtol=1e-12, atol=1e-15, err_msg=path)
    else:
        assert x == y, path


def mjd_of(moment):
    """The MJD of a datetime, by the standard library."""
    return (moment - datetime.datetime(1858, 11, 17)).total_seconds() / 86400.0


def test_image_table_is_laid_out_as_a_real_image(tmp_path):
    real = pathlib.Path(copy_image_corpus(tmp_path, "kat7.image"))
    path = tmp_path / "new.im"
    im = images.image(str(path), shape=[1, 1, 256, 256])
    data = np.random.default_rng(7).normal(size=(1, 1, 256, 256)).astype(np.float32)
    im.putdata(data)
    check_saved(path, im, data)
    # The header of the TiledCellStMan: byte for byte (one hypercube of the
    # image's shape, no row axis, one tile); the pixels in tile file 0.
    assert (path / "table.f0").read_bytes() == (real / "table.f0").read_bytes()
    assert sorted(os.listdir(path)) == sorted(os.listdir(real))
    tiles = (path / "table.f0_TSM0").read_bytes()
    assert len(tiles) == (real / "table.f0_TSM0").stat().st_size
    assert tiles == data.astype("<f4").tobytes()
    # The column description names TiledShapeStMan with the axis count and
    # no shape; the column set binds it to the TiledCellStMan.
    ours, real_tail = column_tail((path / "table.dat").read_bytes()), column_tail(
        (real / "table.dat").read_bytes())
    assert ours == real_tail
    assert ours[0]["dm_type"] == "TiledShapeStMan" and ours[1]["managers"] == [("TiledCellStMan", 0)]
    assert b"Hypercolumn_map" in (path / "table.dat").read_bytes()
    for name in ["table.info", "logtable/table.info"]:
        assert (path / name).read_bytes() == (real / name).read_bytes(), name
    got, want = coords_of(path), coords_of(real)
    assert got["keywords"] == want["keywords"] == ["logtable", "coords", "imageinfo", "units"]
    assert got["column"] == want["column"]
    # The real image saved anew: the same header, keywords and coords record.
    images.image(str(real)).saveas(str(tmp_path / "copy.im"))
    assert (tmp_path / "copy.im" / "table.f0").read_bytes() == (real / "table.f0").read_bytes()
    copy = coords_of(tmp_path / "copy.im")
    assert copy["keywords"] == want["keywords"]
    same_record(copy["coords"], want["coords"])


def kat7_fits(tmp_path, coords):
    """A FITS file, written by astropy, of the coordinates and observation
    that the real image's coords record holds."""
    d, s = coords["direction0"], coords["spectral2"]
    when = datetime.datetime(1858, 11, 17) + datetime.timedelta(days=coords["obsdate"]["m0"]["value"])
    cards = [("CTYPE1", "RA---SIN"), ("CRVAL1", np.degrees(d["crval"][0])),
             ("CDELT1", np.degrees(d["cdelt"][0])), ("CRPIX1", d["crpix"][0] + 1), ("CUNIT1", "deg"),
             ("CTYPE2", "DEC--SIN"), ("CRVAL2", np.degrees(d["crval"][1])),
             ("CDELT2", np.degrees(d["cdelt"][1])), ("CRPIX2", d["crpix"][1] + 1), ("CUNIT2", "deg"),
             ("RADESYS", "FK5"), ("EQUINOX", 2000.0),
             ("CTYPE3", "STOKES"), ("CRVAL3", 1.0), ("CDELT3", 1.0), ("CRPIX3", 1.0),
             ("CTYPE4", "FREQ"), ("CRVAL4", s["wcs"]["crval"]), ("CDELT4", s["wcs"]["cdelt"]),
             ("CRPIX4", s["wcs"]["crpix"] + 1), ("CUNIT4", "Hz"),
             ("RESTFRQ", s["restfreq"]), ("SPECSYS", "SOURCE"),
             ("DATE-OBS", when.isoformat(timespec="microseconds")),
             ("TELESCOP", coords["telescope"]), ("OBSERVER", coords["observer"])]
    return write_fits(tmp_path / "kat7.fits", np.zeros((1, 1, 256, 256), np.float32), cards), cards


def test_coords_record_is_that_of_a_real_image(tmp_path):
    real = copy_image_corpus(tmp_path, "kat7.image")
    want = coords_of(real)
    source, cards = kat7_fits(tmp_path, untag(want["coords"]))
    images.image(source).saveas(str(tmp_path / "k.im"))
    got = coords_of(tmp_path / "k.im")
    # Field for field in the real record's order and kinds; the values too,
    # but for the pointing centre and telescope position, which FITS does not
    # carry, and the real image's own replacement values.
    same_record(got["coords"], want["coords"],
                unchecked=(".pointingcenter", ".telescopeposition", ".worldreplace0", ".obsdate"))
    coords = untag(got["coords"])
    assert coords["obsdate"]["refer"] == "UTC"
    assert coords["obsdate"]["m0"]["value"] == pytest.approx(
        untag(want["coords"])["obsdate"]["m0"]["value"], abs=1e-10)
    # The native pole of the projection as astropy sets it.
    w = wcs.WCS(dict(cards[:12] + [("NAXIS", 2), ("NAXIS1", 256), ("NAXIS2", 256)]))
    w.wcs.set()
    assert coords["direction0"]["latpole"] == pytest.approx(w.wcs.latpole, rel=1e-12)
    assert coords["direction0"]["longpole"] == pytest.approx(w.wcs.lonpole, rel=1e-12)


GALACTIC = [("CTYPE1", "GLON-SIN"), ("CRVAL1", 10.0), ("CRPIX1", 8.0), ("CDELT1", -1e-3),
            ("CTYPE2", "GLAT-SIN"), ("CRVAL2", 20.0), ("CRPIX2", 8.0), ("CDELT2", 1e-3)]


@pytest.mark.parametrize("cards, data, check", [
    (CUBE + [("RESTFRQ", 1.420405752e9)], None,
     lambda c, im: (c["spectral2"]["restfreq"] == 1.420405752e9
                    and list(c["spectral2"]["restfreqs"]) == [1.420405752e9])),
    (CUBE + [("RESTFREQ", 1.6654018e9)], None,
     lambda c, im: c["spectral2"]["restfreq"] == 1.6654018e9),
    (CUBE + [("DATE-OBS", "2011-12-18T04:35:07.615")], None,
     lambda c, im: (c["obsdate"]["refer"] == "UTC" and c["obsdate"]["m0"]["unit"] == "d"
                    and c["obsdate"]["m0"]["value"] == pytest.approx(
                        mjd_of(datetime.datetime(2011, 12, 18, 4, 35, 7, 615000)), abs=1e-11))),
    (CUBE + [("DATE-OBS", "1998-03-02")], None,
     lambda c, im: c["obsdate"]["m0"]["value"] == mjd_of(datetime.datetime(1998, 3, 2))),
    (CUBE, None,
     lambda c, im: (c["obsdate"]["refer"], c["obsdate"]["m0"]["value"]) == ("LAST", 0.0)),
    (CUBE + [("TELESCOP", "KAT-7"), ("OBSERVER", "A. Observer")], None,
     lambda c, im: (c["telescope"], c["observer"]) == ("KAT-7", "A. Observer")),
    (GALACTIC, np.zeros((16, 16), np.float32),
     lambda c, im: (c["direction0"]["system"] == "GALACTIC"
                    and c["direction0"]["axes"] == ["Longitude", "Latitude"])),
    (SKY, np.zeros((16, 24), np.float32),
     lambda c, im: c["direction0"]["axes"] == ["Right Ascension", "Declination"]),
    (CUBE, np.zeros((2, 4, 16, 24), np.float32),
     lambda c, im: c["stokes1"]["stokes"] == ["I", "Q", "U", "V"]),
    (CUBE, np.random.default_rng(6).normal(size=(2, 2, 16, 24)),
     lambda c, im: im["column"]["valueType"] == "double"),
], ids=["RESTFRQ", "RESTFREQ", "DATE-OBS", "DATE-OBS date only", "no date", "TELESCOP OBSERVER",
        "galactic", "equatorial", "Stokes axis of 4", "float64"])
def test_fits_metadata_reaches_the_saved_image(tmp_path, cards, data, check):
    if data is None:
        data = np.zeros((2, 2, 16, 24), np.float32)
    src = images.image(write_fits(tmp_path / "m.fits", data, cards))
    src.saveas(str(tmp_path / "m.im"))
    got = coords_of(tmp_path / "m.im")
    assert check(untag(got["coords"]), got)
    check_saved(tmp_path / "m.im", src, data, dtype=data.dtype)


def test_fits_metadata_survives_tofits(tmp_path):
    cards = CUBE + [("RESTFRQ", 1.420405752e9), ("SPECSYS", "BARYCENT"), ("TELESCOP", "KAT-7"),
                    ("OBSERVER", "someone"), ("DATE-OBS", "2011-12-18T04:35:07.615000")]
    images.image(write_fits(tmp_path / "m.fits", np.zeros((2, 2, 16, 24), np.float32), cards)).saveas(
        str(tmp_path / "m.im"))
    images.image(str(tmp_path / "m.im")).tofits(str(tmp_path / "back.fits"))
    header, _ = verified_header(str(tmp_path / "back.fits"))
    for key, value in cards[-5:]:
        assert header[key] == value, key


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8])
def test_stokes_axis_of_a_new_image_names_every_pixel(tmp_path, n):
    images.image(str(tmp_path / "s.im"), shape=[1, n, 8, 8])
    stokes = untag(coords_of(tmp_path / "s.im")["coords"])["stokes1"]
    assert stokes["stokes"] == ["I", "Q", "U", "V", "RR", "RL", "LR", "LL"][:n]
    assert list(stokes["crval"]) == [1.0] and list(stokes["cdelt"]) == [1.0]


def test_image_tables_in_the_former_layout_still_read(tmp_path):
    """Images this module wrote before: a TiledShapeStMan with a row axis and
    its pixels in tile file 1."""
    from test_images import coords_record, make_image_table

    data = np.random.default_rng(9).normal(size=(2, 1, 8, 6)).astype(np.float32)
    old = make_image_table(tmp_path / "old.im", data, {
        "coords": coords_record(data.shape), "imageinfo": {"imagetype": "Intensity"},
        "units": "Jy", "miscinfo": {}, "logtable": "Table: logtable"})
    assert os.path.exists(os.path.join(old, "table.f0_TSM1"))
    cube = tables.table(old).getdminfo()["*1"]["SPEC"]["HYPERCUBES"]["*2"]["CubeShape"]
    assert len(cube) == 5  # the four image axes and the row axis
    im = images.image(old)
    np.testing.assert_array_equal(im.getdata(), data)
    im.putdata(data * 2)
    check_saved(old, im, data * 2, ours=False)
    im.saveas(str(tmp_path / "new.im"))
    check_saved(tmp_path / "new.im", im, data * 2)
    assert os.path.exists(tmp_path / "new.im" / "table.f0_TSM0")


# --- putdata -----------------------------------------------------------------------

def test_putdata_checks_and_converts(tmp_path):
    path = str(tmp_path / "p.im")
    im = images.image(path, shape=[4, 3])
    ints = np.arange(12, dtype=np.int64).reshape(4, 3) * 1000003
    im.putdata(ints)
    np.testing.assert_array_equal(im.getdata(), ints.astype(np.float32))
    with pytest.raises(RuntimeError, match=r"putdata: array shape \[3, 4\] does not match the image \[4, 3\]"):
        im.putdata(np.zeros((3, 4)))
    for bad, name in [(np.zeros((4, 3), bool), "Bool"), (np.zeros((4, 3), complex), "DComplex")]:
        with pytest.raises(RuntimeError, match=rf"invalid data type Array<{name}>"):
            im.putdata(bad)
    with pytest.raises(ValueError, match="putdata expects an array"):
        im.putdata("text")
    # Nothing of the refused calls reached the table.
    np.testing.assert_array_equal(images.image(path).getdata(), ints.astype(np.float32))
    fits_im = images.image(write_fits(tmp_path / "f.fits", np.zeros((4, 3), np.float32)))
    with pytest.raises(RuntimeError, match="^: cannot putdata into a FITS file$"):
        fits_im.putdata(np.zeros((4, 3)))


# --- FITS export ----------------------------------------------------------------------

def verified_header(path):
    with fits.open(path) as hdul:
        hdul.verify("exception")
        return hdul[0].header.copy(), np.array(hdul[0].data)


def check_wcs(path, im):
    header, _ = verified_header(path)
    w = wcs.WCS(header)
    angular = [header[f"CTYPE{k + 1}"][:2] in ("RA", "DE", "GL", "EL") for k in range(header["NAXIS"])]
    for pix in sample_pixels(im.shape(), 30):
        expected = w.wcs_pix2world(np.array(pix[::-1])[None, :], 0)[0]
        got = im.toworld(tuple(pix))[::-1]
        for k, (g, e) in enumerate(zip(got, expected)):
            if angular[k]:
                assert abs((g - e * DEG + math.pi) % (2 * math.pi) - math.pi) < MAS, (pix, k)
            else:
                assert g == pytest.approx(e, rel=1e-12), (pix, k)


@pytest.mark.parametrize("cards", [
    SKY,
    SKY + [("PC1_1", 0.8), ("PC1_2", -0.6), ("PC2_1", 0.6), ("PC2_2", 0.8)],
    [("CTYPE1", "GLON-SIN"), ("CRVAL1", 120.0), ("CDELT1", -1e-3),
     ("CTYPE2", "GLAT-SIN"), ("CRVAL2", 5.0), ("CDELT2", 1e-3)],
    SKY + [("RADESYS", "FK5"), ("EQUINOX", 2000.0)],
], ids=["sky", "rotated", "galactic", "fk5"])
def test_tofits_matches_astropy(tmp_path, cards):
    data = np.random.default_rng(2).normal(size=(16, 24)).astype(np.float32)
    src = images.image(write_fits(tmp_path / "in.fits", data, cards))
    src.saveas(str(tmp_path / "t.im"))
    im = images.image(str(tmp_path / "t.im"))
    out = str(tmp_path / "out.fits")
    im.tofits(out)
    header, pixels = verified_header(out)
    np.testing.assert_array_equal(pixels, data)
    check_wcs(out, im)
    # A second round trip through FITS keeps pixels and every card value.
    again = str(tmp_path / "again.fits")
    images.image(out).tofits(again)
    header2, pixels2 = verified_header(again)
    np.testing.assert_array_equal(pixels2, data)
    for key in header:
        assert header2[key] == header[key], key
    # Reference values come out exactly as the input file holds them.
    source_header = fits.getheader(str(tmp_path / "in.fits"))
    for key, _ in cards:
        if key.startswith(("CRVAL", "CDELT", "CRPIX", "PC")):
            assert header[key] == source_header[key], key
    if cards[0][1].startswith("GLON"):
        assert (header["CTYPE1"], header["CTYPE2"]) == ("GLON-SIN", "GLAT-SIN")
    if any(k == "PC1_2" for k, _ in cards):
        assert header["PC1_2"] == -0.6 and header["PC2_1"] == 0.6


def test_tofits_cube_spectral_types_and_beam(tmp_path):
    cards = CUBE[:-5] + [("CTYPE4", "VRAD"), ("CRVAL4", 1500.0), ("CRPIX4", 1.0),
                         ("CDELT4", -250.0), ("CUNIT4", "m/s"),
                         ("BMAJ", 2e-3), ("BMIN", 1e-3), ("BPA", -15.0), ("BUNIT", "Jy/beam")]
    data = np.arange(3 * 2 * 16 * 24, dtype=np.float32).reshape(3, 2, 16, 24)
    im = images.image(write_fits(tmp_path / "v.fits", data, cards))
    out = str(tmp_path / "v_out.fits")
    im.tofits(out)
    header, pixels = verified_header(out)
    np.testing.assert_array_equal(pixels, data)
    assert (header["CTYPE3"], header["CTYPE4"], header["CUNIT4"]) == ("STOKES", "VRAD", "m/s")
    assert header["BUNIT"] == "Jy/beam"
    assert (header["BMAJ"], header["BMIN"], header["BPA"]) == pytest.approx((2e-3, 1e-3, -15.0), rel=1e-15)
    check_wcs(out, im)


def axis_cards(k, ctype, crval, crpix, cdelt, unit=None):
    cards = [(f"CTYPE{k}", ctype), (f"CRVAL{k}", crval), (f"CRPIX{k}", crpix), (f"CDELT{k}", cdelt)]
    return cards + ([(f"CUNIT{k}", unit)] if unit else [])


RA = ("RA---SIN", 150.0, 12.5, -2e-3, "deg")
DEC = ("DEC--SIN", -30.0, 8.0, 3e-3, "deg")
FREQ = ("FREQ", 1.4e9, 2.0, 2e6, "Hz")
STOKES = ("STOKES", 1.0, 1.0, 1.0)


@pytest.mark.parametrize("axes", [
    (RA, DEC, FREQ),
    (STOKES, RA, DEC, FREQ),
    (FREQ, RA, DEC),
    (RA, DEC, FREQ, STOKES),
], ids=["sky-freq", "stokes-first", "freq-first", "freq-then-stokes"])
def test_axes_survive_saveas_and_tofits(tmp_path, axes):
    """Every axis of a FITS image keeps its world mapping through an image
    table and back to FITS, whatever the axis order and with or without a
    Stokes axis: toworld at every corner pixel agrees with astropy."""
    cards = [c for k, axis in enumerate(axes) for c in axis_cards(k + 1, *axis)]
    shape = tuple(3 if a is STOKES else 4 if a is FREQ else 6 for a in reversed(axes))
    data = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    source = write_fits(tmp_path / "in.fits", data, cards)
    w = wcs.WCS(fits.getheader(source))
    images.image(source).saveas(str(tmp_path / "t.im"))
    images.image(str(tmp_path / "t.im")).tofits(str(tmp_path / "out.fits"))
    angular = [a in (RA, DEC) for a in axes]
    corners = [tuple(float(c) for c in corner)
               for corner in np.ndindex(*(2,) * len(shape))]
    for path in (str(tmp_path / "t.im"), str(tmp_path / "out.fits")):
        im = images.image(path)
        assert im.shape() == shape
        np.testing.assert_array_equal(im.getdata(), data)
        for corner in corners:
            pix = [c * (s - 1) for c, s in zip(corner, shape)]
            expected = w.wcs_pix2world(np.array(pix[::-1])[None, :], 0)[0]
            got = im.toworld(tuple(pix))[::-1]
            assert len(got) == len(axes), path
            for k, (g, e) in enumerate(zip(got, expected)):
                if angular[k]:
                    assert abs((g - e * DEG + math.pi) % (2 * math.pi) - math.pi) < MAS, (path, pix, k)
                else:
                    assert g == pytest.approx(e, rel=1e-12), (path, pix, k)
    header, _ = verified_header(str(tmp_path / "out.fits"))
    assert [header[f"CTYPE{k + 1}"] for k in range(len(axes))] == [a[0] for a in axes]


def test_tofits_beam_units_are_converted(tmp_path):
    src = images.image(write_fits(tmp_path / "b.fits", np.zeros((4, 4), np.float32), SKY))
    src.saveas(str(tmp_path / "b.im"))
    t = tables.table(str(tmp_path / "b.im"), readonly=False)
    t.putkeyword("imageinfo", {"restoringbeam": {
        "major": {"value": 0.5, "unit": "arcmin"}, "minor": {"value": 1e-3, "unit": "deg"},
        "positionangle": {"value": math.pi / 2, "unit": "rad"}}})
    t.close()
    images.image(str(tmp_path / "b.im")).tofits(str(tmp_path / "b_out.fits"))
    header, _ = verified_header(str(tmp_path / "b_out.fits"))
    assert header["BMAJ"] == pytest.approx(0.5 / 60, rel=1e-14)
    assert header["BMIN"] == pytest.approx(1e-3, rel=1e-14)
    assert header["BPA"] == pytest.approx(90.0, rel=1e-14)


def test_tofits_over_its_own_source(tmp_path):
    data = np.random.default_rng(4).normal(size=(64, 64)).astype(np.float32)
    path = write_fits(tmp_path / "self.fits", data, SKY)
    im = images.image(path)
    view = im.getdata()
    im.tofits(path)
    im.tofits(path)
    _, pixels = verified_header(path)
    np.testing.assert_array_equal(pixels, data)
    np.testing.assert_array_equal(im.getdata(), data)
    np.testing.assert_array_equal(view, data)
    assert no_staging_left(tmp_path)


@pytest.mark.parametrize("unit, message", [
    ("Jy'beam", None),
    ("Jy\x01", "character FITS cannot store"),
    ("J" * 70, "too long"),
])
def test_tofits_string_values(tmp_path, unit, message):
    src = images.image(str(tmp_path / "u.im"), shape=[2, 2])
    t = tables.table(str(tmp_path / "u.im"), readonly=False)
    t.putkeyword("units", unit)
    t.close()
    im = images.image(str(tmp_path / "u.im"))
    out = tmp_path / "u.fits"
    if message is None:
        im.tofits(str(out))
        header, _ = verified_header(str(out))
        assert header["BUNIT"] == unit
    else:
        with pytest.raises(RuntimeError, match=message):
            im.tofits(str(out))
        assert not out.exists() and no_staging_left(tmp_path)


def test_tofits_refuses_non_finite_values(tmp_path):
    src = images.image(write_fits(tmp_path / "n.fits", np.zeros((4, 4), np.float32), SKY))
    c = src.coordinates()
    c.set_increment([[float("nan"), 1e-5]])
    images.image(str(tmp_path / "n.im"), shape=[4, 4], coordsys=c)
    out = tmp_path / "n_out.fits"
    with pytest.raises(RuntimeError, match="not a finite number"):
        images.image(str(tmp_path / "n.im")).tofits(str(out))
    assert not out.exists()


def test_coordinates_must_fit_the_shape(tmp_path):
    src = images.image(write_fits(tmp_path / "s.fits", np.zeros((4, 4), np.float32), SKY))
    path = tmp_path / "bad.im"
    with pytest.raises(RuntimeError, match="the coordinate system has 2 axes, the image 3"):
        images.image(str(path), shape=[2, 4, 4], coordsys=src.coordinates())
    with pytest.raises(TypeError, match="argument 'coordsys'"):
        images.image(str(path), shape=[4, 4], coordsys={"direction0": {}})
    assert not path.exists() and no_staging_left(tmp_path)
