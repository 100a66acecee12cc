"""Several datasets in one retrieval: offsets and error scales against the likelihood's closed
form, the instrument's line-spread function against scipy, the star's spots in the likelihood,
and an offset recovered from an injection split in two."""

import math
import subprocess
import sys
import time

import numpy as np
import pytest

from exokern import engines, radiation
from exokern.atmosphere import R_JUPITER
from exokern.model import ForwardModel
from exokern.retrieval.binning import FWHM_SIGMA, Binning, LineSpread
from exokern.retrieval.data import Observation
from exokern.retrieval.likelihood import Likelihood, inject, log_bins
from exokern.retrieval.priors import Prior, Priors
from exokern.retrieval.problem import make_problem
from exokern.retrieval.samplers import sample

TRUTHS = {"isothermal": 1300.0, "logkappa": -3.0, "rplanet": R_JUPITER}


@pytest.fixture(scope="module")
def two():
    """A model and an injection split at 0.7 micron into two datasets, the second's errors
    twice the first's."""
    model = ForwardModel("transmission", layers=30, resolution=500.0, wn_min=12000.0,
                         wn_max=18500.0)
    low, high = log_bins(0.55, 0.8, 100.0)
    data = inject(model, TRUTHS, low, high, 30e-6, seed=3)
    cut = int(np.searchsorted(low, 0.7))
    first = Observation(low[:cut], high[:cut], data.value[:cut], data.error[:cut], "a")
    second = Observation(low[cut:], high[cut:], data.value[cut:], 2 * data.error[cut:], "b")
    return model, first, second


@pytest.mark.parametrize("free, fixed, theta", [
    ((), {}, ()),
    (("offset_2",), {}, (250.0,)),
    (("offset_1", "error_scale_2"), {}, (-80.0, 1.7)),
    (("error_scale", "error_scale_1"), {"offset_2": 120.0, "error_scale_2": 0.6}, (1.3, 0.8)),
])
def test_offsets_and_error_scales_give_the_closed_form(two, free, fixed, theta):
    model, first, second = two
    names = ["isothermal", "logkappa", "rplanet", *free]
    values = [1250.0, -2.8, 1.01 * R_JUPITER, *theta]
    like = Likelihood(model, [first, second], names, fixed)
    every = {**fixed, **dict(zip(names, values))}
    fine = model(**{k: every[k] for k in TRUTHS}).transmission.depth
    total = 0.0
    for i, part in enumerate((first, second), 1):
        binned = Binning(model.wavelength, part.low, part.high)(fine)
        sigma = part.error * every.get("error_scale", 1.0) * every.get(f"error_scale_{i}", 1.0)
        r = (part.value - binned - every.get(f"offset_{i}", 0.0) * 1e-6) / sigma
        total += -0.5 * np.sum(r * r + np.log(2 * math.pi * sigma ** 2))
    assert like(values) == pytest.approx(total, rel=1e-12)
    # one dataset in a list is that dataset itself
    if not free and not fixed:
        one = Likelihood(model, first, names)
        assert Likelihood(model, [first], names).description == one.description


def test_a_free_resolving_power_is_safe_in_threads_sharing_the_likelihood(two):
    """Threads sharing one likelihood, each with its own resolving power, get the serial
    values, even where they take turns at every step of the likelihood's kept line spreads."""
    from concurrent.futures import ThreadPoolExecutor

    model, first, second = two
    names = ["isothermal", "logkappa", "rplanet", "resolving_power_2"]
    thetas = [[1250.0, -2.8, R_JUPITER, power] for power in (40.0, 60.0, 90.0)] * 6
    want = [Likelihood(model, [first, second], names)(theta) for theta in thetas[:3]] * 6

    class Yielding(dict):  # type: ignore[type-arg]
        """A dict that lets the other threads run before each of its steps."""

        def get(self, *args: object) -> object:
            time.sleep(0.001)
            return super().get(*args)

        def __iter__(self):  # type: ignore[no-untyped-def]
            time.sleep(0.001)
            return super().__iter__()

        def __setitem__(self, key: object, value: object) -> None:
            time.sleep(0.001)
            super().__setitem__(key, value)

        def __delitem__(self, key: object) -> None:
            time.sleep(0.001)
            super().__delitem__(key)

    like = Likelihood(model, [first, second], names)
    like._spreads = Yielding(like._spreads)
    with ThreadPoolExecutor(6) as pool:
        assert list(pool.map(like, thetas)) == want


