"""TaQL over complex columns: reductions, functions, comparisons and truth
of complex scalars and complex arrays, against NumPy oracles of the rules
for complex values (a complex number reads as the list of its real and
imaginary parts), through the whole-column route and row by row."""

import math

import numpy as np
import pytest

from tessaryl import tables
from test_taql_functions import REDUCTIONS

RNG = np.random.default_rng(54)
# Enough rows for several blocks of cells (65536 elements a block).
N = 9000
SHAPE = (4, 3)


def _complex_values(n, dtype, shape=()):
    v = np.empty((n,) + shape, dtype)
    v.real = RNG.integers(-3, 4, (n,) + shape)
    v.imag = RNG.normal(0.0, 2.0, (n,) + shape)
    flat = v.reshape(n, -1)
    if flat.shape[1] == 0:
        return v
    flat[::7, 0] = 0          # zeros, real and imaginary
    flat[::11, 0] = complex(np.nan, 1.0)
    flat[::13, 0] = 2.0       # imaginary part zero
    return v


CS = _complex_values(N, np.complex64)
DS = _complex_values(N, np.complex128)
CA = _complex_values(N, np.complex64, SHAPE)
DA = _complex_values(N, np.complex128, (5,))
# Cells of varying size, some empty.
CV = [_complex_values(1, np.complex128, (r % 4,))[0] for r in range(60)]
# Real, integer and Bool arrays beside them, a NaN in some cells.
FA = RNG.normal(0.0, 2.0, (N,) + SHAPE).astype(np.float32)
FA.reshape(N, -1)[::19, 3] = np.nan
IA = RNG.integers(-50, 50, (N, 5)).astype(np.int32)
BA = RNG.random((N, 3)) < 0.5
# Real cells of varying size, two elements or more, one (row 5) never written.
FV = [np.arange(r % 3 + 2, dtype=np.float64) * (r - 30) for r in range(60)]


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    desc = {
        "CS": {"valueType": "complex", "dataManagerType": "StandardStMan"},
        "DS": {"valueType": "dcomplex", "dataManagerType": "IncrementalStMan"},
        "CA": {"valueType": "complex", "dataManagerType": "TiledShapeStMan", "ndim": 2,
               "shape": list(SHAPE), "option": 5, "_c_order": True},
        "DA": {"valueType": "dcomplex", "dataManagerType": "StandardStMan", "ndim": 1,
               "shape": [5], "option": 4},
        "FA": {"valueType": "float", "dataManagerType": "TiledShapeStMan", "ndim": 2,
               "shape": list(SHAPE), "option": 5},
        "IA": {"valueType": "int", "dataManagerType": "StandardStMan", "ndim": 1,
               "shape": [5], "option": 4},
        "BA": {"valueType": "boolean", "dataManagerType": "StandardStMan", "ndim": 1,
               "shape": [3], "option": 4},
    }
    tab = tables.table(str(tmp_path_factory.mktemp("cx") / "t.tab"), desc, nrow=N)
    for name, v in {"CS": CS, "DS": DS, "CA": CA, "DA": DA, "FA": FA, "IA": IA,
                    "BA": BA}.items():
        tab.putcol(name, v)
    tab.flush()
    return tab


@pytest.fixture(scope="module")
def v(tmp_path_factory):
    """Complex and real cells of varying shape, one of each (row 3 of CV,
    row 5 of FV) never written."""
    desc = {"CV": {"valueType": "dcomplex", "dataManagerType": "StandardStMan", "ndim": 1},
            "FV": {"valueType": "double", "dataManagerType": "StandardStMan", "ndim": 1}}
    tab = tables.table(str(tmp_path_factory.mktemp("cv") / "v.tab"), desc, nrow=len(CV))
    for r, cell in enumerate(CV):
        if r != 3:
            tab.putcell("CV", r, cell)
    for r, cell in enumerate(FV):
        if r != 5:
            tab.putcell("FV", r, cell)
    tab.flush()
    return tab


def select(t, expression, where=""):
    return tables.taql("SELECT " + expression + " AS V FROM $1 " + where, [t]).getcol("V")


def by_rows(expression):
    """The same expression evaluated row by row: IIF is no whole-column
    operation."""
    return "iif(true, %s, 0)" % expression


# --- Reductions --------------------------------------------------------------------

def _as_pairs(values):
    """Each complex scalar as the two numbers real, imaginary."""
    return np.stack([values.real, values.imag], axis=-1).astype(np.float64)


