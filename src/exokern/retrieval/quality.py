"""How well a retrieval fits its data: the chi^2 of a fit and its probability (`goodness`,
`chi2_pvalue`), and the free parameters whose posterior piles against a bound of its prior
(`prior_edges`, `edge_lines`). Pure functions of arrays: no model is evaluated here.

A fit is poor when a chi^2 at least as large as its own would arise by chance with a
probability below `POOR`, given the errors and dof = bins - free parameters degrees of freedom.

A posterior piles against a bound when more than `EDGE_MASS` of its weight lies within
`EDGE_BAND` of the prior's range from that bound, measured in the prior's own coordinate (the
value for a uniform prior, its logarithm for a log-uniform one). A flat posterior puts
`EDGE_BAND` (2 %) there, five times less; a posterior cut off by the bound with a half-normal
tail is flagged while its width is below about 16 % of the prior's range, and an upper limit
flat down to a log-uniform prior's lower bound only while it fills less than a fifth of the
range. A narrow posterior close to a bound but not touching it puts nothing in the band.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import NamedTuple, Sequence, Union

import numpy as np
import numpy.typing as npt

from exokern.retrieval.priors import Prior, Priors

Array = npt.NDArray[np.float64]

# A fit whose chi^2 would be reached by chance less often than this is poor.
POOR = 1e-3
# The outer fraction of a prior's range at each bound, and the posterior's weight within it
# beyond which the posterior piles against the bound (five times a flat posterior's).
EDGE_BAND = 0.02
EDGE_MASS = 0.10
# The largest normalised residuals a goodness reports.
WORST = 3

# Q below this is returned as 0.0.
_TINY = 1e-300
_EPS = 1e-17
_FPMIN = 1e-300
# ln Gamma(a) - [(a - 1/2) ln a - a + ln(2 pi)/2]: Stirling's series in 1/a, its terms'
# coefficients B_2k / (2k (2k - 1)); at a >= 10 seven terms reach double precision.
_STIRLING = (1 / 12, -1 / 360, 1 / 1260, -1 / 1680, 1 / 1188, -691 / 360360, 1 / 156)
_HALF_LN_2PI = 0.5 * math.log(2.0 * math.pi)


def _stirling_error(a: float) -> float:
    """ln Gamma(a) less its Stirling approximation (a - 1/2) ln a - a + ln(2 pi)/2."""
    if a < 10.0:
        return math.lgamma(a) - ((a - 0.5) * math.log(a) - a + _HALF_LN_2PI)
    inv2 = 1.0 / (a * a)
    total = 0.0
    for c in reversed(_STIRLING):
        total = total * inv2 + c
    return total / a


def _ln_prefactor(a: float, x: float) -> float:
    """ln(x^a e^-x / Gamma(a)), written as -a D(x/a) + ln(a / 2 pi)/2 - stirling error, with
    D(l) = l - 1 - ln l: no term grows with a beside a D, whose rounding stays at that of x - a
    (log1p near x = a), where ln Gamma(a) alone would lose digits in proportion to a ln a."""
    t = (x - a) / a
    a_d = a * (t - math.log1p(t)) if abs(t) < 0.5 else (x - a) - a * math.log(x / a)
    return -a_d + 0.5 * math.log(a / (2.0 * math.pi)) - _stirling_error(a)


def chi2_pvalue(chi2: float, dof: float) -> float:
    """The probability of a chi^2 at least `chi2` with `dof` degrees of freedom: the regularised
    upper incomplete gamma function Q(dof/2, chi2/2).

    Method (Numerical Recipes' gammq): below x = a + 1 (a = dof/2, x = chi2/2) the series of
    the lower function, P(a, x) = x^a e^-x / Gamma(a) sum_n x^n / (a (a+1) ... (a+n)), and
    Q = 1 - P (Q is then above 0.08 for dof >= 1: no digits lost); above it Legendre's
    continued fraction for Q by the modified Lentz method. Both take O(sqrt(a)) terms near
    x = a. Relative error below 1e-10 for dof >= 1 where Q is above 1e-300; 0.0 below that."""
    chi2, dof = float(chi2), float(dof)
    if not (math.isfinite(dof) and dof > 0):
        raise ValueError(f"dof must be a finite number above 0, got {dof:g}")
    if chi2 < 0:
        raise ValueError(f"chi2 must be at least 0, got {chi2:g}")
    if math.isnan(chi2):
        return math.nan
    if chi2 == 0:
        return 1.0
    if math.isinf(chi2):
        return 0.0
    a, x = 0.5 * dof, 0.5 * chi2
    most = 1000 + int(50.0 * math.sqrt(a))
    if x < a + 1.0:
        term = total = 1.0 / a
        for n in range(1, most):
            term *= x / (a + n)
            total += term
            if abs(term) < abs(total) * _EPS:
                return 1.0 - total * math.exp(_ln_prefactor(a, x))
        raise ArithmeticError(f"chi2_pvalue: the series did not converge at chi2 = {chi2:g}, "
                              f"dof = {dof:g}")
    b = x + 1.0 - a
    c, d = 1.0 / _FPMIN, 1.0 / b
    h = d
    for i in range(1, most):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = d if abs(d) >= _FPMIN else _FPMIN
        c = b + an / c
        c = c if abs(c) >= _FPMIN else _FPMIN
        d = 1.0 / d
        step = d * c
        h *= step
        if abs(step - 1.0) < _EPS * 10:
            ln_q = _ln_prefactor(a, x) + math.log(h)
            return math.exp(ln_q) if ln_q >= math.log(_TINY) else 0.0
    raise ArithmeticError(f"chi2_pvalue: the continued fraction did not converge at chi2 = "
                          f"{chi2:g}, dof = {dof:g}")


class Residual(NamedTuple):
    """A bin's normalised residual (data - model) / error, positive where the data lie above
    the model, and the bin's wavelength (micron)."""

    sigma: float
    wavelength: float


@dataclass(frozen=True)
class Goodness:
    """How well a model fits binned data: `chi2`, the sum of the squared normalised residuals
    over the `bins`, its `dof` (bins less the free parameters, at least 1), the probability
    `pvalue` of a chi^2 at least as large, and the `worst` bins, the largest residuals first."""

    chi2: float
    bins: int
    dof: int
    pvalue: float
    worst: tuple[Residual, ...]

    @property
    def poor(self) -> bool:
        """Whether a chi^2 this large would arise by chance less often than `POOR` (or is not a
        number: a model that gave NaN)."""
        return not self.pvalue >= POOR

    def line(self) -> str:
        """The fit in a line of a retrieval's summary."""
        p = "p < 1e-300" if self.pvalue == 0.0 else f"p = {self.pvalue:.2g}"
        verdict = ("poor (the model misses the data, or their errors are too small)"
                   if self.poor else "acceptable")
        worst = ", ".join(f"{r.sigma:+.1f} sigma at {r.wavelength:.3g} micron"
                          for r in self.worst)
        return (f"{'fit':<11}chi^2 = {self.chi2:.1f} for {self.bins} bins, {self.dof} dof "
                f"({self.chi2 / self.dof:.2f} per dof), {p}: {verdict}; largest residuals "
                f"{worst}")


def _vector(name: str, values: npt.ArrayLike) -> Array:
    found: Array = np.asarray(values, dtype=np.float64)
    if found.ndim != 1 or len(found) == 0:
        raise ValueError(f"{name} must be a non-empty 1-D array, got shape {found.shape}")
    return found


def goodness(value: npt.ArrayLike, error: npt.ArrayLike, model: npt.ArrayLike,
             wavelength: npt.ArrayLike, free: int) -> Goodness:
    """The goodness of the binned `model` against the data `value` with 1-sigma `error` in
    bins at `wavelength` (micron), fitted with `free` free parameters."""
    arrays = [_vector(name, a) for name, a in (("value", value), ("error", error),
                                               ("model", model), ("wavelength", wavelength))]
    bins = len(arrays[0])
    for name, a in zip(("error", "model", "wavelength"), arrays[1:]):
        if len(a) != bins:
            raise ValueError(f"{name} must have the {bins} bins of value, got {len(a)}")
    if isinstance(free, bool) or not isinstance(free, (int, np.integer)) or free < 0:
        raise ValueError(f"free must be a count of parameters (an integer >= 0), got {free!r}")
    value_, error_, model_, wavelength_ = arrays
    r = (value_ - model_) / error_
    chi2 = math.fsum(r * r)
    dof = max(bins - int(free), 1)
    order = np.argsort(-np.abs(r), kind="stable")[:WORST]
    worst = tuple(Residual(float(r[k]), float(wavelength_[k])) for k in order)
    return Goodness(chi2, bins, dof, chi2_pvalue(chi2, dof), worst)


class Edge(NamedTuple):
    """A free parameter whose posterior piles against a bound of its prior: its `name`, the
    `side` ("lower" or "upper"), the `bound` and the posterior's weight `mass` within
    `EDGE_BAND` of the prior's range from it."""

    name: str
    side: str
    bound: float
    mass: float


def prior_edges(samples: npt.ArrayLike, weights: npt.ArrayLike,
                priors: Union[Priors, Sequence[Prior]]) -> list[Edge]:
    """The free parameters whose posterior (weighted `samples`, one column per prior of
    `priors`, in order) piles against a bound of its prior (see the module's description)."""
    listed = priors.priors if isinstance(priors, Priors) else tuple(priors)
    x = np.asarray(samples, dtype=np.float64)
    w = _vector("weights", weights)
    if x.ndim != 2 or x.shape != (len(w), len(listed)):
        raise ValueError(f"samples must have shape ({len(w)}, {len(listed)}) (weights, "
                         f"priors), got {x.shape}")
    w = w / math.fsum(w)
    found = []
    for k, prior in enumerate(listed):
        if prior.kind == "uniform":
            u = (x[:, k] - prior.low) / (prior.high - prior.low)
        else:
            u = np.log(x[:, k] / prior.low) / math.log(prior.high / prior.low)
        for side, bound, near in (("lower", prior.low, u <= EDGE_BAND),
                                  ("upper", prior.high, u >= 1.0 - EDGE_BAND)):
            mass = math.fsum(w[near])
            if mass > EDGE_MASS:
                found.append(Edge(prior.name, side, bound, mass))
    return found


def edge_lines(edges: Sequence[Edge]) -> list[str]:
    """A line of a retrieval's summary for each parameter piled against a bound."""
    return [f"{'at bound':<11}{e.name} piles against its {e.side} bound {e.bound:.4g} "
            f"({100 * e.mass:.0f} % of the posterior within {100 * EDGE_BAND:g} % of the "
            "prior's range): widen the prior or question the model" for e in edges]
