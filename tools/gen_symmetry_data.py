#!/usr/bin/python3
"""Writes the space-group database files data/spgro.dat, data/spgra.dat,
data/wyckoff.dat and data/mspgr.dat, then reads them back the way the
program's loader does and checks them.

Sources (see data/README):
  - ordinary groups, settings, operators and Wyckoff positions: cctbx (sgtbx),
    Debian package python3-cctbx;
  - magnetic groups (BNS/OG numbers and labels, operators, Wyckoff positions,
    OG->BNS transformations): the ISO-MAG table shipped as
    pymatgen/symmetry/symm_data_magnetic.sqlite in Debian's python3-pymatgen
    (the .deb can be unpacked with dpkg -x; give its path with --magnetic-db);
  - magnetic operator counts are cross-checked with spglib (python3-spglib).

Run with /usr/bin/python3 (the Debian interpreter that sees these packages):
  /usr/bin/python3 tools/gen_symmetry_data.py [--out data] [--magnetic-db FILE]
  /usr/bin/python3 tools/gen_symmetry_data.py --check-only   # verify data/
Reference values for the unit tests: tools/gen_symmetry_reference.py.
"""

import argparse
import glob
import math
import os
import sqlite3
import sys
from array import array
from fractions import Fraction as Fr

from cctbx import sgtbx

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TWO_ORIGIN_GROUPS = (48, 50, 59, 68, 70, 85, 86, 88, 125, 126, 129, 130, 133,
                     134, 137, 138, 141, 142, 201, 203, 222, 224, 227, 228)
R_GROUPS = (146, 148, 155, 160, 161, 166, 167)
ORTHO_TWO_ORIGIN = (48, 50, 59, 68, 70)

# Settings 2..6 of an orthorhombic group: rows of P (column j = new basis
# vector j in terms of a, b, c) and the axis names, as the loader has them.
ORTHO_SETTINGS = [
    ("ba-c", ((0, 1, 0), (1, 0, 0), (0, 0, -1))),
    ("cab", ((0, 1, 0), (0, 0, 1), (1, 0, 0))),
    ("-cba", ((0, 0, 1), (0, 1, 0), (-1, 0, 0))),
    ("bca", ((0, 0, 1), (1, 0, 0), (0, 1, 0))),
    ("a-cb", ((1, 0, 0), (0, 0, 1), (0, -1, 0))),
]
CCTBX_CB = {"ba-c": "b,a,-c", "cab": "c,a,b", "-cba": "-c,b,a",
            "bca": "b,c,a", "a-cb": "a,-c,b"}

# Groups whose symbols use the glide letter 'e'; all six settings.
E_SYMBOLS = {
    39: "Aem2 Bme2 B2em C2me Cm2e Ae2m",
    41: "Aea2 Bbe2 B2eb C2eb Cc2e Ae2a",
    64: "Cmce Ccme Aema Aeam Bbem Bmeb",
    67: "Cmme Cmme Aemm Aemm Bmem Bmem",
    68: "Ccce Ccce Aeaa Aeaa Bbeb Bbeb",
}
# The older symbols that the unit cell accepts as aliases (one per setting).
OLD_SYMBOL_ALIASES = {
    39: ["A b m 2", "B m a 2", "B 2 c m", "C 2 m b", "C m 2 a", "A c 2 m"],
    41: ["A b a 2", "B b a 2", "B 2 c b", "C 2 c b", "C c 2 a", "A c 2 a"],
    64: ["C m c a", "C c m b", "A b m a", "A c a m", "B b c m", "B m a b"],
    67: ["C m m a", "C m m b", "A b m m", "A c m m", "B m c m", "B m a m"],
    68: ["C c c a", "C c c b", "A b a a", "A c a a", "B b c b", "B b a b"],
}

MONO_ORDER_3 = ["b", "c", "a"]
MONO_ORDER_9 = ["b1", "b2", "b3", "c1", "c2", "c3", "a1", "a2", "a3"]
MONO_ORDER_18 = MONO_ORDER_9 + ["-" + q for q in MONO_ORDER_9]

CENTRING = {
    "A": [(0, Fr(1, 2), Fr(1, 2))],
    "B": [(Fr(1, 2), 0, Fr(1, 2))],
    "C": [(Fr(1, 2), Fr(1, 2), 0)],
    "I": [(Fr(1, 2), Fr(1, 2), Fr(1, 2))],
    "F": [(0, Fr(1, 2), Fr(1, 2)), (Fr(1, 2), 0, Fr(1, 2)),
          (Fr(1, 2), Fr(1, 2), 0)],
    "R": [(Fr(2, 3), Fr(1, 3), Fr(1, 3)), (Fr(1, 3), Fr(2, 3), Fr(2, 3))],
}

SPGRA_LINE_MAX = 79     # the loader reads lines into 80-character buffers
MSPGR_LINE_MAX = 119    # 120-character buffer
MSPGR_WRAP = 110        # operators are wrapped well inside that

MAGNETIC_DB_DEFAULT = [
    "/usr/lib/python3/dist-packages/pymatgen/symmetry/symm_data_magnetic.sqlite",
    "/tmp/pymatgen-deb/usr/lib/python3/dist-packages/pymatgen/symmetry/"
    "symm_data_magnetic.sqlite",
]


