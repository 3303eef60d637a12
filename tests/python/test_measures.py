import inspect
import math
import sys

import pytest

from tessaryl import measures, quanta

DAY = 86400.0


@pytest.fixture
def dm():
    return measures.measures()


def q(value, unit):
    return quanta.quantity(value, unit)


def value_unit(quantity):
    return quantity.get_value(), quantity.get_unit()


def wsrt(dm):
    return dm.position("WGS84", q(6.603, "deg"), q(52.915, "deg"), q(16.0, "m"))


@pytest.mark.parametrize(
    "v, expected",
    [({"type": "epoch"}, True), ({"type": None, "x": 1}, True), ({}, False),
     ({"refer": "UTC"}, False), (["type"], False), ("type", False), (None, False)],
)
def test_is_measure(v, expected):
    assert measures.is_measure(v) is expected


def test_direction(dm):
    d = dm.direction("j2000", q(10, "deg"), q(-20, "deg"))
    assert list(d) == ["type", "refer", "m0", "m1"]
    assert d["type"] == "direction" and d["refer"] == "J2000"
    assert d["m0"] == {"value": pytest.approx(math.radians(10)), "unit": "rad"}
    assert d["m1"] == {"value": pytest.approx(math.radians(-20)), "unit": "rad"}
    # A bare number is radians; a dict is a quantity.
    d = dm.direction("Galactic", 1.5, {"value": 30, "unit": "arcmin"})
    assert d["refer"] == "GALACTIC"
    assert d["m0"]["value"] == 1.5
    assert d["m1"]["value"] == pytest.approx(math.radians(0.5))


def test_epoch(dm):
    e = dm.epoch("utc", q(51544.5, "d"))
    assert e == {"type": "epoch", "refer": "UTC", "m0": {"value": 51544.5, "unit": "d"}}
    assert list(e) == ["type", "refer", "m0"]
    assert dm.epoch("tai", q(12, "h"))["m0"]["value"] == 0.5


def test_position(dm):
    p = dm.position("itrf", q(1, "km"), q(2000, "m"), {"value": 3, "unit": "km"})
    assert list(p) == ["type", "refer", "m0", "m1", "m2"]
    assert p["refer"] == "ITRF"
    assert [p[k] for k in ("m0", "m1", "m2")] == [
        {"value": 1000.0, "unit": "m"}, {"value": 2000.0, "unit": "m"},
        {"value": 3000.0, "unit": "m"}]
    p = dm.position("wgs84", 0.1, q(30, "deg"), q(1, "km"))
    assert p["refer"] == "WGS84"
    assert [p[k]["unit"] for k in ("m0", "m1", "m2")] == ["rad", "rad", "m"]
    assert [p[k]["value"] for k in ("m0", "m2")] == [0.1, 1000.0]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda dm: dm.direction("J2001", 0, 0), ValueError, "bad reference type: J2001"),
        (lambda dm: dm.direction("", 0, 0), ValueError, "bad reference type: "),
        (lambda dm: dm.direction("J2000", q(1, "m"), 0), ValueError,
         "quantity error: unit rad is not conforming to m"),
        (lambda dm: dm.epoch("utc", 51544.5), ValueError,
         "quantity error: unit d is not conforming to rad"),
        (lambda dm: dm.epoch("tdx", q(1, "d")), ValueError, "bad reference type: TDX"),
        (lambda dm: dm.epoch("", q(1, "d")), ValueError, "bad reference type: "),
        (lambda dm: dm.position("WGS84", 0, 0, 5), ValueError,
         "quantity error: unit m is not conforming to rad"),
        (lambda dm: dm.position("ITRF", q(1, "m"), q(1, "m"), q(1, "deg")), ValueError,
         "quantity error: unit m is not conforming to deg"),
        (lambda dm: dm.position("geo", 0, 0, 0), ValueError, "bad reference type: GEO"),
        (lambda dm: dm.position("", 0, 0, 0), ValueError, "bad reference type: "),
        # Quantity arguments.
        (lambda dm: dm.epoch("UTC", {"unit": "d"}), ValueError, "quantity dict has no 'value'"),
        (lambda dm: dm.epoch("UTC", {"value": 1, "unit": "foo"}), RuntimeError,
         'unknown unit "foo"'),
        (lambda dm: dm.epoch("UTC", {"value": 1, "unit": None}), ValueError,
         "quantity error: unit d is not conforming to "),
        (lambda dm: dm.epoch("UTC", {"value": 1, "unit": 5}), TypeError,
         "quantity dict 'unit' must be a str"),
        (lambda dm: dm.epoch("UTC", {"value": "1", "unit": "d"}), TypeError,
         "quantity dict 'value' must be a number"),
        (lambda dm: dm.epoch("UTC", [1]), TypeError, "expected a Quantity, dict or number"),
        (lambda dm: dm.direction("J2000", "1.0", 0), TypeError,
         "expected a Quantity, dict or number"),
    ],
)
def test_constructor_errors(dm, call, exc, message):
    with pytest.raises(exc) as info:
        call(dm)
    assert type(info.value) is exc
    assert str(info.value) == message


