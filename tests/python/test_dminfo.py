import math

import pytest

import tessaryl
from corpus import copy_corpus


RECORD_KEYS = ["TYPE", "NAME", "SEQNR", "SPEC", "COLUMNS"]
SSM_SPEC = ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE", "IndexLength"]
ISM_SPEC = ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE"]
TSM_SPEC = ["MaxCacheSize", "DEFAULTTILESHAPE", "MAXIMUMCACHESIZE", "HYPERCUBES", "SEQNR",
            "IndexSize"]
CUBE_KEYS = ["CubeShape", "TileShape", "CellShape", "BucketSize", "ID"]


def make(path, desc, nrow=3):
    return tessaryl.tables.table(str(path), desc, nrow=nrow)


def by_type(info):
    return {rec["TYPE"]: rec for rec in info.values()}


def test_one_standard_manager(tmp_path):
    t = make(tmp_path / "t", {"A": {"valueType": "int", "dataManagerType": "StandardStMan"},
                              "B": {"valueType": "double", "dataManagerType": "StandardStMan"}})
    info = t.getdminfo()
    assert list(info) == ["*1"]
    rec = info["*1"]
    assert list(rec) == RECORD_KEYS
    assert (rec["TYPE"], rec["SEQNR"], rec["COLUMNS"]) == ("StandardStMan", 0, ["A", "B"])
    assert isinstance(rec["NAME"], str)
    assert list(rec["SPEC"]) == SSM_SPEC
    spec = rec["SPEC"]
    assert all(isinstance(v, int) and v >= 0 for v in spec.values())
    assert spec["MaxCacheSize"] == spec["PERSCACHESIZE"]
    assert spec["BUCKETSIZE"] > 0


def test_every_written_manager_type(tmp_path):
    t = make(tmp_path / "t", {
        "S": {"valueType": "int", "dataManagerType": "StandardStMan"},
        "I": {"valueType": "double", "dataManagerType": "IncrementalStMan",
              "dataManagerGroup": "ism"},
        "C": {"valueType": "float", "dataManagerType": "TiledColumnStMan",
              "dataManagerGroup": "tcol", "ndim": 1, "shape": [2]},
        "D": {"valueType": "complex", "dataManagerType": "TiledShapeStMan",
              "dataManagerGroup": "tshape", "ndim": 2, "shape": [2, 4]},
    })
    info = t.getdminfo()
    assert list(info) == ["*1", "*2", "*3", "*4"]
    assert [rec["SEQNR"] for rec in info.values()] == [0, 1, 2, 3]
    recs = by_type(info)
    assert {k: r["COLUMNS"] for k, r in recs.items()} == {
        "StandardStMan": ["S"], "IncrementalStMan": ["I"],
        "TiledColumnStMan": ["C"], "TiledShapeStMan": ["D"]}
    assert list(recs["IncrementalStMan"]["SPEC"]) == ISM_SPEC

    # Tiled shapes in stored order: first axis fastest, the row axis last.
    tcol = recs["TiledColumnStMan"]["SPEC"]
    assert list(tcol) == ["DEFAULTTILESHAPE", "DEFAULTCUBESHAPE"]
    assert tcol["DEFAULTCUBESHAPE"] == [2, 3]
    assert len(tcol["DEFAULTTILESHAPE"]) == 2

    tsm = recs["TiledShapeStMan"]
    assert tsm["NAME"] == "tshape"
    spec = tsm["SPEC"]
    assert list(spec) == TSM_SPEC
    assert spec["MaxCacheSize"] == 0 and spec["MAXIMUMCACHESIZE"] == 0
    assert spec["IndexSize"] == len(spec["HYPERCUBES"]) == 2
    assert list(spec["HYPERCUBES"]) == ["*1", "*2"]
    first, second = spec["HYPERCUBES"].values()
    assert list(first) == CUBE_KEYS
    assert (first["CubeShape"], first["TileShape"], first["CellShape"]) == ([], [], [])
    assert first["BucketSize"] == 8  # one Complex element
    assert first["ID"] == {}
    assert second["CubeShape"] == [4, 2, 3] and second["CellShape"] == [4, 2]
    assert second["BucketSize"] == 8 * math.prod(second["TileShape"])
    assert len(spec["DEFAULTTILESHAPE"]) == 3