def test_line_spread_keeps_the_integral_and_is_scipys_gaussian():
    ndimage = pytest.importorskip("scipy.ndimage")
    lam = np.linspace(1.0, 1.00001, 1601)  # sigma changes by 1e-5 across: all but constant
    x = (lam - lam[800]) / (lam[-1] - lam[0])
    y = np.exp(-0.5 * (x / 0.03) ** 2) + 0.3 * np.sin(40 * x) + 1.0
    sd = 33.7  # standard deviation in samples
    power = lam[800] / (FWHM_SIGMA * sd * (lam[1] - lam[0]))
    spread = LineSpread(lam, power)
    out = spread(y)
    trapezoid = getattr(np, "trapezoid", None) or np.trapz
    assert trapezoid(out, lam) == pytest.approx(trapezoid(y, lam), rel=1e-14)
    reach = math.floor(4 * sd)
    ref = ndimage.gaussian_filter1d(y, sd, truncate=reach / sd)
    inner = slice(2 * reach + 1, -2 * reach - 1)  # beyond what the grid's ends change
    assert np.max(np.abs(out[inner] - ref[inner])) < 1e-5
    # the same on a descending grid; a constant stays constant beyond the reach of the ends
    # (the retrieval's model reaches that far beyond the bins)
    assert np.array_equal(LineSpread(lam[::-1], power)(y[::-1])[::-1], out)
    assert np.allclose(spread(np.full(len(lam), 2.5))[inner], 2.5, rtol=1e-9, atol=0)


def test_a_spotted_star_in_the_likelihood(two):
    model, first, second = two
    names = ["isothermal", "logkappa", "rplanet", "spot_fraction"]
    fixed = {"spot_temperature": 4000.0}
    spotted = Likelihood(model, first, names, fixed, tstar=5500.0)
    plain = Likelihood(model, first, names[:3])
    theta = [1250.0, -2.8, R_JUPITER]
    assert np.array_equal(spotted.spectrum([*theta, 0.0]), plain.spectrum(theta))
    flux = [math.pi * radiation.planck(model.wn, [t])[0] for t in (4000.0, 5500.0)]
    want = plain.spectrum(theta) / (1.0 - 0.1 * (1.0 - flux[0] / flux[1]))
    assert np.allclose(spotted.spectrum([*theta, 0.1]), want, rtol=1e-14, atol=0)
    with pytest.raises(ValueError, match="tstar"):
        Likelihood(model, first, names, fixed)
    # the photosphere's temperature free: the same spectrum where it takes the fixed value
    free = Likelihood(model, first, [*names, "tstar"], fixed, tstar=5772.0)
    assert np.array_equal(free.spectrum([*theta, 0.1, 5500.0]), spotted.spectrum([*theta, 0.1]))


def test_an_offset_is_recovered_from_a_split_injection(two):
    pytest.importorskip("nautilus")
    model, first, second = two
    shifted = Observation(second.low, second.high, second.value + 300e-6, second.error, "b")
    priors = Priors([Prior("isothermal", "uniform", 800.0, 2000.0),
                     Prior("logkappa", "uniform", -5.0, -1.0),
                     Prior("rplanet", "uniform", 0.95 * R_JUPITER, 1.05 * R_JUPITER),
                     Prior("offset_2", "uniform", -1000.0, 1000.0)])
    settings = dict(layers=30, resolution=500.0, wn_min=12000.0, wn_max=18500.0)
    problem = make_problem(settings, priors, {}, [first, shifted])
    with engines.serial() as pool:
        post = sample(problem.likelihood, priors, pool, sampler="nautilus", live=100,
                      effective=600, seed=3)
    q = post.quantiles([0.02275, 0.15865, 0.5, 0.84135, 0.97725])
    for k, truth in enumerate([*TRUTHS.values(), 300.0]):
        assert q[0, k] <= truth <= q[4, k], post.names[k]
    # the same parameters as from the unshifted data as one dataset
    whole = Observation(np.concatenate([first.low, second.low]),
                        np.concatenate([first.high, second.high]),
                        np.concatenate([first.value, second.value]),
                        np.concatenate([first.error, second.error]), "whole")
    alone = Priors(priors.priors[:3])
    one = make_problem(settings, alone, {}, whole)
    with engines.serial() as pool:
        single = sample(one.likelihood, alone, pool, sampler="nautilus", live=100,
                        effective=600, seed=3)
    for k, median in enumerate(single.quantiles([0.5])[0]):
        assert q[1, k] <= median <= q[3, k], post.names[k]