def direction(refer, lon, lat, unit="rad"):
    return {"type": "direction", "refer": refer,
            "m0": {"value": lon, "unit": unit}, "m1": {"value": lat, "unit": unit}}


@pytest.mark.parametrize(
    "m, exc, message",
    [
        ({"refer": "J2000"}, ValueError, "measure dict has no 'type'"),
        ({"type": "direction"}, ValueError, "measure dict has no 'refer'"),
        ({"type": "star", "refer": "J2000"}, ValueError, "bad measure type star"),
        ({"type": "Direction", "refer": "J2000"}, ValueError, "bad measure type Direction"),
        ({"type": "epoch", "refer": "UTC", "m0": {"unit": "d"}}, ValueError,
         "measure component has no 'value'"),
        ({"type": 1, "refer": "UTC"}, TypeError, "measure dict 'type' must be a str"),
        ({"type": "epoch", "refer": None}, TypeError, "measure dict 'refer' must be a str"),
        ({"type": "epoch", "refer": "UTC", "m0": 5.0}, TypeError,
         "measure component 'm0' must be a dict"),
        ({"type": "epoch", "refer": "UTC", "m0": {"value": None}}, TypeError,
         "measure component 'value' must be a number"),
        ({"type": "epoch", "refer": "UTC", "m0": {"value": 1, "unit": b"d"}}, TypeError,
         "measure component 'unit' must be a str"),
        # A given unit must conform to the internal one.
        (direction("J2000", 1.0, 1.0, unit="m"), ValueError,
         "quantity error: unit rad is not conforming to m"),
        ({"type": "epoch", "refer": "UTC", "m0": {"value": 1, "unit": "deg"}}, ValueError,
         "quantity error: unit d is not conforming to deg"),
        ({"type": "epoch", "refer": "UTC", "m0": {"value": 1, "unit": "km)"}}, ValueError,
         'quantity error: invalid unit string "km)"'),
    ],
)
def test_measure_dict_errors_leave_the_frame(dm, m, exc, message):
    for method in (dm.do_frame, dm.get_value, lambda m: dm.measure(m, "UTC")):
        with pytest.raises(exc) as info:
            method(m)
        assert type(info.value) is exc
        assert str(info.value) == message
    with pytest.raises(RuntimeError, match="^missing frame information: position frame"):
        dm.measure(direction("J2000", 0, 0), "AZEL")


@pytest.mark.parametrize(
    "m, values",
    [
        # Units given with a component are honoured.
        (direction("J2000", 10, 20, unit="deg"), [math.radians(10), math.radians(20)]),
        ({"type": "direction", "refer": "J2000", "m0": {"value": 1.0}}, [1.0, 0.0]),
        ({"type": "direction", "refer": "J2000", "m0": {"value": 1.0, "unit": None}},
         [1.0, 0.0]),
        ({"type": "position", "refer": "ITRF", "m0": {"value": 2, "unit": "km"},
          "m2": {"value": 7, "unit": "cm"}}, [2000.0, 0.0, 0.07]),
        ({"type": "position", "refer": "WGS84", "m0": {"value": 90, "unit": "deg"},
          "m2": {"value": 1, "unit": "km"}}, [math.pi / 2, 0.0, 1000.0]),
        ({"type": "epoch", "refer": "UTC", "m0": {"value": 36, "unit": "h"}}, [1.5]),
    ],
)
def test_get_value(dm, m, values):
    got = dm.get_value(m)
    assert [x.get_value() for x in got] == pytest.approx(values, abs=1e-15)
    units = {"direction": ["rad", "rad"], "epoch": ["d"],
             "position": ["m"] * 3 if m["refer"] == "ITRF" else ["rad", "rad", "m"]}
    assert [x.get_unit() for x in got] == units[m["type"]]


