"""exokern's speed-ups of nautilus: two of the jobs nautilus hands its pool, done faster by its
rules.

nautilus gives its second pool (the backend's `_Own`) the training of each bound's network and
the draws from each new bound. Two of them are done here, recognised by what nautilus hands
over (a `functools.partial` of its function, see `networks.trainer` and `draws.drawer`); every
other job, and both where they are not recognised, run as nautilus made them:

- `networks`: the bound's network trained in single precision with every weight and moment in
  one array: scikit-learn's network, loss, optimiser and stopping rule, 2.3 times faster
  (13 s against 30 s of a ten-parameter run of 61 000 calls);
- `draws`: a new bound's draws in blocks sized to what is still wanted and mixed through a
  permutation, by nautilus's rules, 1.55 times faster (13 s against 20 s of that run, over the
  workers).

Both read what nautilus and scikit-learn keep inside their objects, so they apply only where the
installed nautilus and scikit-learn are versions they were tested with (`TESTED`); with any
other, nautilus runs as it is and the run's summary says so. `tests/test_nautilus_speedups.py`
holds each to nautilus's or scikit-learn's own result and checks that each fires in a real run.
"""

from __future__ import annotations

import importlib.metadata
from typing import AbstractSet, Any, Callable, Optional

# The versions the speed-ups were tested with: a package's version must be one of these.
TESTED: dict[str, tuple[str, ...]] = {
    "nautilus-sampler": ("1.0.6",),
    "scikit-learn": ("1.4.2", "1.6.1", "1.9.1"),
}

# The speed-ups a run takes where they apply, by name (the benchmark leaves some out).
ENABLED = {"networks", "draws"}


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
