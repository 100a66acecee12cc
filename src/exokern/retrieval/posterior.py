"""What a sampler gives: the weighted posterior samples and the evidence (`Posterior`), and the
model's spectra at equal-weight draws of it, with their median and credible bands (`Draws`,
`draws`, `bands`)."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from exokern.engines import Pool
from exokern.retrieval.likelihood import Likelihood

Array = npt.NDArray[np.float64]


@dataclass
class Posterior:
    """What a run gives: the weighted samples of the posterior (`samples` of shape
    (n, parameters) with `weights` summing to 1 and their `logl`), the log-evidence `logz`
    and its error, and the run's accounting: `calls` in all, `calls_here` and `seconds` in this
    process's part of it (a resumed run did the rest before), the sampler's `iterations`.
    `sampler` names the sampler that ran, `text` says in a line how it ran, `notes` what the
    summary should say of it; `info` holds its settings and counts, `raw` its own results."""

    names: tuple[str, ...]
    samples: Array
    weights: Array
    logl: Array
    logz: float
    logzerr: float
    calls: int
    seconds: float
    calls_here: int
    iterations: int
    sampler: str = ""
    text: str = ""
    notes: list[str] = field(default_factory=list)
    info: dict[str, Any] = field(default_factory=dict)
    raw: Any = field(default=None, repr=False, compare=False)

    def quantiles(self, q: Any) -> Array:
        """Weighted quantiles: shape (len(q), parameters)."""
        q = np.atleast_1d(np.asarray(q, dtype=np.float64))
        out = np.empty((len(q), len(self.names)))
        for k in range(len(self.names)):
            out[:, k] = weighted_quantiles(self.samples[:, k], self.weights, q)
        return out

    def equal_weight(self, count: int, seed: int) -> Array:
        """`count` samples drawn from the posterior with the weights (with replacement)."""
        rng = np.random.default_rng(seed)
        picked = rng.choice(len(self.weights), size=count, p=self.weights)
        drawn: Array = self.samples[picked]
        return drawn

    @property
    def calls_per_second(self) -> float:
        return self.calls_here / self.seconds if self.seconds > 0 else float("nan")


# The credible bands of the draws' spectra: the median, 1 sigma (68 %) and 2 sigma (95 %).
LEVELS = {"median": 50.0, "lo1": 15.865, "hi1": 84.135, "lo2": 2.275, "hi2": 97.725}
# The equal-weight draws whose spectra make the bands.
DRAWS = 400
# Draws evaluated per map of the pool, and columns sorted at a time for the bands.
_BLOCK = 100
_COLUMNS = 4096


@dataclass
class Draws:
    """Equal-weight draws of the posterior (`thetas`, draws x parameters) and the model at each:
    its observable at the model's wavenumbers (`spectra`) and over the data's bins
    (`binned`)."""

    thetas: Array
    spectra: Array
    binned: Array

    def bands(self) -> dict[str, Array]:
        """The median, 1-sigma (68 %) and 2-sigma (95 %) bands of the draws' spectra at the
        model's wavenumbers (`spectrum_*`) and over the data's bins (`binned_*`)."""
        out: dict[str, Array] = {}
        levels = list(LEVELS.values())
        for which, stack in (("spectrum", self.spectra), ("binned", self.binned)):
            # percentile sorts a copy of what it is given: a block of columns at a time, so
            # that no second copy of the draws is made (each column's value is the same)
            found = np.empty((len(levels), stack.shape[1]))
            for a in range(0, stack.shape[1], _COLUMNS):
                found[:, a:a + _COLUMNS] = np.percentile(stack[:, a:a + _COLUMNS], levels,
                                                         axis=0)
            for k, name in enumerate(LEVELS):
                out[f"{which}_{name}"] = found[k]
        return out


def draws(likelihood: Likelihood, posterior: Posterior, pool: Pool, count: int = DRAWS,
          seed: int = 1) -> Draws:
    """`count` equal-weight draws of the posterior (with the random `seed`) and the model at
    each, evaluated on the pool."""
    thetas = posterior.equal_weight(count, seed)
    spectra = np.empty((count, len(likelihood.model.wn)))
    binned = np.empty((count, len(likelihood.data)))
    # mapped a block of draws at a time and put in place: the results as they come back
    # (a list of arrays) are never held for all the draws beside their arrays
    for a in range(0, count, _BLOCK):
        for k, (fine, over_bins) in enumerate(pool.map(likelihood.predict,
                                                       list(thetas[a:a + _BLOCK])), a):
            spectra[k], binned[k] = fine, over_bins
    return Draws(thetas, spectra, binned)


def memory_of(count: int, nwave: int, bins: int) -> float:
    """Bytes that `count` draws of a model on `nwave` wavenumbers over `bins` bins take, with
    what is made of them: their spectra and binned spectra, each draw's ln L per bin, the
    netCDF file of both per-bin arrays (`exokern.retrieval.results.inference_data`, made in
    memory and copied once), and a block of draws as it comes back from the pool."""
    return 8.0 * count * (nwave + 6.0 * bins) + 16.0 * min(_BLOCK, count) * (nwave + bins)


def bands(likelihood: Likelihood, posterior: Posterior, pool: Pool, count: int = 200,
          seed: int = 1) -> dict[str, Array]:
    """The spectrum of the posterior: the median and bands of the model at `count` posterior
    draws (see `Draws.bands`)."""
    return draws(likelihood, posterior, pool, count, seed).bands()


def weighted_quantiles(x: Array, weights: Array, q: Any) -> Array:
    """The quantiles `q` of the samples `x` with the weights `weights`."""
    order = np.argsort(x, kind="stable")
    cdf = np.cumsum(weights[order])
    cdf /= cdf[-1]
    found: Array = np.interp(np.atleast_1d(np.asarray(q, dtype=np.float64)), cdf, x[order])
    return found
