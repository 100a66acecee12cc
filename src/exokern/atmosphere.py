"""The model atmosphere: pressure layers, temperatures, radii and gas densities.

Layers are numbered from the top (lowest pressure) down, as the optical-depth integration
walks them. Everything is in cgs units: pressures in barye (1 bar = 1e6 barye), temperatures
in K, lengths in cm, number densities in cm^-3.
"""

from __future__ import annotations

import math
from typing import Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from exokern import _kelvo, _quadra

Array = npt.NDArray[np.float64]

# Constants in cgs units, the CODATA 2018 values that scipy.constants carries (k, and the
# atomic mass constant m_u), times 1e7 erg/J and 1e3 g/kg.
BAR = 1.0e6  # barye per bar
K_BOLTZMANN = 1.380649e-16  # erg K^-1 (exact since the 2019 SI)
AMU = 1.66053906660e-24  # g

# Gas of solar composition, all hydrogen in H2: per H atom 0.5 H2 and He/H = 10^(10.93-12)
# = 0.085 (Asplund et al. 2009, ARA&A 47, 481), so (1.008 + 0.085 * 4.0026) / 0.585 = 2.30 amu
# per particle. Heavier elements change it by less than one per cent.
MEAN_MOLECULAR_MASS = 2.3  # amu
PARTICLES_PER_H = 0.585

# The worked hot-Jupiter profile: log10(kappa [cm^2 g^-1]), log10(gamma1), log10(gamma2),
# alpha, T_irr [K], T_int [K].
GUILLOT_PARAMS = (-1.5, -0.8, -0.8, 0.5, 1200.0, 100.0)
GRAVITY = 2200.0  # cm s^-2

# Nominal radii of the IAU 2015 Resolution B3 (Jupiter's equatorial radius; the Sun), in cm.
R_JUPITER = 7.1492e9
R_SUN = 6.957e10


def pressure_grid(nlayers: int, ptop: float = 1.0e-8, pbottom: float = 1.0e2) -> Array:
    """nlayers pressures in barye, log-spaced from ptop to pbottom (given in bar), top first."""
    result: Array = np.logspace(np.log10(ptop), np.log10(pbottom), nlayers) * BAR
    return result


def temperatures(pressure: npt.ArrayLike, params: Sequence[float] = GUILLOT_PARAMS,
                 gravity: float = GRAVITY, isothermal: Optional[float] = None) -> Array:
    """Temperature of every layer (K): the three-channel Eddington profile for `params`
    at constant `gravity` (the formula's own optical depth kappa p / g; the model gives it the
    gravity at the reference radius, not the radii's 1/r^2 gravity), or `isothermal` kelvin
    everywhere when that is given."""
    pressure = np.ascontiguousarray(pressure, dtype=np.float64)
    if isothermal is not None:
        return _kelvo.isothermal(np.array([float(isothermal)]), len(pressure))
    grav = np.full(len(pressure), float(gravity))
    return _kelvo.guillot(np.asarray(params, dtype=np.float64), pressure, grav)


