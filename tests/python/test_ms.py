"""The MeasurementSet schema, MeasurementSet creation and the imaging-column
functions of the tables submodule."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables
from corpus import CORPUS, needs_corpus

# The column lists of the MeasurementSet definition (version 2.0), written as
# "NAME type[fixed length] or type(ndim) units measure/reference": the
# required columns, then those the complete flavour adds.
DEFINITION = {
    "MS": (
        "UVW double[3] m,m,m uvw/ITRF; FLAG boolean(2); FLAG_CATEGORY boolean(3); WEIGHT float(1); "
        "SIGMA float(1); ANTENNA1 int; ANTENNA2 int; ARRAY_ID int; DATA_DESC_ID int; "
        "EXPOSURE double s; FEED1 int; FEED2 int; FIELD_ID int; FLAG_ROW boolean; "
        "INTERVAL double s; OBSERVATION_ID int; PROCESSOR_ID int; SCAN_NUMBER int; STATE_ID int; "
        "TIME double s epoch/UTC; TIME_CENTROID double s epoch/UTC",
        "ANTENNA3 int; BASELINE_REF boolean; CORRECTED_DATA complex(-1); DATA complex(-1); "
        "FEED3 int; FLOAT_DATA float(-1); IMAGING_WEIGHT float(-1); LAG_DATA complex(-1); "
        "MODEL_DATA complex(-1); PHASE_ID int; PULSAR_BIN int; PULSAR_GATE_ID int; "
        "SIGMA_SPECTRUM float(-1); TIME_EXTRA_PREC double s; UVW2 double(-1) m,m,m uvw/ITRF; "
        "VIDEO_POINT complex(-1); WEIGHT_SPECTRUM float(-1); CORRECTED_WEIGHT_SPECTRUM float(-1)"),
    "ANTENNA": (
        "OFFSET double[3] m,m,m position/ITRF; POSITION double[3] m,m,m position/ITRF; "
        "TYPE string; DISH_DIAMETER double m; FLAG_ROW boolean; MOUNT string; NAME string; "
        "STATION string",
        "MEAN_ORBIT double(1); ORBIT_ID int; PHASED_ARRAY_ID int"),
    "DATA_DESCRIPTION": ("FLAG_ROW boolean; POLARIZATION_ID int; SPECTRAL_WINDOW_ID int",
                         "LAG_ID int"),
    "DOPPLER": ("DOPPLER_ID int; SOURCE_ID int; TRANSITION_ID int; VELDEF double m/s doppler/RADIO",
                ""),
    "FEED": (
        "POSITION double[3] m,m,m position/ITRF; BEAM_OFFSET double(2) rad,rad direction/J2000; "
        "POLARIZATION_TYPE string(1); POL_RESPONSE complex(2); RECEPTOR_ANGLE double(1) rad; "
        "ANTENNA_ID int; BEAM_ID int; FEED_ID int; INTERVAL double s; NUM_RECEPTORS int; "
        "SPECTRAL_WINDOW_ID int; TIME double s epoch/UTC",
        "FOCUS_LENGTH double m; PHASED_FEED_ID int"),
    "FIELD": (
        "DELAY_DIR double(2) rad,rad direction/J2000; PHASE_DIR double(2) rad,rad direction/J2000; "
        "REFERENCE_DIR double(2) rad,rad direction/J2000; CODE string; FLAG_ROW boolean; "
        "NAME string; NUM_POLY int; SOURCE_ID int; TIME double s epoch/UTC",
        "EPHEMERIS_ID int"),
    "FLAG_CMD": (
        "APPLIED boolean; COMMAND string; INTERVAL double s; LEVEL int; REASON string; "
        "SEVERITY int; TIME double s epoch/UTC; TYPE string", ""),
    "FREQ_OFFSET": (
        "ANTENNA1 int; ANTENNA2 int; FEED_ID int; INTERVAL double s; OFFSET double Hz; "
        "SPECTRAL_WINDOW_ID int; TIME double s epoch/UTC", ""),
    "HISTORY": (
        "APP_PARAMS string(1); CLI_COMMAND string(1); APPLICATION string; MESSAGE string; "
        "OBJECT_ID int; OBSERVATION_ID int; ORIGIN string; PRIORITY string; "
        "TIME double s epoch/UTC", ""),
    "OBSERVATION": (
        "TIME_RANGE double[2] s epoch/UTC; LOG string(1); SCHEDULE string(1); FLAG_ROW boolean; "
        "OBSERVER string; PROJECT string; RELEASE_DATE double s epoch/UTC; SCHEDULE_TYPE string; "
        "TELESCOPE_NAME string", ""),
    "POINTING": (
        "DIRECTION double(2) rad,rad direction/J2000; ANTENNA_ID int; INTERVAL double s; "
        "NAME string; NUM_POLY int; TARGET double(-1) rad,rad direction/J2000; "
        "TIME double s epoch/UTC; TIME_ORIGIN double s epoch/UTC; TRACKING boolean",
        "ENCODER double(-1) rad,rad direction/J2000; ON_SOURCE boolean; OVER_THE_TOP boolean; "
        "POINTING_MODEL_ID int; POINTING_OFFSET double(-1) rad,rad direction/J2000; "
        "SOURCE_OFFSET double(-1) rad,rad direction/J2000"),
    "POLARIZATION": ("CORR_TYPE int(1); CORR_PRODUCT int(2); FLAG_ROW boolean; NUM_CORR int", ""),
    "PROCESSOR": ("FLAG_ROW boolean; MODE_ID int; TYPE string; TYPE_ID int; SUB_TYPE string",
                  "PASS_ID int"),
    "SOURCE": (
        "DIRECTION double[2] rad,rad direction/J2000; PROPER_MOTION double[2] rad/s; "
        "CALIBRATION_GROUP int; CODE string; INTERVAL double s; NAME string; NUM_LINES int; "
        "SOURCE_ID int; SPECTRAL_WINDOW_ID int; TIME double s epoch/UTC",
        "POSITION double(-1) m,m,m position/ITRF; PULSAR_ID int; "
        "REST_FREQUENCY double(-1) Hz frequency/LSRK; SOURCE_MODEL record; "
        "SYSVEL double(-1) m/s radialvelocity/LSRK; TRANSITION string(-1)"),
    "SPECTRAL_WINDOW": (
        "MEAS_FREQ_REF int; CHAN_FREQ double(1) Hz frequency/MEAS_FREQ_REF; "
        "REF_FREQUENCY double Hz frequency/MEAS_FREQ_REF; CHAN_WIDTH double(1) Hz; "
        "EFFECTIVE_BW double(1) Hz; RESOLUTION double(1) Hz; FLAG_ROW boolean; FREQ_GROUP int; "
        "FREQ_GROUP_NAME string; IF_CONV_CHAIN int; NAME string; NET_SIDEBAND int; NUM_CHAN int; "
        "TOTAL_BANDWIDTH double Hz",
        "ASSOC_NATURE string(-1); ASSOC_SPW_ID int(-1); BBC_NO int; BBC_SIDEBAND int; "
        "DOPPLER_ID int; RECEIVER_ID int"),
    "STATE": ("CAL double K; FLAG_ROW boolean; LOAD double K; OBS_MODE string; REF boolean; "
              "SIG boolean; SUB_SCAN int", ""),
    "SYSCAL": (
        "ANTENNA_ID int; FEED_ID int; INTERVAL double s; SPECTRAL_WINDOW_ID int; "
        "TIME double s epoch/UTC",
        "PHASE_DIFF float rad; PHASE_DIFF_FLAG boolean; TANT float(-1) K; TANT_FLAG boolean; "
        "TANT_SPECTRUM float(-1) K; TANT_TSYS float(-1); TANT_TSYS_FLAG boolean; "
        "TANT_TSYS_SPECTRUM float(-1); TCAL float(-1) K; TCAL_FLAG boolean; "
        "TCAL_SPECTRUM float(-1) K; TRX float(-1) K; TRX_FLAG boolean; TRX_SPECTRUM float(-1) K; "
        "TSKY float(-1) K; TSKY_FLAG boolean; TSKY_SPECTRUM float(-1) K; TSYS float(-1) K; "
        "TSYS_FLAG boolean; TSYS_SPECTRUM float(-1) K"),
    "WEATHER": (
        "ANTENNA_ID int; INTERVAL double s; TIME double s epoch/UTC",
        "DEW_POINT float K; DEW_POINT_FLAG boolean; H2O float m-2; H2O_FLAG boolean; "
        "IONOS_ELECTRON float m-2; IONOS_ELECTRON_FLAG boolean; PRESSURE float hPa; "
        "PRESSURE_FLAG boolean; REL_HUMIDITY float %; REL_HUMIDITY_FLAG boolean; "
        "TEMPERATURE float K; TEMPERATURE_FLAG boolean; WIND_DIRECTION float rad; "
        "WIND_DIRECTION_FLAG boolean; WIND_SPEED float m/s; WIND_SPEED_FLAG boolean"),
}
SCHEMA_NAMES = list(DEFINITION)
SUBTABLES = ["ANTENNA", "DATA_DESCRIPTION", "FEED", "FIELD", "FLAG_CMD", "HISTORY", "OBSERVATION",
             "POINTING", "POLARIZATION", "PROCESSOR", "SPECTRAL_WINDOW", "STATE"]
MEASURE_TYPES = {"epoch", "direction", "position", "uvw", "doppler", "frequency",
                 "radialvelocity"}
FREQUENCY_PER_ROW = {
    "type": "frequency", "VarRefCol": "MEAS_FREQ_REF",
    "TabRefTypes": ["REST", "LSRK", "LSRD", "BARY", "GEO", "TOPO", "GALACTO", "LGROUP", "CMB",
                    "Undefined"],
    "TabRefCodes": [0, 1, 2, 3, 4, 5, 6, 7, 8, 64],
}
COLUMN_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen", "comment"]


def expected_columns(text):
    """{name: (column dict without comment, ...)} of one definition list."""
    out = {}
    for entry in filter(None, (e.strip() for e in text.split(";"))):
        name, typespec, *rest = entry.split()
        d = {"dataManagerType": "StandardStMan", "dataManagerGroup": "StandardStMan",
             "option": 0, "maxlen": 0}
        if "[" in typespec:
            vt, length = typespec.rstrip("]").split("[")
            d.update(valueType=vt, option=5, ndim=1, shape=[int(length)], _c_order=True)
        elif "(" in typespec:
            vt, ndim = typespec.rstrip(")").split("(")
            d.update(valueType=vt, ndim=int(ndim), _c_order=True)
        else:
            d["valueType"] = typespec
        keywords = {}
        for token in rest:
            kind, _, ref = token.partition("/")
            if kind in MEASURE_TYPES:
                keywords["MEASINFO"] = (FREQUENCY_PER_ROW if ref == "MEAS_FREQ_REF"
                                        else {"type": kind, "Ref": ref})
            else:
                keywords["QuantumUnits"] = token.split(",")
        d["keywords"] = keywords
        out[name] = d
    return out


def plain(value):
    """NumPy arrays as lists, recursively, for comparisons with exact types."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value


