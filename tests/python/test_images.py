"""The images submodule: opening image tables and FITS files, their pixels
and metadata, and pixel/world conversion checked against astropy."""

import math
import os
import pathlib
import shutil
import sys
import warnings

import numpy as np
import pytest

import tessaryl
from tessaryl import images, tables

from corpus import CORPUS
from fits_files import write_fits

fits = pytest.importorskip("astropy.io.fits")
wcs = pytest.importorskip("astropy.wcs")

OPTION_FIXED = 4
DEG = math.pi / 180
MAS = DEG / 3600e3


# --- Image tables made for the tests ------------------------------------------

def coords_record(shape):
    """A coordinate record as image tables hold it, for a NumPy shape
    (frequency, Stokes, Dec, RA)."""
    return {
        "direction0": {
            "system": "J2000", "projection": "SIN",
            "units": np.array(["rad", "rad"], dtype=object),
            "crval": np.array([1.2, -0.5]), "crpix": np.array([shape[-1] / 2, shape[-2] / 2]),
            "cdelt": np.array([-1e-5, 1e-5]), "pc": np.array([[1.0, 0.0], [0.0, 1.0]]),
        },
        "pixelmap0": np.array([0, 1], dtype=np.int32),
        "stokes1": {"crval": np.array([1.0]), "crpix": np.array([0.0]), "cdelt": np.array([1.0]),
                    "stokes": np.array(["I", "Q"][: shape[1]], dtype=object)},
        "pixelmap1": np.array([2], dtype=np.int32),
        "spectral2": {"wcs": {"crval": 1.4e9, "crpix": 0.0, "cdelt": 1e6, "pc": 1.0}},
        "pixelmap2": np.array([3], dtype=np.int32),
        "telescope": "TEST",
    }


def make_image_table(path, data, keywords):
    """An image table: the raster in row 0 of a tiled float column, the
    keywords, and the table.info file that marks an image."""
    desc = {"map": {"valueType": "float", "shape": list(data.shape), "ndim": data.ndim,
                    "option": OPTION_FIXED, "dataManagerType": "TiledShapeStMan",
                    "dataManagerGroup": "map"}}
    t = tables.table(str(path), desc, nrow=1)
    t.putcell("map", 0, data)
    for name, value in keywords.items():
        t.putkeyword(name, value)
    t.flush()
    t.close()
    (pathlib.Path(path) / "table.info").write_text("Type = Image\nSubType = \n")
    return str(path)


def big_endian_twin(src, dst):
    """A copy of an image table whose data files are flagged and stored
    big-endian (the tiles hold float32 only)."""
    shutil.copytree(src, dst)
    tiles = [n for n in os.listdir(dst) if "_TSM" in n]
    assert len(tiles) == 1
    raw = np.fromfile(os.path.join(dst, tiles[0]), dtype="<f4")
    raw.astype(">f4").tofile(os.path.join(dst, tiles[0]))
    with open(os.path.join(dst, "table.dat"), "r+b") as f:
        f.seek(0x19)
        assert f.read(4) == b"\x00\x00\x00\x01"
        f.seek(0x19)
        f.write(b"\x00\x00\x00\x00")
    return str(dst)


@pytest.fixture
def table_image(tmp_path):
    shape = (3, 2, 16, 24)
    data = (np.arange(np.prod(shape), dtype=np.float32).reshape(shape) - 500) / 7
    keywords = {"coords": coords_record(shape), "units": "Jy/beam",
                "imageinfo": {"imagetype": "Intensity", "objectname": "M31"},
                "miscinfo": {"note": "made by a test"}}
    return make_image_table(tmp_path / "img.im", data, keywords), data


