"""The Gaussian likelihood of binned data under the forward model, and synthetic data.

The free parameters are forward-model parameters (the model's `parameter_set`, in the
registry's units) and, optionally, `error_scale`, a factor on every uncertainty fitted with the
rest (`exokern.retrieval.priors`). The log-likelihood of the parameters theta is

    ln L = -1/2 sum_i [ (d_i - m_i(theta))^2 / (s sigma_i)^2 + ln(2 pi (s sigma_i)^2) ]

with d the data, sigma their uncertainties, s the error scale (1 unless fitted) and m the model
averaged over each bin (`Binning`). The observable is the transit depth for transmission and,
for emission, the planet-to-star flux ratio F_p / (pi B(T_star)) (R_p / R_s)^2 against a star
radiating as a blackbody of temperature `tstar`. A parameter set the model refuses (a spectrum
that is not finite, an atmosphere reaching beyond the star) has likelihood zero, ln L = -inf.

A Likelihood pickles to a short description (the model's description, the fixed values, the
data) from which a worker rebuilds it once and keeps it for the tasks that follow
(`exokern.engines.cached`).
"""

from __future__ import annotations

import json
import math
from typing import Any, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from exokern import engines
from exokern import params as registry
from exokern import radiation as rad
from exokern import star
from exokern.model import ForwardModel
from exokern.result import Result
from exokern.retrieval.binning import Binning, LineSpread
from exokern.retrieval.data import Observation
from exokern.retrieval.priors import ERROR_SCALE, check_length

Array = npt.NDArray[np.float64]

OBSERVABLES = {"transmission": "transit depth", "emission": "planet-to-star flux ratio"}
# The star's parameters, in the order `exokern.star.contamination` takes them.
STAR_PARAMETERS = tuple(p.name for p in registry.STAR)


def observable(model: ForwardModel, params: Mapping[str, Any],
               star: Optional[Array] = None, contaminated: Optional[Array] = None) -> Array:
    """The observable of `model` at its wavenumbers: the transit depth (times `contaminated`,
    the star's contamination factor, where given), or for emission the planet-to-star flux
    ratio against the stellar flux `star` (pi B(T_star), or a spotted star's)."""
    return observed(model(**params), star, contaminated)


def observed(res: Result, star: Optional[Array] = None,
             contaminated: Optional[Array] = None) -> Array:
    """The observable of the evaluation `res`, as `observable` makes it."""
    if res.geometry != "emission":
        depth = res.transmission.depth
        if contaminated is None:
            return depth
        seen: Array = depth * contaminated
        return seen
    assert star is not None
    rplanet, rstar = res.params["rplanet"], res.params["rstar"]
    assert rplanet is not None and rstar is not None
    ratio: Array = res.emission.flux / star * ((rplanet / rstar) ** 2)
    return ratio


def stellar_flux(wn: Array, tstar: float) -> Array:
    """The flux of a star radiating as a blackbody at `tstar`, pi B(wn, tstar)."""
    flux: Array = math.pi * rad.planck(wn, [tstar])[0]
    return flux