@pytest.mark.parametrize("function", sorted(REDUCTIONS))
@pytest.mark.parametrize("column", ["CS", "DS"])
def test_reductions_of_complex_scalars(t, column, function):
    # A complex scalar reduces as the list of its two real numbers.
    on_sorted, _, real_type, _ = REDUCTIONS[function]
    pairs = _as_pairs(CS if column == "CS" else DS)
    with np.errstate(invalid="ignore", over="ignore"):
        want = np.array([on_sorted(np.sort(p)) for p in pairs], dtype=real_type)
    got = select(t, "%s(%s)" % (function, column))
    assert got.dtype == real_type
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(select(t, by_rows("%s(%s)" % (function, column)),
                                         "WHERE rowid() < 300"), want[:300])


LOGICAL = {
    # Every element of a complex array is a two-element list, true by truth.
    "ntrue": lambda a: np.full(len(a), a[0].size, np.int64),
    "nfalse": lambda a: np.zeros(len(a), np.int64),
    "any": lambda a: np.full(len(a), a[0].size > 0),
    "all": lambda a: np.full(len(a), a[0].size > 0),
}


@pytest.mark.parametrize("function", sorted(LOGICAL))
@pytest.mark.parametrize("column", ["CA", "DA"])
def test_logical_reductions_of_complex_arrays(t, column, function):
    cells = CA if column == "CA" else DA
    want = LOGICAL[function](cells)
    got = select(t, "%s(%s)" % (function, column))
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(
        select(t, by_rows("%s(%s)" % (function, column)), "WHERE rowid() % 97 = 5"),
        want[5::97])


@pytest.mark.parametrize("function", ["sum", "max", "mean", "median", "product"])
def test_numeric_reductions_of_complex_arrays_fail(t, function):
    # The elements are lists, no numbers: the first row fails in SELECT, and
    # WHERE leaves every row out.
    with pytest.raises(RuntimeError, match=r"%s on non-number Arr\(\[Float\(" % function.upper()):
        select(t, "%s(CA)" % function)
    count = tables.taql("COUNT FROM $1 WHERE %s(CA) > 0 OR %s(DA) <= 0" % (function, function),
                        [t])
    assert count.getcol("count")[0] == 0


def test_where_counts_on_complex_reductions(t):
    # Whole-column conditions mixing complex and real reductions.
    def count(where):
        return tables.taql("COUNT FROM $1 WHERE " + where, [t]).getcol("count")[0]

    pairs = _as_pairs(DS)
    nonzero = np.count_nonzero(pairs != 0, axis=1)
    assert count("ntrue(CA) > 0") == N
    assert count("ntrue(DS) = 2") == np.count_nonzero(nonzero == 2)
    assert count("ntrue(CA) > 20 OR ntrue(DS) < 2") == np.count_nonzero(nonzero < 2)
    with np.errstate(invalid="ignore"):
        assert count("max(CS) > 1.5") == np.count_nonzero(
            np.array([np.sort(p)[-1] for p in _as_pairs(CS)]) > 1.5)
    rows = tables.taql("SELECT rowid() AS R FROM $1 WHERE nfalse(DS) = 1", [t]).getcol("R")
    np.testing.assert_array_equal(rows, np.flatnonzero(nonzero == 1))


def test_cells_of_varying_shape(v):
    sizes = np.array([c.size for c in CV])
    with pytest.raises(RuntimeError, match="row 3 of column CV holds no array"):
        select(v, "ntrue(CV)")
    written = "WHERE rowid() != 3"
    keep = np.arange(len(CV)) != 3
    np.testing.assert_array_equal(select(v, "ntrue(CV)", written), sizes[keep])
    np.testing.assert_array_equal(select(v, "any(CV)", written), sizes[keep] > 0)
    np.testing.assert_array_equal(select(v, by_rows("count(CV)"), written), sizes[keep])
    with pytest.raises(RuntimeError, match="row 3 of column CV holds no array"):
        select(v, "CV[0]")
    first = [c[0].real if c.size else 0.0 for c in CV]
    np.testing.assert_array_equal(select(v, "real(CV[0])", written), np.array(first)[keep])
    # An empty cell has nothing to sum; the others fail.
    empty = "WHERE rowid() != 3 AND count(CV) = 0"
    np.testing.assert_array_equal(select(v, "sum(CV)", empty), np.zeros(np.sum(sizes == 0)))


# --- Functions, comparisons and truth ----------------------------------------------

