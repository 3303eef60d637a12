import datetime
import inspect
import math
import sys

import erfa
import pytest

import tessaryl
from tessaryl import quanta

Q = quanta.quantity


def cast_error(obj, target="Quantity"):
    return f"'{type(obj).__name__}' object cannot be cast as '{target}'"


def assert_q(q, value, unit):
    assert quanta.is_quantity(q)
    assert q.get_unit() == unit
    assert q.get_value() == pytest.approx(value, rel=1e-15, abs=1e-300)


def test_submodule_layout():
    assert tessaryl.quanta is sys.modules["tessaryl.quanta"]
    public = [k for k in vars(quanta) if not k.startswith("__")]
    assert public == [
        "Quantity", "quantity", "is_quantity", "near", "nearabs", "from_dict", "pow", "root",
        "sqrt", "abs", "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "exp", "log",
        "log10", "ceil", "floor", "constants", "prefixes", "units",
    ]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("quantity", "(value, unit=None)"), ("is_quantity", "(obj)"),
        ("near", "(a, b, prec=None)"), ("nearabs", "(a, b, prec)"), ("from_dict", "(d)"),
        ("pow", "(q, n)"), ("root", "(q, n)"), ("sqrt", "(q)"), ("atan2", "(a, b)"),
        ("floor", "(q)"),
    ],
)
def test_docstrings_begin_with_signatures(name, signature):
    assert str(inspect.signature(getattr(quanta, name))) == signature


# ----- quantity -----

class FloatLike:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "args, value, unit",
    [
        ((1.5, "km"), 1.5, "km"),
        ((3, " m/s "), 3, "m/s"),
        ((FloatLike(), "s"), 2.5, "s"),
        ((True, "m"), 1, "m"),
        (("1.5 km",), 1.5, "km"),
        (("1.5km",), 1.5, "km"),
        ((" -3.5 km/s ",), -3.5, "km/s"),
        (("12",), 12, ""),
        (("+.5e3deg",), 500, "deg"),
        (("1e5 m",), 1e5, "m"),
        (("1.5 km", None), 1.5, "km"),
        (("2000-01-01",), 51544, "d"),
        (("  2000-01-01  ",), 51544, "d"),
        (("2000/01/01T12:00:00",), 51544.5, "d"),
        (("2000-01-01 12:00:00",), 51544.5, "d"),
        (("2000-01-01/06:00:00:99",), 51544.25, "d"),  # pieces after the third are ignored
        (("2000-01-01T1e1:-30:36",), 51544 + (36000 - 1800 + 36) / 86400, "d"),
        (("2000-01-01T25:00:00",), 51545 + 1 / 24, "d"),  # no range test
        (("2000-+1-+1",), 51544, "d"),
        (("2000--1-01",), 51544 - 61, "d"),  # month -1 of 2000 is October 1999
        (("2000-13-00",), 51544 + 365, "d"),  # day 0 of month 13 is 2000-12-31
    ],
)
def test_quantity(args, value, unit):
    assert_q(Q(*args), value, unit)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((1.5,), TypeError, "quantity: a unit is required"),
        ((FloatLike(),), TypeError, "quantity: a unit is required"),
        (([1],), TypeError, "quantity: value must be a number or string"),
        ((None,), TypeError, "quantity: value must be a number or string"),
        (("1", "m"), TypeError, "quantity: value must be a number or string"),
        (([1], "m"), TypeError, "quantity: value must be a number or string"),
        ((1, 5), TypeError, "quantity: unit must be a string"),
        ((1, b"m"), TypeError, "quantity: unit must be a string"),
        (("1e-5 m",), ValueError, 'invalid quantity string "1e-5 m"'),
        (("abc",), ValueError, 'invalid quantity string "abc"'),
        (("",), ValueError, 'invalid quantity string ""'),
        (("+",), ValueError, 'invalid quantity string "+"'),
        ((" x\t",), ValueError, 'invalid quantity string " x\\t"'),
        (("2000-01/01",), RuntimeError, 'expected a unit name, found "-"'),
        (("2000-01-01T12:00",), RuntimeError, 'expected a unit name, found "-"'),
        (("2000-01-01X12:00:00",), RuntimeError, 'expected a unit name, found "-"'),
        (("1 xyz",), RuntimeError, 'unknown unit "xyz"'),
        ((1, "m s"), RuntimeError, 'invalid unit string "m s"'),
        ((1, "(" * 101 + "m" + ")" * 101), RuntimeError,
         "unit parentheses nested deeper than 100 levels"),
        ((1, "(" * 100000), RuntimeError, "unit parentheses nested deeper than 100 levels"),
        ((1, "m99999999999"), RuntimeError, 'unit exponent out of range in "m99999999999"'),
    ],
)
def test_quantity_errors(args, exc, message):
    with pytest.raises(exc) as info:
        Q(*args)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_quantity_unit_keyword_and_non_ascii():
    assert_q(Q(value=2, unit="\u00b5s"), 2, "\u00b5s")
    with pytest.raises(RuntimeError, match='^unknown unit "\u00e9t\u00e9"$'):
        Q("1 \u00e9t\u00e9")
    # A non-ASCII character among the date fields means "not a date".
    with pytest.raises(ValueError, match='^invalid quantity string "\u00b2000-01-01"$'):
        Q("\u00b2000-01-01")


