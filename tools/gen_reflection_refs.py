#!/usr/bin/python3
"""Writes the reference values of the reflection and cell tests.

Run with Debian's interpreter (it sees the distribution's modules):

    /usr/bin/python3 tools/gen_reflection_refs.py [output-directory]

Needs python3-cctbx and python3-gemmi. The output directory defaults to
tests/data/reflections/. The files are committed, so the tests never need
these modules. Every number in them is computed by cctbx or gemmi, not by
this program:

  cells.txt     orthogonalisation and fractionalisation matrices (cctbx).
  expand.txt    per space group: its operators (cctbx, translations in
                [0, 1), identity first), reflections with 1/d, absence,
                multiplicity, stabiliser order (gemmi epsilon with centring),
                the symmetry-equivalent indices with their phase shifts h.t
                (cctbx sym_equiv_indices) and the structure factors of a
                random structure at h and at every equivalent (cctbx, direct
                summation), which pin the sign of the phase factors.
  generate.txt  per centrosymmetric group and index box: every orbit of
                the box's indices (cctbx map_to_asu) that is not absent,
                with its members inside the box and its full multiplicity.
  gridfactors.txt  for every space-group setting that cctbx or gemmi
                knows: a key of its operator set and the grid factors gemmi
                requires (find_grid_factors). The key is the FNV-1a hash
                (64 bits, over the little-endian bytes of 32-bit integers)
                of the sorted distinct operators, each written as its nine
                rotation elements and its translation in 24ths reduced to
                0..23; the tests compute the same key from an operator list.
"""

import math
import os
import random
import sys
from fractions import Fraction

import gemmi
from cctbx import crystal, miller, sgtbx, uctbx, xray
from cctbx.array_family import flex

# Cell parameters exactly representable in single precision, so that the
# program's float parameters are these very numbers.
CELLS = {
    "cubic": (8.5, 8.5, 8.5, 90.0, 90.0, 90.0),
    "hexagonal": (5.0, 5.0, 7.0, 90.0, 90.0, 120.0),
    "triclinic": (5.25, 7.125, 9.5, 81.5, 97.25, 103.75),
    "monoclinic": (7.5, 9.25, 11.125, 90.0, 103.5, 90.0),
    "rhombohedral": (6.75, 6.75, 6.75, 78.5, 78.5, 78.5),
}

# name, cctbx symbol, cell, Friedel test as the program passes it (the group
# does not hold the inversion through the origin).
EXPAND_GROUPS = [
    ("P21/c", "P 1 21/c 1", (7.5, 9.25, 11.125, 90.0, 103.5, 90.0)),
    ("C2/c", "C 1 2/c 1", (12.5, 6.375, 10.25, 90.0, 111.25, 90.0)),
    ("I41/a:1", "I 41/a :1", (10.5, 10.5, 22.75, 90.0, 90.0, 90.0)),
    ("I41/a:2", "I 41/a :2", (10.5, 10.5, 22.75, 90.0, 90.0, 90.0)),
    ("Fd-3m:1", "F d -3 m :1", (8.5, 8.5, 8.5, 90.0, 90.0, 90.0)),
    ("Fd-3m:2", "F d -3 m :2", (8.5, 8.5, 8.5, 90.0, 90.0, 90.0)),
    ("R-3:H", "R -3 :H", (9.5, 9.5, 17.25, 90.0, 90.0, 120.0)),
    ("R-3:R", "R -3 :R", (6.75, 6.75, 6.75, 78.5, 78.5, 78.5)),
    ("P6122", "P 61 2 2", (6.25, 6.25, 18.5, 90.0, 90.0, 120.0)),
    ("Ia-3d", "I a -3 d", (12.375, 12.375, 12.375, 90.0, 90.0, 90.0)),
]

# Patterson-type groups (all centrosymmetric) and index boxes.
GENERATE_CASES = [
    ("P-1", "P -1", (5.25, 7.125, 9.5, 81.5, 97.25, 103.75), (1, 1, 1)),
    ("P-1", "P -1", (5.25, 7.125, 9.5, 81.5, 97.25, 103.75), (3, 2, 4)),
    ("P2/m", "P 1 2/m 1", (7.5, 9.25, 11.125, 90.0, 103.5, 90.0), (3, 4, 2)),
    ("C2/m", "C 1 2/m 1", (12.5, 6.375, 10.25, 90.0, 111.25, 90.0), (4, 2, 3)),
    ("Pmmm", "P m m m", (4.5, 6.25, 7.75, 90.0, 90.0, 90.0), (3, 3, 4)),
    ("Cmmm", "C m m m", (4.5, 6.25, 7.75, 90.0, 90.0, 90.0), (4, 3, 2)),
    ("P4/mmm", "P 4/m m m", (6.5, 6.5, 9.75, 90.0, 90.0, 90.0), (4, 4, 3)),
    ("I4/m", "I 4/m", (6.5, 6.5, 9.75, 90.0, 90.0, 90.0), (4, 4, 5)),
    ("P-3", "P -3", (5.0, 5.0, 7.0, 90.0, 90.0, 120.0), (3, 3, 2)),
    ("R-3m:H", "R -3 m :H", (9.5, 9.5, 17.25, 90.0, 90.0, 120.0), (3, 3, 6)),
    ("P6/mmm", "P 6/m m m", (5.0, 5.0, 7.0, 90.0, 90.0, 120.0), (2, 2, 2)),
    ("P6/mmm", "P 6/m m m", (5.0, 5.0, 7.0, 90.0, 90.0, 120.0), (4, 4, 3)),
    ("Pm-3", "P m -3", (7.25, 7.25, 7.25, 90.0, 90.0, 90.0), (3, 3, 3)),
    ("Fm-3m", "F m -3 m", (8.5, 8.5, 8.5, 90.0, 90.0, 90.0), (5, 5, 5)),
    ("Im-3m", "I m -3 m", (8.5, 8.5, 8.5, 90.0, 90.0, 90.0), (4, 4, 4)),
]

