#!/usr/bin/python3
"""Writes the data sets in the formats of other programs (CIF reflection
files, BayMEM) for the tests into tests/data/synthetic/, from one known
acentric structure (P 21 21 21, Zn and O), with cctbx:

  p212121_list3.fcf  F, sigma(F), A, B (the layout of SHELXL's LIST 3), the
                     cell before an old-style symmetry loop without ids
  p212121_list6.fcf  F^2, sigma(F^2), Fc, phase (LIST 6), a symmetry loop
                     with ids and cell values with uncertainties after it
  p212121.BayMEM     the same amplitudes with the calculated phases as
                     A and B, operators and centring in BayMEM's notation
  p212121.sites      every atom of the cell (label, Z, fractional x y z)

Both files hold the same noisy amplitudes: sigma(F^2) is written as
sqrt(2) F sigma(F), so that either file gives the same F and sigma(F).
Run with Debian's /usr/bin/python3 (python3-cctbx); the seed is fixed."""

import math
import os
import random
import re

from cctbx import miller

from memfile import all_sites, f000, structure

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "synthetic")

CELL = (6.0, 7.0, 8.0, 90.0, 90.0, 90.0)
ESD = ("6.0000(5)", "7.0000(6)", "8.0000(7)", "90", "90", "90")
SYMBOL = "P 21 21 21"
ATOMS = [("Zn1", "Zn", (0.12, 0.21, 0.07), 0.5),
         ("O1", "O", (0.37, 0.08, 0.31), 0.5)]
CELL_ITEMS = ("_cell_length_a", "_cell_length_b", "_cell_length_c",
              "_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma")


def reflections(xs, d_min, noise, floor, seed):
    """(hkl, F, sigma(F), A, B) of the unique reflections (Friedel pairs
    merged) to d_min; F = |Fc| (1 + N(0,1) sigma / |Fc|), sigma = noise |Fc| + floor."""
    ms = miller.build_set(crystal_symmetry=xs.crystal_symmetry(), anomalous_flag=False, d_min=d_min)
    ms = ms.sort(by_value="resolution", reverse=False)
    fc = ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc()
    rng = random.Random(seed)
    rows = []
    for hkl, f in zip(fc.indices(), fc.data()):
        amp = abs(f)
        sigma = noise * amp + floor
        rows.append((hkl, max(amp + rng.gauss(0.0, 1.0) * sigma, 0.0), sigma, f.real, f.imag))
    return rows


def operators(xs, separator):
    return [op.as_xyz(separator=separator) for op in xs.space_group().all_ops()]


def write_list3(path, xs, rows):
    with open(path, "w", newline="\n") as out:
        out.write("#\n# h,k,l, Fo, sigma(Fo), A(calc), B(calc)\n#\n")
        out.write("data_p212121\n_shelx_refln_list_code          3\n")
        out.write("_exptl_crystal_F_000       %.2f\n\n" % f000(xs))
        for item, value in zip(CELL_ITEMS, CELL):
            out.write("%-18s %.4f\n" % (item, value))
        out.write("\nloop_\n _symmetry_equiv_pos_as_xyz\n")
        for text in operators(xs, ", "):
            out.write(" '%s'\n" % text)
        out.write("\nloop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n"
                  " _refln_F_meas\n _refln_F_sigma\n _refln_A_calc\n _refln_B_calc\n")
        for (h, k, l), f, s, a, b in rows:
            out.write("%4d%4d%4d %10.4f %8.4f %10.4f %10.4f\n" % (h, k, l, f, s, a, b))


def write_list6(path, xs, rows):
    with open(path, "w", newline="\n") as out:
        out.write("#\n# h,k,l, Fo-squared, sigma(Fo-squared), Fc and phi(calc)\n#\n")
        out.write("data_p212121\n_shelx_refln_list_code          6\n")
        out.write("_exptl_crystal_F_000       %.2f\n\n" % f000(xs))
        out.write("loop_\n _space_group_symop_id\n _space_group_symop_operation_xyz\n")
        for i, text in enumerate(operators(xs, ","), start=1):
            out.write(" %d %s\n" % (i, text))
        out.write("\n")
        for item, value in zip(CELL_ITEMS, ESD):
            out.write("%-18s %s\n" % (item, value))
        out.write("\nloop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n"
                  " _refln_F_squared_meas\n _refln_F_squared_sigma\n _refln_F_calc\n _refln_phase_calc\n")
        for (h, k, l), f, s, a, b in rows:
            phase = round(math.degrees(math.atan2(b, a)), 4) % 360.0
            out.write("%4d%4d%4d %14.6f %12.6f %10.6f %9.4f\n"
                      % (h, k, l, f * f, math.sqrt(2.0) * f * s, math.hypot(a, b), phase))


def write_baymem(path, xs, rows):
    with open(path, "w", newline="\n") as out:
        out.write("title P212121_model\ndimension 3\nvoxel 30 36 40\n")
        out.write("cell %.4f %.4f %.4f %.2f %.2f %.2f\n" % CELL)
        out.write("spacegroup P212121\ncenters\n0 0 0\nendcenters\nsymmetry\n")
        for op in xs.space_group().smx():
            text = op.as_xyz(separator=" ")
            out.write("%s\n" % re.sub("[xyz]", lambda m: {"x": "x1", "y": "x2", "z": "x3"}[m.group(0)], text))
        out.write("endsymmetry\nelectrons %.2f\nfbegin\n" % f000(xs))
        for (h, k, l), f, s, a, b in rows:
            fc = math.hypot(a, b)
            out.write("%4d%4d%4d %10.4f %10.4f %8.4f\n" % (h, k, l, f * a / fc, f * b / fc, s))
        out.write("endf\n")


def main():
    xs = structure(CELL, SYMBOL, ATOMS)
    rows = reflections(xs, d_min=0.8, noise=0.02, floor=0.05, seed=11)
    write_list3(os.path.join(OUT, "p212121_list3.fcf"), xs, rows)
    write_list6(os.path.join(OUT, "p212121_list6.fcf"), xs, rows)
    write_baymem(os.path.join(OUT, "p212121.BayMEM"), xs, rows)
    with open(os.path.join(OUT, "p212121.sites"), "w", newline="\n") as out:
        for label, z, (x, y, w) in all_sites(xs):
            out.write("%s %d %.6f %.6f %.6f\n" % (label, z, x, y, w))
    print("wrote %d reflections" % len(rows))


if __name__ == "__main__":
    main()
