"""Benchmark: exokern's transit depth and emission against TauREx 3 on the same tables and
atmosphere, and the time of both geometries against TauREx, PLATON and petitRADTRANS.

    python bench/peers.py                      # the comparison, 9 interleaved timing rounds
    python bench/peers.py --repeats 25         # more timing rounds
    python bench/peers.py --quick              # a smoke run: 3 rounds, the smaller size alone
    python bench/peers.py --data DIR           # the tables elsewhere than ../shared/data

One isothermal 1000 K atmosphere, 100 layers from 1e-6 to 10 bar, H2O at a volume mixing ratio
of 1e-3 with H2 and He filling the rest (He/H2 = 0.17 by number), g = 1000 cm s^-2 at R_p =
1 R_Jup, R_* = 1 R_Sun; the H2O cross sections of `xsec/H2O_BT2_tau.xsec.TauREx.h5`, the CIA of
`cia/H2-H2.cia` and `cia/H2-He.cia`, Rayleigh scattering; 3000-12000 cm^-1 at R = 1000.

exokern samples the line-by-line table: at each of its wavenumbers it takes the table's value
at the nearest table wavenumber. TauREx interpolates linearly in wavenumber instead, which on a
table whose neighbouring samples differ by orders of magnitude gives other cross sections
altogether, so TauREx is run on those nearest table wavenumbers themselves: there its
interpolation returns the table's own values, the cross sections of the two codes are the same
point by point, and the two depths are compared with no resampling of either spectrum (the CIA,
smooth in wavenumber, and Rayleigh scattering are then taken up to half a table step, 1.4e-4 of
the wavenumber, away from exokern's: well under 0.001 H). Once more on TauREx's native grid (the
table's), its depth
interpolated onto exokern's wavenumbers and both binned to R = 100, which shows what sampling
the line-by-line table at R = 1000 does rather than what the two codes do. Then each source
alone (H2O, CIA, Rayleigh), so that a disagreement points at its cause. Last, the emission:
the same atmosphere over exokern's Guillot profile (TauREx's `Guillot2010` with the same
parameters gives the same temperatures), exokern on TauREx's layer centres, the planet's own
flux at two gravities (TauREx's, in exokern's units through each code's own B(1000 K), moved
from the table wavenumbers to exokern's at its brightness temperature); and exokern's on a
planet 10^6 times wider, whose gravity is constant over the atmosphere (exokern's emission up
to 0.1.0 took a constant gravity).

Differences are given in ppm of transit depth and in scale heights, H = k T / (mu m_u g) with
g at R_p: dz = R_* (sqrt(depth_exokern) - sqrt(depth_TauREx)) / H, the difference of the two
effective radii. Times are per forward model, medians of interleaved calls.

Last, the time of one forward model at the two sizes of bench/forward.py (50 layers x 694
wavenumbers and 100 x 13 863, 10 000-20 000 cm^-1), transmission on the isothermal atmosphere
and emission on exokern's Guillot profile (an isothermal atmosphere emits pi B(T) whatever its
opacity), in one process, one thread in every library, the codes' calls interleaved round by
round, medians. TauREx runs its whole model on the same files at exokern's wavenumbers.
PLATON and petitRADTRANS cannot read these tables without data files of their own, fetched
from their servers (PLATON's when its atmosphere solver is made, pRT's opacity folder in its
own HDF5 layouts): they are handed exokern's extinction (layers x wavenumbers) with exokern's
radii, pressures and temperatures, and their radiative transfer alone is timed, through the
routines of theirs that take an opacity array (`Platon`, `PetitRadtrans`: which, and how).
Each one's depth or flux on that extinction is first checked against exokern's; exokern's
stages after its extinction are given beside its whole call for that comparison.

TauREx 3, PLATON and petitRADTRANS are peer codes, never dependencies: where one is not
importable the script says so and goes on with the others, exokern's times alone at least.

How the two setups are matched:
- TauREx sets R_p at the bottom of its atmosphere (10 bar, altitude 0), with g = G M / r^2 from
  a mass chosen to give g at R_p; exokern's `pref` is therefore `pbottom`. TauREx's layers sit
  midway (in log p) between 101 levels, exokern's on 100 log-spaced points from ptop to pbottom:
  the same pressure range, layer centres half a layer apart.
- TauREx counts Rayleigh scattering of every gas it knows (H2O too), exokern of H2 and He only:
  at 1e-3 of H2O, H2O's share is about 0.5 % of the total (some 0.005 H where Rayleigh rules).
- TauREx 3.3's readers want a `mol_name` dataset of shape (1,) (ExoMol's layout) and a CIA
  header whose fields are separated by blanks; where a shared file is otherwise (a scalar
  `mol_name`, a resolution field fused with the coefficient before it, both valid in their
  formats), TauREx reads a copy in a temporary folder with the same numbers in its layout.
- TauREx's `set_native_grid` wants an astropy quantity (a plain array raises), and its
  cross sections are 0 at the requested wavenumbers outside the span of table nodes inside the
  request, so its grid is exokern's with one point added 1 % beyond each end, dropped after.
"""

# TauREx, PLATON, petitRADTRANS, scipy, astropy and h5py are optional here and ship no type
# information.
# mypy: disable-error-code="import-not-found, import-untyped"

from __future__ import annotations

import os

# One thread in every library, exokern's and the peers' alike, set before numpy or a peer loads
# a threaded one: the times compare the codes, not how they share the machine's cores.
for _threads in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                 "NUMEXPR_NUM_THREADS", "NUMBA_NUM_THREADS", "VECLIB_MAXIMUM_THREADS"):
    os.environ[_threads] = "1"

import argparse  # noqa: E402
import inspect  # noqa: E402
import contextlib  # noqa: E402
import io  # noqa: E402
import math  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any, Callable, Optional  # noqa: E402

