"""The TaQL function library through CALC: statistics against NumPy, dates
against datetime, strings and patterns, and the error texts."""

import datetime
import math

import numpy as np
import pytest

from tessaryl import tables

RNG = np.random.default_rng(7)
V = RNG.normal(3.0, 2.0, 257)
K = RNG.integers(-2**40, 2**40, 33, dtype=np.int64)

DESC = {
    "V": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 1,
          "shape": [len(V)]},
    "K": {"valueType": "int64", "dataManagerType": "StandardStMan", "ndim": 1,
          "shape": [len(K)]},
    "BIG": {"valueType": "int64", "dataManagerType": "StandardStMan"},
}


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    tab = tables.table(str(tmp_path_factory.mktemp("fn") / "t.tab"), DESC, nrow=1)
    tab.putcol("V", V.reshape(1, -1))
    tab.putcol("K", K.reshape(1, -1))
    tab.putcol("BIG", np.array([2**62 + 1], dtype=np.int64))
    tab.flush()
    return tab


def calc(t, expression):
    return tables.taql("CALC " + expression + " FROM $1", [t]).getcol("col0")[0]


@pytest.mark.parametrize("expression, oracle", [
    ("MEAN(V)", np.mean(V)),
    ("AVG(V)", np.mean(V)),
    ("MEDIAN(V)", np.median(V)),
    ("VARIANCE(V)", np.var(V)),
    ("SAMPLEVARIANCE(V)", np.var(V, ddof=1)),
    ("STDDEV(V)", np.std(V)),
    ("SAMPLESTDDEV(V)", np.std(V, ddof=1)),
    ("RMS(V)", np.sqrt(np.mean(V * V))),
    ("AVDEV(V)", np.mean(np.abs(V - np.mean(V)))),
    ("SUM(V)", np.sum(V)),
    ("SUMSQR(V)", np.sum(V * V)),
    ("MIN(V)", np.min(V)),
    ("MAX(V)", np.max(V)),
    ("FRACTILE(V, 0.1)", np.quantile(V, 0.1)),
    ("FRACTILE(V, 0.5)", np.quantile(V, 0.5)),
    ("FRACTILE(V, 0.93)", np.quantile(V, 0.93)),
    ("FRACTILE(V, 1.5)", np.max(V)),
])
def test_statistics_against_numpy(t, expression, oracle):
    got = calc(t, expression)
    assert got == pytest.approx(oracle, rel=1e-12, abs=1e-12)


def test_integer_reductions_stay_exact(t):
    # Python integers are the oracle: no rounding through a double.
    assert int(calc(t, "SUM(K)")) == int(sum(int(k) for k in K))
    assert int(calc(t, "MIN(K)")) == int(K.min())
    assert int(calc(t, "MAX(K)")) == int(K.max())
    assert int(calc(t, "SUM(BIG, 2)")) == 2**62 + 3
    assert int(calc(t, "INT(BIG)")) == 2**62 + 1
    assert int(calc(t, "SUM(BIG, BIG)")) == 2**63 - 1  # saturates
    assert int(calc(t, "SUM(BIG, BIG, -BIG)")) == 2**62 + 1
    assert int(calc(t, "PRODUCT(BIG, -2)")) == -2**63


def test_plural_and_running_forms_against_numpy(t):
    np.testing.assert_allclose(calc(t, "RUNNINGSUM(ARRAY(1.5, 2, 4))"),
                               np.cumsum([1.5, 2, 4]))
    np.testing.assert_allclose(calc(t, "BOXEDMAX(ARRAY(3, 1, 4, 1, 5))"),
                               np.maximum.accumulate([3, 1, 4, 1, 5]))
    np.testing.assert_allclose(calc(t, "MEANS(ARRAY(1, 2, 3), ARRAY(3, 4, 8))"), [2, 3, 5.5])


