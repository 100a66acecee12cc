"""The forward model with its gas in chemical equilibrium (chemistry="equilibrium"): every table's
molecule, Na, K, H2 and He per layer from exokern.chemistry, the mean molecular mass per layer
in the hydrostatics, the quench, the registry's parameters on the commands."""

import inspect
import subprocess
import sys

import numpy as np
import pytest

from exokern import chemistry, params, thermo
from exokern.atmosphere import BAR
from exokern.chemistry import Gas, equilibrium
from exokern.model import ForwardModel
from exokern.opacity import alkali
from helpers import assert_refused

h5py = pytest.importorskip("h5py")

MOLECULES = ("H2O", "CH4", "CO", "CO2")


def write_table(path, name, seed):
    """A cross-section table in the TauREx layout whose values vary over all three axes."""
    rng = np.random.default_rng(seed)
    p, t, wn = np.logspace(-6, 2, 5), np.linspace(300.0, 3000.0, 6), np.linspace(3000, 16000, 80)
    with h5py.File(path, "w") as f:
        f.create_dataset("p", data=p).attrs["units"] = "bar"
        f.create_dataset("t", data=t)
        f.create_dataset("bin_edges", data=wn)
        f.create_dataset("xsecarr", data=10.0 ** rng.uniform(-24, -20, (len(p), len(t), len(wn))))
        f.create_dataset("mol_name", data=name)
    return str(path)


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tables")
    return {m: write_table(folder / f"{m}.h5", m, k) for k, m in enumerate(MOLECULES)}


def model(tables, chemistry="equilibrium", geometry="both", **static):
    return ForwardModel(geometry, layers=static.pop("layers", 40), resolution=300.0,
                        wn_min=3500.0, wn_max=15000.0, molecules=tables, chemistry=chemistry,
                        **static)


def test_the_gas_of_every_layer_is_the_equilibrium_of_its_state(tables):
    # Each species the model reads is the public equilibrium's at the layer's temperature and
    # pressure, to the bit; the mean molecular mass is Cantera's weights over every species.
    ct = pytest.importorskip("cantera")
    m = model(tables)
    params = dict(tirr=1500.0, metallicity=0.7, c_to_o=0.8)
    result = m(**params)
    x = equilibrium(result.temperature, m.pressure / BAR, 0.7, 0.8)
    for name in MOLECULES + ("Na", "K", "H2", "He"):
        assert np.array_equal(result.mixture[name], x[name]), name
    data = thermo.thermo()
    species = [ct.Species(n, {e: a for e, a in zip(list(data.elements) + ["E"], data.atoms[j])
                              if a != 0}) for j, n in enumerate(data.species)]
    gas = ct.Solution(thermo="ideal-gas", species=[s for s in species if _thermo(s, data)])
    weights = np.array([gas.molecular_weights[gas.species_index(n)] for n in data.species])
    expected = np.stack([x[n] for n in data.species], axis=1) @ weights
    np.testing.assert_allclose(result.mean_mass, expected, rtol=1e-9)
    assert np.ptp(result.mean_mass) > 0.0  # it does vary over the layers here


def _thermo(species, data):
    """Give a Cantera species a constant heat capacity (its weight is all that is compared)."""
    import cantera as ct

    species.thermo = ct.ConstantCp(data.tmin, data.tmax, 1e5, [300.0, 0.0, 0.0, 0.0])
    return True


@pytest.mark.parametrize("geometry", ["both"])
def test_constant_abundances_give_the_free_models_spectrum(tables, monkeypatch, geometry):
    # An equilibrium whose every species is the free model's number in every layer, with the
    # free model's mean mass, gives the free model's spectra within rounding (the Na and K
    # lines are added one species at a time): every abundance reaches its source.
    free = model(tables, "free", geometry)
    params = dict(tirr=1300.0, gravity=1500.0)
    logs = {f"log_{m}": v for m, v in zip(MOLECULES, (-3.3, -4.1, -3.7, -5.2))}
    dex = dict(na=0.4, k=-0.6)
    mixture = free.mixture(dict(free.defaults, **logs))
    mixture.update(Na=alkali.mixing_ratio(alkali.SODIUM, 0.4),
                   K=alkali.mixing_ratio(alkali.POTASSIUM, -0.6))
    mass = chemistry.mean_mass({k: v for k, v in mixture.items() if k not in ("Na", "K")})

    def constant(self, temperature, pressure, *_):
        ones = np.ones(len(temperature))
        return {n: mixture[n] * ones for n in self.names}, mass * ones

    monkeypatch.setattr(Gas, "__call__", constant)
    ours = model(tables, "equilibrium", geometry).spectrum(**params)
    theirs = free.spectrum(**params, **logs, **dex)
    for name in ours:
        np.testing.assert_allclose(ours[name], theirs[name], rtol=1e-13, atol=0, err_msg=name)


def test_above_the_quench_level_the_quenched_species_keep_its_abundances(tables):
    # Layers one per decade from 1e-6 to 1e2 bar, the quench level on the 0.1 bar layer: above
    # it CH4, CO, CO2 and H2O are the unquenched model's at 0.1 bar, at and below it nothing
    # changes; the other species fill what the quenched ones leave.
    m = model(tables, layers=9, ptop=1e-6, pbottom=1e2)
    base = dict(tirr=1100.0, metallicity=0.5)
    free = m(**base)
    quenched = m(**base, log_pquench=-1.0)
    level = 5  # 1e-1 bar
    assert m.pressure[level] / BAR == pytest.approx(0.1)
    for name in MOLECULES:
        got, was = quenched.mixture[name], free.mixture[name]
        np.testing.assert_allclose(got[:level], was[level], rtol=1e-9, err_msg=name)
        assert np.array_equal(got[level:], was[level:]), name
    # CH4 falls with height in equilibrium (CO takes the carbon at low pressure): the quench
    # holds it at its deep value, many orders of magnitude above
    assert quenched.mixture["CH4"][0] > 1e3 * free.mixture["CH4"][0]
    held = sum(quenched.mixture[n] for n in MOLECULES)
    rest = sum(free.mixture[n] for n in ("H2", "He"))
    # H2 and He take the share the quenched species freed, in proportion
    assert np.all(np.abs(quenched.mixture["H2"] + quenched.mixture["He"] + held
                         - rest - sum(free.mixture[n] for n in MOLECULES)) < 1e-3)


