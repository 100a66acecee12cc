"""nautilus (Lange 2023, MNRAS 525, 3181): importance nested sampling whose bounds are
neural-network emulators of the likelihood, which reaches the same posterior with several
times fewer likelihood calls than dynesty.

It proposes 100 points at a time whatever the pool, and each worker gets its share as one
block (`Likelihood.many`). nautilus's own work (its bounds' networks, its draws from a new
bound) goes to a second pool that cuts it into a fixed number of jobs with their own random
streams: for a fixed seed the run is the same whatever the engine and the number of workers,
on one machine and numpy build (the networks' arithmetic goes through BLAS, whose last bits
differ between CPUs). exokern does two of those jobs faster, by nautilus's rules, where the
installed nautilus is a version they were tested with (`exokern.retrieval.samplers._nautilus`);
`speedups=False` leaves nautilus to itself. Its checkpoint is an HDF5 file (no code runs when
it is read), snapshotted after every batch; a run resumed from it continues the unbroken run
exactly.
"""

from __future__ import annotations

import contextlib
import copy
import importlib
import math
import os
import shutil
import threading
import time
import warnings
from typing import AbstractSet, Any, Callable, Optional

import numpy as np

from exokern import safety
from exokern.engines import Pool
from exokern.errors import require
from exokern.params import Bounds, Setting
from exokern.retrieval.likelihood import Likelihood
from exokern.retrieval.posterior import Posterior
from exokern.retrieval.priors import Priors
from exokern.retrieval.samplers import _nautilus
from exokern.retrieval.samplers.common import (RUN_KEY, Progress, changed_table, mismatch,
                                               prepare, run_key)

DESCRIPTION = "nautilus (importance nested sampling with neural-network bounds)"
SETTINGS = (
    Setting("effective", int, 3000, "nautilus: stop once the posterior holds this many "
            "effective samples", bounds=Bounds(100.0)),
    Setting("speedups", bool, True, "nautilus: exokern's faster training of its networks and "
            "draws from its bounds, where the installed nautilus is a version they were tested "
            "with"),
)
TAKES = ("live", "seed", "max_calls") + tuple(s.name for s in SETTINGS)
# nautilus cannot sample a single parameter.
MIN_DIMENSIONS = 2

# Live points: the bounds are trained on the live set, and 100 points give the reference
# posterior at a third of the cost of 300 up to five parameters; beyond, the networks need
# more: 80 more a parameter (500 at ten, where 100 gave intervals up to a quarter and a half
# off and medians up to 0.3 sigma away, and 400 bounds with holes, sampled around for up to
# twice the calls of 500's).
LIVE, LIVE_PER_PARAMETER, LIVE_FROM = 100, 80, 5
LIVE_TEXT = f"{LIVE} for nautilus, {LIVE_PER_PARAMETER} more a parameter beyond {LIVE_FROM}"
# Points per batch, fixed so that a run does not depend on the pool's size.
BATCH = 100
# The end of exploration: the live set holds less than this share of the evidence.
F_LIVE = 0.01
# One network a bound (the default four cost four times the training for no measurable gain
# here), a new bound after three live sets' worth of points above the last (fewer bounds to
# train and sample from, for a few more calls).
NETWORKS = 1
UPDATE = 3
# nautilus's draws from a new bound (10 000 points) in this many jobs, run on the workers.
JOBS = 4


def live_points(dimensions: int) -> int:
    """nautilus's live points over `dimensions` free parameters where none are given."""
    return LIVE + LIVE_PER_PARAMETER * max(0, dimensions - LIVE_FROM)


def discards_exploration(dimensions: int) -> bool:
    """Whether the exploration's points are left out of the posterior and the evidence for
    `dimensions` free parameters, the effective samples drawn afresh from the finished bounds.
    The exploration's points come from bounds built on them, which biases what they give:
    beyond five parameters by more than a run's noise (at ten, with 400 live points, ln Z came
    out 0.25-0.3 low and an upper limit's interval 10 % narrow, against 0.05 and a few per cent
    without them); up to five the bias is below the noise, and keeping them saves a third of
    the calls."""
    return dimensions > LIVE_FROM


def checkpoint_file(checkpoint: str) -> str:
    """The HDF5 file of a nautilus checkpoint at `checkpoint`."""
    return checkpoint if checkpoint.endswith((".h5", ".hdf5")) else checkpoint + ".h5"


def checkpoint_files(checkpoint: str) -> list[str]:
    """The files a run with the checkpoint `checkpoint` may leave."""
    return [checkpoint_file(checkpoint), _work_file(checkpoint_file(checkpoint))]