class Likelihood:
    """The Gaussian likelihood of `data` (one Observation, or several datasets fitted together)
    under `model` with the free parameters `names` (in the order of theta) and the others at
    `fixed` (or their defaults); `tstar` (K) is the star's temperature for emission. Call it
    with theta to get ln L.

    Dataset i (1, 2, ...) has the parameters `offset_i` (ppm, added to its binned model),
    `error_scale_i` (a factor on its uncertainties, with `error_scale` on all of them) and
    `resolving_power_i` (its instrument's line-spread function, `LineSpread`, applied to the
    model before its bins), each free, fixed or at its default (0, 1 and none). The model
    covers every dataset's bins; the bins of all datasets, in the order given, make `data`,
    and `part` says which dataset each bin is of (0 for the first)."""

    def __init__(self, model: ForwardModel, data: Union[Observation, Sequence[Observation]],
                 names: Sequence[str], fixed: Optional[Mapping[str, float]] = None,
                 tstar: Optional[float] = None, photosphere: Optional[Array] = None) -> None:
        if model.geometry not in OBSERVABLES:
            raise ValueError(f"a retrieval fits one spectrum: geometry emission or "
                             f"transmission, got {model.geometry!r}")
        if model.geometry == "emission" and not (tstar is not None and tstar > 0):
            raise ValueError("an emission retrieval needs the star's temperature tstar > 0")
        self.datasets = (data,) if isinstance(data, Observation) else tuple(data)
        if not self.datasets:
            raise ValueError("a retrieval needs at least one dataset")
        self.model = model
        self.data = joined(self.datasets)
        self.part = np.repeat(np.arange(len(self.datasets)), [len(d) for d in self.datasets])
        self.names = tuple(names)
        self.fixed = {k: float(v) for k, v in (fixed or {}).items()}
        self.tstar = float(tstar) if tstar is not None else None
        own = registry.retrieval_parameters(len(self.datasets))
        self._own = set(own)  # the retrieval's parameters, not the model's
        at = {name: k for k, name in enumerate(self.names)}
        per = [[(at.get(f"{family}_{i}", -1), self.fixed.get(f"{family}_{i}",
                                                             own[f"{family}_{i}"].default))
                for i in range(1, len(self.datasets) + 1)]
               for family in ("offset", "error_scale", "resolving_power")]
        self._offsets, self._scales, self._powers = per
        self._scaled = any(k >= 0 or v is not None for k, v in self._scales)  # any dataset's own
        # The star's spots and faculae: free (an index into theta) or fixed.
        self._star = [(at.get(name, -1), self.fixed.get(name, own[name].default))
                      for name in STAR_PARAMETERS]
        self._tstar_at = at.get("tstar", -1)
        self._spotted = (any(k >= 0 or v not in (None, 0.0) for k, v in self._star)
                         or self._tstar_at >= 0)
        self.photosphere = None if photosphere is None else np.asarray(photosphere, dtype=float)
        if self.tstar is None and "tstar" in self.fixed:
            self.tstar = self.fixed["tstar"]
        if (self._spotted or self.photosphere is not None) and self.tstar is None:
            raise ValueError("the star's spots, faculae or spectrum need its temperature tstar")
        self.binnings = [Binning(model.wavelength, d.low, d.high) for d in self.datasets]
        # A fixed resolving power's line spread, made once; a free one's last, per dataset,
        # as (power, spread) replaced whole by one assignment, so that threads sharing the
        # likelihood read either pair and never find a half-made entry.
        self._spreads: dict[int, tuple[float, LineSpread]] = {}
        for i, (k, power) in enumerate(self._powers):
            if k < 0 and power is not None:
                self._spreads[i] = (float(power), LineSpread(model.wavelength, float(power)))
        self.star = (stellar_flux(model.wn, self.tstar) if self.photosphere is None
                     else self.photosphere) if (model.geometry == "emission"
                                                and self.tstar is not None) else None
        self._scale_at = self.names.index(ERROR_SCALE) if ERROR_SCALE in self.names else -1
        self._limbs = sorted({d.limb for d in self.datasets if d.limb is not None})
        if self._limbs and model.limbs != 2:
            which = next(i for i, d in enumerate(self.datasets, 1) if d.limb is not None)
            raise ValueError(f"dataset {which} holds the {self.datasets[which - 1].limb} "
                             "limb's depths: the model needs two limbs (limbs = 2)")
        self._plain = (not self._limbs
                       and all(k < 0 and v is None for k, v in self._powers)
                       and all(k < 0 and v == 0.0 for k, v in self._offsets)
                       and all(k < 0 and v is None for k, v in self._scales))
        # Datasets whose errors correlate bin by bin with another's: each such bin's residual
        # is taken given its partner's (ln p(a, b) = ln p(a) + ln p(b | a)).
        starts = np.cumsum([0] + [len(d) for d in self.datasets])
        self._pairs: list[tuple[Array, Array, Array, Array]] = []
        for i, d in enumerate(self.datasets):
            if d.correlated is None:
                continue
            j = d.correlated[0] - 1
            if not (0 <= j < len(self.datasets)) or j == i:
                raise ValueError(f"dataset {i + 1} correlates with dataset {j + 1}, which is not "
                                 "another dataset of the retrieval")
            other = self.datasets[j]
            if other.correlated is not None or len(other) != len(d) or not (
                    np.array_equal(other.low, d.low) and np.array_equal(other.high, d.high)):
                raise ValueError(f"dataset {i + 1} correlates with dataset {j + 1}: they need the "
                                 "same bins, and the partner no correlation of its own")
            rho = d.correlated[1]
            self._pairs.append((np.arange(starts[j], starts[j + 1]),
                                np.arange(starts[i], starts[i + 1]), rho,
                                np.sqrt(1.0 - rho * rho)))
        # Sums by math.fsum (correctly rounded): the same bits in every process, whatever
        # the arrays' alignment or the machine's vector width.
        self._lognorm = math.fsum(np.log(2.0 * math.pi * self.data.error ** 2))
        self._conditional = np.zeros(len(self.data))  # ln(1 - rho^2) of each bin given its pair
        for _, b, rho, _ in self._pairs:
            self._conditional[b] = np.log1p(-rho * rho)
        if self._pairs:
            self._lognorm = math.fsum([self._lognorm, math.fsum(self._conditional)])
        described = [dict(low=d.low.tolist(), high=d.high.tolist(), value=d.value.tolist(),
                          error=d.error.tolist(), source=d.source,
                          **({"limb": d.limb} if d.limb is not None else {}),
                          **({"correlated": [d.correlated[0], d.correlated[1].tolist()]}
                             if d.correlated is not None else {}))
                     for d in self.datasets]
        description: dict[str, Any] = dict(
            model=model.describe(), fixed=self.fixed, names=self.names, tstar=self.tstar,
            data=described[0] if len(described) == 1 else described)
        if self.photosphere is not None:
            description["photosphere"] = self.photosphere.tolist()
        self._description = json.dumps(description, sort_keys=True)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_likelihood_from, (self._description,))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Likelihood) and self._description == other._description

    def __hash__(self) -> int:
        return hash(self._description)

    @property
    def description(self) -> str:
        """Everything the likelihood depends on, as JSON text."""
        return self._description

    def parameters(self, theta: Sequence[float]) -> dict[str, float]:
        """The forward model's parameters for theta (the fixed ones included)."""
        check_length(theta, self.names)
        params = {k: v for k, v in self.fixed.items() if k not in self._own}
        for name, value in zip(self.names, theta):
            if name not in self._own:
                params[name] = float(value)
        return params

    def spectrum(self, theta: Sequence[float]) -> Array:
        """The observable at the model's wavenumbers for theta (as the star makes it)."""
        return self._observe(theta)[0]

    def _observe(self, theta: Sequence[float]) -> tuple[Array, dict[str, Array]]:
        """The observable for theta, and each limb's share of it that a dataset holds (half
        the limb's own depth, times the star's contamination)."""
        res = self.model(**self.parameters(theta))
        flux, factor = self.star, None
        if self._spotted:
            assert self.tstar is not None
            tstar = float(theta[self._tstar_at]) if self._tstar_at >= 0 else self.tstar
            fs, ts, ff, tf = [float(theta[k]) if k >= 0 else v for k, v in self._star]
            spots = (float(fs or 0.0), ts, float(ff or 0.0), tf)
            if self.model.geometry == "emission":
                flux = star.disk_flux(self.model.wn, tstar, *spots, photosphere=self.photosphere)
            else:
                factor = star.contamination(self.model.wn, tstar, *spots,
                                            photosphere=self.photosphere)
        shares = {}
        for limb in self._limbs:
            share: Array = 0.5 * res.limbs[limb].transmission.depth
            shares[limb] = share * factor if factor is not None else share
        return observed(res, flux, factor), shares

    def _spread(self, i: int, theta: Sequence[float]) -> Optional[LineSpread]:
        k, power = self._powers[i]
        if k >= 0:
            power = float(theta[k])
        if power is None:
            return None
        kept = self._spreads.get(i)
        if kept is not None and kept[0] == float(power):
            return kept[1]
        spread = LineSpread(self.model.wavelength, float(power))
        self._spreads[i] = (float(power), spread)
        return spread

    def offsets(self, theta: Sequence[float]) -> Array:
        """Each dataset's offset for theta (fractions: the parameters are in ppm)."""
        return np.array([float(theta[k]) if k >= 0 else v for k, v in self._offsets]) * 1e-6

    def binned_of(self, fine: Array, theta: Sequence[float],
                  shares: Optional[Mapping[str, Array]] = None) -> Array:
        """The observable `fine` (at the model's wavenumbers; for a dataset of one limb that
        limb's share in `shares`) over every dataset's bins, each through its instrument and
        with its offset, for theta."""
        if self._plain:
            return self.binnings[0](fine) if len(self.binnings) == 1 else np.concatenate(
                [b(fine) for b in self.binnings])
        offsets = self.offsets(theta)
        parts = []
        for i, binning in enumerate(self.binnings):
            limb = self.datasets[i].limb
            seen = fine if limb is None else (shares or {})[limb]
            spread = self._spread(i, theta)
            part = binning(spread(seen) if spread is not None else seen)
            parts.append(part + offsets[i] if offsets[i] != 0.0 else part)
        return np.concatenate(parts)

    def binned(self, theta: Sequence[float]) -> Array:
        """The observable averaged over the data's bins for theta."""
        return self.predict(theta)[1]

    def predict(self, theta: Sequence[float]) -> tuple[Array, Array]:
        """(spectrum, binned) for theta: what the posterior bands are made of."""
        fine, shares = self._observe(theta)
        return fine, self.binned_of(fine, theta, shares)

    def pointwise(self, model: Array, scale: Union[float, Array] = 1.0) -> Array:
        """ln L of every bin alone for the binned model `model` with the uncertainties times
        `scale` (a number, or one per bin: `scale_of`): the terms whose sum `loglike` takes
        (in another order)."""
        sigma = scale * self.data.error
        r = self.whitened((self.data.value - model) / sigma)
        result: Array = -0.5 * (r * r + np.log(2.0 * math.pi * sigma ** 2) + self._conditional)
        return result

    def whitened(self, r: Array) -> Array:
        """The residuals in units of their errors, each correlated bin's given its partner's:
        (r_b - rho r_a) / sqrt(1 - rho^2)."""
        for a, b, rho, root in self._pairs:
            r[b] = (r[b] - rho * r[a]) / root
        return r

    def scale_of(self, theta: Sequence[float]) -> Union[float, Array]:
        """The factor on the uncertainties that theta holds: `error_scale` (1 without it), or
        with a dataset's own scale, one factor per bin."""
        scale = float(theta[self._scale_at]) if self._scale_at >= 0 else 1.0
        if not self._scaled:
            return scale
        own = np.array([float(theta[k]) if k >= 0 else (1.0 if v is None else v)
                        for k, v in self._scales])
        found: Array = scale * own[self.part]
        return found

    def loglike(self, model: Array, scale: Union[float, Array] = 1.0) -> float:
        """ln L of the binned model `model` with the uncertainties times `scale`."""
        r = self.whitened((self.data.value - model) / (scale * self.data.error))
        if isinstance(scale, np.ndarray):
            lognorm = self._lognorm + 2.0 * math.fsum(np.log(scale))
        elif scale != 1.0:
            lognorm = self._lognorm + 2.0 * len(r) * math.log(scale)
        else:
            lognorm = self._lognorm
        return -0.5 * (math.fsum(r * r) + lognorm)

    def many(self, thetas: Array) -> Array:
        """ln L of every row of `thetas`: a block of points evaluated in one task."""
        rows = np.atleast_2d(np.asarray(thetas, dtype=np.float64))
        return np.array([self(row) for row in rows], dtype=np.float64)

    def __call__(self, theta: Sequence[float]) -> float:
        check_length(theta, self.names)
        try:
            with np.errstate(all="ignore"):
                model = self.binned(theta)
        except ValueError:
            return -math.inf  # parameters the model refuses
        except (OverflowError, ZeroDivisionError, FloatingPointError):
            return -math.inf  # numbers the model cannot hold: an impossible point
        if not np.all(np.isfinite(model)):
            return -math.inf
        scale = self.scale_of(theta)
        with np.errstate(all="ignore"):
            found = self.loglike(model, scale)
        return found if math.isfinite(found) else -math.inf