def test_image_table_opens_with_its_content(table_image, tmp_path):
    path, data = table_image
    im = images.image(path)
    assert im.shape() == data.shape
    assert im.name() == path
    assert repr(im) == f"<image '{path}' shape [3, 2, 16, 24]>"
    assert im.unit() == "'Jy/beam'"
    assert im.imageinfo() == {"imagetype": "Intensity", "objectname": "M31"}
    assert im.miscinfo() == {"note": "made by a test"}
    got = im.getdata()
    assert got.dtype == np.float32 and got.shape == data.shape
    np.testing.assert_array_equal(got, data)
    twin = images.image(big_endian_twin(path, tmp_path / "twin.im"))
    np.testing.assert_array_equal(twin.getdata(), got)
    # A relative path and a path object open the same image.
    os.chdir(tmp_path)
    assert images.image("img.im").name() == path
    assert images.image(pathlib.Path(path)).shape() == data.shape


def test_image_table_coordinates(table_image):
    path, _ = table_image
    im = images.image(path)
    world = im.toworld((1.0, 1.0, 8.0, 12.0))
    assert world[0] == pytest.approx(1.4e9 + 1e6)
    assert world[1] == pytest.approx(2.0)
    assert world[3] == pytest.approx(1.2) and world[2] == pytest.approx(-0.5)
    pixel = im.topixel(world)
    np.testing.assert_allclose(pixel, (1, 1, 8, 12), atol=1e-9)
    c = im.coordinates()
    assert [type(v) for v in c.get_increment()] == [float, np.ndarray, np.ndarray]
    d = c.dict()
    assert d["telescope"] == "TEST"
    assert list(d["direction0"]["_image_axes"]) == [2, 3]
    assert _same_dict(c._csys, d)
    # Unchanged values keep the stored record; a changed one drops it, and the
    # record is then built from the coordinates and the observation fields.
    c.set_referencepixel(c.get_referencepixel())
    assert c.dict()["telescope"] == "TEST"
    pix = c.get_referencepixel()
    pix[-1] = np.array([3.0, 4.0])
    c.set_referencepixel(pix)
    assert c.dict()["telescope"] == "TEST"
    assert list(c.dict()["direction0"]["crpix"]) == [3.0, 4.0]
    # The image's own system is unchanged.
    assert list(im.coordinates().dict()["direction0"]["crpix"]) == [12.0, 8.0]


def test_image_table_odd_keywords_and_damaged_raster(table_image):
    path, _ = table_image
    t = tables.table(path, readonly=False)
    t.putkeyword("units", 5)
    t.putkeyword("imageinfo", "not a record")
    t.flush()
    t.close()
    im = images.image(path)
    assert im.unit() == "''"
    assert im.imageinfo() == {}
    tile = [n for n in os.listdir(path) if "_TSM" in n][0]
    os.truncate(os.path.join(path, tile), 100)
    with pytest.raises(RuntimeError):
        images.image(path).getdata()


def test_corpus_images_open():
    """Every image table of the corpus opens and reads its raster."""
    found = []
    if CORPUS.is_dir():
        for info in CORPUS.rglob("table.info"):
            if info.read_text(errors="replace").startswith("Type = Image"):
                found.append(info.parent)
    if not found:
        pytest.skip("the corpus holds no image tables")
    for path in found:
        im = images.image(str(path))
        assert im.getdata().shape == im.shape()


@pytest.mark.parametrize("what, message", [
    ("missing", "no such image (not an image table directory or a FITS file)"),
    ("no raster", "no raster (array) column in the image table"),
    ("no coords", "the image table has no coords keyword"),
    ("no rows", "row 0"),
    ("tan", 'unsupported direction projection "TAN" (SIN is implemented)'),
    ("bad unit", '"Hz" is not an angle unit'),
])
def test_broken_image_tables(tmp_path, what, message):
    path = tmp_path / "t"
    if what == "no raster":
        tables.table(str(path), {"x": {"valueType": "double"}}, nrow=1).close()
    elif what == "no rows":
        desc = {"map": {"valueType": "float", "shape": [2, 2], "ndim": 2, "option": OPTION_FIXED}}
        t = tables.table(str(path), desc, nrow=0)
        t.putkeyword("coords", {})
        t.close()
    elif what != "missing":
        rec = coords_record((1, 1, 2, 2))
        if what == "tan":
            rec["direction0"]["projection"] = "TAN"
        if what == "bad unit":
            rec["direction0"]["units"] = np.array(["rad", "Hz"], dtype=object)
        make_image_table(path, np.zeros((1, 1, 2, 2), np.float32),
                         {} if what == "no coords" else {"coords": rec})
    if what in ("no raster", "no rows"):
        (path / "table.info").write_text("Type = Image\n")
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        images.image(str(path))