import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402

from exokern import radiation  # noqa: E402
from exokern.model import ForwardModel  # noqa: E402
from exokern.opacity import xsec  # noqa: E402

Array = npt.NDArray[np.float64]

K_BOLTZ = 1.380649e-16  # erg K^-1
AMU = 1.66053906892e-24  # g
R_JUP = 7.1492e9  # cm, equatorial
R_SUN = 6.957e10  # cm, nominal

LAYERS = 100
PTOP, PBOTTOM = 1e-6, 10.0  # bar
WN_MIN, WN_MAX, RESOLUTION = 3000.0, 12000.0, 1000.0  # cm^-1
TEMPERATURE = 1000.0  # K
LOG_H2O = -3.0
HE_H2 = 0.17  # by number, exokern's fill
GRAVITY = 1000.0  # cm s^-2 at R_p
RPLANET, RSTAR = 1.0 * R_JUP, 1.0 * R_SUN
PAD = 0.01  # fraction of the wavenumber added beyond each end of TauREx's grid
BIN_RESOLUTION = 100.0
GUILLOT = (-1.5, -0.8, -0.8, 0.5, 1200.0, 100.0)  # exokern's default profile, for the emission
ANGLES = 8  # Gauss-Legendre cosines of the emission, both codes
EMISSION_GRAVITIES = (GRAVITY, 2200.0)  # cm s^-2 at R_p

# Each row: which sources are on (H2O cross sections, CIA, Rayleigh).
SOURCES: dict[str, tuple[bool, bool, bool]] = {
    "H2O + CIA + Rayleigh": (True, True, True),
    "H2O alone": (True, False, False),
    "CIA alone": (False, True, False),
    "Rayleigh alone": (False, False, True),
}


class Files:
    """The shared tables: the H2O cross sections and the two CIA files."""

    def __init__(self, data: Path) -> None:
        self.xsec = data / "xsec" / "H2O_BT2_tau.xsec.TauREx.h5"
        self.cia = [data / "cia" / "H2-H2.cia", data / "cia" / "H2-He.cia"]

    def missing(self) -> list[Path]:
        return [path for path in (self.xsec, *self.cia) if not path.is_file()]


def exokern_model(files: Files, h2o: bool, cia: bool, rayleigh: bool, layers: int = LAYERS,
                  span: tuple[float, float, float] = (WN_MIN, WN_MAX, RESOLUTION),
                  geometry: str = "transmission") -> ForwardModel:
    return ForwardModel(geometry, layers=layers, ptop=PTOP, pbottom=PBOTTOM, angles=ANGLES,
                        wn_min=span[0], wn_max=span[1], resolution=span[2],
                        molecules={"H2O": str(files.xsec)} if h2o else {},
                        cia=[str(path) for path in files.cia] if cia else [],
                        rayleigh=rayleigh, **NO_LINES)


# No alkali lines, as in the peers' setups: left out where this exokern can leave them out
# (alkali=False), else at 1e-30 of solar (computed, and as good as absent).
NO_LINES: dict[str, Any] = (
    {"alkali": False} if "alkali" in inspect.signature(ForwardModel.__init__).parameters
    else {})


def exokern_params(h2o: bool, pref: float = PBOTTOM) -> dict[str, float]:
    """R_p at `pref`; no alkali lines and no grey continuum, as in TauREx's setup."""
    params = {"isothermal": TEMPERATURE, "gravity": GRAVITY, "rplanet": RPLANET,
              "rstar": RSTAR, "pref": pref, "kappa": 0.0}
    if not NO_LINES:
        params.update(na=-30.0, k=-30.0)
    if h2o:
        params["log_H2O"] = LOG_H2O
    return params


def scale_height(mean_mass: float | Array) -> float:
    """H in cm at R_p, where g is GRAVITY (the median mean mass where it varies)."""
    return K_BOLTZ * TEMPERATURE / (float(np.median(mean_mass)) * AMU * GRAVITY)


def median_time(calls: dict[str, Callable[[], Any]], repeats: int) -> dict[str, float]:
    """Median seconds per call of each: every round, each runs a block of calls back to back (as
    a retrieval calls its model; about 5 ms a block), the blocks interleaved round by round, after
    one warm-up call each that also sizes its blocks."""
    block: dict[str, int] = {}
    for name, fn in calls.items():
        t0 = time.perf_counter()
        fn()
        block[name] = max(1, int(BLOCK_SECONDS / max(time.perf_counter() - t0, 1e-6)))
    samples: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(repeats):
        for name, fn in calls.items():
            n = block[name]
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            samples[name].append((time.perf_counter() - t0) / n)
    return {name: statistics.median(s) for name, s in samples.items()}


# Seconds of back-to-back calls that one block of `median_time` holds.
BLOCK_SECONDS = 0.005


def agreement(label: str, wn: Array, ours: Array, theirs: Array, height: float) -> None:
    """One line: |exokern - TauREx| in ppm and in H, median and 95th percentile, the mean
    signed offset and the worst point."""
    ppm = 1e6 * (ours - theirs)
    dz = RSTAR * (np.sqrt(ours) - np.sqrt(theirs)) / height
    worst = int(np.argmax(np.abs(dz)))
    print(f"  {label:26s} |d| median {np.median(np.abs(ppm)):7.2f} ppm {np.median(np.abs(dz)):6.3f}"
          f" H | 95th pct {np.percentile(np.abs(ppm), 95):7.2f} ppm "
          f"{np.percentile(np.abs(dz), 95):6.3f} H | mean {ppm.mean():+7.2f} ppm "
          f"{dz.mean():+6.3f} H | worst {dz[worst]:+6.3f} H at {wn[worst]:.0f} cm^-1")


