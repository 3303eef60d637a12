"""The StandardStMan and TiledColumnStMan file forms and the table.info that
the module writes, compared with the same structures in the files of other
writers in the corpus, read back in a fresh process; tables the module wrote
in its earlier forms still open, grow and flush."""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import pytest

from tessaryl import images, tables
from corpus import CORPUS, copy_corpus, needs_corpus

OLD_FORM = pathlib.Path(__file__).resolve().parent / "data" / "old_form.tab"  # + NAMES, NOTES

WORDS = ["bucket_size", "nr_buckets", "cache_size", "nr_free", "first_free", "nr_idx",
         "first_idx", "idx_offset", "last_string", "index_length", "nr_indices"]


def ssm_file(path):
    """(header words, file bytes) of a little-endian StandardStMan file."""
    b = pathlib.Path(path).read_bytes()
    n = struct.unpack("<I", b[8:12])[0]
    assert b[12:12 + n] == b"StandardStMan"
    version = struct.unpack("<I", b[12 + n:16 + n])[0]
    assert version == 3 and b[16 + n] == 0  # little-endian
    at = 17 + n
    return dict(zip(WORDS, struct.unpack("<11i", b[at:at + 44]))), b


def index_buckets(path):
    """(the 8 head bytes of every index bucket in chain order, the index
    stream) of a StandardStMan file."""
    h, b = ssm_file(path)
    bs, start = h["bucket_size"], h["idx_offset"] if h["idx_offset"] > 0 else 8
    heads, stream, bucket = [], b"", h["first_idx"]
    for _ in range(h["nr_idx"]):
        at = 512 + bucket * bs
        heads.append(b[at:at + 8])
        stream += b[at + start:at + bs][:h["index_length"] - len(stream)]
        bucket = struct.unpack(">i", b[at + 4:at + 8])[0]
    return heads, stream


def rows_per_bucket(path):
    """Rows per data bucket of the first index of a StandardStMan file."""
    _, stream = index_buckets(path)
    name_len = struct.unpack("<I", stream[8:12])[0]
    at = 12 + name_len + 4  # magic, length, name, version
    return struct.unpack("<I", stream[at + 4:at + 8])[0]  # after nr_used


def linked_heads(heads):
    """The heads every writer of the format gives a chain of these buckets:
    the next bucket's number (big-endian) in both words, -1 in the last."""
    nexts = [struct.unpack(">i", h[4:])[0] for h in heads]
    return [struct.pack(">ii", n, n) for n in nexts]


def fresh(code, *args):
    """What `code` prints as JSON, run in a new interpreter (tables imported)."""
    out = subprocess.run([sys.executable, "-c", "import json, sys\nfrom tessaryl import tables\n" + code,
                          *[str(a) for a in args]],
                         check=True, capture_output=True, text=True, timeout=120)
    return json.loads(out.stdout)


# Every cell as JSON; None for a cell that holds no array (never written).
READ_ALL = ("t = tables.table(sys.argv[1], readonly=True)\n"
            "def cell(c, r):\n"
            "    try:\n"
            "        v = t.getcell(c, r)\n"
            "    except RuntimeError as e:\n"
            "        if 'holds no array' not in str(e):\n"
            "            raise\n"
            "        return None\n"
            "    return v.tolist() if hasattr(v, 'tolist') else v\n"
            "print(json.dumps({c: [cell(c, r) for r in range(t.nrows())] for c in t.colnames()}))")


# --- StandardStMan index chain ----------------------------------------------

