#!/usr/bin/python3
"""Merges the measurements of each reflection of an HKLF 4 file (.hkl):
symmetry equivalents and Friedel mates, as MEM(I) fits them.

    python3 merge_hkl.py x.hkl "C 1 2/c 1" merged.hkl

The group is the crystal's space group (a symbol gemmi knows). Each
reflection, under the indices of its first measurement and in the order of
the file, gets the mean of its measurements weighted by 1/sigma^2, and as
sigma the larger of 1/sqrt(sum 1/sigma^2) and the standard error of the
mean from the measurements' spread. Measurements with sigma <= 0 are left
out. Needs gemmi (pip install gemmi)."""

import math
import sys

import gemmi


def read_hklf4(path):
    """The (h, k, l, I, sigma) of the lines up to the 0 0 0 line."""
    rows = []
    for line in open(path):
        if len(line.rstrip("\n")) < 28:
            continue
        try:
            h, k, l = (int(line[i:i + 4]) for i in (0, 4, 8))
            i, s = float(line[12:20]), float(line[20:28])
        except ValueError:
            continue
        if (h, k, l) == (0, 0, 0):
            break
        rows.append((h, k, l, i, s))
    return rows


def field(value):
    """value in 8 columns (F8.2, fewer decimals for large values, more for
    small ones that F8.2 would write as 0)."""
    for decimals in (2, 1, 0):
        text = "%8.*f" % (decimals, value)
        if len(text) <= 8:
            return text if float(text) != 0 or value == 0 else "%8.5f" % value
    sys.exit("%g does not fit 8 columns: scale the intensities down" % value)


def merge(rows, group):
    ops = group.operations()
    asu = gemmi.ReciprocalAsu(group)
    # unique index -> [first indices, sum w, sum w I, sum w I^2, count]
    sums = {}
    for h, k, l, i, s in rows:
        if s <= 0:
            continue
        key = tuple(asu.to_asu([h, k, l], ops)[0])
        w = 1.0 / (s * s)
        t = sums.setdefault(key, [(h, k, l), 0.0, 0.0, 0.0, 0])
        t[1] += w
        t[2] += w * i
        t[3] += w * i * i
        t[4] += 1
    merged = []
    for first, w, wi, wii, n in sums.values():
        mean = wi / w
        sigma = 1.0 / math.sqrt(w)
        if n > 1:
            spread = max(wii - w * mean * mean, 0.0) / ((n - 1) * w)
            sigma = max(sigma, math.sqrt(spread))
        merged.append((first, mean, sigma, n))
    return merged


if __name__ == "__main__":
    rows = read_hklf4(sys.argv[1])
    merged = merge(rows, gemmi.SpaceGroup(sys.argv[2]))
    with open(sys.argv[3], "w") as out:
        for (h, k, l), mean, sigma, _ in merged:
            out.write("%4d%4d%4d%s%s\n" % (h, k, l, field(mean), field(sigma)))
        out.write("%4d%4d%4d%8.2f%8.2f\n" % (0, 0, 0, 0, 0))
    print("%d measurements, %d reflections" % (len(rows), len(merged)))
