#!/usr/bin/env python3
"""Builds the built-in Earth-orientation table src/core/measures/eop_table.zst.

Input: the IERS EOP C04 series shipped with astropy (daily pole coordinates
xp, yp and UT1-UTC at 0h UTC from 1962). Output: one zstd frame holding the
little-endian layout of src/core/measures/eop_format.hpp, one row per day from
MJD 41684 to 61547.

Days after the last observed day are predicted: a least-squares fit to the
last FIT_YEARS years of the series of
  xp, yp:     offset + linear trend + annual + semi-annual + Chandler terms
  UT1-TAI:    offset + linear trend + annual + semi-annual terms
(UT1-TAI rather than UT1-UTC so that the leap-second steps do not enter the
fit; TAI-UTC as known at build time is added back). Predicted rows carry the
predicted flag.

  make_eop_table.py [--input FILE] [--output FILE] [--backtest]

--backtest prints the prediction errors of the same fit made at earlier dates
and compared with the later observed series, instead of writing the table.
Needs NumPy, pyerfa and the zstd command-line tool.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import warnings

import erfa
import numpy as np

FIRST_MJD = 41684
LAST_MJD = 61547
FIT_YEARS = 5.0
MAGIC = b"TSYLEOP1"
VERSION = 1
FLAG_PREDICTED = 1
# Fixed-point units of the stored values: the C04 series' own resolution.
XY_UNIT = 1e-6  # arcsec
DUT1_UNIT = 1e-7  # s

DEFAULT_INPUT = "/usr/lib/python3/dist-packages/astropy/utils/iers/data/eopc04_IAU2000.62-now"
DEFAULT_OUTPUT = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "src", "core", "measures", "eop_table.zst"
)

YEAR = 365.25
CHANDLER = 433.0


def read_c04(path):
    """(mjd, xp, yp, ut1_utc) arrays of the data lines of a C04 file."""
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 7 or not all(x.isdigit() for x in fields[:4]):
                continue
            rows.append((int(fields[3]), float(fields[4]), float(fields[5]), float(fields[6])))
    a = np.array(rows)
    mjd = a[:, 0].astype(np.int64)
    if np.any(np.diff(mjd) != 1):
        sys.exit("input is not a gap-free daily series")
    return mjd, a[:, 1], a[:, 2], a[:, 3]


def tai_minus_utc(mjd):
    """TAI-UTC in seconds at 0h UTC of each MJD (ERFA's leap-second table)."""
    iy, im, iday, _ = erfa.jd2cal(2400000.5, mjd.astype(float))
    with warnings.catch_warnings():
        # Years past the leap-second table are "dubious": TAI-UTC as known now.
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        return erfa.dat(iy, im, iday, 0.0)


def basis(t, chandler):
    cols = [np.ones_like(t), t]
    periods = [YEAR, YEAR / 2] + ([CHANDLER] if chandler else [])
    for p in periods:
        w = 2 * np.pi * t / p
        cols += [np.sin(w), np.cos(w)]
    return np.stack(cols, axis=1)


def fit_predict(t_fit, y_fit, t_out, chandler):
    coef, *_ = np.linalg.lstsq(basis(t_fit, chandler), y_fit, rcond=None)
    return basis(t_out, chandler) @ coef


def predict(mjd, xp, yp, ut1_tai, last, out_mjd):
    """Predictions at out_mjd from the observed days in (last - FIT_YEARS, last]."""
    sel = (mjd > last - FIT_YEARS * YEAR) & (mjd <= last)
    t_fit = (mjd[sel] - last).astype(float)
    t_out = (out_mjd - last).astype(float)
    return (
        fit_predict(t_fit, xp[sel], t_out, True),
        fit_predict(t_fit, yp[sel], t_out, True),
        fit_predict(t_fit, ut1_tai[sel], t_out, False),
    )


def backtest(mjd, xp, yp, ut1_tai):
    """Prints the error of predictions made at several past dates."""
    horizons = [(0, 365), (365, 730), (730, 1095), (1095, 1461), (1461, 1866)]
    errors = {h: ([], [], []) for h in horizons}
    for last in range(int(mjd[-1]) - 5 * 365 - 1866, int(mjd[-1]) - 1866 + 1, 91):
        out = np.arange(last + 1, last + 1867)
        px, py, pu = predict(mjd, xp, yp, ut1_tai, last, out)
        idx = out - mjd[0]
        for lo, hi in horizons:
            s = slice(lo, hi)
            errors[(lo, hi)][0].append(px[s] - xp[idx][s])
            errors[(lo, hi)][1].append(py[s] - yp[idx][s])
            errors[(lo, hi)][2].append(pu[s] - ut1_tai[idx][s])
    print("days ahead     xp rms/max (\")     yp rms/max (\")     UT1 rms/max (s)")
    for (lo, hi), (ex, ey, eu) in errors.items():
        ex, ey, eu = np.concatenate(ex), np.concatenate(ey), np.concatenate(eu)
        rms = lambda e: np.sqrt(np.mean(e * e))  # noqa: E731
        print(
            f"{lo:5d}-{hi:5d}  {rms(ex):8.4f} {np.max(abs(ex)):8.4f}  "
            f"{rms(ey):8.4f} {np.max(abs(ey)):8.4f}  {rms(eu):8.4f} {np.max(abs(eu)):8.4f}"
        )


def encode(mjd, xp, yp, dut1, predicted):
    out = bytearray(MAGIC)
    out += struct.pack("<II", VERSION, len(mjd))
    for m, x, y, u, p in zip(mjd, xp, yp, dut1, predicted):
        out += struct.pack(
            "<iiiiI",
            int(m),
            int(round(x / XY_UNIT)),
            int(round(y / XY_UNIT)),
            int(round(u / DUT1_UNIT)),
            FLAG_PREDICTED if p else 0,
        )
    return bytes(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--input", default=DEFAULT_INPUT)
    ap.add_argument("--output", default=DEFAULT_OUTPUT)
    ap.add_argument("--backtest", action="store_true")
    args = ap.parse_args()

    mjd, xp, yp, dut1 = read_c04(args.input)
    ut1_tai = dut1 - tai_minus_utc(mjd)
    if args.backtest:
        backtest(mjd, xp, yp, ut1_tai)
        return

    keep = (mjd >= FIRST_MJD) & (mjd <= LAST_MJD)
    mjd, xp, yp, dut1_obs = mjd[keep], xp[keep], yp[keep], dut1[keep]
    last = int(mjd[-1])
    future = np.arange(last + 1, LAST_MJD + 1)
    px, py, pu = predict(mjd, xp, yp, ut1_tai[keep], last, future)
    all_mjd = np.concatenate([mjd, future])
    raw = encode(
        all_mjd,
        np.concatenate([xp, px]),
        np.concatenate([yp, py]),
        np.concatenate([dut1_obs, pu + tai_minus_utc(future)]),
        np.concatenate([np.zeros(len(mjd), bool), np.ones(len(future), bool)]),
    )
    # From a file rather than a pipe, so that the frame records its content size.
    with tempfile.NamedTemporaryFile() as tmp:
        tmp.write(raw)
        tmp.flush()
        packed = subprocess.run(
            ["zstd", "-19", "-q", "-c", tmp.name], stdout=subprocess.PIPE, check=True
        ).stdout
    with open(args.output, "wb") as f:
        f.write(packed)
    print(
        f"{args.output}: MJD {all_mjd[0]}..{all_mjd[-1]}, {len(all_mjd)} rows "
        f"({len(future)} predicted from MJD {future[0] if len(future) else '-'}), "
        f"{len(raw)} bytes, {len(packed)} compressed"
    )


if __name__ == "__main__":
    main()
