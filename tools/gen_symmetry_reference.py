#!/usr/bin/python3
"""Writes tests/data/symmetry/cctbx_operators.txt: for every ordinary entry
of the space-group database, cctbx's own operator list of that setting (the
orthorhombic settings 2-6 through cctbx's change of basis), and for every
magnetic group spglib's group order and number of time-reversed operators.
The unit tests compare the loaded database with it.

Run with /usr/bin/python3 (python3-cctbx, python3-spglib):
  /usr/bin/python3 tools/gen_symmetry_reference.py
"""

import os
import sys

import spglib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_symmetry_data as gen  # noqa: E402

OUT = os.path.join(gen.ROOT, "tests", "data", "symmetry", "cctbx_operators.txt")


def main():
    lines = ["# Reference operators from cctbx for every ordinary database entry,",
             "# and spglib's magnetic group orders. Written by",
             "# tools/gen_symmetry_reference.py.",
             "# E number setting order centring origin_centric, then one line",
             "#   with the operators (translations in [0,1)) separated by blanks",
             "# M number bns_serial order time_reversed_count"]
    for n, j, g in gen.ordinary_entries():
        ops = [op.mod_positive().as_xyz() for op in g.all_ops()]
        lines.append("E %d %d %d %d %d" % (n, j + 1, g.order_z(), g.n_ltr(),
                                           1 if g.is_origin_centric() else 0))
        lines.append(" ".join(ops))
    for uni in range(1, 1652):
        t = spglib.get_magnetic_spacegroup_type(uni)
        n, serial = (int(x) for x in t["bns_number"].split("."))
        d = spglib.get_magnetic_symmetry_from_database(uni)
        tr = int(sum(1 for x in d["time_reversals"] if x))
        lines.append("M %d %d %d %d" % (n, serial, len(d["rotations"]), tr))
    gen.write_reference(OUT, lines)


if __name__ == "__main__":
    main()