def test_measure_epoch_applies_time_scale_offsets(dm):
    utc = dm.epoch("UTC", q(59000.5, "d"))
    tai = dm.measure(utc, "tai")
    assert list(tai) == ["type", "refer", "m0"]
    assert tai["refer"] == "TAI"
    assert tai["m0"]["value"] == pytest.approx(59000.5 + 37 / DAY, abs=1e-11)
    assert dm.measure(tai, "UTC")["m0"]["value"] == pytest.approx(59000.5, abs=1e-11)
    ut1 = dm.measure(utc, "UT1")["m0"]["value"]
    assert abs(ut1 - 59000.5) * DAY < 0.9 and ut1 != 59000.5
    ut2 = dm.measure(utc, "UT2")["m0"]["value"]
    assert 0 < abs(ut2 - ut1) * DAY < 0.047
    for scale in ("TAI", "UT1", "UT2"):
        there = dm.measure(utc, scale)
        back = dm.measure(there, "UTC")
        assert back["m0"]["value"] == pytest.approx(59000.5, abs=1e-10)
    # The same code relabels, whatever the code.
    tdb = {"type": "epoch", "refer": "TDB", "m0": {"value": 3.0, "unit": "d"}}
    assert dm.measure(tdb, "tdb") == {"type": "epoch", "refer": "TDB",
                                      "m0": {"value": 3.0, "unit": "d"}}


@pytest.mark.parametrize(
    "refer, mjd, target, exc, message",
    [
        ("UTC", 51544.5, "GMST", RuntimeError,
         "conversion error: sidereal-time epoch conversion needs a position frame"),
        ("LAST", 51544.5, "lmst", RuntimeError,
         "conversion error: sidereal-time epoch conversion needs a position frame"),
        ("UTC", 51544.5, "TDB", ValueError, "bad reference type: TDB"),
        ("GMST", 51544.5, "UTC", ValueError, "bad reference type: UTC"),
        ("utc", 51544.5, "TAI", ValueError, "bad reference type: TAI"),
        ("UTC", float("nan"), "TAI", RuntimeError,
         "conversion error: epoch nan is not a finite MJD"),
        ("UT1", float("-inf"), "UTC", RuntimeError,
         "conversion error: epoch -inf is not a finite MJD"),
        ("UTC", 1e12, "TAI", RuntimeError,
         "conversion error: time scale conversion failed (status -1)"),
    ],
)
def test_measure_epoch_errors(dm, refer, mjd, target, exc, message):
    e = {"type": "epoch", "refer": refer, "m0": {"value": mjd, "unit": "d"}}
    with pytest.raises(exc) as info:
        dm.measure(e, target)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_measure_position(dm):
    p = dm.position("ITRF", q(1, "m"), q(2, "m"), q(3, "m"))
    assert dm.measure(p, "itrf") == p
    w = wsrt(dm)
    assert dm.measure(w, "WGS84") == w
    with pytest.raises(ValueError, match="^bad reference type: WGS84$"):
        dm.measure(p, "wgs84")
    with pytest.raises(ValueError, match="^bad reference type: ITRF$"):
        dm.measure(w, "ITRF")


def test_measure_direction_in_a_frame(dm):
    d = dm.direction("J2000", q(83.63, "deg"), q(22.01, "deg"))
    assert dm.measure(d, "j2000") == d
    with pytest.raises(RuntimeError) as info:
        dm.measure(d, "AZEL")
    assert str(info.value) == "missing frame information: position frame required for AZEL"
    assert dm.do_frame(wsrt(dm)) is True
    with pytest.raises(RuntimeError) as info:
        dm.measure(d, "AZEL")
    assert str(info.value) == "missing frame information: epoch frame required for AZEL"
    assert dm.doframe(dm.epoch("UTC", q(59000.3, "d"))) is True
    h = dm.measure(d, "azel")
    assert list(h) == ["type", "refer", "m0", "m1"]
    assert h["refer"] == "AZEL"
    assert -math.pi < h["m0"]["value"] <= math.pi
    back = dm.measure(h, "J2000")
    assert back["m0"]["value"] == pytest.approx(d["m0"]["value"], abs=1e-9)
    assert back["m1"]["value"] == pytest.approx(d["m1"]["value"], abs=1e-9)
    # A second epoch replaces the first.
    dm.do_frame(dm.epoch("UTC", q(59000.4, "d")))
    assert dm.measure(d, "AZEL")["m0"]["value"] != h["m0"]["value"]