DATES = ["2020-01-01", "2000-02-29 06:30", "1999-12-31T23:59:59.5", "2021-02-28 12:00:00",
         "1970-01-01", "2024-07-04 18:45:30.125", "1600-03-01", "2038-01-19 03:14:07"]


def parse(text):
    for fmt in ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"):
        try:
            return datetime.datetime.strptime(text.replace("T", " "), fmt)
        except ValueError:
            pass
    raise ValueError(text)


@pytest.mark.parametrize("text", DATES)
def test_dates_against_datetime(t, text):
    d = parse(text)
    mjd = (d - datetime.datetime(1858, 11, 17)) / datetime.timedelta(days=1)
    assert calc(t, f"MJD('{text}')") == pytest.approx(mjd, abs=1e-9)
    assert int(calc(t, f"YEAR('{text}')")) == d.year
    assert int(calc(t, f"MONTH('{text}')")) == d.month
    assert int(calc(t, f"DAY('{text}')")) == d.day
    assert int(calc(t, f"DOW('{text}')")) == d.isoweekday()
    assert calc(t, f"CDOW('{text}')") == d.strftime("%a")
    assert calc(t, f"CMONTH('{text}')") == d.strftime("%b")
    assert calc(t, f"CDATE('{text}')") == d.strftime("%d-%b-%Y")
    # Milliseconds rounded half to even by datetime, and carried.
    r = d + datetime.timedelta(microseconds=500) if d.microsecond % 1000 >= 500 else d
    r = r.replace(microsecond=r.microsecond // 1000 * 1000)
    assert calc(t, f"CTIME('{text}')") == r.strftime("%H:%M:%S.") + "%03d" % (r.microsecond // 1000)
    assert calc(t, f"CDATETIME('{text}')") == (r.strftime("%Y/%m/%d/%H:%M:%S.")
                                               + "%03d" % (r.microsecond // 1000))


@pytest.mark.parametrize("seconds, expected", [
    (59.9996, "00:01:00.000"), (59.9994, "00:00:59.999"), (3599.9999, "01:00:00.000"),
    (86399.9999, "00:00:00.000"),
])
def test_ctime_carries_rounded_seconds(t, seconds, expected):
    assert calc(t, f"CTIME({51544 + seconds / 86400!r})") == expected


@pytest.mark.parametrize("expression, expected", [
    ("HMS(PI())", "12h00m00.000"),
    ("HMS(-PI()/2)", "18h00m00.000"),
    ("DMS(PI()/4)", "+045d00m00.000"),
    ("DMS(-PI()/360)", "-000d30m00.000"),
    (f"DMS({math.radians(1 - 0.0004 / 3600)!r})", "+001d00m00.000"),
    (f"HMS({2 * math.pi * (59.9996 / 86400)!r})", "00h01m00.000"),
    ("UPPER('straße')", "STRAßE"),
    ("LOWER('ÀB')", "Àb"),
    ("CAPITALIZE('hELLO wORLD')", "Hello world"),
    ("SREVERSE('héllo')", "olléh"),
    ("TRIM('\u3000 a b\u00a0')", "a b"),
    ("LTRIM('xxaxx', 'x')", "axx"),
    ("SUBSTR('héllo', 1, 3)", "éll"),
    ("SUBSTR('hello', -3)", "llo"),
    ("REPLACE('a.b.c', '.', '/')", "a/b/c"),
    ("REPLACE('abc', '', '-')", "-a-b-c-"),
    ("STR(3.0)", "3"),
])
def test_text_results(t, expression, expected):
    assert calc(t, expression) == expected


@pytest.mark.parametrize("expression, expected", [
    ("LEN('héllo')", 5),
    ("COUNT('héllo')", 5),
    ("ABS(-3)", 3),
    ("SQUARE(4000000000)", 2**63 - 1),
    ("CUBE(-3000000)", -2**63),
    ("INT(-2.7)", -2),
    ("SIGN(-0.0)", 0),
    ("WEEK('2021-01-01')", 0),
    ("WEEK('2019-12-30')", 53),
    ("NTRUE(0, 1, 2.5)", 2),
    ("SUM(TRUE, TRUE)", 2),
    ("(-9223372036854775807 - 1) / -1", -2**63),
    ("(-9223372036854775807 - 1) % -1", 0),
])
def test_integer_results(t, expression, expected):
    assert int(calc(t, expression)) == expected


@pytest.mark.parametrize("expression, expected", [
    ("'obs.ms' ~ PATTERN('*.ms')", True),
    ("'obs.msx' ~ PATTERN('*.ms')", False),
    ("'abc' ~ SQLPATTERN('A%')", False),
    ("'abc' ~ REGEX('(a|ab)c')", False),
    ("'abc' ~ 'abc|ab'", True),
    ("'d' ~ '\\d'", True),
    ("'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' ~ '(a*)*b'", False),
    ("'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' ~ 'a*a*a*a*a*a*a*a*a*a*a*a*b'", False),
    ("'50%' LIKE '50\\%'", True),
    ("'ABC' ILIKE 'a%'", True),
    ("'ÀÉ' ILIKE 'àé'", True),
    ("'ÀÉ' LIKE 'àé'", False),
    ("ISFINITE('abc')", True),
    ("ALL(ARRAY())", False),
])
def test_boolean_results(t, expression, expected):
    assert bool(calc(t, expression)) is expected


@pytest.mark.parametrize("expression, message", [
    ("ABS()", "TaQL error: ABS expects 1 argument(s), got 0"),
    ("POW('a', 2)", "TaQL error: pow(a,b)"),
    ("UPPER(1)", "TaQL error: UPPER on non-string Int(1)"),
    ("TRIM()", "TaQL error: TRIM expects 1 or 2 arguments, got 0"),
    ("SUBSTR('hello', 1.5)", "TaQL error: SUBSTR: start must be an integer"),
    ("SUM('a')", 'TaQL error: SUM on non-number Str("a")'),
    ("SUMS(ARRAY(1, 2), ARRAY(1, 2, 3))", "TaQL error: SUMS: argument 1 has 2 elements, expected 3"),
    ("FRACTILE(ARRAY(1, 2))", "TaQL error: fractile expects (array, fraction)"),
    ("FRACTILE(ARRAY(1, 2), 'x')", "TaQL error: fractile fraction must be numeric"),
    ("MJD('2020-xx-01')", 'TaQL error: invalid date string "2020-xx-01": month'),
    ("MJD(1 > 0)", "TaQL error: date/time on non-date Bool(true)"),
    ("HMS('x')", "TaQL error: HMS on non-number"),
    ("HDMS(ARRAY(1, 'x'))", "TaQL error: hdms on non-number"),
    ("REGEX(1)", "TaQL error: REGEX expects a string pattern, got Int(1)"),
    ("SUMX(1)", "unknown column or function: SUMX"),
    ("RUNNINGFRACTILE(1)", "unknown column or function: RUNNINGFRACTILE"),
])
def test_errors(t, expression, message):
    with pytest.raises(RuntimeError) as e:
        calc(t, expression)
    assert str(e.value) == message


ROWS_D = RNG.normal(0.0, 5.0, (40, 6, 4))
ROWS_I = RNG.integers(-1000, 1000, (40, 5), dtype=np.int32)
ROWS_B = RNG.random((40, 3)) < 0.4


@pytest.fixture(scope="module")
def rows(tmp_path_factory):
    desc = {
        "D": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 2,
              "shape": [6, 4]},
        "F": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 2,
              "shape": [6, 4], "option": 4},
        "I": {"valueType": "int", "dataManagerType": "StandardStMan", "ndim": 1,
              "shape": [5], "option": 4},
        "B": {"valueType": "bool", "dataManagerType": "StandardStMan", "ndim": 1,
              "shape": [3], "option": 4},
        "V": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 1},
    }
    tab = tables.table(str(tmp_path_factory.mktemp("rows") / "t.tab"), desc, nrow=40)
    tab.putcol("D", ROWS_D)
    tab.putcol("F", ROWS_D)
    tab.putcol("I", ROWS_I)
    tab.putcol("B", ROWS_B)
    for r in range(40):
        tab.putcell("V", r, ROWS_D[r].ravel()[: 1 + r % 7])
    tab.flush()
    return tab


def select(t, expression, where=""):
    return tables.taql("SELECT " + expression + " FROM $1 " + where, [t]).getcol("col0")


# Per-row reductions of array columns (each row's cell reduced), against
# NumPy over the axes of the cell: through the fill where every cell has the
# column's shape (D without, F with a fixed shape), and through record values
# where cells differ in shape (V).
@pytest.mark.parametrize("column", ["D", "F"])
@pytest.mark.parametrize("function, oracle", [
    ("mean", lambda a: a.mean(axis=(1, 2))),
    ("sum", lambda a: a.sum(axis=(1, 2))),
    ("rms", lambda a: np.sqrt((a * a).mean(axis=(1, 2)))),
    ("variance", lambda a: a.var(axis=(1, 2))),
    ("samplestddev", lambda a: a.std(axis=(1, 2), ddof=1)),
    ("median", lambda a: np.median(a.reshape(len(a), -1), axis=1)),
])
def test_row_reductions_of_array_columns_against_numpy(rows, column, function, oracle):
    got = select(rows, "%s(%s)" % (function, column))
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, oracle(ROWS_D), rtol=1e-12, atol=1e-12)


