"""Regridding through image.regrid: sampled positions come from astropy's
WCS (the same orthographic projection), values from
scipy.ndimage.map_coordinates with the matching interpolation order."""

import math
import warnings

import numpy as np
import pytest

from tessaryl import images

ndimage = pytest.importorskip("scipy.ndimage")
wcs = pytest.importorskip("astropy.wcs")
fits = pytest.importorskip("astropy.io.fits")

SHAPE = (24, 32)


@pytest.fixture
def source(tmp_path):
    im = images.image(str(tmp_path / "src.im"), shape=list(SHAPE))
    rng = np.random.default_rng(7)
    im.putdata(rng.normal(size=SHAPE).astype(np.float32))
    return im


def edited(im, crpix=None, crval=None, cdelt=None):
    c = im.coordinates()
    for value, setter in ((crpix, c.set_referencepixel), (crval, c.set_referencevalue),
                          (cdelt, c.set_increment)):
        if value is not None:
            setter([list(value)])
    return c


def astropy_wcs(c):
    """The coordinates of a 2-axis default image (arcminutes) as an astropy WCS."""
    (crpix,), (crval,), (cdelt,) = (c.get_referencepixel(), c.get_referencevalue(),
                                    c.get_increment())
    w = wcs.WCS(naxis=2)
    w.wcs.ctype = ["RA---SIN", "DEC--SIN"]
    w.wcs.cunit = ["deg", "deg"]
    w.wcs.crpix = [crpix[0] + 1, crpix[1] + 1]
    w.wcs.crval = [crval[0] / 60, crval[1] / 60]
    w.wcs.cdelt = [cdelt[0] / 60, cdelt[1] / 60]
    return w


def source_positions(src, target, outshape):
    """Source pixel (y, x) of every output pixel."""
    y, x = np.mgrid[0:outshape[0], 0:outshape[1]].astype(np.float64)
    ra, dec = astropy_wcs(target).wcs_pix2world(x, y, 0)
    sx, sy = astropy_wcs(src).wcs_world2pix(ra, dec, 0)
    return sy, sx


def near(values, edges, tol=1e-6):
    return np.any([np.abs(values - e) < tol for e in edges], axis=0)


CASES = {
    "identity": (dict(), None, [0, 1]),
    "shift": (dict(crpix=(16.3, 11.55)), None, [1, 0]),
    "increment": (dict(cdelt=(-0.8, 1.25)), (30, 26), [0, 1]),
    "reference change": (dict(crpix=(10.2, 14.7), crval=(2.5, -1.75)), None, [0, 1, 1]),
    "nearest": (dict(crpix=(16.3, 11.8)), None, []),
    "one axis": (dict(crpix=(15.6, 12.2)), (20, 36), [1]),
}


@pytest.mark.parametrize("name", CASES)
def test_regrid_against_scipy(source, name):
    change, outshape, axes = CASES[name]
    target = edited(source, **change)
    out = source.regrid(axes, target, outshape)
    outshape = outshape or SHAPE
    assert out.shape() == tuple(outshape)
    got = out.getdata()
    assert got.dtype == np.float32 and got.shape == tuple(outshape)

    data = source.getdata().astype(np.float64)
    y, x = source_positions(source.coordinates(), target, outshape)
    ny, nx = SHAPE
    pos, ambiguous, blank = [], np.zeros(got.shape, bool), np.zeros(got.shape, bool)
    for v, n, axis in ((y, ny, 0), (x, nx, 1)):
        if axis in axes:  # interpolated: blank outside [-0.5, n - 0.5]
            pos.append(v)
            blank |= (v < -0.5) | (v > n - 0.5)
            ambiguous |= near(v, [-0.5, n - 0.5])
        else:  # nearest pixel, halves away from zero; beyond the end is blank
            r = np.where(v > 0, np.floor(v + 0.5), 0)
            pos.append(r)
            blank |= r >= n
            ambiguous |= near(v - np.floor(v), [0.5])
    order = 1 if axes else 0
    expected = ndimage.map_coordinates(data, pos, order=order, mode="nearest", prefilter=False)
    expected[blank] = 0
    keep = ~ambiguous
    assert keep.sum() > 0.9 * keep.size
    np.testing.assert_allclose(got[keep], expected[keep].astype(np.float32), rtol=1e-5, atol=1e-5)


def test_regrid_edges(tmp_path):
    # A linear axis maps positions exactly. Half a pixel along an interpolated
    # axis: neighbour means inside, the last pixel kept at last + 0.5; -0.5
    # still interpolates, -0.51 is blank.
    im = images.image(str(tmp_path / "line.im"), shape=[4])
    im.putdata(np.array([1, 2, 4, 8], np.float32))

    def shifted(by):
        c = im.coordinates()
        c.set_referencepixel([c.get_referencepixel()[0] - by])
        return im.regrid([0], c).getdata().tolist()

    assert shifted(0.5) == [1.5, 3, 6, 8]
    assert shifted(-0.5) == [1, 1.5, 3, 6]
    assert shifted(-0.51)[0] == 0
    assert shifted(1.5)[-2:] == [8, 0]


