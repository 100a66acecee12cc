"""A new bound's draws, made here rather than by nautilus, by its rules.

A new bound's volume is estimated from points drawn uniformly in it: from the union of
ellipsoids around the live points, kept where the bound's network scores them above the
threshold. At ten parameters the networks keep one such point in seventy and the unit cube
about half of the ellipsoids' draws, so some 200 000 draws a job give the 2 500 points it is
asked for; nautilus makes them a thousand at a time and mixes each thousand with numpy's
in-place row shuffle, which moves one row at a time (12 ms for ten thousand rows of ten): a
third of a ten-parameter run's time in the workers. `draw` makes the same draws by the same
rules (the union's members by their volumes, each uniformly, the cube's and the overlaps'
rejections, the networks' verdict) in blocks sized to what is still wanted, mixed through a
permutation: the points are as uniform, the counts behind the volume estimate are counted
alike, in a third of the time.
"""

from __future__ import annotations

import copy
import functools
import sys
from typing import Any, Callable, Optional

import numpy as np
import numpy.typing as npt

from exokern.errors import require

Array = npt.NDArray[np.float64]

# Draws from the union per block: the first block is nautilus's thousand (a bound whose
# network keeps most points needs few), later ones what the acceptance so far says is still
# wanted, a quarter more, at most the largest (a few megabytes of coordinates).
_FIRST_BLOCK = 1000
_LARGEST_BLOCK = 50_000


def drawer(fn: Callable[[Any], Any]) -> Optional[Callable[[Any], Any]]:
    """The draws of nautilus's job `fn` (a bound's `_reset_and_sample` with the number of
    points bound, the random generator to come) made here on a copy of the bound, or None
    when `fn` is another job."""
    module = sys.modules.get("nautilus.bounds.nautilus")
    kind = getattr(module, "NautilusBound", None)
    if (kind is None or not isinstance(fn, functools.partial) or fn.keywords
            or len(fn.args) != 1 or getattr(fn.func, "__name__", "") != "_reset_and_sample"
            or not isinstance(getattr(fn.func, "__self__", None), kind)):
        return None
    bound, wanted = getattr(fn.func, "__self__"), int(fn.args[0])
    return lambda rng: draw(copy.deepcopy(bound), wanted, rng)


def draw(bound: Any, wanted: int, rng: np.random.Generator) -> Any:
    """`bound` (a nautilus bound) reset to the generator `rng`, holding at least `wanted`
    points drawn uniformly in it and the counts of its draws and rejections; returned."""
    threadpool_limits = require("threadpoolctl", "retrieval", "nautilus").threadpool_limits
    bound.reset(rng)
    union = bound.outer_bound
    kept = [bound.points]
    have, drawn, block = 0, 0, _FIRST_BLOCK
    with threadpool_limits(limits=1):
        while have < wanted:
            points = _from_union(union, block)
            drawn += block
            inside = np.any([net.contains(points) for net in bound.neural_bounds], axis=0)
            points = points[inside]
            bound.n_sample += len(inside)
            bound.n_reject += len(inside) - len(points)
            kept.append(points)
            have += len(points)
            rate = max(have, 1) / drawn
            block = int(min(_LARGEST_BLOCK, max(_FIRST_BLOCK, 1.25 * (wanted - have) / rate)))
    bound.points = np.concatenate(kept)
    return bound


def _from_union(union: Any, n: int) -> Array:
    """`n` draws from nautilus's union of bounds `union` and those of them it keeps: each
    member drawn from in proportion to its volume, the draws outside the unit cube dropped,
    a draw inside k members kept with probability 1/k; the union's counts updated."""
    rng = union.rng
    log_v = np.asarray(union.log_v_all, dtype=np.float64)
    share = np.exp(log_v - np.logaddexp.reduce(log_v))
    counts = rng.multinomial(n, share)
    points: Array = np.concatenate([member.sample(k) for member, k in
                                    zip(union.bounds, counts)])
    if union.cube is not None:
        points = points[union.cube.contains(points)]
    # nautilus consumes its points in order: mixed, the members' draws interleave
    points = points[rng.permutation(len(points))]
    if len(union.bounds) > 1:
        within = np.sum([member.contains(points) for member in union.bounds], axis=0)
        points = points[rng.random(len(points)) > 1.0 - 1.0 / within]
    union.n_sample += n
    union.n_reject += n - len(points)
    return points
