import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from tessaryl import tables
from corpus import CORPUS, needs_corpus


IMAGING = ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
DATA_KEYWORDS = {"QuantumUnits": ["Jy"], "MEASINFO": {"type": "frequency"}}


def data_desc(shape=(8, 4), dm="StandardStMan"):
    d = {"valueType": "complex", "ndim": 2, "dataManagerType": dm, "dataManagerGroup": "TiledData",
         "comment": "The data column", "keywords": DATA_KEYWORDS}
    if shape is not None:
        d["shape"] = list(shape)
        d["option"] = 4
    return d


def make_ms(tmp_path, nchan=(64, 128), extra=None, data=True, **kw):
    path = str(tmp_path / "t.ms")
    desc = {"TIME": {"valueType": "double"}}
    if data:
        desc["DATA"] = data_desc(**kw)
    desc.update(extra or {})
    tables.table(path, desc, nrow=3).flush()
    if nchan is not None:
        spw = tables.table(os.path.join(path, "SPECTRAL_WINDOW"),
                           {"NUM_CHAN": {"valueType": "int"}}, nrow=len(nchan))
        if nchan:
            spw.putcol("NUM_CHAN", list(nchan))
        spw.flush()
    return path


def in_other_process(path, expr):
    code = ("from tessaryl import tables\n"
            f"t = tables.table({path!r}, readonly=True)\n"
            f"print(repr({expr}))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    return eval(out.stdout, {"array": np.array, "int32": np.int32})


def test_adds_the_three_columns_like_data(tmp_path):
    path = make_ms(tmp_path)
    t = tables.table(path, readonly=False)
    assert t.add_imaging_columns_impl() == IMAGING
    r = tables.table(path, readonly=True)
    assert r.colnames() == ["TIME", "DATA"] + IMAGING
    data = r.getcoldesc("DATA")
    for name, comment in [("MODEL_DATA", "The model data column"),
                          ("CORRECTED_DATA", "The corrected data column")]:
        d = r.getcoldesc(name)
        keywords = d.pop("keywords")
        expected = dict(data, comment=comment, dataManagerType="TiledShapeStMan",
                        dataManagerGroup=name.lower())
        del expected["keywords"]
        assert d == expected and d["shape"] == [8, 4] and d["valueType"] == "complex"
        # DATA's keywords stay with DATA.
        assert "QuantumUnits" not in keywords and "MEASINFO" not in keywords
    assert r.getcoldesc("IMAGING_WEIGHT") == {
        "valueType": "float", "dataManagerType": "TiledShapeStMan",
        "dataManagerGroup": "imagingweight", "option": 4, "maxlen": 0, "comment": "",
        "ndim": 1, "shape": [8], "_c_order": True, "keywords": {},
    }
    sel = r.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"]
    assert sel.dtype == np.int32 and sel.tolist() == [[0, 64], [0, 128]]
    assert r.getcolkeywords("CORRECTED_DATA") == {}
    assert r.getcell("MODEL_DATA", 2).shape == (8, 4)
    assert r.getcell("IMAGING_WEIGHT", 2).shape == (8,)
    # The change is on disk for other processes too.
    assert in_other_process(path, "t.colnames()")[2:] == IMAGING


@pytest.mark.parametrize("dm", ["TiledColumnStMan", "TiledShapeStMan"])
def test_tiled_data_manager_is_kept(tmp_path, dm):
    path = make_ms(tmp_path, dm=dm)
    tables.table(path, readonly=False).add_imaging_columns_impl()
    r = tables.table(path, readonly=True)
    assert [r.getcoldesc(c)["dataManagerType"] for c in IMAGING] == [dm, dm, "TiledShapeStMan"]
    assert [r.getcoldesc(c)["dataManagerGroup"] for c in IMAGING[:2]] == ["model_data",
                                                                          "corrected_data"]


def test_data_without_a_fixed_shape(tmp_path):
    path = make_ms(tmp_path, shape=None)
    t = tables.table(path, readonly=False)
    assert t.add_imaging_columns_impl() == IMAGING
    r = tables.table(path, readonly=True)
    assert "shape" not in r.getcoldesc("MODEL_DATA")
    assert "shape" not in r.getcoldesc("CORRECTED_DATA")
    weight = r.getcoldesc("IMAGING_WEIGHT")
    # No fixed shape: a fixed shape [0] could hold no weights.
    assert weight["ndim"] == 1 and "shape" not in weight
    t.putcol("IMAGING_WEIGHT", np.arange(5, dtype=np.float32).reshape(1, 5), startrow=1)
    t.flush()
    got = tables.table(path, readonly=True).getcell("IMAGING_WEIGHT", 1)
    np.testing.assert_array_equal(got, np.arange(5, dtype=np.float32))


def test_second_call_adds_nothing_but_flushes(tmp_path):
    path = make_ms(tmp_path)
    t = tables.table(path, readonly=False)
    t.add_imaging_columns_impl()
    t.putcol("TIME", [1.0, 2.0, 3.0])
    assert t.add_imaging_columns_impl() == []
    assert tables.table(path, readonly=True).colnames() == ["TIME", "DATA"] + IMAGING
    assert in_other_process(path, "t.getcol('TIME').tolist()") == [1.0, 2.0, 3.0]


def test_only_missing_columns_are_added(tmp_path):
    path = make_ms(tmp_path, extra={"MODEL_DATA": data_desc()})
    t = tables.table(path, readonly=False)
    assert t.add_imaging_columns_impl() == ["CORRECTED_DATA", "IMAGING_WEIGHT"]
    r = tables.table(path, readonly=True)
    assert "CHANNEL_SELECTION" not in r.getcolkeywords("MODEL_DATA")
    assert r.colnames() == ["TIME", "DATA", "MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]


def test_other_writable_handles_see_the_columns(tmp_path):
    path = make_ms(tmp_path)
    t = tables.table(path, readonly=False)
    other = tables.table(path, readonly=False)
    t.add_imaging_columns_impl()
    assert other.colnames()[2:] == IMAGING


def test_without_data(tmp_path):
    path = make_ms(tmp_path, data=False)
    t = tables.table(path, readonly=False)
    with pytest.raises(ValueError, match=re.escape("Column DATA does not exist")):
        t.add_imaging_columns_impl()
    assert t.colnames() == ["TIME"]


def test_read_only_handle(tmp_path):
    path = make_ms(tmp_path, extra={"IMAGING_WEIGHT": {"valueType": "float", "ndim": 1}})
    t = tables.table(path, readonly=True)
    for call in (t.add_imaging_columns_impl, t.remove_imaging_columns_impl):
        with pytest.raises(ValueError, match=re.escape("table is not writable")):
            call()
    assert tables.table(path, readonly=True).colnames()[-1] == "IMAGING_WEIGHT"


@pytest.mark.parametrize(
    "nchan, expected",
    [(None, [[0, 0]]), ((), [[0, 0]]), ((64, 128), [[0, 64], [0, 128]]), ((1,), [[0, 1]])],
)
def test_channel_selection(tmp_path, nchan, expected):
    t = tables.table(make_ms(tmp_path, nchan=nchan), readonly=False)
    sel = t.channel_selection_rows()
    assert sel.dtype == np.int32 and sel.tolist() == expected


def test_channel_selection_without_num_chan(tmp_path):
    path = make_ms(tmp_path, nchan=None)
    tables.table(os.path.join(path, "SPECTRAL_WINDOW"), {"NAME": {"valueType": "string"}},
                 nrow=2).flush()
    assert tables.table(path).channel_selection_rows().tolist() == [[0, 0]]


def test_channel_selection_of_int64_counts_takes_their_low_bits(tmp_path):
    path = make_ms(tmp_path, nchan=None)
    spw = tables.table(os.path.join(path, "SPECTRAL_WINDOW"), {"NUM_CHAN": {"valueType": "int64"}},
                       nrow=2)
    spw.putcol("NUM_CHAN", np.array([32, 2**32 + 5], np.int64))
    spw.flush()
    assert tables.table(path).channel_selection_rows().tolist() == [[0, 32], [0, 5]]


def test_channel_selection_sees_unflushed_subtable_writes(tmp_path):
    path = make_ms(tmp_path, nchan=(4,))
    spw = tables.table(os.path.join(path, "SPECTRAL_WINDOW"), readonly=False)
    spw.putcol("NUM_CHAN", [16])
    assert tables.table(path).channel_selection_rows().tolist() == [[0, 16]]


@pytest.mark.parametrize(
    "present, removed",
    [(["IMAGING_WEIGHT"], ["IMAGING_WEIGHT"]),
     (["IMAGING_WEIGHT", "CORRECTED_DATA", "MODEL_DATA"], IMAGING),
     (["CORRECTED_DATA"], ["CORRECTED_DATA"])],
)
def test_remove(tmp_path, present, removed):
    extra = {c: data_desc() if c != "IMAGING_WEIGHT" else {"valueType": "float", "ndim": 1}
             for c in present}
    path = make_ms(tmp_path, extra=extra)
    t = tables.table(path, readonly=False)
    assert t.remove_imaging_columns_impl() == removed
    assert tables.table(path, readonly=True).colnames() == ["TIME", "DATA"]
    assert in_other_process(path, "t.colnames()") == ["TIME", "DATA"]
    assert t.remove_imaging_columns_impl() == []


def test_remove_with_none_present_does_not_flush(tmp_path):
    path = make_ms(tmp_path)
    t = tables.table(path, readonly=False)
    t.putcol("TIME", [1.0, 2.0, 3.0])
    assert t.remove_imaging_columns_impl() == []
    assert in_other_process(path, "t.getcol('TIME').tolist()") == [0.0, 0.0, 0.0]


@needs_corpus
def test_corpus_measurement_set(tmp_path):
    path = str(tmp_path / "vla.ms")
    shutil.copytree(os.path.join(CORPUS, "vla_tdem0003.ms"), path)
    t = tables.table(path, readonly=False)
    before = t.colnames()
    assert t.add_imaging_columns_impl() == IMAGING
    r = tables.table(path, readonly=True)
    assert r.colnames() == before + IMAGING
    assert r.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"].tolist() == [[0, 64]]
    for c in IMAGING[:2]:
        assert r.getcoldesc(c)["valueType"] == "complex" and "shape" not in r.getcoldesc(c)
    assert "shape" not in r.getcoldesc("IMAGING_WEIGHT")
    t.putcol("MODEL_DATA", np.zeros((1, 64, 4), np.complex64), startrow=5)
    t.putcolslice("MODEL_DATA", np.ones((1, 2, 1), np.complex64), [3, 1], [4, 1], startrow=5)
    t.flush()
    expected = np.zeros((64, 4), np.complex64)
    expected[3:5, 1] = 1
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcell("MODEL_DATA", 5),
                                  expected)
    assert t.remove_imaging_columns_impl() == IMAGING
    assert tables.table(path, readonly=True).colnames() == before
