"""exokern's speed-ups of nautilus (exokern.retrieval.samplers._nautilus): each against
nautilus's or scikit-learn's own result (bit for bit where it claims so, closed forms where it
draws), each firing in a real run, and all of them off where the installed versions are not
the tested ones."""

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
from exokern.retrieval.samplers._nautilus import (applied, construction, draws,  # noqa: E402
                                                  ellipsoids, networks)
from exokern.retrieval.samplers.nautilus import _Own  # noqa: E402


FAST = frozenset(_nautilus.ENABLED)


def cloud(kind, n, dims, seed):
    rng = np.random.default_rng(seed)
    if kind == "skewed":
        # piled up against a face of the unit cube, as a parameter near its prior's edge
        return rng.random((n, dims)) ** 3
    if kind == "fortran":
        # columns picked out of a larger set, as nautilus's projections give them
        return np.asfortranarray(rng.random((n, dims)) ** 2)
    return rng.standard_normal((n, dims)) @ rng.standard_normal((dims, dims)) * 0.1 + 0.5


@pytest.mark.parametrize("kind, n, dims, n_max, n_batch", [
    ("gaussian", 12, 3, 100, 20),
    ("gaussian", 60, 1, 100, 20),
    ("skewed", 400, 5, 100, 20),
    ("skewed", 2500, 10, 100, 20),
    ("gaussian", 1500, 9, 100, 20),
    ("skewed", 15, 2, 1002, 2),     # past a thousand rounds, where the moments are summed anew
    ("fortran", 600, 3, 100, 20),
])
def test_ellipsoid_is_nautilus_s_bit_for_bit(kind, n, dims, n_max, n_batch):
    x = cloud(kind, n, dims, seed=n)
    ours = ellipsoids.enclosing_ellipsoid(x, n_max, n_batch)
    theirs = basic.minimum_volume_enclosing_ellipsoid(x, n_max, n_batch)
    assert all(np.array_equal(a, b) for a, b in zip(ours, theirs))
    c, a, a_inv = ours
    reach = np.einsum("...i,ij,...j", x - c, a, x - c)
    assert reach.max() == pytest.approx(1.0, abs=1e-12)
    assert np.allclose(a @ a_inv, np.eye(dims), atol=1e-8)


def test_ellipsoids_are_fitted_here_only_within_the_context():
    own = basic.minimum_volume_enclosing_ellipsoid
    own_compute = nautilus_module.NautilusBound.__dict__["compute"]
    with applied():
        assert basic.minimum_volume_enclosing_ellipsoid is ellipsoids.enclosing_ellipsoid
        fitted = basic.Ellipsoid.compute(cloud("skewed", 300, 4, 1))
    assert basic.minimum_volume_enclosing_ellipsoid is own
    assert nautilus_module.NautilusBound.__dict__["compute"] is own_compute
    theirs = basic.Ellipsoid.compute(cloud("skewed", 300, 4, 1))
    assert np.array_equal(fitted.A, theirs.A) and np.array_equal(fitted.c, theirs.c)


# ---- bounds built with their networks trained on the workers ---------------------------------

@pytest.fixture(scope="module")
def workers():
    with bounded(300), engines.processes(2) as pool:
        yield pool


def likelihood_points(modes, seed):
    """Points in the unit cube and their log-likelihoods: one Gaussian mode or two, narrow
    along some axes; the threshold leaves some 600 points above it."""
    rng = np.random.default_rng(seed)
    x = rng.random((4000, 4))
    widths = np.array([0.08, 0.15, 0.3, 0.2])
    logl = np.max([-0.5 * np.sum(((x - centre) / widths) ** 2, axis=1)
                   for centre in ([0.3, 0.5, 0.5, 0.4], [0.7, 0.5, 0.5, 0.6])[:modes]], axis=0)
    threshold = np.sort(logl)[-600]
    return x, logl, threshold, np.log(np.mean(logl >= threshold))


def same(a, b, path="bound"):
    """Whether two nautilus objects hold the same numbers and the same kinds, recursively."""
    if isinstance(a, np.random.Generator):
        assert a.bit_generator.state == b.bit_generator.state, path
    elif isinstance(a, np.ndarray):
        assert np.array_equal(a, b), path
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), path
        for k, (p, q) in enumerate(zip(a, b)):
            same(p, q, f"{path}[{k}]")
    elif hasattr(a, "__dict__") and not isinstance(a, type):
        assert type(a) is type(b), path
        assert vars(a).keys() == vars(b).keys(), path
        for key in vars(a):
            same(vars(a)[key], vars(b)[key], f"{path}.{key}")
    else:
        assert a == b or (a != a and b != b), (path, a, b)


@pytest.mark.parametrize("modes", [1, 2])
def test_a_bound_built_with_its_networks_on_the_workers_is_nautilus_s(modes, workers,
                                                                     monkeypatch):
    # BLAS on one thread, as nautilus builds its bounds (more threads sum in another order)
    threadpoolctl = pytest.importorskip("threadpoolctl")
    with threadpoolctl.threadpool_limits(limits=1):
        built_alike(modes, workers, monkeypatch)


