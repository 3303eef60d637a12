"""Pixel masks of images (an image table's default mask, FITS blanks) read
through getmask, carried by saveas and written as NaN by tofits; spectral
axis types and B1950 frames kept through image tables and FITS files."""

import os

import numpy as np
import pytest

from tessaryl import images, tables

from corpus import corpus_tables, copy_corpus
from fits_files import write_fits

fits = pytest.importorskip("astropy.io.fits")

SKY = [("CTYPE1", "RA---SIN"), ("CRVAL1", 150.0), ("CRPIX1", 3.0), ("CDELT1", -2e-3),
       ("CUNIT1", "deg"), ("CTYPE2", "DEC--SIN"), ("CRVAL2", -30.0), ("CRPIX2", 2.0),
       ("CDELT2", 3e-3), ("CUNIT2", "deg")]


def add_mask(image_dir, valid, name="mask0", default=True):
    """Gives the image table a mask table `name` (row 0 of a Bool array
    column) as another program would, found by its subtable name."""
    desc = tables.maketabdesc([tables.makearrcoldesc("PagedArray", True, shape=list(valid.shape))])
    t = tables.table(os.path.join(image_dir, name), desc, 1)
    t.putcell("PagedArray", 0, valid)
    t.close()
    if default:
        t = tables.table(image_dir, readonly=False)
        t.putkeyword("Image_defaultmask", name)
        t.close()


@pytest.fixture
def masked(tmp_path):
    """An image table with data and a default mask; (path, data, valid)."""
    rng = np.random.default_rng(7)
    data = rng.normal(size=(3, 5, 6)).astype(np.float32)
    valid = rng.random(size=data.shape) > 0.3
    path = str(tmp_path / "m.im")
    im = images.image(path, shape=list(data.shape))
    im.putdata(data)
    add_mask(path, valid)
    return path, data, valid


def test_image_table_default_mask(masked):
    path, data, valid = masked
    im = images.image(path)
    mask = im.getmask()
    assert mask.dtype == np.bool_ and mask.shape == data.shape
    np.testing.assert_array_equal(mask, ~valid)
    np.testing.assert_array_equal(im.getdata(), data)


@pytest.mark.parametrize("setup", ["none", "not_default", "empty_name"])
def test_image_without_default_mask_masks_nothing(tmp_path, setup):
    path = str(tmp_path / "n.im")
    images.image(path, shape=[4, 5])
    if setup == "not_default":
        add_mask(path, np.zeros((4, 5), bool), default=False)
    elif setup == "empty_name":
        t = tables.table(path, readonly=False)
        t.putkeyword("Image_defaultmask", "")
        t.close()
    mask = images.image(path).getmask()
    assert mask.shape == (4, 5) and not mask.any()


@pytest.mark.parametrize("damage, message", [
    ("missing", "mask1"),
    ("wrong_shape", "not a Bool array of the image shape"),
    ("wrong_type", "not a Bool array of the image shape"),
])
def test_bad_default_mask_is_an_error(tmp_path, damage, message):
    path = str(tmp_path / "b.im")
    images.image(path, shape=[4, 5])
    if damage == "wrong_shape":
        add_mask(path, np.ones((5, 4), bool), name="mask1")
    elif damage == "wrong_type":
        desc = tables.maketabdesc([tables.makearrcoldesc("PagedArray", 1, shape=[4, 5])])
        t = tables.table(os.path.join(path, "mask1"), desc, 1)
        t.putcell("PagedArray", 0, np.ones((4, 5), np.int32))
        t.close()
    t = tables.table(path, readonly=False)
    t.putkeyword("Image_defaultmask", "mask1")
    t.close()
    im = images.image(path)  # the raster still reads
    assert im.getdata().shape == (4, 5)
    with pytest.raises(RuntimeError, match=message):
        im.getmask()


def test_saveas_carries_the_mask(masked, tmp_path):
    path, data, valid = masked
    out = str(tmp_path / "copy.im")
    images.image(path).saveas(out)
    again = images.image(out)
    np.testing.assert_array_equal(again.getmask(), ~valid)
    np.testing.assert_array_equal(again.getdata(), data)
    t = tables.table(out)
    assert t.getkeyword("Image_defaultmask") == "mask0"
    assert t.getkeyword("masks")["mask0"]["mask"] == "Table: " + os.path.join(out, "mask0")
    t.close()
    m = tables.table(os.path.join(out, "mask0"))
    np.testing.assert_array_equal(m.getcell(m.colnames()[0], 0), valid)
    m.close()


