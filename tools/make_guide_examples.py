#!/usr/bin/python3
"""Writes the examples of docs/user-guide.md into docs/examples/: one short
data set in each format the program reads, from known structures with
cctbx, with fixed seeds (the files are reproducible):

  nacl.mem                NaCl, X-ray structure factors (MEM(F)): isolated
                          reflections, two groups of reflections of equal d
                          (5 1 1 with 3 3 3, 6 0 0 with 4 4 2), unobserved ones
  tic.mem                 TiC, neutron structure factors: Ti has a negative
                          scattering length, so F000 has two parts
  nacl_int.mep            NaCl intensities on the absolute scale, with the
                          composition in place of F000 (MEM(I))
  nacl_fos.fos            NaCl amplitudes with the intensities and their
                          uncertainties they came from
  nacl_unmerged.hkl       NaCl intensities in the SHELX HKLF 4 layout,
                          unmerged (two equivalents of each reflection), on
                          an arbitrary scale, with batch numbers
  nacl_ffo.ffo            the same intensities as h k l c1 .. c7 lines
  quartz_list6.fcf        alpha-quartz (SiO2, P 31 2 1), SHELXL LIST 6 layout
  quartz.BayMEM           the same structure factors as a BayMEM file

The condition files, the header, the answers and the density-file reader
beside them are written by hand. Run with Debian's /usr/bin/python3
(python3-cctbx)."""

import math
import os
import random

from cctbx import miller

from memfile import f000 as electrons
from memfile import structure

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "docs", "examples")

NACL_CELL = (5.6411, 5.6411, 5.6411, 90, 90, 90)
NACL_ATOMS = [("Na1", "Na", (0.0, 0.0, 0.0), 1.6), ("Cl1", "Cl", (0.5, 0.5, 0.5), 1.2)]
NACL_D_MIN = 0.8
# Reflections of equal d fitted as one group, and those left unobserved.
NACL_GROUPS = [((5, 1, 1), (3, 3, 3)), ((6, 0, 0), (4, 4, 2))]
NACL_UNOBSERVED = [(5, 3, 1), (6, 2, 0)]

TIC_CELL = (4.3274, 4.3274, 4.3274, 90, 90, 90)
TIC_ATOMS = [("Ti1", "Ti", (0.0, 0.0, 0.0), 0.3), ("C1", "C", (0.5, 0.5, 0.5), 0.4)]

QUARTZ_CELL = (4.9134, 4.9134, 5.4052, 90, 90, 120)
# Si on the two-fold axis (3a), O in the general position: Si-O 1.604 and
# 1.613 A.
QUARTZ_ATOMS = [("Si1", "Si", (0.4697, 0.0, 1.0 / 3.0), 0.6), ("O1", "O", (0.4135, 0.2669, 0.4524), 1.1)]
QUARTZ_D_MIN = 1.2


def unique(xs, d_min):
    """(hkl, Fc) of the unique reflections to d_min, by ascending 1/d; cubic
    indices as h >= k >= l >= 0."""
    ms = miller.build_set(crystal_symmetry=xs.crystal_symmetry(), anomalous_flag=False, d_min=d_min)
    ms = ms.sort(by_value="resolution", reverse=False)
    f = ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc()
    cubic = xs.space_group().crystal_system() == "Cubic"
    rows = []
    for h, c in zip(f.indices(), f.data()):
        h = tuple(sorted((abs(v) for v in h), reverse=True)) if cubic else tuple(h)
        if h != (0, 0, 0):
            rows.append((h, c))
    return rows


def noisy(rng, amp, noise, floor):
    """amp with Gaussian noise of sigma = noise amp + floor; (value, sigma)."""
    sigma = noise * amp + floor
    return amp + rng.gauss(0.0, 1.0) * sigma, sigma


def multiplicity(xs, hkl):
    return miller.set(xs.crystal_symmetry(), indices=miller.flex.miller_index([hkl]),
                      anomalous_flag=False).multiplicities().data()[0]


def cell_line(cell):
    return " ".join("%g" % v for v in cell)


def write(name, text):
    with open(os.path.join(OUT, name), "w", newline="\n") as out:
        out.write(text)