# --- FITS files made with astropy ----------------------------------------------

def astropy_data(path):
    return fits.getdata(path)


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.int32, np.int64, np.float32, np.float64])
def test_fits_pixels_match_astropy(tmp_path, dtype):
    data = (np.arange(2 * 3 * 5) % 17 * 3).astype(dtype).reshape(2, 3, 5)
    path = write_fits(tmp_path / "a.fits", data, [("BUNIT", "K")])
    im = images.image(path)
    assert im.shape() == (2, 3, 5)
    assert im.unit() == "'K'"
    got = im.getdata()
    np.testing.assert_array_equal(got, astropy_data(path))
    # Floating-point pixels come as stored (big-endian, as astropy gives them).
    assert got.dtype.kind == "f" and got.dtype.itemsize == (4 if dtype == np.float32 else 8)
    # The array is the caller's: writing to it changes neither the file nor
    # a later read.
    got[...] = 0
    np.testing.assert_array_equal(images.image(path).getdata(), astropy_data(path))


@pytest.mark.parametrize("bitpix_type, bscale, bzero", [
    ("int16", 0.5, 3.0), ("int32", 2.0, -1.0), ("uint8", 0.25, 10.0), ("float32", 2.0, 1.0),
])
def test_fits_scaling_matches_astropy(tmp_path, bitpix_type, bscale, bzero):
    physical = np.linspace(-100, 100, 24).reshape(4, 6)
    if bitpix_type == "uint8":
        physical = np.linspace(10, 60, 24).reshape(4, 6)
    path = tmp_path / "s.fits"
    if bitpix_type == "float32":
        write_fits(path, physical.astype(np.float32), [("BSCALE", bscale), ("BZERO", bzero)])
        # astropy applies BSCALE/BZERO to floating-point data too.
        expected = astropy_data(path)
        assert not np.allclose(expected, physical)
    else:
        hdu = fits.PrimaryHDU(physical)
        hdu.scale(bitpix_type, bscale=bscale, bzero=bzero)
        hdu.writeto(path, overwrite=True)
        expected = astropy_data(path)
    np.testing.assert_allclose(images.image(str(path)).getdata(), expected, rtol=1e-6)


def test_fits_blank_pixels_are_nan(tmp_path):
    raw = np.array([[1, -32768, 7], [-32768, 2, 3]], dtype=np.int16)
    hdu = fits.PrimaryHDU(raw)
    hdu.header["BLANK"] = -32768
    hdu.header["BSCALE"] = 2.0
    hdu.header["BZERO"] = 1.0
    path = str(tmp_path / "b.fits")
    hdu.writeto(path)
    got = images.image(path).getdata()
    np.testing.assert_array_equal(np.isnan(got), raw == -32768)
    np.testing.assert_allclose(got, astropy_data(path), equal_nan=True)


def sky_cards(extra=()):
    return [("CTYPE1", "RA---SIN"), ("CRVAL1", 150.0), ("CRPIX1", 12.5), ("CDELT1", -2e-3),
            ("CUNIT1", "deg"), ("CTYPE2", "DEC--SIN"), ("CRVAL2", -30.0), ("CRPIX2", 8.0),
            ("CDELT2", 3e-3), ("CUNIT2", "deg")] + list(extra)