@pytest.mark.parametrize("dm_type, desc", [
    ("StandardStMan", {"valueType": "int"}),
    ("IncrementalStMan", {"valueType": "double"}),
    ("TiledColumnStMan", {"valueType": "float", "ndim": 1, "shape": [2]}),
    ("TiledShapeStMan", {"valueType": "float", "ndim": 1, "shape": [2]}),
])
def test_names_are_the_stored_group_names(tmp_path, dm_type, desc):
    t = make(tmp_path / "t", {"A": dict(desc, dataManagerType=dm_type,
                                        dataManagerGroup="IndexingGroup")})
    again = tessaryl.tables.table(str(tmp_path / "t"), readonly=True)
    for info in (t.getdminfo(), again.getdminfo()):
        assert [(r["TYPE"], r["NAME"]) for r in info.values()] == [(dm_type, "IndexingGroup")]


def test_keys_sort_as_text(tmp_path):
    desc = {f"C{i}": {"valueType": "int", "dataManagerType": "StandardStMan",
                      "dataManagerGroup": f"g{i}"} for i in range(11)}
    info = make(tmp_path / "t", desc).getdminfo()
    assert list(info) == ["*1", "*10", "*11"] + [f"*{i}" for i in range(2, 10)]
    for key, rec in info.items():
        n = int(key[1:]) - 1
        assert (rec["SEQNR"], rec["COLUMNS"]) == (n, [f"C{n}"])


def test_read_only_handle(tmp_path):
    make(tmp_path / "t", {"A": {"valueType": "int"}})
    ro = tessaryl.tables.table(str(tmp_path / "t"), readonly=True)
    info = ro.getdminfo()
    assert list(info) == ["*1"] and info["*1"]["COLUMNS"] == ["A"]


def test_records_are_accepted_by_addcols(tmp_path):
    t = make(tmp_path / "t", {"A": {"valueType": "int"}})
    if not hasattr(t, "addcols"):
        pytest.skip("addcols is not available")
    rec = t.getdminfo()["*1"]
    rec["COLUMNS"] = ["B"]
    t.addcols({"B": {"valueType": "double"}}, {"*1": rec})
    assert t.getdminfo()["*1"]["COLUMNS"] == ["A", "B"]


def test_writable_handle_flushes_added_columns_first(tmp_path):
    t = make(tmp_path / "t", {"A": {"valueType": "int"}})
    if not hasattr(t, "addcols"):
        pytest.skip("addcols is not available")
    ro = tessaryl.tables.table(str(tmp_path / "t"), readonly=True)
    t.addcols({"N": {"valueType": "float", "dataManagerType": "IncrementalStMan",
                     "dataManagerGroup": "new"}})
    info = t.getdminfo()
    assert by_type(info)["IncrementalStMan"]["COLUMNS"] == ["N"]
    # A read-only handle opened before shows the table as it opened it.
    assert [r["COLUMNS"] for r in ro.getdminfo().values()] == [["A"]]


def test_data_files_are_those_the_handle_opened(tmp_path):
    make(tmp_path / "t", {"A": {"valueType": "int"}})
    ro = tessaryl.tables.table(str(tmp_path / "t"), readonly=True)
    (tmp_path / "t" / "table.f0").unlink()
    # The handle keeps the files it opened; a new open finds the file missing.
    assert [r["COLUMNS"] for r in ro.getdminfo().values()] == [["A"]]
    with pytest.raises(RuntimeError, match=r"table\.f0"):
        tessaryl.tables.table(str(tmp_path / "t"), readonly=True)