# The date form goes through civil_days: check it against datetime and ERFA.
DATES = [
    (1582, 10, 15), (1600, 2, 29), (1700, 2, 28), (1700, 3, 1), (1800, 12, 31), (1858, 11, 17),
    (1899, 12, 31), (1900, 1, 1), (1900, 3, 1), (1969, 12, 31), (1970, 1, 1), (1999, 12, 31),
    (2000, 1, 1), (2000, 2, 29), (2000, 3, 1), (2020, 12, 31), (2024, 2, 29), (2038, 1, 19),
    (2100, 3, 1), (2400, 2, 29), (9999, 12, 31),
] + [(y, m, d) for y in range(1583, 9999, 397) for m in (1, 2, 3, 7, 12) for d in (1, 28)]


@pytest.mark.parametrize("y, m, d", DATES)
@pytest.mark.parametrize("sep", ["-", "/"])
def test_dates_agree_with_datetime_and_erfa(y, m, d, sep):
    mjd = Q(f"{y:04d}{sep}{m:02d}{sep}{d:02d}").get_value()
    assert mjd == (datetime.date(y, m, d) - datetime.date(1858, 11, 17)).days
    djm0, djm = erfa.cal2jd(y, m, d)
    assert djm0 == 2400000.5 and mjd == djm
    # And back: ERFA's calendar date of that MJD is the date written.
    ey, em, ed, fd = erfa.jd2cal(2400000.5, mjd)
    assert (ey, em, ed, fd) == (y, m, d, 0.0)


@pytest.mark.parametrize("hms, fraction", [("00:00:00", 0.0), ("06:00:00", 0.25),
                                           ("12:30:36", 0.521250), ("23:59:59.5", 86399.5 / 86400)])
def test_date_with_time_agrees_with_erfa(hms, fraction):
    mjd = Q(f"2021-07-04T{hms}").get_value()
    h, m, sec = hms.split(":")
    djm0, djm = erfa.dtf2d("TAI", 2021, 7, 4, int(h), int(m), float(sec))
    assert mjd == pytest.approx((djm0 - 2400000.5) + djm, abs=1e-9)
    assert mjd - 59399 == pytest.approx(fraction, abs=1e-10)


# ----- is_quantity, near, nearabs, from_dict -----

def test_is_quantity():
    assert quanta.is_quantity(Q(1, "m"))
    assert not quanta.is_quantity(1)
    assert not quanta.is_quantity("1 m")


def test_near_and_nearabs():
    assert quanta.near(Q(1, "km"), Q(1000.00000000001, "m"))
    assert not quanta.near(Q(1, "km"), Q(1000.000000001, "m"))
    assert not quanta.near(Q(1, "m"), Q(1, "s"))
    assert quanta.near(Q(1, "km"), Q(1001, "m"), 1e-3)
    assert quanta.near(Q(1, "km"), Q(1001, "m"), prec=1e-3)
    assert not quanta.near(Q(1, "km"), Q(1002, "m"), 1e-3)
    assert quanta.near(Q(0, "m"), Q(0, "m"))
    assert quanta.nearabs(Q(1, "m"), Q(1.5, "s"), 1)
    assert not quanta.nearabs(Q(1, "m"), Q(2.5, "s"), 1)
    assert quanta.nearabs(Q(1, "km"), Q(1000.4, "m"), 0.5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quanta.near(1, Q(1, "m")), cast_error(1)),
        (lambda: quanta.near(Q(1, "m"), "1 m"), cast_error("1 m")),
        (lambda: quanta.near(Q(1, "m"), Q(1, "m"), "x"),
         "argument 'prec': 'str' object cannot be cast as 'float'"),
        (lambda: quanta.nearabs(Q(1, "m"), Q(1, "m"), None),
         "argument 'prec': 'NoneType' object cannot be cast as 'float'"),
        (lambda: quanta.nearabs(Q(1, "m"), 2.0, 1), cast_error(2.0)),
    ],
)
def test_near_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_from_dict():
    assert_q(quanta.from_dict({"value": 1.5, "unit": "km"}), 1.5, "km")
    assert_q(quanta.from_dict({"unit": "s", "value": 2, "x": 1}), 2, "s")
    q = Q(3, "m/s")
    assert_q(quanta.from_dict(q.to_dict()), 3, "m/s")


