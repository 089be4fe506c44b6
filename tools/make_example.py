#!/usr/bin/python3
"""Writes examples/rutile/rutile.mem: structure factors of rutile (TiO2,
P 42/m n m) from the known structure, with 2% Gaussian noise and every 17th
reflection left unobserved. The seed is fixed, so the file is reproducible."""

import os

from memfile import structure, write_mem

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples", "rutile", "rutile.mem")

if __name__ == "__main__":
    xs = structure((4.5937, 4.5937, 2.9587, 90, 90, 90), "P 42/m n m",
                   [("Ti1", "Ti", (0.0, 0.0, 0.0), 0.45),
                    ("O1", "O", (0.30478, 0.30478, 0.0), 0.55)])
    n_obs, n_unobs = write_mem(OUT, "Rutile TiO2, cctbx structure factors with 2% noise", xs,
                               d_min=0.5, noise=0.02, unobserved_every=17, seed=20261216,
                               note="cctbx structure factors, see tools/make_example.py")
    print("wrote %s: %d observed, %d unobserved" % (OUT, n_obs, n_unobs))
