#!/usr/bin/python3
"""An independent reader of the text report (.out) and of the files written
beside it, for the end-to-end tests.

  report_check.py fit OUT PGRID
      the RF of the end-of-analysis block follows from the reflection table,
      and the calculated values of the table (structure factors, or
      intensities in MEM(I)) are the Fourier transform of the density grid
      file, both to the printed digits
  report_check.py feedback OUT FBA
      the feedback file, read by skipping line 1, taking the count from
      line 2 and splitting the further lines on blanks, lists the report's
      isolated, grouped and unobserved reflections with their values
  report_check.py eps OUT EPS
      the distribution file is the histogram of the isolated reflections'
      normalised residuals D/S(F)
  report_check.py superflip INPUT SYMBOL COMPOSITION
      the symmetry lines are the operators of the space group (gemmi) and
      the composition line reads as given

Exit status 0 when the check holds; the reason is printed otherwise."""

import math
import re
import sys

import numpy as np

import pgrid_check

# Field columns of the reflection rows: "%3d %3d %3d %12 %12 %12 %12 %10
# %10 %3 %11" and then the two dS/dF fields (12 wide in MEM(I), 14 in
# MEM(F)) and d.
COMMON = [(0, 3), (4, 7), (8, 11), (12, 24), (25, 37), (38, 50), (51, 63), (64, 74), (75, 85), (86, 89), (90, 101)]


def fail(message):
    print(message)
    sys.exit(1)


def fields(line, memi):
    tail = [(102, 114), (115, 127), (128, 138)] if memi else [(102, 116), (117, 131), (132, 142)]
    cols = COMMON + tail
    for a, b in cols[:-1]:
        if b < len(line) and line[b] != " ":
            fail("the row does not keep its columns: %r" % line)
    out = []
    for a, b in cols:
        text = line[a:b].strip()
        out.append(None if text == "" else text)
    return out


def number(text):
    return float(text)


def g_unit(text):
    """Half a unit of the last digit of a number printed with %.6g (six
    significant digits, trailing zeros dropped)."""
    v = float(text)
    if v == 0.0 or not math.isfinite(v):
        return 0.0
    return 0.5 * 10.0 ** (math.floor(math.log10(abs(v))) - 5)


def half_unit(text):
    """Half a unit of the last printed digit of a number printed with %f or %E."""
    t = text.strip().lower()
    if t in ("-", "inf", "-inf", "nan", "-nan"):
        return 0.0
    mantissa, _, exponent = t.partition("e")
    digits = mantissa.split(".")[1] if "." in mantissa else ""
    return 0.5 * 10.0 ** (-len(digits) + (int(exponent) if exponent else 0))


def read_report(path):
    text = open(path).read()
    rep = {"memi": " Patterson group name:" in text}
    for key, label in (("isolated", "Number of isolated reflections"), ("groups", "Number of reflection groups"),
                       ("unobserved", "Number of unobserved reflections to be estimated")):
        rep[key] = int(re.search(label + r": *(\d+)", text).group(1))
    m = re.search(r"End of MEM analysis.*?\n  CONSTR = *\S+ +RF = *(\S+)", text, re.S)
    rep["rf"] = m.group(1)
    lines = text.split("\n")
    at = lines.index(" ************************* List of structure factors ************************ ") + 1

    def block(start):
        rows = []
        i = start
        while i < len(lines) and lines[i] != "":
            rows.append(lines[i])
            i += 1
        return rows, i

    at += 1  # heading of the isolated reflections
    rep["iso"], at = block(at)
    at += 2  # empty line, heading of the groups
    rep["grouped"], at = block(at)
    at += 3  # empty line, "Unobserved ...", heading
    rep["unobs"], at = block(at)
    if len(rep["iso"]) != rep["isolated"]:
        fail("%d isolated rows for %d reflections" % (len(rep["iso"]), rep["isolated"]))
    memi = rep["memi"]
    rep["iso"] = [fields(r, memi) for r in rep["iso"]]
    rep["grouped"] = [fields(r, memi) for r in rep["grouped"]]
    rep["unobs"] = [fields(r, memi) for r in rep["unobs"]]
    return rep


def calculated(rep, row, grouped):
    """The texts of a row's calculated value(s): real and imaginary part, or
    the intensity (in MEM(I) group rows after the group's own values)."""
    if rep["memi"]:
        return [row[6] if grouped else row[5]]
    return [row[5], row[6]]


def all_rows(rep):
    return [(r, False) for r in rep["iso"]] + [(r, True) for r in rep["grouped"]] + [(r, False) for r in rep["unobs"]]