def bin_mean(wn: Array, values: Array, edges: Array) -> Array:
    """The mean of `values` over the points of `wn` in each bin; NaN for an empty bin."""
    idx = np.digitize(wn, edges) - 1
    ok = (idx >= 0) & (idx < len(edges) - 1)
    total = np.bincount(idx[ok], weights=values[ok], minlength=len(edges) - 1)
    count = np.bincount(idx[ok], minlength=len(edges) - 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return total / count


class Peer:
    """TauREx 3 set up as exokern is: the same atmosphere, tables and wavenumbers."""

    def __init__(self, files: Files, scratch: Path) -> None:
        import astropy.units as u
        import taurex
        from taurex import constants
        from taurex.cache import CIACache, OpacityCache
        from taurex.log import disableLogging

        disableLogging()
        self.version = taurex.__version__
        self.constants = constants
        self.units = u
        self.adapted: list[str] = []
        OpacityCache().clear_cache()
        OpacityCache().add_opacity(self._opacity(files.xsec, scratch))
        for path in files.cia:
            CIACache().add_cia(self._cia(path, scratch))

    def _opacity(self, path: Path, scratch: Path) -> Any:
        """The H2O table, from a copy with `mol_name` of shape (1,) where TauREx cannot read
        the original's."""
        from taurex.opacity import HDF5Opacity

        try:
            return HDF5Opacity(str(path), interpolation_mode="linear", in_memory=True)
        except TypeError:
            import h5py

            copy = scratch / path.name
            with h5py.File(path, "r") as src, h5py.File(copy, "w") as dst:
                for name in src:
                    if name == "mol_name":
                        value = src[name][()]
                        text = value.decode() if isinstance(value, bytes) else str(value)
                        dst.create_dataset(name, data=[text], dtype=h5py.string_dtype())
                    else:
                        src.copy(name, dst)
            self.adapted.append(f"{path.name}: mol_name rewritten as shape (1,)")
            return HDF5Opacity(str(copy), interpolation_mode="linear", in_memory=True)

    def _cia(self, path: Path, scratch: Path) -> Any:
        """A CIA file, from a copy whose headers have blanks between the fixed-column fields
        where TauREx cannot split the original's."""
        from taurex.cia import HitranCIA

        try:
            return HitranCIA(str(path))
        except ValueError:
            columns = (0, 20, 30, 40, 47, 54, 64, 70, 97, 100)
            lines = []
            for line in path.read_text().splitlines():
                first = line.split()[0] if line.split() else ""
                if first and not (first[0].isdigit() or first[0] in "+-."):
                    fields = (line[a:b].strip() for a, b in zip(columns, columns[1:]))
                    line = " ".join(field for field in fields if field)
                lines.append(line + "\n")
            copy = scratch / path.name
            copy.write_text("".join(lines))
            self.adapted.append(f"{path.name}: headers' fields separated by blanks")
            return HitranCIA(str(copy))

    def model(self, h2o: bool, cia: bool, rayleigh: bool, wn: Array | None,
              layers: int = LAYERS) -> Any:
        """A built TransmissionModel with the given sources, on the wavenumbers `wn` padded
        beyond each end (None: the table's native grid)."""
        from taurex.chemistry import ConstantGas, TaurexChemistry
        from taurex.contributions import (
            AbsorptionContribution,
            CIAContribution,
            RayleighContribution,
        )
        from taurex.model import TransmissionModel
        from taurex.planet import Planet
        from taurex.stellar import BlackbodyStar
        from taurex.temperature import Isothermal

        c = self.constants
        radius = RPLANET / 100.0  # m
        mass = (GRAVITY / 100.0) * radius**2 / c.G  # kg: g = G M / R_p^2
        planet = Planet(planet_mass=mass / c.MJUP, planet_radius=radius / c.RJUP)
        star = BlackbodyStar(temperature=5800.0, radius=RSTAR / 100.0 / c.RSOL)
        chemistry = TaurexChemistry(fill_gases=["H2", "He"], ratio=HE_H2)
        if h2o:
            chemistry.addGas(ConstantGas("H2O", 10.0**LOG_H2O))
        tm = TransmissionModel(planet=planet, star=star,
                               temperature_profile=Isothermal(T=TEMPERATURE),
                               chemistry=chemistry, nlayers=layers,
                               atm_min_pressure=PTOP * 1e5, atm_max_pressure=PBOTTOM * 1e5)
        if h2o:
            tm.add_contribution(AbsorptionContribution())
        if cia:
            tm.add_contribution(CIAContribution(cia_pairs=["H2-H2", "H2-He"]))
        if rayleigh:
            tm.add_contribution(RayleighContribution())
        if wn is not None:
            padded = np.concatenate([[wn[0] * (1 - PAD)], wn, [wn[-1] * (1 + PAD)]])
            tm.set_native_grid(padded / self.units.cm)
        tm.build()
        return tm

    def emission(self, gravity: float, wn: Array, layers: int = LAYERS) -> tuple[Any, Array]:
        """A built EmissionModel of `layers` layers on exokern's default Guillot profile with
        all three sources at `gravity` (cm s^-2 at R_p), and the planet's own flux on the
        wavenumbers `wn` divided by pi B(1000 K) (TauREx's `black_body` is pi B)."""
        from taurex.chemistry import ConstantGas, TaurexChemistry
        from taurex.contributions import (
            AbsorptionContribution,
            CIAContribution,
            RayleighContribution,
        )
        from taurex.model import EmissionModel
        from taurex.planet import Planet
        from taurex.stellar import BlackbodyStar
        from taurex.temperature import Guillot2010
        from taurex.util.emission import black_body

        c = self.constants
        radius = RPLANET / 100.0  # m
        mass = (gravity / 100.0) * radius**2 / c.G  # kg
        logkappa, logg1, logg2, alpha, tirr, tint = GUILLOT
        kappa = 0.1 * 10.0**logkappa  # m^2 kg^-1
        profile = Guillot2010(T_irr=tirr, kappa_irr=kappa, kappa_v1=kappa * 10.0**logg1,
                              kappa_v2=kappa * 10.0**logg2, alpha=alpha, T_int=tint)
        chemistry = TaurexChemistry(fill_gases=["H2", "He"], ratio=HE_H2)
        chemistry.addGas(ConstantGas("H2O", 10.0**LOG_H2O))
        em = EmissionModel(planet=Planet(planet_mass=mass / c.MJUP,
                                         planet_radius=radius / c.RJUP),
                           star=BlackbodyStar(temperature=5800.0, radius=RSTAR / 100.0 / c.RSOL),
                           temperature_profile=profile, chemistry=chemistry, nlayers=layers,
                           atm_min_pressure=PTOP * 1e5, atm_max_pressure=PBOTTOM * 1e5,
                           ngauss=ANGLES)
        em.compute_final_flux = lambda flux: flux  # the planet's own, not over the star's
        for contribution in (AbsorptionContribution(),
                             CIAContribution(cia_pairs=["H2-H2", "H2-He"]),
                             RayleighContribution()):
            em.add_contribution(contribution)
        padded = np.concatenate([[wn[0] * (1 - PAD)], wn, [wn[-1] * (1 + PAD)]])
        em.set_native_grid(padded / self.units.cm)
        em.build()
        grid, flux, _, _ = em.model()
        return em, flux[1:-1] / black_body(grid[1:-1], 1000.0)

    @staticmethod
    def depth(tm: Any, wngrid: Array | None = None) -> tuple[Array, Array]:
        """Wavenumbers and transit depth, (R_p/R_*)^2 by TauREx's definition; with a padded
        grid the two added ends dropped."""
        if wngrid is None:
            grid, depth, _, _ = tm.model()
            return grid[1:-1], depth[1:-1]
        grid, depth, _, _ = tm.model(wngrid=wngrid)
        return grid, depth


def settings(files: Files, model: ForwardModel, res: Any) -> float:
    height = scale_height(res.mean_mass)
    mixture = ", ".join(f"{name} {x:.6g}" for name, x in res.mixture.items())
    print(f"atmosphere: isothermal {TEMPERATURE:g} K, {LAYERS} layers, {PTOP:g}-{PBOTTOM:g} bar; "
          f"g = {GRAVITY:g} cm s^-2 and R_p = {RPLANET / R_JUP:g} R_Jup at {PBOTTOM:g} bar "
          f"(the bottom); R_* = {RSTAR / R_SUN:g} R_Sun")
    print(f"gas: {mixture} (He/H2 = {HE_H2:g}); exokern's mean mass {res.mean_mass:.6f} u, "
          f"H = {height / 1e5:.2f} km (exokern's {res.transmission.scale_height / 1e5:.2f} km)")
    print(f"wavenumbers: {len(model.wn)} from {model.wn[0]:.1f} to {model.wn[-1]:.1f} cm^-1, "
          f"R = {RESOLUTION:g}; 1 H = {1e6 * 2 * RPLANET * height / RSTAR**2:.1f} ppm near R_p")
    print(f"tables: {files.xsec.name}, {', '.join(path.name for path in files.cia)} in "
          f"{files.xsec.parents[1]}; Rayleigh of H2 and He; no alkali lines, no grey continuum")
    return height


def compare(files: Files, repeats: int, peer: Peer) -> None:
    c = peer.constants
    print(f"\nTauREx {peer.version}" + (f"; read from copies in its layout: "
                                       f"{'; '.join(peer.adapted)}" if peer.adapted else ""))
    full = exokern_model(files, True, True, True)
    params = exokern_params(True)
    res = full(**params)
    wn = np.asarray(full.wn, dtype=float)
    table = xsec.read_xsec(str(files.xsec), float(wn[0]), float(wn[-1]))
    sampled = table.wn[xsec.nearest(table.wn, wn)]  # the samples exokern takes
    if np.any(np.diff(sampled) <= 0):
        raise SystemExit("exokern's grid is finer than the table's: samples repeat")
    height = scale_height(res.mean_mass)
    tm = peer.model(True, True, True, sampled)
    grid, theirs = peer.depth(tm)
    if not np.allclose(grid, sampled, rtol=1e-12):
        raise SystemExit("TauREx did not run on the wavenumbers exokern samples")
    mu = float(np.atleast_1d(tm.chemistry.muProfile)[0]) / c.AMU
    print(f"TauREx: mean mass {mu:.6f} u, H at R_p {float(tm.scaleheight_profile[0]) / 1e3:.2f} "
          f"km, g at R_p {100.0 * float(tm.gravity_profile[0]):.4g} cm s^-2, layer centres "
          f"{float(tm.pressureProfile[0]) / 1e5:.4g}-{float(tm.pressureProfile[-1]) / 1e5:.4g} bar")

    print("\nexokern - TauREx on the table wavenumbers exokern samples (the same cross "
          "sections):")
    agreement("H2O + CIA + Rayleigh", wn, res.transmission.depth, theirs, height)
    for label, (h2o, cia, rayleigh) in list(SOURCES.items())[1:]:
        alone = exokern_model(files, h2o, cia, rayleigh)(**exokern_params(h2o))
        _, peer_alone = peer.depth(peer.model(h2o, cia, rayleigh, sampled))
        agreement(label, wn, alone.transmission.depth, peer_alone,
                  scale_height(alone.mean_mass))
    centre = float(tm.pressureProfile[0]) / 1e5
    shifted = full(**exokern_params(True, pref=centre))
    agreement(f"R_p at {centre:.3g} bar instead", wn, shifted.transmission.depth, theirs, height)

    native_tm = peer.model(True, True, True, None)
    native = np.asarray(native_tm.nativeWavenumberGrid, dtype=float)
    inside = native[(native >= WN_MIN * (1 - PAD)) & (native <= WN_MAX * (1 + PAD))]
    native_wn, native_depth = peer.depth(native_tm, inside)
    in_range = np.count_nonzero((native_wn >= wn[0]) & (native_wn <= wn[-1]))
    print(f"\nTauREx on its native grid ({in_range} table wavenumbers in range), exokern at "
          f"R = {RESOLUTION:g}:")
    agreement("TauREx interpolated", wn, res.transmission.depth,
              np.interp(wn, native_wn, native_depth), height)
    edges = wn[0] * (1 + 1 / BIN_RESOLUTION) ** np.arange(
        int(np.log(wn[-1] / wn[0]) / np.log1p(1 / BIN_RESOLUTION)) + 1)
    ours_binned = bin_mean(wn, res.transmission.depth, edges)
    theirs_binned = bin_mean(native_wn, native_depth, edges)
    ok = np.isfinite(ours_binned) & np.isfinite(theirs_binned)
    agreement(f"both binned to R = {BIN_RESOLUTION:g}", np.sqrt(edges[1:] * edges[:-1])[ok],
              ours_binned[ok], theirs_binned[ok], height)

    times = median_time({
        "exokern": lambda: full(**params),
        "TauREx, same wavenumbers": lambda: tm.model(),  # its own sampled grid
        f"TauREx, native grid ({len(inside)})": lambda: native_tm.model(wngrid=inside),
    }, repeats)
    print(f"\ntime per forward model, median of {repeats} interleaved calls:")
    for name, seconds in times.items():
        print(f"  {name:34s} {1e3 * seconds:9.2f} ms")
    print(f"  exokern is {times['TauREx, same wavenumbers'] / times['exokern']:.1f}x faster on "
          "the same wavenumbers")
    compare_emission(files, peer, sampled)


def compare_emission(files: Files, peer: Peer, sampled: Array) -> None:
    """exokern's emission against TauREx's on its layer centres, at each gravity; exokern's on
    a planet 10^6 times wider too (constant gravity over the atmosphere)."""
    print("\nemission on exokern's Guillot profile, the planet's flux, exokern - TauREx over "
          "TauREx (the same cross sections):")
    for gravity in EMISSION_GRAVITIES:
        em, theirs = peer.emission(gravity, sampled)
        pressure = np.asarray(em.pressureProfile, dtype=float)[::-1] * 10.0  # barye, top first
        temperature = np.asarray(em.temperatureProfile, dtype=float)[::-1]
        mu = float(np.atleast_1d(em.chemistry.muProfile)[0]) / peer.constants.AMU
        model = ForwardModel("emission", layers=LAYERS, ptop=pressure[0] / 1e6,
                             pbottom=pressure[-1] / 1e6, wn_min=WN_MIN, wn_max=WN_MAX,
                             resolution=RESOLUTION, angles=ANGLES,
                             molecules={"H2O": str(files.xsec)},
                             cia=[str(path) for path in files.cia], rayleigh=True)
        params = dict(exokern_params(True, pref=PBOTTOM), gravity=gravity, mean_mass=mu)
        del params["isothermal"]
        # TauREx's flux in exokern's units, and moved from the table wavenumbers to exokern's
        # at its own brightness temperature (B changes by up to 0.2 % over that shift).
        tb = radiation.brightness_temperature(
            sampled, theirs * math.pi * radiation.planck(sampled, [1000.0])[0])
        theirs_wn = math.pi * np.diagonal(radiation.planck(model.wn, tb))
        res = model(**params)
        wide = model(**dict(params, rplanet=1e6 * RPLANET, rstar=1e6 * RSTAR))
        gap = float(np.max(np.abs(res.temperature / temperature - 1.0)))
        for label, flux in (("1/r^2 gravity", res.emission.flux),
                            ("constant gravity", wide.emission.flux)):
            d = flux / theirs_wn - 1.0
            dt = radiation.brightness_temperature(model.wn, flux) - tb
            print(f"  g = {gravity:6g} cm s^-2, {label:16s} |d| median {np.median(np.abs(d)):.4f}"
                  f" max {np.max(np.abs(d)):.4f} mean {d.mean():+.4f}; T_b max |d| "
                  f"{np.max(np.abs(dt)):.2f} K (temperatures within {gap:.1e})")


# The retrieval's size and the main job's (bench/forward.py), 10 000-20 000 cm^-1: layers and
# (wn_min, wn_max, resolution).
SIZES = ((50, (10000.0, 20000.0, 1000.0)), (100, (10000.0, 20000.0, 20000.0)))
GEOMETRIES = ("transmission", "emission")
QUICK_REPEATS = 3
# The stages of a call before its geometry's (bench/forward.py's split): what is left is what a
# model handed its extinction spends, the part a peer on exokern's extinction is timed on.
BEFORE_GEOMETRY = ("atmosphere", "extinction")
G_NEWTON = 6.6743e-11  # m^3 kg^-1 s^-2, for the planet's mass in a peer's SI units

# How closely a peer's answer on exokern's extinction must follow exokern's for its time to
# count as the same computation: the median over wavenumbers of |peer / exokern - 1| (depth or
# flux) and, for depths, of the effective radii's difference in scale heights. The codes
# discretise the chords and the layers' emission differently: rays at the levels against
# rays at the middles of the shells differ by up to half a shell, 0.16 H at 50 layers.
RELATIVE_TOLERANCE = 5e-3
HEIGHT_TOLERANCE = 0.5  # H


@dataclass(frozen=True)
class Handoff:
    """What exokern hands a peer that cannot read the shared tables: one evaluation's
    wavenumbers (cm^-1), extinction (layers, wavenumbers; cm^-1) and atmosphere (top first:
    radii in cm, pressures in barye, temperatures in K, mean mass in u, gravity at R_p in
    cm s^-2), the emission's cosines and weights, and exokern's own answer: the transit depth,
    or the planet's flux (erg s^-1 cm^-2 / cm^-1) with 1/r^2 gravity and, for a peer that takes
    one gravity for the whole atmosphere, on a planet 10^6 times wider (`constant_gravity`)."""

    wn: Array
    ext: Array
    radii: Array
    pressure: Array
    temperature: Array
    mean_mass: float
    gravity: float
    mu: Array
    weights: Array
    expected: Array
    constant_gravity: Optional[Array] = None

    @property
    def mass(self) -> float:
        """The planet's mass (kg) that gives `gravity` at R_p."""
        return (self.gravity / 100.0) * (RPLANET / 100.0) ** 2 / G_NEWTON


def handoff(files: Files, geometry: str, layers: int, span: tuple[float, float, float],
            params: dict[str, float], own: Array) -> Handoff:
    """The handoff of `geometry`'s model at this size, from a model of both geometries on the
    same settings (an emission's result holds no extinction); `own`, the timed model's depth or
    flux, must be the same bits, or the peers would be handed another atmosphere."""
    both = exokern_model(files, True, True, True, layers, span, geometry="both")
    res = both(**params)
    assert res.transmission is not None and res.emission is not None
    tr, em = res.transmission, res.emission
    expected = tr.depth if geometry == "transmission" else em.flux
    if not np.array_equal(expected, own):
        raise SystemExit(f"the {geometry} of the model of both geometries is not the timed "
                         "model's")
    wide = None
    if geometry == "emission":
        wide = both(**dict(params, rplanet=1e6 * RPLANET, rstar=1e6 * RSTAR)).emission.flux
    return Handoff(np.asarray(res.wn, dtype=float), tr.ext, tr.chord_radii, tr.pressure,
                   res.temperature, float(np.median(res.mean_mass)), params["gravity"], em.mu,
                   em.weights, expected, wide)


class Platon:
    """PLATON's radiative transfer on exokern's extinction.

    PLATON's AtmosphereSolver fetches its data files when it is made, so its calculators are
    made without it (`object.__new__`) and given a stand-in whose `compute_params` returns
    exokern's atmosphere in PLATON's SI units: absorption coefficients (m^-1) at the levels,
    radii (m, falling) and `dr` the shells' widths, pressures (Pa), temperatures; a stellar
    spectrum of ones and no binning. PLATON's own `compute_depths` then does the rest: for the
    transit depth its line-of-sight optical depths (`get_line_of_sight_tau`, trapezoids over
    its chord matrix) and the sum over rays at the levels; for the emission the flux from
    E3 of the vertical optical depth (its table of E3 on 1000 log-spaced optical depths from
    1e-6 to 1e3, as its constructor makes it), the bottom an opaque deck
    (`cloudtop_pressure`) at the deepest layer. Its flux per metre of wavelength is turned
    into exokern's units (per cm^-1) by lambda^2."""

    name = "PLATON"
    package = "platon pandas"
    one_gravity = False

    def __init__(self) -> None:
        with contextlib.redirect_stdout(io.StringIO()):  # it announces that it runs on the CPU
            import platon
            from platon.eclipse_depth_calculator import EclipseDepthCalculator
            from platon.transit_depth_calculator import TransitDepthCalculator
        self.version = platon.__version__
        self.transit_calculator = TransitDepthCalculator
        self.eclipse_calculator = EclipseDepthCalculator

    @staticmethod
    def _atmosphere(h: Handoff) -> Any:
        radii = h.radii / 100.0
        info = {"absorption_coeff_atm": h.ext * 100.0, "radii": radii, "dr": -np.diff(radii),
                "P_profile": h.pressure / 10.0, "T_profile": h.temperature}

        class Atmosphere:
            method = "xsec"
            wavelength_bins = None
            lambda_grid = 1e-2 / h.wn  # m

            def compute_params(self, *args: Any, **kwargs: Any) -> dict[str, Any]:
                return dict(info)  # PLATON adds keys to what it is given

            def get_stellar_spectrum(self, lambdas: Array, *args: Any,
                                     **kwargs: Any) -> tuple[Array, Array]:
                return np.ones_like(lambdas), np.ones_like(lambdas)

        return Atmosphere()

    def transmission(self, h: Handoff) -> tuple[Callable[[], Any], Array]:
        calculator = object.__new__(self.transit_calculator)
        calculator.atm = self._atmosphere(h)
        pressure, radius = h.pressure / 10.0, h.radii[-1] / 100.0

        def call() -> Any:
            return calculator.compute_depths(RSTAR / 100.0, h.mass, radius, None,
                                             custom_P_profile=pressure,
                                             custom_T_profile=h.temperature)

        _, depth, _ = call()
        return call, np.asarray(depth)

    def emission(self, h: Handoff) -> tuple[Callable[[], Any], Array]:
        from scipy.special import expn

        calculator = object.__new__(self.eclipse_calculator)
        calculator.tau_cache = np.logspace(-6, 3, 1000)
        calculator.exp3_cache = expn(3, calculator.tau_cache)
        calculator.atm = self._atmosphere(h)
        profile = type("Profile", (), {"temperatures": h.temperature,
                                       "pressures": h.pressure / 10.0})()
        radius = h.radii[-1] / 100.0

        def call(full_output: bool = False) -> Any:
            with np.errstate(divide="ignore"):  # its photosphere takes log(tau), 0 at the top
                return calculator.compute_depths(profile, RSTAR / 100.0, h.mass, radius,
                                                 5800.0, cloudtop_pressure=profile.pressures[-1],
                                                 full_output=full_output)

        _, _, info = call(full_output=True)
        lam = 1e-2 / h.wn  # m
        return call, np.asarray(info["planet_spectrum"]) * lam**2 * 1e5  # W m^-3 to cgs per cm^-1


class PetitRadtrans:
    """petitRADTRANS's radiative transfer on exokern's extinction.

    pRT's Radtrans reads its line and CIA opacities only from its input-data folder, in its own
    HDF5 layouts fetched from its server, so its static routines are called instead, on
    exokern's extinction as its mass opacity: divided by pRT's own density p mu m_u / k T (the
    density it multiplies by again), laid out (g point, wavenumber, species, layer) with one g
    point and one species, as in its line-by-line mode. Transmission: `_compute_transit_radii`
    (its hydrostatic radii from R_p at the reference pressure with 1/r^2 gravity, its chords
    over them, the transit radius; it copies the opacities it overwrites). Emission:
    `_compute_optical_depths_wrapper` (optical depth over dp / g at one gravity) and
    `_compute_ck_flux` (its emission without scattering, on exokern's cosines and weights), as
    its `calculate_flux` does in line-by-line mode without scattering; its flux per Hz is turned
    into exokern's per cm^-1 by c. One gravity for the whole atmosphere: its flux is compared
    with exokern's on a planet 10^6 times wider. `pRT_emcee_mode` keeps its import from loading
    MPI, which it takes for its retrievals alone."""

    name = "petitRADTRANS"
    package = "petitRADTRANS, with gfortran"
    one_gravity = True

    def __init__(self) -> None:
        os.environ.setdefault("pRT_emcee_mode", "True")
        with contextlib.redirect_stdout(io.StringIO()):  # it writes its configuration file
            import petitRADTRANS
            from petitRADTRANS import physical_constants
            from petitRADTRANS.radtrans import Radtrans
        self.version = petitRADTRANS.__version__
        self.radtrans = Radtrans
        self.constants = physical_constants

    def _opacity(self, h: Handoff) -> tuple[Array, Array, Array]:
        """The mass opacity (cm^2 g^-1) in pRT's layout, its (empty) scattering opacity and
        the layers' mean masses."""
        c = self.constants
        mean_mass = np.full(len(h.pressure), h.mean_mass)
        density = h.pressure * mean_mass * c.amu / c.kB / h.temperature
        kappa = np.asfortranarray((h.ext / density[:, None]).T[None, :, None, :])
        return kappa, np.zeros(kappa.shape[1::2], order="F"), mean_mass

    def transmission(self, h: Handoff) -> tuple[Callable[[], Any], Array]:
        kappa, scattering, mean_mass = self._opacity(h)
        pressure = h.pressure / 1e6  # bar

        def call() -> Any:
            return self.radtrans._compute_transit_radii(
                opacities=kappa, continuum_opacities_scattering=scattering, pressures=pressure,
                temperatures=h.temperature, weights_gauss=np.ones(1),
                mean_molar_masses=mean_mass, reference_gravity=h.gravity,
                reference_pressure=PBOTTOM, planet_radius=RPLANET, variable_gravity=True,
                summed_species_opacities=True, copy_opacities=True)

        radius, _ = call()
        return call, (np.asarray(radius) / RSTAR) ** 2

    def emission(self, h: Handoff) -> tuple[Callable[[], Any], Array]:
        kappa, scattering, _ = self._opacity(h)
        frequencies = radiation.LIGHT_C * h.wn  # Hz

        def call() -> Any:
            tau, _, _ = self.radtrans._compute_optical_depths_wrapper(
                pressures=h.pressure, reference_gravity=h.gravity, opacities=kappa,
                continuum_opacities_scattering=scattering, scattering_in_emission=False,
                sum_opacities=True)
            flux, _ = self.radtrans._compute_ck_flux(
                frequencies=frequencies, temperatures=h.temperature, weights_gauss=np.ones(1),
                emission_cos_angle_grid=h.mu, emission_cos_angle_grid_weights=h.weights,
                optical_depths=tau, return_contribution=False)
            return flux

        return call, np.asarray(call()) * radiation.LIGHT_C


def load_peers() -> list[Any]:
    """The peers that take exokern's extinction and import here; one line for each that does
    not."""
    found = []
    for kind in (Platon, PetitRadtrans):
        try:
            found.append(kind())
        except Exception as error:  # an absent peer, or one whose import fails here
            print(f"{kind.name} is not importable here ({type(error).__name__}: "
                  f"{str(error).splitlines()[0] if str(error) else ''}): left out; install "
                  f"it in a scratch environment beside exokern (pip install {kind.package})")
    return found


def check(label: str, geometry: str, h: Handoff, theirs: Array, one_gravity: bool) -> bool:
    """One line: how a peer's answer on the handed-in extinction follows exokern's (a peer of
    `one_gravity`: exokern's at constant gravity, where it has one), and whether it is within
    the tolerances."""
    constant = one_gravity and h.constant_gravity is not None
    ours = h.constant_gravity if constant and h.constant_gravity is not None else h.expected
    rel = theirs / ours - 1.0
    line = (f"  {label:30s} |d|/exokern median {np.median(np.abs(rel)):.1e} 99th pct "
            f"{np.percentile(np.abs(rel), 99):.1e} mean {rel.mean():+.1e}")
    ok = bool(np.median(np.abs(rel)) <= RELATIVE_TOLERANCE)
    if geometry == "transmission":
        dz = RSTAR * (np.sqrt(ours) - np.sqrt(theirs)) / scale_height(h.mean_mass)
        line += f"; dz median {np.median(np.abs(dz)):.3f} H, mean {dz.mean():+.3f} H"
        ok = ok and bool(np.median(np.abs(dz)) <= HEIGHT_TOLERANCE)
    elif constant:
        line += " (against exokern at constant gravity)"
    print(line + (": agrees" if ok else ": DISAGREES beyond the tolerance"))
    return ok


@dataclass
class Row:
    """One line of the table: a peer's time at one geometry and size, and exokern's."""

    geometry: str
    size: str
    exokern: float
    given_ext: float
    peer: str
    seconds: float
    what: str


def time_peers(files: Files, repeats: int, sizes: tuple[tuple[int, tuple[float, float, float]],
                                                         ...], taurex: Optional[Peer]) -> None:
    """exokern's whole call of each geometry at each size against every peer's, interleaved
    round by round in this process, single-threaded; the peers that cannot read the shared
    tables are timed on exokern's extinction after their answer is checked against
    exokern's."""
    print(f"\nthe peers at the sizes of bench/forward.py (10 000-20 000 cm^-1; transmission "
          f"isothermal, emission on exokern's Guillot profile, whose flux depends on the "
          f"opacity; tolerances: median |d| {RELATIVE_TOLERANCE:g} of exokern's, "
          f"{HEIGHT_TOLERANCE:g} H in radius):")
    others = load_peers()
    rows: list[Row] = []
    for geometry in GEOMETRIES:
        for layers, span in sizes:
            model = exokern_model(files, True, True, True, layers, span, geometry=geometry)
            params = exokern_params(True)
            if geometry == "emission":
                del params["isothermal"]  # the default Guillot profile
            res = model(**params)
            own = res.transmission.depth if geometry == "transmission" else res.emission.flux
            wn = np.asarray(model.wn, dtype=float)
            size = f"{layers} x {len(wn)}"
            if taurex is not None or others:
                print(f" {geometry} {size}:")
            after: list[float] = []

            def whole_call() -> None:
                times = model(**params).times
                after.append(sum(v for k, v in times.items() if k not in BEFORE_GEOMETRY))

            calls: dict[str, Callable[[], Any]] = {"exokern": whole_call}
            what: dict[str, str] = {}
            if taurex is not None:
                name = f"TauREx {taurex.version}"
                built = (taurex.model(True, True, True, wn, layers) if geometry == "transmission"
                         else taurex.emission(GRAVITY, wn, layers)[0])
                calls[name] = built.model
                what[name] = "whole model, same files"
                print(f"  {name:30s} on the same files (its agreement: above, on the table's "
                      "own wavenumbers)")
            if others:
                h = handoff(files, geometry, layers, span, params, own)
            for peer in others:
                name = f"{peer.name} {peer.version}"
                try:
                    call, theirs = getattr(peer, geometry)(h)
                except Exception as error:  # a peer whose routines moved or changed
                    print(f"  {name:30s} could not be called ({type(error).__name__}: "
                          f"{error}): left out")
                    continue
                ok = check(name, geometry, h, theirs, peer.one_gravity)
                calls[name] = call
                what[name] = "radiative transfer on exokern's extinction" + (
                    "" if ok else " (DISAGREES)")
            times = median_time(calls, repeats)
            given = statistics.median(after[1:])  # the first was the warm-up call
            rows += [Row(geometry, size, times["exokern"], given, name, times[name], what[name])
                     for name in what]
            if not what:
                rows.append(Row(geometry, size, times["exokern"], given, "", math.nan, ""))
    print(f"\ntime per forward model (ms), one thread, median of {repeats} interleaved rounds; "
          "exokern's whole call, and its stages after the extinction (what it spends given its "
          "extinction, as the peers on it are timed):")
    print(f"  {'geometry':13s} {'size':12s} {'exokern':>8s} {'its ext':>8s}  {'peer':20s} "
          f"{'peer':>8s} {'peer/exokern':>12s}  what the peer's time holds")
    for row in rows:
        peer = ""
        if row.peer:
            peer = (f"{row.peer:20s} {1e3 * row.seconds:8.2f} "
                    f"{row.seconds / row.exokern:11.1f}x  {row.what}")
            if row.what.startswith("radiative"):
                peer += f" ({row.seconds / row.given_ext:.1f}x exokern's given its ext)"
        print(f"  {row.geometry:13s} {row.size:12s} {1e3 * row.exokern:8.2f} "
              f"{1e3 * row.given_ext:8.2f}  {peer}".rstrip())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9, help="timing rounds (default 9)")
    parser.add_argument("--quick", action="store_true",
                        help=f"a smoke run: at most {QUICK_REPEATS} rounds, the smaller size "
                             "alone")
    parser.add_argument("--data", type=Path,
                        default=Path(__file__).resolve().parents[2] / "shared" / "data",
                        help="the folder with xsec/ and cia/ (default ../shared/data)")
    args = parser.parse_args()
    repeats = min(args.repeats, QUICK_REPEATS) if args.quick else args.repeats
    sizes = SIZES[:1] if args.quick else SIZES
    files = Files(args.data)
    missing = files.missing()
    if missing:
        print("the tables are not here: " + ", ".join(str(path) for path in missing))
        return 0
    full = exokern_model(files, True, True, True)
    res = full(**exokern_params(True))
    settings(files, full, res)
    with tempfile.TemporaryDirectory(prefix="exokern-peers-") as scratch:
        try:
            taurex: Optional[Peer] = Peer(files, Path(scratch))
        except ImportError:
            taurex = None
            print("\nTauREx 3 is not importable here: no comparison on the same files. Install "
                  "it in a scratch environment (pip install taurex h5py) beside exokern.")
        if taurex is not None:
            compare(files, repeats, taurex)
        time_peers(files, repeats, sizes, taurex)
    return 0


if __name__ == "__main__":
    sys.exit(main())
