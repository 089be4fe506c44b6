#!/usr/bin/python3
"""Runs the density-file reader of the user guide on a density grid file
that an example wrote, and checks what it gives against what the analysis
must have made:

  guide_pgrid_check.py READER PGRID F000[,F000-] SITE[;SITE]

READER is docs/examples/read_pgrid.py. Its read_pgrid() must fill every
voxel of the cell (the grid as the file's header gives it, read here on its
own), each density must integrate over the cell to its F000 (F000+ and
F000-; F000^2 in MEM(I)), the Fourier transform of the whole cell must give
the structure factors (MEM(I): intensities) that the run wrote into its
feedback file (PGRID with .fba in place of .pgrid), which holds only where
every voxel took its value by the right operator, and the largest magnitude
of each density must lie within one voxel (or r voxels) of the fractional
site given for it (x,y,z[,r]). Run as a script, the reader must print the
same integrals.

Exit status 0 when all holds; the reasons are printed otherwise."""

import importlib.util
import math
import struct
import subprocess
import sys

import numpy as np


def load(path):
    found = importlib.util.spec_from_file_location("read_pgrid", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def header_grid(path):
    """n1, n2, n3 and the number of values per voxel, from the header."""
    data = open(path, "rb").read()
    extra = struct.unpack_from("<i", data, 12)[0]
    values = struct.unpack_from("<i", data, 104 + extra)[0]
    return struct.unpack_from("<3i", data, 112 + extra), values


def volume(cell):
    a, b, c, al, be, ga = cell
    ca, cb, cg = (math.cos(math.radians(x)) for x in (al, be, ga))
    return a * b * c * math.sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg)


def near_peak(rho, site):
    """The largest |rho| lies within r voxels (1 unless the site gives r)
    of the site along each axis (its symmetry copies carry the same
    value)."""
    n = np.array(rho.shape)
    r = int(site[3]) if len(site) > 3 else 1
    centre = np.rint(np.array(site[:3]) * n).astype(int)
    steps = range(-r, r + 1)
    around = [rho[tuple((centre + (dx, dy, dz)) % n)] for dx in steps for dy in steps for dz in steps]
    return max(abs(v) for v in around) >= np.abs(rho).max() * (1 - 1e-6)


def feedback(path):
    """(h, k, l) and the calculated structure factors of a feedback file."""
    lines = open(path).read().split("\n")
    count = int(lines[1])
    rows = [l.split() for l in lines[2:2 + count]]
    hkl = np.array([[int(v) for v in r[:3]] for r in rows])
    return hkl, np.array([float(r[3]) + 1j * float(r[4]) for r in rows])


def transform_agrees(rho, cell, fba):
    """The structure factors of the whole cell, F(h) = sum over the voxels
    of rho dV exp(+2 pi i h.x), against those of the feedback file; the
    largest difference relative to F000, or None when it agrees."""
    total = sum(rho)
    n = np.array(total.shape)
    f = np.fft.ifftn(total) * volume(cell)
    hkl, listed = feedback(fba)
    mine = f[tuple((hkl % n).T)]
    scale = abs(f[0, 0, 0])
    worst = np.abs(mine - listed).max() / scale
    return None if worst < 1e-5 else worst


def main():
    reader, pgrid, f000s, sites = sys.argv[1:5]
    f000 = [float(v) for v in f000s.split(",")]
    sites = [[float(v) for v in s.split(",")] for s in sites.split(";")]
    faults = []
    title, cell, rho = load(reader).read_pgrid(pgrid)
    grid, values = header_grid(pgrid)
    if len(rho) != values or len(rho) != len(f000):
        faults.append("%d densities read, the header says %d, expected %d" % (len(rho), values, len(f000)))
    integrals = []
    for k, full in enumerate(rho[:len(f000)]):
        if full.shape != tuple(grid):
            faults.append("density %d has the shape %s, the grid is %s" % (k, full.shape, grid))
            continue
        unfilled = int(np.isnan(full).sum())
        if unfilled:
            faults.append("density %d: %d voxels of the cell were not filled" % (k, unfilled))
            continue
        integral = full.sum() * volume(cell) / full.size
        integrals.append(integral)
        if abs(integral - f000[k]) > 1e-4 * abs(f000[k]):
            faults.append("density %d integrates to %.8g, F000 is %g" % (k, integral, f000[k]))
        if k < len(sites) and not near_peak(full, sites[k]):
            peak = np.unravel_index(np.argmax(np.abs(full)), full.shape)
            faults.append("density %d: the largest value lies at %s, not near %s" % (
                k, [i / n for i, n in zip(peak, full.shape)], sites[k]))

    if not faults:
        worst = transform_agrees(rho, cell, pgrid[:-len(".pgrid")] + ".fba")
        if worst is not None:
            faults.append("the transform of the cell differs from the feedback file by %.3g F000" % worst)

    printed = subprocess.run([sys.executable, reader, pgrid], capture_output=True, text=True, timeout=300)
    if printed.returncode != 0:
        faults.append("the reader as a script failed:\n" + printed.stderr)
    else:
        lines = [l for l in printed.stdout.splitlines() if "integral" in l]
        found = [float(l.split("integral")[1].split(",")[0]) for l in lines]
        if len(found) != len(integrals) or any(abs(a - b) > 1e-5 * abs(b) for a, b in zip(found, integrals)):
            faults.append("the script prints the integrals %s, read_pgrid gives %s" % (found, integrals))
    if not title:
        faults.append("no title")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