# (expression, its oracle over rows `r`)
@pytest.mark.parametrize("expression, oracle", [
    ("real(DS)", lambda r: DS[r].real),
    ("imag(CS)", lambda r: CS[r].imag),
    ("ampl(DS)", lambda r: np.abs(DS[r])),
    ("norm(DS)", lambda r: np.abs(DS[r])),
    ("arg(DS)", lambda r: np.angle(DS[r])),
    ("real(conj(DS))", lambda r: DS[r].real),
    ("imag(conj(DS))", lambda r: -DS[r].imag),
    ("count(DS)", lambda r: np.full(len(r), 2)),
    ("real(DA[1])", lambda r: DA[r, 1].real),
    ("imag(DA[4])", lambda r: DA[r, 4].imag),
    ("real(DA[-1])", lambda r: DA[r, -1].real),
    ("imag(DA[1.7])", lambda r: DA[r, 1].imag),    # a real index is truncated
    ("DA[5]", lambda r: np.zeros(len(r))),         # outside the cell: Int 0
    ("DA[-6]", lambda r: np.zeros(len(r))),
    ("real(DA)", lambda r: np.zeros(len(r))),      # five elements are no complex number
    # Plural forms reduce each element, the two numbers of a complex value.
    ("sums(DA)", lambda r: DA[r].real + DA[r].imag),
    ("maxs(DA)", lambda r: np.maximum(DA[r].real, DA[r].imag)),
    ("count(CA)", lambda r: np.full(len(r), CA[0].size)),
    ("DS = 7", lambda r: np.ones(len(r), bool)),   # a list and a number are equal
    ("DS < 7", lambda r: np.zeros(len(r), bool)),
    ("DS = CS", lambda r: np.ones(len(r), bool)),  # two complex values always are
    ("CA > DS", lambda r: np.ones(len(r), bool)),  # lists order by their length
    ("NOT DS", lambda r: np.zeros(len(r), bool)),  # a list is true
    ("DS AND CA", lambda r: np.ones(len(r), bool)),
])
def test_functions_and_comparisons(t, expression, oracle):
    rows = np.arange(0, N, 37)
    got = select(t, expression, "WHERE rowid() % 37 = 0")
    np.testing.assert_allclose(got, oracle(rows), rtol=1e-15)


def test_complex_results_and_errors(t):
    # A complex result is two doubles; ABS takes no complex value.
    got = select(t, "conj(DS)", "WHERE rowid() < 4")
    np.testing.assert_array_equal(got, _as_pairs(np.conj(DS[:4])))
    with pytest.raises(RuntimeError, match=r"abs\(Arr\(\[Float"):
        select(t, "abs(DS)")
    with pytest.raises(RuntimeError, match=r"not numeric: Arr\(\[Float"):
        select(t, "DS + 1")
    with pytest.raises(RuntimeError, match=r'array index must be an integer, found Str\("a"\)'):
        select(t, "DA['a']")
    # Truth: every complex cell is true, whatever its value.
    assert tables.taql("COUNT FROM $1 WHERE DS", [t]).getcol("count")[0] == N


@pytest.mark.parametrize("expression, want", [
    ("NORM(ARRAY(3, 4))", 5.0),
    ("REAL(ARRAY(1, 2, 3))", 0.0),
    ("ARG(ARRAY(0, 1))", math.pi / 2),
    ("REAL(CONJ(ARRAY(1, 2)))", 1.0),
    ("IMAG(CONJ(ARRAY(1, 2)))", -2.0),
    ("COMPLEX(1, 2) = COMPLEX(3, 4)", True),
    ("SUM(COMPLEX(1.5, 2))", 3.5),
    ("NTRUE(COMPLEX(0, 2))", 1),
])
def test_rules_for_complex_values(t, expression, want):
    got = tables.taql("CALC " + expression + " FROM $1", [t]).getcol("col0")[0]
    assert got == want


def test_group_functions_over_complex_columns(t):
    # GSUM adds real and imaginary parts together; GNTRUE counts the rows
    # (every complex value is true).
    r = tables.taql("SELECT gsum(DS) AS S, gntrue(DS) AS T, gcount() AS C FROM $1 "
                    "GROUPBY rowid() % 3 ORDERBY rowid() % 3", [t])
    pairs = _as_pairs(DS)
    for g in range(3):
        part = pairs[g::3]
        want = np.sort(part.ravel())
        with np.errstate(invalid="ignore"):
            np.testing.assert_allclose(r.getcol("S")[g], want.sum(), rtol=1e-12)
        assert r.getcol("T")[g] == len(part)


