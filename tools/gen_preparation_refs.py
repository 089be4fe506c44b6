#!/usr/bin/python3
"""Writes tests/data/reflections/prepare_p31c.txt: what the MEM(I)
preparation of tests/fixtures/readers/p31c.mep must add, by cctbx.

The crystal is P 3 1 c on a 12 x 12 x 12 grid, so the index box is
|h|, |k|, |l| <= 5 and the Patterson group P -3 1 m. Each index of the box
but the origin is classed by its orbit in the Patterson group:
  B  an equivalent lies beyond the box: nothing is generated for the orbit
  D  the orbit holds a reflection of the data set
  F  forbidden: absent in P 3 1 c
  G  generated as an unobserved reflection to be estimated

Run with /usr/bin/python3 (python3-cctbx):
  /usr/bin/python3 tools/gen_preparation_refs.py
"""

import os

from cctbx import miller, sgtbx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "reflections", "prepare_p31c.txt")
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "readers", "p31c.mep")
LIMIT = 5


def data_indices():
    """The indices of every reflection line of the fixture (observed and
    unobserved): the lines of three or more numbers after line 5."""
    out = []
    with open(FIXTURE) as f:
        lines = [l.split() for l in f.read().splitlines()]
    for words in lines[5:]:
        if len(words) >= 3:
            out.append(tuple(int(w) for w in words[:3]))
    return out


def main():
    crystal = sgtbx.space_group_info("P 3 1 c").group()
    patterson = crystal.build_derived_patterson_group()
    assert sgtbx.space_group_info(group=patterson).type().number() == 162
    data = set()
    for h in data_indices():
        data.update(orbit(patterson, h))
    lines = ["# Written by tools/gen_preparation_refs.py (cctbx): the index box of",
             "# tests/fixtures/readers/p31c.mep, each index classed by its orbit in",
             "# P -3 1 m (B beyond the box, D data, F forbidden, G generated).",
             "limits %d %d %d" % (LIMIT, LIMIT, LIMIT)]
    r = range(-LIMIT, LIMIT + 1)
    for h in r:
        for k in r:
            for l in r:
                if (h, k, l) == (0, 0, 0):
                    continue
                o = orbit(patterson, (h, k, l))
                if any(abs(i) > LIMIT for m in o for i in m):
                    c = "B"
                elif o & data:
                    c = "D"
                elif crystal.is_sys_absent((h, k, l)):
                    c = "F"
                else:
                    c = "G"
                lines.append("%d %d %d %s" % (h, k, l, c))
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")


def orbit(group, h):
    return {tuple(e.h()) for e in miller.sym_equiv_indices(group, h).indices()} | \
        {tuple(-i for i in e.h()) for e in miller.sym_equiv_indices(group, h).indices()}


if __name__ == "__main__":
    main()