def test_the_model_in_equilibrium_takes_the_registrys_parameters(tables):
    m = model(tables)
    names = set(m.parameter_set)
    assert {"metallicity", "c_to_o", "log_pquench"} <= names
    assert not names & {"na", "k", "log_H2O"}
    assert "metallicity" not in model(tables, "free").parameter_set
    # the registry's defaults are those of the equilibrium's signature (which lies below the
    # registry and cannot read it)
    signature = inspect.signature(equilibrium).parameters
    for entry in (params.METALLICITY, params.C_TO_O):
        assert signature[entry.name].default == entry.default, entry.name
    again = ForwardModel.from_description(m.describe())
    assert again.static["chemistry"] == "equilibrium"
    assert np.array_equal(again.spectrum(metallicity=1.0)["depth"],
                          m.spectrum(metallicity=1.0)["depth"])


@pytest.mark.parametrize("make, match", [
    (lambda t: Gas(("H2O", "XeF6")), "no thermodynamic data for XeF6"),
    (lambda t: model(t)(isothermal=250.0), "temperature 250 K lies outside"),
    (lambda t: model(t)(metallicity=5.0), "metallicity = 5 lies beyond the range"),
    (lambda t: model(t)(c_to_o=0.0), "c_to_o must be at least 0.01, got 0"),
    (lambda t: model(t)(na=0.5), "unknown parameter 'na'"),
    (lambda t: model(t, chemistry="fastchem"), "chemistry must be one of free, equilibrium"),
])
def test_refusals(tables, make, match):
    with pytest.raises(ValueError, match=match):
        make(tables)


def _command(module, args, cwd):
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120)


def test_the_commands_take_the_chemistry_from_the_registry(tmp_path):
    small = ["--layers", "20", "--resolution", "200", "--wn-min", "5000", "--wn-max", "15000"]
    run = _command("exokern.spectrum", ["--chemistry", "equilibrium", "--set", "metallicity=1",
                                        "--geometry", "transmission", "--no-plot", *small],
                   tmp_path)
    assert run.returncode == 0, run.stderr
    assert "equilibrium at [M/H] = +1.00" in run.stdout
    assert_refused(_command("exokern.spectrum", ["--chemistry", "equilibrium", "--set",
                                                 "metallicity=9", *small], tmp_path),
                   "metallicity = 9 lies beyond the range")
    run = _command("exokern.grid", ["--chemistry", "equilibrium", "--axis",
                                    "metallicity=-1:1:2", *small, "grid.zarr"], tmp_path)
    assert run.returncode == 0, run.stderr
    assert_refused(_command("exokern.grid", ["--axis", "metallicity=-1:1:2", *small, "g2.zarr"],
                            tmp_path), "metallicity")
    run = _command("exokern.retrieval", ["--chemistry", "equilibrium", *small[:4], "--free",
                                         "metallicity=uniform:-1:3", "--free",
                                         "c_to_o=uniform:0.1:2", "--sampler", "dynesty",
                                         "--live", "20", "--max-calls", "60", "--workers", "1",
                                         "--no-plot", "--output", "out"], tmp_path)
    assert run.returncode == 0, run.stderr
    assert "metallicity" in run.stdout and "c_to_o" in run.stdout
    assert_refused(_command("exokern.retrieval", ["--chemistry", "equilibrium", "--free",
                                                  "metallicity=uniform:-1:9", "--output", "o2"],
                            tmp_path), "metallicity = 9 lies beyond the range")


def test_a_retrieval_recovers_metallicity_c_to_o_and_temperature(tables):
    # A spectrum injected by the model in equilibrium (20 ppm noise) and retrieved by nautilus:
    # each truth within the posterior's 99 % interval, and the interval narrower than the prior.
    pytest.importorskip("nautilus")
    from exokern import engines
    from exokern.retrieval import Likelihood, Prior, Priors, inject, sample
    from exokern.retrieval.likelihood import log_bins

    m = model(tables, geometry="transmission", layers=25)
    truths = dict(metallicity=1.0, c_to_o=0.8, isothermal=1300.0)
    priors = Priors([Prior("metallicity", "uniform", -1.0, 2.5),
                     Prior("c_to_o", "uniform", 0.2, 1.5),
                     Prior("isothermal", "uniform", 800.0, 2000.0)])
    low, high = log_bins(0.7, 2.8, 60.0)
    data = inject(m, truths, low, high, 20e-6, 4)
    like = Likelihood(m, data, priors.names)
    with engines.serial() as pool:
        found = sample(like, priors, pool, sampler="nautilus", live=150, effective=800, seed=2)
    q = found.quantiles([0.005, 0.995])
    for k, name in enumerate(found.names):
        prior = priors.priors[k]
        assert q[0, k] <= truths[name] <= q[1, k], name
        assert q[1, k] - q[0, k] < 0.5 * (prior.high - prior.low), name
