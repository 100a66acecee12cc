"""A retrieval problem, made from a retrieval's settings: the forward model over the data's
wavelengths, the data (or, given none, an injection), the priors and fixed values, and the
likelihood. The default problem is an injection-recovery run on a synthetic hot Jupiter.

    >>> from exokern.retrieval import default_problem
    >>> problem = default_problem(live=100)          # settings by name (see `SETTINGS`)
    >>> problem.likelihood([1400.0, 0.5, -0.5, -3.0, 7.1492e9])
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from typing import Any, Mapping, Optional, Sequence, Union

import numpy as np

from exokern import params as registry
from exokern import safety, star
from exokern.atmosphere import R_JUPITER
from exokern.model import ForwardModel, grid_size
from exokern.retrieval import posterior, samplers
from exokern.retrieval.binning import FWHM_SIGMA, REACH
from exokern.retrieval.data import Observation
from exokern.retrieval.likelihood import OBSERVABLES, Likelihood, joined, log_bins
from exokern.retrieval.priors import ERROR_SCALE, Priors, split_specs

# The settings of a retrieval: the model's static choices, then those of the data, the star,
# the injection (`exokern.params`) and the samplers (`exokern.retrieval.samplers`).
_MODEL = ("units", "geometry", "layers", "ptop", "pbottom", "resolution", "wn_min", "wn_max",
          "angles", "molecules", "cia", "rayleigh", "alkali", "chemistry", "star_spectrum",
          "seed", "noise", "profile", "profile_nodes", "limbs")
_ENTRIES: dict[str, registry.Setting] = {
    **{name: registry.setting(name) for name in _MODEL}, **samplers.SETTINGS}
SETTINGS = tuple(_ENTRIES)


def setting(name: str) -> registry.Setting:
    """The registry's entry of the retrieval's setting `name`."""
    return _ENTRIES[name]
# Where a retrieval's defaults differ from the registry's: a transmission model of 50 layers at
# R = 1000 over the data's wavelengths (wn_min and wn_max unset: from the data).
DEFAULTS: dict[str, Any] = dict(geometry="transmission", layers=50, resolution=1000.0,
                                angles=4, wn_min=None, wn_max=None)
_FROM_DATA = ("wn_min", "wn_max")

# The injection-recovery run: a hot Jupiter (1 R_Jup around a Sun at 0.1 bar, g = 2200 cm s^-2)
# seen from 0.5 to 1 micron in bins of resolving power 200, with the noise of the setting.
INJECTED_TRUTHS = {"isothermal": 1400.0, "na": 0.5, "k": -0.5, "logkappa": -3.0,
                   "rplanet": R_JUPITER}
INJECTED_RANGE = (0.5, 1.0, 200.0)  # micron, micron, resolving power of the bins
DEFAULT_PRIORS: dict[str, Any] = {
    "isothermal": {"uniform": [700.0, 2500.0]},
    "na": {"uniform": [-3.0, 2.0]},
    "k": {"uniform": [-3.0, 2.0]},
    # the grey continuum: with an isothermal atmosphere logkappa sets its opacity alone
    "logkappa": {"uniform": [-6.0, -1.0]},
    "rplanet": {"uniform": [0.9 * R_JUPITER, 1.1 * R_JUPITER]},
}
# With the gas in equilibrium (chemistry "equilibrium") its metallicity takes the place of the
# alkali abundances.
_ALKALI = ("na", "k")
EQUILIBRIUM_TRUTHS = {"metallicity": 1.0}
EQUILIBRIUM_PRIORS: dict[str, Any] = {"metallicity": {"uniform": [-1.0, 3.0]}}


def injected_truths(chemistry: str) -> dict[str, float]:
    """The parameters of the injection-recovery run's spectrum for the model's chemistry."""
    if chemistry == "free":
        return dict(INJECTED_TRUTHS)
    return {**{k: v for k, v in INJECTED_TRUTHS.items() if k not in _ALKALI},
            **EQUILIBRIUM_TRUTHS}


def default_priors(chemistry: str, profile: str = "guillot",
                   nodes: int = 0, alkali: bool = True) -> dict[str, Any]:
    """The priors of a run given none, for the model's chemistry, temperature profile and
    lines (none for the alkali abundances of a model without them): the isothermal
    temperature's range goes to the first temperature of a profile without one (madhusudhan's
    `t0`) or to every node's."""
    found = dict(DEFAULT_PRIORS)
    if not alkali:
        found = {k: v for k, v in found.items() if k not in _ALKALI}
    if chemistry != "free":
        found = {**{k: v for k, v in found.items() if k not in _ALKALI}, **EQUILIBRIUM_PRIORS}
    if profile in ("madhusudhan", "nodes"):
        span = found.pop("isothermal")
        names = registry.profile_parameters(profile, nodes)
        found.update({name: span for name in (names[:1] if profile == "madhusudhan" else names)})
    return found


