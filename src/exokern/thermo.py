"""The data of equilibrium chemistry: the species' NASA-7 polynomials shipped with the package
(`data/nasa7.dat`, from the NASA Glenn database; its header gives the source) and the solar
element abundances they are solved at.

Solar photosphere: Asplund, Grevesse, Sauval & Scott (2009), ARA&A 47, 481, table 1, as log
eps (log10 of atoms per 1e12 hydrogen atoms).
"""

from __future__ import annotations

import functools
import importlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

DATA = Path(__file__).parent / "data" / "nasa7.dat"

# Asplund et al. (2009), photosphere, log eps.
SOLAR_LOG_EPS = {"H": 12.00, "He": 10.93, "C": 8.43, "N": 7.83, "O": 8.69, "Na": 6.24,
                 "Mg": 7.60, "Si": 7.51, "P": 5.41, "S": 7.12, "K": 5.03, "Ti": 4.95, "V": 3.93,
                 "Fe": 7.50}
# The solar C/O by number: 10^(8.43 - 8.69).
SOLAR_C_TO_O = 10.0 ** (SOLAR_LOG_EPS["C"] - SOLAR_LOG_EPS["O"])


@dataclass(frozen=True)
class Thermo:
    """The species of the equilibrium: names, the elements they are made of, their NASA-7
    polynomials and the temperature range where every one of them holds."""

    species: tuple[str, ...]
    elements: tuple[str, ...]
    coef: NDArray[np.float64]   # (species, 15): tmid, a1..a7 below it, a1..a7 from it
    atoms: NDArray[np.float64]  # (species, elements + 1): the last column electrons
    tmin: float
    tmax: float


@functools.lru_cache(maxsize=None)
def thermo() -> Thermo:
    """The species and their data, read once from the shipped file."""
    lines = DATA.read_text().splitlines()
    names: list[str] = []
    comps: list[dict[str, float]] = []
    rows: list[list[float]] = []
    tmin, tmax = 0.0, np.inf
    for line in lines:
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        names.append(fields[0])
        comps.append({e: float(n) for e, n in (t.split(":") for t in fields[1].split(","))})
        lo, mid, hi = (float(v) for v in fields[2:5])
        rows.append([mid] + [float(v) for v in fields[5:19]])
        tmin, tmax = max(tmin, lo), min(tmax, hi)
    elements = tuple(e for e in SOLAR_LOG_EPS if any(e in c for c in comps))
    atoms = np.zeros((len(names), len(elements) + 1))
    for j, comp in enumerate(comps):
        for e, n in comp.items():
            atoms[j, len(elements) if e == "E" else elements.index(e)] = n
    coef = np.array(rows)
    coef.setflags(write=False)
    atoms.setflags(write=False)
    return Thermo(tuple(names), elements, coef, atoms, tmin, tmax)


def abundances(elements: tuple[str, ...], metallicity: float,
               c_to_o: Optional[float]) -> NDArray[np.float64]:
    """Atoms of each of `elements` per hydrogen atom: solar, every element heavier than He
    scaled by 10^metallicity, C set to c_to_o times O where given."""
    eps = {e: 10.0 ** (v - 12.0) for e, v in SOLAR_LOG_EPS.items()}
    for e in eps:
        if e not in ("H", "He"):
            eps[e] *= 10.0 ** metallicity
    if c_to_o is not None:
        eps["C"] = c_to_o * eps["O"]
    return np.array([eps[e] for e in elements])


def cantera_gas() -> Any:
    """Cantera's ideal gas of the same species and polynomials (reference pressure 1 bar, as
    NASA's polynomials have it), the independent solver the tests and the benchmark compare
    with. Needs cantera (the `test` extra); exokern imports it nowhere else."""
    ct = importlib.import_module("cantera")  # untyped, and absent where it is not needed

    data = thermo()
    names = list(data.elements) + ["E"]
    species = []
    for j, name in enumerate(data.species):
        s = ct.Species(name, {e: n for e, n in zip(names, data.atoms[j]) if n != 0})
        c = data.coef[j]
        s.thermo = ct.NasaPoly2(data.tmin, data.tmax, 1e5, np.r_[c[0], c[8:15], c[1:8]])
        species.append(s)
    return ct.Solution(thermo="ideal-gas", species=species)