def check_fit(out, pgrid):
    rep = read_report(out)
    memi = rep["memi"]
    # RF from the rows: isolated reflections, then one group value each.
    num = den = err_num = err_den = 0.0  # err_*: sums of squared half units
    for r in rep["iso"]:
        if memi:
            fo, fc = number(r[3]), number(r[5])
            num += abs(fo - fc)
            den += abs(fo)
            err_num += g_unit(r[3]) ** 2 + g_unit(r[5]) ** 2
            err_den += g_unit(r[3]) ** 2
        else:
            a, b, c, d = (number(r[k]) for k in (3, 4, 5, 6))
            num += math.hypot(a - c, b - d)
            den += math.hypot(a, b)
            err_num += sum(g_unit(r[k]) ** 2 for k in (3, 4, 5, 6))
            err_den += g_unit(r[3]) ** 2 + g_unit(r[4]) ** 2
    groups = 0
    for r in rep["grouped"]:
        if r[3] is None:
            continue
        groups += 1
        g, gc = number(r[3]), number(r[5] if memi else r[4])
        num += abs(g - gc)
        den += abs(g)
        err_num += g_unit(r[3]) ** 2 + g_unit(r[5] if memi else r[4]) ** 2
        err_den += g_unit(r[3]) ** 2
    if groups != rep["groups"]:
        fail("%d group rows for %d groups" % (groups, rep["groups"]))
    rf = num / den
    # The printed values are rounded: independent errors, uniform within half
    # a unit of the last digit (variance u^2 / 3); six standard deviations.
    tolerance = 6.0 * math.sqrt((err_num + rf * rf * err_den) / 3.0) / den + half_unit(rep["rf"]) + 1e-12
    if abs(rf - float(rep["rf"])) > tolerance:
        fail("RF from the table %.8f, printed %s (tolerance %.2g)" % (rf, rep["rf"], tolerance))

    # Calculated values by FFT of the densities: F(h) = sum rho(x) exp(+2 pi i h.x)
    # over the voxels, with amounts per voxel.
    f = pgrid_check.read(pgrid)
    rho = pgrid_check.full_grid(f)
    if np.isnan(rho).any():
        fail("the records do not cover the cell")
    n1, n2, n3 = f["grid"]
    amounts = rho.astype(np.float64) * (pgrid_check.volume(f["cell"]) / (n1 * n2 * n3))
    F = np.conj(np.fft.fftn(amounts))  # axes z, y, x
    total = float(np.abs(amounts).sum())
    for r, grouped in all_rows(rep):
        h, k, l = (int(r[i]) for i in range(3))
        fft = F[l % n3, k % n2, h % n1]
        for text, expect in zip(calculated(rep, r, grouped), (fft.real, fft.imag)):
            # float32 densities in the file, the printed digits in the report
            tolerance = g_unit(text) + 1e-7 * total + 1e-12
            if abs(number(text) - expect) > tolerance:
                fail("%d %d %d: report %s, FFT of the densities %.9g" % (h, k, l, text, expect))


def check_feedback(out, fba):
    rep = read_report(out)
    rows = all_rows(rep)
    lines = open(fba).read().split("\n")
    count = int(lines[1])
    if count != rep["isolated"] + len(rep["grouped"]) + rep["unobserved"]:
        fail("count %d" % count)
    if rep["memi"]:
        # MEM(I) lists only some unobserved reflections: compare those it shows.
        shown = {tuple(int(r[0][i]) for i in range(3)): r for r in rows}
    for i in range(count):
        h, k, l, a, b = lines[2 + i].split()
        key = (int(h), int(k), int(l))
        if rep["memi"]:
            if key not in shown:
                continue
            r = shown[key]
        else:
            r = rows[i]
            if key != tuple(int(r[0][j]) for j in range(3)):
                fail("line %d: %s, report %s" % (i + 3, key, r[0][:3]))
        for value, text in zip((float(a), float(b)), calculated(rep, *r)):
            if abs(value - number(text)) > g_unit(text) + 1e-7 * abs(value):
                fail("line %d: %g, report %s" % (i + 3, value, text))
    if lines[2 + count:] != ["", ""]:
        fail("the file does not end with one empty line")


def check_eps(out, eps):
    rep = read_report(out)
    pairs = []
    for line in open(eps):
        b, c = line.split(",")
        pairs.append((int(round(float(b) * 10)), int(c)))
    if sum(c for _, c in pairs) != rep["isolated"]:
        fail("the histogram counts %d residuals" % sum(c for _, c in pairs))
    bins = [b for b, _ in pairs]
    if bins != list(range(bins[0], bins[0] + len(bins))):
        fail("the bins are not consecutive")
    counts = dict(pairs)
    expect = {}
    unsure = set()
    for r in rep["iso"]:
        t = float(r[7]) * 10 + 0.5
        b = math.floor(t)
        if abs(t - round(t)) < 1e-3:
            unsure.update((b - 1, b))  # the printed digits cannot tell the bin
        expect[b] = expect.get(b, 0) + 1
    for b in set(expect) | set(counts):
        if b not in unsure and expect.get(b, 0) != counts.get(b, 0):
            fail("bin %d: %d residuals in the file, %d in the report" % (b, counts.get(b, 0), expect.get(b, 0)))


def check_superflip(path, symbol, composition):
    import gemmi
    lines = open(path).read().split("\n")
    ops = lines[lines.index("symmetry") + 1:lines.index("endsymmetry")]
    ours = set()
    for line in ops:
        if not line.startswith(" "):
            fail("operator line %r" % line)
        op = gemmi.Op(",".join(line.split())).wrap()
        ours.add((tuple(map(tuple, op.rot)), tuple(op.tran)))
    theirs = {(tuple(map(tuple, op.rot)), tuple(op.tran)) for op in gemmi.SpaceGroup(symbol).operations()}
    if len(ops) != len(theirs) or ours != theirs:
        fail("%d operators, %d of %s" % (len(ops), len(theirs), symbol))
    if "composition " + composition not in lines:
        fail("no line 'composition %s'" % composition)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "fit":
        check_fit(sys.argv[2], sys.argv[3])
    elif what == "feedback":
        check_feedback(sys.argv[2], sys.argv[3])
    elif what == "eps":
        check_eps(sys.argv[2], sys.argv[3])
    elif what == "superflip":
        check_superflip(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        fail("unknown check " + what)