# A likelihood call costs about layers^2 x wavenumbers terms; beyond this a run takes days.
MAX_TERMS = 5e9
# Points of the priors tried before sampling beyond their centre and edges (drawn with a fixed
# seed): a problem whose likelihood is zero at every one is refused.
TRIES = 16


def default_settings() -> dict[str, Any]:
    """Every setting of a retrieval at its default."""
    return {name: DEFAULTS.get(name, setting(name).default) for name in SETTINGS}


def check_settings(settings: Mapping[str, Any]) -> dict[str, Any]:
    """The settings, each checked by the registry (the defaults for those not given; None for
    the settings of samplers other than the one chosen); a ValueError names an unknown or a
    bad one, and one given for a sampler other than the one chosen."""
    unknown = sorted(set(settings) - set(SETTINGS))
    if unknown:
        raise ValueError(f"unknown setting {unknown[0]!r} (known: {', '.join(SETTINGS)})")
    given = {name: setting(name).check(value) for name, value in settings.items()
             if value is not None}
    sampler = given.get("sampler", setting("sampler").default)
    wrong = samplers.not_taken(sampler, given)
    if wrong:
        owners = [name for name in samplers.SAMPLERS
                  if wrong[0] in samplers.backend(name).TAKES]
        raise ValueError(f"{wrong[0]} is a setting of {' and '.join(owners)}, not of "
                         f"{sampler} (the sampler)")
    others = set(samplers.not_taken(sampler, SETTINGS))
    full = {k: v for k, v in default_settings().items() if k not in others}
    full.update({k: v for k, v in settings.items() if k not in others})
    checked = {name: (None if name in _FROM_DATA and value is None
                      else setting(name).check(value))
               for name, value in full.items()}
    checked.update(dict.fromkeys(others))
    if checked["geometry"] not in OBSERVABLES:
        raise ValueError(f"a retrieval fits one spectrum: geometry emission or transmission, "
                         f"got {checked['geometry']!r}")
    return checked


@dataclass
class Problem:
    """What a retrieval samples: the likelihood of `data` under `model` over the `priors`, with
    the `fixed` values; `truths` are the injected values of the free parameters of an
    injection. `data` holds the bins of every dataset, `datasets` each of them."""

    settings: dict[str, Any]
    model: ForwardModel
    data: Observation
    priors: Priors
    fixed: dict[str, float]
    likelihood: Likelihood
    truths: dict[str, float]
    injected: bool

    @property
    def datasets(self) -> tuple[Observation, ...]:
        return self.likelihood.datasets

    @property
    def parameter_set(self) -> dict[str, registry.Parameter]:
        """The registry's entry of every parameter of the problem: the model's and those of
        its datasets (`error_scale`, `offset_N`, ...)."""
        return {**self.model.parameter_set, **registry.retrieval_parameters(len(self.datasets))}


def sampling(settings: Mapping[str, Any]) -> dict[str, Any]:
    """The keyword arguments of `exokern.retrieval.samplers.sample` in a problem's settings:
    the sampler, its live points, seed and largest number of calls, and its own settings."""
    takes = samplers.backend(settings["sampler"]).TAKES
    return {name: settings[name] for name in ("sampler", "live", "seed", "max_calls", *takes)}


