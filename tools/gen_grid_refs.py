#!/usr/bin/python3
"""Reference values for the grid and transform tests, from gemmi:
- tests/data/grid/orbits.txt: for small grids in several space groups, the
  number of grid orbits of each size under gemmi's operators;
- tests/data/grid/model.txt and model_density.bin: a P1 model's electron
  density on a grid (gemmi's density calculator, little-endian float64,
  first index fastest) and its structure factors (gemmi's calculator).
Run with Debian's /usr/bin/python3 (python3-gemmi)."""

import os
import struct
from collections import Counter

import gemmi

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "tests", "data", "grid")

ORBIT_CASES = [
    ("P 1", 1, (6, 6, 6)),
    ("P -1", 2, (6, 4, 8)),
    ("P 21 21 21", 19, (8, 8, 8)),
    ("P 41", 76, (8, 8, 8)),
    ("R -3", 148, (12, 12, 12)),
    ("P 63/m m c", 194, (12, 12, 12)),
    ("F m -3 m", 225, (8, 8, 8)),
    ("I a -3 d", 230, (8, 8, 8)),
]


def orbit_sizes(symbol, n):
    ops = list(gemmi.SpaceGroup(symbol).operations())
    seen = set()
    sizes = Counter()
    for z in range(n[2]):
        for y in range(n[1]):
            for x in range(n[0]):
                if (x, y, z) in seen:
                    continue
                orbit = set()
                for op in ops:
                    f = op.apply_to_xyz([x / n[0], y / n[1], z / n[2]])
                    p = tuple(int(round(f[k] * n[k])) % n[k] for k in range(3))
                    orbit.add(p)
                seen |= orbit
                sizes[len(orbit)] += 1
    return sizes


def write_orbits():
    with open(os.path.join(OUT, "orbits.txt"), "w", newline="\n") as out:
        out.write("# number n1 n2 n3 then pairs: orbit size, number of orbits (gemmi)\n")
        for symbol, number, n in ORBIT_CASES:
            sizes = orbit_sizes(symbol, n)
            pairs = " ".join("%d %d" % (k, sizes[k]) for k in sorted(sizes))
            out.write("%d %d %d %d %s\n" % ((number,) + n + (pairs,)))


def write_model():
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(5.0, 5.5, 6.0, 80, 95, 100)
    st.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    residue = gemmi.Residue()
    residue.name = "MOL"
    for name, element, xyz in (("FE", "Fe", (0.1, 0.2, 0.3)), ("S", "S", (0.55, 0.6, 0.75)),
                               ("O", "O", (0.8, 0.15, 0.55))):
        atom = gemmi.Atom()
        atom.name = name
        atom.element = gemmi.Element(element)
        atom.pos = st.cell.orthogonalize(gemmi.Fractional(*xyz))
        atom.b_iso = 3.0
        atom.occ = 1.0
        residue.add_atom(atom)
    chain.add_residue(residue)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()

    n = (30, 32, 36)
    dc = gemmi.DensityCalculatorX()
    dc.grid.unit_cell = st.cell
    dc.grid.spacegroup = gemmi.SpaceGroup("P 1")
    dc.grid.set_size(*n)
    dc.cutoff = 1e-9
    dc.put_model_density_on_grid(st[0])
    values = dc.grid.array  # indexed [x][y][z]
    with open(os.path.join(OUT, "model_density.bin"), "wb") as out:
        for z in range(n[2]):
            for y in range(n[1]):
                for x in range(n[0]):
                    out.write(struct.pack("<d", float(values[x, y, z])))
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    with open(os.path.join(OUT, "model.txt"), "w", newline="\n") as out:
        out.write("# cell a b c alpha beta gamma, grid n1 n2 n3, then h k l Re(F) Im(F) (gemmi)\n")
        out.write("%.6f %.6f %.6f %.6f %.6f %.6f\n" % st.cell.parameters)
        out.write("%d %d %d\n" % n)
        for h in range(0, 5):
            for k in range(-4, 5):
                for l in range(-4, 5):
                    if (h, k, l) == (0, 0, 0):
                        continue
                    f = calc.calculate_sf_from_model(st[0], [h, k, l])
                    out.write("%d %d %d %.10f %.10f\n" % (h, k, l, f.real, f.imag))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    write_orbits()
    write_model()
    print("wrote", OUT)
