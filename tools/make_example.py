#!/usr/bin/python3
"""Writes examples/rutile/rutile.mem: structure factors of rutile (TiO2,
P 42/m n m) computed by cctbx from the known structure, with a few percent
Gaussian noise, as a MEM(F) data set. Run with Debian's /usr/bin/python3
(python3-cctbx). The random seed is fixed, so the file is reproducible."""

import os
import random

from cctbx import crystal, miller, xray

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples", "rutile", "rutile.mem")

D_MIN = 0.5          # Angstrom
NOISE = 0.02         # relative noise on |F|
SIGMA_FLOOR = 0.05   # electrons
UNOBSERVED_EVERY = 17  # every n-th reflection is left out as unobserved


def main():
    symm = crystal.symmetry(unit_cell=(4.5937, 4.5937, 2.9587, 90, 90, 90),
                            space_group_symbol="P 42/m n m")
    sites = [("Ti1", "Ti", (0.0, 0.0, 0.0), 0.45),
             ("O1", "O", (0.30478, 0.30478, 0.0), 0.55)]
    scatterers = [xray.scatterer(label=l, site=s, b=b, scattering_type=t) for l, t, s, b in sites]
    structure = xray.structure(crystal_symmetry=symm, scatterers=flex_scatterers(scatterers))
    structure.scattering_type_registry(table="it1992")
    indices = miller.build_set(crystal_symmetry=symm, anomalous_flag=False, d_min=D_MIN)
    indices = indices.sort(by_value="resolution", reverse=False)
    f = indices.structure_factors_from_scatterers(xray_structure=structure, algorithm="direct").f_calc()
    # F000 is the number of electrons in the cell.
    z = {"Ti": 22, "O": 8}
    f000 = sum(z[s.scattering_type] * s.multiplicity() for s in structure.scatterers())
    rng = random.Random(20261216)
    observed, unobserved = [], []
    for n, (hkl, fc) in enumerate(zip(f.indices(), f.data())):
        if hkl == (0, 0, 0):
            continue
        if n % UNOBSERVED_EVERY == UNOBSERVED_EVERY - 1:
            unobserved.append(hkl)
            continue
        amp = abs(fc)
        sigma = NOISE * amp + SIGMA_FLOOR
        scale = 1.0 + rng.gauss(0.0, 1.0) * sigma / amp if amp > 0 else 1.0
        observed.append((hkl, fc.real * scale, fc.imag * scale, sigma))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", newline="\n") as out:
        out.write("Rutile TiO2, cctbx structure factors with 2% noise\n")
        out.write("4.5937 4.5937 2.9587 90 90 90\n")
        out.write("cctbx structure factors, see tools/make_example.py\n")
        out.write("136 1 0 0 0\n")
        out.write("%.4f 0\n" % f000)
        out.write("%d\n" % len(observed))
        for (h, k, l), a, b, s in observed:
            out.write("%4d%4d%4d %12.5f %12.5f %10.5f\n" % (h, k, l, a, b if abs(b) > 5e-6 else 0.0, s))
        out.write("0\n")
        out.write("%d\n" % len(unobserved))
        for h, k, l in unobserved:
            out.write("%4d%4d%4d\n" % (h, k, l))
    print("wrote %s: %d observed, %d unobserved, F000 %.4f" % (OUT, len(observed), len(unobserved), f000))


def flex_scatterers(items):
    from cctbx.array_family import flex
    return flex.xray_scatterer(items)


if __name__ == "__main__":
    main()