class GenError(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise GenError(msg)


# ---------------------------------------------------------------------------
# Exact operators: (R, t, tr) with R a 9-tuple of ints (row-major), t a
# 3-tuple of Fractions, tr = +1 or -1 (time reversal).

IDENTITY_R = (1, 0, 0, 0, 1, 0, 0, 0, 1)


def mod1(t):
    return tuple(Fr(x) % 1 for x in t)


def op_mul(a, b):
    """a*b: first b, then a (augmented-matrix product)."""
    ra, ta, sa = a
    rb, tb, sb = b
    r = tuple(sum(ra[3 * i + k] * rb[3 * k + j] for k in range(3))
              for i in range(3) for j in range(3))
    t = tuple(sum(ra[3 * i + k] * tb[k] for k in range(3)) + ta[i]
              for i in range(3))
    return (r, t, sa * sb)


def op_neg(a):
    r, t, s = a
    return (tuple(-x for x in r), tuple(-x for x in t), s)


def op_mod(a):
    return (a[0], mod1(a[1]), a[2])


def op_from_rt(rt, tr=1):
    """cctbx rt_mx -> exact operator."""
    rn = rt.r().num()
    rd = rt.r().den()
    tn = rt.t().num()
    td = rt.t().den()
    check(all(x % rd == 0 for x in rn), "non-integer rotation")
    return (tuple(x // rd for x in rn), tuple(Fr(x, td) for x in tn), tr)


def perm_matrix(rows):
    return tuple(v for row in rows for v in row)


def transpose9(m):
    return tuple(m[3 * j + i] for i in range(3) for j in range(3))


def setting_transform(op, rows):
    """P^T * W * P for a signed permutation P (given by rows)."""
    p = (perm_matrix(rows), (0, 0, 0), 1)
    pt = (transpose9(p[0]), (0, 0, 0), 1)
    return op_mod(op_mul(op_mul(pt, op), p))


def fmt_frac(f):
    f = Fr(f)
    if f.denominator == 1:
        return str(f.numerator)
    return "%d/%d" % (f.numerator, f.denominator)


def fmt_row(coeffs, const, labels, reduce_const=True):
    """One component as text: terms in label order, then the constant."""
    out = ""
    for c, lab in zip(coeffs, labels):
        c = Fr(c)
        if c == 0:
            continue
        if c == 1:
            term = lab
        elif c == -1:
            term = "-" + lab
        else:
            term = fmt_frac(c) + lab
        if out and not term.startswith("-"):
            out += "+"
        out += term
    const = Fr(const)
    if reduce_const:
        const %= 1
    if const != 0:
        term = fmt_frac(const)
        if out and not term.startswith("-"):
            out += "+"
        out += term
    return out if out else "0"


def fmt_op(op, labels=("x", "y", "z"), magnetic=False, reduce_const=True):
    r, t, s = op
    comps = [fmt_row(r[3 * i:3 * i + 3], t[i], labels, reduce_const)
             for i in range(3)]
    if magnetic:
        comps.append("+1" if s > 0 else "-1")
    return ",".join(comps)


def group_closure_ok(ops):
    """True when the operators (translations mod 1, all multiples of 1/24)
    are closed under multiplication."""
    ints = set()
    for r, t, s in ops:
        t24 = tuple(x * 24 for x in t)
        if any(Fr(x).denominator != 1 for x in t24):
            return False
        ints.add((r, tuple(int(x) % 24 for x in t24), s))
    for ra, ta, sa in ints:
        for rb, tb, sb in ints:
            r = (ra[0] * rb[0] + ra[1] * rb[3] + ra[2] * rb[6],
                 ra[0] * rb[1] + ra[1] * rb[4] + ra[2] * rb[7],
                 ra[0] * rb[2] + ra[1] * rb[5] + ra[2] * rb[8],
                 ra[3] * rb[0] + ra[4] * rb[3] + ra[5] * rb[6],
                 ra[3] * rb[1] + ra[4] * rb[4] + ra[5] * rb[7],
                 ra[3] * rb[2] + ra[4] * rb[5] + ra[5] * rb[8],
                 ra[6] * rb[0] + ra[7] * rb[3] + ra[8] * rb[6],
                 ra[6] * rb[1] + ra[7] * rb[4] + ra[8] * rb[7],
                 ra[6] * rb[2] + ra[7] * rb[5] + ra[8] * rb[8])
            t = tuple((ra[3 * i] * tb[0] + ra[3 * i + 1] * tb[1] +
                       ra[3 * i + 2] * tb[2] + ta[i]) % 24 for i in range(3))
            if (r, t, sa * sb) not in ints:
                return False
    return True


# ---------------------------------------------------------------------------
# Port of the program's operator-text parser (coordinate triplets, magnetic
# operators, basis transformations); gives the doubles the program will see.

TOL23 = 1.1920928955078125e-07
TWELFTH = 1.0 / 12.0


def _scan_double(s):
    """C "%lf" at the start of s: (value, chars consumed) or None."""
    i = 0
    n = len(s)
    while i < n and s[i] in " \t\n\v\f\r":
        i += 1
    j = i
    if j < n and s[j] in "+-":
        j += 1
    k = j
    while k < n and s[k].isdigit():
        k += 1
    digits = k - j
    if k < n and s[k] == ".":
        k += 1
        while k < n and s[k].isdigit():
            k += 1
            digits += 1
    if digits == 0:
        return None
    if k < n and s[k] in "eE":
        m = k + 1
        if m < n and s[m] in "+-":
            m += 1
        if m < n and s[m].isdigit():
            while m < n and s[m].isdigit():
                m += 1
            k = m
    return float(s[i:k]), k


def _parse_row(m, row, comp, labels, cols):
    terms = []
    start = 0
    for i in range(1, len(comp) + 1):
        if i == len(comp) or comp[i] in "+-":
            terms.append(comp[start:i])
            start = i
    for term in terms:
        col = -1
        for j in range(cols - 1):
            if labels[j] and labels[j] in term:
                col = j
                break
        if col >= 0:
            r = _scan_double(term)
            if r is None:
                coef = -1.0 if term[:1] == "-" else 1.0
            else:
                coef = r[0]
            if "/" in term:
                d = _scan_double(term[term.index("/") + 1:])
                if d is not None:
                    coef /= d[0]
            m[row][col] = coef
        else:
            p = _scan_double(term)
            if p is None:
                continue
            val = p[0]
            rest = term[p[1]:]
            if rest.startswith("/"):
                q = _scan_double(rest[1:])
                if q is not None:
                    val = p[0] / q[0]
            for k in range(1, 12):
                if abs(k * TWELFTH - val) < 1e-4:
                    val = k * TWELFTH
                    break
            m[row][cols - 1] = val


def parse_symop(text, labels, count):
    """4x4 matrix (list of rows) from operator text, as the program reads it.
    Covers the forms this generator writes (no quotes)."""
    m = [[0.0] * 4 for _ in range(4)]
    m[3][3] = 1.0
    text = text.lower()
    groups = [g for g in text.replace("|", ";").split(";") if g != ""]
    for g in groups[:2]:
        if "," in g:
            comps = g.split(",")
        else:
            comps = g.split()
        for k, comp in enumerate(comps[:count]):
            _parse_row(m, k, comp, labels, 4)
    return m


def parse_triplet(text):
    return parse_symop(text, ("x", "y", "z", "q"), 3)


def mat_mul_affine(a, b):
    ca, cb = a[3][3], b[3][3]
    a = [row[:] for row in a]
    b = [row[:] for row in b]
    a[3][3] = 1.0
    b[3][3] = 1.0
    r = [[sum(a[i][k] * b[k][j] for k in range(4)) for j in range(4)]
         for i in range(4)]
    r[3][3] = ca * cb
    return r


def reduce_unit(v):
    v = v - math.floor(v)
    if abs(v) <= TOL23 or abs(v - 1.0) <= TOL23:
        v = 0.0
    return v


# ---------------------------------------------------------------------------
# Port of the grid-division algorithm (symmetry factors only).

def grid_factors(positions, operators):
    """positions, operators: 4x4 double matrices as the program has them."""
    n = [2, 2, 2]
    if not positions:
        return n
    fmod = math.fmod
    for w in positions:
        for op in operators:
            # translation column of w * op
            t = [reduce_unit(w[k][0] * op[0][3] + w[k][1] * op[1][3] +
                             w[k][2] * op[2][3] + w[k][3])
                 for k in range(3)]
            for k in range(3):
                if abs(fmod(t[k], 1.0)) > 1e-4 and \
                        abs(fmod(1.0 / t[k], 1.0)) > 1e-4:
                    t[k] = t[k] * fmod(1.0 / t[k], 1.0)
            v = [reduce_unit(t[k] * n[k]) for k in range(3)]
            for k in range(3):
                if abs(v[k]) > 1e-4:
                    s = 1.0 / v[k]
                    if abs(fmod(s, 1.0)) > 1e-4:
                        v[k] = fmod(s, 1.0) * v[k]
                        s = 1.0 / v[k]
                    n[k] *= int(math.floor(s + 0.5))
    return n


def _int24(op):
    r, t, _ = op
    t24 = [x * 24 for x in t]
    check(all(Fr(x).denominator == 1 for x in t24), "translation not k/24")
    return r, tuple(int(x) % 24 for x in t24)


def grid_problems(f, exact_ops, exact_positions):
    """What the factors f fail to satisfy: operators mapping the grid onto
    itself, equal divisions on axes a rotation couples, and every orbit image
    of every Wyckoff position having its constants on grid points."""
    out = []
    ops = [_int24(o) for o in exact_ops]
    for r, t in ops:
        for a in range(3):
            if (t[a] * f[a]) % 24:
                out.append("translation %d of %s" % (a, (r, t)))
            for b in range(3):
                if r[3 * a + b] != 0 and f[a] != f[b]:
                    out.append("axes %d,%d coupled by %s" % (a, b, (r, t)))
    for w in exact_positions:
        rw, tw = _int24(w)
        for r, t in ops:
            img = [r[3 * i] * tw[0] + r[3 * i + 1] * tw[1] +
                   r[3 * i + 2] * tw[2] + t[i] for i in range(3)]
            if any((img[a] * f[a]) % 24 for a in range(3)):
                out.append("position %s image %s" % (fmt_op(w), img))
    return out


def fix_grid(positions_text, exact_ops, loaded_ops, what):
    """Appends orbit images of positions (as (source index, text)) until the
    grid-division algorithm gives factors that pass grid_problems.
    positions_text: list of (text, exact position op). Returns the list of
    extra records [(source index, text)] and the final factors."""
    exact_pos = [p for _, p in positions_text]
    mats = [parse_triplet(t) for t, _ in positions_text]
    f = grid_factors(mats, loaded_ops)
    extra = []
    if not grid_problems(f, exact_ops, exact_pos):
        return extra, f
    seen = set(fmt_op(op_mod(p)) for p in exact_pos)
    for i, (_, w) in enumerate(positions_text):
        for op in exact_ops:
            img = op_mod(op_mul(op, w))
            txt = fmt_op(img)
            if txt in seen:
                continue
            seen.add(txt)
            trial = grid_factors(mats + [parse_triplet(txt)], loaded_ops)
            if trial != f:
                mats.append(parse_triplet(txt))
                extra.append((i, txt))
                f = trial
                if not grid_problems(f, exact_ops, exact_pos):
                    return extra, f
    raise GenError("%s: no orbit images fix the grid factors %s: %s" %
                   (what, f, grid_problems(f, exact_ops, exact_pos)[:3]))


# ---------------------------------------------------------------------------
# Orthorhombic symbols

def split_compact(word):
    """Compact symbol -> (letter, [three parts]) as the loader expands it."""
    letter = word[0]
    parts = []
    i = 1
    while i < len(word):
        if i + 1 < len(word) and word[i + 1] == "1":
            parts.append(word[i:i + 2])
            i += 2
        else:
            parts.append(word[i])
            i += 1
    return letter, parts


def expand_compact(word):
    letter, parts = split_compact(word)
    check(len(parts) == 3, "compact symbol %s" % word)
    return "%s %s %s %s" % (letter, parts[0], parts[1], parts[2])


def derive_ortho_word(word, rows):
    """The compact symbol of a setting: part i of the new symbol is the old
    part of the axis that becomes axis i, glide and centring letters renamed
    to the new axes."""
    letter, parts = split_compact(word)
    check(len(parts) == 3, "compact symbol %s" % word)
    # column j of P = new basis vector j; find the old axis it is.
    src = []
    for j in range(3):
        col = [rows[i][j] for i in range(3)]
        src.append([i for i in range(3) if col[i] != 0][0])
    new_name = {}
    for j, i in enumerate(src):
        new_name["abc"[i]] = "abc"[j]
        new_name["ABC"[i]] = "ABC"[j]
    out_letter = new_name.get(letter, letter)
    out_parts = []
    for j in range(3):
        p = parts[src[j]]
        out_parts.append("".join(new_name.get(ch, ch) for ch in p))
    return out_letter + "".join(out_parts)


# ---------------------------------------------------------------------------
# Ordinary groups from cctbx

class Entry:
    def __init__(self):
        self.number = 0
        self.setting = 0
        self.table_id = 0
        self.cs = 0
        self.symbol = ""
        self.hall = ""
        self.listed = []       # exact operators written to the file
        self.ops = []          # the full list as the loader builds it
        self.centring = 1
        self.positions = []    # (mult, letter, site, text, exact op)
        self.extra = []        # orbit-image records (source index, text)
        self.factors = None


def table_symbols():
    by_number = {}
    for i, s in enumerate(sgtbx.space_group_symbol_iterator(), 1):
        by_number.setdefault(s.number(), []).append((i, s))
    return by_number


def loader_ops(listed, cs, letter, header_setting):
    """The operator list as the loader builds it (inversion partners after
    each listed operator, then the centring blocks)."""
    ops = []
    for op in listed:
        ops.append(op_mod(op))
        if cs:
            ops.append(op_mod(op_neg(op)))
    n = len(ops)
    cen = []
    if letter in "ABCIF":
        cen = CENTRING[letter]
    elif letter == "R" and header_setting in (1, 7):
        cen = CENTRING["R"]
    for c in cen:
        for k in range(n):
            r, t, s = ops[k]
            ops.append((r, tuple(t[i] + c[i] for i in range(3)), s))
    return [op_mod(o) for o in ops], 1 + len(cen)


def cctbx_set(group):
    return set(op_mod(op_from_rt(op)) for op in group.all_ops())


def listed_operators(group):
    """Operators modulo centring; for an origin-centric group one of each
    inversion pair (the proper one). Identity first."""
    cs = 1 if group.is_origin_centric() else 0
    out = []
    if cs:
        for i in range(group.n_smx()):
            op = op_from_rt(group(0, 0, i).mod_positive())
            r = op[0]
            det = (r[0] * (r[4] * r[8] - r[5] * r[7]) -
                   r[1] * (r[3] * r[8] - r[5] * r[6]) +
                   r[2] * (r[3] * r[7] - r[4] * r[6]))
            if det < 0:
                op = op_mod(op_neg(op))
            out.append(op_mod(op))
    else:
        for i_inv in range(group.f_inv()):
            for i in range(group.n_smx()):
                out.append(op_mod(op_from_rt(group(0, i_inv, i).mod_positive())))
    check(out[0] == (IDENTITY_R, (0, 0, 0), 1), "identity not first")
    return cs, out


def wyckoff_positions(sgi):
    wt = sgi.wyckoff_table()
    out = []
    for i in range(wt.size()):
        p = wt.position(i)
        text = str(p.special_op_simplified())
        exact = op_from_rt(sgtbx.rt_mx(text, "", 1, 144))
        m = parse_triplet(text)
        for a in range(3):
            for b in range(3):
                check(abs(m[a][b] - exact[0][3 * a + b]) < 1e-12,
                      "position text %s" % text)
            check(abs(m[a][3] - float(exact[1][a])) < 1e-4,
                  "position text %s" % text)
        site = p.point_group_type()
        letter = p.letter()
        check("(" not in site and len(site) <= 9 and "\t" not in site,
              "site symmetry %r" % site)
        out.append((p.multiplicity(), letter, site, text, exact))
    return out


def short_symbol(n, s):
    hm = s.hermann_mauguin()
    letter = hm.split()[0]
    if n == 10 or n == 12:
        return letter + " 2/m"
    return hm


def build_ordinary():
    tab = table_symbols()
    groups = {}
    spgro = {}
    for n in range(1, 231):
        syms = tab[n]
        if 3 <= n <= 15:
            order = (MONO_ORDER_3 if len(syms) == 3 else
                     MONO_ORDER_9 if len(syms) == 9 else MONO_ORDER_18)
            byq = {s.qualifier(): (i, s) for i, s in syms}
            chosen = [byq[q] for q in order]
        elif 16 <= n <= 74:
            chosen = [(i, s) for i, s in syms if s.qualifier() == ""]
        else:
            chosen = syms
        exp_count = (2 if n in TWO_ORIGIN_GROUPS or n in R_GROUPS else 1)
        if n < 3:
            exp_count = 1
        elif n <= 15:
            exp_count = len(syms)
        check(len(chosen) == exp_count,
              "group %d: %d settings chosen" % (n, len(chosen)))
        entries = []
        for pos, (tid, s) in enumerate(chosen, 1):
            e = Entry()
            e.number = n
            e.setting = pos
            e.table_id = tid
            e.hall = s.hall().strip()
            sgi = sgtbx.space_group_info(symbol="Hall: " + e.hall)
            g = sgi.group()
            e.cs, e.listed = listed_operators(g)
            if 16 <= n <= 74:
                if n in E_SYMBOLS:
                    words = E_SYMBOLS[n].split()
                else:
                    words = [s.hermann_mauguin().replace(" ", "")]
                    for _, rows in ORTHO_SETTINGS:
                        words.append(derive_ortho_word(words[0], rows))
                spgro[n] = words
                e.symbol = expand_compact(words[0])
            else:
                e.symbol = short_symbol(n, s)
            e.ops, e.centring = loader_ops(e.listed, e.cs, e.symbol[0], pos)
            check(len(e.ops) == g.order_z(), "%d/%d order" % (n, pos))
            check(set(e.ops) == cctbx_set(g), "%d/%d operator set" % (n, pos))
            check(len(set(e.ops)) == len(e.ops), "%d/%d duplicates" % (n, pos))
            e.positions = wyckoff_positions(sgi)
            entries.append(e)
        if 16 <= n <= 74:
            base = list(entries)
            for si, (name, rows) in enumerate(ORTHO_SETTINGS, 2):
                for b in base:
                    d = Entry()
                    d.number = n
                    d.setting = len(entries) + 1
                    d.table_id = 0
                    d.cs = b.cs
                    d.centring = b.centring
                    d.symbol = expand_compact(spgro[n][si - 1])
                    d.hall = "%s (%s)" % (b.hall, name)
                    d.ops = [setting_transform(o, rows) for o in b.ops]
                    d.listed = None
                    pos = []
                    for mult, letter, site, text, w in b.positions:
                        wd = setting_transform(w, rows)
                        pos.append((mult, letter, site,
                                    fmt_op(wd), wd))
                    d.positions = pos
                    d.derived_from = (b, name, rows)
                    entries.append(d)
        groups[n] = entries
    return groups, spgro


# ---------------------------------------------------------------------------
# Magnetic groups from the ISO-MAG table

class MagEntry:
    def __init__(self):
        self.bns = (0, 0)
        self.bns_label = ""
        self.og = (0, 0, 0)
        self.og_label = ""
        self.magtype = 0
        self.transform = None   # text
        self.listed = []
        self.ops = []
        self.centring = 1
        self.positions = []     # (mult, letter, site, text, exact op)
        self.extra = []
        self.factors = None


def find_magnetic_db(given):
    cands = [given] if given else MAGNETIC_DB_DEFAULT
    cands += glob.glob("/tmp/*/usr/lib/python3/dist-packages/pymatgen/"
                       "symmetry/symm_data_magnetic.sqlite")
    for c in cands:
        if c and os.path.isfile(c):
            return c
    raise GenError("magnetic table symm_data_magnetic.sqlite not found; "
                   "unpack python3-pymatgen (apt-get download python3-pymatgen"
                   " && dpkg -x python3-pymatgen_*.deb DIR) and pass "
                   "--magnetic-db")


def point_group_type(rotations):
    g = sgtbx.space_group()
    for r in rotations:
        g.expand_smx(sgtbx.rt_mx(sgtbx.rot_mx(r), sgtbx.tr_vec((0, 0, 0), 12)))
    return g.point_group_type()


def stabiliser_rotations(pos, ops):
    """Rotations of the operators that fix a generic point of a position."""
    gen = (Fr(13, 97), Fr(29, 101), Fr(41, 103))
    r, t, _ = pos
    p = tuple(sum(r[3 * i + k] * gen[k] for k in range(3)) + t[i]
              for i in range(3))
    out = set()
    for rr, tt, _ in ops:
        q = tuple(sum(rr[3 * i + k] * p[k] for k in range(3)) + tt[i]
                  for i in range(3))
        if all((q[i] - p[i]).denominator == 1 for i in range(3)):
            out.add(rr)
    return sorted(out)


def build_magnetic(dbpath):
    con = sqlite3.connect(dbpath)
    pts = {}
    for idx, hexf, _sym, mat, _s in con.execute(
            "select idx, hex, symbol, matrix, string from point_operators"):
        pts[(idx, hexf)] = tuple(int(float(v)) for v in mat.split(","))
    credit = con.execute("select credit from credit").fetchone()[0]
    rows = list(con.execute(
        "select magtype, BNS1, BNS2, BNS_label, OG1, OG2, OG3, OG_label, "
        "OG_BNS_transform, BNS_symops, BNS_lattice, BNS_Wyckoff "
        "from space_groups order by BNS1, BNS2"))
    check(len(rows) == 1651, "%d magnetic groups" % len(rows))
    out = []
    for r in rows:
        e = MagEntry()
        e.magtype = r[0]
        e.bns = (r[1], r[2])
        e.bns_label = r[3]
        e.og = (r[4], r[5], r[6])
        e.og_label = r[7]
        hexf = 1 if 143 <= r[1] <= 194 else 0
        b = array("b", r[9])
        for i in range(0, len(b), 6):
            rot = pts[(b[i] - 1, hexf)]
            t = tuple(Fr(b[i + k], b[i + 4]) for k in (1, 2, 3))
            e.listed.append(op_mod((rot, t, 1 if b[i + 5] > 0 else -1)))
        check(e.listed[0] == (IDENTITY_R, (0, 0, 0), 1),
              "%s: identity not first" % e.bns_label)
        lat = array("b", r[10])
        cen = set()
        for i in range(0, len(lat), 4):
            v = tuple(Fr(lat[i + k], lat[i + 3]) % 1 for k in range(3))
            if v != (0, 0, 0):
                cen.add(v)
        letter = e.bns_label[0]
        check(cen == set(CENTRING.get(letter, [])),
              "%s: lattice does not match its letter" % e.bns_label)
        e.ops, e.centring = loader_ops(e.listed, 0, letter, 1)
        check(len(set(e.ops)) == len(e.ops), "%s duplicates" % e.bns_label)
        tb = array("b", r[8])
        if len(tb):
            # column-major 3x3 of the new basis in terms of the old, then the
            # origin shift over a common denominator
            lin = [[tb[0], tb[1], tb[2]], [tb[3], tb[4], tb[5]],
                   [tb[6], tb[7], tb[8]]]
            shift = [Fr(tb[9 + k], tb[12]) for k in range(3)]
            comps = [fmt_row(lin[j], 0, ("a", "b", "c")) for j in range(3)]
            e.transform = ",".join(comps) + ";" + ",".join(
                fmt_frac(x) for x in shift)
        # Wyckoff positions: count, then per position the number of sites m,
        # a factor, and m records of 22 bytes (translation over a denominator,
        # 3x3 column-major, magnetic-moment matrix).
        wb = array("b", r[11])
        nw = wb[0]
        o = 0
        k = 1
        while len(e.positions) < nw:
            m = wb[1 + o]
            mult = wb[2 + o] * m
            idx = nw - k
            letter_w = chr(97 + idx) if idx <= 25 else "@"
            sites = []
            for j in range(m):
                s = wb[3 + o + j * 22: 3 + o + j * 22 + 22]
                t = tuple(Fr(s[q], s[3]) for q in range(3))
                rot = (s[4], s[7], s[10], s[5], s[8], s[11], s[6], s[9], s[12])
                sites.append((rot, t, 1))
            rep = sites[0]
            site = point_group_type(stabiliser_rotations(rep, e.ops))
            e.positions.append((mult, letter_w, site, fmt_op(rep), rep))
            e.orbit = getattr(e, "orbit", []) + [sites]
            k += 1
            o += m * 22 + 2
        out.append(e)
    return out, credit


# ---------------------------------------------------------------------------
# Writers

def header_line(number, setting, cs, k, symbol):
    # "%3i" skips blanks before it counts its three characters, so a field
    # must never run into the one before it: only the group number may have
    # three digits. The third integer is not used and is written as 0.
    check(1 <= number <= 230 and 0 <= setting <= 99 and cs in (0, 1) and
          0 <= k <= 99, "header fields %d %d %d" % (number, setting, k))
    return "%3d%3d%3d%3d%3d %s" % (number, setting, 0, cs, k, symbol)


def write_files(outdir, groups, spgro, mag):
    os.makedirs(outdir, exist_ok=True)
    lines = []
    for n in range(16, 75):
        lines.append("%d %s" % (n, " ".join(spgro[n])))
    lines.append("")
    lines.append("Lines 1-59: groups 16-74, compact symbols of the settings")
    lines.append("abc ba-c cab -cba bca a-cb.")
    lines.append("Written by tools/gen_symmetry_data.py.")
    write_text(os.path.join(outdir, "spgro.dat"), lines)

    lines = []
    for n in range(1, 231):
        for e in groups[n]:
            if e.listed is None:
                continue
            lines.append(header_line(n, e.setting, e.cs, len(e.listed),
                                     e.symbol))
            lines.append("Hall: " + e.hall)
            for op in e.listed:
                lines.append(fmt_op(op))
    write_text(os.path.join(outdir, "spgra.dat"), lines)

    lines = []
    for n in range(1, 231):
        for e in groups[n]:
            lines.append(header_line(n, e.setting, e.cs,
                                     len(e.positions) + len(e.extra),
                                     e.symbol))
            for mult, letter, site, text, _ in e.positions:
                lines.append("%d\t%s\t%s" % (mult, letter, site))
                lines.append("(%s)" % text)
            for src, text in e.extra:
                mult, letter, site, _, _ = e.positions[src]
                lines.append("%d\t%s\t%s" % (mult, letter, site))
                lines.append("(%s)" % text)
            lines.append("")
    write_text(os.path.join(outdir, "wyckoff.dat"), lines)

    lines = ["Magnetic space groups in the BNS setting (ISO-MAG table; see "
             "README).", "Written by tools/gen_symmetry_data.py.", ""]
    for e in mag:
        lines.append("BNS: %d.%d %s OG: %d.%d.%d %s" % (
            e.bns[0], e.bns[1], e.bns_label, e.og[0], e.og[1], e.og[2],
            e.og_label))
        if e.transform:
            lines.append("OG->BNS: " + e.transform)
        texts = [fmt_op(op, magnetic=True) for op in e.listed]
        cur = "Operators:"
        for t in texts:
            if len(cur) + 1 + len(t) > MSPGR_WRAP:
                lines.append(cur)
                cur = "\t" + t
            else:
                cur = cur + " " + t if cur != "\t" else cur + t
        lines.append(cur)
        for mult, letter, site, text, _ in e.positions:
            lines.append("%d%s %s %s" % (mult, letter, text, site))
        for src, text in e.extra:
            mult, letter, site, _, _ = e.positions[src]
            lines.append("%d%s %s %s" % (mult, letter, text, site))
        lines.append("")
    write_text(os.path.join(outdir, "mspgr.dat"), lines)


def write_text(path, lines):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        for line in lines:
            f.write(line + "\n")


# ---------------------------------------------------------------------------
# Grid factors for every entry

def fix_all_grids(groups, mag):
    fixed = []
    for n in range(1, 231):
        for e in groups[n]:
            pt = [(text, w) for _, _, _, text, w in e.positions]
            loaded = [op_to_mat(o) for o in e.ops]
            e.extra, e.factors = fix_grid(pt, e.ops, loaded,
                                          "%d/%d %s" % (n, e.setting, e.symbol))
            if e.extra:
                fixed.append("%d/%d %s" % (n, e.setting, e.symbol))
    mfixed = []
    for e in mag:
        pt = [(text, w) for _, _, _, text, w in e.positions]
        loaded = [op_to_mat(o) for o in e.ops]
        e.extra, e.factors = fix_grid(pt, e.ops, loaded, e.bns_label)
        if e.extra:
            mfixed.append(e.bns_label)
    return fixed, mfixed


def op_to_mat(op):
    """Doubles as the program gets them: through the text and the parser."""
    m = parse_symop(fmt_op(op, magnetic=True), ("x", "y", "z", ""), 4)
    return m


# ---------------------------------------------------------------------------
# Read-back check: the files as the program's loader reads them.

def read_lines(path, maxlen):
    with open(path, "rb") as f:
        data = f.read()
    check(b"\r" not in data, "%s contains CR" % path)
    check(data.endswith(b"\n"), "%s lacks a final line feed" % path)
    lines = data.decode("ascii").split("\n")[:-1]
    for i, l in enumerate(lines, 1):
        check(len(l) <= maxlen, "%s:%d longer than %d" % (path, i, maxlen))
    return lines


def scan_int(line, pos, width):
    """C "%<width>i": blanks skipped, then at most width characters; a
    leading 0 would switch to octal, which the files never use."""
    while pos < len(line) and line[pos] in " \t":
        pos += 1
    start = pos
    end = min(len(line), pos + width)
    if pos < end and line[pos] in "+-":
        pos += 1
    while pos < end and line[pos].isdigit():
        pos += 1
    text = line[start:pos]
    if not text.lstrip("+-").isdigit():
        return None, pos
    check(text.lstrip("+-") == "0" or not text.lstrip("+-").startswith("0"),
          "zero-padded integer %r" % text)
    return int(text), pos


def scan_header(line, path, lineno):
    """"%3i%3i%3i%3i%3i%s %s %s %s" as the C runtime scans it."""
    nums = []
    pos = 0
    for k in range(5):
        v, pos = scan_int(line, pos, 3)
        check(v is not None, "%s:%d header field %d" % (path, lineno, k))
        nums.append(v)
    check(pos < len(line) and line[pos] == " ",
          "%s:%d header: no blank after the integers" % (path, lineno))
    words = line[pos:].split()
    check(1 <= len(words) <= 4 and len(words[0]) == 1 and
          all(len(w) <= 5 for w in words[1:]),
          "%s:%d header symbol" % (path, lineno))
    sym = " ".join(words)
    check(len(sym) <= 23, "%s:%d symbol too long" % (path, lineno))
    return nums, sym


def mat_key(m):
    return tuple(round(m[i][j] * 144) for i in range(4) for j in range(4))


def exact_from_mat(m):
    r = tuple(int(round(m[i][j])) for i in range(3) for j in range(3))
    t = tuple(Fr(m[i][3]).limit_denominator(48) for i in range(3))
    return (r, t, int(round(m[3][3])))



def add_centring_copies(ops, cen):
    """Appends the centring-translated copies of ops (as the loader adds
    them) and reduces every translation into [0, 1)."""
    base = len(ops)
    for c in cen:
        for q in range(base):
            mm = [row[:] for row in ops[q]]
            for a in range(3):
                mm[a][3] += float(c[a])
            ops.append(mm)
    for mm in ops:
        for a in range(3):
            mm[a][3] = reduce_unit(mm[a][3])

def read_back(outdir):
    """Port of the loader: returns {number: [entry dict]} and the counts."""
    p = os.path.join(outdir, "spgro.dat")
    lines = read_lines(p, SPGRA_LINE_MAX)
    check(len(lines) >= 59, "spgro.dat: fewer than 59 lines")
    words = {}
    for i in range(59):
        f = lines[i].split()
        check(len(f) == 7 and f[0] == str(16 + i) and
              all(len(w) <= 9 for w in f[1:]), "spgro.dat line %d" % (i + 1))
        words[16 + i] = [expand_compact(w) for w in f[1:]]
    p = os.path.join(outdir, "spgra.dat")
    lines = read_lines(p, SPGRA_LINE_MAX)
    table = {n: [] for n in range(1, 231)}
    i = 0
    while i < len(lines):
        check(lines[i].strip() != "", "spgra.dat: blank line %d" % (i + 1))
        (n, s, _tid, cs, k), sym = scan_header(lines[i], p, i + 1)
        check(1 <= n <= 230 and cs in (0, 1) and k >= 1, "spgra header %d" % i)
        ops = []
        for j in range(k):
            m = parse_triplet(lines[i + 2 + j])
            ops.append(m)
            if cs:
                inv = [[-v for v in row] for row in m]
                inv[3][3] = m[3][3]
                ops.append(inv)
        letter = sym[0]
        cen = CENTRING.get(letter, []) if letter != "R" else (
            CENTRING["R"] if s in (1, 7) else [])
        add_centring_copies(ops, cen)
        check(s == len(table[n]) + 1, "spgra.dat: %d/%d out of order" % (n, s))
        table[n].append({"symbol": sym, "cs": cs, "centring": 1 + len(cen),
                         "ops": ops, "wyckoff": [], "magnetic": False})
        i += 2 + k
    for n in range(16, 75):
        o = 2 if n in ORTHO_TWO_ORIGIN else 1
        check(len(table[n]) == o, "group %d: %d standard entries" %
              (n, len(table[n])))
        for si, (_, rows) in enumerate(ORTHO_SETTINGS, 2):
            pmat = [[float(rows[a][b]) if a < 3 and b < 3 else
                     (1.0 if a == b else 0.0) for b in range(4)]
                    for a in range(4)]
            ptm = [[pmat[b][a] for b in range(4)] for a in range(4)]
            for io in range(o):
                src = table[n][io]
                ops = []
                for w in src["ops"]:
                    mm = mat_mul_affine(mat_mul_affine(ptm, w), pmat)
                    for a in range(3):
                        mm[a][3] = reduce_unit(mm[a][3])
                    ops.append(mm)
                table[n].append({"symbol": words[n][si - 1], "cs": src["cs"],
                                 "centring": src["centring"], "ops": ops,
                                 "wyckoff": [], "magnetic": False})
    p = os.path.join(outdir, "wyckoff.dat")
    lines = read_lines(p, SPGRA_LINE_MAX)
    i = 0
    while i < len(lines):
        (n, s, _tid, _cs, _k), sym = scan_header(lines[i], p, i + 1)
        check(1 <= n <= 230 and 1 <= s <= len(table[n]),
              "wyckoff.dat:%d names no entry" % (i + 1))
        ent = table[n][s - 1]
        check(ent["symbol"] == sym, "wyckoff.dat:%d symbol %s vs %s" %
              (i + 1, sym, ent["symbol"]))
        check(not ent["wyckoff"], "wyckoff.dat:%d entry twice" % (i + 1))
        i += 1
        while i < len(lines) and len(lines[i]) >= 2:
            f = lines[i].split("\t")
            check(len(f) == 3 and f[0].isdigit() and len(f[1]) == 1 and
                  len(f[2]) <= 9 and "(" not in lines[i],
                  "wyckoff.dat:%d position line" % (i + 1))
            i += 1
            check(i < len(lines) and lines[i].startswith("(") and
                  lines[i].endswith(")") and " " not in lines[i],
                  "wyckoff.dat:%d coordinates" % (i + 1))
            ent["wyckoff"].append(parse_triplet(lines[i][1:-1]))
            i += 1
            while i < len(lines) and "(" in lines[i]:
                i += 1
        i += 1
    counts = {n: len(table[n]) for n in table}
    for n in range(1, 231):
        for j, ent in enumerate(table[n]):
            check(ent["wyckoff"], "%d/%d has no Wyckoff positions" % (n, j + 1))
    p = os.path.join(outdir, "mspgr.dat")
    lines = read_lines(p, MSPGR_LINE_MAX)
    i = 0
    nmag = 0
    while i < len(lines):
        if "BNS: " not in lines[i]:
            i += 1
            continue
        w = lines[i].split()
        check(len(w) == 6 and all(len(x) <= 14 for x in w[2:]) and
              len(w[0]) <= 31 and len(w[1]) <= 32,
              "mspgr.dat:%d BNS line" % (i + 1))
        n, serial = (int(x) for x in w[1].split("."))
        check(1 <= n <= 230, "mspgr.dat:%d parent" % (i + 1))
        check(len("%s %s" % (w[4], w[5])) <= 34, "og symbol")
        i += 1
        if "OG->BNS:" in lines[i]:
            i += 1
        check("Operators" in lines[i], "mspgr.dat:%d operators" % (i + 1))
        texts = lines[i].split(":", 1)[1].split()
        i += 1
        while lines[i].startswith("\t"):
            texts += lines[i].split()
            i += 1
        ops = []
        for t in texts:
            check("(" not in t and "'" not in t and ")" not in t,
                  "mspgr.dat operator %s" % t)
            ops.append(parse_symop(t, ("x", "y", "z", ""), 4))
        wy = []
        first = True
        while i < len(lines) and (first or lines[i][:1].isdigit()):
            first = False
            l = lines[i]
            j = 0
            while l[j].isdigit():
                j += 1
            rest = l[j + 1:].split()
            check(j > 0 and len(rest) == 2 and len(rest[0]) <= 31 and
                  len(rest[1]) <= 10, "mspgr.dat:%d position" % (i + 1))
            wy.append(parse_triplet(rest[0]))
            i += 1
        check(i < len(lines) and lines[i] == "",
              "mspgr.dat:%d entry not followed by a blank line" % (i + 1))
        letter = w[2][0]
        cen = CENTRING.get(letter, []) if letter != "R" else CENTRING["R"]
        add_centring_copies(ops, cen)
        table[n].append({"symbol": w[2], "cs": 0, "centring": 1 + len(cen),
                         "ops": ops, "wyckoff": wy, "magnetic": True,
                         "bns": (n, serial)})
        nmag += 1
    return table, counts, nmag


def laue_symbol(n, symbol):
    L = symbol[0]
    if n >= 207:
        c = "m -3 m"
    elif n >= 195:
        c = "m -3"
    elif n >= 177:
        c = "6/m m m"
    elif n >= 168:
        c = "6/m"
    elif n >= 149:
        c = "-3 m" if L == "R" else ("-3 m 1" if symbol[-1] == "1"
                                     else "-3 1 m")
    elif n >= 143:
        c = "-3"
    elif n >= 89:
        c = "4/m m m"
    elif n >= 75:
        c = "4/m"
    elif n >= 16:
        c = "m m m"
    elif n >= 3:
        c = "2/m"
    else:
        c = "-1"
    return "%c %s" % (L, c)


def verify(outdir, groups=None, spgro=None, mag=None):
    table, counts, nmag = read_back(outdir)
    total = sum(counts.values())
    check(total == 673, "%d ordinary entries" % total)
    check(nmag == 1651, "%d magnetic entries" % nmag)
    check(max(counts.values()) <= 255, "count over 8 bits")
    symbols = set()
    for n in range(1, 231):
        for ent in table[n]:
            symbols.add(ent["symbol"])
    nwy = 0
    for n in range(1, 231):
        for j, ent in enumerate(table[n]):
            what = "%d/%d %s" % (n, j + 1, ent["symbol"])
            keys = [mat_key(m) for m in ent["ops"]]
            check(len(set(keys)) == len(keys), what + ": duplicates")
            ex = [exact_from_mat(m) for m in ent["ops"]]
            check(ex[0] == (IDENTITY_R, (0, 0, 0), 1), what + ": identity")
            check(group_closure_ok(ex), what + ": not closed")
            check(len(ex) % ent["centring"] == 0, what + ": centring")
            if ent["cs"]:
                check(op_mod(((-1, 0, 0, 0, -1, 0, 0, 0, -1), (0, 0, 0), 1))
                      in set(ex), what + ": flagged without inversion")
            check(laue_symbol(n, ent["symbol"]) in symbols,
                  what + ": Laue symbol %s missing" %
                  laue_symbol(n, ent["symbol"]))
            f = grid_factors(ent["wyckoff"], ent["ops"])
            wy = [exact_from_mat(m) for m in ent["wyckoff"]]
            probs = grid_problems(f, ex, wy)
            check(not probs, what + ": grid factors %s: %s" % (f, probs[:2]))
            nwy += len(ent["wyckoff"])
            if groups is not None and j < counts[n]:
                e = groups[n][j]
                check(set(ex) == set(e.ops) and len(ex) == len(e.ops),
                      what + ": differs from the generated entry")
                check(len(ent["wyckoff"]) == len(e.positions) + len(e.extra),
                      what + ": Wyckoff count")
    # Ordinary entries against cctbx, each in its own setting.
    tab = table_symbols()
    for n in range(1, 231):
        for j in range(counts[n]):
            ent = table[n][j]
            what = "%d/%d %s" % (n, j + 1, ent["symbol"])
            g = cctbx_group_for(n, j, counts[n], ent["symbol"], tab)
            ex = set(exact_from_mat(m) for m in ent["ops"])
            check(ex == cctbx_set(g) and len(ent["ops"]) == g.order_z(),
                  what + ": operators differ from cctbx")
            check(ent["cs"] == (1 if g.is_origin_centric() else 0),
                  what + ": centrosymmetric flag")
            check(ent["centring"] == g.n_ltr(), what + ": centring")
            # the symbol (or its older alias) describes these operators up
            # to an origin shift
            symbol_matches(n, j, counts[n], ent["symbol"], ex, what)
    return counts, nmag, nwy


def cctbx_group_for(n, j, count, symbol, tab):
    """cctbx's group of database entry j of group n, derived independently
    (orthorhombic settings through cctbx's own change of basis)."""
    if 16 <= n <= 74:
        o = 2 if n in ORTHO_TWO_ORIGIN else 1
        std = [s for _, s in tab[n] if s.qualifier() == ""]
        base = std[j % o]
        sgi = sgtbx.space_group_info(symbol="Hall: " + base.hall())
        si = j // o
        if si == 0:
            return sgi.group()
        name = ORTHO_SETTINGS[si - 1][0]
        cb = sgtbx.change_of_basis_op(CCTBX_CB[name])
        return sgi.change_basis(cb).group()
    syms = tab[n]
    if 3 <= n <= 15:
        order = (MONO_ORDER_3 if len(syms) == 3 else
                 MONO_ORDER_9 if len(syms) == 9 else MONO_ORDER_18)
        byq = {s.qualifier(): s for _, s in syms}
        return sgtbx.space_group(byq[order[j]].hall())
    return sgtbx.space_group(syms[j][1].hall())


def ordinary_entries():
    """(number, setting index, cctbx group) of every ordinary database entry,
    counted as the loader stores them: the table's settings, and six
    orthorhombic settings, twice for the groups with two origins."""
    tab = table_symbols()
    for n in range(1, 231):
        if 16 <= n <= 74:
            count = 6 * (2 if n in ORTHO_TWO_ORIGIN else 1)
        else:
            count = len(tab[n])
        for j in range(count):
            yield n, j, cctbx_group_for(n, j, count, "", tab)


def write_reference(path, lines):
    """A reference file for the unit tests, its directory made if need be."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_text(path, lines)
    print("wrote %s" % path)


def symbol_matches(n, j, count, symbol, ex, what):
    cand = symbol
    if n in OLD_SYMBOL_ALIASES:
        o = 2 if n in ORTHO_TWO_ORIGIN else 1
        cand = OLD_SYMBOL_ALIASES[n][j // o]
    if n in (10, 12):
        return   # short symbols shared by several settings
    try:
        sgi = sgtbx.space_group_info(symbol=cand)
    except RuntimeError:
        raise GenError(what + ": cctbx does not know %s" % cand)
    check(sgi.type().number() == n, what + ": symbol names group %d" %
          sgi.type().number())
    if n in TWO_ORIGIN_GROUPS or n in R_GROUPS:
        return   # the same symbol names both entries
    ref = cctbx_set(sgi.group())
    check(set(r for r, _, _ in ref) == set(r for r, _, _ in ex),
          what + ": symbol %s rotations" % cand)
    # look for an origin shift s with W(x + s) - s in the reference set;
    # every translation here is a multiple of 1/24
    def as24(t):
        return tuple(int(x * 24) % 24 for x in t)
    exi = [(r, as24(t)) for r, t, _ in ex]
    refi = set((r, as24(t)) for r, t, _ in ref)
    for sx in range(24):
        for sy in range(24):
            for sz in range(24):
                s = (sx, sy, sz)
                for r, t in exi:
                    ts = tuple((t[i] + r[3 * i] * s[0] + r[3 * i + 1] * s[1] +
                                r[3 * i + 2] * s[2] - s[i]) % 24
                               for i in range(3))
                    if (r, ts) not in refi:
                        break
                else:
                    return
    raise GenError(what + ": symbol %s does not describe the operators" % cand)


def verify_magnetic(outdir, mag):
    import spglib
    table, counts, _ = read_back(outdir)
    k = 0
    for n in range(1, 231):
        for ent in table[n][counts[n]:]:
            e = mag[k]
            k += 1
            what = "magnetic %s" % e.bns_label
            check(ent["bns"] == e.bns, what + ": order")
            ex = [exact_from_mat(m) for m in ent["ops"]]
            check(len(set(ex)) == len(ex), what + ": duplicates")
            check(set(ex) == set(e.ops), what + ": differs from the table")
            check(group_closure_ok(ex), what + ": not closed")
            check(ex[0] == (IDENTITY_R, (0, 0, 0), 1), what + ": identity")
    check(k == len(mag), "magnetic count")
    # spglib: the same group sizes and time-reversal counts, and the same
    # operator sets wherever spglib uses the same setting.
    same = 0
    for uni, e in enumerate(mag, 1):
        t = spglib.get_magnetic_spacegroup_type(uni)
        check(t["bns_number"] == "%d.%d" % e.bns, "spglib numbering %d" % uni)
        check(t["og_number"] == "%d.%d.%d" % e.og, "spglib OG %d" % uni)
        d = spglib.get_magnetic_symmetry_from_database(uni)
        sp = set()
        for R, T, tr in zip(d["rotations"], d["translations"],
                            d["time_reversals"]):
            sp.add((tuple(int(v) for v in R.flatten()),
                    mod1(Fr(float(v)).limit_denominator(48) for v in T),
                    -1 if tr else 1))
        check(len(sp) == len(e.ops), "spglib order %s" % e.bns_label)
        check(sum(1 for o in sp if o[2] < 0) ==
              sum(1 for o in e.ops if o[2] < 0), "spglib primes %s" %
              e.bns_label)
        if sp == set(e.ops):
            same += 1
    return same


# ---------------------------------------------------------------------------

_T0 = None


def progress(what):
    import time
    global _T0
    if _T0 is None:
        _T0 = time.time()
    print("[%6.1f s] %s" % (time.time() - _T0, what), file=sys.stderr)


def main():
    progress("start")
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "data"))
    ap.add_argument("--magnetic-db", default=None)
    ap.add_argument("--check-only", action="store_true")
    a = ap.parse_args()
    try:
        if a.check_only:
            counts, nmag, nwy = verify(a.out)
            print("checked: %d ordinary entries, %d magnetic, %d positions"
                  % (sum(counts.values()), nmag, nwy))
            return 0
        groups, spgro = build_ordinary()
        progress("ordinary groups built")
        mag, _credit = build_magnetic(find_magnetic_db(a.magnetic_db))
        progress("magnetic groups read")
        fixed, mfixed = fix_all_grids(groups, mag)
        progress("grid factors checked")
        write_files(a.out, groups, spgro, mag)
        counts, nmag, nwy = verify(a.out, groups, spgro, mag)
        progress("files read back and checked")
        same = verify_magnetic(a.out, mag)
        progress("magnetic groups checked")
        print("wrote %s: %d ordinary entries (%d in spgra.dat), %d magnetic, "
              "%d Wyckoff records" % (a.out, sum(counts.values()),
                                      sum(1 for n in groups for e in groups[n]
                                          if e.listed is not None),
                                      nmag, nwy))
        print("orbit images added for %d ordinary entries: %s" %
              (len(fixed), ", ".join(fixed)))
        print("orbit images added for %d magnetic entries" % len(mfixed))
        print("spglib agrees on all group orders and time-reversal counts; "
              "identical operator sets for %d of 1651 (the others are in "
              "another origin or axis setting there)" % same)
    except GenError as ex:
        print("error: %s" % ex, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