@needs_corpus
def test_index_chain_heads_are_those_of_the_corpus(tmp_path):
    """An index spread over several buckets names the next bucket in both head
    words, big-endian, and -1 in both in the last: the corpus file of 9 index
    buckets and the module's files, written whole and grown, alike."""
    real = CORPUS / "mwa_cotter_autos.ms" / "QUALITY_BASELINE_STATISTIC" / "table.f0"
    if not real.exists():
        pytest.skip("corpus table absent")
    heads, _ = index_buckets(real)
    assert len(heads) == 9 and ssm_file(real)[0]["idx_offset"] == 0
    assert heads == linked_heads(heads)
    assert heads[-1] == b"\xff" * 8

    path = tmp_path / "t"
    t = tables.table(str(path), {"I": {"valueType": "int"}}, nrow=2000)
    t.putcol("I", list(range(2000)))
    t.flush()
    t.close()
    written, _ = index_buckets(path / "table.f0")
    assert len(written) >= 2 and ssm_file(path / "table.f0")[0]["idx_offset"] == 0
    assert written == linked_heads(written)
    assert written[-1] == heads[-1]

    t = tables.table(str(path))
    t.addrows(8000)
    t.flush()
    t.close()
    grown, _ = index_buckets(path / "table.f0")
    assert len(grown) > len(written)
    assert grown == linked_heads(grown)
    assert fresh(READ_ALL, path)["I"] == list(range(2000)) + [0] * 8000


# --- StandardStMan bucket size and cache size -------------------------------

SAME_DESC = ["lwasv_adp.ms/STATE", "lwasv_adp.ms/DATA_DESCRIPTION", "lwasv_adp.ms/FIELD",
             "vla_tdem0003.ms/SPECTRAL_WINDOW", "mwa_cotter_autos.ms/QUALITY_BASELINE_STATISTIC"]


@needs_corpus
@pytest.mark.parametrize("name", SAME_DESC)
def test_bucket_size_rows_and_cache_are_those_of_the_corpus(tmp_path, name):
    """A table of the description of a corpus table gets the bucket size,
    rows per bucket and cache size the other writer gave it."""
    src = CORPUS / name
    if not src.is_dir():
        pytest.skip("corpus table absent")
    real = tables.table(str(src), readonly=True)
    desc = {c: real.getcoldesc(c) for c in real.colnames()}
    path = tmp_path / "t"
    tables.table(str(path), desc, nrow=3).close()
    got, _ = ssm_file(path / "table.f0")
    want, _ = ssm_file(src / "table.f0")
    assert (got["bucket_size"], got["cache_size"]) == (want["bucket_size"], want["cache_size"])
    assert got["cache_size"] == 2
    assert rows_per_bucket(path / "table.f0") == rows_per_bucket(src / "table.f0") == 32
    assert fresh("print(json.dumps(tables.table(sys.argv[1]).nrows()))", path) == 3


@pytest.mark.parametrize("desc, bucket_size, rows", [
    ({"F": {"valueType": "boolean"}}, 128, 1024),
    ({"F": {"valueType": "boolean"}, "S": {"valueType": "short"}}, 128, 56),
    ({"I": {"valueType": "int"}}, 128, 32),
    ({"D": {"valueType": "double"}, "F": {"valueType": "boolean"}}, 260, 32),
], ids=["bool", "bool_short", "int", "double_bool"])
def test_small_rows_get_buckets_of_128_bytes(tmp_path, desc, bucket_size, rows):
    """Buckets are never below 128 bytes (cache size 2), so a one-row table
    keeps its index in one bucket; rows that take less fill the bucket."""
    path = tmp_path / "t"
    t = tables.table(str(path), desc, nrow=1100)
    first = next(iter(desc))
    values = [bool(r % 3) for r in range(1100)] if desc[first]["valueType"] == "boolean" \
        else [r % 100 for r in range(1100)]
    t.putcol(first, values)
    t.flush()
    t.close()
    h, _ = ssm_file(path / "table.f0")
    assert (h["bucket_size"], h["cache_size"]) == (bucket_size, 2)
    assert rows_per_bucket(path / "table.f0") == rows
    assert fresh(READ_ALL, path)[first] == values

    one = tmp_path / "one"
    tables.table(str(one), desc, nrow=0).close()
    assert ssm_file(one / "table.f0")[0]["nr_idx"] == 1


# --- String arrays of a fixed shape ---------------------------------------------