def test_row_reductions_exact_results(rows):
    np.testing.assert_array_equal(select(rows, "min(D)"), ROWS_D.min(axis=(1, 2)))
    np.testing.assert_array_equal(select(rows, "max(F)"), ROWS_D.max(axis=(1, 2)))
    sums = select(rows, "sum(I)")
    assert sums.dtype == np.int64
    np.testing.assert_array_equal(sums, ROWS_I.astype(np.int64).sum(axis=1))
    np.testing.assert_array_equal(select(rows, "max(I)"), ROWS_I.max(axis=1))
    np.testing.assert_array_equal(select(rows, "ntrue(B)"), ROWS_B.sum(axis=1))
    np.testing.assert_array_equal(select(rows, "any(B)"), ROWS_B.any(axis=1))
    np.testing.assert_array_equal(select(rows, "all(B)"), ROWS_B.all(axis=1))
    means = select(rows, "mean(V)")
    want = [ROWS_D[r].ravel()[: 1 + r % 7].mean() for r in range(40)]
    np.testing.assert_allclose(means, want, rtol=1e-12)
    # Rows chosen by WHERE take their own reductions.
    np.testing.assert_allclose(select(rows, "mean(D)", "WHERE rowid() % 3 = 1"),
                               ROWS_D[1::3].mean(axis=(1, 2)), rtol=1e-12)


