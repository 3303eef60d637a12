"""Real tables written by other software, kept beside the repository in
../shared/corpus. Tests that use them skip when the folder is absent."""

import os
import pathlib
import shutil

import pytest

def _find_corpus():
    """shared/corpus in the nearest directory above this one that has it (the
    repository may be checked out one level deeper, as a worktree)."""
    for parent in pathlib.Path(__file__).resolve().parents:
        if (parent / "shared" / "corpus").is_dir():
            return parent / "shared" / "corpus"
    return pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"


CORPUS = _find_corpus()
needs_corpus = pytest.mark.skipif(not os.path.isdir(CORPUS), reason="corpus absent")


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
