"""The neural networks of nautilus's bounds, trained here in single precision.

nautilus emulates the likelihood inside each bound with scikit-learn's MLPRegressor: ReLU
layers (100, 50, 20) and a linear output, the squared loss, Adam with a learning rate of 1e-2,
minibatches of 200 points reshuffled every epoch, until the training loss has gone
`n_iter_no_change` epochs without a new minimum. With a likelihood call of half a millisecond
that training was a third of a ten-parameter retrieval, and scikit-learn spends most of it on
bookkeeping around small matrix products (input checks of every minibatch, a list of arrays per
Adam moment). `train` fits the same network by the same rules, in float32, with every weight,
gradient and Adam moment in one array each: a few dozen numpy calls a minibatch, three to four
times faster. The networks differ in their bits from scikit-learn's (another random stream,
another precision), not in what they are: held-out errors as small, and the benchmark's
retrievals agree with their long references within the same limits.

A `Network` predicts as a fitted MLPRegressor does, with its arithmetic, but without its checks
of the input, which cost as much as a prediction of the hundred points nautilus asks about at
a time. It holds the float32 weights as float64 (exactly) and the attributes nautilus saves of
a network in its checkpoints, from which nautilus reads an MLPRegressor back that predicts the
same bits. Given the points, the scores and the seed the training gives the same network on
every call (single-threaded BLAS, a seeded generator); settings it does not implement leave
the training to scikit-learn (`trainer`).
"""

from __future__ import annotations

import functools
import sys
from typing import Any, Callable, Mapping, Optional

import numpy as np
import numpy.typing as npt

from exokern.errors import require

Array = npt.NDArray[np.float64]

# MLPRegressor's settings this training implements, at the values it implements them with
# (None: any value): nautilus passes the first six (alpha 0: no weight penalty), the others
# keep scikit-learn's defaults.
_IMPLEMENTED: dict[str, Any] = {
    "hidden_layer_sizes": None, "alpha": 0, "learning_rate_init": None, "max_iter": None,
    "tol": None, "n_iter_no_change": None, "activation": "relu", "solver": "adam",
    "batch_size": "auto", "shuffle": True, "early_stopping": False, "beta_1": 0.9,
    "beta_2": 0.999, "epsilon": 1e-8, "warm_start": False, "loss": "squared_error",
}


def trainer(fn: Callable[[Any], Any]) -> Optional[Callable[[int], Any]]:
    """The training of nautilus's job `fn` (a network's training: its points, scores and
    settings bound, the seed to come) done here, or None when `fn` is another job or asks for
    settings this training does not implement."""
    neural = sys.modules.get("nautilus.neural")
    if (neural is None or not isinstance(fn, functools.partial)
            or fn.func is not getattr(neural, "train_network", None)
            or len(fn.args) != 3 or fn.keywords):
        return None
    x, y, settings = fn.args
    if not implemented(settings):
        return None
    return functools.partial(train, x, y, settings)


def implemented(settings: Mapping[str, Any]) -> bool:
    """Whether `settings` (MLPRegressor's keyword arguments) are all ones `train` implements."""
    for name, value in settings.items():
        if name not in _IMPLEMENTED:
            return False
        wanted = _IMPLEMENTED[name]
        if wanted is not None and value != wanted:
            return False
    return True


def train(x: Array, y: Array, settings: Mapping[str, Any], seed: int) -> "Network":
    """A network fitted to the points `x` (n, dimensions) and targets `y` (n) with nautilus's
    `settings` (MLPRegressor's keyword arguments) and the random `seed`."""
    threadpool_limits = require("threadpoolctl", "retrieval", "nautilus").threadpool_limits
    options = {**_DEFAULTS, **settings}
    sizes = options["hidden_layer_sizes"]
    hidden = (int(sizes),) if np.ndim(sizes) == 0 else tuple(int(s) for s in sizes)
    with threadpool_limits(limits=1):
        weights, biases, curve = _fit(
            np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64).ravel(), hidden,
            float(options["learning_rate_init"]), int(options["max_iter"]),
            float(options["tol"]), int(options["n_iter_no_change"]), seed)
    return Network(settings, weights, biases, x.shape[1], len(curve) * len(x), curve)


class Network:
    """A trained network as nautilus uses one (see the module's docstring): `predict`, and
    the attributes a fitted MLPRegressor with these `settings` has that predicting reads."""

    def __init__(self, settings: Mapping[str, Any], weights: list[Any], biases: list[Any],
                 features: int, seen: int, curve: list[float]) -> None:
        self.__dict__.update(settings)
        self.activation = "relu"
        self.coefs_ = [w.astype(np.float64) for w in weights]
        self.intercepts_ = [b.astype(np.float64) for b in biases]
        self.n_features_in_ = features
        self.n_outputs_ = 1
        self.n_layers_ = len(weights) + 1
        self.out_activation_ = "identity"
        self.n_iter_ = len(curve)
        self.t_ = seen
        self.loss_ = curve[-1]
        self.best_loss_ = min(curve)
        self.loss_curve_ = curve

    def predict(self, x: Array) -> Array:
        """The network's output at the points `x` (n, features): MLPRegressor's prediction,
        bit for bit."""
        a = np.asarray(x, dtype=np.float64)
        last = len(self.coefs_) - 1
        for k, (w, b) in enumerate(zip(self.coefs_, self.intercepts_)):
            a = a @ w
            a += b
            if k < last:
                np.maximum(a, 0, out=a)
        result: Array = a.ravel()
        return result


