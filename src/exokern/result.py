"""What one evaluation of the forward model gives: the atmosphere and the gas, one record per
geometry the model computes, `Emission` and `Transmission`, and the diagnostics of where and
from what the spectra form.

Its arrays are in cgs units, as the model computes them: pressures in barye (a bar is
`exokern.atmosphere.BAR` barye). The files the commands write hold pressures in bar
(`exokern.archive`)."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from functools import cached_property
from typing import Optional, Union

import numpy as np
import numpy.typing as npt

from exokern import atmosphere as atm
from exokern import radiation as rad
from exokern import transmission as tr
from exokern.opacity import alkali
from exokern.opacity.extinction import feature_centres, shares
from exokern.opacity.tabulated import Clamped, Clamping

Array = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intc]
Value = Optional[float]
Rows = npt.NDArray[np.intp]

# The continuum of a spectrum lies this far (cm-1) or farther from the alkali lines' centres.
LINE_REACH = 500.0


@dataclass(frozen=True)
class Emission:
    """The emission spectrum of the dayside and its diagnostics: the flux through the top
    (erg s-1 cm-2 / cm-1) and its brightness temperature `tb` (K) per wavenumber, the intensity
    per viewing cosine `mu` (with the Gauss-Legendre `weights`), the altitudes `z` (cm), the
    vertical optical depth `tau` of every layer down to each wavenumber's bottom layer `ideep`
    (to a cloud deck, where there is one: tau's last row is then the deck's top, and
    `pressure` the layers' pressures down to it), the pressure at optical depth 2/3
    `p_photosphere` (barye) and the flux integrated over the band `band_flux`. `tau` and the
    last three are computed when first read: a grid or a retrieval that stores the flux alone
    does not pay for them."""

    flux: Array
    intensity: Array
    mu: Array
    weights: Array
    z: Array
    ideep: IntArray
    tau2: Array = field(repr=False)  # twice the optical depth, as the intensity took it
    wn: Array = field(repr=False)
    pressure: Array = field(repr=False)
    # Under patchy clouds (0 < cloud_fraction < 1): the clear part's own result; flux and
    # intensity are then the mixture, the other fields the cloudy part's.
    clear: Optional["Emission"] = field(default=None, repr=False)

    @cached_property
    def tau(self) -> Array:
        result: Array = 0.5 * self.tau2
        return result

    @cached_property
    def tb(self) -> Array:
        return rad.brightness_temperature(self.wn, self.flux)

    @cached_property
    def p_photosphere(self) -> Array:
        return rad.photosphere_pressure(self.tau, self.ideep, self.pressure)

    @cached_property
    def band_flux(self) -> float:
        return rad.band_integral(self.wn, self.flux)


@dataclass(frozen=True)
class Transmission:
    """The transmission spectrum and its diagnostics: the transit depth and the effective radius
    (cm) per wavenumber, the layers' radii (cm), each wavenumber's first opaque ray `ray_ideep`
    (one ray per shell, grazing its middle; among the rays above a cloud deck, the last grazing
    the deck's top), the optical depth `tau` of every ray's chord (+inf below the first opaque
    ray), the pressure the limb is probed at `p_probed` (barye) and the scale height at the
    median temperature (cm). The last three are computed when first read: a grid or a
    retrieval that stores the depth alone does not pay for them."""

    depth: Array
    radii: Array
    ray_ideep: IntArray
    # What the chords are made of (down to a cloud deck's top, where there is one).
    ext: Array = field(repr=False)
    chord_radii: Array = field(repr=False)
    pressure: Array = field(repr=False)
    temperature: Array = field(repr=False)
    gravity: float = field(repr=False)
    mean_mass: Union[float, Array] = field(repr=False)
    rstar: float = field(repr=False)
    taumax: float = field(repr=False)
    # Under patchy clouds (0 < cloud_fraction < 1): the clear part's own result; depth is then
    # the mixture, the other fields the cloudy part's.
    clear: Optional["Transmission"] = field(default=None, repr=False)

    @cached_property
    def radius(self) -> Array:
        result: Array = self.rstar * np.sqrt(self.depth)
        return result

    @cached_property
    def tau(self) -> Array:
        _, tau, _ = tr.transit(self.ext, self.chord_radii, self.rstar, self.taumax)
        assert tau is not None
        return tau

    @cached_property
    def p_probed(self) -> Array:
        return tr.probed_pressure(self.tau, self.ray_ideep, self.pressure)

    @cached_property
    def scale_height(self) -> float:
        return float(atm.scale_height(np.median(self.temperature), self.gravity,
                                      float(np.median(self.mean_mass))))


class Result:
    """What one evaluation gives: the atmosphere (arrays over layers follow `pressure`, top
    first; over wavenumbers they follow `wn`), the parameters used, the gas (`mixture`, volume
    mixing ratios, and its `mean_mass`, u; numbers, or one per layer in equilibrium), the grey
    continuum's opacity `kappa` (cm2 g-1), the alkali lines left out (`skipped`), the tables'
    clamping (`clamped`: per source, the layers taken at a table's edge), every source's
    extinction where it was asked for (`sources`, by name; the model's `molecules` among them),
    the seconds per stage, and the part of each geometry the model computes, `emission` and
    `transmission` (asking for a part the geometry lacks raises ValueError). A model of two
    limbs gives each limb's own result in `limbs` ("morning", "evening"; empty otherwise), and
    the mean of their depths as its own. Pressures are in barye, radii in cm."""

    __slots__ = ("geometry", "params", "wn", "wavelength", "pressure", "temperature", "mixture",
                 "mean_mass", "kappa", "skipped", "_clamping", "sources", "times", "_emission",
                 "_transmission", "molecules", "limbs")

    def __init__(self, geometry: str, params: dict[str, Value], wn: Array, wavelength: Array,
                 pressure: Array, temperature: Array,
                 mixture: dict[str, Union[float, Array]], mean_mass: Union[float, Array],
                 kappa: float, skipped: tuple[str, ...],
                 clamping: Optional[Clamping], sources: Optional[dict[str, Array]],
                 times: dict[str, float], emission: Optional[Emission] = None,
                 transmission: Optional[Transmission] = None,
                 molecules: tuple[str, ...] = ()) -> None:
        self.geometry = geometry
        self.params = params
        self.wn, self.wavelength = wn, wavelength
        self.pressure, self.temperature = pressure, temperature
        self.mixture, self.mean_mass = mixture, mean_mass
        self.kappa = kappa
        self.skipped = skipped
        self._clamping = clamping
        self.sources = sources
        self.times = times
        self._emission = emission
        self._transmission = transmission
        self.molecules = molecules
        self.limbs: dict[str, "Result"] = {}

    @property
    def clamped(self) -> dict[str, Clamped]:
        """The sources clamped at their tables' edges, by name."""
        if self._clamping is None:
            return {}
        return {k: c for k, c in self._clamping.by_source().items() if c}

    @property
    def emission(self) -> Emission:
        if self._emission is None:
            raise ValueError(f"a {self.geometry} model computes no emission spectrum")
        return self._emission

    @property
    def transmission(self) -> Transmission:
        if self._transmission is None:
            raise ValueError(f"an {self.geometry} model computes no transmission spectrum")
        return self._transmission

    def outputs(self) -> dict[str, Array]:
        """The per-wavenumber outputs of the geometry, by name (see `OUTPUTS`)."""
        found: dict[str, Array] = {}
        if self._emission is not None:
            found.update(flux=self._emission.flux, tb=self._emission.tb)
        if self._transmission is not None:
            found.update(depth=self._transmission.depth, radius=self._transmission.radius)
        return found

    # ---- where and from what the spectra form --------------------------------------------------

    def forming(self) -> dict[str, Rows]:
        """Per geometry of the result, the layer where the spectrum forms at each wavenumber:
        that of the photosphere (emission), or of the pressure the limb is probed at
        (transmission)."""
        levels = {}
        if self._emission is not None:
            levels["emission"] = self._emission.p_photosphere
        if self._transmission is not None:
            levels["transmission"] = self._transmission.p_probed
        last = len(self.pressure) - 1
        return {geometry: np.clip(np.searchsorted(self.pressure, level), 0, last)
                for geometry, level in levels.items()}

    def continuum(self, values: Array) -> float:
        """The median of `values` (one per wavenumber) farther than LINE_REACH from every
        alkali line's centre; NaN where no wavenumber is."""
        away = np.ones(len(self.wn), bool)
        for species in alkali.SPECIES:
            for wn0 in species.wn0:
                away &= np.abs(self.wn - wn0) > LINE_REACH
        return float(np.median(values[away])) if away.any() else math.nan

    def rise(self) -> float:
        """How far the transmission spectrum's effective radius rises above its continuum at
        most, in scale heights."""
        t = self.transmission
        return float((t.radius.max() - self.continuum(t.radius)) / t.scale_height)

    def shares(self) -> dict[str, list[tuple[str, float]]]:
        """Per geometry, each source's share of the extinction where the spectrum forms, its
        mean over the wavenumbers, largest first."""
        sources = self._sources()
        found = {}
        for geometry, rows in self.forming().items():
            mean = {name: float(np.mean(part)) for name, part in shares(sources, rows).items()}
            found[geometry] = sorted(mean.items(), key=lambda item: -item[1])
        return found

    def features(self) -> dict[str, list[tuple[str, float]]]:
        """Per geometry, the molecules' absorption features as (molecule, wavelength in
        micron): the peaks of each molecule's extinction in the layer where most of the
        spectrum forms (`exokern.opacity.extinction.feature_centres`)."""
        sources = self._sources()
        found = {}
        for geometry, rows in self.forming().items():
            layer = int(np.median(rows))
            found[geometry] = [(name, 1e4 / centre) for name in self.molecules
                               for centre in feature_centres(sources[name][layer], self.wn)]
        return found

    def _sources(self) -> dict[str, Array]:
        if self.sources is None:
            raise ValueError("the result holds no source's own extinction: evaluate with "
                             "sources=True")
        return self.sources

    def __repr__(self) -> str:
        return (f"Result({self.geometry!r}, {len(self.pressure)} layers x {len(self.wn)} "
                f"wavenumbers)")