def joined(datasets: Sequence[Observation]) -> Observation:
    """Several datasets as one Observation: their bins in the order given, their sources
    joined by " + ", each note led by its dataset's number. One dataset is itself."""
    if len(datasets) == 1:
        return datasets[0]
    return Observation(
        np.concatenate([d.low for d in datasets]), np.concatenate([d.high for d in datasets]),
        np.concatenate([d.value for d in datasets]), np.concatenate([d.error for d in datasets]),
        " + ".join(d.source for d in datasets),
        tuple(f"dataset {i}: {note}" for i, d in enumerate(datasets, 1) for note in d.notes))


def _likelihood_from(description: str) -> Likelihood:
    """A likelihood from its description, built once per process."""
    return engines.cached("likelihood", description, _build)


def _build(description: str) -> Likelihood:
    d = json.loads(description)
    model = ForwardModel.from_description(d["model"])
    parts = d["data"] if isinstance(d["data"], list) else [d["data"]]
    data = [Observation(np.array(p["low"]), np.array(p["high"]), np.array(p["value"]),
                        np.array(p["error"]), p["source"], limb=p.get("limb"),
                        correlated=(p["correlated"][0], np.array(p["correlated"][1]))
                        if "correlated" in p else None) for p in parts]
    photosphere = np.array(d["photosphere"]) if "photosphere" in d else None
    return Likelihood(model, data, d["names"], d["fixed"], d["tstar"], photosphere)


def log_bins(low: float, high: float, resolution: float) -> tuple[Array, Array]:
    """Adjacent bins from `low` to about `high` (micron) at resolving power
    wavelength/width = `resolution`: their (low, high) edges."""
    n = max(int(math.floor(resolution * math.log(high / low))), 1)
    edges = low * np.exp(np.arange(n + 1) / resolution)
    return edges[:-1].copy(), edges[1:].copy()


def inject(model: ForwardModel, truths: Mapping[str, float], low: Array, high: Array,
           noise: float, seed: int, tstar: Optional[float] = None) -> Observation:
    """Synthetic data: the observable at `truths` averaged over the bins (low, high), plus
    Gaussian noise of standard deviation `noise` (a fraction) drawn with `seed`."""
    star = stellar_flux(model.wn, tstar) if model.geometry == "emission" and tstar else None
    exact = Binning(model.wavelength, low, high)(observable(model, truths, star))
    rng = np.random.default_rng(seed)
    value = exact + noise * rng.standard_normal(len(exact))
    return Observation(low, high, value, np.full(len(exact), float(noise)),
                       f"injected ({noise * 1e6:g} ppm noise, seed {seed})")
