"""dynesty's static nested sampler (Speagle 2020, MNRAS 493, 3132).

dynesty takes its parallelism from any object with an ordered `map` (`exokern.engines.Pool`),
draws every proposal's random seed in the calling process and works through `batch` proposals
at a time, so for a fixed seed and batch its run is the same, bit for bit, whatever the engine
and the number of workers. Its checkpoints are its own: the whole sampler pickled, saved under
a temporary name and renamed, every so often and at the end; a pickle is loaded only from a
trusted file (`exokern.safety`).
"""

from __future__ import annotations

import time
from typing import Any, Optional

import numpy as np

from exokern import safety
from exokern.engines import Pool
from exokern.errors import require
from exokern.opacity.identity import Changed
from exokern.params import Bounds, Setting
from exokern.retrieval.likelihood import Likelihood
from exokern.retrieval.posterior import Posterior
from exokern.retrieval.priors import Priors
from exokern.retrieval.samplers.common import (DLOGZ, RUN_KEY, Progress, changed_table,
                                               mismatch, prepare, run_key)

DESCRIPTION = "dynesty (static nested sampling)"
METHODS = ("auto", "unif", "rwalk", "slice", "rslice")
SETTINGS = (
    Setting("batch", int, 8, "dynesty: proposals evaluated at a time; the results depend on "
            "it, not on the engine; raise it to keep more workers busy", bounds=Bounds(1.0)),
    Setting("method", str, "auto", "dynesty: its way of proposing", choices=METHODS),
)
TAKES = ("live", "seed", "max_calls", DLOGZ.name) + tuple(s.name for s in SETTINGS)
MIN_DIMENSIONS = 1
LIVE = 300
LIVE_TEXT = f"{LIVE} for dynesty"


def live_points(dimensions: int) -> int:
    """dynesty's live points where none are given, whatever the parameters."""
    return LIVE


def checkpoint_files(checkpoint: str) -> list[str]:
    """The files a run with the checkpoint `checkpoint` may leave."""
    return [checkpoint, checkpoint + ".tmp"]


def run(likelihood: Likelihood, priors: Priors, pool: Pool, *, live: int, seed: int,
        max_calls: Optional[int], checkpoint: Optional[str], checkpoint_every: float,
        progress: Optional[Progress], dlogz: float, batch: int, method: str) -> Posterior:
    """Sample until the evidence still to come is below `dlogz` (ln Z), `batch` proposals at a
    time proposed by `method`."""
    dynesty = require("dynesty", "retrieval", "the retrieval")
    settings = dict(live=live, dlogz=dlogz, seed=seed, batch=batch, method=method)
    key = run_key(likelihood, priors, settings)
    resume = prepare(checkpoint)
    if resume:
        assert checkpoint is not None
        try:
            sampler = dynesty.NestedSampler.restore(checkpoint, pool=pool)
        except Changed as err:  # its likelihood's model rebuilt with a table that changed
            raise mismatch(checkpoint, changed=err.what) from None
        except Exception as err:  # unpickling a foreign or damaged file raises anything
            raise mismatch(checkpoint, str(err)) from None
        found = getattr(sampler, RUN_KEY, None)
        if found != key:
            raise mismatch(checkpoint, changed=changed_table(found, likelihood))
    else:
        sampler = dynesty.NestedSampler(
            likelihood, priors, len(priors), nlive=live, bound="multi", sample=method,
            rstate=np.random.default_rng(seed), queue_size=batch, pool=pool)
        setattr(sampler, RUN_KEY, key)
    if checkpoint is not None:
        # dynesty writes its checkpoint through this name and renames it: nothing planted
        # there may be followed (the folder is this user's alone, so nothing comes back);
        # cleared once the run is known to be this one, so a refused resume changes nothing
        safety.clear_stale(checkpoint + ".tmp")
    calls_before = int(sampler.ncall)

    def report(results: Any, niter: int, ncall: int, **_: Any) -> None:
        if progress is not None:
            progress(int(niter), int(ncall), f"dlogz {float(results.delta_logz):.3g}")

    start = time.perf_counter()
    # A checkpoint saved at the end of a finished run (its final live points added) holds the
    # whole result: resuming it would sample nothing more.
    if not (resume and bool(getattr(sampler, "added_live", False))):
        sampler.run_nested(dlogz=dlogz, maxcall=max_calls,
                           print_progress=progress is not None, print_func=report,
                           checkpoint_file=checkpoint, checkpoint_every=checkpoint_every,
                           resume=resume)
    seconds = time.perf_counter() - start
    res = sampler.results
    weights = np.exp(res["logwt"] - res["logz"][-1])
    weights /= weights.sum()
    calls = int(np.sum(res["ncall"]))
    return Posterior(
        names=priors.names, samples=np.array(res["samples"]), weights=weights,
        logl=np.array(res["logl"]), logz=float(res["logz"][-1]),
        logzerr=float(res["logzerr"][-1]), calls=calls, seconds=seconds,
        calls_here=calls - calls_before if resume else calls, iterations=int(res["niter"]),
        sampler="dynesty",
        text=f"dynesty, {live} live points, dlogz {dlogz:g}, seed {seed}, batch {batch}, "
             f"{method}",
        info=dict(settings, resumed=resume, engine=pool.engine, workers=pool.workers),
        raw=res)


