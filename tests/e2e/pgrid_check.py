#!/usr/bin/python3
"""An independent reader of density grid files for the end-to-end tests.

  pgrid_check.py layout FILE N1 N2 N3 NSYM
      header words, zero title padding, symmetry block, file size, and the
      records in orbit-minimum order (each record's voxel is the smallest
      linear index of its orbit, and the records ascend)
  pgrid_check.py flat FILE F000
      every density equals F000 / cell volume
  pgrid_check.py peaks FILE SITES [minus]
      the largest local maxima of the density lie within one voxel of the
      model's atom sites, and the heights of well separated atoms rank like
      their atomic numbers; with minus, the same for the largest magnitudes
      of the negative density (the second value of two-value records)
  pgrid_check.py signed FILE SITES
      a file of two densities (positive and negative) of a model with
      scattering lengths b (the SITES column after the label): each atom has
      a maximum of the density of its sign within one voxel of its site
  pgrid_check.py correlate FILE1 FILE2 MIN
      the two files hold densities on the same asymmetric unit whose
      correlation (of the total density, record by record) is at least MIN
  pgrid_check.py vectors FILE RES COUNT
      the COUNT largest local maxima of a Patterson-type density each lie
      within 0.35 A of an interatomic vector of the model in the SHELX file
      RES (CELL, LATT, SYMM and atom lines; the vectors by gemmi's operators)
  pgrid_check.py entropy FILE F000 REPORTED
      the information entropy of the density against the flat prior,
      -sum rho ln(rho / p) over the cell per F000 (p = F000 / V), is
      REPORTED (the report's line) within the file's single precision

Exit status 0 when the check holds; the reason is printed otherwise."""

import math
import struct
import sys

import gemmi
import numpy as np


def read(path):
    data = open(path, "rb").read()
    pos = 0

    def ints(n):
        nonlocal pos
        v = struct.unpack_from("<%di" % n, data, pos)
        pos += 4 * n
        return v

    def floats(n):
        nonlocal pos
        v = struct.unpack_from("<%df" % n, data, pos)
        pos += 4 * n
        return v

    f = {"size": len(data)}
    f["words"] = ints(4)
    pos += f["words"][3]
    f["title"] = data[pos:pos + 80]
    pos += 80
    f["constant"], f["symmetry"], f["values"], f["ngrid"] = ints(4)
    f["grid"] = ints(3)
    (f["nasym"],) = ints(1)
    f["cell"] = floats(6)
    f["ops"] = []
    if f["symmetry"] == 1:
        nsym, f["reserved"], ncent = ints(3)
        for _ in range(nsym):
            r = ints(9)
            t = ints(3)
            rot = np.array(r).reshape(3, 3).T  # stored column by column
            f["ops"].append((rot, np.array(t)))
        f["centring"] = [ints(3) for _ in range(ncent)]
    f["records_at"] = pos
    f["index"], f["density"] = [], []
    for _ in range(f["nasym"]):
        if f["symmetry"] == 1:
            f["index"].append(ints(1)[0])
        f["density"].append(floats(f["values"]))
    f["end"] = pos
    return f


def volume(cell):
    a, b, c, al, be, ga = cell
    ca, cb, cg = (math.cos(math.radians(x)) for x in (al, be, ga))
    return a * b * c * math.sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg)


