#!/usr/bin/python3
"""Writes the synthetic data sets of the L-BFGS end-to-end tests into
tests/data/synthetic/, from cctbx:

  pbca_neutron.mem, .sites   neutron structure factors of a P b c a model
                             with a negative scattering length (Mn), read
                             with "mem_file_type 1": F000+ and F000- on the
                             F000 line; .sites lists label, b (fm), x y z
  rutile_i.mem, pbca_i.mem   exact intensities |F|^2 (X-ray) for MEM(I),
                             read with "perform MEM(I)"; the F000 line holds
                             the Patterson F000, (number of electrons)^2

Uncertainties: 1% of |F| (of I) plus a floor; no noise."""

import os

from cctbx import miller

from memfile import all_sites, f000, scattering_lengths, structure, write_rows

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "synthetic")


def unique_set(xs, d_min):
    symm = xs.crystal_symmetry()
    ms = miller.build_set(crystal_symmetry=symm, anomalous_flag=False, d_min=d_min)
    ms = ms.remove_systematic_absences().sort(by_value="resolution", reverse=False)
    return ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc()


# Wider columns than the MEM(F) sets: intensities reach 10^6.
ROW = "%4d%4d%4d %14.5f %12.5f %12.5f\n"
NOTE = "see tools/make_neutron_intensity.py"


def neutron(name, cell, symbol, atoms, d_min):
    xs = structure(cell, symbol, atoms, table="neutron")
    b_of, plus, minus = scattering_lengths(xs)
    f = unique_set(xs, d_min)
    rows = [(hkl, fc.real, 0.0, 0.01 * abs(fc) + 0.02) for hkl, fc in zip(f.indices(), f.data())]
    write_rows(os.path.join(OUT, name + ".mem"), "%s neutron model, negative scattering length" % symbol, xs,
               NOTE, "%.4f %.4f" % (plus, minus), rows, row_format=ROW)
    with open(os.path.join(OUT, name + ".sites"), "w", newline="\n") as out:
        for label, _, (x, y, w) in all_sites(xs):
            t = [s.scattering_type for s in xs.scatterers() if s.label == label][0]
            out.write("%s %.4f %.6f %.6f %.6f\n" % (label, b_of[t], x, y, w))
    print("wrote %s (%d reflections, F000 %.4f %.4f)" % (name, len(rows), plus, minus))


def intensities(name, cell, symbol, atoms, d_min):
    xs = structure(cell, symbol, atoms)
    f = unique_set(xs, d_min)
    rows = []
    for hkl, fc in zip(f.indices(), f.data()):
        i = abs(fc) ** 2
        rows.append((hkl, i, 0.0, 0.01 * i + 0.5))
    write_rows(os.path.join(OUT, name + ".mem"), "%s exact intensities" % symbol, xs, NOTE,
               "%.4f 0" % (f000(xs) ** 2), rows, row_format=ROW)
    print("wrote %s (%d reflections)" % (name, len(rows)))


def main():
    os.makedirs(OUT, exist_ok=True)
    neutron("pbca_neutron", (6.0, 7.0, 8.0, 90.0, 90.0, 90.0), "P b c a",
            [("Mn1", "Mn", (0.12, 0.21, 0.07), 1.5), ("O1", "O", (0.37, 0.08, 0.31), 1.5)], 0.7)
    intensities("rutile_i", (4.5937, 4.5937, 2.9587, 90, 90, 90), "P 42/m n m",
                [("Ti1", "Ti", (0.0, 0.0, 0.0), 0.45), ("O1", "O", (0.30478, 0.30478, 0.0), 0.55)], 0.7)
    intensities("pbca_i", (6.0, 7.0, 8.0, 90.0, 90.0, 90.0), "P b c a",
                [("Zn1", "Zn", (0.12, 0.21, 0.07), 0.5), ("O1", "O", (0.37, 0.08, 0.31), 0.5)], 0.8)


if __name__ == "__main__":
    main()
