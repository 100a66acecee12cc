"""UltraNest (Buchner 2021, JOSS 6, 3001): nested sampling from MLFriends regions, with its
evidence's error from bootstrapped weights.

UltraNest asks for the likelihood of many points at a time (its vectorised mode, a block of
128 points or more); each block is cut into one piece per worker of the pool and the pieces are
evaluated as blocks (`Likelihood.many`), so UltraNest runs on every engine, not only under MPI.
It draws its random numbers from numpy's global generator, which the run seeds with `seed` and
gives back as it found it: for a fixed seed the run is the same on every engine and any number
of workers. With a checkpoint it writes its run into a folder beside it (`checkpoint` with
".ultranest" appended), which a run of the same problem resumes from; a resumed run replays the
stored points and goes on with other random numbers than the unbroken run's.
"""

from __future__ import annotations

import contextlib
import logging
import os
import time
from typing import Any, Iterator, Optional

import numpy as np
import numpy.typing as npt

from exokern import safety
from exokern.engines import Pool
from exokern.errors import require
from exokern.retrieval.likelihood import Likelihood
from exokern.retrieval.posterior import Posterior
from exokern.retrieval.priors import Priors
from exokern.retrieval.samplers.common import (DLOGZ, Progress, changed_table, mismatch, prepare,
                                               run_key)

Array = npt.NDArray[np.float64]

DESCRIPTION = "UltraNest (nested sampling from MLFriends regions)"
SETTINGS = ()
TAKES = ("live", "seed", "max_calls", DLOGZ.name)
MIN_DIMENSIONS = 1
LIVE = 400
LIVE_TEXT = f"{LIVE} for ultranest"
# UltraNest wants finite log-likelihoods: a point the model refuses is this low instead.
FLOOR = -1e300
# The file in the checkpoint's folder that says which run the folder holds.
KEY_FILE = "exokern_run.txt"


def live_points(dimensions: int) -> int:
    """UltraNest's live points where none are given, whatever the parameters."""
    return LIVE


def checkpoint_folder(checkpoint: str) -> str:
    """The folder UltraNest's run with the checkpoint `checkpoint` is kept in."""
    return checkpoint + ".ultranest"


def checkpoint_files(checkpoint: str) -> list[str]:
    """The files (here a folder) a run with the checkpoint `checkpoint` may leave."""
    return [checkpoint_folder(checkpoint)]


class _Alone:
    """An MPI communicator of this process alone: UltraNest, which would otherwise take every
    MPI rank as one of its own, runs here, and the pool does the parallel work."""

    def Get_size(self) -> int:  # noqa: N802 - mpi4py's names
        return 1

    def Get_rank(self) -> int:  # noqa: N802
        return 0


def run(likelihood: Likelihood, priors: Priors, pool: Pool, *, live: int, seed: int,
        max_calls: Optional[int], checkpoint: Optional[str], checkpoint_every: float,
        progress: Optional[Progress], dlogz: float) -> Posterior:
    """Sample until the evidence still to come is below `dlogz` (ln Z). UltraNest writes its
    progress to its folder as it goes, so `checkpoint_every` has no use here."""
    ultranest = require("ultranest", "ultranest", "the UltraNest sampler")
    settings = dict(live=live, seed=seed, dlogz=dlogz)
    key = run_key(likelihood, priors, dict(settings, sampler="ultranest"))
    folder = checkpoint_folder(checkpoint) if checkpoint is not None else None
    points_file = os.path.join(folder, "results", "points.hdf5") if folder else None
    resume = prepare(points_file)
    if folder is not None:
        found = _key_of(folder)
        resume = resume and found == key
        if os.path.exists(os.path.join(folder, KEY_FILE)) and not resume:
            raise mismatch(folder, changed=changed_table(found, likelihood))
        os.makedirs(folder, exist_ok=True)
        with safety.replaced(os.path.join(folder, KEY_FILE)) as stream:
            stream.write(key.encode())

    def loglike(points: Array) -> Array:
        blocks = [b for b in np.array_split(points, max(1, pool.workers)) if len(b)]
        found = np.concatenate(pool.map(likelihood.many, blocks)) if len(blocks) > 1 \
            else likelihood.many(points)
        return np.where(np.isfinite(found), found, FLOOR)

    def report(points: Any, info: dict[str, Any], **_: Any) -> None:
        if progress is not None:
            logz, remain = float(info["logz"]), float(info["logz_remain"])
            progress(int(info["it"]), int(info["ncall"]),
                     f"dlogz {np.logaddexp(logz, remain) - logz:.3g}")

    with _quiet(), _seeded(seed):
        sampler = ultranest.ReactiveNestedSampler(
            list(priors.names), loglike, priors.many, log_dir=folder,
            resume="resume" if resume else "overwrite", vectorized=True, num_test_samples=0,
            comm=_Alone())
        calls_before = int(sampler.ncall)
        start = time.perf_counter()
        res = sampler.run(min_num_live_points=live, dlogz=dlogz, max_ncalls=max_calls,
                          show_status=False, viz_callback=report if progress else False)
        seconds = time.perf_counter() - start
    weighted = res["weighted_samples"]
    weights = np.asarray(weighted["weights"], dtype=np.float64)
    calls = int(res["ncall"])
    return Posterior(
        names=priors.names, samples=np.asarray(weighted["points"], dtype=np.float64),
        weights=weights / weights.sum(), logl=np.asarray(weighted["logl"], dtype=np.float64),
        logz=float(res["logz"]), logzerr=float(res["logzerr"]), calls=calls, seconds=seconds,
        calls_here=calls - calls_before, iterations=int(res["niter"]), sampler="ultranest",
        text=f"ultranest, {live} live points, dlogz {dlogz:g}, seed {seed}",
        info=dict(settings, resumed=resume, engine=pool.engine, workers=pool.workers,
                  effective_samples=float(res["ess"])))


def _key_of(folder: str) -> Optional[str]:
    try:
        with open(os.path.join(folder, KEY_FILE), encoding="utf-8") as stream:
            return stream.read()
    except OSError:
        return None


@contextlib.contextmanager
def _seeded(seed: int) -> Iterator[None]:
    """numpy's global generator seeded with `seed` while the context lasts, and given back
    as it was found after."""
    state = np.random.get_state()
    np.random.seed(seed)
    try:
        yield
    finally:
        np.random.set_state(state)


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    """UltraNest's log kept off standard output (it writes each step there unless its logger
    has a handler already) while the context lasts."""
    logger = logging.getLogger("ultranest")
    handler = logging.NullHandler()
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