def test_takes_no_arguments(tmp_path):
    t = make(tmp_path / "t", {"A": {"valueType": "int"}})
    with pytest.raises(TypeError):
        t.getdminfo(1)
    assert type(t).getdminfo.__text_signature__ == "(self)"


# --- Tables that other software wrote -----------------------------------------

def test_corpus_vla_managers(tmp_path):
    ms = tessaryl.tables.table(str(copy_corpus(tmp_path, "vla_tdem0003.ms")), readonly=True)
    info = ms.getdminfo()
    assert list(info) == [f"*{i}" for i in range(1, 10)]
    seq = {rec["SEQNR"]: rec for rec in info.values()}
    assert {n: r["TYPE"] for n, r in seq.items()} == {
        0: "IncrementalStMan", 1: "StandardStMan", 2: "TiledShapeStMan",
        3: "TiledShapeStMan", 4: "TiledShapeStMan", 5: "TiledShapeStMan",
        6: "TiledColumnStMan", 7: "TiledShapeStMan", 8: "TiledShapeStMan"}
    assert len(seq[0]["COLUMNS"]) == 13 and "TIME" in seq[0]["COLUMNS"]
    assert sorted(seq[1]["COLUMNS"]) == ["ANTENNA1", "ANTENNA2", "DATA_DESC_ID"]
    assert list(seq[0]["SPEC"]) == ISM_SPEC
    assert list(seq[1]["SPEC"]) == SSM_SPEC
    assert seq[6]["COLUMNS"] == ["UVW"]
    assert seq[6]["SPEC"] == {"DEFAULTTILESHAPE": [3, 1024], "DEFAULTCUBESHAPE": [3, 1360]}
    data = seq[2]
    assert data["COLUMNS"] == ["DATA"]
    cubes = list(data["SPEC"]["HYPERCUBES"].values())
    assert data["SPEC"]["IndexSize"] == len(cubes)
    assert {"CubeShape": [4, 64, 1360], "TileShape": [4, 64, 512], "CellShape": [4, 64],
            "BucketSize": 8 * 4 * 64 * 512, "ID": {}} in cubes
    assert (seq[7]["COLUMNS"], seq[8]["COLUMNS"]) == (["WEIGHT"], ["SIGMA"])
    # The names the writer stored: in table.dat's blobs for the StandardStMan
    # and IncrementalStMan, in the tiled managers' header files.
    assert {n: r["NAME"] for n, r in seq.items()} == {
        0: "ISMData", 1: "SSM", 2: "TiledData", 3: "TiledFlag", 4: "TiledFlagCategory",
        5: "TiledWgtSpectrum", 6: "TiledUVW", 7: "TiledWgt", 8: "TiledSigma"}


@pytest.mark.parametrize("item", ["lwasv_adp.ms", "mwa_birli.ms", "sma_bandpass.cal"])
def test_corpus_standard_only(tmp_path, item):
    t = tessaryl.tables.table(str(copy_corpus(tmp_path, item)), readonly=True)
    info = t.getdminfo()
    assert [r["TYPE"] for r in info.values()] == ["StandardStMan"]
    assert sorted(info["*1"]["COLUMNS"]) == sorted(t.colnames())


def test_image_tables_name_their_tiled_cell_manager(tmp_path):
    # The name stored in the TiledCellStMan header: the hypercolumn, "map".
    from corpus import IMAGE_CORPUS
    from tessaryl import images
    images.image(str(tmp_path / "new.im"), shape=[8, 8])
    paths = [tmp_path / "new.im"]
    if (IMAGE_CORPUS / "kat7.image").is_dir():
        paths.append(IMAGE_CORPUS / "kat7.image")
    for path in paths:
        info = tessaryl.tables.table(str(path), readonly=True).getdminfo()
        assert [(r["TYPE"], r["NAME"], r["COLUMNS"]) for r in info.values()] == [
            ("TiledCellStMan", "map", ["map"])]