# --- Elements of array cells, over ranges of rows ----------------------------------

def _flat(cells):
    """Each row's elements in storage order, as x[i] indexes them."""
    return cells.reshape(len(cells), -1)


def _parts(values):
    """Complex results as stored: real and imaginary part, two doubles."""
    return np.stack([values.real, values.imag], axis=-1).astype(np.float64)


def _f64(values):
    return values.astype(np.float64)


# (expression, its NumPy oracle over every row)
ELEMENTS = [
    ("real(CA[0])", lambda: _f64(_flat(CA)[:, 0].real)),
    ("imag(CA[-1])", lambda: _f64(_flat(CA)[:, -1].imag)),
    ("real(CA[2.9])", lambda: _f64(_flat(CA)[:, 2].real)),   # truncated
    ("CA[5]", lambda: _parts(_flat(CA)[:, 5])),
    ("conj(DA[2])", lambda: _parts(np.conj(DA[:, 2]))),
    ("norm(DA[1])", lambda: np.hypot(DA[:, 1].real, DA[:, 1].imag)),
    ("ampl(CA[3])", lambda: np.hypot(_f64(_flat(CA)[:, 3].real), _f64(_flat(CA)[:, 3].imag))),
    ("arg(DA[4])", lambda: np.arctan2(DA[:, 4].imag, DA[:, 4].real)),
    ("real(DS) - imag(CS) * 2", lambda: DS.real - _f64(CS.imag) * 2),
    ("CA[12]", lambda: np.zeros(N, np.int64)),               # outside every cell: Int 0
    ("DA[-6]", lambda: np.zeros(N, np.int64)),
    ("FA[7] * 2 + 1", lambda: _f64(_flat(FA)[:, 7]) * 2 + 1),
    ("abs(FA[-9])", lambda: np.abs(_f64(_flat(FA)[:, 3]))),
    ("arg(FA[3])", lambda: np.arctan2(0.0, _f64(_flat(FA)[:, 3]))),
    ("imag(FA[0])", lambda: np.zeros(N)),
    ("IA[3] - 7", lambda: IA[:, 3].astype(np.int64) - 7),
    ("norm(IA[0])", lambda: np.abs(IA[:, 0].astype(np.int64))),
    ("abs(IA[-1])", lambda: np.abs(IA[:, -1].astype(np.int64))),
    ("BA[2]", lambda: BA[:, 2]),
    ("NOT BA[1]", lambda: ~BA[:, 1]),
    # A complex value is equal to any number, and true.
    ("CA[0] = 3", lambda: np.ones(N, bool)),
    ("DA[1] > -1", lambda: np.zeros(N, bool)),
    ("NOT CA[4]", lambda: np.zeros(N, bool)),
]


@pytest.mark.parametrize("expression, oracle", ELEMENTS)
def test_elements_match_numpy_and_row_evaluation(t, expression, oracle):
    got = select(t, expression)
    want = oracle()
    assert got.dtype == want.dtype
    # NumPy's atan2 may differ from the C library's in the last place.
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)
    # Row evaluation gives the same numbers, bit for bit.
    rows = np.arange(0, N, 41)
    np.testing.assert_array_equal(select(t, by_rows(expression), "WHERE rowid() % 41 = 0"),
                                  got[rows])


def test_elements_in_small_batches(t):
    # A result made a few rows at a time, each batch a range of its own.
    before = tables._set_taql_batch_bytes(700)
    try:
        r = tables.taql("SELECT real(CA[0]) AS A, DA[-2] AS B, IA[2] * 3 AS C, CA[12] AS D "
                        "FROM $1 WHERE rowid() < 1500", [t])
    finally:
        tables._set_taql_batch_bytes(before)
    np.testing.assert_array_equal(r.getcol("A"), _f64(_flat(CA)[:1500, 0].real))
    np.testing.assert_array_equal(r.getcol("B"), _parts(DA[:1500, -2]))
    np.testing.assert_array_equal(r.getcol("C"), IA[:1500, 2].astype(np.int64) * 3)
    np.testing.assert_array_equal(r.getcol("D"), np.zeros(1500, np.int64))


