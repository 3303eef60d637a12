"""J2000 <-> AZEL against astropy.coordinates (AltAz without refraction),
which reads the same IERS C04 series (its bundled IERS-B table)."""

import math
import socket

import pytest

from tessaryl import measures

erfa = pytest.importorskip("erfa")
pytest.importorskip("astropy")

import astropy.units as u  # noqa: E402
from astropy.coordinates import AltAz, EarthLocation, SkyCoord  # noqa: E402
from astropy.time import Time  # noqa: E402
from astropy.utils import data as astropy_data  # noqa: E402
from astropy.utils import iers  # noqa: E402

iers.conf.auto_download = False
astropy_data.conf.allow_internet = False

ARCSEC = math.pi / 648000
# The bundled leap-second file is past its expiry date; no leap second has
# been added since 2017, so it is still right.
pytestmark = pytest.mark.filterwarnings("ignore:leap-second file is expired")

SITES = {
    "wsrt": (6.603, 52.915, 16.0),
    "vla": (-107.618, 34.079, 2124.0),
    "askap": (116.637, -26.697, 377.0),
    "alma": (-67.755, -23.029, 5058.0),
}
# Epochs from 1973 to 2022, none on a leap-second day.
EPOCHS = [41700.3, 44500.77, 48000.1, 51544.5, 55000.9, 57000.25, 59800.6]
DIRECTIONS = [(10.0, 20.0), (200.0, -45.0), (300.0, 70.0), (83.63, 22.01), (150.0, 5.0)]


@pytest.fixture(autouse=True)
def no_network(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the test tried to reach the network")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


def deg(v):
    return {"value": v, "unit": "deg"}


def server(position, mjd):
    dm = measures.measures()
    dm.do_frame(position)
    dm.do_frame(dm.epoch("UTC", {"value": mjd, "unit": "d"}))
    return dm


def wgs84(dm, site):
    lon, lat, height = SITES[site]
    return dm.position("WGS84", deg(lon), deg(lat), {"value": height, "unit": "m"})


@pytest.mark.parametrize("mjd", EPOCHS)
@pytest.mark.parametrize("site", sorted(SITES))
def test_j2000_to_azel_matches_astropy(site, mjd):
    lon, lat, height = SITES[site]
    dm = server(wgs84(measures.measures(), site), mjd)
    frame = AltAz(obstime=Time(mjd, format="mjd", scale="utc"),
                  location=EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, height * u.m),
                  pressure=0 * u.hPa)
    for ra, dec in DIRECTIONS:
        j2000 = dm.direction("J2000", deg(ra), deg(dec))
        azel = dm.measure(j2000, "AZEL")
        az, el = azel["m0"]["value"], azel["m1"]["value"]
        ref = SkyCoord(ra * u.deg, dec * u.deg, frame="icrs").transform_to(frame)
        sep = erfa.seps(az, el, ref.az.rad, ref.alt.rad)
        assert sep < 0.1 * ARCSEC, (ra, dec, sep / ARCSEC)

        back = dm.measure(azel, "J2000")
        assert back["refer"] == "J2000"
        assert abs(math.remainder(back["m0"]["value"] - j2000["m0"]["value"], 2 * math.pi)) < 1e-9
        assert abs(back["m1"]["value"] - j2000["m1"]["value"]) < 1e-9


@pytest.mark.parametrize("site", sorted(SITES))
def test_itrf_position_equals_wgs84(site):
    lon, lat, height = SITES[site]
    x, y, z = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, height * u.m).geocentric
    itrf = measures.measures().position("ITRF", *({"value": c.to_value(u.m), "unit": "m"}
                                                  for c in (x, y, z)))
    by_itrf = server(itrf, 55000.9)
    by_wgs84 = server(wgs84(measures.measures(), site), 55000.9)
    for ra, dec in DIRECTIONS:
        j2000 = by_wgs84.direction("ICRS", deg(ra), deg(dec))
        a = by_itrf.measure(j2000, "AZELGEO")
        b = by_wgs84.measure(j2000, "AZELGEO")
        assert a["refer"] == b["refer"] == "AZELGEO"
        assert erfa.seps(a["m0"]["value"], a["m1"]["value"],
                         b["m0"]["value"], b["m1"]["value"]) < 1e-9


def test_azimuth_beyond_pi_is_negative():
    dm = server(wgs84(measures.measures(), "wsrt"), 59000.3)
    j2000 = dm.measure(dm.direction("AZEL", deg(350.0), deg(40.0)), "J2000")
    assert 0 <= j2000["m0"]["value"] < 2 * math.pi
    azel = dm.measure(j2000, "AZEL")
    assert azel["m0"]["value"] == pytest.approx(math.radians(-10.0), abs=1e-9)
    assert azel["m1"]["value"] == pytest.approx(math.radians(40.0), abs=1e-9)
    # Azimuths outside [0, 2pi) name the same direction.
    for az in (-10.0, 710.0):
        same = dm.measure(dm.direction("AZEL", deg(az), deg(40.0)), "ICRS")
        assert same["m0"]["value"] == pytest.approx(j2000["m0"]["value"], abs=1e-12)