def string_cell_content(path):
    """The content that the String array cell of row 0 (the only column, so
    at offset 0 of data bucket 0) refers to."""
    h, b = ssm_file(path)
    bucket, offset, length = struct.unpack("<3i", b[512:524])
    at = 512 + bucket * h["bucket_size"] + 16 + offset
    return b[at:at + length]


@needs_corpus
def test_fixed_shape_string_cells_hold_the_elements_alone(tmp_path):
    """A String array column of a fixed shape stores each cell's elements
    (big-endian length, text) as a real cell stores them after its shape;
    a column without a fixed shape keeps the shape, as the real cell does."""
    src = CORPUS / "lwasv_adp.ms" / "FEED" / "table.f0"
    if not src.exists():
        pytest.skip("corpus table absent")
    real_cell = bytes.fromhex("00000001 00000002 00000001") + bytes.fromhex("00000001") + b"X" \
        + bytes.fromhex("00000001") + b"Y"  # POLARIZATION_TYPE ["X", "Y"], shape [2]
    assert real_cell in src.read_bytes()
    elements = real_cell[12:]

    for option in (4, 0):
        path = tmp_path / ("fixed" if option else "free")
        cd = {"valueType": "string", "ndim": 1, "option": option}
        if option:
            cd["shape"] = [2]
        t = tables.table(str(path), {"P": cd}, nrow=1)
        t.putcell("P", 0, ["X", "Y"])
        t.flush()
        t.close()
        assert string_cell_content(path / "table.f0") == (elements if option else real_cell)
        assert fresh(READ_ALL, path)["P"] == [["X", "Y"]]


# --- table.info ------------------------------------------------------------------

@needs_corpus
def test_table_info_is_that_of_the_corpus(tmp_path):
    """Every table the module makes has a table.info: a plain table and every
    subtable of a MeasurementSet the bytes of a corpus subtable's, the main
    table of a MeasurementSet those of the corpus MeasurementSets'."""
    plain = (CORPUS / "lwasv_adp.ms" / "ANTENNA" / "table.info").read_bytes()
    ms_info = (CORPUS / "lwasv_adp.ms" / "table.info").read_bytes()
    assert plain == b"Type = \nSubType = \n\n"
    assert ms_info == (CORPUS / "mwa_birli.ms" / "table.info").read_bytes()

    made = {
        "table": lambda p: tables.table(p, {"A": {"valueType": "int"}}, nrow=2),
        "taql": lambda p: tables.taql("CREATE TABLE %s [a int] LIMIT 2" % p),
        "subtable": lambda p: tables.default_ms_subtable("ANTENNA", p),
    }
    for kind, make in made.items():
        path = tmp_path / kind
        make(str(path)).close()
        assert (path / "table.info").read_bytes() == plain, kind

    ms = tmp_path / "x.ms"
    tables.default_ms(str(ms)).close()
    assert (ms / "table.info").read_bytes() == ms_info
    subtables = [p for p in ms.iterdir() if p.is_dir()]
    assert len(subtables) == 12
    for sub in subtables:
        assert (sub / "table.info").read_bytes() == (
            CORPUS / "lwasv_adp.ms" / sub.name / "table.info").read_bytes(), sub.name
    assert fresh("print(json.dumps(tables.table(sys.argv[1]).getkeyword('MS_VERSION')))", ms) == 2.0


@needs_corpus
def test_table_info_of_another_writer_is_kept(tmp_path):
    """A table's own table.info survives a rewrite of the table."""
    path = copy_corpus(tmp_path, "sma_bandpass.cal")
    before = (pathlib.Path(path) / "table.info").read_bytes()
    assert before.startswith(b"Type = Calibration\n")
    t = tables.table(path, readonly=False)
    t.addcols({"EXTRA": {"valueType": "int"}})
    t.flush()
    t.close()
    assert (pathlib.Path(path) / "table.info").read_bytes() == before


