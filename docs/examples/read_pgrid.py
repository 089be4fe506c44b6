#!/usr/bin/python3
"""Reads a density grid file (.pgrid) and fills the whole cell.

    python3 read_pgrid.py x.pgrid

prints the title, grid and cell, and for each density its integral over the
cell and its largest value with the fractional coordinates where it lies."""

import sys

import numpy as np


def read_pgrid(path):
    """Returns (title, cell, rho): cell = (a, b, c, alpha, beta, gamma) and
    rho a list of one or two arrays rho[x, y, z] over the cell (x along a),
    the positive density and, for two-density files, the negative one."""
    data = open(path, "rb").read()
    words = np.frombuffer(data, "<i4", 4)
    pos = 16 + words[3]                       # header word 4: bytes to skip
    title = data[pos:pos + 80].split(b"\0")[0].decode("utf-8", "replace")
    pos += 80
    _, symmetry, values, _, n1, n2, n3, nasym = np.frombuffer(data, "<i4", 8, pos)
    pos += 32
    cell = np.frombuffer(data, "<f4", 6, pos).astype(float)
    pos += 24
    ops = [(np.eye(3, dtype=np.int64), np.zeros(3, dtype=np.int64))]
    if symmetry == 1:
        nsym, _, ncent = np.frombuffer(data, "<i4", 3, pos)
        pos += 12
        table = np.frombuffer(data, "<i4", 12 * nsym, pos).reshape(nsym, 12).astype(np.int64)
        pos += 48 * nsym + 12 * ncent        # the centring vectors are 0 0 0
        # Rotation stored column by column, then the translation in grid steps.
        ops = [(row[:9].reshape(3, 3).T, row[9:]) for row in table]
    fields = symmetry + values
    records = np.frombuffer(data, "<i4", fields * nasym, pos).reshape(nasym, fields)
    n = np.array([n1, n2, n3])
    if symmetry == 1:
        index = records[:, 0].astype(np.int64)   # x + (n1 + 1) (y + (n2 + 1) z)
        xyz = np.stack([index % (n1 + 1), index // (n1 + 1) % (n2 + 1), index // ((n1 + 1) * (n2 + 1))])
    else:                                         # P 1: every voxel, x fastest
        xyz = np.stack(np.unravel_index(np.arange(nasym), (n3, n2, n1))[::-1])
    rho = []
    for k in range(values):
        density = records[:, symmetry + k].copy().view("<f4").astype(float)
        full = np.full((n1, n2, n3), np.nan)
        for rotation, translation in ops:
            x, y, z = (rotation @ xyz + translation[:, None]) % n[:, None]
            full[x, y, z] = density
        rho.append(full)
    return title, cell, rho


def cell_volume(a, b, c, alpha, beta, gamma):
    ca, cb, cg = np.cos(np.radians([alpha, beta, gamma]))
    return a * b * c * np.sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg)


if __name__ == "__main__":
    title, cell, rho = read_pgrid(sys.argv[1])
    print("title:", title)
    print("grid:", " ".join(str(n) for n in rho[0].shape))
    print("cell:", " ".join("%g" % v for v in cell))
    for name, full in zip(("positive", "negative"), rho):
        peak = np.unravel_index(np.argmax(np.abs(full)), full.shape)
        print("%s density: integral %.6g, largest %.6g at %s" % (
            name, full.sum() * cell_volume(*cell) / full.size, full[peak],
            " ".join("%.4f" % (i / n) for i, n in zip(peak, full.shape))))