def in_other_process(code):
    out = subprocess.run([sys.executable, "-c", "from tessaryl import tables\n" + code],
                         capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return eval(out.stdout)


# --- the schema ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", SCHEMA_NAMES)
def test_descriptions_follow_the_definition(name):
    required_text, optional_text = DEFINITION[name]
    required = expected_columns(required_text)
    complete = dict(required, **expected_columns(optional_text))
    for got, want, is_complete in [(tables.required_ms_desc(name), required, False),
                                   (tables.complete_ms_desc(name), complete, True)]:
        assert list(got)[-3:] == ["_keywords_", "_private_keywords_", "_define_hypercolumn_"]
        columns = {k: v for k, v in got.items() if not k.startswith("_")}
        assert list(columns) == list(want)
        for col, d in columns.items():
            # Key order as the descriptor dicts of real tables give it.
            assert list(d) == COLUMN_KEYS + [k for k in ("ndim", "shape", "_c_order")
                                              if k in d] + ["keywords"]
            assert isinstance(d["comment"], str) and d["comment"] and "\n" not in d["comment"]
            d = plain(d)
            del d["comment"]
            if name == "MS" and col == "FLAG_CATEGORY" and is_complete:
                assert d["keywords"].pop("CATEGORY") == []
            assert d == want[col], col
        assert got["_keywords_"] == ({"MS_VERSION": 2.0} if name == "MS" else {})
        assert got["_private_keywords_"] == {} and got["_define_hypercolumn_"] == {}


def test_keyword_value_types():
    ms = tables.required_ms_desc()
    assert type(ms["_keywords_"]["MS_VERSION"]) is float
    assert ms["UVW"]["keywords"]["QuantumUnits"] == ["m", "m", "m"]
    codes = tables.required_ms_desc("SPECTRAL_WINDOW")["CHAN_FREQ"]["keywords"]["MEASINFO"][
        "TabRefCodes"]
    assert isinstance(codes, np.ndarray) and codes.dtype == np.int32
    assert tables.required_ms_desc("ANTENNA")["DISH_DIAMETER"]["comment"] == \
        "Physical diameter of dish"
    assert ms["TIME"]["comment"] == "Modified Julian Day"


@pytest.mark.parametrize("name", [None, "MS", "main", "Main", "MAIN"])
def test_main_names(name):
    assert plain(tables.required_ms_desc(name)) == plain(tables.required_ms_desc())
    assert len(tables.complete_ms_desc(name)) == 39 + 3


@pytest.mark.parametrize("name", ["ms", "antenna", "SOURCE_MODEL", "", "MAIN "])
@pytest.mark.parametrize("function", [tables.required_ms_desc, tables.complete_ms_desc])
def test_unknown_names(function, name):
    with pytest.raises(ValueError, match=f"^descriptor for {name} could not be read from the "
                                         "vendored schema$"):
        function(name)


@pytest.mark.parametrize("function", [tables.required_ms_desc, tables.complete_ms_desc])
def test_name_must_be_a_str(function):
    with pytest.raises(TypeError):
        function(3)


def _corpus_tables():
    found = []
    if not os.path.isdir(CORPUS):
        return found
    for item in sorted(os.listdir(CORPUS)):
        for dirpath, _, files in os.walk(CORPUS / item):
            if "table.dat" not in files:
                continue
            rel = os.path.relpath(dirpath, CORPUS / item)
            name = "MS" if rel == "." else os.path.basename(rel)
            if name in DEFINITION and item != "sma_bandpass.cal":
                found.append((item, rel, name))
    return found


@needs_corpus
@pytest.mark.parametrize("item,rel,name", _corpus_tables())
def test_required_columns_agree_with_real_measurement_sets(item, rel, name):
    """Every required column is in the MeasurementSets other software wrote, with the same
    value type and dimensionality (any, for a schema column of ndim -1, and any where the
    writer stored none, as LOFAR's does for FLAG_CATEGORY), the same units and
    the same measure type. A fixed shape of the schema is either stored the same or, as the
    LWA-SV writer does, not stored at all."""
    t = tables.table(str(CORPUS / item / rel), readonly=True)
    names = t.colnames()
    for col, want in tables.required_ms_desc(name).items():
        if col.startswith("_"):
            continue
        assert col in names, col
        have = t.getcoldesc(col)
        assert have["valueType"] == want["valueType"], col
        if "ndim" not in want:
            assert "ndim" not in have, col
            continue
        assert want["ndim"] == -1 or have["ndim"] in (want["ndim"], -1), col
        if "shape" in want and "shape" in have:
            assert have["shape"] == want["shape"], col
        kw_have, kw_want = have["keywords"], want["keywords"]
        assert kw_have.get("QuantumUnits") == kw_want.get("QuantumUnits"), col
        if "MEASINFO" in kw_want:
            assert kw_have["MEASINFO"]["type"] == kw_want["MEASINFO"]["type"], col
            # LOFAR's writer gives the frequencies a fixed reference instead.
            if "TabRefTypes" in kw_want["MEASINFO"] and "TabRefTypes" in kw_have["MEASINFO"]:
                m_have, m_want = kw_have["MEASINFO"], kw_want["MEASINFO"]
                assert m_have["TabRefTypes"] == m_want["TabRefTypes"]
                assert m_have["TabRefCodes"].tolist() == m_want["TabRefCodes"].tolist()


# --- default_ms ------------------------------------------------------------------------------

def test_default_ms_makes_every_table(tmp_path):
    path = str(tmp_path / "new.ms")
    t = tables.default_ms(path)
    assert t.colnames() == list(expected_columns(DEFINITION["MS"][0]))
    assert t.nrows() == 0
    assert t.getkeyword("MS_VERSION") == 2.0
    assert list(t.getkeywords()) == ["MS_VERSION"] + SUBTABLES
    assert t.getkeyword("ANTENNA") == "Table: " + os.path.join(path, "ANTENNA")
    t.putcolkeyword("TIME", "X", 1)  # opened for writing
    assert sorted(os.listdir(tmp_path)) == ["new.ms"]
    for name in SUBTABLES:
        sub = tables.table(os.path.join(path, name), readonly=True)
        assert sub.nrows() == 0
        assert sub.colnames() == list(expected_columns(DEFINITION[name][0]))
        assert sub.getkeywords() == {}


def test_default_ms_reopens_in_a_fresh_process(tmp_path):
    path = str(tmp_path / "new.ms")
    tables.default_ms(path)
    got = in_other_process(
        f"t = tables.table({path!r}, readonly=True)\n"
        "s = tables.table(t.getkeyword('SPECTRAL_WINDOW')[7:], readonly=True)\n"
        "print(repr((t.colnames(), t.getkeyword('MS_VERSION'), t.getcolkeywords('UVW'),\n"
        "            s.colnames(), s.getcolkeywords('CHAN_FREQ')['MEASINFO']['TabRefTypes'])))")
    assert got[0] == list(expected_columns(DEFINITION["MS"][0]))
    assert got[1] == 2.0
    # Array keywords are arrays, as in real MeasurementSets, not {"shape", "array"} dicts.
    assert got[2] == {"QuantumUnits": ["m", "m", "m"], "MEASINFO": {"type": "uvw", "Ref": "ITRF"}}
    assert got[3] == list(expected_columns(DEFINITION["SPECTRAL_WINDOW"][0]))
    assert got[4] == FREQUENCY_PER_ROW["TabRefTypes"]


def test_subtable_references_move_with_the_measurement_set(tmp_path):
    tables.default_ms(str(tmp_path / "a.ms"))
    os.rename(tmp_path / "a.ms", tmp_path / "b.ms")
    t = tables.table(str(tmp_path / "b.ms"), readonly=True)
    assert t.getkeyword("FEED") == "Table: " + str(tmp_path / "b.ms" / "FEED")


def test_default_ms_merges_the_description(tmp_path):
    data = {"valueType": "complex", "ndim": 2, "shape": [4, 8], "option": 5,
            "keywords": {"UNIT": "Jy"}}
    t = tables.default_ms(str(tmp_path / "a.ms"), {"DATA": data, "_keywords_": {"X": 1}})
    assert t.colnames()[-1] == "DATA" and len(t.colnames()) == 22
    assert t.getcoldesc("DATA")["shape"] == [4, 8]
    assert "X" not in t.getkeywords()
    uvw = {"valueType": "float", "ndim": 1, "shape": [3], "option": 5}
    t = tables.default_ms(tmp_path / "b.ms", {"UVW": uvw})
    assert t.colnames()[0] == "UVW" and len(t.colnames()) == 21
    assert t.getcoldesc("UVW")["valueType"] == "float"
    # Array keywords given as NumPy arrays stay arrays.
    t = tables.default_ms(str(tmp_path / "c.ms"),
                          {"DATA": dict(data, keywords={"W": np.arange(3, dtype=np.float32)})})
    w = tables.table(str(tmp_path / "c.ms"), readonly=True).getcolkeywords("DATA")["W"]
    assert isinstance(w, np.ndarray) and w.tolist() == [0, 1, 2]


def test_default_ms_with_dminfo(tmp_path):
    path = str(tmp_path / "a.ms")
    t = tables.default_ms(path, {"DATA": {"valueType": "complex", "ndim": 2, "shape": [4, 8]}},
                          {"*1": {"TYPE": "TiledShapeStMan", "NAME": "TiledData",
                                  "COLUMNS": ["DATA"], "SPEC": {}},
                           "*2": {"TYPE": "IncrementalStMan", "NAME": "ISM",
                                  "COLUMNS": ["TIME"]}})
    managers = {d["TYPE"]: d["COLUMNS"] for d in t.getdminfo().values()}
    assert managers["TiledShapeStMan"] == ["DATA"] and managers["IncrementalStMan"] == ["TIME"]
    assert t.getcoldesc("DATA")["dataManagerGroup"] == "TiledData"
    assert t.getcoldesc("TIME")["dataManagerGroup"] == "ISM"
    t.addrows(3)
    data = np.arange(96, dtype=np.complex64).reshape(3, 4, 8)
    t.putcol("DATA", data)
    t.putcol("TIME", np.arange(3.0))
    t.flush()
    r = tables.table(path, readonly=True)
    assert np.array_equal(r.getcol("DATA"), data) and r.getcol("TIME").tolist() == [0, 1, 2]


def test_default_ms_accepts_path_like_objects(tmp_path):
    t = tables.default_ms(pathlib.Path(tmp_path / "a.ms"))
    assert t.nrows() == 0 and os.path.isdir(tmp_path / "a.ms" / "STATE")


# A description that only the writer refuses: tiles hold numbers and Bools.
LATE_FAILURE = {"S": {"valueType": "string", "ndim": 1, "shape": [2],
                      "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T"}}

BAD_CREATIONS = [
    # (tabdesc, dminfo, exception, message)
    ([1, 2], None, ValueError, "^tabdesc must be a dict$"),
    ({"DATA": {"valueType": "nope"}}, None, ValueError, "DATA"),
    ({"DATA": 3}, None, ValueError, "DATA"),
    ({1: {"valueType": "int"}}, None, TypeError, "keyword names must be strings"),
    (None, [1], TypeError, "^dminfo must be a dict$"),
    (None, {"*1": {"TYPE": "Nope", "COLUMNS": ["TIME"]}}, ValueError, "unsupported"),
    (None, {"*1": {"TYPE": "IncrementalStMan", "COLUMNS": ["NOPE"]}}, ValueError, "NOPE"),
    (None, {"*1": 5}, ValueError, "not a dict"),
    # Accepted here, refused by the writer: nothing may be left behind either.
    (LATE_FAILURE, None, ValueError, "String"),
    ({"S": {"valueType": "string", "ndim": 1, "shape": [2]}},
     {"*1": {"TYPE": "TiledColumnStMan", "NAME": "T", "COLUMNS": ["S"]}}, ValueError, "String"),
]


@pytest.mark.parametrize("tabdesc,dminfo,exc,match", BAD_CREATIONS)
def test_bad_descriptions_and_dminfo_leave_nothing(tmp_path, tabdesc, dminfo, exc, match):
    with pytest.raises(exc, match=match):
        tables.default_ms(str(tmp_path / "a.ms"), tabdesc, dminfo)
    if not isinstance(tabdesc, list):
        with pytest.raises((exc, ValueError)):
            tables.default_ms_subtable("MS", str(tmp_path / "b"), tabdesc, dminfo)
    assert os.listdir(tmp_path) == []


def _snapshot(path):
    out = {}
    for dirpath, _, files in os.walk(path):
        for f in files:
            p = os.path.join(dirpath, f)
            if os.path.islink(p):
                out[os.path.relpath(p, path)] = os.readlink(p)
                continue
            with open(p, "rb") as fh:
                out[os.path.relpath(p, path)] = fh.read()
    return out


CREATORS = [
    lambda p: tables.default_ms(p),
    lambda p: tables.default_ms_subtable("ANTENNA", p),
    lambda p: tables.default_ms_subtable("X", p, {"A": {"valueType": "int"}}),
]
CREATOR_IDS = ["default_ms", "default_ms_subtable", "with tabdesc"]


@pytest.mark.parametrize("what", ["file", "directory", "link to an empty dir", "dangling link"])
@pytest.mark.parametrize("create", CREATORS, ids=CREATOR_IDS)
def test_what_is_no_table_is_never_replaced(tmp_path, create, what):
    path = str(tmp_path / "x")
    if what == "file":
        pathlib.Path(path).write_text("keep")
    elif what == "directory":
        os.mkdir(path)
        pathlib.Path(path, "keep").write_text("keep")
    elif what == "link to an empty dir":
        os.mkdir(tmp_path / "empty")
        os.symlink(tmp_path / "empty", path)
    else:
        os.symlink(tmp_path / "missing", path)
    before = sorted(os.listdir(tmp_path)), _snapshot(tmp_path)
    with pytest.raises(ValueError, match="^" + re.escape(
            f"cannot create {path}: the path exists and is not a table (only a table is "
            "replaced)") + "$"):
        create(path)
    assert (sorted(os.listdir(tmp_path)), _snapshot(tmp_path)) == before


@pytest.mark.parametrize("create", CREATORS, ids=CREATOR_IDS)
def test_an_empty_directory_is_created_into(tmp_path, create):
    path = tmp_path / "x"
    path.mkdir()
    t = create(str(path))
    assert t.nrows() == 0 and t.iswritable()
    t.close()
    fresh = tmp_path / "fresh"
    create(str(fresh)).close()
    assert sorted(os.listdir(path)) == sorted(os.listdir(fresh))
    assert sorted(os.listdir(tmp_path)) == ["fresh", "x"]


@pytest.mark.parametrize("where", ["missing/a.ms", "file/a.ms"])
def test_unwritable_paths(tmp_path, where):
    (tmp_path / "file").write_text("")
    for create in (tables.default_ms, lambda p: tables.default_ms_subtable("FEED", p)):
        with pytest.raises(ValueError, match="a.ms"):
            create(str(tmp_path / where))
    assert os.listdir(tmp_path) == ["file"]


@pytest.mark.parametrize("bad", [3, None, b"x.ms"])
def test_path_must_be_a_str_or_path_like(tmp_path, bad):
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        tables.default_ms(bad)
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        tables.default_ms_subtable("ANTENNA", bad)


# --- descriptions as other writers give them ------------------------------------------------

def client_description():
    """The main-table description a widely used MS writer gives: array
    columns without a fixed shape in TiledShapeStMan, all in the group that
    makedminfo names StandardStMan."""
    return tables.maketabdesc([
        tables.makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex",
                              datamanagertype="TiledShapeStMan"),
        tables.makearrcoldesc("FLAG", False, ndim=2, datamanagertype="TiledShapeStMan"),
        tables.makearrcoldesc("WEIGHT_SPECTRUM", 1.0, ndim=2, valuetype="float",
                              datamanagertype="TiledShapeStMan")])


