"""Draws from nautilus's bounds, and the ellipsoids it fits around their points, done here.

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

nautilus fits each ellipsoid by Khachiyan's algorithm (a hundred rounds of up to twenty rank-one
steps, each inverting the 11 x 11 moment matrix through LAPACK), and a bound fits some ten to
twenty: 8 s of a ten-parameter run in the sampling process, while the workers wait. Most of it
is the bookkeeping around the steps. `enclosing_ellipsoid` takes the same steps with the same
operations in the same order, bit for bit nautilus's result, without that bookkeeping.

A bound is built in three steps: ellipsoids around the points above the threshold, a network
trained inside each (0.7 s at ten parameters), and the outer union of ellipsoids the draws come
from (0.4 s). nautilus takes them in turn in the sampling process while the workers wait;
`compute` trains the networks on the workers while this process fits the outer union, the same
steps on the same inputs, so the same bound, bit for bit.
"""

from __future__ import annotations

import contextlib
import copy
import functools
import sys
import threading
from typing import Any, Callable, Iterator, Optional, Sequence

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


def enclosing_ellipsoid(points: Array, n_max: int = 100,
                        n_batch: int = 20) -> tuple[Array, Array, Array]:
    """nautilus's approximate minimum-volume ellipsoid around `points` (n, dimensions):
    its centre c, the matrix A of (x - c)^T A (x - c) <= 1 and A's inverse, bit for bit.
    Khachiyan's algorithm over the points lifted by a unit coordinate: each round scores every
    point against the inverse moment matrix and steps towards the `n_batch` best in turn (each
    scored again after the first step), `n_max` rounds."""
    lapack = require("scipy.linalg.lapack", "retrieval", "nautilus")
    potrf, potri = lapack.dpotrf, lapack.dpotri
    n_points, n_dim = points.shape
    lifted = n_dim + 1
    q = np.append(points, np.ones(shape=(n_points, 1)), axis=1)
    u = np.repeat(1.0 / n_points, n_points)
    # in C order whatever the points' order (nautilus stacks one outer product per point):
    # the scores below sum over its rows in the order of its memory
    q_outer = np.multiply(q[:, :, np.newaxis], q[:, np.newaxis, :], order="C")
    diagonal = np.arange(lifted), np.arange(lifted)

    def inverse(m: Array) -> Array:
        # the upper triangle of the inverse (the lower one zero), made symmetric: the sum
        # with its transpose, the diagonal, counted twice there, set back (d + d - d is d)
        upper = potri(potrf(m)[0])[0]
        full: Array = upper + upper.T
        full[diagonal] = upper[diagonal]
        return full

    for i in range(n_max):
        if i % 1000 == 0:
            v = np.einsum('ji,j,jk', q, u, q)
            v_inv = inverse(v)
        g_all = np.einsum('ijk,jk', q_outer, v_inv)
        first = True
        for j in np.argsort(g_all)[-n_batch:][::-1]:
            g = g_all[j] if first else np.einsum('jk,jk', q_outer[j], v_inv)
            first = False
            if g < lifted:
                continue
            a = (g - lifted) / (lifted * (g - 1))
            v = v * (1 - a) + a * q_outer[j]
            v_inv = inverse(v)
            u *= 1 - a
            u[j] += a

    c = np.atleast_1d(np.average(points, weights=u, axis=0))
    a_inv = np.atleast_2d(np.cov(points, aweights=u, rowvar=False, bias=True))
    a_matrix: Array = np.asarray(np.linalg.inv(a_inv), dtype=np.float64)
    scale = np.amax(np.einsum('...i,ij,...j', points - c, a_matrix, points - c))
    a_matrix /= scale
    a_inv *= scale
    return c, a_matrix, a_inv