def model_for(settings: Mapping[str, Any], low: Any, high: Any,
              resolving_power: Optional[float] = None) -> ForwardModel:
    """The forward model of the settings over the bins (low, high) (micron): its wavenumbers
    reach two grid steps beyond the bins, and beyond the reach of the line-spread function of
    the lowest `resolving_power` an instrument takes (so that the grid's ends change no bin),
    unless the settings fix them."""
    s = settings
    margin = 1.0 + 2.0 / s["resolution"]
    if resolving_power is not None:
        margin *= math.exp(REACH / (resolving_power * FWHM_SIGMA))
    wn_min = s["wn_min"] if s["wn_min"] is not None else 1e4 / float(np.max(high)) / margin
    wn_max = s["wn_max"] if s["wn_max"] is not None else 1e4 / float(np.min(low)) * margin
    n = grid_size(wn_min, wn_max, s["resolution"])
    if n * s["layers"] ** 2 > MAX_TERMS:
        raise ValueError(f"{s['layers']} layers x {n:.3g} wavenumbers are too many for a "
                         "retrieval; lower the layers or the resolution")
    return ForwardModel(s["geometry"], layers=s["layers"], ptop=s["ptop"],
                        pbottom=s["pbottom"], wn_min=wn_min, wn_max=wn_max,
                        resolution=s["resolution"], angles=s["angles"],
                        molecules=s["molecules"], cia=s["cia"], rayleigh=s["rayleigh"],
                        alkali=s["alkali"],
                        profile=s["profile"], profile_nodes=s["profile_nodes"],
                        chemistry=s["chemistry"], limbs=s["limbs"])


def make_problem(settings: Mapping[str, Any], priors: Priors, fixed: Mapping[str, float],
                 data: Union[None, Observation, Sequence[Observation]] = None) -> Problem:
    """The problem of `data`, one dataset or several fitted together (None: an injection at
    those of INJECTED_TRUTHS the model has and the fixed values, over bins of INJECTED_RANGE)
    under the settings, priors and fixed values; the model covers every dataset's bins. A
    ValueError names a bad setting, parameter or prior."""
    s = check_settings(settings)
    fixed = {k: float(v) for k, v in fixed.items()}
    injected = data is None
    datasets = None if data is None else (data,) if isinstance(data, Observation) else tuple(data)
    whole = None if datasets is None else joined(datasets)
    if whole is None:
        if s["geometry"] != "transmission":
            raise ValueError("the injection-recovery run is a transmission retrieval; give "
                             "data for an emission retrieval")
        low, high = log_bins(*INJECTED_RANGE)
        truths = {k: v for k, v in injected_truths(s["chemistry"]).items() if k not in fixed}
    else:
        low, high = whole.low, whole.high
        truths = {}
    powers = [fixed[name] for name in fixed if name.startswith("resolving_power_")]
    powers += [p.low for p in priors.priors if p.name.startswith("resolving_power_")]
    model = model_for(s, low, high, min(powers) if powers else None)
    if injected:  # a profile other than guillot's and the isothermal one has no `isothermal`
        truths = {k: v for k, v in truths.items() if k in model.parameter_set}
    check_parameters(model, priors, fixed, len(datasets) if datasets else 1)
    chosen = samplers.sampler_for(s["sampler"], len(priors))
    live = s["live"] if s["live"] is not None else samplers.live_points(chosen, len(priors))
    safety.check_memory(samplers.memory_of(live, len(priors)),
                        f"{chosen} with {live} live points over {len(priors)} parameters")
    # The bands and the posterior's file are made of the model at DRAWS draws, per
    # wavenumber and per bin, after the sampling: refused now rather than then.
    bins, nwave = len(low), len(model.wn)
    safety.check_memory(model.memory + posterior.memory_of(posterior.DRAWS, nwave, bins),
                        f"the posterior's {posterior.DRAWS} draws of a model of {nwave:.3g} "
                        f"wavenumbers over {bins} bins")
    photosphere = None
    if s["star_spectrum"] is not None:
        try:
            photosphere = star.on_grid(*star.read_spectrum(s["star_spectrum"]), model.wn)
        except OSError as err:
            raise ValueError(f"cannot read star_spectrum {s['star_spectrum']}: "
                             f"{err.strerror}") from None
    # The star's temperature where it matters: emission, or a star with spots, faculae or a
    # spectrum of its own (else a transmission retrieval's description leaves it out).
    stellar = {p.name for p in (registry.TSTAR, *registry.STAR)} & (set(fixed) |
                                                                    set(priors.names))
    tstar = (fixed.get("tstar", registry.TSTAR.default)
             if s["geometry"] == "emission" or stellar or photosphere is not None else None)
    if whole is None:  # the injection: the observable as the likelihood makes it (the star's
        # spots, an offset or an instrument fixed too), at the truths, plus noise
        truths_all = {k: v for k, v in injected_truths(s["chemistry"]).items()
                      if k in model.parameter_set and k not in fixed}
        blank = Observation(low, high, np.zeros(len(low)), np.ones(len(low)))
        exact = Likelihood(model, blank, list(truths_all), fixed, tstar,
                           photosphere).binned(list(truths_all.values()))
        noise = s["noise"] * 1e-6
        value = exact + noise * np.random.default_rng(s["seed"]).standard_normal(len(exact))
        whole = Observation(low, high, value, np.full(len(exact), noise),
                            f"injected ({s['noise']:g} ppm noise, seed {s['seed']})")
    likelihood = Likelihood(model, datasets or whole, priors.names, fixed, tstar, photosphere)
    check_prior_edges(likelihood, priors)
    check_possible(likelihood, priors)
    return Problem(s, model, whole, priors, fixed, likelihood, truths, injected)


