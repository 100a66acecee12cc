"""exokern.retrieval.quality: the chi^2 probability against scipy, a fit's goodness from
residuals set by hand, and posteriors piled against their prior's bounds or not."""

import math

import numpy as np
import pytest

stats = pytest.importorskip("scipy.stats")

from exokern.retrieval.priors import Prior, Priors  # noqa: E402
from exokern.retrieval.quality import (chi2_pvalue, edge_lines, goodness,  # noqa: E402
                                       prior_edges)


def test_chi2_pvalue_against_scipy():
    for dof in (1, 2, 3, 7, 10, 40, 132, 1000, 10_000, 1_000_000):
        # from far below the mean through it (where the series and the fraction meet,
        # x = a + 1) to where Q drops below 1e-300
        for chi2 in np.concatenate([dof * np.geomspace(1e-4, 200.0, 60),
                                    dof * np.linspace(0.98, 1.02, 9), [2.0]]):
            want = stats.chi2.sf(chi2, dof)
            found = chi2_pvalue(chi2, dof)
            if want > 1.01e-300:
                assert found == pytest.approx(want, rel=1e-10, abs=0), (chi2, dof)
            elif want < 0.99e-300:
                assert found == 0.0, (chi2, dof)
    assert chi2_pvalue(0.0, 5) == 1.0 and chi2_pvalue(math.inf, 5) == 0.0
    for chi2, dof, match in ((1.0, 0, "dof must be"), (-1.0, 3, "chi2 must be at least 0")):
        with pytest.raises(ValueError, match=match):
            chi2_pvalue(chi2, dof)


@pytest.mark.parametrize("residuals, free, dof, verdict", [
    ([3.0, -1.0, 0.5, -4.0, 2.0], 2, 3, "poor"),
    ([0.3, -1.2, 0.8, -0.1, 1.0, -0.6], 2, 4, "acceptable"),
    ([0.5, -0.4], 5, 1, "acceptable"),  # more parameters than bins: one dof left
])
def test_goodness_of_residuals_set_by_hand(residuals, free, dof, verdict):
    r = np.array(residuals)
    wavelength = np.linspace(0.6, 2.8, len(r))
    error = np.linspace(1e-4, 3e-4, len(r))
    model = np.full(len(r), 0.021)
    fit = goodness(model + r * error, error, model, wavelength, free)
    assert fit.chi2 == pytest.approx(np.sum(r ** 2), rel=1e-14)
    assert (fit.bins, fit.dof) == (len(r), dof)
    assert fit.pvalue == pytest.approx(stats.chi2.sf(np.sum(r ** 2), dof), rel=1e-10)
    order = np.argsort(-np.abs(r))[:3]
    assert [w.sigma for w in fit.worst] == pytest.approx(r[order], rel=1e-12)
    assert [w.wavelength for w in fit.worst] == list(wavelength[order])
    line = fit.line()
    assert f": {verdict}" in line and f"{len(r)} bins, {dof} dof" in line
    assert f"{r[order[0]]:+.1f} sigma at {wavelength[order[0]]:.3g} micron" in line


R = np.random.default_rng(7)
FLAT = R.random(20_000)


def _weighted(density):
    """Samples spread evenly over the unit cube with their posterior weights, as nested
    sampling gives them."""
    w = density(FLAT)
    return FLAT, w / w.sum()


@pytest.mark.parametrize("prior, posterior, want", [
    # a half-normal against the lower bound, 3 % of the range wide: erf(2/3/sqrt 2) of it
    # within 2 %
    (Prior("isothermal", "uniform", 300.0, 2500.0),
     _weighted(lambda u: np.exp(-0.5 * (u / 0.03) ** 2)),
     [("lower", 300.0, math.erf(2 / 3 / math.sqrt(2)))]),
    # equal-weight draws of a narrow posterior against the upper bound of a log-uniform prior
    (Prior("kappa", "log-uniform", 1e-6, 1e-1),
     (1.0 - np.abs(R.normal(0.0, 0.01, 5000)), np.full(5000, 1 / 5000)),
     [("upper", 0.1, math.erf(2 / math.sqrt(2)))]),
    # centred well inside
    (Prior("rplanet", "uniform", 8e9, 1e10), _weighted(lambda u: np.exp(-0.5 * ((u - 0.5) /
                                                                              0.1) ** 2)), []),
    # flat over the whole prior: 2 % at each bound
    (Prior("na", "uniform", -3.0, 3.0), _weighted(np.ones_like), []),
    # at 1e-5 in a log-uniform prior from 1e-6 (u = 0.2): in the value, 0.01 % of the range
    # from the lower bound
    (Prior("kappa", "log-uniform", 1e-6, 1e-1), _weighted(lambda u: np.exp(-0.5 * ((u - 0.2) /
                                                                                 0.02) ** 2)),
     []),
])
def test_posteriors_piled_against_a_bound(prior, posterior, want):
    u, weights = posterior
    samples = np.array([prior.values(u)]).T
    edges = prior_edges(samples, weights, Priors([prior]))
    assert [(e.side, e.bound) for e in edges] == [(side, bound) for side, bound, _ in want]
    for edge, (side, bound, mass) in zip(edges, want):
        assert edge.name == prior.name and edge.mass == pytest.approx(mass, abs=0.02)
    lines = edge_lines(edges)
    assert len(lines) == len(want)
    for line, edge in zip(lines, edges):
        assert f"{prior.name} piles against its {edge.side} bound {edge.bound:.4g} " \
               f"({100 * edge.mass:.0f} % of the posterior" in line