def test_saveas_of_unmasked_image_writes_no_mask(tmp_path):
    src = images.image(str(tmp_path / "u.im"), shape=[2, 3])
    src.saveas(str(tmp_path / "u2.im"))
    t = tables.table(str(tmp_path / "u2.im"))
    assert "Image_defaultmask" not in t.getkeywords()
    t.close()
    assert not os.path.exists(str(tmp_path / "u2.im" / "mask0"))


def test_tofits_writes_masked_pixels_as_nan(masked, tmp_path):
    path, data, valid = masked
    out = str(tmp_path / "m.fits")
    images.image(path).tofits(out)
    with fits.open(out) as hdul:
        hdul.verify("exception")
        pixels = hdul[0].data
    expected = np.where(valid, data, np.nan)
    np.testing.assert_array_equal(pixels, expected)
    # Read back, the blanks are the mask again.
    np.testing.assert_array_equal(images.image(out).getmask(), ~valid)


@pytest.mark.parametrize("dtype, cards", [
    (np.float32, []),
    (np.int16, [("BLANK", -32768)]),
])
def test_fits_blanks_are_masked(tmp_path, dtype, cards):
    raw = np.arange(12, dtype=dtype).reshape(3, 4)
    blank = np.zeros(raw.shape, bool)
    blank[1, 2] = blank[0, 0] = True
    if dtype == np.float32:
        raw[blank] = np.nan
    else:
        raw[blank] = -32768
    path = write_fits(tmp_path / "b.fits", raw, cards)
    im = images.image(path)
    np.testing.assert_array_equal(im.getmask(), blank)
    # saveas keeps them as the image table's mask.
    im.saveas(str(tmp_path / "b.im"))
    np.testing.assert_array_equal(images.image(str(tmp_path / "b.im")).getmask(), blank)


def test_fits_without_blanks_masks_nothing(tmp_path):
    im = images.image(write_fits(tmp_path / "c.fits", np.ones((2, 3), np.float32)))
    assert not im.getmask().any()


@pytest.mark.parametrize("item, inner", [c for c in corpus_tables()
                                         if os.path.basename(c[1]).startswith("mask")]
                         or [pytest.param(None, None, marks=pytest.mark.skip(
                             reason="no image tables with masks in the corpus"))])
def test_corpus_image_masks(tmp_path, item, inner):
    image_dir = copy_corpus(tmp_path, os.path.join(item, os.path.dirname(inner)))
    im = images.image(image_dir)
    mask = im.getmask()
    m = tables.table(os.path.join(image_dir, os.path.basename(inner)))
    stored = m.getcell(m.colnames()[0], 0)
    m.close()
    if mask.any() or not stored.all():
        np.testing.assert_array_equal(mask, ~stored)
    assert mask.shape == im.getdata().shape


