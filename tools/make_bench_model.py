#!/usr/bin/python3
"""Writes the P 1 model of the whole-analysis benchmark: 16 light atoms (C, N,
O) at seeded random places in a 12 A cubic cell, every unique reflection to
0.8 A on a 128^3 grid, Fo = Fc + N(0, sigma) with sigma = max(1 % of |Fc|,
0.1), and a condition file for ZSPA from a flat start (lambda 0.001,
coefficient 0.05).

usage: make_bench_model.py OUTDIR [GRID]   (GRID 128 unless given)"""

import os
import random
import sys

from cctbx import miller

from memfile import f000, structure, write_rows


def main():
    out_dir = sys.argv[1]
    grid = int(sys.argv[2]) if len(sys.argv) > 2 else 128
    rng = random.Random(20)
    atoms = []
    for i in range(16):
        element = ("C", "N", "O")[i % 3]
        site = tuple(rng.random() for _ in range(3))
        atoms.append(("%s%d" % (element, i + 1), element, site, rng.uniform(1.5, 3.0)))
    xs = structure((12.0, 12.0, 12.0, 90.0, 90.0, 90.0), "P 1", atoms)
    ms = miller.build_set(crystal_symmetry=xs.crystal_symmetry(), anomalous_flag=False, d_min=0.8)
    ms = ms.sort(by_value="resolution", reverse=False)
    fc = ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="fft").f_calc()
    rows = []
    for hkl, f in zip(fc.indices(), fc.data()):
        if hkl == (0, 0, 0):
            continue
        sigma = max(0.01 * abs(f), 0.1)
        a = f.real + rng.gauss(0.0, sigma / 2 ** 0.5)
        b = f.imag + rng.gauss(0.0, sigma / 2 ** 0.5)
        rows.append((hkl, a, b, sigma))
    os.makedirs(out_dir, exist_ok=True)
    stem = os.path.join(out_dir, "p1_%d" % grid)
    write_rows(stem + ".mem", "P 1 benchmark model: 16 light atoms, 12 A cell, 0.8 A", xs,
               "see tools/make_bench_model.py", "%.4f 0" % f000(xs), rows, grid=(grid, grid, grid))
    with open(stem + ".orva", "w", newline="\n") as out:
        out.write("perform MEM(F)\ndata %s\nalgorithm 0\nlambda 0.001\nlambda_coef 0.05\n"
                  "weight_cn 1 0 0 0 0 0 0 0\nmax_cycles 100000\n" % os.path.basename(stem + ".mem"))
    print("wrote %s.mem (%d reflections) and %s.orva" % (stem, len(rows), stem))


if __name__ == "__main__":
    main()