# Cells of three shapes (channels, correlations), rows in mixed order.
CELL_SHAPES = [(4, 2), (8, 2), (4, 2), (3, 1), (8, 2)]


def client_cells():
    rng = np.random.default_rng(7)
    cells = {"DATA": [], "FLAG": [], "WEIGHT_SPECTRUM": []}
    for shape in CELL_SHAPES:
        cells["DATA"].append((rng.standard_normal(shape) + 1j * rng.standard_normal(shape))
                             .astype(np.complex64))
        cells["FLAG"].append(rng.random(shape) < 0.3)
        cells["WEIGHT_SPECTRUM"].append(rng.random(shape).astype(np.float32))
    return cells


def write_and_check_cells(path, t):
    cells = client_cells()
    t.addrows(len(CELL_SHAPES))
    for name, values in cells.items():
        for row, value in enumerate(values):
            t.putcell(name, row, value)
    t.flush()
    t.close()
    r = tables.table(path, readonly=True)
    for name, values in cells.items():
        for row, value in enumerate(values):
            got = r.getcell(name, row)
            assert got.dtype == value.dtype and np.array_equal(got, value), (name, row)
    return r


def test_default_ms_takes_the_description_and_dminfo_of_other_writers(tmp_path):
    path = str(tmp_path / "client.ms")
    desc = client_description()
    t = tables.default_ms(path, desc, tables.makedminfo(desc))
    r = write_and_check_cells(path, t)
    # Each column in a TiledShapeStMan of its own, a hypercube per cell shape.
    managers = {tuple(d["COLUMNS"]): d for d in r.getdminfo().values()}
    for name in ("DATA", "FLAG", "WEIGHT_SPECTRUM"):
        info = managers[(name,)]
        assert info["TYPE"] == "TiledShapeStMan"
        shapes = {tuple(c["CellShape"]) for c in info["SPEC"]["HYPERCUBES"].values()}
        assert shapes == {()} | {s[::-1] for s in CELL_SHAPES}
    assert len({r.getcoldesc(c)["dataManagerGroup"]
                for c in ("DATA", "FLAG", "WEIGHT_SPECTRUM")}) == 3
    # A fresh process reads the same.
    got = in_other_process(f"t = tables.table({path!r}, readonly=True)\n"
                           "print(repr([t.getcell('FLAG', r).tolist() for r in range(5)]))")
    assert got == [c.tolist() for c in client_cells()["FLAG"]]