@pytest.mark.parametrize("ctype, cunit, crval, cdelt", [
    ("VRAD", "m/s", 1500.0, -250.0),
    ("VOPT", "km/s", 12.5, 0.5),
    ("WAVE", "m", 2.1e-1, 1e-4),
    ("FREQ", "Hz", 1.4e9, 2e6),
])
def test_spectral_type_kept_through_image_tables(tmp_path, ctype, cunit, crval, cdelt):
    cards = SKY + [("CTYPE3", "STOKES"), ("CRVAL3", 1.0), ("CRPIX3", 1.0), ("CDELT3", 1.0),
                   ("CTYPE4", ctype), ("CRVAL4", crval), ("CRPIX4", 1.0), ("CDELT4", cdelt),
                   ("CUNIT4", cunit)]
    data = np.arange(4 * 1 * 3 * 5, dtype=np.float32).reshape(4, 1, 3, 5)
    src = images.image(write_fits(tmp_path / "s.fits", data, cards))
    src.saveas(str(tmp_path / "s.im"))
    table_image = images.image(str(tmp_path / "s.im"))
    table_image.tofits(str(tmp_path / "s2.fits"))
    header = fits.getheader(str(tmp_path / "s2.fits"))
    assert (header["CTYPE4"], header["CUNIT4"]) == (ctype, cunit)
    assert (header["CRVAL4"], header["CDELT4"]) == (crval, cdelt)
    for pixel in [(0.0, 0.0, 1.0, 2.0), (3.0, 0.0, 0.5, 4.0)]:
        assert table_image.toworld(pixel)[0] == pytest.approx(src.toworld(pixel)[0], rel=1e-15)
    # Edited coordinates (the stored record dropped) still keep the type.
    cs = table_image.coordinates()
    cs.set_referencepixel([2.0, [0.0], [2.0, 1.0]])
    images.image(str(tmp_path / "e.im"), shape=[4, 1, 3, 5], coordsys=cs).tofits(
        str(tmp_path / "e.fits"))
    header = fits.getheader(str(tmp_path / "e.fits"))
    assert (header["CTYPE4"], header["CUNIT4"], header["CRPIX4"]) == (ctype, cunit, 3.0)


@pytest.mark.parametrize("frame_cards", [
    [("RADESYS", "FK4"), ("EQUINOX", 1950.0)],
    [("RADESYS", "FK4")],
    [("EQUINOX", 1950.0)],
])
def test_b1950_read_and_written_back(tmp_path, frame_cards):
    astropy_wcs = pytest.importorskip("astropy.wcs")
    data = np.arange(20, dtype=np.float32).reshape(4, 5)
    path = write_fits(tmp_path / "b.fits", data, SKY + frame_cards)
    im = images.image(path)
    assert im.coordinates().dict()["direction0"]["system"] == "B1950"
    im.saveas(str(tmp_path / "b.im"))
    table_image = images.image(str(tmp_path / "b.im"))
    assert table_image.coordinates().dict()["direction0"]["system"] == "B1950"
    for source in (im, table_image):
        out = str(tmp_path / "out.fits")
        source.tofits(out)
        header = fits.getheader(out)
        assert (header["RADESYS"], header["EQUINOX"]) == ("FK4", 1950.0)
        back = images.image(out)
        assert back.coordinates().dict()["direction0"]["system"] == "B1950"
        w = astropy_wcs.WCS(header)
        assert w.wcs.radesys == "FK4" and w.wcs.equinox == 1950.0
        ra, dec = w.wcs_pix2world([[2.0, 3.0]], 0)[0]
        lat, lon = back.toworld((3.0, 2.0))
        assert np.degrees(lon) == pytest.approx(ra, abs=1e-9)
        assert np.degrees(lat) == pytest.approx(dec, abs=1e-9)


def test_fk4_at_another_equinox_is_refused(tmp_path):
    path = write_fits(tmp_path / "f.fits", np.zeros((2, 2), np.float32),
                      SKY + [("RADESYS", "FK4"), ("EQUINOX", 1975.0)])
    with pytest.raises(RuntimeError, match="FK4 frame at equinox 1975"):
        images.image(path)


@pytest.mark.skipif(not hasattr(images.image, "regrid"), reason="no in-memory images without regrid")
def test_putdata_on_in_memory_image(tmp_path):
    src = images.image(str(tmp_path / "r.im"), shape=[6, 8])
    mem = src.regrid([0, 1], src.coordinates())
    assert mem.name() == ""
    data = np.arange(48, dtype=np.float64).reshape(6, 8) / 7
    mem.putdata(data)
    np.testing.assert_array_equal(mem.getdata(), data.astype(np.float32))
    assert mem.getdata().dtype == np.float32
    with pytest.raises(RuntimeError, match=r"putdata: array shape \[8, 6\] does not match"):
        mem.putdata(np.zeros((8, 6)))
    with pytest.raises(RuntimeError, match=r"Array<Bool>"):
        mem.putdata(np.zeros((6, 8), bool))
    np.testing.assert_array_equal(mem.getdata(), data.astype(np.float32))
    mem.saveas(str(tmp_path / "saved.im"))
    np.testing.assert_array_equal(images.image(str(tmp_path / "saved.im")).getdata(),
                                  data.astype(np.float32))