# Sums add over the values sorted ascending, so rounding follows that order:
# 1e16 + -1e16 + 1 is 1 in storage order but -1e16 + 1 rounds back to -1e16
# first in ascending order, leaving 0. Whole columns and selected rows give
# the same.
def test_sums_add_in_ascending_order(tmp_path):
    cells = np.array([[1e16, -1e16, 1.0], [1.0, 2.0, 3.0]])
    desc = {"A": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 1,
                  "shape": [3], "option": 4}}
    tab = tables.table(str(tmp_path / "order.tab"), desc, nrow=2)
    tab.putcol("A", cells)
    tab.flush()
    np.testing.assert_array_equal(select(tab, "sum(A)"), [0.0, 6.0])
    np.testing.assert_array_equal(select(tab, "mean(A)"), [0.0, 2.0])
    np.testing.assert_array_equal(select(tab, "sum(A) + 0", "WHERE rowid() = 0"), [0.0])


# A column large enough for the reduction to be spread over threads: every
# row's sum is the sequential sum of its sorted elements, bit for bit.
def test_large_columns_sum_each_cell_in_ascending_order(tmp_path):
    cells = RNG.normal(0.0, 1e6, (1200, 16, 16))
    desc = {"A": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 2,
                  "shape": [16, 16]}}
    tab = tables.table(str(tmp_path / "large.tab"), desc, nrow=len(cells))
    tab.putcol("A", cells)
    tab.flush()
    ascending = np.sort(cells.reshape(len(cells), -1), axis=1)
    np.testing.assert_array_equal(select(tab, "sum(A)"), np.cumsum(ascending, axis=1)[:, -1])
    np.testing.assert_array_equal(select(tab, "median(A)"), np.median(ascending, axis=1))