def compute(kind: Any, points: Array, log_l: Array, log_l_min: float, log_v_target: float,
            enlarge_per_dim: float = 1.1, n_points_min: Optional[int] = None,
            split_threshold: float = 100, periodic: Any = None, n_networks: int = 4,
            neural_network_kwargs: Optional[dict[str, Any]] = None, pool: Any = None,
            rng: Optional[np.random.Generator] = None) -> Any:
    """nautilus's bound of the `kind` NautilusBound over `points` and their `log_l` at the
    threshold `log_l_min`, with its arguments, its networks trained on the workers of `pool`
    (exokern's pool for nautilus's own work, as nautilus wraps it or bare) while this process
    fits the outer union."""
    union_module = sys.modules["nautilus.bounds.union"]
    basic = sys.modules["nautilus.bounds.basic"]
    periodic_module = sys.modules["nautilus.bounds.periodic"]
    kwargs = {} if neural_network_kwargs is None else neural_network_kwargs
    bound = kind()
    bound.n_dim = points.shape[1]
    if periodic is not None:
        bound.shift = periodic_module.PhaseShift.compute(points[log_l >= log_l_min], periodic)
        points = bound.shift.transform(points)
    else:
        bound.shift = None
    bound.neural_bounds = []
    multi_ellipsoid = union_module.Union.compute(
        points[log_l >= log_l_min], enlarge_per_dim=enlarge_per_dim,
        n_points_min=n_points_min, bound_class=basic.Ellipsoid, rng=rng)
    while multi_ellipsoid.split(allow_overlap=False):
        pass
    selections = [ellipsoid.contains(points) for ellipsoid in multi_ellipsoid.bounds]
    begun = [_neural_begin(points[select], log_l[select], log_l_min, enlarge_per_dim,
                           n_networks, rng) for select in selections]
    training = _Training(begun, n_networks, kwargs, pool)

    bound.outer_bound = union_module.Union.compute(
        points[log_l >= log_l_min], enlarge_per_dim=enlarge_per_dim,
        n_points_min=n_points_min, bound_class=basic.UnitCubeEllipsoidMixture, rng=rng)
    # the outer union split while it is much larger than the target, then its emptiest
    # ellipsoids dropped, as nautilus does
    while bound.outer_bound.log_v - log_v_target > np.log(
            split_threshold * enlarge_per_dim**points.shape[1]):
        if not bound.outer_bound.split():
            break
    while bound.outer_bound.log_v - log_v_target > np.log(
            split_threshold * enlarge_per_dim**points.shape[1]):
        if not bound.outer_bound.trim():
            break

    for neural, emulator in zip(begun, training.result()):
        bound.neural_bounds.append(_neural_end(neural, emulator))
    bound.rng = np.random.default_rng() if rng is None else rng
    bound.points = np.zeros((0, points.shape[1]))
    bound.n_sample = 0
    bound.n_reject = 0
    return bound


class _Neural:
    """A network's bound begun: the bound, and what its network is trained on."""

    def __init__(self, bound: Any, points_t: Array, score: Array,
                 above: npt.NDArray[np.bool_]) -> None:
        self.bound, self.points_t, self.score, self.above = bound, points_t, score, above


def _neural_begin(points: Array, log_l: Array, log_l_min: float, enlarge_per_dim: float,
                  n_networks: int, rng: Optional[np.random.Generator]) -> _Neural:
    """nautilus's NeuralBound up to its network's training: its ellipsoid around the points
    above the threshold, and the points inside it with their scores (the ranks of their
    likelihoods, those above the threshold mapped to 0.5-1, the others to 0-0.5)."""
    neural_module = sys.modules["nautilus.bounds.neural"]
    basic = sys.modules["nautilus.bounds.basic"]
    rankdata = require("scipy.stats", "retrieval", "nautilus").rankdata
    bound = neural_module.NeuralBound()
    bound.n_dim = points.shape[1]
    if rng is None:
        rng = np.random.default_rng()
    bound.outer_bound = basic.Ellipsoid.compute(points[log_l >= log_l_min],
                                                enlarge_per_dim=enlarge_per_dim, rng=rng)
    if n_networks == 0:
        bound.emulator = None
        bound.score_predict_min = 0
        return _Neural(bound, points, np.zeros(0), np.zeros(0, dtype=bool))
    select = bound.outer_bound.contains(points)
    points, log_l = points[select], log_l[select]
    points_t = bound.outer_bound.transform(points)
    score = np.zeros(len(points))
    above = log_l >= log_l_min
    score[above] = 0.5 * (1 + (rankdata(log_l[above]) - 0.5) / np.sum(above))
    score[~above] = 0.5 * ((rankdata(log_l[~above]) - 0.5) / np.sum(~above))
    return _Neural(bound, points_t, score, above)


