"""The gas's composition: free constant volume mixing ratios of the chosen molecules, the rest
hydrogen and helium at the solar ratio, and the mean molecular mass that follows; or the gas in
chemical equilibrium (`equilibrium`), per layer of a model with its quench (`Gas`).

A molecule is named by its formula, case as the periodic table writes it: element symbols,
each followed by its count where there is more than one atom (H2O, CO2, TiO, C2H2). A name
is checked when a model is made (`check_molecule`): its elements must be in `ELEMENTS`, whose
masses give the molecule's. Isotopologues other than the main one (HDO, 13CO) are not named.

The filler gas is that of `exokern.atmosphere`: per hydrogen atom 0.5 H2 and 0.085 He (He/H =
10^(10.93 - 12), Asplund et al. 2009, ARA&A 47, 481), so He / H2 = 0.17 by number. Masses come
from the molecules' formulas and the standard atomic weights.
"""

from __future__ import annotations

import functools
import math
import re
from typing import Mapping, Optional, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from exokern import safety
from exokern import thermo as _thermo
from exokern.atmosphere import PARTICLES_PER_H

# The elements of planetary and stellar atmospheres and of the molecules whose line lists are
# published (ExoMol, HITRAN): the standard atomic weight in u (IUPAC 2021, abridged; the
# conventional value where IUPAC gives an interval) and the mass number of the most abundant
# isotope, by which a table's isotopologue is told from the main one.
ELEMENTS: dict[str, tuple[float, int]] = {
    "H": (1.008, 1), "He": (4.002602, 4), "Li": (6.94, 7), "Be": (9.0121831, 9),
    "B": (10.81, 11), "C": (12.011, 12), "N": (14.007, 14), "O": (15.999, 16),
    "F": (18.998403, 19), "Ne": (20.1797, 20), "Na": (22.98976928, 23), "Mg": (24.305, 24),
    "Al": (26.9815384, 27), "Si": (28.085, 28), "P": (30.973761998, 31), "S": (32.06, 32),
    "Cl": (35.45, 35), "Ar": (39.95, 40), "K": (39.0983, 39), "Ca": (40.078, 40),
    "Sc": (44.955907, 45), "Ti": (47.867, 48), "V": (50.9415, 51), "Cr": (51.9961, 52),
    "Mn": (54.938043, 55), "Fe": (55.845, 56), "Co": (58.933194, 59), "Ni": (58.6934, 58),
    "Cu": (63.546, 63), "Zn": (65.38, 64), "Ge": (72.630, 74), "As": (74.921595, 75),
    "Se": (78.971, 80), "Br": (79.904, 79), "Rb": (85.4678, 85), "Sr": (87.62, 88),
    "Y": (88.905838, 89), "Zr": (91.222, 90), "I": (126.90447, 127),
    "Cs": (132.90545196, 133), "Ba": (137.327, 138),
}
ATOMIC_MASS = {symbol: mass for symbol, (mass, _) in ELEMENTS.items()}
FILLER = ("H2", "He")
HE_PER_H2 = (PARTICLES_PER_H - 0.5) / 0.5

# A formula: element symbols (a capital, then a small letter or none), each with a count that
# does not start with 0 (none for one atom).
_PART = re.compile(r"([A-Z][a-z]?)([1-9][0-9]*)?")
_FORMULA = re.compile(r"(?:[A-Z][a-z]?(?:[1-9][0-9]*)?)+")
FORMULA_HELP = ("element symbols as the periodic table writes them, each with its count: H2O, "
                "CO2, TiO, C2H2")


def atoms(formula: str) -> tuple[tuple[str, int], ...]:
    """The elements of a formula in order, each with its count: H2O is (("H", 2), ("O", 1)).
    ValueError, naming the formula, for one that is not element symbols and counts, or holds
    an element this table does not know."""
    if not isinstance(formula, str) or not _FORMULA.fullmatch(formula):
        raise ValueError(f"{formula!r} is not a chemical formula ({FORMULA_HELP})")
    found = tuple((e, int(n) if n else 1) for e, n in _PART.findall(formula))
    unknown = [e for e, _ in found if e not in ELEMENTS]
    if unknown:
        raise ValueError(f"the formula {formula} holds {unknown[0]}, not an element exokern "
                         f"knows ({' '.join(ELEMENTS)}); isotopes (D, 13C) are not named")
    return found


@functools.lru_cache(maxsize=None)
def molecular_mass(formula: str) -> float:
    """The mass (u) of a molecule from its formula: "H2O", "CO2", "TiO", "C2H2". ValueError for a
    formula it cannot read (`atoms`)."""
    return sum(ATOMIC_MASS[element] * count for element, count in atoms(formula))