def madhusudhan_seager(pressure: npt.ArrayLike, t0: float, alpha1: float, alpha2: float,
                       log_p1: float, log_p2: float, log_p3: float,
                       ptop: Optional[float] = None) -> Array:
    """Temperature of every layer (K) in the three-layer profile of Madhusudhan & Seager (2009,
    ApJ 707, 24, eqs. 1-2), with beta = 1/2:

        P0 < P < P1:  P = P0 exp(alpha1 (T - T0)^1/2)   T = T0 + (ln(P/P0) / alpha1)^2
        P1 < P < P3:  P = P2 exp(alpha2 (T - T2)^1/2)   T = T2 + (ln(P/P2) / alpha2)^2
        P > P3:       T = T3

    P0 is the top of the model (`ptop`, in bar; the first pressure when None); the six free
    parameters are T0 (K), alpha1 and alpha2 (K^-1/2) and log10 of P1, P2 and P3 (bar), as
    retrieval codes commonly fit them, and continuity at P1 and P3 fixes T2 and T3. A thermal
    inversion is P2 > P1 (layer 2 cools from P1 down to P2). The paper's ordering P0 <= P1 <=
    P3, with P2 <= P3 (layer 2's coolest point not below its bottom), is required: a set that
    breaks it raises ValueError, as do non-positive alphas. `pressure` in barye."""
    lnp = np.log(np.asarray(pressure, dtype=np.float64) / BAR)
    if not (alpha1 > 0 and alpha2 > 0):
        raise ValueError(f"madhusudhan: alpha1 and alpha2 must be positive, got {alpha1:g} "
                         f"and {alpha2:g}")
    # the ordering is checked against log10 of the top as given, not of a rounded layer
    log_p0 = float(lnp[0]) / math.log(10.0) if ptop is None else math.log10(ptop)
    x0 = log_p0 * math.log(10.0)
    if not log_p0 <= log_p1 <= log_p3 or not log_p2 <= log_p3:
        raise ValueError(f"madhusudhan: the pressures must be ordered log10 ptop ({log_p0:g}) "
                         f"<= log_p1 ({log_p1:g}) <= log_p3 ({log_p3:g}), log_p2 ({log_p2:g}) "
                         "<= log_p3")
    ln10 = math.log(10.0)
    x1, x2, x3 = log_p1 * ln10, log_p2 * ln10, log_p3 * ln10
    t2 = t0 + ((x1 - x0) / alpha1) ** 2 - ((x1 - x2) / alpha2) ** 2
    t3 = t2 + ((x3 - x2) / alpha2) ** 2
    result: Array = np.where(lnp < x1, t0 + ((lnp - x0) / alpha1) ** 2,
                             np.where(lnp < x3, t2 + ((lnp - x2) / alpha2) ** 2, t3))
    return result


