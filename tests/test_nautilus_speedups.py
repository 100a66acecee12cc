"""exokern's speed-ups of nautilus (exokern.retrieval.samplers._nautilus): the draws from a new
bound against closed-form volumes and nautilus's own job, the networks against scikit-learn's
training and prediction (bit for bit where they claim so), each firing in a real run, and both
off where the installed versions are not the tested ones."""

import copy
import functools
import importlib.metadata
import math

import numpy as np
import pytest

basic = pytest.importorskip("nautilus.bounds.basic")
sklearn_network = pytest.importorskip("sklearn.neural_network")
nautilus_neural = pytest.importorskip("nautilus.neural")
union_module = pytest.importorskip("nautilus.bounds.union")
neural_module = pytest.importorskip("nautilus.bounds.neural")
nautilus_module = pytest.importorskip("nautilus.bounds.nautilus")

from helpers import bounded  # noqa: E402

from exokern import engines  # noqa: E402
from exokern.retrieval import Likelihood, Priors, default_problem, sample  # noqa: E402
from exokern.retrieval.samplers import _nautilus  # noqa: E402
from exokern.retrieval.samplers._nautilus import draws, networks  # noqa: E402


# ---- draws -----------------------------------------------------------------------------------

def ball(centre, radius):
    """A nautilus ellipsoid that is the ball of `radius` around `centre`."""
    dims = len(centre)
    made = basic.Ellipsoid.compute(np.random.default_rng(0).random((dims + 5, dims)))
    made.c = np.array(centre, dtype=float)
    made.A = np.eye(dims) / radius**2
    made.B = np.eye(dims) * radius
    made.B_inv = np.eye(dims) / radius
    return made


def ball_volume(radius, dims=3):
    return math.pi ** (dims / 2) / math.gamma(dims / 2 + 1) * radius**dims


def lens(radius, distance):
    """The volume two balls of `radius` `distance` apart share (3-D)."""
    return math.pi * (4 * radius + distance) * (2 * radius - distance) ** 2 / 12


def bound_of(members, inner):
    """A nautilus bound: the union of the balls `members` within the unit cube, cut to the
    ball `inner` (a network's bound whose network accepts all of its ellipsoid)."""
    union = union_module.Union.compute(np.random.default_rng(0).random((20, 3)))
    union.bounds = [ball(*m) for m in members]
    union.log_v_all = np.array([m.log_v for m in union.bounds])
    net = neural_module.NeuralBound()
    net.n_dim, net.outer_bound, net.emulator, net.score_predict_min = 3, ball(*inner), None, 0
    bound = nautilus_module.NautilusBound()
    bound.n_dim, bound.shift, bound.neural_bounds, bound.outer_bound = 3, None, [net], union
    bound.rng = np.random.default_rng(0)
    bound.points, bound.n_sample, bound.n_reject = np.zeros((0, 3)), 0, 0
    return bound


CASES = {
    # a ball half outside the cube's top face: half of it drawn, the mean height 3r/8 below
    # the face; the inner ball inside it
    "half ball": ([((0.5, 0.5, 1.0), 0.3)], ((0.5, 0.5, 0.9), 0.08),
                  ball_volume(0.3) / 2),
    # two overlapping balls: a point in both drawn from either, kept half the time
    "two balls": ([((0.4, 0.5, 0.5), 0.25), ((0.6, 0.5, 0.5), 0.25)], ((0.5, 0.5, 0.5), 0.1),
                  2 * ball_volume(0.25) - lens(0.25, 0.2)),
}


@pytest.mark.parametrize("case", CASES)
def test_draws_are_uniform_and_count_the_volumes(case):
    members, inner, union_volume = CASES[case]
    wanted = 20000
    found = draws.draw(bound_of(members, inner), wanted, np.random.default_rng(1))
    points = found.points
    assert len(points) >= wanted
    centre, radius = np.array(inner[0]), inner[1]
    distance = np.linalg.norm(points - centre, axis=1)
    assert np.all(distance < radius) and np.all((points >= 0) & (points <= 1))

    def within(estimate, fraction, n, truth):
        # the log of a kept fraction of n draws, against the closed form, at five sigma
        sigma = math.sqrt((1 - fraction) / (fraction * n))
        assert abs(estimate - math.log(truth)) < 5 * sigma, (estimate, math.log(truth), sigma)

    union = found.outer_bound
    kept = 1 - union.n_reject / union.n_sample
    within(union.log_v, kept, union.n_sample, union_volume)
    kept = 1 - found.n_reject / found.n_sample
    within(found.log_v, kept, found.n_sample, ball_volume(radius))
    # uniform in the inner ball: centred, an eighth within half its radius
    n = len(points)
    assert np.all(np.abs(points.mean(axis=0) - centre) < 5 * radius / math.sqrt(5 * n))
    assert abs(np.mean(distance < radius / 2) - 1 / 8) < 5 * math.sqrt(7 / 64 / n)