@pytest.mark.parametrize(
    "d, exc, message",
    [
        ({}, ValueError, "from_dict: missing 'value'"),
        ({"unit": "m"}, ValueError, "from_dict: missing 'value'"),
        ({"value": "1"}, TypeError, "from_dict: 'value' must be a number"),
        ({"value": 1}, ValueError, "from_dict: missing 'unit'"),
        ({"value": 1, "unit": 2}, TypeError, "from_dict: 'unit' must be a string"),
        ({"value": 1, "unit": "xyz"}, RuntimeError, 'unknown unit "xyz"'),
        ([("value", 1)], TypeError, "argument 'd': 'list' object cannot be cast as 'dict'"),
    ],
)
def test_from_dict_errors(d, exc, message):
    with pytest.raises(exc) as info:
        quanta.from_dict(d)
    assert type(info.value) is exc
    assert str(info.value) == message


# ----- pow, root, sqrt, abs, ceil, floor -----

def test_pow():
    p = quanta.pow(Q(2, "km"), 2)
    assert_q(p, 4, "(km)2")
    assert p.get_value("m2") == 4e6
    assert_q(quanta.pow(Q(2, "m/s"), -1), 0.5, "(m/s)-1")
    assert quanta.pow(Q(2, "m/s"), -1).conforms(Q(1, "s/m"))
    z = quanta.pow(Q(5, "m"), 0)
    assert_q(z, 1, "(m)0")
    assert z.conforms(Q(1, ""))
    assert_q(quanta.pow(Q(3, ""), 2), 9, "()2")


def test_root_and_sqrt():
    assert_q(quanta.sqrt(Q(4, "km2")), 2000, "m")
    assert_q(quanta.root(Q(4, "km2"), 2), 2000, "m")
    assert_q(quanta.root(Q(2, "m"), -1), 0.5, "m-1")
    assert_q(quanta.root(Q(8, "m3"), 3), 2, "m")
    assert_q(quanta.sqrt(Q(9, "")), 3, "")
    assert_q(quanta.sqrt(Q(4, "m2/s2")), 2, "m.s-1")
    assert_q(quanta.sqrt(Q(1, "Jy.kg")), 1e-13, "kg.s-1")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: quanta.root(Q(4, "m"), 0), ValueError, "root: zero index"),
        (lambda: quanta.sqrt(Q(9, "m")), RuntimeError, "cannot take root 2 of unit m"),
        (lambda: quanta.root(Q(9, "m2/s"), 2), RuntimeError, "cannot take root 2 of unit m2/s"),
        (lambda: quanta.root(Q(9, "m"), 1.0), TypeError,
         "argument 'n': 'float' object cannot be cast as 'int'"),
        (lambda: quanta.pow(Q(9, "m"), "2"), TypeError,
         "argument 'n': 'str' object cannot be cast as 'int'"),
        (lambda: quanta.pow(Q(9, "m"), 2**31), OverflowError,
         "argument 'n': value out of range for a 32-bit integer"),
        (lambda: quanta.root(Q(9, "m"), -2**31 - 1), OverflowError,
         "argument 'n': value out of range for a 32-bit integer"),
        (lambda: quanta.pow(Q(9, "m2"), 2**30), RuntimeError, "unit exponent out of range"),
        (lambda: quanta.pow(4, 2), TypeError, cast_error(4)),
        (lambda: quanta.sqrt(4), TypeError, cast_error(4)),
    ],
)
def test_power_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_abs_ceil_floor():
    assert_q(quanta.abs(Q(-2.5, "km")), 2.5, "km")
    assert quanta.abs(Q(-2.5, "km")).get_value("m") == 2500
    assert_q(quanta.ceil(Q(-2.5, " km ")), -2, "km")
    assert_q(quanta.floor(Q(-2.5, "km")), -3, "km")
    assert quanta.floor(Q(2.5, "km")).get_value("m") == 2000
    odd = Q(2.5, "") / Q(1, "s")  # the text /(s) does not parse again
    assert_q(quanta.abs(odd), 2.5, "/(s)")
    with pytest.raises(RuntimeError, match='^expected a unit name, found "/"$'):
        quanta.ceil(odd)
    with pytest.raises(TypeError, match=f"^{cast_error(2.5)}$"):
        quanta.floor(2.5)