# Hand-picked indices that meet screw axes, glides and special orientations.
SPECIAL_INDICES = [
    (1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0), (0, 1, 0), (0, 2, 0), (0, 3, 0),
    (0, 0, 1), (0, 0, 2), (0, 0, 3), (0, 0, 4), (0, 0, 6), (0, 0, 8), (0, 0, 12),
    (1, 1, 0), (2, 2, 0), (1, -1, 0), (2, -1, 0), (1, 0, 1), (2, 0, 1), (1, 0, 2),
    (0, 1, 1), (0, 2, 1), (1, 1, 1), (2, 2, 2), (1, 1, 2), (3, 3, 1), (2, 1, 0),
    (1, 2, 3), (2, 4, 6), (-1, 3, 2), (4, 4, 0), (6, 2, 0), (1, 1, 3), (3, -3, 1),
]


def fraction_text(value):
    f = Fraction(value).limit_denominator(48)
    return str(f.numerator) if f.denominator == 1 else "%d/%d" % (f.numerator, f.denominator)


def operator_lines(group):
    """All operators, translations in [0, 1): the coset representatives
    first (identity first), then one block per centring translation."""
    lines = []
    for i in range(group.n_ltr()):
        for j in range(group.n_smx() * (2 if group.is_centric() else 1)):
            op = group(i, 0 if j < group.n_smx() else 1, j % group.n_smx()).mod_positive()
            r = op.r().as_double()
            t = op.t().as_double()
            lines.append("op " + " ".join("%d" % round(v) for v in r) + " " +
                         " ".join(fraction_text(v) for v in t))
    assert len(lines) == group.order_z()
    assert lines[0].startswith("op 1 0 0 0 1 0 0 0 1 0 0 0")
    return lines


def matrix_text(m):
    return " ".join(repr(float(v)) for v in m)


def random_structure(symmetry, rng):
    scatterers = flex.xray_scatterer()
    for k in range(3):
        site = (rng.random(), rng.random(), rng.random())
        scatterers.append(xray.scatterer("C%d" % k, site=site, u=0.005 + 0.01 * rng.random()))
    return xray.structure(crystal_symmetry=symmetry, scatterers=scatterers)


def write_cells(path):
    with open(path, "w") as out:
        out.write("# name a b c alpha beta gamma, then the orthogonalisation and the\n")
        out.write("# fractionalisation matrix row by row (cctbx uctbx.unit_cell)\n")
        for name, p in CELLS.items():
            uc = uctbx.unit_cell(p)
            out.write("cell %s %s\n" % (name, " ".join(repr(v) for v in p)))
            out.write("orth %s\n" % matrix_text(uc.orthogonalization_matrix()))
            out.write("frac %s\n" % matrix_text(uc.fractionalization_matrix()))


def write_expand(path, rng):
    with open(path, "w") as out:
        out.write("# See tools/gen_reflection_refs.py. Per group: operators (rotation row by\n")
        out.write("# row, translation), then per reflection: h k l 1/d absent multiplicity\n")
        out.write("# stabiliser-order F(h).re F(h).im, then its equivalents: h k l h.t\n")
        out.write("# F.re F.im (h.t as a fraction of a turn)\n")
        for name, symbol, cell in EXPAND_GROUPS:
            info = sgtbx.space_group_info(symbol)
            group = info.group()
            symmetry = crystal.symmetry(unit_cell=cell, space_group_info=info)
            gemmi_ops = gemmi.symops_from_hall(info.type().hall_symbol())
            assert gemmi_ops.is_centrosymmetric() == group.is_centric()
            friedel = 0 if group.is_origin_centric() else 1
            indices = list(SPECIAL_INDICES)
            while len(indices) < len(SPECIAL_INDICES) + 45:
                h = tuple(rng.randint(-9, 9) for _ in range(3))
                if h != (0, 0, 0) and h not in indices:
                    indices.append(h)
            structure = random_structure(symmetry, rng)
            # Every index whose structure factor is needed, in one call.
            wanted = []
            for h in indices:
                wanted.append(h)
                wanted.extend(e.h() for e in miller.sym_equiv_indices(group, h).indices())
            wanted = sorted(set(wanted))
            mset = miller.set(symmetry, flex.miller_index(wanted), anomalous_flag=True)
            fc = mset.structure_factors_from_scatterers(structure, algorithm="direct").f_calc()
            fvalue = dict(zip(fc.indices(), fc.data()))

            out.write("group %s friedel %d\n" % (name, friedel))
            out.write("cell %s\n" % " ".join(repr(v) for v in cell))
            out.write("frac %s\n" % matrix_text(symmetry.unit_cell().fractionalization_matrix()))
            lines = operator_lines(group)
            out.write("ops %d\n" % len(lines))
            out.write("\n".join(lines) + "\n")
            out.write("reflections %d\n" % len(indices))
            for h in indices:
                absent = 1 if group.is_sys_absent(h) else 0
                assert absent == (1 if gemmi_ops.is_systematically_absent(list(h)) else 0)
                eps = gemmi_ops.epsilon_factor(list(h))
                mult = group.multiplicity(h, False)
                equiv = miller.sym_equiv_indices(group, h).indices()
                f = fvalue[h]
                out.write("refl %d %d %d %r %d %d %d %r %r %d\n" % (
                    h[0], h[1], h[2], 1.0 / symmetry.unit_cell().d(h), absent, mult, eps,
                    f.real, f.imag, len(equiv)))
                for e in equiv:
                    fe = fvalue[e.h()]
                    out.write("eq %d %d %d %d/%d %r %r\n" % (
                        e.h()[0], e.h()[1], e.h()[2], e.ht(), e.t_den(), fe.real, fe.imag))
            out.write("end\n")