# Every per-row reduction of array columns against NumPy, bit for bit: sums,
# products and deviations add sequentially over each cell sorted ascending
# (NaN last), so np.cumsum over np.sort is exact. D has a fixed shape and
# enough rows for the reduction to be spread over threads, with NaN,
# infinities and signed zeros in some cells; F holds the same as floats, I
# integers and B Bools; V has cells of varying size, one of them empty.
CELL_ROWS = 600
# Magnitudes near 1 keep products finite; random signs make sums cancel.
CELLS_D = (RNG.choice([-1.0, 1.0], (CELL_ROWS, 16, 16)) *
           np.exp(RNG.normal(0.0, 0.05, (CELL_ROWS, 16, 16))))
CELLS_D[3, 0, :4] = [np.nan, np.inf, -0.0, 0.0]
CELLS_D[4, 5, 5] = -np.inf
CELLS_D[5] = 0.0
CELLS_D[5, 1, 1] = -0.0
CELLS_I = RNG.integers(-3, 4, (CELL_ROWS, 16, 16), dtype=np.int32)
CELLS_B = RNG.random((CELL_ROWS, 16, 16)) < 0.3
CELLS_B[7] = True
CELLS_B[8] = False
CELLS_V = [RNG.normal(0.0, 10.0, r % 9) for r in range(30)]
CELLS_V[3][1] = np.nan


@pytest.fixture(scope="module")
def cells(tmp_path_factory):
    desc = {
        "D": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 2,
              "shape": [16, 16], "option": 4},
        "F": {"valueType": "float", "dataManagerType": "StandardStMan", "ndim": 2,
              "shape": [16, 16], "option": 4},
        "I": {"valueType": "int", "dataManagerType": "StandardStMan", "ndim": 2,
              "shape": [16, 16], "option": 4},
        "B": {"valueType": "bool", "dataManagerType": "StandardStMan", "ndim": 2,
              "shape": [16, 16], "option": 4},
    }
    tab = tables.table(str(tmp_path_factory.mktemp("cells") / "t.tab"), desc, nrow=CELL_ROWS)
    tab.putcol("D", CELLS_D)
    tab.putcol("F", CELLS_D.astype(np.float32))
    tab.putcol("I", CELLS_I)
    tab.putcol("B", CELLS_B)
    tab.flush()
    var = tables.table(str(tmp_path_factory.mktemp("cells") / "v.tab"), {
        "V": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 1}},
        nrow=len(CELLS_V))
    for r, c in enumerate(CELLS_V):
        var.putcell("V", r, c)
    var.flush()
    return {"D": tab, "F": tab, "I": tab, "B": tab, "V": var}


def _ascending_sum(x):
    return np.cumsum(x)[-1] if len(x) else 0.0


def _mean(s):
    return _ascending_sum(s) / len(s) if len(s) else 0.0


def _squared_deviations(s):
    return _ascending_sum((s - _mean(s)) ** 2)


def _median(s):
    n = len(s)
    if n == 0:
        return 0.0
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) * 0.5


