"""The forms in which table.dat and record cells store records, arrays and
column descriptions: tables written here read back in a fresh process, and a
table that an earlier version of this module wrote in its own forms (nested
records inline, "Array<void>" objects, record type 0, scalar columns of -1
dimensions, an empty shape flagged in the column set) still opens, grows and
flushes."""

import pathlib
import shutil

import numpy as np

import tessaryl
from values import assert_identical, run_in_other_process

# Written by the module before it wrote the forms of other writers, from DESC,
# fill(t, 0, 3) and OLD_KEYWORDS.
OLD_FORM = pathlib.Path(__file__).parent / "fixtures" / "old_form_table"
OLD_KEYWORDS = {
    "freqs": np.array([1.5, 2.5]), "names": ["p", "q"], "flags": np.array([True, False, True]),
    "meas": {"type": "epoch", "Ref": "UTC", "m0": {"value": 1.0, "unit": "d"}}, "empty": {},
}

DESC = {
    "id": {"valueType": "int", "dataManagerType": "StandardStMan"},
    "time": {"valueType": "double",
             "keywords": {"QuantumUnits": ["s"],
                          "MEASINFO": {"type": "epoch", "Ref": "UTC"}}},
    "uvw": {"valueType": "double", "ndim": 1, "shape": [3], "option": 5,
            "keywords": {"QuantumUnits": ["m", "m", "m"],
                         "MEASINFO": {"type": "uvw", "Ref": "ITRF"}}},
    "spec": {"valueType": "float", "ndim": 2},
    "meta": {"valueType": "record"},
}

# Arrays of every element kind a keyword holds; nested records with and
# without fields, several levels deep.
KEYWORDS = {
    "bool": np.array([True, False, True]),
    "uint8": np.array([1, 255], dtype=np.uint8),
    "int16": np.array([-7, 8], dtype=np.int16),
    "uint16": np.array([65535], dtype=np.uint16),
    "int32": np.arange(6, dtype=np.int32).reshape(2, 3),
    "int64": np.array([2**40], dtype=np.int64),
    "double": np.array([1.5, 2.5]),
    "complex64": np.array([1 + 2j], dtype=np.complex64),
    "complex128": np.array([[3 - 4j]]),
    "text": ["a", "", "ccc"],
    "coords": {"telescope": "KAT-7",
               "obsdate": {"type": "epoch", "refer": "UTC",
                           "m0": {"value": 58000.5, "unit": "d"}},
               "direction0": {"crval": np.array([0.1, -0.2]),
                              "axes": ["Right Ascension", "Declination"]},
               "none": {}},
    "empty": {},
}

# Everything a reader sees of the table: keywords, column keywords and
# descriptions, every cell by column.
READ_BACK = """
t = tessaryl.tables.table({path!r}, readonly=True)
names = t.colnames()
result = (t.getkeywords(), {{c: t.getcolkeywords(c) for c in names}},
          {{c: t.getcoldesc(c) for c in names}},
          {{c: [t.getcell(c, r) for r in range(t.nrows())] for c in names}})
"""


def read_back(path):
    namespace = {"tessaryl": tessaryl}
    exec(READ_BACK.format(path=str(path)), namespace)
    return namespace["result"]


def fill(t, first, count):
    for r in range(first, first + count):
        t.putcell("id", r, r)
        t.putcell("time", r, 10.0 + r)
        t.putcell("uvw", r, np.arange(3.0) + r)
        t.putcell("spec", r, np.full((2, r + 1), r, dtype=np.float32))
        t.putcell("meta", r, {"n": r, "arr": np.array([r, r + 1], dtype=np.int16),
                              "sub": {"s": "x" * r}})


def test_written_forms_read_back_in_a_fresh_process(tmp_path):
    path = tmp_path / "t"
    t = tessaryl.tables.table(str(path), tabledesc=DESC, nrow=3)
    fill(t, 0, 3)
    t.putkeywords(KEYWORDS)
    t.flush()
    t.close()

    data = (path / "table.dat").read_bytes()
    assert b"Array<void>" not in data
    for name in [b"Array<Bool>", b"Array<uChar>", b"Array<Short>", b"Array<uShort>",
                 b"Array<Int>", b"Array<Int64>", b"Array<double>", b"Array<Complex>",
                 b"Array<DComplex>", b"Array<String>"]:
        assert name in data
    # Record cells hold their arrays in the same form.
    cells = (path / "table.f0").read_bytes()
    assert b"Array<Short>" in cells and b"Array<void>" not in cells

    keywords, colkeywords, descs, columns = run_in_other_process(
        READ_BACK.format(path=str(path)))
    assert_identical(keywords, KEYWORDS)
    for name in ("time", "uvw"):
        assert_identical(colkeywords[name], DESC[name]["keywords"])
    assert descs["uvw"]["ndim"] == 1 and descs["uvw"]["shape"] == [3]
    assert descs["spec"]["ndim"] == 2 and "shape" not in descs["spec"]
    assert_identical(columns, read_back(path)[3])
    assert_identical(columns["meta"][2], {"n": 2, "arr": np.array([2, 3], dtype=np.int16),
                                          "sub": {"s": "xx"}})


def test_tables_of_the_earlier_form_open_grow_and_flush(tmp_path):
    path = tmp_path / "old"
    shutil.copytree(OLD_FORM, path)
    old_dat = (path / "table.dat").read_bytes()
    assert b"Array<void>" in old_dat  # the fixture is of the earlier form
    before = read_back(path)
    assert_identical(before[0], OLD_KEYWORDS)

    # A flush with nothing changed leaves table.dat as it is.
    t = tessaryl.tables.table(str(path), readonly=False)
    t.flush()
    assert (path / "table.dat").read_bytes() == old_dat

    t.addrows(2)
    fill(t, 3, 2)
    t.putkeyword("more", {"deeper": {"x": np.array([1.0, 2.0])}})
    t.putcell("meta", 0, {"new": np.array([True])})
    t.flush()
    # Keywords held as set compare equal to the stored ones: a later flush of
    # a cell edit alone leaves table.dat in place.
    inode = (path / "table.dat").stat().st_ino
    t.putcell("id", 1, 1)
    t.flush()
    assert (path / "table.dat").stat().st_ino == inode
    t.close()
    assert b"Array<void>" not in (path / "table.dat").read_bytes()

    after = run_in_other_process(READ_BACK.format(path=str(path)))
    assert_identical(after, read_back(path))
    keywords, colkeywords, _, columns = after
    assert_identical(keywords, {**OLD_KEYWORDS, "more": {"deeper": {"x": np.array([1.0, 2.0])}}})
    assert_identical(colkeywords, before[1])
    for name, cells in before[3].items():
        kept = cells[1:] if name == "meta" else cells
        assert_identical(columns[name][3 - len(kept):3], kept)
    assert_identical(columns["meta"][0], {"new": np.array([True])})
    assert columns["id"][3:] == [3, 4]
    assert_identical(columns["spec"][4], np.full((2, 5), 4, dtype=np.float32))
    assert_identical(columns["meta"][4], {"n": 4, "arr": np.array([4, 5], dtype=np.int16),
                                          "sub": {"s": "xxxx"}})