def check_parameters(model: ForwardModel, priors: Priors, fixed: Mapping[str, float],
                     datasets: int = 1) -> None:
    """Refuse, with a ValueError naming the parameter, a name neither the model nor the
    `datasets` datasets know, a parameter that may not be free, one both fixed and free, and a
    fixed value or a prior bound the model (or, for the datasets' parameters, the registry)
    refuses."""
    own = registry.retrieval_parameters(datasets)
    known = {**model.parameter_set, **own}
    for name in list(fixed) + list(priors.names):
        if name not in known:
            family = re.fullmatch(r"(offset|error_scale|resolving_power)_(\d+)", name)
            if family:
                raise ValueError(f"{name}: the retrieval has {datasets} dataset"
                                 f"{'s' if datasets > 1 else ''}, so no dataset {family[2]}")
            model.parameter_set.lookup(name)  # the names closest to it, in a ValueError
    for name in priors.names:
        if not known[name].free:
            raise ValueError(f"{name} cannot be free in a retrieval")
    both = sorted(set(fixed) & set(priors.names))
    if both:
        raise ValueError(f"{both[0]} is both fixed and free")
    if ERROR_SCALE in fixed:
        raise ValueError(f"{ERROR_SCALE} is either free (a prior) or left out (1), not fixed")
    for name, value in fixed.items():
        if name in own:
            own[name].check(value)
    model_fixed = {k: v for k, v in fixed.items() if k not in own}
    model.parameters(**model_fixed)
    for prior in priors.priors:
        for bound in (prior.low, prior.high):
            try:
                if prior.name in own:
                    own[prior.name].check(bound)
                else:
                    model.parameters(**{**model_fixed, prior.name: bound})
            except ValueError as err:
                raise ValueError(f"the prior of {prior.name} ({prior}) reaches values the "
                                 f"model refuses: {err}") from None