class _Blocks:
    """A pool as nautilus takes it for its likelihood: `size` workers (nautilus cuts each
    batch into that many blocks) and an ordered `map`, here one task per block."""

    def __init__(self, pool: Pool) -> None:
        self.pool = pool
        self.size = pool.workers

    def map(self, fn: Callable[[Any], Any], items: Any) -> list[Any]:
        return self.pool.map(fn, items)


class _Own:
    """nautilus's pool for its own work: the networks of a bound, trained one a task, and its
    draws from a bound, cut into `JOBS` jobs each with its own random stream. Both are
    deterministic given their inputs, so whether they run here or on the pool's workers changes
    no bit, and the number of jobs is fixed so that the run does not depend on the pool's size.
    The jobs exokern does faster by the `speedups` are done so (`_nautilus.job`)."""

    size = JOBS

    def __init__(self, pool: Pool, speedups: AbstractSet[str] = frozenset()) -> None:
        self.pool = pool
        self.workers = pool.workers
        self.speedups = frozenset(speedups)

    def map(self, fn: Callable[[Any], Any], items: Any) -> list[Any]:
        jobs = [(fn, item, self.speedups) for item in items]
        if self.workers > 1 and len(jobs) > 1:
            return self.pool.map(_job, jobs)
        return [_job(job) for job in jobs]


def _job(job: tuple[Callable[[Any], Any], Any, AbstractSet[str]]) -> Any:
    """`fn(item)` on a copy of `fn` of its own: nautilus's draws reset the bound they run on
    and nautilus adds the jobs' points to its own bound, so no two jobs may share one, here or
    in one worker's chunk (a pool that pickles its tasks gives each its own; this one may not).
    By exokern where one of the `speedups` does the job faster."""
    fn, item, speedups = job
    own = _nautilus.job(fn, speedups) if speedups else None
    if own is not None:
        return own(item)
    return copy.deepcopy(fn)(item)


def run(likelihood: Likelihood, priors: Priors, pool: Pool, *, live: int, seed: int,
        max_calls: Optional[int], checkpoint: Optional[str], checkpoint_every: float,
        progress: Optional[Progress], effective: int, speedups: bool) -> Posterior:
    """Explore until the live set holds less than 1 % of the evidence, then sample until the
    posterior holds `effective` effective samples (beyond five parameters drawn after the
    exploration, whose own points are left out: `discards_exploration`)."""
    warming = _warm(pool) if pool.workers > 1 else None
    nautilus = require("nautilus", "retrieval", "the nautilus sampler")
    if warming is not None:
        warming.join()
    untested = _nautilus.untested() if speedups else None
    fast = frozenset(_nautilus.ENABLED) if speedups and untested is None else frozenset()
    settings = dict(live=live, seed=seed, effective=effective)
    key = run_key(likelihood, priors, dict(settings, sampler="nautilus"))
    # nautilus rewrites its file in place as it goes, so it writes a working copy, and the
    # checkpoint is a snapshot of it between batches, replaced whole: a run killed while
    # writing leaves the last snapshot as it was.
    path = checkpoint_file(checkpoint) if checkpoint is not None else None
    work = _work_file(path) if path is not None else None
    # A working copy a killed run left is cleared once the checkpoint is known to be this
    # run's: a refused resume leaves the folder as it found it.
    resume = prepare(path)
    if resume:
        assert path is not None
        h5py = require("h5py", "retrieval", "nautilus's checkpoints")
        try:
            with h5py.File(path, "r") as stored:
                found = stored.attrs.get(RUN_KEY)
        except OSError as err:
            raise mismatch(path, str(err)) from None
        if found != key:
            raise mismatch(path, changed=changed_table(found, likelihood))
    if work is not None:
        safety.clear_stale(work)
    if resume:
        assert path is not None and work is not None
        with open(path, "rb") as source, safety.created(work) as target:
            shutil.copyfileobj(source, target)
    blocks = _Blocks(pool) if pool.workers > 1 else None
    sampler = nautilus.Sampler(priors.many, likelihood.many, n_dim=len(priors), n_live=live,
                               n_update=UPDATE * live, n_networks=NETWORKS, n_batch=BATCH,
                               vectorized=True, pool=(blocks, _Own(pool, fast)), seed=seed,
                               filepath=work, resume=resume)
    discard = discards_exploration(len(priors))
    try:
        start = time.perf_counter()
        calls_before = int(sampler.n_like)
        done = _sample(sampler, path, work, key, effective, discard, max_calls,
                       checkpoint_every, progress)
        seconds = time.perf_counter() - start
    finally:
        if work is not None:
            with contextlib.suppress(OSError):
                os.unlink(work)
    if not done:
        warnings.warn(f"nautilus stopped after {sampler.n_like} likelihood calls (max_calls) "
                      "before it converged", UserWarning, stacklevel=3)
    points, log_w, log_l = sampler.posterior()
    weights = np.exp(log_w - np.max(log_w))
    weights /= weights.sum()
    calls, n_eff = int(sampler.n_like), float(sampler.n_eff)
    after = " after its exploration" if discard else ""
    return Posterior(
        names=priors.names, samples=np.array(points, dtype=np.float64), weights=weights,
        logl=np.array(log_l, dtype=np.float64), logz=float(sampler.log_z),
        # the evidence's error of an importance sampler with this many effective samples
        logzerr=1.0 / math.sqrt(n_eff) if n_eff > 0 else math.inf, calls=calls,
        seconds=seconds, calls_here=calls - calls_before, iterations=len(sampler.bounds),
        sampler="nautilus",
        text=f"nautilus, {live} live points, {effective} effective samples ({n_eff:.0f} "
             f"drawn{after}), seed {seed}",
        notes=[] if untested is None else [
            f"exokern's speed-ups of nautilus are off: {untested}; nautilus ran as it is"],
        info=dict(settings, resumed=resume, engine=pool.engine, workers=pool.workers,
                  effective_samples=n_eff, speedups=sorted(fast),
                  exploration="discarded" if discard else "kept"))