def sample_pixels(shape, n=40):
    rng = np.random.default_rng(5)
    return [tuple(float(rng.uniform(-3, s + 3)) for s in shape) for _ in range(n)]


def check_against_wcs(path, cards_shape):
    """toworld/topixel of our image against astropy.wcs on the same header,
    both directions and round trip; celestial axes in radians here, degrees
    there."""
    im = images.image(path)
    header = fits.getheader(path)
    w = wcs.WCS(header)
    ctypes = [header.get(f"CTYPE{k + 1}", "") for k in range(header["NAXIS"])]
    angular = [c[:2] in ("RA", "DE", "GL", "EL") for c in ctypes]
    for pix in sample_pixels(cards_shape):
        fits_pix = np.array(pix[::-1], dtype=float)
        expected = w.wcs_pix2world(fits_pix[None, :], 0)[0]
        got = im.toworld(pix)[::-1]
        for k, (g, e) in enumerate(zip(got, expected)):
            if angular[k]:
                diff = (g - e * DEG + math.pi) % (2 * math.pi) - math.pi
                assert abs(diff) < MAS, (pix, k, g, e * DEG)
            else:
                assert g == pytest.approx(e, rel=1e-9, abs=1e-9), (pix, k)
        world = [g for g in got]
        back = im.topixel(tuple(world[::-1]))
        np.testing.assert_allclose(back, pix, atol=1e-6)
        world_deg = [x / DEG if angular[k] else x for k, x in enumerate(world)]
        ours = np.array(im.topixel(tuple(world[::-1]))[::-1])
        theirs = w.wcs_world2pix(np.array(world_deg)[None, :], 0)[0]
        np.testing.assert_allclose(ours, theirs, atol=1e-6)


@pytest.mark.parametrize("extra", [
    [],
    [("PC1_1", 0.8), ("PC1_2", -0.6), ("PC2_1", 0.6), ("PC2_2", 0.8)],
    [("PC1_1", 1.0), ("PC1_2", 0.3), ("PC2_1", -0.2), ("PC2_2", 0.9)],
    [("CROTA2", 25.0)],
    [("RADESYS", "FK5"), ("EQUINOX", 2000.0)],
    [("CUNIT1", "arcsec"), ("CUNIT2", "arcsec"), ("CRVAL1", 540000.0), ("CRVAL2", -108000.0),
     ("CDELT1", -7.2), ("CDELT2", 10.8)],
], ids=["identity", "rotation", "skew", "crota", "fk5", "arcsec"])
def test_fits_sky_matches_astropy_wcs(tmp_path, extra):
    path = write_fits(tmp_path / "w.fits", np.zeros((16, 24), np.float32), sky_cards(extra))
    check_against_wcs(path, (16, 24))


def test_fits_cd_matrix_matches_astropy_wcs(tmp_path):
    cards = [c for c in sky_cards() if not c[0].startswith("CDELT")]
    cards += [("CD1_1", -1.5e-3), ("CD1_2", 4e-4), ("CD2_1", 3e-4), ("CD2_2", 1.8e-3)]
    path = write_fits(tmp_path / "cd.fits", np.zeros((16, 24), np.float32), cards)
    check_against_wcs(path, (16, 24))


