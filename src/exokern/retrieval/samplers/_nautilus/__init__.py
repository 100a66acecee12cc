"""exokern's speed-ups of nautilus: pieces of its work done here, faster, by its rules.

Each replaces a piece of nautilus's internals (a job it hands its pool, a function of one of
its modules, a classmethod) and so applies only where the installed nautilus and scikit-learn
are versions it was tested with (`TESTED`); with any other, nautilus runs as it is and the
run's summary says so. The nautilus backend (`exokern.retrieval.samplers.nautilus`) takes them
through `applied` (around a run) and `job` (for each job of nautilus's own pool):

- `networks`: the bounds' networks trained in single precision, 3.5 times faster than
  scikit-learn's training of the same network, and predicting without its input checks;
- `draws`: a new bound's draws in blocks sized to what is still wanted, twice as fast;
- `ellipsoids`: nautilus's ellipsoid fit without its bookkeeping, bit for bit, 1.5 times
  faster;
- `construction`: a bound's networks trained on a worker while this process fits the rest of
  the bound, bit for bit nautilus's bound;
- BLAS held to one thread once for a run, where nautilus asks threadpoolctl for it around every
  batch (each ask reads the process's memory map: 3 ms).

`tests/test_nautilus_speedups.py` holds each to nautilus's own result and checks that each
fires in a real run.
"""

from __future__ import annotations

import contextlib
import importlib.metadata
import sys
from typing import AbstractSet, Any, Callable, Iterator, Optional, Sequence

from exokern.errors import require

# The versions the speed-ups were tested with: a package's version must be one of these.
TESTED: dict[str, tuple[str, ...]] = {
    "nautilus-sampler": ("1.0.6",),
    "scikit-learn": ("1.6.1", "1.9.1"),
}

# The speed-ups a run takes where they apply, by name (the benchmark leaves some out).
ENABLED = {"networks", "draws", "ellipsoids", "construction", "threads"}


def untested() -> Optional[str]:
    """None where every package of `TESTED` is installed at a tested version; otherwise what
    is not, in a few words ("nautilus-sampler 1.1.0 (tested: 1.0.6)")."""
    found = []
    for package, versions in TESTED.items():
        try:
            version = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            version = "missing"
        if version not in versions:
            found.append(f"{package} {version} (tested: {', '.join(versions)})")
    return "; ".join(found) or None


def job(fn: Callable[[Any], Any], enabled: AbstractSet[str]) -> Optional[Callable[[Any], Any]]:
    """nautilus's job `fn` (one of the tasks it hands its pool) done here, or None where it is
    not one of those done here by the speed-ups `enabled`: a network's training, or draws from
    a new bound."""
    from exokern.retrieval.samplers._nautilus import draws, networks

    found = networks.trainer(fn) if "networks" in enabled else None
    if found is None and "draws" in enabled:
        found = draws.drawer(fn)
    return found


@contextlib.contextmanager
def applied(enabled: AbstractSet[str] = frozenset(ENABLED)) -> Iterator[None]:
    """The speed-ups `enabled` that replace nautilus's functions in force while the context
    lasts: its ellipsoid fit, its bound's construction where its pool has workers, and BLAS
    held to one thread."""
    from exokern.retrieval.samplers._nautilus import construction, ellipsoids

    basic = require("nautilus.bounds.basic", "retrieval", "the nautilus sampler")
    kind = require("nautilus.bounds.nautilus", "retrieval", "the nautilus sampler").NautilusBound
    own_compute = vars(kind)["compute"]

    def dispatch(cls: Any, *args: Any, **kwargs: Any) -> Any:
        if construction.trains_on_workers(kwargs.get("pool")):
            return construction.compute(cls, *args, **kwargs)
        return own_compute.__func__(cls, *args, **kwargs)

    changes: list[tuple[Any, str, Any]] = []
    if "ellipsoids" in enabled:
        changes.append((basic, "minimum_volume_enclosing_ellipsoid",
                        ellipsoids.enclosing_ellipsoid))
    if "construction" in enabled:
        changes.append((kind, "compute", classmethod(dispatch)))
    with contextlib.ExitStack() as stack:
        if "threads" in enabled:
            stack.enter_context(_blas_on_one_thread(changes))
        stack.enter_context(swapped(changes))
        yield


@contextlib.contextmanager
def _blas_on_one_thread(changes: list[tuple[Any, str, Any]]) -> Iterator[None]:
    """BLAS on one thread in this process for a whole run, and nautilus's own requests for
    that (threadpoolctl's `threadpool_limits`, which finds the process's libraries anew every
    time by reading its memory map: some 3 s of a ten-parameter run) added to `changes` as
    no-ops."""
    threadpool_limits = require("threadpoolctl", "retrieval", "nautilus").threadpool_limits
    for name in ("nautilus.sampler", "nautilus.bounds.basic"):
        module = sys.modules.get(name)
        if module is not None and getattr(module, "threadpool_limits", None) is \
                threadpool_limits:
            changes.append((module, "threadpool_limits", _already_held))
    with threadpool_limits(limits=1):
        yield


def _already_held(*_: Any, **__: Any) -> contextlib.nullcontext[None]:
    return contextlib.nullcontext()


@contextlib.contextmanager
def swapped(changes: Sequence[tuple[Any, str, Any]]) -> Iterator[None]:
    """Each attribute `name` of a module or class `owner`, for every (owner, name, value) of
    `changes`, set to `value` while the context lasts, and its own (as the owner holds it: a
    class's classmethod itself) set back after."""
    own = [(owner, name, vars(owner)[name]) for owner, name, _ in changes]
    for owner, name, value in changes:
        setattr(owner, name, value)
    try:
        yield
    finally:
        for owner, name, value in reversed(own):
            setattr(owner, name, value)
