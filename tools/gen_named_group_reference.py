#!/usr/bin/python3
"""Writes tests/data/symmetry/named_groups.txt: every setting of gemmi's and
cctbx's space-group tables by the names a data set may give it (the
Hermann-Mauguin symbol, the extended symbol with its origin or axes suffix,
gemmi's short symbol, the Hall symbol) with its group number, unique axis
and operators (translations in [0, 1), centring included). The unit tests
look the names up in the program's database and compare.

Run with /usr/bin/python3 (python3-gemmi, python3-cctbx):
  /usr/bin/python3 tools/gen_named_group_reference.py
"""

import os

import gemmi
from cctbx import sgtbx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "symmetry", "named_groups.txt")


def cctbx_triplets(group):
    """The operators of a cctbx group as x,y,z triplets, translations in [0, 1)."""
    return sorted(set(op.mod_positive().as_xyz().replace(" ", "") for op in group.all_ops()))


def gemmi_triplets(sg):
    """The operators of a gemmi setting, centring included, as triplets."""
    out = []
    for op in sg.operations():
        op = op.wrap()
        out.append(op.triplet().replace(" ", ""))
    return sorted(set(out))


def axes_of(number, qualifier, ext):
    """The unique axis of a monoclinic setting (a, b, c) or R axes (H, R)."""
    if 3 <= number <= 15:
        return qualifier.lstrip("-")[0] if qualifier else "b"
    if ext in ("H", "R"):
        return ext
    return "-"


def main():
    rows = []
    for sg in gemmi.spacegroup_table():
        ext = sg.ext if sg.ext not in ("\x00", "") else ""
        rows.append(("gemmi", sg.number, axes_of(sg.number, sg.qualifier, ext), ext, sg.hm, sg.xhm(),
                     sg.short_name(), sg.hall, " ".join(gemmi_triplets(sg))))
    it = sgtbx.space_group_symbol_iterator()
    while True:
        try:
            s = it.next()
        except StopIteration:
            break
        if s.number() == 0:
            break
        ext = s.extension() if s.extension() not in ("\x00", "") else ""
        hall = s.hall().strip()
        group = sgtbx.space_group(hall)
        rows.append(("cctbx", s.number(), axes_of(s.number(), s.qualifier(), ext), ext, s.hermann_mauguin(),
                     s.universal_hermann_mauguin(), "", hall, " ".join(cctbx_triplets(group))))
    with open(OUT, "w", newline="\n") as f:
        f.write("# Space-group settings of gemmi %s and cctbx by their names. Written by\n" % gemmi.__version__)
        f.write("# tools/gen_named_group_reference.py. Fields separated by '|':\n")
        f.write("# source|number|axis (a b c: monoclinic unique axis; H R: R axes; -)|\n")
        f.write("#   origin or axes suffix|H-M symbol|extended symbol|short symbol|Hall|operators\n")
        for r in rows:
            f.write("|".join(str(x) for x in r) + "\n")


if __name__ == "__main__":
    main()