def check_molecule(name: str) -> str:
    """`name` if it may be a molecule of a model's gas: a formula whose mass is known
    (`atoms`), other than the filling gas H2 and He (whose share is what the molecules leave).
    ValueError naming it otherwise."""
    molecular_mass(name)
    if name in FILLER:
        other = FILLER[1] if name == FILLER[0] else FILLER[0]
        raise ValueError(f"{name} is the filling gas with {other}: its share is what the "
                         "molecules leave, so it takes no table of its own (its "
                         "collision-induced absorption is a pair's)")
    return name


def composition(vmr: Mapping[str, float]) -> dict[str, float]:
    """The volume mixing ratio of every constituent: the given ones (each between 0 and 1), then
    H2 and He filling the rest at the solar ratio. ValueError where the given ones sum above
    1."""
    total = 0.0
    for name, x in vmr.items():
        if not 0.0 <= x <= 1.0:
            raise ValueError(f"the mixing ratio of {name} must lie between 0 and 1, got {x:g}")
        total += x
    if total > 1.0:
        listed = ", ".join(f"{k} {v:.3g}" for k, v in vmr.items())
        raise ValueError(f"the mixing ratios sum to {total:.6g}, above 1 ({listed})")
    rest = 1.0 - total
    h2 = rest / (1.0 + HE_PER_H2)
    found = dict(vmr)
    found.update(H2=h2, He=rest - h2)
    return found


def mean_mass(mixture: Mapping[str, float]) -> float:
    """The mean molecular mass (u) of a composition (mixing ratios summing to 1)."""
    return sum(x * molecular_mass(name) for name, x in mixture.items())


def _reals(name: str, value: ArrayLike) -> NDArray[np.float64]:
    """`value` as an array of float64, or a ValueError naming `name`."""
    found = np.asarray(value)
    if found.dtype.kind not in "biuf":
        raise ValueError(f"equilibrium: {name} must hold real numbers, got dtype {found.dtype}")
    return found.astype(np.float64, copy=False)


def equilibrium(temperature: ArrayLike, pressure: ArrayLike, metallicity: float = 0.0,
                c_to_o: Optional[float] = None) -> dict[str, NDArray[np.float64]]:
    """The gas in chemical equilibrium: each species' volume mixing ratio, shaped like
    `temperature` (K), at `pressure` (bar, broadcast to temperature's shape).

    The elements of `exokern.thermo` (H, He, C, N, O, Na, Mg, Si, P, S, K, Ti, V, Fe) at the
    solar photosphere's abundances (Asplund et al. 2009), every one heavier than He scaled by
    10^`metallicity` (dex) and C set to `c_to_o` times O (None: solar, 0.55), minimise the
    Gibbs energy of an ideal gas of its species (neutral and ionised, with electrons) in a C++
    kernel; the states are solved in order of the flattened array, each from the one before.
    Gas only: nothing condenses. ValueError for a temperature outside the data's range, a
    non-positive or non-finite pressure, values that are not real numbers or shapes that do not
    match; TooLarge (a ValueError) where the result would not fit in memory; ArithmeticError
    where a state does not converge.
    """
    data = _thermo.thermo()
    t = _reals("temperature", temperature)
    given = _reals("pressure", pressure)
    try:
        p = np.broadcast_to(given, t.shape)
    except ValueError:
        raise ValueError(f"equilibrium: pressure of shape {np.shape(pressure)} does not "
                         f"broadcast to temperature's shape {t.shape}") from None
    if not (isinstance(metallicity, (int, float, np.integer, np.floating))
            and math.isfinite(metallicity)):
        raise ValueError(f"equilibrium: metallicity must be a finite number, got {metallicity!r}")
    if c_to_o is not None and not (isinstance(c_to_o, (int, float, np.integer, np.floating))
                                   and math.isfinite(c_to_o) and c_to_o > 0):
        raise ValueError(f"equilibrium: c_to_o must be a positive finite number, got {c_to_o!r}")
    bad = ~((t >= data.tmin) & (t <= data.tmax))
    if bad.any():
        raise ValueError(f"equilibrium: temperature must lie within {data.tmin:g}-{data.tmax:g} "
                         f"K (the range of its thermodynamic data), got {t[bad].flat[0]:g}")
    bad = ~((p > 0) & np.isfinite(p))
    if bad.any():
        raise ValueError(f"equilibrium: pressure must be positive and finite, got "
                         f"{p[bad].flat[0]:g}")
    # The kernel's result and the per-species copy of it.
    safety.check_memory(2.0 * 8.0 * t.size * len(data.species),
                        f"the equilibrium of {t.size} states")
    from exokern import _equilibrium

    abundance = _thermo.abundances(data.elements, float(metallicity),
                                   None if c_to_o is None else float(c_to_o))
    x = _equilibrium.solve(data.coef, data.atoms, abundance, np.ascontiguousarray(t).ravel(),
                           np.ascontiguousarray(p).ravel())
    # One contiguous array per species, views of one block.
    per_species = np.ascontiguousarray(x.T).reshape((len(data.species),) + t.shape)
    return dict(zip(data.species, per_species))