# ----- trigonometric, exponential and logarithmic functions -----

@pytest.mark.parametrize(
    "name, q, expected",
    [
        ("sin", Q(90, "deg"), 1.0),
        ("sin", Q(50, "%"), math.sin(50)),
        ("sin", Q(0.5, ""), math.sin(0.5)),
        ("cos", Q(180, "deg"), -1.0),
        ("tan", Q(45, "deg"), 1.0),
        ("sin", Q(1, "rad"), math.sin(1)),
        ("cos", Q(3600, "arcsec"), math.cos(math.pi / 180)),
        ("asin", Q(1, ""), math.pi / 2),
        ("acos", Q(0.5, ""), math.acos(0.5)),
        ("atan", Q(1, ""), math.pi / 4),
        ("exp", Q(1, ""), math.e),
        ("log", Q(math.e, ""), 1.0),
        ("log10", Q(1000, ""), 3.0),
        ("log10", Q(1000, "%"), 3.0),  # the stored value, without its factor
    ],
)
def test_math_functions(name, q, expected):
    r = getattr(quanta, name)(q)
    assert r.get_unit() == ""
    assert r.get_value() == pytest.approx(expected, rel=1e-15, abs=1e-15)


@pytest.mark.parametrize(
    "name, q, message",
    [
        ("sin", Q(1, "m"), "Quantum::sin illegal unit type 'm'"),
        ("cos", Q(1, "s"), "Quantum::cos illegal unit type 's'"),
        ("tan", Q(1, "kg"), "Quantum::tan illegal unit type 'kg'"),
        ("asin", Q(1, "Hz"), "Quantum::asin illegal unit type 'Hz'"),
        ("acos", Q(1, "m/s"), "Quantum::acos illegal unit type 'm/s'"),
        ("atan", Q(1, "K"), "Quantum::atan illegal unit type 'K'"),
        ("sin", Q(1, "rad.m"), "unit rad is not conforming to rad.m"),
        ("cos", Q(1, "rad2"), "unit rad is not conforming to rad2"),
        ("exp", Q(1, "deg"), "Quantum::exp illegal unit type 'deg'"),
        ("log", Q(1, "m"), "Quantum::log illegal unit type 'm'"),
        ("log10", Q(1, "rad"), "Quantum::log10 illegal unit type 'rad'"),
    ],
)
def test_math_function_errors(name, q, message):
    with pytest.raises(RuntimeError) as info:
        getattr(quanta, name)(q)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["sin", "cos", "tan", "asin", "acos", "atan", "exp", "log",
                                  "log10"])
def test_math_functions_need_quantities(name):
    with pytest.raises(TypeError, match=f"^{cast_error(1.0)}$"):
        getattr(quanta, name)(1.0)


def test_atan2():
    assert_q(quanta.atan2(Q(1, ""), Q(1, "")), math.pi / 4, "")
    assert_q(quanta.atan2(Q(1, "deg"), Q(1, "arcmin")), math.atan2(60, 1), "")
    assert quanta.atan2(Q(-1, "rad"), Q(-1, "rad")).get_value() == pytest.approx(-3 * math.pi / 4)
    with pytest.raises(RuntimeError, match="^atan2: quantities must conform$"):
        quanta.atan2(Q(1, "deg"), Q(1, ""))
    with pytest.raises(RuntimeError, match="^Quantum::atan2 illegal unit type 'm'$"):
        quanta.atan2(Q(1, "m"), Q(1, "km"))
    with pytest.raises(TypeError, match=f"^{cast_error(1)}$"):
        quanta.atan2(Q(1, ""), 1)


# ----- dicts -----

CONSTANTS = [
    ("pi", 3.141592653589793, ""), ("ee", 2.718281828459045, ""), ("c", 299792458, "m/s"),
    ("G", 6.67408e-11, "m3/(kg.s2)"), ("h", 6.62607015e-34, "J.s"), ("k", 1.380649e-23, "J/K"),
    ("NA", 6.02214076e23, "mol-1"), ("R", 8.314462618, "J/(mol.K)"),
    ("e", 1.602176634e-19, "C"), ("me", 9.1093837015e-31, "kg"),
    ("mp", 1.67262192369e-27, "kg"), ("mu0", 1.25663706212e-6, "N/A2"),
    ("eps0", 8.8541878128e-12, "F/m"),
]


