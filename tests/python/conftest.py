"""Fixtures shared by the test modules."""

import pytest

from tessaryl import tables
from corpus import copy_corpus


@pytest.fixture(params=["readonly", "writable"])
def lwa(request, tmp_path):
    """The 10-row LWA-SV MeasurementSet, read-only and through a writable backing."""
    return tables.table(copy_corpus(tmp_path, "lwasv_adp.ms"), readonly=request.param == "readonly")
