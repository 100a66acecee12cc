"""nautilus's bounds built with their networks trained on the workers.

A bound is built in three steps: ellipsoids around the points above the threshold, a network
trained inside each (0.7 s at ten parameters), and the outer union of ellipsoids the draws come
from (0.4 s). nautilus takes them in turn in the sampling process while the workers wait;
`compute` trains the networks on the workers while this process fits the outer union, the same
steps on the same inputs, so the same bound, bit for bit.
"""

from __future__ import annotations

import sys
import threading
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from exokern.errors import require

Array = npt.NDArray[np.float64]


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


def trains_on_workers(pool: Any) -> bool:
    """Whether nautilus's `pool` is exokern's with workers to train on."""
    own = _exokern_pool(pool)
    return own is not None and own.workers > 1