def test_fits_cube_with_spectral_and_stokes_axes(tmp_path):
    cards = [("CTYPE1", "DEC--SIN"), ("CRVAL1", 45.0), ("CRPIX1", 5.0), ("CDELT1", 1e-3),
             ("CTYPE2", "RA---SIN"), ("CRVAL2", 10.0), ("CRPIX2", 4.0), ("CDELT2", -1e-3),
             ("CTYPE3", "STOKES"), ("CRVAL3", -1.0), ("CRPIX3", 1.0), ("CDELT3", -1.0),
             ("CTYPE4", "FREQ"), ("CRVAL4", 1.4e9), ("CRPIX4", 2.0), ("CDELT4", 2e6),
             ("CUNIT4", "Hz"), ("PC4_4", 1.5)]
    shape = (3, 4, 8, 10)
    path = write_fits(tmp_path / "cube.fits", np.zeros(shape, np.float32), cards)
    check_against_wcs(path, shape)
    c = images.image(path).coordinates()
    d = c.dict()
    assert list(d["stokes1"]["stokes"]) == ["RR", "LL", "RL", "LR"]
    assert d["direction0"]["system"] == "ICRS"
    # DEC on the first FITS axis: the direction's longitude is pixel axis 1.
    assert list(d["pixelmap0"]) == [1, 0]


def test_fits_galactic_axes_are_labelled_galactic(tmp_path):
    cards = [("CTYPE1", "GLON-SIN"), ("CRVAL1", 120.0), ("CDELT1", -1e-3),
             ("CTYPE2", "GLAT-SIN"), ("CRVAL2", 5.0), ("CDELT2", 1e-3)]
    path = write_fits(tmp_path / "g.fits", np.zeros((8, 8), np.float32), cards)
    assert images.image(path).coordinates().dict()["direction0"]["system"] == "GALACTIC"
    check_against_wcs(path, (8, 8))


def test_fits_defaults_for_missing_reference_cards(tmp_path):
    # No CRPIX, CRVAL or CDELT: pixel 0 in FITS counting (-1 here) maps to 0,
    # one unit per pixel.
    path = write_fits(tmp_path / "d.fits", np.zeros((4,), np.float32), [("CTYPE1", "VELO")])
    im = images.image(path)
    assert im.toworld((-1.0,)) == (0.0,)
    assert im.toworld((2.0,)) == (3.0,)
    check_against_wcs(path, (4,))


def test_fits_beam_and_unparsed_cards(tmp_path):
    hdu = fits.PrimaryHDU(np.ones((2, 2), np.float32))
    hdu.header["BMAJ"] = 1e-3
    hdu.header["BMIN"] = 5e-4
    hdu.header["BPA"] = 30.0
    path = str(tmp_path / "beam.fits")
    hdu.writeto(path)
    # A card the image does not use whose value is free text stays unread.
    raw = bytearray(open(path, "rb").read())
    at = raw.index(b"EXTEND  =")
    raw[at:at + 80] = b"ODDITY  = this is (1, 2) free text".ljust(80)
    open(path, "wb").write(bytes(raw))
    info = images.image(path).imageinfo()
    assert info["restoringbeam"]["major"] == {"value": pytest.approx(3.6), "unit": "arcsec"}
    assert info["restoringbeam"]["positionangle"] == {"value": 30.0, "unit": "deg"}


