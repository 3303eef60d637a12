import inspect
import math

import pytest

from tessaryl import quanta

Q = quanta.quantity


def cast_error(obj):
    return f"'{type(obj).__name__}' object cannot be cast as 'Quantity'"


def test_class_has_no_constructor():
    assert quanta.Quantity.__module__ == "tessaryl.quanta"
    with pytest.raises(TypeError):
        quanta.Quantity()


@pytest.mark.parametrize(
    "value, unit, s, r, formatted, to_string",
    [
        (1.5, "km", "1.5 km", "1.5 km", "1.5 km", "1.5 km"),
        (2, "", "2 ", "2 ", "2 ", "2 "),
        (45.5, "deg", "45.5 deg", "+045.30.00", "+045.30.00", "45.5 deg"),
        (1.234567, "m", "1.2346 m", "1.23457 m", "1.2346 m", "1.23457 m"),
        (0.75, "d", "0.75 d", "18:00:00", "18:00:00", "0.75 d"),
        (36, "h", "36 h", "12:00:00", "12:00:00", "36 h"),
        (-0.5, "deg", "-0.5 deg", "-000.30.00", "-000.30.00", "-0.5 deg"),
        (123456.7, "Hz", "1.2346e+05 Hz", "123457 Hz", "1.2346e+05 Hz", "123457 Hz"),
    ],
)
def test_text_forms(value, unit, s, r, formatted, to_string):
    q = Q(value, unit)
    assert str(q) == s
    assert repr(q) == r
    assert q.formatted() == formatted
    assert q.to_string() == to_string


def test_canonical_and_get():
    assert Q(1.5, "km").canonical() == "1500 m"
    assert Q(1.5, "km").get() == "1500 m"
    assert Q(1, "N").canonical() == "1 m.kg.s-2"
    assert Q(50, "%").canonical() == "0.5 "


def assert_q(q, value, unit):
    assert quanta.is_quantity(q)
    assert q.get_unit() == unit
    assert q.get_value() == pytest.approx(value, rel=1e-15)


def test_arithmetic():
    assert_q(Q(1, "km") + Q(500, "m"), 1.5, "km")
    assert_q(Q(500, "m") + Q(1, "km"), 1500, "m")
    assert_q(Q(1, "km") - Q(500, "m"), 0.5, "km")
    assert_q(-Q(3, "m/s"), -3, "m/s")
    p = Q(2, "m") * Q(3, "s")
    assert_q(p, 6, "m.s")
    assert p.conforms(Q(1, "m.s"))
    assert_q(Q(2, "") * Q(3, "s"), 6, "s")
    assert_q(Q(2, "m") * Q(3, ""), 6, "m")
    assert_q(Q(2, "") * Q(3, ""), 6, "")
    d = Q(2, "") / Q(4, "s")
    assert_q(d, 0.5, "/(s)")
    assert d.conforms(Q(1, "Hz"))
    assert_q(Q(1, "m") / Q(1, ""), 1, "m")
    v = Q(1, "km") / Q(2, "h")
    assert_q(v, 0.5, "km/(h)")
    assert v.get_value("m/s") == pytest.approx(1000 / 7200)


@pytest.mark.parametrize(
    "op, message",
    [
        (lambda a, b: a + b, "cannot add quantities of different dimensions"),
        (lambda a, b: a - b, "cannot subtract quantities of different dimensions"),
    ],
)
def test_add_and_subtract_need_equal_dimensions(op, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        op(Q(1, "m"), Q(1, "s"))


@pytest.mark.parametrize(
    "op",
    [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a * b, lambda a, b: a / b,
     lambda a, b: a == b, lambda a, b: a != b],
)
@pytest.mark.parametrize("other", [1, 2.5, "1 m", None])
def test_right_operand_must_be_a_quantity(op, other):
    with pytest.raises(TypeError, match=f"^{cast_error(other)}$"):
        op(Q(1, "m"), other)


@pytest.mark.parametrize(
    "op", [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a * b, lambda a, b: a / b]
)
def test_left_operand_that_is_no_quantity_is_not_implemented(op):
    # The slot returns NotImplemented, so Python raises its own TypeError.
    with pytest.raises(TypeError, match="unsupported operand"):
        op(2, Q(1, "m"))
    assert Q(1, "m").__add__ is not None


def test_exponent_overflow_in_arithmetic_is_an_error():
    big = Q(1, "m2147483647")
    with pytest.raises(RuntimeError, match="^unit exponent out of range$"):
        big * Q(1, "m")
    with pytest.raises(RuntimeError, match="^unit exponent out of range$"):
        Q(1, "m-2") / big


def test_comparison():
    assert Q(1, "km") == Q(1000, "m")
    assert not (Q(1, "km") != Q(1000, "m"))
    assert Q(1, "m") != Q(1, "s")
    assert not (Q(1, "m") == Q(1, "s"))
    assert Q(1, "m") == Q(1 + 1e-13, "m")
    assert Q(1, "m") != Q(1 + 1e-11, "m")
    assert Q(0, "m") == Q(1e-13, "m")  # the tolerance is at least 1e-12 absolute
    assert Q(1e6, "m") == Q(1e6 + 1e-7, "m")
    assert Q(1e6, "m") != Q(1e6 + 1e-5, "m")
    for op in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b,
               lambda a, b: a >= b):
        with pytest.raises(TypeError, match="not supported"):
            op(Q(1, "m"), Q(2, "m"))
    with pytest.raises(TypeError, match=f"^{cast_error(1)}$"):
        Q(1, "m") == 1
    with pytest.raises(TypeError, match=f"^{cast_error(1)}$"):
        1 == Q(1, "m")