def nacl_mem():
    xs = structure(NACL_CELL, "F m -3 m", NACL_ATOMS)
    rng = random.Random(2701)
    rows = {}
    for hkl, f in unique(xs, NACL_D_MIN):
        value, sigma = noisy(rng, abs(f), 0.01, 0.05)
        rows[hkl] = (math.copysign(value, f.real), sigma)
    grouped = {h for g in NACL_GROUPS for h in g}
    isolated = [h for h in rows if h not in grouped and h not in NACL_UNOBSERVED]
    lines = ["NaCl, X-ray structure factors of a model with 1% noise",
             cell_line(NACL_CELL),
             "F m -3 m: Na at 0 0 0, Cl at 1/2 1/2 1/2 (this line is not read)",
             "225 1 32 32 32",
             "112.0",
             "%d" % len(isolated)]
    lines += ["%4d%4d%4d %10.4f %8.4f %8.4f" % (h + (rows[h][0], 0.0, rows[h][1])) for h in isolated]
    lines.append("%d" % len(NACL_GROUPS))
    for group in NACL_GROUPS:
        # G: the root mean square amplitude of the members, by multiplicity.
        m = [multiplicity(xs, h) for h in group]
        g = math.sqrt(sum(mi * rows[h][0] ** 2 for mi, h in zip(m, group)) / sum(m))
        sigma = max(rows[h][1] for h in group)
        lines.append("%d" % len(group))
        lines.append("%4d%4d%4d %10.4f %8.4f" % (group[0] + (g, sigma)))
        lines += ["%4d%4d%4d" % h for h in group[1:]]
    lines.append("%d" % len(NACL_UNOBSERVED))
    lines += ["%4d%4d%4d" % h for h in NACL_UNOBSERVED]
    write("nacl.mem", "\n".join(lines) + "\n")


def tic_mem():
    xs = structure(TIC_CELL, "F m -3 m", TIC_ATOMS, table="neutron")
    rng = random.Random(2702)
    rows = []
    for hkl, f in unique(xs, NACL_D_MIN):
        value, sigma = noisy(rng, abs(f), 0.01, 0.05)
        rows.append(hkl + (math.copysign(value, f.real), 0.0, sigma))
    lines = ["TiC, neutron structure factors (fm) of a model with 1% noise",
             cell_line(TIC_CELL),
             "F m -3 m: Ti at 0 0 0 (b = -3.438 fm), C at 1/2 1/2 1/2 (b = 6.646 fm)",
             "225 1 24 24 24",
             "%.3f %.3f" % (4 * 6.646, 4 * -3.438),
             "%d" % len(rows)]
    lines += ["%4d%4d%4d %10.4f %8.4f %8.4f" % r for r in rows]
    lines += ["0", "0"]
    write("tic.mem", "\n".join(lines) + "\n")


def nacl_intensities(seed, scale):
    """(hkl, I, sigma(I)) of the unique reflections, I = scale |F|^2 with 2%
    noise."""
    xs = structure(NACL_CELL, "F m -3 m", NACL_ATOMS)
    rng = random.Random(seed)
    rows = []
    for hkl, f in unique(xs, NACL_D_MIN):
        i = scale * abs(f) ** 2
        value, sigma = noisy(rng, i, 0.02, 0.01 * scale)
        rows.append((hkl, value, sigma))
    return rows


def nacl_mep():
    rows = nacl_intensities(2703, 1.0)
    lines = ["NaCl, X-ray intensities of a model on the absolute scale, 2% noise",
             cell_line(NACL_CELL),
             "this line is not read",
             "225 1 32 32 32",
             "Na 4, Cl 4",
             "%d" % len(rows)]
    lines += ["%4d%4d%4d %10.2f %4.1f %8.2f" % (h + (i, 0.0, s)) for h, i, s in rows]
    lines += ["0", "0"]
    write("nacl_int.mep", "\n".join(lines) + "\n")


def nacl_fos():
    xs = structure(NACL_CELL, "F m -3 m", NACL_ATOMS)
    rng = random.Random(2704)
    rows = []
    for hkl, f in unique(xs, NACL_D_MIN):
        amp, sigma_f = noisy(rng, abs(f), 0.01, 0.05)
        intensity = amp * amp
        rows.append(hkl + (math.copysign(amp, f.real), 0.0, 2.0 * amp * sigma_f, intensity))
    lines = ["NaCl, X-ray amplitudes with the intensities they came from",
             cell_line(NACL_CELL),
             "this line is not read",
             "32 32 32 225 1",
             "1.0 0.0",
             "112.0 0.0 0",
             "%d" % len(rows)]
    lines += ["%4d%4d%4d %10.4f %4.1f %8.3f %10.2f" % r for r in rows]
    lines += ["0", "0"]
    write("nacl_fos.fos", "\n".join(lines) + "\n")


def equivalents(hkl):
    """Two symmetry equivalents of a cubic reflection: itself and a permuted,
    sign-changed one."""
    h, k, l = hkl
    return [(h, k, l), (-k, l, -h)]


