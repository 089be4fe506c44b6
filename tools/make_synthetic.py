#!/usr/bin/python3
"""Writes the synthetic MEM(F) data sets of the end-to-end tests into
tests/data/synthetic/: for each model a noise-free and a noisy .mem and a
.sites file listing every atom of the cell (label, Z, fractional x y z).
Structure factors come from cctbx; the seeds are fixed."""

import os

from memfile import all_sites, scattering_lengths, structure, write_mem

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "synthetic")

# Well separated atoms of clearly different Z and equal B.
MODELS = {
    "p1": ((5.0, 6.0, 7.0, 80.0, 95.0, 105.0), "P 1",
           [("Fe1", "Fe", (0.10, 0.20, 0.30), 0.5),
            ("S1", "S", (0.45, 0.65, 0.75), 0.5),
            ("O1", "O", (0.75, 0.15, 0.55), 0.5)]),
    "pbca": ((6.0, 7.0, 8.0, 90.0, 90.0, 90.0), "P b c a",
             [("Zn1", "Zn", (0.12, 0.21, 0.07), 0.5),
              ("O1", "O", (0.37, 0.08, 0.31), 0.5)]),
    "fm3m": ((5.64, 5.64, 5.64, 90.0, 90.0, 90.0), "F m -3 m",
             [("Cl1", "Cl", (0.0, 0.0, 0.0), 0.5),
              ("Na1", "Na", (0.5, 0.5, 0.5), 0.5)]),
}


# Neutron data of rutile: Ti has a negative coherent scattering length, so
# the data set gives F000+ (O) and F000- (Ti) and two densities are refined.
NEUTRON = ((4.594, 4.594, 2.959, 90.0, 90.0, 90.0), "P 42/m n m",
           [("Ti1", "Ti", (0.0, 0.0, 0.0), 0.5),
            ("O1", "O", (0.305, 0.305, 0.0), 0.5)])


def write_neutron():
    cell, symbol, atoms = NEUTRON
    xs = structure(cell, symbol, atoms, table="neutron")
    lengths, plus, minus = scattering_lengths(xs)
    path = os.path.join(OUT, "rutile_neutron.mem")
    n_obs, _ = write_mem(path, "%s synthetic neutron model" % symbol, xs, d_min=0.6,
                         note="see tools/make_synthetic.py", f000_line="%.4f %.4f 0" % (plus, minus))
    print("wrote %s (%d reflections)" % (path, n_obs))
    # The sites of each density: positive lengths, then negative ones.
    for part, sign in (("plus", 1), ("minus", -1)):
        with open(os.path.join(OUT, "rutile_neutron_%s.sites" % part), "w", newline="\n") as out:
            for label, z, (x, y, w) in all_sites(xs):
                b = lengths[[s for s in xs.scatterers() if s.label == label][0].scattering_type]
                if b * sign > 0:
                    out.write("%s %d %.6f %.6f %.6f\n" % (label, z, x, y, w))


def main():
    os.makedirs(OUT, exist_ok=True)
    write_neutron()
    for name, (cell, symbol, atoms) in MODELS.items():
        xs = structure(cell, symbol, atoms)
        for suffix, noise, seed in (("", 0.0, 0), ("_noisy", 0.03, 7)):
            path = os.path.join(OUT, name + suffix + ".mem")
            n_obs, _ = write_mem(path, "%s synthetic model%s" % (symbol, suffix.replace("_", ", ")), xs,
                                 d_min=0.7, noise=noise, seed=seed,
                                 note="see tools/make_synthetic.py")
            print("wrote %s (%d reflections)" % (path, n_obs))
        with open(os.path.join(OUT, name + ".sites"), "w", newline="\n") as out:
            for label, z, (x, y, w) in all_sites(xs):
                out.write("%s %d %.6f %.6f %.6f\n" % (label, z, x, y, w))


if __name__ == "__main__":
    main()