# The electron's mass in u (CODATA 2018): a cation weighs its atoms less one electron.
ELECTRON_MASS = 5.48579909065e-4
# The species that keep their abundances at the quench level above it: those whose reactions
# among each other slow down as the gas cools and thins.
QUENCHED = ("CH4", "CO", "CO2", "H2O", "NH3", "N2")


@functools.lru_cache(maxsize=None)
def species_masses() -> NDArray[np.float64]:
    """The mass (u) of every species of `exokern.thermo`, in its order, from its atoms and its
    charge (the names of ions and electrons, e-, Na+, are not formulas to read)."""
    data = _thermo.thermo()
    per_atom = np.array([ATOMIC_MASS[e] for e in data.elements] + [ELECTRON_MASS])
    masses: NDArray[np.float64] = data.atoms @ per_atom
    masses.setflags(write=False)
    return masses


class Gas:
    """The gas of a model in chemical equilibrium: the mixing ratios of the species `names`
    (each a species of `exokern.thermo`) in every layer and the mean molecular mass of every
    layer, for a metallicity, a C/O and a quench pressure. ValueError naming a species without
    thermodynamic data."""

    def __init__(self, names: Sequence[str]) -> None:
        data = _thermo.thermo()
        index = {name: j for j, name in enumerate(data.species)}
        missing = [n for n in names if n not in index]
        if missing:
            raise ValueError(f"chemistry equilibrium: no thermodynamic data for {missing[0]} "
                             "(the equilibrium's species are those of exokern.thermo)")
        self.names = tuple(names)
        self._columns = [index[n] for n in self.names]
        self._quenched = np.array([index[n] for n in QUENCHED])
        self._others = np.setdiff1d(np.arange(len(data.species)), self._quenched)
        self._masses = species_masses()
        self._data = data

    def __call__(self, temperature: NDArray[np.float64], pressure: NDArray[np.float64],
                 metallicity: float, c_to_o: Optional[float], log_pquench: Optional[float]
                 ) -> tuple[dict[str, NDArray[np.float64]], NDArray[np.float64]]:
        """Each species' mixing ratio per layer (temperature in K, pressure in bar, top
        first) and the mean molecular mass per layer (u). Above the quench pressure
        10^log_pquench bar (None: nowhere) the species of `QUENCHED` take their equilibrium
        abundances at that pressure and at the temperature there (interpolated in log
        pressure, the end layer's beyond the grid), and the others are scaled to fill the
        rest. ValueError for a temperature outside the data's range; ArithmeticError where a
        layer does not converge."""
        from exokern import _equilibrium

        data = self._data
        outside = ~((temperature >= data.tmin) & (temperature <= data.tmax))
        if outside.any():
            bad = temperature[outside]
            raise ValueError(f"chemistry equilibrium: the temperature {bad[0]:g} K lies outside "
                             f"the range of the thermodynamic data ({data.tmin:g}-"
                             f"{data.tmax:g} K)")
        layers = len(temperature)
        t, p = temperature, pressure
        above = None
        if log_pquench is not None:
            above = pressure < 10.0 ** log_pquench
            if above.any():  # the quench level's own state, solved last from the bottom's
                lnp = np.log(pressure)
                tq = np.interp(log_pquench * math.log(10.0), lnp, temperature)
                t = np.append(temperature, tq)
                p = np.append(pressure, 10.0 ** log_pquench)
            else:
                above = None
        abundance = _thermo.abundances(data.elements, metallicity, c_to_o)
        x = _equilibrium.solve(data.coef, data.atoms, abundance, t, p)
        if above is not None:
            level = x[layers]
            x = x[:layers]
            quenched = level[self._quenched]
            rows = np.flatnonzero(above)
            others = x[np.ix_(rows, self._others)]
            others *= ((1.0 - quenched.sum()) / others.sum(axis=1))[:, None]
            x[np.ix_(rows, self._others)] = others
            x[np.ix_(rows, self._quenched)] = quenched
        mean_mass: NDArray[np.float64] = x @ self._masses
        picked = np.ascontiguousarray(x[:, self._columns].T)
        return dict(zip(self.names, picked)), mean_mass
