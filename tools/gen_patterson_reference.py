#!/usr/bin/python3
"""Writes tests/data/symmetry/cctbx_patterson.txt: for every ordinary entry
of the space-group database, cctbx's derived Patterson group of that setting
(its operators, translations in [0,1)). The unit tests compare the Patterson
group that a MEM(I) analysis chooses with it.

Run with /usr/bin/python3 (python3-cctbx):
  /usr/bin/python3 tools/gen_patterson_reference.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_symmetry_data as gen  # noqa: E402

OUT = os.path.join(gen.ROOT, "tests", "data", "symmetry", "cctbx_patterson.txt")


def main():
    lines = ["# The derived Patterson group (cctbx) of every ordinary database entry.",
             "# Written by tools/gen_patterson_reference.py.",
             "# P number setting order, then one line with the operators",
             "#   (translations in [0,1)) separated by blanks"]
    for n, j, g in gen.ordinary_entries():
        p = g.build_derived_patterson_group()
        ops = [op.mod_positive().as_xyz() for op in p.all_ops()]
        lines.append("P %d %d %d" % (n, j + 1, p.order_z()))
        lines.append(" ".join(ops))
    gen.write_reference(OUT, lines)


if __name__ == "__main__":
    main()
