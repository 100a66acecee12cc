"""What a retrieval gives: the arrays of its archive (retrieval.npz), the posterior as an ArviZ
InferenceData in netCDF (retrieval.nc) and its one-screen summary."""

from __future__ import annotations

import datetime
import io
import json
import math
from typing import Any, Mapping, Optional, Sequence

import numpy as np
import numpy.typing as npt

from exokern import __version__
from exokern import params as registry
from exokern.errors import require
from exokern.retrieval.likelihood import OBSERVABLES
from exokern.retrieval.priors import Prior
from exokern.retrieval.problem import Problem
from exokern.retrieval.posterior import Draws, Posterior, weighted_quantiles
from exokern.retrieval.quality import Edge, Goodness, edge_lines, goodness, prior_edges

Array = npt.NDArray[np.float64]

# The quantiles of a summary and an archive: the median, 1 sigma (68 %) and 2 sigma (95 %).
MEDIAN, SIGMA1, SIGMA2 = 0.5, (0.15865, 0.84135), (0.02275, 0.97725)


def _strength(ln_b: float) -> str:
    """The usual reading of a Bayes factor (Trotta 2008, Contemp. Phys. 49, 71)."""
    if ln_b < 0:
        return "the simpler model is favoured"
    for limit, words in ((1.0, "inconclusive"), (2.5, "weak evidence"),
                         (5.0, "moderate evidence")):
        if ln_b < limit:
            return words
    return "strong evidence"


def _fmt(x: float) -> str:
    return f"{x:.4g}" if abs(x) < 1e5 else f"{x:.4e}"


def bayes_factor(post: Posterior, nested: Posterior) -> tuple[float, float]:
    """ln B of a run against the run of its nested model, and its error (the evidences' errors
    added in quadrature)."""
    return post.logz - nested.logz, math.hypot(post.logzerr, nested.logzerr)


def best_residuals(problem: Problem, post: Posterior) -> Array:
    """The residuals of the posterior's best fit (its sample of highest likelihood) in units of
    their errors (times its `error_scale` where that is free), each correlated bin's given its
    partner's."""
    like, data = problem.likelihood, problem.data
    best = post.samples[int(np.argmax(post.logl))]
    found: Array = like.whitened((data.value - like.binned(best))
                                 / (like.scale_of(best) * data.error))
    return found


def assess(problem: Problem, post: Posterior, residuals: Optional[Array] = None
           ) -> tuple[Goodness, list[Edge]]:
    """How well the run fits: the goodness of the posterior's best fit (its `residuals`, from
    `best_residuals` where not given) and the free parameters whose posterior piles against a
    bound of its prior."""
    r = best_residuals(problem, post) if residuals is None else residuals
    fit = goodness(r, np.ones(len(r)), np.zeros(len(r)), problem.data.wavelength,
                   len(post.names))
    return fit, prior_edges(post.samples, post.weights, problem.priors)


