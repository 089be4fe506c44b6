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

from memfile import all_sites, f000, structure

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "synthetic")


def unique_set(xs, d_min):
    symm = xs.crystal_symmetry()
    ms = miller.build_set(crystal_symmetry=symm, anomalous_flag=False, d_min=d_min)
    ms = ms.remove_systematic_absences().sort(by_value="resolution", reverse=False)
    return ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc()


def header(out, title, xs, f000_line):
    symm = xs.crystal_symmetry()
    out.write(title + "\n")
    out.write("%.5f %.5f %.5f %.4f %.4f %.4f\n" % symm.unit_cell().parameters())
    out.write("see tools/make_neutron_intensity.py\n")
    out.write("%d 1 0 0 0\n" % symm.space_group_info().type().number())
    out.write(f000_line + "\n")


def write_lists(out, rows):
    out.write("%d\n" % len(rows))
    for (h, k, l), a, b, s in rows:
        out.write("%4d%4d%4d %14.5f %12.5f %12.5f\n" % (h, k, l, a, b, s))
    out.write("0\n0\n")


def neutron(name, cell, symbol, atoms, d_min):
    xs = structure(cell, symbol, atoms)
    xs.scattering_type_registry(table="neutron")
    lengths = xs.scattering_type_registry().unique_form_factors_at_d_star_sq(0.0)
    b_of = dict(zip(xs.scattering_type_registry().type_index_pairs_as_dict().keys(), lengths))
    plus = sum(b_of[s.scattering_type] * s.multiplicity() for s in xs.scatterers() if b_of[s.scattering_type] > 0)
    minus = sum(b_of[s.scattering_type] * s.multiplicity() for s in xs.scatterers() if b_of[s.scattering_type] < 0)
    f = unique_set(xs, d_min)
    rows = [(hkl, fc.real, 0.0, 0.01 * abs(fc) + 0.02) for hkl, fc in zip(f.indices(), f.data())]
    with open(os.path.join(OUT, name + ".mem"), "w", newline="\n") as out:
        header(out, "%s neutron model, negative scattering length" % symbol, xs, "%.4f %.4f" % (plus, minus))
        write_lists(out, rows)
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
    with open(os.path.join(OUT, name + ".mem"), "w", newline="\n") as out:
        header(out, "%s exact intensities" % symbol, xs, "%.4f 0" % (f000(xs) ** 2))
        write_lists(out, rows)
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