def test_default_ms_subtable_and_addcols_take_them_too(tmp_path):
    desc = client_description()
    path = str(tmp_path / "main")
    write_and_check_cells(path, tables.default_ms_subtable("MS", path, desc,
                                                           tables.makedminfo(desc)))
    path = str(tmp_path / "added")
    t = tables.table(path, {"TIME": {"valueType": "double"}})
    t.addcols(desc, tables.makedminfo(desc))
    write_and_check_cells(path, t)


def _ms_descriptions():
    for name in SCHEMA_NAMES:
        for function in (tables.required_ms_desc, tables.complete_ms_desc):
            yield pytest.param(function(name), id=f"{function.__name__}-{name}")
    # Every numeric or Bool array column of the complete main table in
    # TiledShapeStMan, each in a group of its own or all in one.
    for grouped in (False, True):
        desc = tables.complete_ms_desc()
        for name, column in desc.items():
            if (not name.startswith("_") and "ndim" in column
                    and column["valueType"] != "string"):
                column["dataManagerType"] = "TiledShapeStMan"
                column["dataManagerGroup"] = "Tiled" if grouped else "Tiled" + name
        yield pytest.param(desc, id=f"tiled-{'one-group' if grouped else 'own-groups'}")


@pytest.mark.parametrize("desc", _ms_descriptions())
def test_no_schema_description_with_its_dminfo_is_refused(tmp_path, desc):
    dminfo = tables.makedminfo(desc)
    t = tables.default_ms_subtable("X", str(tmp_path / "sub"), desc, dminfo)
    columns = [c for c in desc if not c.startswith("_")]
    assert t.colnames() == columns
    t.addrows(2)
    t.flush()
    t.close()
    if "TIME" in desc and "UVW" in desc:
        t = tables.default_ms(str(tmp_path / "main.ms"), desc, dminfo)
        assert t.colnames()[:len(columns)] == columns
        t.addrows(1)
        t.putcell("UVW", 0, np.array([1.0, 2.0, 3.0]))
        t.flush()
        assert tables.table(str(tmp_path / "main.ms"), readonly=True).getcell(
            "UVW", 0).tolist() == [1, 2, 3]