def _saturated(x):
    return max(min(x, 2**63 - 1), -2**63)


# name: (oracle over one cell's elements sorted ascending as doubles, the
# same for the cell's exact integers, result dtype for real columns and for
# integer ones); the empty cell gives 0 (1 for a product, False for ANY and
# ALL) in every form.
REDUCTIONS = {
    "sum": (_ascending_sum, lambda i: int(i.sum()), np.float64, np.int64),
    "sumsqr": (lambda s: _ascending_sum(s * s), lambda i: int((i * i).sum()),
               np.float64, np.int64),
    "product": (lambda s: np.cumprod(s)[-1] if len(s) else 1.0,
                lambda i: _saturated(math.prod(int(v) for v in i)), np.float64, np.int64),
    "min": (lambda s: np.nanmin(s) if len(s) else 0.0, lambda i: int(i.min()) if len(i) else 0,
            np.float64, np.int64),
    "max": (lambda s: s[-1] if len(s) else 0.0, lambda i: int(i.max()) if len(i) else 0,
            np.float64, np.int64),
    "mean": (_mean, None, np.float64, np.float64),
    "avg": (_mean, None, np.float64, np.float64),
    "variance": (lambda s: _squared_deviations(s) / len(s) if len(s) else 0.0, None,
                 np.float64, np.float64),
    "samplevariance": (lambda s: _squared_deviations(s) / (len(s) - 1) if len(s) > 1 else 0.0,
                       None, np.float64, np.float64),
    "stddev": (lambda s: np.sqrt(_squared_deviations(s) / len(s)) if len(s) else 0.0, None,
               np.float64, np.float64),
    "samplestddev": (lambda s: np.sqrt(_squared_deviations(s) / (len(s) - 1))
                     if len(s) > 1 else 0.0, None, np.float64, np.float64),
    "avdev": (lambda s: _ascending_sum(np.abs(s - _mean(s))) / len(s) if len(s) else 0.0, None,
              np.float64, np.float64),
    "rms": (lambda s: np.sqrt(_ascending_sum(s * s) / len(s)) if len(s) else 0.0, None,
            np.float64, np.float64),
    "median": (_median, None, np.float64, np.float64),
    # An element is true when it is not zero (a NaN is).
    "any": (lambda s: bool(np.count_nonzero(s != 0)), None, np.bool_, np.bool_),
    "all": (lambda s: len(s) > 0 and np.count_nonzero(s != 0) == len(s), None,
            np.bool_, np.bool_),
    "ntrue": (lambda s: np.count_nonzero(s != 0), None, np.int64, np.int64),
    "nfalse": (lambda s: np.count_nonzero(s == 0), None, np.int64, np.int64),
}


@pytest.mark.parametrize("function", sorted(REDUCTIONS))
@pytest.mark.parametrize("column", ["D", "F", "I", "B", "V"])
def test_every_row_reduction_against_numpy(cells, column, function):
    on_sorted, on_ints, real_type, int_type = REDUCTIONS[function]
    if column in ("D", "F"):
        rows = [c.ravel().astype(np.float32 if column == "F" else np.float64) for c in CELLS_D]
    elif column == "V":
        rows = CELLS_V
    else:
        rows = [c.ravel().astype(np.int64) for c in (CELLS_I if column == "I" else CELLS_B)]
    real = column in ("D", "F", "V")
    with np.errstate(invalid="ignore", over="ignore"):
        want = [on_ints(r) if on_ints and not real else on_sorted(np.sort(r.astype(np.float64)))
                for r in rows]
    got = select(cells[column], "%s(%s)" % (function, column))
    # V's empty cell gives an integer where the others give reals: the
    # column is then evaluated row by row and holds reals all the same.
    assert got.dtype == (real_type if real else int_type)
    np.testing.assert_array_equal(got, np.array(want, dtype=got.dtype))
