#!/usr/bin/python3
"""Writes the reference intensities of the Wilson-plot tests into
tests/data/wilson/: for each model, the intensities K |F|^2 of every
reflection of the Patterson group to d_min, computed by cctbx from a random
structure of known isotropic B, with the multiplicities and the reflections
absent in the crystal's own group (intensity 0, marked forbidden).

Run with Debian's interpreter (it sees python3-cctbx):

    /usr/bin/python3 tools/gen_wilson_refs.py

The seeds are fixed. Each file holds:

    # comment lines
    group <symbol> centring <lattice translations>
    model B <B in A^2> K <scale>
    element <symbol> <atoms in the cell>     (one line per element)
    <h> <k> <l> <1/d> <multiplicity> <intensity> <F|O>
"""

import os
import random

from cctbx import crystal, miller, sgtbx
from cctbx.array_family import flex
from cctbx.development import random_structure

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "wilson")

# Symbol, cell, asymmetric-unit contents, B, K, d_min, seed.
MODELS = {
    "p-1": ("P -1", (9.0, 10.0, 11.0, 85.0, 95.0, 100.0),
            ["Fe"] * 2 + ["S"] * 4 + ["O"] * 12 + ["C"] * 14, 2.5, 3.7, 0.7, 1),
    "c2c": ("C 1 2/c 1", (14.0, 9.0, 12.0, 90.0, 105.0, 90.0),
            ["Zn"] * 2 + ["Cl"] * 4 + ["N"] * 6 + ["C"] * 14, 1.8, 0.42, 0.7, 2),
}


def write(name, symbol, cell, elements, b_iso, scale, d_min, seed):
    random.seed(seed)
    flex.set_random_seed(seed)
    info = sgtbx.space_group_info(symbol)
    xs = random_structure.xray_structure(
        space_group_info=info,
        unit_cell=cell,
        elements=elements,
        u_iso=b_iso / (8.0 * 3.141592653589793 ** 2),
        min_distance=1.4,
        random_u_iso=False,
        use_u_iso=True,
        use_u_aniso=False)
    group = info.group()
    patterson = group.build_derived_patterson_group()
    symm_p = crystal.symmetry(unit_cell=xs.unit_cell(), space_group=patterson)
    every = miller.build_set(symm_p, anomalous_flag=False, d_min=d_min)
    in_crystal = every.customized_copy(crystal_symmetry=xs.crystal_symmetry())
    absent = in_crystal.sys_absent_flags().data()
    allowed = in_crystal.select(~absent)
    f = allowed.structure_factors_from_scatterers(xs, algorithm="direct").f_calc()
    intensity = dict(zip(f.indices(), flex.norm(f.data()) * scale))
    mult = every.multiplicities().data()
    d_star = every.d_star_sq().data()

    counts = {}
    for sc in xs.scatterers():
        counts[sc.scattering_type] = counts.get(sc.scattering_type, 0) + group.order_z()
    centring = group.n_ltr()

    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, name + ".txt")
    with open(path, "w", newline="\n") as out:
        out.write("# written by tools/gen_wilson_refs.py: cctbx intensities of a random\n")
        out.write("# structure (all atoms in general positions), scaled by K\n")
        out.write("group %s centring %d\n" % (symbol.replace(" ", ""), centring))
        out.write("model B %.4f K %.4f\n" % (b_iso, scale))
        for el in sorted(counts):
            out.write("element %s %d\n" % (el, counts[el]))
        n_forbidden = 0
        for hkl, m, ds in zip(every.indices(), mult, d_star):
            if hkl in intensity:
                out.write("%d %d %d %.8f %d %.7g O\n" % (hkl + (ds ** 0.5, m, intensity[hkl])))
            else:
                out.write("%d %d %d %.8f %d 0 F\n" % (hkl + (ds ** 0.5, m)))
                n_forbidden += 1
    print("wrote %s (%d reflections, %d forbidden)" % (path, every.size(), n_forbidden))


def main():
    for name, model in MODELS.items():
        write(name, *model)


if __name__ == "__main__":
    main()