def pchip_slopes(x: Array, y: Array) -> Array:
    """The derivatives at the nodes (x, y) (x increasing) of the monotone piecewise cubic of
    Fritsch & Carlson (1980) in the form of Fritsch & Butland (1984): zero at a local extremum
    or a flat interval, elsewhere the weighted harmonic mean of the neighbouring secants, and
    the one-sided three-point formula at the ends, limited to keep the shape (the derivatives
    of scipy's PchipInterpolator). Two nodes: the secant at both."""
    h = np.diff(x)
    m = np.diff(y) / h
    d = np.empty(len(x))
    if len(x) == 2:
        d[:] = m[0]
        return d
    w1 = 2.0 * h[1:] + h[:-1]
    w2 = h[1:] + 2.0 * h[:-1]
    same = (np.sign(m[1:]) == np.sign(m[:-1])) & (m[1:] != 0.0) & (m[:-1] != 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        harmonic = (w1 + w2) / (w1 / m[:-1] + w2 / m[1:])
    d[1:-1] = np.where(same, harmonic, 0.0)
    d[0] = _pchip_end(h[0], h[1], m[0], m[1])
    d[-1] = _pchip_end(h[-1], h[-2], m[-1], m[-2])
    return d


def _pchip_end(h0: float, h1: float, m0: float, m1: float) -> float:
    d = ((2.0 * h0 + h1) * m0 - h0 * m1) / (h0 + h1)
    if np.sign(d) != np.sign(m0):
        return 0.0
    if np.sign(m0) != np.sign(m1) and abs(d) > abs(3.0 * m0):
        return 3.0 * m0
    return float(d)


def monotone_cubic(x: Array, y: Array, xi: Array) -> Array:
    """The monotone piecewise cubic through the nodes (x, y) (`pchip_slopes`) at `xi`, inside
    x[0]..x[-1]: the cubic Hermite polynomial of the interval holding each point. Between two
    nodes it stays within their values, so it never overshoots."""
    d = pchip_slopes(x, y)
    k = np.clip(np.searchsorted(x, xi, side="right") - 1, 0, len(x) - 2)
    h = x[k + 1] - x[k]
    t = (xi - x[k]) / h
    t2 = t * t
    t3 = t2 * t
    result: Array = ((2.0 * t3 - 3.0 * t2 + 1.0) * y[k] + (t3 - 2.0 * t2 + t) * h * d[k]
                     + (-2.0 * t3 + 3.0 * t2) * y[k + 1] + (t3 - t2) * h * d[k + 1])
    return result


def nodes(pressure: npt.ArrayLike, temperatures: Sequence[float]) -> Array:
    """Temperature of every layer (K) in the free profile through the nodes' `temperatures`
    (K), whose pressures are evenly spaced in log pressure from the first pressure to the
    last: the monotone cubic in ln P through them (`monotone_cubic`), smooth (continuous first
    derivative) and within the two nodes' temperatures between any two. `pressure` in barye,
    increasing."""
    lnp = np.log(np.asarray(pressure, dtype=np.float64))
    x = np.linspace(lnp[0], lnp[-1], len(temperatures))
    return monotone_cubic(x, np.asarray(temperatures, dtype=np.float64), lnp)


def scale_height(temperature: npt.ArrayLike, gravity: float = GRAVITY,
                 mean_mass: Union[float, Array] = MEAN_MOLECULAR_MASS) -> Array:
    """Pressure scale height kT / (mu m_u g) of every layer (cm)."""
    result: Array = K_BOLTZMANN * np.asarray(temperature) / (mean_mass * AMU * gravity)
    return result


def radii(pressure: npt.ArrayLike, temperature: npt.ArrayLike, gravity: float, rref: float,
          pref: float, mean_mass: Union[float, npt.ArrayLike] = MEAN_MOLECULAR_MASS,
          log_pressure: Optional[tuple[Array, Array]] = None) -> Array:
    """Radius of every layer (cm) of the hydrostatic atmosphere whose radius is `rref` (cm) at
    the pressure `pref` (barye), where the gravity is `gravity` (cm s^-2), falling off as
    g(r) = gravity (rref / r)^2 (the planet's mass inside rref); `mean_mass` (amu) is one number
    or one per layer. `log_pressure`, where given, is ln p and its steps, computed once for a
    grid. Both geometries take their layers from here: the emission its path lengths, the
    transmission its shells.

    Hydrostatic equilibrium of an ideal gas, dr / d(ln p) = -k T / (mu m_u g(r)), integrates to

        1/r = 1/rref + J(pref -> p) / (gravity rref^2),
        J(pref -> p) = integral from ln pref to ln p of k T / (mu m_u) d(ln p),

    J by the trapezoidal rule in ln p (`_quadra.cumtrapz`; exact for an isothermal layer of
    constant mean mass), extended linearly beyond the grid's end when pref lies outside it.
    Raises ValueError when 1/r reaches zero: the atmosphere is then not bound."""
    if log_pressure is None:
        lnp = np.log(np.asarray(pressure, dtype=np.float64))
        log_pressure = (lnp, np.diff(lnp))
    lnp, steps = log_pressure
    # g H, cm^2 s^-2
    gh = np.broadcast_to(K_BOLTZMANN * np.asarray(temperature, dtype=np.float64)
                         / (np.asarray(mean_mass, dtype=np.float64) * AMU), lnp.shape)
    j = np.empty(len(lnp))
    _quadra.cumtrapz(j, np.ascontiguousarray(gh), steps, np.inf)
    lnp0 = float(np.log(pref))
    if lnp0 < lnp[0]:
        jref = (lnp0 - lnp[0]) * gh[0]
    elif lnp0 > lnp[-1]:
        jref = j[-1] + (lnp0 - lnp[-1]) * gh[-1]
    else:
        jref = float(np.interp(lnp0, lnp, j))
    inverse = 1.0 / rref + (j - jref) / (gravity * rref * rref)
    if not np.all(inverse > 0.0):
        raise ValueError("the atmosphere is not bound: its top lies beyond any radius at this "
                         "gravity and temperature (raise gravity, pref or ptop)")
    result: Array = 1.0 / inverse
    return result


def path_intervals(r: Array) -> Array:
    """Path lengths between consecutive layers from the top down (cm), from their radii or
    altitudes `r`: interval k joins layer k and layer k + 1."""
    result: Array = -np.diff(r)
    return result


def number_density(pressure: npt.ArrayLike, temperature: npt.ArrayLike) -> Array:
    """Number density of gas particles of every layer (cm^-3), n = p / (kT)."""
    result: Array = np.asarray(pressure) / (K_BOLTZMANN * np.asarray(temperature))
    return result


def mass_density(pressure: npt.ArrayLike, temperature: npt.ArrayLike,
                 mean_mass: Union[float, Array] = MEAN_MOLECULAR_MASS) -> Array:
    """Mass density of every layer (g cm^-3)."""
    return number_density(pressure, temperature) * mean_mass * AMU