def _sample(sampler: Any, path: Optional[str], work: Optional[str], key: str, effective: int,
            discard: bool, max_calls: Optional[int], checkpoint_every: float,
            progress: Optional[Progress]) -> bool:
    """Run `sampler` to its end or to `max_calls`, one batch per call of its `run` (which picks
    up exactly where it stopped: a progress report between batches, the same run as one call),
    snapshotting the working file `work` to `path` every `checkpoint_every` seconds and at the
    end; whether it converged."""
    limit = float(max_calls) if max_calls is not None else np.inf
    saved = time.monotonic()
    while True:
        with warnings.catch_warnings():
            # writing its checkpoint, nautilus tries each network attribute as an HDF5
            # attribute and skips the lists of arrays it cannot store; numpy < 1.24 warns
            # on the way
            warnings.filterwarnings("ignore", message="Creating an ndarray from ragged")
            done = sampler.run(f_live=F_LIVE, n_eff=effective,
                               n_like_max=min(limit, sampler.n_like + 1),
                               discard_exploration=discard)
        last = done or sampler.n_like >= limit
        if path is not None and work is not None and (
                last or time.monotonic() - saved >= checkpoint_every):
            _snapshot(work, path, key)
            saved = time.monotonic()
        if progress is not None:
            status = (f"live share {sampler.f_live:.3g}" if not sampler.explored else
                      f"{max(0.0, effective - sampler.n_eff):.0f} effective samples to go")
            try:
                progress(len(sampler.bounds), int(sampler.n_like), status)
            except BaseException:  # an interruption: keep what is done
                if path is not None and work is not None:
                    _snapshot(work, path, key)
                raise
        if last:
            return bool(done)


def _warm(pool: Pool) -> threading.Thread:
    """The workers importing nautilus (scikit-learn's import makes it some two seconds) while
    this process does, rather than each on its first draw from a bound while the run waits. A
    worker that cannot import it fails here quietly and again, loudly, where the run needs it."""
    def run() -> None:
        with contextlib.suppress(Exception):
            pool.map(_import_nautilus, range(pool.workers))

    thread = threading.Thread(target=run, name="exokern-import-nautilus", daemon=True)
    thread.start()
    return thread


def _import_nautilus(_: int) -> bool:
    importlib.import_module("nautilus")
    return True


def _work_file(path: str) -> str:
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.work.h5")  # nautilus takes .h5 names only


def _snapshot(work: str, path: str, key: str) -> None:
    """The working file, marked as this run's, as the checkpoint at `path` (replaced whole)."""
    h5py = require("h5py", "retrieval", "nautilus's checkpoints")
    if os.path.exists(work):
        with h5py.File(work, "a") as stored:
            if stored.attrs.get(RUN_KEY) != key:
                stored.attrs[RUN_KEY] = key
    with open(work, "rb") as source, safety.replaced(path) as target:
        shutil.copyfileobj(source, target)