def nacl_hkl_and_ffo():
    rng = random.Random(2705)
    scale = 0.37
    hkl_lines, ffo_lines = [], ["< NaCl intensities: h k l c1 c2 c3 c4 c5 c6 c7 (c2 = I, c7 = (I / 2 sigma)^2)"]
    batch = 0
    for hkl, i_mean, _ in nacl_intensities(2705, scale):
        for eq in equivalents(hkl):
            batch = batch % 3 + 1
            value, sigma = noisy(rng, i_mean, 0.02, 0.01 * scale)
            hkl_lines.append("%4d%4d%4d%8.2f%8.2f%4d" % (eq + (value, sigma, batch)))
        # The ffo file: one line per unique reflection; c7 from sigma(I).
        value, sigma = noisy(rng, i_mean, 0.02, 0.01 * scale)
        c7 = (value / (2.0 * sigma)) ** 2
        ffo_lines.append("%4d%4d%4d %9.3f %9.3f %5.2f %5.2f %5.2f %5.2f %10.3f"
                         % (hkl + (math.sqrt(value), value, 0.0, 0.0, 0.0, 0.0, c7)))
    hkl_lines.append("%4d%4d%4d%8.2f%8.2f" % (0, 0, 0, 0.0, 0.0))
    write("nacl_unmerged.hkl", "\n".join(hkl_lines) + "\n")
    write("nacl_ffo.ffo", "\n".join(ffo_lines) + "\n")


def quartz_files():
    xs = structure(QUARTZ_CELL, "P 31 2 1", QUARTZ_ATOMS)
    rng = random.Random(2706)
    rows = []
    for hkl, f in unique(xs, QUARTZ_D_MIN):
        # F^2 with noise of sigma(F^2) = 2 |Fc| sigma(F) + sigma(F)^2 (it may
        # fall below 0, as measured F^2 can); the amplitude A of the BayMEM
        # file with noise of sigma(F).
        sigma = 0.02 * abs(f) + 0.1
        f2, sigma_f2 = noisy(rng, abs(f) ** 2, 0.0, 2.0 * abs(f) * sigma + sigma * sigma)
        amp = max(abs(f) + rng.gauss(0.0, 1.0) * sigma, 0.0)
        rows.append((hkl, f2, sigma_f2, amp, sigma, f))
    ops = [op.as_xyz(separator=", ") for op in xs.space_group().all_ops()]
    f000 = electrons(xs)

    fcf = ["data_quartz",
           "_exptl_crystal_F_000 %d" % f000,
           "_cell_length_a 4.9134(2)",
           "_cell_length_b 4.9134(2)",
           "_cell_length_c 5.4052(3)",
           "_cell_angle_alpha 90",
           "_cell_angle_beta 90",
           "_cell_angle_gamma 120",
           "loop_",
           " _space_group_symop_operation_xyz"]
    fcf += [" '%s'" % op for op in ops]
    fcf += ["loop_", " _refln_index_h", " _refln_index_k", " _refln_index_l",
            " _refln_F_squared_meas", " _refln_F_squared_sigma", " _refln_F_calc", " _refln_phase_calc"]
    for (h, k, l), f2, sigma_f2, _, _, f in rows:
        phase = round(math.degrees(math.atan2(f.imag, f.real)), 1) % 360.0
        fcf.append("%4d%4d%4d %9.2f %7.2f %8.2f %6.1f" % (h, k, l, f2, sigma_f2, abs(f), phase))
    write("quartz_list6.fcf", "\n".join(fcf) + "\n")

    baymem = ["title alpha-quartz",
              "dimension 3",
              "voxel 0 0 0",
              "cell 4.9134 4.9134 5.4052 90 90 120",
              "spacegroup P3121",
              "centers",
              "0 0 0",
              "endcenters",
              "symmetry"]
    baymem += [op.replace("x", "x1").replace("y", "x2").replace("z", "x3")
               for op in (o.as_xyz(separator=" ") for o in xs.space_group().all_ops())]
    baymem += ["endsymmetry", "electrons %d" % f000, "fbegin"]
    for (h, k, l), _, _, amp, sigma, f in rows:
        a, b = amp * f.real / abs(f), amp * f.imag / abs(f)
        baymem.append("%4d%4d%4d %9.4f %9.4f %7.4f" % (h, k, l, a, b, sigma))
    baymem.append("endf")
    write("quartz.BayMEM", "\n".join(baymem) + "\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    nacl_mem()
    tic_mem()
    nacl_mep()
    nacl_fos()
    nacl_hkl_and_ffo()
    quartz_files()


if __name__ == "__main__":
    main()