def _neural_end(neural: _Neural, emulator: Any) -> Any:
    """The network's bound finished with its trained `emulator`: the threshold on its
    predictions where a cubic through its predicted scores reaches the least score above the
    likelihood's threshold."""
    bound = neural.bound
    if emulator is None:
        return bound
    bound.emulator = emulator
    bound.score_predict_min = np.polyval(np.polyfit(
        neural.score, emulator.predict(neural.points_t), 3), np.amin(neural.score[neural.above]))
    return bound


class _Training:
    """The emulators of the network bounds `begun`, trained in a thread of this process that
    hands the networks to the pool's workers and waits for them (the thread holds no CPU),
    while this process goes on. `result` gives them, or raises what the training raised."""

    def __init__(self, begun: list[_Neural], n_networks: int, kwargs: dict[str, Any],
                 pool: Any) -> None:
        self.emulators: list[Any] = [None] * len(begun)
        self.error: Optional[BaseException] = None
        emulator_class = sys.modules["nautilus.neural"].NeuralNetworkEmulator
        remote = _exokern_pool(pool).remote()

        def train() -> None:
            try:  # no network to train without networks: the bounds are their ellipsoids
                for k, neural in enumerate(begun if n_networks > 0 else []):
                    self.emulators[k] = emulator_class.train(
                        neural.points_t, neural.score, n_networks=n_networks,
                        neural_network_kwargs=kwargs, pool=remote)
            except BaseException as err:  # handed to the caller of result()
                self.error = err

        self.thread = threading.Thread(target=train, name="exokern-train-networks",
                                       daemon=True)
        self.thread.start()

    def result(self) -> list[Any]:
        self.thread.join()
        if self.error is not None:
            raise self.error
        return self.emulators


def _exokern_pool(pool: Any) -> Any:
    """exokern's pool for nautilus's own work in `pool`, bare or as nautilus wraps it (its
    `pool`), or None."""
    for candidate in (pool, getattr(pool, "pool", None)):
        if callable(getattr(candidate, "remote", None)):
            return candidate
    return None


def _trains_on_workers(pool: Any) -> bool:
    """Whether nautilus's `pool` is exokern's with workers to train on."""
    own = _exokern_pool(pool)
    return own is not None and own.workers > 1


@contextlib.contextmanager
def built_here() -> Iterator[None]:
    """nautilus's ellipsoids fitted by `enclosing_ellipsoid`, and its bounds built by
    `compute` where its pool has workers, while the context lasts."""
    basic = require("nautilus.bounds.basic", "retrieval", "the nautilus sampler")
    kind = require("nautilus.bounds.nautilus", "retrieval", "the nautilus sampler").NautilusBound
    own_compute = vars(kind)["compute"]

    def dispatch(cls: Any, *args: Any, **kwargs: Any) -> Any:
        if _trains_on_workers(kwargs.get("pool")):
            return compute(cls, *args, **kwargs)
        return own_compute.__func__(cls, *args, **kwargs)

    with replaced([(basic, "minimum_volume_enclosing_ellipsoid", enclosing_ellipsoid),
                   (kind, "compute", classmethod(dispatch))]):
        yield


@contextlib.contextmanager
def replaced(changes: Sequence[tuple[Any, str, Any]]) -> Iterator[None]:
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