@pytest.mark.parametrize("source", ["module", "corpus"])
def test_an_image_is_not_saved_over_another_table(tmp_path, source):
    """Every table has a table.info; only one that names the type Image is
    replaced by an image."""
    if source == "module":
        path = str(tmp_path / "t")
        tables.table(path, {"A": {"valueType": "int"}}, nrow=1).close()
    else:
        if not os.path.isdir(CORPUS):
            pytest.skip("corpus absent")
        path = copy_corpus(tmp_path, "lwasv_adp.ms/ANTENNA")
    before = sorted(os.listdir(path))
    with pytest.raises(RuntimeError, match="not an image table"):
        images.image(path, shape=[1, 1, 4, 4], overwrite=True)
    assert sorted(os.listdir(path)) == before


# --- tables of the earlier forms -------------------------------------------------

# Written by the module before it wrote the forms above: buckets of 64 bytes
# for a Bool column with a chained index, cache size 0, -1 in the first head
# word of an index bucket, String cells of a fixed shape with their shape, no
# table.info. Rows 0..39.
OLD_GROW = pathlib.Path(__file__).resolve().parent / "data" / "old_grow.tab"  # ID, FLAG

OLD_VALUES = {
    "ID": list(range(40)),
    "NAMES": [["n%d" % r, "name number %d" % r] for r in range(40)],
    "NOTES": [["note %d" % r] * (1 + r % 3) for r in range(40)],
    "FLAG": [r % 3 == 0 for r in range(40)],
}


def old_copy(tmp_path, src):
    path = tmp_path / src.name
    shutil.copytree(src, path)
    h, _ = ssm_file(path / "table.f1")  # the Bool column's manager
    assert (h["bucket_size"], h["cache_size"], h["nr_idx"]) == (64, 0, 3)
    heads, _ = index_buckets(path / "table.f1")
    assert heads[0][:4] == b"\xff" * 4 and heads != linked_heads(heads)
    assert not (path / "table.info").exists()
    return path


def test_a_table_of_the_earlier_forms_grows_in_place(tmp_path):
    """Growth keeps the file's bucket size and cache size and writes its
    index, now longer, chained as every writer chains it."""
    path = old_copy(tmp_path, OLD_GROW)
    want = {c: list(OLD_VALUES[c]) for c in ("ID", "FLAG")}
    assert fresh(READ_ALL, path) == want
    t = tables.table(str(path))
    t.addrows(300)
    t.putcell("FLAG", 339, True)
    t.flush()
    t.close()
    h, _ = ssm_file(path / "table.f1")
    assert (h["bucket_size"], h["cache_size"]) == (64, 0)
    heads, _ = index_buckets(path / "table.f1")
    assert len(heads) > 3 and heads == linked_heads(heads)
    want["ID"] += [0] * 300
    want["FLAG"] += [False] * 299 + [True]
    assert fresh(READ_ALL, path) == want


def test_a_table_of_the_earlier_forms_reads_and_its_refused_manager_is_written_anew(tmp_path):
    """String cells of a fixed shape in the earlier form read; rows added
    write their manager, which cannot grow in place, anew alone in the forms
    of every writer, which read back, while the other manager grows in its
    own form."""
    path = old_copy(tmp_path, OLD_FORM)
    want = {c: list(v) for c, v in OLD_VALUES.items()}
    assert fresh(READ_ALL, path) == want
    t = tables.table(str(path))
    t.addrows(10)
    t.putcell("NAMES", 1, ["a", "b"])
    t.flush()
    t.close()
    want["ID"] = want["ID"] + [0] * 10
    want["NAMES"] = want["NAMES"][:1] + [["a", "b"]] + want["NAMES"][2:] + [["", ""]] * 10
    want["NOTES"] = want["NOTES"] + [None] * 10
    want["FLAG"] = want["FLAG"] + [False] * 10
    assert fresh(READ_ALL, path) == want
    h, _ = ssm_file(path / "table.f0")
    assert h["cache_size"] == 2 and h["bucket_size"] >= 128
    h, _ = ssm_file(path / "table.f1")
    assert (h["bucket_size"], h["cache_size"]) == (64, 0)
