"""Comparing values read back from tables with the values written."""

import os
import pickle
import subprocess
import sys

import numpy as np

from tessaryl import tables


def assert_identical(a, b):
    """Equal values of the same types: arrays of the same dtype and shape, dicts with
    the same keys in the same order, lists, tuples and scalars of the same Python type."""
    assert type(a) is type(b), (a, b)
    if isinstance(a, np.ndarray):
        assert (a.dtype, a.shape) == (b.dtype, b.shape)
        assert np.array_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_identical(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_identical(x, y)
    else:
        assert a == b



def handle_as(t, how):
    """The handle `t` as a test asks for it: "memory" (its edits still
    buffered), "flushed", or closed and opened again, "readonly" or writable
    (any other word)."""
    if how == "memory":
        return t
    t.flush()
    if how == "flushed":
        return t
    path = t.name()
    t.close()
    return tables.table(path, readonly=how == "readonly")


def is_undefined(t, col, row):
    """Whether the cell holds no array (its read raises saying so)."""
    try:
        t.getcell(col, row)
    except RuntimeError as e:
        if "holds no array" in str(e):
            return True
        raise
    return False


def run_in_other_process(code):
    """Runs `code` in a second interpreter that imports this one's modules; the value
    it assigns to `result` comes back unpickled."""
    code = f"import pickle, sys, tessaryl\n{code}\nsys.stdout.buffer.write(pickle.dumps(result))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return pickle.loads(out.stdout)