# (condition, its NumPy mask)
CONDITIONS = [
    ("real(CA[0]) > 1", lambda: _flat(CA)[:, 0].real > 1),
    ("abs(FA[3]) < 0.5 AND IA[2] > 0", lambda: (np.abs(_flat(FA)[:, 3]) < 0.5) & (IA[:, 2] > 0)),
    ("norm(DA[1]) >= 2 OR BA[0]", lambda: (np.hypot(DA[:, 1].real, DA[:, 1].imag) >= 2) | BA[:, 0]),
    ("FA[3] = 0.25 + 0", lambda: np.isnan(_flat(FA)[:, 3]) | (_flat(FA)[:, 3] == 0.25)),
    ("imag(DS) > 0 AND CA[0] = 1", lambda: DS.imag > 0),
    ("CA[0] < 1", lambda: np.zeros(N, bool)),
]


@pytest.mark.parametrize("condition, mask", CONDITIONS)
def test_conditions_on_elements_match_numpy(t, condition, mask):
    want = mask()
    count = tables.taql("COUNT FROM $1 WHERE " + condition, [t]).getcol("count")[0]
    assert count == np.count_nonzero(want)
    rows = tables.taql("SELECT rowid() AS R FROM $1 WHERE " + condition, [t]).getcol("R")
    np.testing.assert_array_equal(rows, np.flatnonzero(want))
    got = select(t, "real(CA[1]) + IA[0]", "WHERE " + condition)
    np.testing.assert_array_equal(got, _f64(_flat(CA)[want, 1].real) + IA[want, 0])


@pytest.mark.parametrize("batch", [100, 32 << 20])
def test_elements_of_cells_of_varying_shape(v, batch):
    before = tables._set_taql_batch_bytes(batch)
    try:
        # A cell never written fails in SELECT and leaves its row out in WHERE.
        for expression in ["FV[1]", "real(CV[0])", "FV[-1] * 2"]:
            with pytest.raises(RuntimeError, match="holds no array"):
                select(v, expression)
        keep = np.arange(len(FV)) != 5
        written = "WHERE rowid() != 5"
        np.testing.assert_array_equal(select(v, "FV[1]", written),
                                      np.array([c[1] for c in FV])[keep])
        np.testing.assert_array_equal(select(v, "FV[-1] * 2", written),
                                      np.array([c[-1] * 2 for c in FV])[keep])
        # Element 3 lies outside the smaller cells: Int 0 there.
        third = np.array([c[3] if c.size > 3 else 0 for c in FV])
        np.testing.assert_array_equal(select(v, "FV[3]", written), third[keep])
        np.testing.assert_array_equal(select(v, "FV[3]", written),
                                      select(v, by_rows("FV[3]"), written))
        last = np.array([c[-1] for c in FV])
        count = tables.taql("COUNT FROM $1 WHERE FV[-1] > 10", [v]).getcol("count")[0]
        assert count == np.count_nonzero((last > 10) & keep)
    finally:
        tables._set_taql_batch_bytes(before)


def test_elements_into_a_table_match_numpy(t, tmp_path):
    out = str(tmp_path / "into.tab")
    tables.taql("SELECT real(CA[1]) AS A, DA[2] AS B, IA[4] AS C, BA[0] AS D INTO '%s' FROM $1 "
                "WHERE IA[1] > 0" % out, [t])
    r = tables.table(out)
    keep = IA[:, 1] > 0
    np.testing.assert_array_equal(r.getcol("A"), _f64(_flat(CA)[keep, 1].real))
    np.testing.assert_array_equal(r.getcol("B"), _parts(DA[keep, 2]))
    np.testing.assert_array_equal(r.getcol("C"), IA[keep, 4])
    np.testing.assert_array_equal(r.getcol("D"), BA[keep, 0])
    r.close()


def test_cells_beyond_the_fill_cap_are_reduced_and_indexed(tmp_path):
    # Cells of more than 16M elements are read as record values, not into a
    # fill buffer sized from their shape; results are the same.
    big = np.arange(17 * 2**20 + 3, dtype=np.float32) % 1000 - 500
    small = np.arange(5, dtype=np.float32)
    t = tables.table(str(tmp_path / "big"), {
        "V": {"valueType": "float", "dataManagerType": "TiledShapeStMan", "ndim": 1}},
        nrow=3)
    for r, v in enumerate([small, big, small * 2]):
        t.putcell("V", r, v)
    t.flush()
    got = tables.taql("SELECT sum(V) AS S, max(V) AS M, V[4] AS E FROM $1", tables=[t])
    cells = [small, big, small * 2]
    assert got.getcol("S").tolist() == pytest.approx(
        [float(np.sum(c, dtype=np.float64)) for c in cells])
    assert got.getcol("M").tolist() == [float(c.max()) for c in cells]
    assert got.getcol("E").tolist() == [float(c[4]) for c in cells]
    t.close()
