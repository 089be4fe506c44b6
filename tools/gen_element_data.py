#!/usr/bin/python3
"""Writes data/elements.ini and data/asfdc.

Run with Debian's interpreter (it sees the distribution's modules):

    /usr/bin/python3 tools/gen_element_data.py [output-directory]

Needs python3-cctbx, python3-gemmi and python3-periodictable. The output
directory defaults to data/ next to this script's parent. The files are
committed, so a build never needs these modules. See data/README for the
layout and the choices made here.
"""

import math
import os
import sys

import gemmi
import numpy
import periodictable
from cctbx.eltbx import neutron
from cctbx.eltbx import xray_scattering as xs

Z_MAX = 98          # H .. Cf, the range both Gaussian tables cover
MAX_LINE = 119      # the reader keeps at most this many characters of a line

# Conventional CPK-like colours for the elements people look at most;
# every other element is drawn grey. Nothing in the analysis uses them.
COLOURS = {
    "H": (1.0, 1.0, 1.0), "D": (0.9, 0.9, 1.0), "C": (0.5, 0.5, 0.5),
    "N": (0.19, 0.31, 0.97), "O": (1.0, 0.05, 0.05), "F": (0.56, 0.88, 0.31),
    "Cl": (0.12, 0.94, 0.12), "Br": (0.65, 0.16, 0.16), "I": (0.58, 0.0, 0.58),
    "S": (1.0, 1.0, 0.19), "P": (1.0, 0.5, 0.0), "B": (1.0, 0.71, 0.71),
    "Si": (0.94, 0.78, 0.63), "Na": (0.67, 0.36, 0.95), "K": (0.56, 0.25, 0.83),
    "Mg": (0.54, 1.0, 0.0), "Ca": (0.24, 1.0, 0.0), "Li": (0.8, 0.5, 1.0),
    "Fe": (0.7, 0.48, 0.2), "Cu": (0.78, 0.5, 0.2), "Zn": (0.49, 0.5, 0.69),
    "Ti": (0.75, 0.76, 0.78), "Al": (0.75, 0.65, 0.65),
}
GREY = (0.6, 0.6, 0.6)

# Deuterium gets its own row and record so that deuterated compounds can be
# described for neutron data; its X-ray curve is hydrogen's.
DEUTERIUM = "D"

# Labels of the Gaussian tables that are not an atom or ion: the free-atom
# hydrogen curve (see HYDROGEN below) and the valence-electron curves.
NOT_A_RECORD = {"Hiso", "Cval", "Sival"}

# Hydrogen: the record "H" carries the bonded (contracted) hydrogen curve of
# cctbx's "H" entry in both tables, the curve used for hydrogen atoms in
# crystal structures. The free-atom curve ("Hiso") is left out.
HYDROGEN = "H"


def fmt(v):
    """One number of a record: fixed point, six decimals, no -0.000000."""
    if not math.isfinite(v):
        raise ValueError("non-finite coefficient")
    # The tables hold single-precision values: the shortest decimal that
    # gives back the same float drops the binary noise (57.79970169 ->
    # 57.7997) without cutting digits of the published values (12.311098).
    s = "%.6f" % float(numpy.format_float_positional(numpy.float32(v),
                                                     unique=True))
    return "0.000000" if s == "-0.000000" else s


def base_symbol(label):
    """'Fe2+' -> 'Fe', 'O1-' -> 'O'."""
    sym = label.rstrip("+-").rstrip("0123456789")
    if not sym.isalpha() or not 1 <= len(sym) <= 2:
        raise ValueError("unexpected label %r" % label)
    return sym


def coherent_length(sym, Z):
    """Bound coherent scattering length in fm (real part) and its source."""
    try:
        entry = neutron.neutron_news_1992_table(sym, True)
        if entry.label() == sym:
            return entry.bound_coh_scatt_length().real, "Sears 1992"
    except (ValueError, RuntimeError):
        pass
    if sym == DEUTERIUM:
        b = periodictable.D.neutron.b_c
    else:
        b = periodictable.elements[Z].neutron.b_c
    if b is not None:
        return float(b), "periodictable"
    return 0.0, "none (0)"


def record(label, sym, Z, xlabel):
    """The four lines of one asfdc record; xlabel names the Gaussian entry."""
    it = xs.it1992(xlabel, True).fetch()
    wk = xs.wk1995(xlabel, True).fetch()
    a4, b4 = list(it.array_of_a()), list(it.array_of_b())
    a5, b5 = list(wk.array_of_a()), list(wk.array_of_b())
    assert len(a4) == len(b4) == 4 and len(a5) == len(b5) == 5
    bc, bsrc = coherent_length(sym, Z)
    weight = gemmi.Element(Z).weight if sym != DEUTERIUM else 2.014102
    line1 = "%s %s %d" % (label, fmt(weight), Z)
    # Line 2: a1 a2 a3 a4 c b1 b2 b3 b4 bc; line 3: a1..a5 c b1..b5.
    line2 = " ".join(fmt(v) for v in a4 + [it.c()] + b4 + [bc])
    line3 = " ".join(fmt(v) for v in a5 + [wk.c()] + b5)
    line4 = "%s: it1992 4-Gaussian, wk1995 5-Gaussian, bc %s in fm" % (
        label, bsrc)
    lines = [line1, line2, line3, line4]
    for ln in lines:
        if len(ln) > MAX_LINE:
            raise ValueError("line too long: %r" % ln)
    f0_4 = sum(a4) + it.c()
    f0_5 = sum(a5) + wk.c()
    return lines, f0_4, f0_5


