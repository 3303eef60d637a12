"""A first look at tessaryl: create a table, write keywords, read it back."""

import os
import tempfile

import tessaryl
from tessaryl import tables

print("tessaryl", tessaryl.__version__)
print("DOUBLE is stored as", tessaryl.numpy_dtype("double"))

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.tab")
    desc = {
        "TIME": {"valueType": "double", "dataManagerType": "IncrementalStMan"},
        "FLAG": {"valueType": "bool", "dataManagerType": "StandardStMan"},
    }
    with tables.table(path, desc, nrow=10) as t:
        t.putkeyword("TELESCOPE", "demo array")
        t.putcolkeyword("TIME", "UNIT", "s")

    t = tables.table(path, readonly=True)
    print(t.name())
    print(len(t), "rows, columns", t.colnames())
    print("keywords:", t.getkeywords())
    print("TIME keywords:", t.getcolkeywords("TIME"))
    print("TIME description:", t.getcoldesc("TIME"))
    print("data managers:", t.getdminfo())