def test_get_value():
    q = Q(1, "km")
    assert q.get_value() == 1.0
    assert q.get_value("m") == 1000.0
    assert q.get_value(target=Q(3, "m")) == 1000.0
    with pytest.raises(RuntimeError, match="^unit s is not conforming to km$"):
        q.get_value("s")
    with pytest.raises(RuntimeError, match='^unknown unit "xyz"$'):
        q.get_value("xyz")
    with pytest.raises(RuntimeError, match="^non-conforming unit type$"):
        q.get_value(Q(1, "s"))
    with pytest.raises(TypeError, match=f"^{cast_error(3)}$"):
        q.get_value(3)


def test_set_value():
    q = Q(1, "km")
    assert q.set_value(Q(500, "m")) is None
    assert_q(q, 0.5, "km")
    with pytest.raises(RuntimeError, match="^Quantum::assure non-conforming unit type$"):
        q.set_value(Q(1, "s"))
    assert_q(q, 0.5, "km")
    with pytest.raises(TypeError, match=f"^{cast_error(1.0)}$"):
        q.set_value(1.0)


def test_convert():
    q = Q(1, "km")
    assert q.convert(Q(7, "m")) is None
    assert_q(q, 1000, "m")
    q.convert(Q(1, " ft "))
    assert q.get_unit() == "ft"
    assert q.get_value() == pytest.approx(1000 / 0.3048)
    with pytest.raises(RuntimeError, match="^Quantum::assure non-conforming unit type$"):
        q.convert(Q(1, "s"))
    # A unit text made by arithmetic need not parse again: nothing changes.
    r = Q(2, "s")
    with pytest.raises(RuntimeError, match='^expected a unit name, found "/"$'):
        r.convert(Q(1, "") / Q(1, "Hz"))
    assert_q(r, 2, "s")
    with pytest.raises(TypeError, match=f"^{cast_error('m')}$"):
        r.convert("m")


def test_conforms():
    assert Q(1, "km").conforms(Q(1, "inch"))
    assert not Q(1, "km").conforms(Q(1, "s"))
    assert not Q(1, "rad").conforms(Q(1, ""))
    with pytest.raises(TypeError, match=f"^{cast_error([])}$"):
        Q(1, "km").conforms([])


def test_to_dict():
    d = Q(1.5, "km").to_dict()
    assert d == {"value": 1.5, "unit": "km"}
    assert list(d) == ["value", "unit"]
    assert type(d["value"]) is float


def test_time_and_angle_methods():
    assert Q(40587, "d").to_unix_time() == 0.0
    assert Q(40588.5, "d").to_unix_time() == 129600.0
    assert Q(24 * 40587, "h").to_unix_time() == 0.0
    assert Q(0.75, "d").to_time() == "18:00:00"
    assert Q(90, "min").to_time() == "01:30:00"
    assert Q(45.5, "deg").to_angle() == "+045.30.00"
    assert Q(1, "rad").to_angle() == "+057.17.45"
    with pytest.raises(RuntimeError, match="^unit d is not conforming to m$"):
        Q(1, "m").to_unix_time()
    with pytest.raises(RuntimeError, match="^unit d is not conforming to deg$"):
        Q(1, "deg").to_time()
    with pytest.raises(RuntimeError, match="^unit rad is not conforming to s$"):
        Q(1, "s").to_angle()


def test_norm():
    n = Q(-3, "m").norm()
    assert n == 3.0 and type(n) is float
    assert Q(-3, "km").norm() == 3.0


def test_methods_return_new_instances():
    a = Q(1, "m")
    b = a + Q(0, "m")
    b.set_value(Q(5, "m"))
    assert a.get_value() == 1.0


@pytest.mark.parametrize(
    "name, signature",
    [("get_value", "(self, target=None)"), ("convert", "(self, other)"), ("norm", "(self)")],
)
def test_methods_carry_signatures(name, signature):
    assert str(inspect.signature(getattr(quanta.Quantity, name))) == signature
