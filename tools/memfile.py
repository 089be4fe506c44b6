"""Writes MEM(F) data sets (.mem) from a known structure with cctbx.

Shared by the example and the synthetic test data generators; run them with
Debian's /usr/bin/python3 (python3-cctbx)."""

import random

from cctbx import crystal, miller, xray
from cctbx.array_family import flex
from cctbx.eltbx import tiny_pse


def structure(cell, symbol, atoms, table="it1992"):
    """atoms: (label, element, (x, y, z), B); table "neutron" gives coherent
    scattering lengths in fm."""
    symm = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
    scatterers = flex.xray_scatterer(
        [xray.scatterer(label=l, site=s, b=b, scattering_type=t) for l, t, s, b in atoms])
    xs = xray.structure(crystal_symmetry=symm, scatterers=scatterers)
    xs.scattering_type_registry(table=table)
    return xs


def f000(xs):
    """The number of electrons in the cell."""
    return sum(tiny_pse.table(s.scattering_type).atomic_number() * s.multiplicity()
               for s in xs.scatterers())


def all_sites(xs):
    """Every symmetry copy of every atom in the cell, fractional in [0, 1)."""
    sites = []
    for s in xs.scatterers():
        z = tiny_pse.table(s.scattering_type).atomic_number()
        seen = []
        for op in xs.space_group().all_ops():
            p = [c % 1.0 for c in op * s.site]
            p = [0.0 if abs(c - 1.0) < 1e-9 else c for c in p]
            if not any(max(min(abs(a - b), 1 - abs(a - b)) for a, b in zip(p, q)) < 1e-6 for q in seen):
                seen.append(p)
        sites.extend((s.label, z, p) for p in seen)
    return sites


def write_mem(path, title, xs, d_min, noise=0.0, sigma_floor=0.05, unobserved_every=0,
              seed=1, note="cctbx structure factors", f000_line=None):
    """Unique reflections to d_min (the asymmetric unit of the Laue class for
    centrosymmetric groups, of the point group otherwise), |F| scaled by
    1 + N(0,1) * sigma / |F| with sigma = noise * |F| + sigma_floor.
    f000_line replaces the line "F000 0" (for F000+ F000- lambda)."""
    symm = xs.crystal_symmetry()
    centric = symm.space_group().is_centric()
    ms = miller.build_set(crystal_symmetry=symm, anomalous_flag=not centric, d_min=d_min)
    ms = ms.sort(by_value="resolution", reverse=False)
    f = ms.structure_factors_from_scatterers(xray_structure=xs, algorithm="direct").f_calc()
    rng = random.Random(seed)
    observed, unobserved = [], []
    for n, (hkl, fc) in enumerate(zip(f.indices(), f.data())):
        if hkl == (0, 0, 0):
            continue
        if unobserved_every and n % unobserved_every == unobserved_every - 1:
            unobserved.append(hkl)
            continue
        amp = abs(fc)
        sigma = noise * amp + sigma_floor
        scale = 1.0 + rng.gauss(0.0, 1.0) * sigma / amp if (amp > 0 and noise > 0) else 1.0
        observed.append((hkl, fc.real * scale, fc.imag * scale, sigma))
    if centric:
        observed = [(hkl, a, 0.0, s) for hkl, a, _, s in observed]
    write_rows(path, title, xs, note, f000_line if f000_line is not None else "%.4f 0" % f000(xs),
               observed, unobserved)
    return len(observed), len(unobserved)


def write_rows(path, title, xs, note, f000_line, observed, unobserved=(),
               row_format="%4d%4d%4d %12.5f %12.5f %10.5f\n", grid=(0, 0, 0)):
    """A .mem file of the given rows: observed (hkl, A, B, sigma) as isolated
    reflections, no groups, then the unobserved indices; grid 0 0 0 leaves
    the divisions to the program."""
    symm = xs.crystal_symmetry()
    with open(path, "w", newline="\n") as out:
        out.write(title + "\n")
        out.write("%.5f %.5f %.5f %.4f %.4f %.4f\n" % symm.unit_cell().parameters())
        out.write(note + "\n")
        out.write("%d 1 %d %d %d\n" % ((symm.space_group_info().type().number(),) + tuple(grid)))
        out.write(f000_line + "\n")
        out.write("%d\n" % len(observed))
        for (h, k, l), a, b, s in observed:
            out.write(row_format % (h, k, l, a, b, s))
        out.write("0\n")
        out.write("%d\n" % len(unobserved))
        for h, k, l in unobserved:
            out.write("%4d%4d%4d\n" % (h, k, l))


def scattering_lengths(xs):
    """For a structure made with table "neutron": each scattering type's
    length (fm), and F000+ and F000-, the sums over the cell of the positive
    and of the negative lengths."""
    registry = xs.scattering_type_registry()
    values = registry.unique_form_factors_at_d_star_sq(0.0)
    lengths = {t: values[i] for t, i in registry.type_index_pairs_as_dict().items()}
    plus = minus = 0.0
    for s in xs.scatterers():
        b = lengths[s.scattering_type] * s.multiplicity()
        if b > 0:
            plus += b
        else:
            minus += b
    return lengths, plus, minus