@pytest.mark.parametrize(
    "refer, target, exc, message",
    [
        ("J2000", "J2001", ValueError, "bad reference type: J2001"),
        ("J2000", "ICRS", RuntimeError,
         "conversion error: direction J2000 -> ICRS is not in the supported subset"),
        ("j2000", "J2000", RuntimeError,
         "conversion error: direction j2000 -> J2000 is not in the supported subset"),
        ("AZEL", "AZELGEO", RuntimeError,
         "conversion error: AZEL -> AZELGEO: only J2000/ICRS direction inputs are supported"),
        ("AZEL", "GALACTIC", RuntimeError,
         "conversion error: AZEL -> GALACTIC: only J2000/ICRS direction outputs are supported"),
    ],
)
def test_measure_direction_errors(dm, refer, target, exc, message):
    dm.do_frame(wsrt(dm))
    dm.do_frame(dm.epoch("UTC", q(59000.3, "d")))
    with pytest.raises(exc) as info:
        dm.measure(direction(refer, 0.1, 0.2), target)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_measure_direction_bad_epoch_in_frame(dm):
    dm.do_frame(wsrt(dm))
    dm.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": float("inf"), "unit": "d"}})
    with pytest.raises(RuntimeError) as info:
        dm.measure(direction("J2000", 0.1, 0.2), "AZEL")
    assert str(info.value) == "conversion error: epoch inf is not a finite MJD"


def test_posangle(dm):
    north = dm.posangle(direction("J2000", 0, 0), direction("J2000", 0, 0.5))
    assert isinstance(north, quanta.Quantity)
    assert value_unit(north) == (0.0, "deg")
    east = dm.posangle(direction("J2000", 0, 0), direction("J2000", math.pi / 2, 0))
    assert east.get_value() == pytest.approx(90.0)
    assert east.get_unit() == "deg"
    with pytest.raises(RuntimeError) as info:
        dm.posangle(direction("J2000", 0, 0), dm.epoch("UTC", q(1, "d")))
    assert str(info.value) == "conversion error: posangle takes direction measures"
    with pytest.raises(RuntimeError) as info:
        dm.posangle(direction("J2000", 0, 0), direction("AZEL", 0, 0.5))
    assert str(info.value) == "missing frame information: position frame required for AZEL"


def test_posangle_across_frames(dm):
    dm.do_frame(wsrt(dm))
    dm.do_frame(dm.epoch("UTC", q(59000.3, "d")))
    a = direction("J2000", 1.0, 0.4)
    b_azel = dm.measure(direction("J2000", 1.0, 0.6), "AZEL")
    assert dm.posangle(a, b_azel).get_value() == pytest.approx(0.0, abs=1e-6)


@pytest.mark.parametrize(
    "call",
    [
        lambda dm: dm.direction(1, 0, 0),
        lambda dm: dm.epoch(None, 0),
        lambda dm: dm.measure([], "UTC"),
        lambda dm: dm.measure(direction("J2000", 0, 0), 5),
        lambda dm: dm.do_frame("UTC"),
        lambda dm: dm.posangle(direction("J2000", 0, 0), None),
        lambda dm: dm.get_value(("type",)),
    ],
)
def test_argument_types(dm, call):
    with pytest.raises(TypeError):
        call(dm)


def test_signatures():
    cls = measures.measures
    expected = {
        "epoch": ["self", "refer", "q"], "direction": ["self", "refer", "v0", "v1"],
        "position": ["self", "refer", "v0", "v1", "v2"], "do_frame": ["self", "m"],
        "doframe": ["self", "m"], "measure": ["self", "m", "refer"],
        "posangle": ["self", "m0", "m1"], "get_value": ["self", "m"],
    }
    for name, params in expected.items():
        assert list(inspect.signature(getattr(cls, name)).parameters) == params
    assert list(inspect.signature(measures.is_measure).parameters) == ["v"]
    assert list(inspect.signature(cls).parameters) == []
    assert sys.modules["tessaryl.measures"] is measures