_DEFAULTS = {"hidden_layer_sizes": (100,), "learning_rate_init": 1e-3, "max_iter": 200,
             "tol": 1e-4, "n_iter_no_change": 10}
_BATCH = 200
_BETA1, _BETA2, _EPSILON = 0.9, 0.999, 1e-8


def _fit(x: Array, y: Array, hidden: tuple[int, ...], rate: float, max_iter: int, tol: float,
         patience: int, seed: int) -> tuple[list[Any], list[Any], list[float]]:
    """Adam on the squared loss (half the mean square over the minibatch) of a ReLU network
    with the `hidden` layers, minibatches of 200 in a new order every epoch, stopping when the
    epoch's loss has gone `patience` epochs without falling below the least so far by `tol`, or
    after `max_iter` epochs. Returns the weights, the biases and every epoch's loss."""
    f32 = np.float32
    rng = np.random.default_rng(seed)
    n, dims = x.shape
    sizes = [dims, *hidden, 1]
    layers = len(sizes) - 1
    shapes = list(zip(sizes[:-1], sizes[1:]))
    total = sum(i * o + o for i, o in shapes)
    theta, grad = np.empty(total, dtype=f32), np.empty(total, dtype=f32)
    weights, biases, dweights, dbiases = [], [], [], []
    at = 0
    for fan_in, fan_out in shapes:
        # Glorot's uniform initialisation, as scikit-learn's for ReLU
        bound = np.sqrt(6.0 / (fan_in + fan_out))
        w = theta[at:at + fan_in * fan_out].reshape(fan_in, fan_out)
        w[...] = rng.uniform(-bound, bound, (fan_in, fan_out))
        weights.append(w)
        dweights.append(grad[at:at + fan_in * fan_out].reshape(fan_in, fan_out))
        at += fan_in * fan_out
        biases.append(theta[at:at + fan_out])
        biases[-1][...] = rng.uniform(-bound, bound, fan_out)
        dbiases.append(grad[at:at + fan_out])
        at += fan_out
    moment1, moment2 = np.zeros(total, dtype=f32), np.zeros(total, dtype=f32)
    scratch, step = np.empty(total, dtype=f32), np.empty(total, dtype=f32)
    xs, ys = x.astype(f32), y.astype(f32).reshape(-1, 1)
    batch = min(_BATCH, n)
    # the activations of each layer and the error back-propagated into it, per minibatch
    acts = [np.empty((batch, o), dtype=f32) for o in sizes[1:]]
    errs = [np.empty((batch, o), dtype=f32) for o in sizes[1:]]
    mask = [np.empty((batch, o), dtype=bool) for o in sizes[1:-1]]
    best, stale, t = np.inf, 0, 0
    curve: list[float] = []
    for _ in range(max_iter):
        order = rng.permutation(n)
        xe, ye = xs[order], ys[order]
        total_loss = 0.0
        for start in range(0, n, batch):
            a0 = xe[start:start + batch]
            rows = len(a0)
            a = [a0] + [act[:rows] for act in acts]
            for k in range(layers):
                np.matmul(a[k], weights[k], out=a[k + 1])
                a[k + 1] += biases[k]
                if k < layers - 1:
                    np.maximum(a[k + 1], 0.0, out=a[k + 1])
            d = errs[-1][:rows]
            np.subtract(a[-1], ye[start:start + rows], out=d)
            flat = d.ravel()
            total_loss += 0.5 * float(np.dot(flat, flat))
            d *= f32(1.0 / rows)
            for k in range(layers - 1, -1, -1):
                np.matmul(a[k].T, d, out=dweights[k])
                np.sum(d, axis=0, out=dbiases[k])
                if k > 0:
                    below = errs[k - 1][:rows]
                    np.matmul(d, weights[k].T, out=below)
                    np.greater(a[k], 0.0, out=mask[k - 1][:rows])
                    below *= mask[k - 1][:rows]
                    d = below
            t += 1
            moment1 *= f32(_BETA1)
            np.multiply(grad, f32(1.0 - _BETA1), out=scratch)
            moment1 += scratch
            moment2 *= f32(_BETA2)
            np.multiply(grad, grad, out=scratch)
            scratch *= f32(1.0 - _BETA2)
            moment2 += scratch
            rate_t = rate * np.sqrt(1.0 - _BETA2 ** t) / (1.0 - _BETA1 ** t)
            np.sqrt(moment2, out=scratch)
            scratch += f32(_EPSILON)
            np.divide(moment1, scratch, out=step)
            step *= f32(rate_t)
            theta -= step
        loss = total_loss / n
        curve.append(loss)
        stale = stale + 1 if loss > best - tol else 0
        best = min(best, loss)
        if stale > patience:
            break
    return [w.copy() for w in weights], [b.copy() for b in biases], curve
