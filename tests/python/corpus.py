"""Real tables written by other software, kept beside the repository in
../shared/corpus. Tests that use them skip when the folder is absent."""

import os
import pathlib
import shutil

import pytest


def _corpus_dir():
    """shared/corpus in the nearest directory above this file that holds one
    (the project's parent, or further up from a git worktree)."""
    here = pathlib.Path(__file__).resolve()
    for p in here.parents:
        if (p / "shared" / "corpus").is_dir():
            return p / "shared" / "corpus"
    return here.parents[3] / "shared" / "corpus"


CORPUS = _corpus_dir()
needs_corpus = pytest.mark.skipif(not os.path.isdir(CORPUS), reason="corpus absent")
# Real image tables, kept apart from the tables above.
IMAGE_CORPUS = CORPUS.parent / "image-corpus"


def corpus_tables():
    """(item, path inside the item) of every table directory in the corpus."""
    if not os.path.isdir(CORPUS):
        return []
    found = []
    for item in sorted(os.listdir(CORPUS)):
        top = os.path.join(CORPUS, item)
        if not os.path.isdir(top):
            continue
        for dirpath, _, files in os.walk(top):
            if "table.dat" in files:
                found.append((item, os.path.relpath(dirpath, top)))
    return found


def copy_corpus(tmp_path, name):
    """A copy in tmp_path of the corpus table `name` (an item, or a table
    inside one such as "x.ms/ANTENNA"), named after its last component, as a
    str; skips the test when the corpus does not hold it."""
    src = CORPUS / name
    if not src.is_dir():
        pytest.skip(f"corpus table {name} is absent")
    dst = pathlib.Path(tmp_path) / pathlib.Path(name).name
    shutil.copytree(src, dst)
    return str(dst)


def copy_image_corpus(tmp_path, name):
    """A copy in tmp_path of the real image table `name`, as a str; skips the
    test when the image corpus does not hold it."""
    src = IMAGE_CORPUS / name
    if not src.is_dir():
        pytest.skip(f"image corpus table {name} is absent")
    dst = pathlib.Path(tmp_path) / name
    shutil.copytree(src, dst)
    for d, dirs, files in os.walk(dst):
        for n in dirs + files:
            os.chmod(os.path.join(d, n), 0o755 if n in dirs else 0o644)
    os.chmod(dst, 0o755)
    return str(dst)


# Columns of corpus tables whose IncrementalStMan stores arrays in a form this
# module does not decode: every read of them is refused with
# undecoded_message(name), and edits of the table keep their stored bytes.
UNDECODED_COLUMNS = {
    ("lofar_ndppp.ms", "."): ("SIGMA", "FLAG_CATEGORY"),
}


def undecoded_columns(item, sub="."):
    """The columns of corpus table `sub` of `item` whose reads are refused."""
    return UNDECODED_COLUMNS.get((item, os.path.normpath(sub)), ())


def undecoded_message(name):
    """The refusal of a read of undecoded column `name`, as a regex."""
    return f"column {name} is not a scalar IncrementalStMan column"