@pytest.mark.parametrize("cards, message", [
    ([("CTYPE1", "RA---TAN"), ("CTYPE2", "DEC--TAN")], 'projection "TAN"'),
    ([("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("RADESYS", "FK4"), ("EQUINOX", 1975.0)],
     "FK4 frame at equinox 1975"),
    ([("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("RADESYS", "GAPPT")], 'RADESYS "GAPPT"'),
    ([("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("CUNIT1", "furlong")],
     "is not an angle unit"),
    ([("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("CD1_1", 1.0), ("PC1_1", 1.0)],
     "both a PC and a CD matrix"),
    ([("PCOUNT", 3)], "PCOUNT 3"),
])
def test_fits_refusals(tmp_path, cards, message):
    hdu = fits.PrimaryHDU(np.zeros((2, 2), np.float32))
    for k, v in cards:
        hdu.header[k] = v
    path = str(tmp_path / "r.fits")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        hdu.writeto(path, output_verify="ignore")
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(")):
        images.image(path)


def test_truncated_and_malformed_fits(tmp_path):
    path = write_fits(tmp_path / "t.fits", np.zeros((64, 64), np.float64))
    raw = open(path, "rb").read()
    cases = {
        "short": raw[:79],
        "no end": raw[:2880].replace(b"END     ", b"XND     "),
        "truncated data": raw[: 2880 + 1000],
        "bad naxis": raw.replace(b"NAXIS1  =                   64",
                                 b"NAXIS1  =                  -64"),
        "huge axes": raw.replace(b"NAXIS1  =                   64",
                                 b"NAXIS1  =          99999999999"),
    }
    for name, data in cases.items():
        p = tmp_path / (name.replace(" ", "_") + ".fits")
        p.write_bytes(data)
        with pytest.raises((RuntimeError, ValueError)):
            images.image(str(p))
    with pytest.raises(ValueError, match="absurd image shape"):
        images.image(str(tmp_path / "huge_axes.fits"))


def test_fits_cut_after_opening_is_an_error(tmp_path):
    # The pixels of an unscaled float file are mapped when read: a file cut
    # since it was opened must give an error, not a fault on the missing pages.
    path = write_fits(tmp_path / "cut.fits", np.ones((256, 256), np.float32))
    im = images.image(path)
    os.truncate(path, 2880 + 4096)
    with pytest.raises(RuntimeError, match="ends before its pixel data"):
        im.getdata()


# --- The coordinates class and argument handling ------------------------------

def test_coordinates_setters(tmp_path):
    cards = sky_cards([("CTYPE3", "STOKES"), ("CRVAL3", 1.0), ("CTYPE4", "FREQ"),
                       ("CRVAL4", 1e9), ("CDELT4", 1e6)])
    path = write_fits(tmp_path / "c.fits", np.zeros((2, 2, 16, 24), np.float32), cards)
    c = images.image(path).coordinates()
    before = c.dict()
    pix = c.get_referencepixel()
    assert len(pix) == 3 and isinstance(pix[0], float)
    c.set_referencepixel(pix)
    assert _same_dict(c.dict(), before)
    c.set_referencepixel([[5.0, 6.0]])  # lines up with the first coordinate
    assert list(c.get_referencepixel()[-1]) == [5.0, 6.0]
    assert c.get_referencepixel()[0] == pix[0]
    c.set_increment([[1.0, 2.0, 3.0]])  # a direction entry of three values is ignored
    np.testing.assert_array_equal(c.get_increment()[-1], before["direction0"]["cdelt"])
    with pytest.raises(TypeError):
        c.set_referencevalue(3.0)
    with pytest.raises((TypeError, ValueError)):
        c.set_referencevalue([1.0, "x", [1.0, 2.0]])
    with pytest.raises(AttributeError, match="^nothing$"):
        c.nothing


def _same_dict(a, b):
    if a.keys() != b.keys():
        return False
    for k in a:
        if isinstance(a[k], dict):
            if not _same_dict(a[k], b[k]):
                return False
        elif not np.array_equal(a[k], b[k]):
            return False
    return True


def test_argument_errors(tmp_path):
    path = write_fits(tmp_path / "x.fits", np.zeros((2, 2), np.float32))
    im = images.image(path)
    with pytest.raises(ValueError, match="needs a path"):
        images.image()
    with pytest.raises(ValueError, match="needs a path"):
        images.image(shape=[4])
    with pytest.raises(TypeError):
        im.toworld([0.0, 0.0])
    with pytest.raises(RuntimeError, match="pixel/world vector length 3, image has 2 axes"):
        im.toworld((0.0, 0.0, 0.0))
    with pytest.raises(ValueError):
        images.image(str(tmp_path / "new"), shape=[2**33, 2])
    with pytest.raises(ValueError):
        images.image(str(tmp_path / "new"), shape=[2**31, 2**31, 2**31])


def test_submodule_registration():
    assert sys.modules["tessaryl.images"] is tessaryl.images
    assert hasattr(tessaryl.images, "image") and hasattr(tessaryl.images, "coordinates")