# --- default_ms on a table that exists --------------------------------------------------------

def make_former(path):
    """A MeasurementSet with a DATA column, rows, and a SOURCE subtable that
    a new one does not have."""
    t = tables.default_ms(path, {"DATA": {"valueType": "complex", "ndim": 2, "shape": [2, 2]}})
    t.addrows(2)
    t.putcol("TIME", np.array([1.0, 2.0]))
    t.close()
    tables.default_ms_subtable("SOURCE", os.path.join(path, "SOURCE")).close()


@pytest.mark.parametrize("create", CREATORS, ids=CREATOR_IDS)
def test_a_table_at_the_path_is_replaced_whole(tmp_path, create):
    path = str(tmp_path / "x.ms")
    make_former(path)
    fresh = str(tmp_path / "fresh")
    create(fresh).close()
    t = create(path)
    assert t.nrows() == 0 and t.iswritable()
    assert t.colnames() == tables.table(fresh, readonly=True).colnames()
    t.close()
    # Nothing of the former table is left: its subtables, rows and files.
    assert sorted(os.listdir(path)) == sorted(os.listdir(fresh))
    assert sorted(os.listdir(tmp_path)) == ["fresh", "x.ms"]
    # A writable open sees the new table, not the former one.
    assert tables.table(path, readonly=False).nrows() == 0