def write_generate(path):
    with open(path, "w") as out:
        out.write("# See tools/gen_reflection_refs.py. Per case: group, box limits, cell,\n")
        out.write("# operators; then one line per orbit of the box that is not absent\n")
        out.write("# (origin excluded): full multiplicity, members inside the box.\n")
        for name, symbol, cell, limits in GENERATE_CASES:
            info = sgtbx.space_group_info(symbol)
            group = info.group()
            assert group.is_centric()
            symmetry = crystal.symmetry(unit_cell=cell, space_group_info=info)
            box = [(h, k, l)
                   for h in range(-limits[0], limits[0] + 1)
                   for k in range(-limits[1], limits[1] + 1)
                   for l in range(-limits[2], limits[2] + 1)
                   if (h, k, l) != (0, 0, 0)]
            mset = miller.set(symmetry, flex.miller_index(box), anomalous_flag=False)
            asu = mset.map_to_asu().indices()
            orbits = {}
            for h, a in zip(box, asu):
                orbits.setdefault(a, []).append(h)
            kept = {a: m for a, m in orbits.items() if not group.is_sys_absent(a)}
            out.write("case %s limits %d %d %d\n" % (name, limits[0], limits[1], limits[2]))
            out.write("cell %s\n" % " ".join(repr(v) for v in cell))
            out.write("frac %s\n" % matrix_text(symmetry.unit_cell().fractionalization_matrix()))
            lines = operator_lines(group)
            out.write("ops %d\n" % len(lines))
            out.write("\n".join(lines) + "\n")
            out.write("orbits %d\n" % len(kept))
            for a in sorted(kept):
                members = sorted(kept[a])
                out.write("orbit %r %d %d %s\n" % (
                    1.0 / symmetry.unit_cell().d(a), group.multiplicity(a, False), len(members),
                    " ".join("%d %d %d" % m for m in members)))
            out.write("end\n")


def operator_set_key(ops):
    rows = set()
    for op in ops:
        rows.add(tuple(v // 24 for row in op.rot for v in row) +
                 tuple(t % 24 for t in op.tran))
    h = 0xcbf29ce484222325
    for row in sorted(rows):
        for v in row:
            for byte in (v & 0xffffffff).to_bytes(4, "little"):
                h = ((h ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return h


def write_grid_factors(path):
    settings = {}
    for symbol in sgtbx.space_group_symbol_iterator():
        hall = symbol.hall()
        settings.setdefault(hall.strip(), symbol.universal_hermann_mauguin())
    for entry in gemmi.spacegroup_table():
        settings.setdefault(entry.hall.strip(), entry.xhm())
    rows = {}
    for hall, name in settings.items():
        ops = gemmi.symops_from_hall(hall)
        number = sgtbx.space_group_info("Hall: " + hall).type().number()
        key = operator_set_key(list(ops))
        rows[key] = (number, ops.find_grid_factors(), name.replace(" ", ""))
    with open(path, "w") as out:
        out.write("# See tools/gen_reflection_refs.py: operator-set key, group number,\n")
        out.write("# the grid factors gemmi requires along a, b, c, and a name.\n")
        for key, (number, f, name) in sorted(rows.items(), key=lambda r: (r[1][0], r[1][2])):
            out.write("%016x %d %d %d %d %s\n" % (key, number, f[0], f[1], f[2], name))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "tests", "data", "reflections")
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(20240517)
    write_cells(os.path.join(outdir, "cells.txt"))
    write_expand(os.path.join(outdir, "expand.txt"), rng)
    write_generate(os.path.join(outdir, "generate.txt"))
    write_grid_factors(os.path.join(outdir, "gridfactors.txt"))


if __name__ == "__main__":
    main()
