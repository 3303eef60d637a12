"""FITS files for the image tests, written with astropy (an independent
writer), which the calling test module has imported or skipped on."""

import warnings


def write_fits(path, data, cards=()):
    """A primary HDU of `data` with the header cards `cards` at `path`."""
    from astropy.io import fits

    hdu = fits.PrimaryHDU(data)
    for key, value in cards:
        hdu.header[key] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        hdu.writeto(path, overwrite=True)
    return str(path)