def charge(label):
    tail = label[len(base_symbol(label)):]
    if not tail:
        return 0
    n = int(tail[:-1]) if tail[:-1] else 1
    return n if tail[-1] == "+" else -n


def build_records():
    """Records grouped by Z: the neutral atom first, then its ions."""
    by_z = {}
    for e in xs.it1992_iterator():
        label = e.label()
        if label in NOT_A_RECORD:
            continue
        sym = base_symbol(label)
        Z = gemmi.Element(sym).atomic_number
        if not 1 <= Z <= Z_MAX:
            raise ValueError("Z out of range for %r" % label)
        by_z.setdefault(Z, []).append((label, sym))
    out = []
    for Z in range(1, Z_MAX + 1):
        entries = by_z.get(Z, [])
        sym = gemmi.Element(Z).name
        neutral = [x for x in entries if x[0] == sym]
        ions = [x for x in entries if x[0] != sym]
        if len(neutral) != 1:
            raise ValueError("no neutral entry for Z %d" % Z)
        items = [(sym, sym, sym)] + [(lab, s, lab) for lab, s in ions]
        if Z == 1:
            items.append((DEUTERIUM, DEUTERIUM, HYDROGEN))
        for label, s, xlabel in items:
            lines, f0_4, f0_5 = record(label, s, Z, xlabel)
            expect = Z - charge(label) if label != DEUTERIUM else 1
            # Sanity of the fits and of the column order: f(0) is the
            # electron count.
            for f0 in (f0_4, f0_5):
                if abs(f0 - expect) > 0.1:
                    raise ValueError("f(0) of %s is %f, not %d"
                                     % (label, f0, expect))
            out.append(lines)
    return out


def element_rows():
    rows = []
    for Z in range(1, Z_MAX + 1):
        syms = [gemmi.Element(Z).name]
        if Z == 1:
            syms.append(DEUTERIUM)
        for sym in syms:
            el = gemmi.Element(Z)
            mass = el.weight if sym != DEUTERIUM else 2.014102
            r, g, b = COLOURS.get(sym, GREY)
            rows.append("%d %s %.4f %.4f %.4f %.3f %.3f %.3f" % (
                Z, sym, el.covalent_r, el.vdw_r, mass, r, g, b))
    return rows


def check_against_published(recs):
    """Compare the five-Gaussian lines with the published Waasmaier-Kirfel
    list that periodictable ships (its H is the free atom, so H and D are
    left out). Returns the number of records compared."""
    path = os.path.join(os.path.dirname(periodictable.__file__), "xsf",
                        "f0_WaasKirf.dat")
    published = {}
    label = None
    with open(path) as f:
        for line in f:
            if line.startswith("#S"):
                label = line.split()[2]
            elif label and line.strip() and not line.startswith("#"):
                published[label] = [float(w) for w in line.split()]
                label = None
    compared = 0
    for rec in recs:
        label = rec[0].split()[0]
        if label in (HYDROGEN, DEUTERIUM) or label not in published:
            continue
        ours = [float(w) for w in rec[2].split()]
        worst = max(abs(x - y) for x, y in zip(ours, published[label]))
        if len(ours) != 11 or worst > 1e-4:
            raise ValueError("%s differs from the published list" % label)
        compared += 1
    return compared


def write(path, lines):
    text = "\n".join(lines) + "\n"
    with open(path, "w", newline="\n", encoding="ascii") as f:
        f.write(text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, os.pardir, "data")
    os.makedirs(outdir, exist_ok=True)

    header = [
        "# Element table: Z symbol value1 value2 value3 red green blue",
        "# value1 covalent radius (A), value2 van der Waals radius (A),",
        "# value3 standard atomic mass (u); colours are fractions 0..1.",
        "# Written by tools/gen_element_data.py from gemmi; see data/README.",
    ]
    rows = element_rows()
    for r in rows:
        if len(r) > 127:
            raise ValueError("row too long: %r" % r)
    write(os.path.join(outdir, "elements.ini"), header + rows)

    recs = build_records()
    write(os.path.join(outdir, "asfdc"), [ln for rec in recs for ln in rec])
    compared = check_against_published(recs)
    print("elements.ini: %d rows, asfdc: %d records (%d checked against "
          "the published five-Gaussian list)" % (len(rows), len(recs),
                                                 compared))


if __name__ == "__main__":
    main()