def summary(problem: Problem, post: Posterior, files: Sequence[str], note: str,
            compared: Sequence[tuple[str, Posterior]] = ()) -> str:
    """One screen: the run, each parameter's median and 68 % interval, the best fit's chi^2
    and the parameters piled against a bound of their prior (`assess`), the evidence (and its
    Bayes factor against each model `compared`, one free parameter fewer) and the cost."""
    s = problem.settings
    q = post.quantiles([MEDIAN, *SIGMA1, *SIGMA2])
    data = problem.data
    wide = max([11] + [len(name) + 1 for name in post.names])  # the names' column
    out = [
        f"exokern {__version__}: {s['geometry']} retrieval of {data.source} ({len(data)} bins, "
        f"{data.low.min():.3f} .. {data.high.max():.3f} micron)",
        *(f"  dataset {i:<3}{p.source}: {len(p)} bins, {p.low.min():.3f} .. "
          f"{p.high.max():.3f} micron" for i, p in enumerate(problem.datasets, 1)
          if len(problem.datasets) > 1),
        *(f"  data       {n}" for n in data.notes),
        f"  model      {s['layers']} layers, {len(problem.model.wn)} wavenumbers (R = "
        f"{s['resolution']:g})" + ("; fixed: " + ", ".join(f"{k} = {v:g}" for k, v in
                                                           problem.fixed.items())
                                   if problem.fixed else ""),
        f"  sampler    {post.text}"
        + ("; resumed from a checkpoint" if post.info.get("resumed") else ""),
        f"  engine     {post.info['engine']}",
        f"  {'parameter':<{wide}}{'median':>12}   {'68 % interval':<26}{'prior':<36}"
        + ("truth" if problem.truths else ""),
    ]
    for k, name in enumerate(post.names):
        interval = f"[{_fmt(q[1, k])}, {_fmt(q[2, k])}]"
        truth = problem.truths.get(name)
        mark = ""
        if truth is not None:
            mark = f"{_fmt(truth)}" + ("" if q[3, k] <= truth <= q[4, k] else
                                       "  (outside 95 %)")
        prior = problem.priors.priors[k]
        bounds = f"{prior.kind} {_fmt(prior.low)} .. {_fmt(prior.high)}"
        out.append(f"  {name:<{wide}}{_fmt(q[0, k]):>12}   {interval:<26}{bounds:<36}{mark}")
    # A parameter free on both limbs: the evening's minus the morning's
    for k, name in enumerate(post.names):
        morning = f"_{registry.LIMBS[0]}"
        other = name[:-len(morning)] + f"_{registry.LIMBS[1]}" if name.endswith(morning) else ""
        if other in post.names:
            diff = post.samples[:, post.names.index(other)] - post.samples[:, k]
            m, lo, hi = weighted_quantiles(diff, post.weights, [MEDIAN, *SIGMA1])
            out.append(f"  {'limbs':<11}{name[:-len(morning)]}: evening - morning = {_fmt(m)} "
                       f"[{_fmt(lo)}, {_fmt(hi)}]")
    r = best_residuals(problem, post)  # the best fit's model, evaluated once here
    fit, edges = assess(problem, post, r)
    out += [f"  {line}" for line in [fit.line(), *edge_lines(edges)]]
    if len(problem.datasets) > 1:  # each dataset's share of the best fit's chi^2
        for i in range(len(problem.datasets)):
            share = r[problem.likelihood.part == i]
            chi2 = float(np.sum(share * share))
            out.append(f"  {'fit ' + str(i + 1):<11}chi^2 = {chi2:.1f} for the {len(share)} "
                       f"bins of dataset {i + 1} ({chi2 / len(share):.2f} per bin)")
    out.append(f"  evidence   ln Z = {post.logz:.3f} +- {post.logzerr:.3f}; best ln L = "
               f"{float(np.max(post.logl)):.3f}")
    for name, nested in compared:
        ln_b, err = bayes_factor(post, nested)
        out.append(f"  without    {name}: ln Z = {nested.logz:.3f} +- {nested.logzerr:.3f}; "
                   f"ln B = {ln_b:.2f} +- {err:.2f} for {name} ({_strength(ln_b)})")
    out += [
        f"  cost       {post.calls} likelihood calls, {post.iterations} iterations; "
        f"{post.calls_here} calls in {post.seconds:.1f} s = {post.calls_per_second:.0f} "
        "calls/s",
    ]
    out += [f"  wrote      {f}" for f in files]
    out += [f"  note       {n}" for n in [*post.notes, note] if n]
    return "\n".join(out)