def test_constants():
    assert list(quanta.constants) == [c[0] for c in CONSTANTS]
    for name, value, unit in CONSTANTS:
        q = quanta.constants[name]
        assert q.get_value() == value and q.get_unit() == unit, name
    assert quanta.constants["G"].canonical() == "6.6741e-11 m3.kg-1.s-2"
    assert quanta.constants["h"].canonical() == "6.6261e-34 m2.kg.s-1"
    assert quanta.constants["mu0"].conforms(Q(1, "kg.m.s-2.A-2"))


PREFIXES = [
    ("da", "deca", 10), ("Y", "yotta", 1e24), ("Z", "zetta", 1e21), ("E", "exa", 1e18),
    ("P", "peta", 1e15), ("T", "tera", 1e12), ("G", "giga", 1e9), ("M", "mega", 1e6),
    ("k", "kilo", 1e3), ("h", "hecto", 100), ("d", "deci", 0.1), ("c", "centi", 0.01),
    ("m", "milli", 0.001), ("u", "micro", 1e-6), ("\u00b5", "micro", 1e-6),
    ("n", "nano", 1e-9), ("p", "pico", 1e-12), ("f", "femto", 1e-15), ("a", "atto", 1e-18),
    ("z", "zepto", 1e-21), ("y", "yocto", 1e-24),
]


def test_prefixes():
    assert list(quanta.prefixes) == [p[0] for p in PREFIXES]
    for symbol, name, factor in PREFIXES:
        entry = quanta.prefixes[symbol]
        assert type(entry) is list and len(entry) == 2
        assert entry[0] == name
        assert entry[1].get_value() == factor and entry[1].get_unit() == "", symbol


UNITS = [
    ("m", "metre", 1, "m"), ("km", "kilometer", 1000, "m"), ("cm", "centimeter", 0.01, "m"),
    ("mm", "millimeter", 0.001, "m"), ("um", "micrometer", 1e-6, "m"),
    ("nm", "nanometer", 1e-9, "m"), ("pc", "parsec", 3.085677581491367e16, "m"),
    ("kpc", "kpc", 3.085677581491367e19, "m"), ("Mpc", "Mpc", 3.085677581491367e22, "m"),
    ("au", "astronomical unit", 149597870700, "m"), ("ly", "light year", 9460730472580800, "m"),
    ("kg", "kilogram", 1, "kg"), ("g", "gram", 0.001, "kg"), ("t", "tonne", 1000, "kg"),
    ("s", "second", 1, "s"), ("min", "minute", 60, "s"), ("h", "hour", 3600, "s"),
    ("d", "day", 86400, "s"), ("yr", "year", 31557600, "s"), ("Hz", "hertz", 1, "s-1"),
    ("N", "newton", 1, "m.kg.s-2"), ("J", "joule", 1, "m2.kg.s-2"),
    ("W", "watt", 1, "m2.kg.s-3"), ("Pa", "pascal", 1, "m-1.kg.s-2"),
    ("T", "tesla", 1, "kg.s-2.A-1"), ("V", "volt", 1, "m2.kg.s-3.A-1"),
    ("Wb", "weber", 1, "m2.kg.s-2.A-1"), ("Jy", "jansky", 1e-26, "kg.s-2"),
    ("rad", "radian", 1, "rad"), ("deg", "degree", 0.017453292519943295, "rad"),
    ("arcmin", "arcmin", 0.0002908882086657216, "rad"),
    ("arcsec", "arcsecond", 4.84813681109536e-6, "rad"),
    ("mas", "milliarcsecond", 4.8481368110953594e-9, "rad"), ("K", "kelvin", 1, "K"),
    ("A", "ampere", 1, "A"), ("mol", "mole", 1, "mol"), ("cd", "candela", 1, "cd"),
    ("%", "percent", 0.01, ""),
]


def test_units():
    assert list(quanta.units) == [u[0] for u in UNITS]
    for symbol, name, value, unit in UNITS:
        entry = quanta.units[symbol]
        assert type(entry) is list and len(entry) == 2
        assert entry[0] == name
        q = entry[1]
        assert q.get_value() == value and q.get_unit() == unit, symbol
        assert q == Q(1, symbol), symbol
