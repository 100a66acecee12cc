"""Nested sampling of a likelihood over its priors, on a pool of any engine, with checkpoints:
one `sample(...)` in front of several samplers, a module each.

    >>> from exokern.retrieval.samplers import sample
    >>> posterior = sample(likelihood, priors, pool, sampler="nautilus", seed=1)

The registry of samplers is `SAMPLERS`: each name is a module of this package (`nautilus`,
the default; `dynesty`; `ultranest`) holding what `sample` needs of it:

- `DESCRIPTION`, the sampler in a few words;
- `SETTINGS`, the settings only it takes (`exokern.params.Setting`), and `TAKES`, the names of
  every setting it takes, those every sampler may take (`common`: `live`, `seed`,
  `max_calls`, `dlogz`) among them;
- `MIN_DIMENSIONS` (fewer free parameters are sampled by dynesty), `live_points(dimensions)`
  and `LIVE_TEXT`, its live points where none are given;
- `run(likelihood, priors, pool, *, live, seed, max_calls, checkpoint, checkpoint_every,
  progress, **its settings)`, giving a `Posterior`, and `checkpoint_files(checkpoint)`.

A sampler's package is imported only when it runs (`exokern.errors.require`), so the registry,
the options and their help need none installed. Adding a sampler is a module here and its
name in `SAMPLERS`.
"""

from __future__ import annotations

import dataclasses
import importlib
from types import ModuleType
from typing import Any, Optional

from exokern.engines import Pool
from exokern.params import Setting
from exokern.retrieval.likelihood import Likelihood
from exokern.retrieval.posterior import Posterior
from exokern.retrieval.priors import Priors
from exokern.retrieval.samplers.common import (DLOGZ, LIVE, MAX_CALLS, CheckpointMismatch,
                                               Progress)

# The registry of samplers, the default first.
SAMPLERS = ("nautilus", "dynesty", "ultranest")
# The sampler of a problem of fewer parameters than another sampler can take.
FALLBACK = "dynesty"


def backend(name: str) -> ModuleType:
    """The module of the sampler `name`; ValueError for a name not in the registry."""
    if name not in SAMPLERS:
        raise ValueError(f"sampler must be one of {', '.join(SAMPLERS)}, got {name!r}")
    return importlib.import_module(f"{__name__}.{name}")


def _settings() -> dict[str, Setting]:
    """Every setting of the samplers, by name: the common ones, then each sampler's own."""
    live = dataclasses.replace(LIVE, description="live points (where not given: " + "; ".join(
        backend(name).LIVE_TEXT for name in SAMPLERS) + ")")
    choice = Setting("sampler", str, SAMPLERS[0], "the nested sampler: " + "; ".join(
        f"{name}, {backend(name).DESCRIPTION}" for name in SAMPLERS), choices=SAMPLERS)
    found = {s.name: s for s in (choice, live, MAX_CALLS, DLOGZ)}
    for name in SAMPLERS:
        for setting in backend(name).SETTINGS:
            if setting.name in found:
                raise ValueError(f"the setting {setting.name} is declared twice")
            found[setting.name] = setting
    return found


SETTINGS = _settings()


def sampler_for(sampler: str, dimensions: int) -> str:
    """The sampler that samples `dimensions` parameters when `sampler` is asked for: dynesty
    where the one asked for cannot take so few."""
    return sampler if dimensions >= backend(sampler).MIN_DIMENSIONS else FALLBACK


def live_points(sampler: str, dimensions: int) -> int:
    """`sampler`'s live points over `dimensions` free parameters where none are given."""
    found: int = backend(sampler).live_points(dimensions)
    return found


def not_taken(sampler: str, names: Any) -> list[str]:
    """The settings among `names` that are a sampler's but not `sampler`'s."""
    takes = set(backend(sampler).TAKES)
    return [name for name in names if name in SETTINGS and name != "sampler"
            and name not in takes]


def checkpoint_files(checkpoint: str) -> list[str]:
    """Every file a run of any sampler with the checkpoint `checkpoint` may leave."""
    found: list[str] = []
    for name in SAMPLERS:
        found += [f for f in backend(name).checkpoint_files(checkpoint) if f not in found]
    return found


def memory_of(live: int, dimensions: int) -> float:
    """Bytes a run of `live` live points over `dimensions` parameters holds, roughly: forty
    live sets of points (the dead points of a run that gains some 40 nats of information),
    each with its coordinates twice and a dozen numbers besides."""
    return 40.0 * live * (2.0 * dimensions + 12.0) * 8.0


def sample(likelihood: Likelihood, priors: Priors, pool: Pool, *, sampler: str = SAMPLERS[0],
           live: Optional[int] = None, seed: int = 1, max_calls: Optional[int] = None,
           checkpoint: Optional[str] = None, checkpoint_every: float = 60.0,
           progress: Optional[Progress] = None, **settings: Any) -> Posterior:
    """Sample the posterior and the evidence with `sampler` (one of `SAMPLERS`) and its
    `settings` (the others at their defaults; see each sampler's module), with `live` live
    points (where not given: the sampler's own number for these parameters) and the random
    `seed`, on `pool`, stopping after `max_calls` likelihood calls at the latest. A sampler
    that cannot take so few parameters gives way to dynesty, at its own defaults.

    With `checkpoint`, the sampler saves itself there as it goes (its module says how and
    where); a checkpoint that is already there is resumed (CheckpointMismatch if it belongs to
    another run). `progress(iteration, calls, status)` is called as the run goes, `status`
    saying what is left in the sampler's terms."""
    if list(priors.names) != list(likelihood.names):
        raise ValueError("the priors and the likelihood must name the same parameters in the "
                         "same order")
    chosen = sampler_for(sampler, len(priors))
    module = backend(chosen)
    if chosen == sampler:
        wrong = [name for name in settings if name not in module.TAKES]
        if wrong:
            raise ValueError(f"{chosen} takes no setting {wrong[0]!r} (its settings: "
                             f"{', '.join(module.TAKES)})")
    own = {name: SETTINGS[name].default for name in module.TAKES
           if name not in ("live", "seed", "max_calls")}
    own.update({k: v for k, v in settings.items() if k in own})
    if live is None:
        live = live_points(chosen, len(priors))
    posterior: Posterior = module.run(likelihood, priors, pool, live=live, seed=seed,
                                      max_calls=max_calls, checkpoint=checkpoint,
                                      checkpoint_every=checkpoint_every, progress=progress,
                                      **own)
    return posterior


__all__ = ["CheckpointMismatch", "FALLBACK", "Progress", "SAMPLERS", "SETTINGS", "backend",
           "checkpoint_files", "live_points", "memory_of", "not_taken", "sample", "sampler_for"]