def built_alike(modes, workers, monkeypatch):
    x, logl, threshold, target = likelihood_points(modes, seed=modes)
    settings = dict(n_networks=1, rng=np.random.default_rng(7))
    with engines.serial() as here:
        theirs = nautilus_module.NautilusBound.compute(x, logl, threshold, target,
                                                       pool=_Own(here, FAST), **settings)
    settings["rng"] = np.random.default_rng(7)
    ours = construction.compute(nautilus_module.NautilusBound, x, logl, threshold, target,
                                pool=_Own(workers, FAST).remote(), **settings)
    assert len(ours.neural_bounds) == modes
    same(ours, theirs)
    # and through nautilus's own entry, which the context routes here for exokern's pool with
    # workers, wrapped as nautilus wraps it
    routed_here = []
    real_compute = construction.compute
    monkeypatch.setattr(construction, "compute",
                        lambda *args, **kw: routed_here.append(1) or real_compute(*args, **kw))
    settings["rng"] = np.random.default_rng(7)
    wrapped = pytest.importorskip("nautilus.pool").NautilusPool(_Own(workers, FAST))
    with applied():
        routed = nautilus_module.NautilusBound.compute(x, logl, threshold, target,
                                                       pool=wrapped, **settings)
    assert routed_here
    same(routed, theirs)


def test_a_failed_training_is_raised_where_the_bound_is_built(workers, monkeypatch):
    x, logl, threshold, target = likelihood_points(1, seed=3)
    neural = pytest.importorskip("nautilus.neural")

    def broken(*args, **kwargs):
        raise RuntimeError("no network today")

    monkeypatch.setattr(neural.NeuralNetworkEmulator, "train", broken)
    with pytest.raises(RuntimeError, match="no network today"):
        construction.compute(nautilus_module.NautilusBound, x, logl, threshold, target,
                             n_networks=1, pool=_Own(workers, FAST).remote(),
                             rng=np.random.default_rng(1))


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


def test_each_speedup_fires_in_a_run_and_blas_is_held_to_one_thread_once(small, monkeypatch):
    # nautilus asks threadpoolctl for one BLAS thread around every batch's draws, and
    # threadpoolctl reads the process's memory map for every ask: the run holds it once. Its
    # networks are trained, its bounds drawn from and its ellipsoids fitted by exokern (a
    # change in nautilus would leave them to nautilus, several times slower, without a word).
    threadpoolctl = pytest.importorskip("threadpoolctl")
    nautilus_sampler = pytest.importorskip("nautilus.sampler")
    nautilus_basic = pytest.importorskip("nautilus.bounds.basic")
    made, seen, trained, drawn, fitted = [], [], [], [], []
    real_train, real_draw_here, real_fit = (networks.train, draws.draw,
                                            ellipsoids.enclosing_ellipsoid)
    monkeypatch.setattr(networks, "train", lambda *args: trained.append(1) or real_train(*args))
    monkeypatch.setattr(draws, "draw", lambda *args: drawn.append(1) or real_draw_here(*args))
    monkeypatch.setattr(ellipsoids, "enclosing_ellipsoid",
                        lambda *args: fitted.append(1) or real_fit(*args))
    own_fit = nautilus_basic.minimum_volume_enclosing_ellipsoid
    real_init = threadpoolctl.ThreadpoolController.__init__
    real_draw = nautilus_sampler.Sampler.sample_shell

    def init(self, *args, **kwargs):
        made.append(1)
        real_init(self, *args, **kwargs)

    def draw(self, *args, **kwargs):
        before = len(made)
        found = real_draw(self, *args, **kwargs)
        seen.append((len(made) - before, max((lib["num_threads"] for lib in
                                             threadpoolctl.threadpool_info()
                                             if lib["user_api"] == "blas"), default=1)))
        return found

    monkeypatch.setattr(threadpoolctl.ThreadpoolController, "__init__", init)
    monkeypatch.setattr(nautilus_sampler.Sampler, "sample_shell", draw)
    like, priors, _ = small
    with engines.serial() as pool:
        sample(like, priors, pool, sampler="nautilus", effective=100, seed=2)
    assert len(seen) > 10 and all(found == (0, 1) for found in seen)
    assert len(trained) >= 2 and len(drawn) >= 8 and len(fitted) >= 2
    assert nautilus_sampler.threadpool_limits is threadpoolctl.threadpool_limits
    assert nautilus_basic.minimum_volume_enclosing_ellipsoid is own_fit




def test_untested_versions_leave_nautilus_to_itself_with_a_note(small, monkeypatch):
    # nautilus's own code path: no speed-up fires, the run says why, and it reaches the
    # posterior and evidence of the run with them
    like, priors, fast = small
    assert fast.info["speedups"] == sorted(_nautilus.ENABLED) and not fast.notes
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "1.1.0" if name == "nautilus-sampler" else real(name))
    fired = []
    for module, name in ((networks, "train"), (draws, "draw"),
                         (ellipsoids, "enclosing_ellipsoid"), (construction, "compute")):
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