def test_default_ms_replaces_a_measurement_set_open_for_writing(tmp_path):
    path = str(tmp_path / "x.ms")
    make_former(path)
    old = tables.table(path, readonly=False)
    old.putcell("TIME", 0, 5.0)  # an edit not yet flushed
    t = tables.default_ms(path)
    assert t.nrows() == 0 and "DATA" not in t.colnames()
    # The former table's edit is not written over the new one.
    with pytest.raises(RuntimeError, match="created anew or replaced since this handle opened"):
        old.close()
    t.addrows(1)
    t.close()
    r = tables.table(path, readonly=True)
    assert r.nrows() == 1 and "DATA" not in r.colnames()
    assert not os.path.exists(os.path.join(path, "SOURCE"))


@pytest.mark.parametrize("create", [
    lambda p: tables.default_ms(p, LATE_FAILURE),
    lambda p: tables.default_ms_subtable("MS", p, LATE_FAILURE),
], ids=["default_ms", "default_ms_subtable"])
def test_a_failed_replacement_keeps_the_former_table_whole(tmp_path, create):
    path = str(tmp_path / "x.ms")
    make_former(path)
    before = _snapshot(tmp_path)
    with pytest.raises(ValueError, match="String"):
        create(path)
    assert _snapshot(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["x.ms"]


def test_a_full_disk_while_replacing_keeps_the_former_table_whole(tmp_path):
    path = str(tmp_path / "x.ms")
    make_former(path)
    before = _snapshot(tmp_path)
    code = (
        "import resource, signal, sys\n"
        "from tessaryl import tables\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1024, hard))\n"
        "try:\n"
        f"    tables.default_ms({path!r})\n"
        "except ValueError as e:\n"
        "    print('refused', e)\n"
        "    sys.exit(0)\n"
        "print('made')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused"), out.stdout
    assert _snapshot(tmp_path) == before
    assert sorted(os.listdir(tmp_path)) == ["x.ms"]
    # Without the limit the replacement goes through.
    tables.default_ms(path).close()
    assert not os.path.exists(os.path.join(path, "SOURCE"))


# --- default_ms_subtable ---------------------------------------------------------------------

def test_default_ms_subtable(tmp_path):
    ant = tables.default_ms_subtable("ANTENNA", str(tmp_path / "ANTENNA"))
    assert ant.colnames() == list(expected_columns(DEFINITION["ANTENNA"][0])) and ant.nrows() == 0
    ant.addrows(2)
    ant.putcol("NAME", ["A1", "A2"])
    ant.flush()
    assert in_other_process(f"print(repr(tables.table({str(tmp_path / 'ANTENNA')!r}, "
                            "readonly=True).getcol('NAME')))") == ["A1", "A2"]
    main = tables.default_ms_subtable("main", str(tmp_path / "main"))
    assert len(main.colnames()) == 21 and main.getkeywords() == {"MS_VERSION": 2.0}
    assert not os.path.exists(tmp_path / "main" / "ANTENNA")
    own = tables.default_ms_subtable("ANTENNA", str(tmp_path / "own"), {"A": {"valueType": "int"}})
    assert own.colnames() == ["A"]


def test_default_ms_subtable_with_dminfo(tmp_path):
    path = str(tmp_path / "POINTING")
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ISMPointing",
                     "COLUMNS": ["TIME", "INTERVAL"]}}
    t = tables.default_ms_subtable("POINTING", path, None, dminfo)
    assert {d["TYPE"]: d["COLUMNS"] for d in t.getdminfo().values()}["IncrementalStMan"] == \
        ["INTERVAL", "TIME"]
    own = tables.default_ms_subtable("X", str(tmp_path / "own"),
                                     {"A": {"valueType": "double", "ndim": 1, "shape": [3]}},
                                     {"*1": {"TYPE": "TiledColumnStMan", "COLUMNS": ["A"]}})
    own.addrows(2)
    own.putcol("A", np.ones((2, 3)))
    own.flush()
    r = tables.table(str(tmp_path / "own"), readonly=True)
    assert [d["TYPE"] for d in r.getdminfo().values()] == ["TiledColumnStMan"]
    assert r.getcol("A").tolist() == [[1, 1, 1], [1, 1, 1]]