def coords(f):
    n1, n2, n3 = f["grid"]
    if f["symmetry"] != 1:
        # Without symmetry every voxel is its own record, in scan order.
        return [(x, y, z) for z in range(n3) for y in range(n2) for x in range(n1)]
    out = []
    for g in f["index"]:
        x = g % (n1 + 1)
        y = (g // (n1 + 1)) % (n2 + 1)
        z = g // ((n1 + 1) * (n2 + 1))
        out.append((x, y, z))
    return out


def images(f, p):
    if not f["ops"]:
        return {tuple(p)}
    n = np.array(f["grid"])
    return {tuple(((rot @ np.array(p)) + t) % n) for rot, t in f["ops"]}


def full_grid(f, value=0):
    n1, n2, n3 = f["grid"]
    rho = np.full((n3, n2, n1), np.nan)
    for (x, y, z), d in zip(coords(f), f["density"]):
        for (i, j, k) in images(f, (x, y, z)):
            rho[k, j, i] = d[value]
    return rho


def fail(message):
    print(message)
    sys.exit(1)


def check_layout(path, n, nsym):
    f = read(path)
    if f["words"] != (3, 0, 0, 0):
        fail("header words %s" % (f["words"],))
    title = f["title"]
    end = title.index(b"\0")
    if any(title[end:]):
        fail("title padding is not zero")
    if (f["constant"], f["ngrid"]) != (1, 3) or tuple(f["grid"]) != tuple(n):
        fail("fixed items %s %s %s" % (f["constant"], f["ngrid"], f["grid"]))
    if f["symmetry"] != (1 if nsym >= 2 else 0) or len(f["ops"]) != (nsym if nsym >= 2 else 0):
        fail("symmetry flag %d with %d operators" % (f["symmetry"], len(f["ops"])))
    if f["symmetry"] == 1 and (f["reserved"] != 0 or f["centring"] != [(0, 0, 0)]):
        fail("symmetry block reserved word or centring vectors")
    if f["end"] != f["size"]:
        fail("file size %d, records end at %d" % (f["size"], f["end"]))
    n1, n2, _ = n
    linear = [(z * n2 + y) * n1 + x for x, y, z in coords(f)]
    if linear != sorted(linear) or len(set(linear)) != len(linear):
        fail("records are not in ascending voxel order")
    for (x, y, z), v in zip(coords(f), linear):
        smallest = min((k * n2 + j) * n1 + i for i, j, k in images(f, (x, y, z)))
        if smallest != v:
            fail("voxel %s is not the smallest of its orbit" % ((x, y, z),))
    # The orbits of the records tile the cell exactly once.
    covered = sum(len(images(f, p)) for p in coords(f)) if f["symmetry"] == 1 else f["nasym"]
    if covered != n[0] * n[1] * n[2]:
        fail("orbits cover %d voxels of %d" % (covered, n[0] * n[1] * n[2]))


def check_flat(path, f000):
    f = read(path)
    expect = f000 / volume(f["cell"])
    worst = max(abs(d[0] - expect) for d in f["density"])
    if worst > 1e-6 * expect:
        fail("densities differ from %g by %g" % (expect, worst))


def read_sites(sites_path):
    sites = []
    for line in open(sites_path):
        label, z, x, y, w = line.split()
        sites.append((label, float(z), np.array([float(x), float(y), float(w)])))
    return sites


def largest_maxima(rho, count):
    """The count largest local maxima (periodic 26-neighbourhood) as
    (height, x, y, z), largest first."""
    maxima = np.ones(rho.shape, dtype=bool)
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dx or dy or dz:
                    maxima &= rho >= np.roll(rho, (dz, dy, dx), axis=(0, 1, 2))
    kz, ky, kx = np.nonzero(maxima)
    return sorted(zip(rho[kz, ky, kx], kx, ky, kz), reverse=True)[:count]


def peak_near(peaks, n, p):
    """The height of the largest peak within one voxel of site p, or None."""
    best = None
    for h, x, y, z in peaks:
        d = np.array([x, y, z]) / n - p
        d -= np.round(d)
        if np.max(np.abs(d * n)) <= 1.0 + 1e-9 and (best is None or h > best):
            best = h
    return best


def check_peaks(path, sites_path, minus=False):
    f = read(path)
    if minus:
        if f["values"] != 2:
            fail("%d values per voxel, not a positive and a negative density" % f["values"])
        rho = -full_grid(f, 1)
        if (rho <= 0).any():
            fail("the negative density is not negative everywhere")
    else:
        rho = full_grid(f)
        if f["values"] == 2 and (rho <= 0).any():
            fail("the positive density is not positive everywhere")
    if np.isnan(rho).any():
        fail("the records do not cover the cell")
    n = np.array(f["grid"])
    sites = read_sites(sites_path)
    peaks = largest_maxima(rho, len(sites))
    height = {}
    for label, zed, p in sites:
        best = peak_near(peaks, n, p)
        if best is None:
            fail("no maximum within one voxel of %s at %s; peaks %s" % (label, p, peaks[:6]))
        height.setdefault(label, (zed, best))
    ranked = sorted(height.values(), key=lambda v: v[1])
    if [z for z, _ in ranked] != sorted(z for z, _ in ranked):
        fail("peak heights do not rank like the atomic numbers: %s" % (height,))


def check_signed(path, sites_path):
    f = read(path)
    if f["values"] != 2:
        fail("%d values per record, not two densities" % f["values"])
    n = np.array(f["grid"])
    sites = read_sites(sites_path)
    for value, sign in ((0, 1.0), (1, -1.0)):
        mine = [s for s in sites if s[1] * sign > 0]
        rho = sign * full_grid(f, value)
        if np.isnan(rho).any():
            fail("the records do not cover the cell")
        if (rho < 0).any():
            fail("density %d has values of the wrong sign" % value)
        peaks = largest_maxima(rho, len(mine))
        for label, _, p in mine:
            if peak_near(peaks, n, p) is None:
                fail("no extremum of density %d within one voxel of %s at %s; peaks %s" % (value, label, p, peaks[:6]))


def check_correlate(path1, path2, least):
    a, b = read(path1), read(path2)
    if a["index"] != b["index"] or a["grid"] != b["grid"]:
        fail("the files do not hold the same records")
    x = np.array([sum(d) for d in a["density"]])
    y = np.array([sum(d) for d in b["density"]])
    r = np.corrcoef(x, y)[0, 1]
    if not r >= least:
        fail("correlation %.4f below %.4f" % (r, least))


def check_entropy(path, f000, reported):
    f = read(path)
    n1, n2, n3 = f["grid"]
    v = volume(f["cell"])
    rho = full_grid(f)
    if np.isnan(rho).any():
        fail("the records do not cover the cell")
    prior = f000 / v
    s = -np.sum(rho * np.log(rho / prior)) * (v / (n1 * n2 * n3)) / f000
    if not abs(s - reported) <= 1e-5 * max(1.0, abs(s)):
        fail("entropy %.7e from the densities, %.7e reported" % (s, reported))


def res_vectors(res_path):
    """The cell and the interatomic vectors (fractional, including the
    origin) of the atoms of a SHELX file, expanded by its symmetry."""
    cell, latt, symm, sfac, atoms = None, 1, ["x,y,z"], [], []
    for line in open(res_path):
        w = line.split()
        if not w or line[0] == " ":
            continue
        key = w[0].upper()
        if key == "CELL":
            cell = gemmi.UnitCell(*[float(v) for v in w[2:8]])
        elif key == "LATT":
            latt = int(w[1])
        elif key == "SYMM":
            symm.append(line[4:].strip().lower().replace(" ", ""))
        elif key == "SFAC":
            sfac = w[1:]
        elif key in ("HKLF", "END"):
            break
        elif len(w) >= 5 and sfac and w[1].isdigit() and 1 <= int(w[1]) <= len(sfac):
            atoms.append(np.array([float(v) for v in w[2:5]]))
    ops = gemmi.GroupOps([gemmi.Op(t) for t in symm])
    centres = {1: [], 2: ["1/2,1/2,1/2"], 3: ["2/3,1/3,1/3", "1/3,2/3,2/3"], 4: ["0,1/2,1/2", "1/2,0,1/2", "1/2,1/2,0"],
               5: ["0,1/2,1/2"], 6: ["1/2,0,1/2"], 7: ["1/2,1/2,0"]}[abs(latt)]
    ops.cen_ops = [gemmi.Op("x,y,z").tran] + [gemmi.Op("x+%s,y+%s,z+%s" % tuple(c.split(","))).tran for c in centres]
    if latt > 0:
        ops.add_inversion()
    sites = []
    for a in atoms:
        for op in ops:
            p = np.array(op.apply_to_xyz(list(a))) % 1.0
            if not any(np.max(np.abs((p - q) - np.round(p - q))) < 1e-4 for q in sites):
                sites.append(p)
    vectors = [(p - q) % 1.0 for p in sites for q in sites]
    return cell, vectors


def check_vectors(path, res_path, count):
    f = read(path)
    rho = full_grid(f)
    if np.isnan(rho).any():
        fail("the records do not cover the cell")
    cell, vectors = res_vectors(res_path)
    n = np.array(f["grid"])
    off = []
    for h, x, y, z in largest_maxima(rho, count):
        p = np.array([x, y, z]) / n
        best = min(cell.orthogonalize(gemmi.Fractional(*(d - np.round(d)))).length() for d in (p - v for v in vectors))
        if best > 0.35:
            off.append((round(float(h), 4), tuple(np.round(p, 3)), round(best, 2)))
    if off:
        fail("%d of the %d largest maxima lie off the interatomic vectors: %s" % (len(off), count, off[:5]))


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "layout":
        check_layout(sys.argv[2], tuple(int(v) for v in sys.argv[3:6]), int(sys.argv[6]))
    elif what == "flat":
        check_flat(sys.argv[2], float(sys.argv[3]))
    elif what == "peaks":
        check_peaks(sys.argv[2], sys.argv[3], len(sys.argv) > 4 and sys.argv[4] == "minus")
    elif what == "signed":
        check_signed(sys.argv[2], sys.argv[3])
    elif what == "correlate":
        check_correlate(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif what == "vectors":
        check_vectors(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif what == "entropy":
        check_entropy(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]))
    else:
        fail("unknown check " + what)