def test_the_union_s_draws_fill_the_cut_ball():
    # the union's own draws (before a network's verdict): uniform in the half ball inside the
    # cube, mean height 3r/8 below the face
    union = bound_of(*CASES["half ball"][:2]).outer_bound
    union.reset(np.random.default_rng(2))
    points = np.concatenate([draws._from_union(union, 20000) for _ in range(5)])
    assert np.all(points[:, 2] <= 1)
    sigma = 0.3 * math.sqrt(19 / 320) / math.sqrt(len(points))
    assert abs(points[:, 2].mean() - (1 - 3 * 0.3 / 8)) < 5 * sigma


def test_draws_are_those_of_nautilus_s_job_and_repeat_with_their_generator():
    bound = bound_of(*CASES["two balls"][:2])
    job = functools.partial(bound._reset_and_sample, 3000)
    ours = draws.drawer(job)
    assert ours is not None
    a, b, c = (ours(np.random.default_rng(seed)) for seed in (4, 4, 5))
    assert np.array_equal(a.points, b.points)
    assert (a.n_sample, a.n_reject) == (b.n_sample, b.n_reject)
    assert not np.array_equal(a.points[:10], c.points[:10])
    assert len(bound.points) == 0    # drawn on a copy: the job's bound is nautilus's
    # nautilus's own job on the same bound: the same volume within its errors
    theirs = copy.deepcopy(job)(np.random.default_rng(6))
    assert abs(theirs.log_v - a.log_v) < 0.05
    assert draws.drawer(functools.partial(print, 3000)) is None
    assert draws.drawer(functools.partial(bound._reset_and_sample, n_points=3000)) is None
    assert draws.drawer(print) is None


# ---- networks ------------------------------------------------------------------------------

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


# ---- in a run --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small():
    """A retrieval of three parameters (a millisecond a call) and its nautilus run with every
    speed-up."""
    problem = default_problem(layers=20, resolution=300.0)
    names = ("isothermal", "logkappa", "rplanet")
    priors = Priors([p for p in problem.priors.priors if p.name in names])
    like = Likelihood(problem.model, problem.data, priors.names)
    with engines.serial() as pool:
        return like, priors, sample(like, priors, pool, sampler="nautilus", effective=600,
                                    seed=2)


def test_each_speedup_fires_in_a_run(small, monkeypatch):
    # a change in nautilus's jobs would leave them to nautilus, slower, without a word
    if _nautilus.untested():
        pytest.skip(f"the speed-ups are off here: {_nautilus.untested()}")
    trained, drawn = [], []
    real_train, real_draw = networks.train, draws.draw
    monkeypatch.setattr(networks, "train", lambda *args: trained.append(1) or real_train(*args))
    monkeypatch.setattr(draws, "draw", lambda *args: drawn.append(1) or real_draw(*args))
    like, priors, _ = small
    with bounded(300), engines.processes(2) as pool:
        sample(like, priors, pool, sampler="nautilus", effective=100, seed=2)
    # on the workers (their calls are not seen here) and here, where a job is alone
    with engines.serial() as pool:
        sample(like, priors, pool, sampler="nautilus", effective=100, seed=2)
    assert len(trained) >= 2 and len(drawn) >= 8


def test_untested_versions_leave_nautilus_to_itself_with_a_note(small, monkeypatch):
    # nautilus's own code path: no speed-up fires, the run says why, and it reaches the
    # posterior and evidence of the run with them
    like, priors, fast = small
    if _nautilus.untested():
        pytest.skip(f"the speed-ups are off here: {_nautilus.untested()}")
    assert fast.info["speedups"] == sorted(_nautilus.ENABLED) and not fast.notes
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "1.1.0" if name == "nautilus-sampler" else real(name))
    fired = []
    for module, name in ((networks, "train"), (draws, "draw")):
        monkeypatch.setattr(module, name, lambda *args, **kw: fired.append(1))
    with bounded(300), engines.processes(2) as pool:
        own = sample(like, priors, pool, sampler="nautilus", effective=600, seed=2)
    assert fired == [] and own.info["speedups"] == []
    assert own.notes == ["exokern's speed-ups of nautilus are off: nautilus-sampler 1.1.0 "
                         "(tested: 1.0.6); nautilus ran as it is"]
    q_fast, q_own = fast.quantiles([0.16, 0.5, 0.84]), own.quantiles([0.16, 0.5, 0.84])
    sigma = 0.5 * (q_fast[2] - q_fast[0])
    assert np.all(np.abs(q_own[1] - q_fast[1]) < 0.3 * sigma), (q_own, q_fast)
    assert np.all(np.abs((q_own[2] - q_own[0]) / (2 * sigma) - 1) < 0.2), (q_own, q_fast)
    assert abs(own.logz - fast.logz) < 3 * math.hypot(own.logzerr, fast.logzerr) + 0.1
