"""Generate src/exokern/data/nasa7.dat: the thermodynamic data of exokern's equilibrium chemistry.

    python3 tools/nasa7.py > src/exokern/data/nasa7.dat

Needs Cantera (pip install cantera), read here only for the file of NASA polynomials it ships,
nasa_gas.yaml; exokern itself never imports Cantera. The species are every gas-phase species of
that file made of the elements below and electrons, but for Jet-A(g), a fuel's surrogate rather
than a molecule. Over 300-4000 K, 1e-8-1e3 bar, [M/H] from -2 to 3 and C/O from 0.1 to 2, 260
of the 274 reach a mixing ratio above 1e-12 somewhere (Cantera's equilibrium on a grid of 1280
such states; the rest are large organics and rare ions), so
the set is kept whole rather than trimmed to a threshold.

A species is named by its formula where no other species shares it; isomers keep Cantera's
name with its suffix ("C3H4,allene"), but acetylene, the common C2H2, is "C2H2". The electron
is "e-".
"""

from __future__ import annotations

import sys

ELEMENTS = ("H", "He", "C", "N", "O", "S", "Na", "K", "Mg", "Si", "P", "Ti", "V", "Fe")
EXCLUDED = {"Jet-A(g)"}
RENAMED = {"Electron": "e-", "C2H2,acetylene": "C2H2"}

HEADER = """\
# NASA 7-coefficient polynomials of the gas-phase species of exokern's equilibrium chemistry.
#
# Source: the NASA Glenn thermodynamic database, B. J. McBride, S. Gordon and M. A. Reno,
# "Coefficients for Calculating Thermodynamic and Transport Properties of Individual Species",
# NASA TM-4513 (1993), https://ntrs.nasa.gov/citations/19940013151, and B. J. McBride,
# M. J. Zehe and S. Gordon, "NASA Glenn Coefficients for Calculating Thermodynamic Properties of
# Individual Species", NASA/TP-2002-211556; read from the file nasa_gas.yaml that Cantera
# {version} ships (https://cantera.org), by tools/nasa7.py, which regenerates this file.
# Public data (a work of the US government).
#
# Standard state: ideal gas at 1 bar. With a = the first seven coefficients below tmid, the last
# seven from tmid on:
#   cp/R = a1 + a2 T + a3 T^2 + a4 T^3 + a5 T^4
#   H/RT = a1 + a2 T/2 + a3 T^2/3 + a4 T^3/4 + a5 T^4/5 + a6/T
#   S/R  = a1 ln T + a2 T + a3 T^2/2 + a4 T^3/3 + a5 T^4/4 + a7
#   G/RT = H/RT - S/R
# Columns: name, composition (element:count, E counting electrons: -1 for a cation), tmin, tmid,
# tmax (K), a1..a7 below tmid, a1..a7 from tmid.
"""


def main() -> None:
    import cantera as ct
    import numpy as np

    species = [s for s in ct.Species.list_from_file("nasa_gas.yaml")
               if set(s.composition) <= set(ELEMENTS) | {"E"} and s.name not in EXCLUDED]
    bare = [s.name.split(",")[0] for s in species]
    out = [HEADER.format(version=ct.__version__).rstrip("\n")]
    for s, formula in zip(species, bare):
        name = RENAMED.get(s.name, formula if bare.count(formula) == 1 else s.name)
        thermo = s.thermo
        # Cantera holds [tmid, the seven coefficients from tmid, the seven below it].
        c = thermo.coeffs
        tmid, high, low = c[0], c[1:8], c[8:15]
        for t in (300.0, 900.0, 1500.0, 4000.0):
            a = low if t <= tmid else high
            h = (a[0] + a[1] * t / 2 + a[2] * t**2 / 3 + a[3] * t**3 / 4 + a[4] * t**4 / 5
                 + a[5] / t)
            assert np.isclose(h * ct.gas_constant * t, thermo.h(t), rtol=1e-12, atol=1e-6)
        composition = ",".join(f"{e}:{int(n)}" for e, n in s.composition.items())
        numbers = " ".join(repr(float(v)) for v in (*low, *high))
        out.append(f"{name} {composition} {thermo.min_temp!r} {float(tmid)!r} "
                   f"{thermo.max_temp!r} {numbers}")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