def check_prior_edges(likelihood: Likelihood, priors: Priors) -> None:
    """Refuse priors whose edges the model cannot compute (numbers it cannot hold): each
    parameter at both ends of its prior, the others at their defaults (so that the one to
    blame is the one named)."""
    known = {**likelihood.model.parameter_set,
             **registry.retrieval_parameters(len(likelihood.datasets))}
    defaults = [float(d) if isinstance(d, (int, float)) else p.value(0.5)
                for p, d in ((p, known[p.name].default if p.name in known else 1.0)
                             for p in priors.priors)]
    for k, prior in enumerate(priors.priors):
        for edge in (prior.low, prior.high):
            theta = list(defaults)
            theta[k] = edge
            try:
                with np.errstate(all="ignore"):
                    model = likelihood.binned(theta)
                held = bool(np.all(np.isfinite(model)))
            except (OverflowError, ZeroDivisionError, FloatingPointError):
                held = False
            except ValueError:  # a combination the model refuses: a point of zero likelihood
                continue
            if not held:
                raise ValueError(f"the prior of {prior.name} ({prior}) reaches values the "
                                 f"model cannot compute: at {prior.name} = {edge:g} its "
                                 "spectrum overflows; narrow the prior")


def check_possible(likelihood: Likelihood, priors: Priors) -> None:
    """Refuse, with a ValueError saying why, a problem whose likelihood is zero (a point the
    model refuses or cannot compute) at every point tried: the priors' centre, each parameter
    at either edge with the others at the centre, and TRIES points drawn with a fixed seed.
    No sampler gets anywhere from such a problem (dynesty stops at its first live points,
    nautilus samples to its end in vain), and `check_parameters` and `check_prior_edges` pass
    it: they judge each prior's edges alone, and a point the model refuses is only one of
    zero likelihood there. The reason given is the centre's (the model's own words where it
    refuses)."""
    n = len(priors)
    centre = np.full(n, 0.5)
    cube = [centre]
    for k in range(n):
        for edge in (0.0, 1.0):
            u = centre.copy()
            u[k] = edge
            cube.append(u)
    cube.extend(np.random.default_rng(0).random((TRIES, n)))
    first = ""
    for u in cube:
        theta = priors(u)
        reason = _impossible(likelihood, list(theta))
        if not reason:
            return
        if not first:
            at = ", ".join(f"{name} = {value:g}" for name, value in zip(priors.names, theta))
            first = f"at their centre ({at}) {reason}"
    raise ValueError(f"the likelihood is zero wherever the priors were tried (their centre, "
                     f"each edge and {TRIES} points between): {first}")


def _impossible(likelihood: Likelihood, theta: Sequence[float]) -> str:
    """Why ln L is -inf at theta (the model refuses it, or its numbers overflow), or "" where
    it is finite; the likelihood's own rules (`Likelihood.__call__`)."""
    try:
        with np.errstate(all="ignore"):
            model = likelihood.binned(theta)
            if not np.all(np.isfinite(model)):
                return "the model's spectrum is not finite"
            found = likelihood.loglike(model, likelihood.scale_of(theta))
    except ValueError as err:
        return f"the model refuses it: {err}"
    except (OverflowError, ZeroDivisionError, FloatingPointError):
        return "the model's numbers overflow"
    return "" if math.isfinite(found) else "ln L overflows"


def without(problem: Problem, name: str) -> Problem:
    """The same problem with the free parameter `name` left out, for the Bayes factor of what
    it adds: a molecule's mixing ratio takes the molecule out of the model; any other
    parameter keeps its default. The data are the problem's own (an injection's too)."""
    if name not in problem.priors.names:
        raise ValueError(f"{name} is not a free parameter of the retrieval, so there is "
                         f"nothing to compare without it (free: {', '.join(problem.priors.names)})")
    priors = Priors([p for p in problem.priors.priors if p.name != name])
    settings = dict(problem.settings)
    molecule = registry.molecule_of(name)
    if molecule in settings["molecules"]:
        settings["molecules"] = {k: v for k, v in settings["molecules"].items() if k != molecule}
    return make_problem(settings, priors, problem.fixed, problem.datasets)


def default_problem(**settings: Any) -> Problem:
    """The injection-recovery problem with its default priors, at the settings given (the
    others at their defaults)."""
    priors, fixed = split_specs(DEFAULT_PRIORS)
    return make_problem(settings, priors, fixed)