def test_default_ms_subtable_refusals(tmp_path):
    with pytest.raises(TypeError, match="^tabledesc must be a dict$"):
        tables.default_ms_subtable("ANTENNA", str(tmp_path / "a"), [1])
    with pytest.raises(ValueError, match="^descriptor for antenna could not be read"):
        tables.default_ms_subtable("antenna", str(tmp_path / "a"))
    with pytest.raises(TypeError):
        tables.default_ms_subtable(None, str(tmp_path / "a"))
    assert os.listdir(tmp_path) == []


# --- addImagingColumns and removeImagingColumns ----------------------------------------------

def _ms_with_data(path, nchan=8):
    spw_rows = 2
    t = tables.default_ms(path, {"DATA": {"valueType": "complex", "ndim": 2,
                                          "shape": [nchan, 4], "option": 5}})
    t.addrows(3)
    t.flush()
    spw = tables.table(os.path.join(path, "SPECTRAL_WINDOW"), readonly=False)
    spw.addrows(spw_rows)
    spw.putcol("NUM_CHAN", [nchan] * spw_rows)
    spw.flush()
    return t


def test_imaging_functions_match_the_table_methods(tmp_path, capsys):
    a, b = str(tmp_path / "a.ms"), str(tmp_path / "b.ms")
    _ms_with_data(a)
    _ms_with_data(b)
    held = tables.table(a, readonly=False)
    assert tables.addImagingColumns(pathlib.Path(a)) == ["MODEL_DATA", "CORRECTED_DATA",
                                                          "IMAGING_WEIGHT"]
    assert capsys.readouterr().out == ("added column MODEL_DATA\nadded column CORRECTED_DATA\n"
                                       "added column IMAGING_WEIGHT\n")
    assert tables.table(b, readonly=False).add_imaging_columns_impl() == ["MODEL_DATA",
                                                                          "CORRECTED_DATA",
                                                                          "IMAGING_WEIGHT"]
    # A handle opened before sees the change at once.
    assert held.colnames()[-3:] == ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    ra, rb = tables.table(a, readonly=True), tables.table(b, readonly=True)
    assert ra.colnames() == rb.colnames()
    for col in ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]:
        assert plain(ra.getcoldesc(col)) == plain(rb.getcoldesc(col))
    assert ra.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"].tolist() == [[0, 8], [0, 8]]
    assert ra.getcell("MODEL_DATA", 2).shape == (8, 4)

    assert tables.addImagingColumns(a) == []
    assert tables.addImagingColumns(a, False) == []
    assert capsys.readouterr().out == ""
    assert tables.removeImagingColumns(a) == ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    assert tables.removeImagingColumns(a) == []
    assert tables.table(a, readonly=True).colnames() == tables.table(b, readonly=True).colnames()[:-3]
    assert in_other_process(f"print(repr(tables.table({a!r}, readonly=True).colnames()[-1]))") \
        == "DATA"


def test_add_imaging_columns_without_ack_prints_nothing(tmp_path, capsys):
    a = str(tmp_path / "a.ms")
    _ms_with_data(a)
    assert tables.addImagingColumns(msname=a, ack=False) == ["MODEL_DATA", "CORRECTED_DATA",
                                                             "IMAGING_WEIGHT"]
    assert capsys.readouterr().out == ""


def test_imaging_functions_refusals(tmp_path):
    path = str(tmp_path / "a.ms")
    tables.default_ms(path)
    with pytest.raises(ValueError, match="Column DATA does not exist"):
        tables.addImagingColumns(path)
    assert tables.removeImagingColumns(path) == []
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        tables.addImagingColumns(3)
    with pytest.raises(TypeError):
        tables.addImagingColumns(path, ack=1)
    with pytest.raises(RuntimeError):
        tables.removeImagingColumns(str(tmp_path / "missing.ms"))