def test_the_configuration_takes_a_table_per_dataset(tmp_path):
    from exokern.cli.retrieve import load_config
    (tmp_path / "sub").mkdir()
    path = tmp_path / "sub" / "run.toml"
    path.write_text('[[data]]\nfile = "a.csv"\nunits = "ppm"\n[[data]]\nfile = "../b.csv"\n')
    found = load_config(str(path))["datasets"]
    assert [(d.path, d.units) for d in found] == [(str(tmp_path / "sub" / "a.csv"), "ppm"),
                                                  (str(tmp_path / "sub" / ".." / "b.csv"), None)]
    for text, message in (('[[data]]\nunits = "ppm"\n', "needs a file"),
                          ('[[data]]\nfile = "a"\nunits = "mm"\n', "units must be one of"),
                          ('[[data]]\nfile = "a"\nsigma = 2\n', "unknown key 'sigma'")):
        path.write_text(text)
        with pytest.raises(ValueError, match=message):
            load_config(str(path))


@pytest.mark.parametrize("args, message", [
    (["--units", "ppm", "--units", "fraction"], "--units is given 2 times for 3 datasets"),
    (["--free", "offset_4=uniform:-1:1"], "offset_4: the retrieval has 3 datasets"),
    (["--free", "resolving_power_1=uniform:1:100"], "at least 10"),
])
def test_refuses_what_the_datasets_cannot_take(tmp_path, args, message):
    path = tmp_path / "d.csv"
    path.write_text("0.60 0.02 0.0100 0.0001\n0.70 0.02 0.0110 0.0001\n")
    other = tmp_path / "e.csv"
    other.write_text("0.62 0.02 0.0100 0.0001\n0.72 0.02 0.0110 0.0001\n")
    third = tmp_path / "f.csv"
    third.write_text("0.64 0.02 0.0100 0.0001\n0.74 0.02 0.0110 0.0001\n")
    proc = subprocess.run([sys.executable, "-m", "exokern.retrieval", str(path), str(other),
                           str(third), "--free", "isothermal=uniform:800:2000", *args,
                           "--output", str(tmp_path / "out")], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("scales", [(1.0, 1.0), (1.3, 0.7)])
def test_correlated_datasets_give_the_bivariate_closed_form(two, scales):
    model, first, _ = two
    rng = np.random.default_rng(7)
    rho = rng.uniform(-0.98, 0.9, len(first))
    other = Observation(first.low, first.high, first.value + 1e-4 * rng.standard_normal(
        len(first)), first.error * 1.5, "b", correlated=(1, rho))
    names = ["isothermal", "logkappa", "rplanet", "error_scale_1", "error_scale_2"]
    theta = [1250.0, -2.8, 1.01 * R_JUPITER, *scales]
    like = Likelihood(model, [first, other], names)
    fine = model(isothermal=1250.0, logkappa=-2.8, rplanet=1.01 * R_JUPITER).transmission.depth
    m = Binning(model.wavelength, first.low, first.high)(fine)
    total = 0.0
    for k in range(len(first)):  # each bin pair's bivariate normal, by numpy's linear algebra
        sa, sb = first.error[k] * scales[0], other.error[k] * scales[1]
        cov = np.array([[sa * sa, rho[k] * sa * sb], [rho[k] * sa * sb, sb * sb]])
        r = np.array([first.value[k] - m[k], other.value[k] - m[k]])
        total += -0.5 * (r @ np.linalg.solve(cov, r) + np.log(np.linalg.det(2 * np.pi * cov)))
    assert like(theta) == pytest.approx(total, rel=1e-11)
    assert math.fsum(like.pointwise(like.binned(theta), like.scale_of(theta))) == pytest.approx(
        total, rel=1e-11)