def arrays(problem: Problem, post: Posterior, band: Mapping[str, Any],
           compared: Sequence[tuple[str, Posterior]] = ()) -> dict[str, Any]:
    """What retrieval.npz holds: the weighted samples, the evidence, the quantiles, the data,
    the fixed values and priors, the model's bands, and the evidence of each nested model
    compared."""
    s = problem.settings
    found: dict[str, Any] = dict(
        names=np.array(post.names), samples=post.samples, weights=post.weights, logl=post.logl,
        logz=post.logz, logzerr=post.logzerr, calls=post.calls,
        quantiles=post.quantiles([SIGMA2[0], SIGMA1[0], MEDIAN, SIGMA1[1], SIGMA2[1]]),
        data_low=problem.data.low, data_high=problem.data.high, data_value=problem.data.value,
        data_error=problem.data.error, data_part=problem.likelihood.part + 1,
        data_sources=np.array([p.source for p in problem.datasets]), wn=problem.model.wn,
        wavelength=problem.model.wavelength,
        fixed_names=np.array(list(problem.fixed), dtype=str),
        fixed_values=np.array(list(problem.fixed.values()), dtype=float),
        priors=np.array([f"{p.name}: {p}" for p in problem.priors.priors]),
        geometry=s["geometry"], seed=s["seed"], live=post.info["live"],
        sampler=post.sampler, version=__version__)
    if problem.truths:
        found["truths"] = np.array([problem.truths.get(n, np.nan) for n in post.names])
    found.update(band)
    if compared:
        found["compared"] = np.array([name for name, _ in compared])
        found["compared_logz"] = np.array([nested.logz for _, nested in compared])
        found["compared_logzerr"] = np.array([nested.logzerr for _, nested in compared])
    return found


# ---- the posterior as an ArviZ InferenceData (netCDF 4) -----------------------------------

# The observed variable's name in the groups that ArviZ matches by name.
OBSERVED = "spectrum"


def _ln_prior(prior: Prior, x: Array) -> Array:
    """ln of the prior density at x (inside its bounds)."""
    if prior.kind == "uniform":
        return np.full(len(x), -math.log(prior.high - prior.low))
    result: Array = -np.log(x) - math.log(math.log(prior.high / prior.low))
    return result


# The equal-weight draws are independent, so they may be dealt into chains as ArviZ expects
# them (its diagnostics compare chains): this many, each a consecutive share of the draws.
CHAINS = 4


