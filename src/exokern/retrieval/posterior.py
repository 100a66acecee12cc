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
            order = np.argsort(self.samples[:, k], kind="stable")
            x = self.samples[order, k]
            cdf = np.cumsum(self.weights[order])
            cdf /= cdf[-1]
            out[:, k] = np.interp(q, cdf, x)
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
        for which, stack in (("spectrum", self.spectra), ("binned", self.binned)):
            for name, level in LEVELS.items():
                out[f"{which}_{name}"] = np.percentile(stack, level, axis=0)
        return out


def draws(likelihood: Likelihood, posterior: Posterior, pool: Pool, count: int = 400,
          seed: int = 1) -> Draws:
    """`count` equal-weight draws of the posterior (with the random `seed`) and the model at
    each, evaluated on the pool."""
    thetas = posterior.equal_weight(count, seed)
    predicted = pool.map(likelihood.predict, list(thetas))
    return Draws(thetas, np.array([p[0] for p in predicted]),
                 np.array([p[1] for p in predicted]))


def bands(likelihood: Likelihood, posterior: Posterior, pool: Pool, count: int = 200,
          seed: int = 1) -> dict[str, Array]:
    """The spectrum of the posterior: the median and bands of the model at `count` posterior
    draws (see `Draws.bands`)."""
    return draws(likelihood, posterior, pool, count, seed).bands()
