"""A first look at tessaryl: create a table, write columns and keywords,
read them back with NumPy."""

import os
import tempfile

import numpy as np

import tessaryl
from tessaryl import tables

print("tessaryl", tessaryl.__version__)
print("DOUBLE is stored as", tessaryl.numpy_dtype("double"))

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.tab")
    desc = {
        "TIME": {"valueType": "double", "dataManagerType": "IncrementalStMan"},
        "FLAG": {"valueType": "bool"},
        "DATA": {"valueType": "complex", "ndim": 2, "shape": [4, 8], "option": 5,
                 "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "data"},
    }
    rng = np.random.default_rng(1)
    data = (rng.normal(size=(10, 4, 8)) + 1j * rng.normal(size=(10, 4, 8))).astype(np.complex64)
    with tables.table(path, desc, nrow=10) as t:
        t.putcol("TIME", 4.8e9 + np.arange(10.0))
        t.putcol("FLAG", np.arange(10) % 3 == 0)
        t.putcol("DATA", data)
        t.putkeyword("TELESCOPE", "demo array")
        t.putcolkeyword("TIME", "UNIT", "s")

    t = tables.table(path, readonly=True)
    print(t.name())
    print(len(t), "rows, columns", t.colnames())
    print("TIME:", t.getcol("TIME")[:3], "...")
    print("FLAG:", t.getcol("FLAG"))
    print("DATA equal to what was written:", np.array_equal(t.getcol("DATA"), data))
    print("DATA[2, 1, :3]:", t.getcell("DATA", 2)[1, :3])
    print("keywords:", t.getkeywords())
    print("TIME keywords:", t.getcolkeywords("TIME"))
    print("DATA description:", t.getcoldesc("DATA"))
    print("data managers:", t.getdminfo())

# A MeasurementSet: the main table and its twelve subtables from the built-in
# schema, plus a DATA column; filled, then read back.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.ms")
    ms = tables.default_ms(path, {"DATA": {"valueType": "complex", "ndim": 2, "shape": [8, 4]}})
    ms.addrows(6)
    ms.putcol("ANTENNA1", np.array([0, 0, 0, 1, 1, 2], dtype=np.int32))
    ms.putcol("ANTENNA2", np.array([1, 2, 3, 2, 3, 3], dtype=np.int32))
    ms.putcol("DATA", np.ones((6, 8, 4), dtype=np.complex64))
    ms.flush()
    ms = tables.table(path, readonly=True)
    print("MeasurementSet", ms.getkeyword("MS_VERSION"), "with", len(ms.colnames()), "columns;",
          "subtables", [k for k in ms.getkeywords() if k != "MS_VERSION"][:4], "...")
    print("baselines:", list(zip(ms.getcol("ANTENNA1").tolist(), ms.getcol("ANTENNA2").tolist())))
    # TaQL on the table just written: each statement returns a result table.
    flagged = tables.taql("COUNT FROM $1 WHERE FLAG", [t]).getcol("count")[0]
    late = t.taql("COUNT FROM $1 WHERE TIME >= 4.8e9 + 5").getcol("count")[0]
    calc = t.taql("CALC TIME - 4.8e9, 2 * rowid + 1, FLAG FROM $1")
    print("TaQL: %d flagged rows, %d rows from TIME 4.8e9 + 5 on;" % (flagged, late),
          "CALC on row 0:", [calc.getcol(c)[0] for c in calc.colnames()])

# Quantities with units, and the position of a source above an observatory.
from tessaryl import measures, quanta

start = quanta.quantity(4.8e9, "s")
print("2010-09-11 12:00 is MJD", quanta.quantity("2010-09-11 12:00:00").get_value(),
      "| TIME[0] in days:", start.get_value("d"),
      "| 1.5 km in m:", quanta.quantity("1.5km").get_value("m"))
dm = measures.measures()
dm.do_frame(dm.position("wgs84", quanta.quantity(6.6, "deg"), quanta.quantity(52.9, "deg"),
                        quanta.quantity(10, "m")))
dm.do_frame(dm.epoch("utc", quanta.quantity("2022-03-20 21:00:00")))
source = dm.direction("j2000", quanta.quantity(83.63, "deg"), quanta.quantity(22.01, "deg"))
azel = dm.measure(source, "azel")
print("azimuth, elevation:", [repr(v) for v in dm.get_value(azel)])

# An image with sky coordinates, saved as an image table and as FITS, both
# read back.
from tessaryl import images

with tempfile.TemporaryDirectory() as tmp:
    sky = images.image(os.path.join(tmp, "sky.im"), shape=[32, 32])
    sky.putdata(np.hypot(*np.mgrid[-16:16, -16:16]).astype(np.float32))
    sky.saveas(os.path.join(tmp, "copy.im"))
    sky.tofits(os.path.join(tmp, "sky.fits"))
    print("image", images.image(os.path.join(tmp, "copy.im")).shape(),
          "pixel (16, 16) at world", sky.toworld((16.0, 16.0)))
    fits = images.image(os.path.join(tmp, "sky.fits"))
    print("FITS read back:", fits.shape(), "max pixel", float(fits.getdata().max()))
    # Other software reads the FITS file too: astropy, its pixels and header.
    from astropy.io import fits as astropy_fits
    with astropy_fits.open(os.path.join(tmp, "sky.fits")) as hdus:
        hdus.verify("exception")
        header = hdus[0].header
        print("astropy:", hdus[0].data.shape, header["CTYPE1"], header["CTYPE2"],
              "max pixel", float(hdus[0].data.max()))