def test_regrid_result_is_an_image(source, tmp_path):
    target = edited(source, crpix=(16.25, 12.0))
    out = source.regrid([0, 1], target, [20, 28])
    assert out.name() == ""
    assert repr(out) == "<image '' shape [20, 28]>"
    np.testing.assert_equal(out.coordinates().dict(), target.dict())
    assert out.unit() == source.unit()
    np.testing.assert_equal(out.imageinfo(), source.imageinfo())
    np.testing.assert_equal(out.miscinfo(), source.miscinfo())
    data = out.getdata()

    out.saveas(str(tmp_path / "saved.im"))
    saved = images.image(str(tmp_path / "saved.im"))
    assert saved.shape() == (20, 28)
    np.testing.assert_array_equal(saved.getdata(), data)
    assert saved.coordinates().get_referencepixel()[0].tolist() == [16.25, 12.0]

    out.tofits(str(tmp_path / "out.fits"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with fits.open(str(tmp_path / "out.fits")) as f:
            np.testing.assert_array_equal(f[0].data, data)
            assert f[0].header["CRPIX1"] == 17.25


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_regrid_of_image_tables_and_fits_files_agree(source, tmp_path, dtype):
    """An image table's raster is regridded where it lies in its tile file,
    a FITS file's is read whole: the same pixels give the same result."""
    data = np.random.default_rng(8).normal(size=SHAPE).astype(dtype)
    source.saveas(str(tmp_path / "c.im"))
    source.tofits(str(tmp_path / "c.fits"))
    with fits.open(str(tmp_path / "c.fits")) as f:
        header = f[0].header.copy()
    fits.PrimaryHDU(data, header=header).writeto(str(tmp_path / "d.fits"))
    from_fits = images.image(str(tmp_path / "d.fits"))
    from_fits.saveas(str(tmp_path / "d.im"))
    from_table = images.image(str(tmp_path / "d.im"))
    assert from_table.getdata().dtype == dtype
    target = edited(source, crpix=(16.25, 12.0))
    np.testing.assert_array_equal(from_table.regrid([0, 1], target).getdata(),
                                  from_fits.regrid([0, 1], target).getdata())


def test_regrid_default_outshape_and_own_grid(source):
    out = source.regrid([0, 1], source.coordinates())
    assert out.shape() == SHAPE
    np.testing.assert_allclose(out.getdata(), source.getdata(), atol=1e-5)


@pytest.mark.parametrize("args, error, text", [
    (([0, 1], None, [4, 5, 6]), RuntimeError, "regrid outshape [4, 5, 6] must have 2 axes"),
    (([0, 2], None, None), RuntimeError, "regrid axis 2 is out of range (the image has 2 axes)"),
    (([0], "cube", None), RuntimeError, "regrid coordinate system has 4 axes, the image has 2"),
    (([0], None, [2**31, 2**31]), ValueError, "absurd image shape"),
    (([0], None, [2**33, 1]), ValueError, "absurd image shape"),
    (([-1], None, None), OverflowError, ""),
    (([0], "not coordinates", None), TypeError, "coordsys"),
    (("01", None, None), TypeError, "axes"),
])
def test_regrid_refused(source, tmp_path, args, error, text):
    axes, coordsys, outshape = args
    if coordsys is None:
        coordsys = source.coordinates()
    elif coordsys == "cube":
        coordsys = images.image(str(tmp_path / "cube.im"), shape=[1, 1, 4, 4]).coordinates()
    with pytest.raises(error) as e:
        source.regrid(axes, coordsys, outshape)
    assert text in str(e.value)


def test_regrid_bad_pixels_and_degenerate_systems(source, tmp_path):
    data = source.getdata().astype(np.float64)
    data[5, 7] = np.nan
    data[10, 3] = np.inf
    source.putdata(data)
    target = edited(source, crpix=(16.3, 11.55))
    got = source.regrid([0, 1], target).getdata()
    y, x = source_positions(source.coordinates(), target, SHAPE)
    expected = ndimage.map_coordinates(data, [y, x], order=1, mode="nearest", prefilter=False)
    np.testing.assert_allclose(got, expected.astype(np.float32), rtol=1e-5, atol=1e-5)
    assert np.isnan(got).sum() >= 4 and np.isinf(got).sum() >= 1

    # A zero increment in the image cannot be inverted; in the target it maps
    # every pixel to one place.
    with pytest.raises(RuntimeError, match="cannot map world to pixel"):
        images.image(str(tmp_path / "flat.im"), shape=[4, 4],
                     coordsys=edited(source, cdelt=(0.0, 1.0))).regrid([0, 1], source.coordinates())
    flat = source.regrid([0, 1], edited(source, cdelt=(0.0, 0.0))).getdata()
    assert np.all(flat == flat[0, 0])
    with pytest.raises(RuntimeError, match="non-finite"):
        source.regrid([0, 1], edited(source, crval=(math.nan, 0.0)))


@pytest.mark.parametrize("outshape", [(0, 5), (3, 0), (0, 0)])
def test_regrid_zero_sized_axes(source, outshape):
    out = source.regrid([0, 1], source.coordinates(), list(outshape))
    assert out.shape() == outshape
    assert out.getdata().shape == outshape