def inference_data(problem: Problem, post: Posterior, drawn: Draws,
                   compared: Sequence[tuple[str, Posterior]] = ()) -> bytes:
    """The retrieval as an ArviZ InferenceData in a netCDF 4 file (h5netcdf): the groups
    `posterior` (the equal-weight draws in `CHAINS` chains, a variable per parameter with
    `units` and `long_name` from the registry), `log_likelihood` (each bin's ln L per draw),
    `posterior_predictive` (the binned model per draw), `observed_data` and `constant_data`
    (the data, their bins and errors) and `sample_stats` (each draw's total ln L and ln
    posterior); the evidence, the sampler and its settings in the root's attributes, and for
    each model `compared` (the free parameter left out) its evidence and the Bayes factor; the
    best fit's goodness and the parameters piled against a bound of their prior (`assess`) in
    the posterior's attributes: `fit_chi2`, `fit_bins`, `fit_dof`, `fit_pvalue`, the largest
    normalised residuals (data - model) / error, largest first, in `fit_residuals` and their
    bins' wavelengths (micron) in `fit_residual_wavelengths`, and `prior_edges`, a JSON list
    of {name, side, bound, mass}."""
    h5netcdf = require("h5netcdf", "retrieval", "the netCDF posterior (retrieval.nc)")
    like, data = problem.likelihood, problem.data
    chains = CHAINS if len(drawn.thetas) % CHAINS == 0 else 1
    n = len(drawn.thetas) // chains
    observable = OBSERVABLES[problem.settings["geometry"]]
    pointwise = np.empty(drawn.binned.shape)  # filled row by row: one copy, not two
    for k, (theta, model) in enumerate(zip(drawn.thetas, drawn.binned)):
        pointwise[k] = like.pointwise(model, like.scale_of(theta))
    total = np.array([math.fsum(row) for row in pointwise])
    lp = total + np.sum([_ln_prior(p, drawn.thetas[:, k])
                         for k, p in enumerate(problem.priors.priors)], axis=0)
    known = problem.parameter_set
    s = problem.settings
    fit, edges = assess(problem, post)
    buffer = io.BytesIO()
    with h5netcdf.File(buffer, "w") as f:
        f.attrs.update({
            "created_at": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "inference_library": post.sampler,
            "creator": f"exokern {__version__}",
            "log_evidence": post.logz, "log_evidence_error": post.logzerr,
            "likelihood_calls": post.calls, "live_points": post.info["live"], "seed": s["seed"],
            "data_source": data.source,
            "fixed": json.dumps(problem.fixed, sort_keys=True),
            "priors": json.dumps({p.name: str(p) for p in problem.priors.priors}),
            "model": json.dumps(problem.model.describe(), sort_keys=True)})
        for name, nested in compared:
            ln_b, err = bayes_factor(post, nested)
            f.attrs.update({f"log_evidence_without_{name}": nested.logz,
                            f"log_evidence_error_without_{name}": nested.logzerr,
                            f"log_bayes_factor_{name}": ln_b,
                            f"log_bayes_factor_error_{name}": err})

        def group(name: str, dims: dict[str, int]) -> Any:
            g = f.create_group(name)
            g.dimensions = dims
            for dim, size in dims.items():
                g.create_variable(dim, (dim,), data=np.arange(size))
            return g

        def chained(values: Array) -> Array:  # draws first: (chain, draw, ...)
            found: Array = values.reshape((chains, n) + values.shape[1:])
            return found

        g = group("posterior", {"chain": chains, "draw": n})
        g.attrs.update({
            "fit_chi2": fit.chi2, "fit_bins": fit.bins, "fit_dof": fit.dof,
            "fit_pvalue": fit.pvalue,
            "fit_residuals": np.array([r.sigma for r in fit.worst]),
            "fit_residual_wavelengths": np.array([r.wavelength for r in fit.worst]),
            "prior_edges": json.dumps([e._asdict() for e in edges])})
        for k, name in enumerate(post.names):
            v = g.create_variable(name, ("chain", "draw"), data=chained(drawn.thetas[:, k]))
            v.attrs.update({"units": known[name].unit, "long_name": known[name].description,
                            "prior": str(problem.priors.priors[k])})
        # One observed variable per dataset (`spectrum`, or `spectrum_1`, `spectrum_2`, ...
        # over the bins `bin`, or `bin_1`, ...), as ArviZ takes several observations.
        parts = problem.datasets
        names = [""] if len(parts) == 1 else [f"_{i}" for i in range(1, len(parts) + 1)]
        spans = np.cumsum([0] + [len(p) for p in parts])
        sized = {"chain": chains, "draw": n}
        sized.update({f"bin{tag}": len(p) for tag, p in zip(names, parts)})
        for name in ("log_likelihood", "posterior_predictive"):
            g = group(name, sized)
            values = pointwise if name == "log_likelihood" else drawn.binned
            for k, tag in enumerate(names):
                v = g.create_variable(f"{OBSERVED}{tag}", ("chain", "draw", f"bin{tag}"),
                                      data=chained(values[:, spans[k]:spans[k + 1]]))
                v.attrs.update({"units": "1", "long_name":
                                f"ln L of each bin's {observable}" if name == "log_likelihood"
                                else f"{observable}, the model over the bin"})
        for name in ("observed_data", "constant_data"):
            g = group(name, {f"bin{tag}": len(p) for tag, p in zip(names, parts)})
            for tag, part in zip(names, parts):
                coords = f"wavelength_low{tag} wavelength_high{tag}"
                for edge, values in (("wavelength_low", part.low),
                                     ("wavelength_high", part.high)):
                    v = g.create_variable(f"{edge}{tag}", (f"bin{tag}",), data=values)
                    v.attrs.update({"units": "um", "long_name": f"{edge[11:]} edge of the bin"})
                if name == "observed_data":
                    v = g.create_variable(f"{OBSERVED}{tag}", (f"bin{tag}",), data=part.value)
                    v.attrs.update({"units": "1", "long_name": observable,
                                    "coordinates": coords, "source": part.source})
                else:
                    v = g.create_variable(f"{OBSERVED}_error{tag}", (f"bin{tag}",),
                                          data=part.error)
                    v.attrs.update({"units": "1", "coordinates": coords,
                                    "long_name": f"1-sigma error of the {observable}"})
        g = group("sample_stats", {"chain": chains, "draw": n})
        for name, values, text in (("log_likelihood", total, "ln L of the draw"),
                                   ("lp", lp, "ln L + ln prior of the draw")):
            v = g.create_variable(name, ("chain", "draw"), data=chained(values))
            v.attrs.update({"units": "1", "long_name": text})
    return buffer.getvalue()
