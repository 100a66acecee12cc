"""A terminator of two limbs: each its own atmosphere, the depth their mean; equal limbs are the
one-limb model bit for bit; two limbs 400 K apart are recovered, and one limb fitted to them
lands between."""

import numpy as np
import pytest

from exokern import engines
from exokern.atmosphere import R_JUPITER
from exokern.model import ForwardModel
from exokern.retrieval.likelihood import Likelihood, inject, log_bins
from exokern.retrieval.priors import Prior, Priors
from exokern.retrieval.samplers import sample

STATIC = dict(layers=30, resolution=500.0, wn_min=12000.0, wn_max=18500.0)


@pytest.fixture(scope="module")
def models():
    return (ForwardModel("transmission", **STATIC),
            ForwardModel("transmission", limbs=2, **STATIC))


def test_two_limbs_are_the_mean_of_two_one_limb_models(models):
    one, two = models
    same = dict(isothermal=1300.0, log_pcloud=-2.0, cloud_fraction=0.6)
    assert np.array_equal(two(**same).transmission.depth, one(**same).transmission.depth)
    got = two(isothermal=1300.0, isothermal_morning=1000.0, log_pcloud_evening=-1.0,
              na_evening=1.0)
    morning = one(isothermal=1000.0).transmission.depth
    evening = one(isothermal=1300.0, log_pcloud=-1.0, na=1.0).transmission.depth
    assert np.array_equal(got.transmission.depth, 0.5 * (morning + evening))
    assert np.array_equal(got.limbs["morning"].transmission.depth, morning)
    assert np.array_equal(got.limbs["evening"].transmission.depth, evening)
    assert not one(isothermal=1300.0).limbs
    with pytest.raises(ValueError, match="two limbs need geometry transmission, got 'emission'"):
        ForwardModel("emission", limbs=2, **STATIC)
    with pytest.raises(ValueError, match="unknown parameter 'isothermal_noon'"):
        two(isothermal_noon=1000.0)


def test_two_limbs_400_k_apart_are_recovered(models):
    pytest.importorskip("nautilus")
    one, two = models
    truths = dict(isothermal_morning=1000.0, isothermal_evening=1400.0, logkappa=-3.0,
                  rplanet=R_JUPITER)
    low, high = log_bins(0.55, 0.8, 100.0)
    data = inject(two, truths, low, high, 20e-6, seed=4)
    # The mean depth cannot tell the limbs apart: priors with the evening the hotter break
    # the symmetry (as analyses of real planets do).
    priors = Priors([Prior("isothermal_morning", "uniform", 600.0, 1200.0),
                     Prior("isothermal_evening", "uniform", 1200.0, 2000.0),
                     Prior("logkappa", "uniform", -5.0, -1.0),
                     Prior("rplanet", "uniform", 0.95 * R_JUPITER, 1.05 * R_JUPITER)])
    with engines.serial() as pool:
        post = sample(Likelihood(two, data, priors.names), priors, pool, sampler="nautilus",
                      live=100, effective=600, seed=3)
        alone = Priors([Prior("isothermal", "uniform", 600.0, 2000.0), *priors.priors[2:]])
        single = sample(Likelihood(one, data, alone.names), alone, pool, sampler="nautilus",
                        live=100, effective=600, seed=3)
    q = post.quantiles([0.02275, 0.97725])
    assert q[0, 0] <= 1000.0 <= q[1, 0] and q[0, 1] <= 1400.0 <= q[1, 1]
    # one limb for both lands between them
    t = single.quantiles([0.5])[0][0]
    assert 1000.0 < t < 1400.0


def test_a_dataset_of_one_limb_is_fitted_against_that_limbs_share(models):
    from exokern.retrieval.binning import Binning
    from exokern.retrieval.data import Observation
    one, two = models
    low, high = log_bins(0.55, 0.8, 100.0)
    flat = np.full(len(low), 0.01)
    parts = [Observation(low, high, flat, flat * 0.01, "e", limb="evening"),
             Observation(low, high, 2 * flat, flat * 0.01, "all")]
    names = ["isothermal_morning", "isothermal_evening"]
    like = Likelihood(two, parts, names)
    got = like.binned([1000.0, 1400.0])
    res = two(isothermal_morning=1000.0, isothermal_evening=1400.0)
    bins = Binning(two.wavelength, low, high)
    evening = bins(0.5 * res.limbs["evening"].transmission.depth)
    assert np.array_equal(got, np.concatenate([evening, bins(res.transmission.depth)]))
    with pytest.raises(ValueError, match="dataset 1 holds the evening limb's depths"):
        Likelihood(one, parts, ["isothermal"])
