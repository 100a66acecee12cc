"""exokern.retrieval.networks: nautilus's emulator networks trained in single precision, against
scikit-learn's training of the same network, through nautilus's checkpoints and in its runs."""

import functools

import numpy as np
import pytest

sklearn_network = pytest.importorskip("sklearn.neural_network")
nautilus_neural = pytest.importorskip("nautilus.neural")

from exokern.retrieval.samplers._nautilus import networks  # noqa: E402

# What nautilus asks of its networks.
SETTINGS = dict(hidden_layer_sizes=(100, 50, 20), alpha=0, learning_rate_init=1e-2,
                max_iter=10000, tol=0, n_iter_no_change=10)


def scores(n, dims, seed):
    """Points and nautilus-like scores: ranks of a likelihood (a tilted Gaussian), the upper
    half above a threshold mapped to 0.5-1, the lower to 0-0.5."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, dims))
    logl = -0.5 * np.sum((x - 0.3) ** 2 * np.linspace(1.0, 3.0, dims), axis=1)
    rank = np.argsort(np.argsort(logl))
    return x, (rank + 0.5) / n


def as_scikit_learn(net):
    """The MLPRegressor nautilus reads back from a checkpoint of `net`: its settings and
    fitted attributes."""
    back = sklearn_network.MLPRegressor()
    for key, value in vars(net).items():
        setattr(back, key, value)
    return back


@pytest.mark.parametrize("dims", [3, 10])
def test_fits_as_well_as_scikit_learn(dims):
    # Held-out errors over three seeds each: one seed's error varies by a factor of two either
    # way; a wrong gradient or update leaves the variance of the scores, 1/12.
    x, y = scores(2000, dims, seed=dims)
    xt, yt = scores(500, dims, seed=dims + 100)
    ours, theirs = [], []
    for seed in range(3):
        net = networks.train(x, y, SETTINGS, seed)
        ours.append(np.mean((net.predict(xt) - yt) ** 2))
        fit = sklearn_network.MLPRegressor(random_state=seed, **SETTINGS).fit(x, y)
        theirs.append(np.mean((fit.predict(xt) - yt) ** 2))
        assert 0 < net.n_iter_ < SETTINGS["max_iter"] and net.loss_ == net.loss_curve_[-1]
        # scikit-learn's prediction with these weights, bit for bit
        assert np.array_equal(net.predict(xt), as_scikit_learn(net).predict(xt))
        # float32 weights held exactly as float64
        for w in net.coefs_ + net.intercepts_:
            assert w.dtype == np.float64 and np.array_equal(w.astype(np.float32), w)
    assert np.mean(ours) < 2.5 * np.mean(theirs), (ours, theirs)


def test_the_same_seed_gives_the_same_network():
    x, y = scores(800, 4, seed=1)
    a, b, c = (networks.train(x, y, SETTINGS, seed) for seed in (3, 3, 4))
    assert all(np.array_equal(p, q) for p, q in zip(a.coefs_, b.coefs_))
    assert not np.array_equal(a.coefs_[0], c.coefs_[0])


@pytest.mark.parametrize("settings, here", [
    (SETTINGS, True),
    ({**SETTINGS, "hidden_layer_sizes": 30}, True),
    ({**SETTINGS, "activation": "tanh"}, False),
    ({**SETTINGS, "alpha": 1e-3}, False),
    ({**SETTINGS, "early_stopping": True}, False),
    ({**SETTINGS, "verbose": True}, False),
])
def test_trains_nautilus_jobs_whose_settings_it_implements(settings, here):
    x, y = scores(300, 3, seed=2)
    job = functools.partial(nautilus_neural.train_network, x, y, settings)
    found = networks.trainer(job)
    assert (found is not None) == here
    if here:
        assert found(0).predict(x).shape == (300,)
    assert networks.trainer(functools.partial(print, x, y, settings)) is None
    assert networks.trainer(print) is None


def test_a_checkpointed_network_predicts_the_same_bits(tmp_path):
    h5py = pytest.importorskip("h5py")
    x, y = scores(1000, 6, seed=3)
    emulator = nautilus_neural.NeuralNetworkEmulator()
    emulator.mean, emulator.scale = x.mean(axis=0), x.std(axis=0)
    emulator.neural_networks = [networks.train((x - emulator.mean) / emulator.scale, y,
                                               SETTINGS, 0)]
    with h5py.File(tmp_path / "bound.h5", "w") as f:
        emulator.write(f.create_group("emulator"))
    with h5py.File(tmp_path / "bound.h5", "r") as f:
        back = nautilus_neural.NeuralNetworkEmulator.read(f["emulator"])
    assert np.array_equal(back.predict(x), emulator.predict(x))
