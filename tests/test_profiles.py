"""The temperature profiles a model may take (`profile`): Madhusudhan & Seager (2009)'s against
the paper's formula worked by hand, the free profile through nodes against scipy's PCHIP, what
each refuses, and every command taking them from the registry."""

import math

import numpy as np
import pytest
from scipy.interpolate import PchipInterpolator

from exokern import atmosphere as atm
from exokern import params as registry
from exokern.cli import grid as grid_cli
from exokern.cli import retrieve, spectrum
from exokern.model import ForwardModel

SMALL = dict(layers=40, resolution=300.0)
LN10 = math.log(10.0)


def _log10_bar(ln_ratio, ptop=1e-6):
    """log10 of the pressure (bar) e^ln_ratio times ptop."""
    return math.log10(ptop) + ln_ratio / LN10


# T0 = 1000 K, alpha1 = 0.5, alpha2 = 0.25, P1 = P0 e^4, P2 = P0 e^5 (an inversion: P2 > P1),
# P3 = P0 e^9. By hand, with T = T0 + (ln(P/P0)/alpha1)^2 above P1 and T2 + (ln(P/P2)/alpha2)^2
# down to P3: T(P1) = 1000 + 64 = 1064, T2 = 1064 - (1/0.25)^2 = 1048, T3 = 1048 + 16^2 = 1304.
MS09 = (1000.0, 0.5, 0.25, _log10_bar(4.0), _log10_bar(5.0), _log10_bar(9.0))
MS09_BY_HAND = [(0.0, 1000.0), (2.0, 1016.0), (4.0, 1064.0), (4.5, 1052.0), (5.0, 1048.0),
                (7.0, 1112.0), (9.0, 1304.0), (12.0, 1304.0)]


@pytest.mark.parametrize("case", ["madhusudhan", "nodes 2", "nodes 3", "nodes 6 flat",
                                  "nodes 9", "nodes 4 peaks"])
def test_the_profiles_follow_the_paper_and_scipy(case):
    if case == "madhusudhan":
        ln_ratio, want = np.array(MS09_BY_HAND).T
        pressure = 1e-6 * atm.BAR * np.exp(ln_ratio)
        got = atm.madhusudhan_seager(pressure, *MS09)
        np.testing.assert_allclose(got, want, rtol=1e-13)
        # in a model P0 is its top: the first layer is at T0
        model = ForwardModel("transmission", ptop=1e-6, profile="madhusudhan", **SMALL)
        names = registry.profile_parameters("madhusudhan")
        t = model(**dict(zip(names, MS09))).temperature
        assert t[0] == pytest.approx(1000.0, rel=1e-12) and t[-1] == pytest.approx(1304.0)
        # P1 at the top itself is in order, whatever the rounding of the top layer's pressure
        for ptop in (3e-7, 1e-5, 7e-3):
            top = ForwardModel("transmission", ptop=ptop, profile="madhusudhan", **SMALL)
            assert top.temperatures({**top.parameters(), "log_p1": math.log10(ptop)})[0] > 0
        return
    count = int(case.split()[1])
    rng = np.random.default_rng(count)
    nodes = rng.uniform(300.0, 3000.0, count)
    if "flat" in case:  # a plateau and an extremum: zero slope there, no overshoot
        nodes[2] = nodes[3] = nodes[1] + 100.0
    if "peaks" in case:  # the end slopes limited to three times the end secant
        nodes = np.array([1000.0, 1010.0, 500.0, 490.0])
    model = ForwardModel("emission", profile="nodes", profile_nodes=count, **SMALL)
    params = {registry.node_parameter(k): t for k, t in enumerate(nodes)}
    got = model(**params).temperature
    lnp = np.log(model.pressure)
    want = PchipInterpolator(np.linspace(lnp[0], lnp[-1], count), nodes)(lnp)
    np.testing.assert_allclose(got, want, rtol=1e-13)
    assert got[0] == pytest.approx(nodes[0], rel=1e-14)
    assert got[-1] == pytest.approx(nodes[-1], rel=1e-14)
    # between two nodes, within their temperatures
    at = np.clip(np.searchsorted(np.linspace(lnp[0], lnp[-1], count), lnp, "right") - 1, 0,
                 count - 2)
    low = np.minimum(nodes[at], nodes[at + 1]) * (1 - 1e-14)
    high = np.maximum(nodes[at], nodes[at + 1]) * (1 + 1e-14)
    assert np.all((low <= got) & (got <= high))
    # the same cubic through unevenly spaced nodes
    x = np.cumsum(rng.uniform(0.2, 3.0, count))
    xi = np.linspace(x[0], x[-1], 200)
    np.testing.assert_allclose(atm.monotone_cubic(x, nodes, xi),
                               PchipInterpolator(x, nodes)(xi), rtol=1e-13)


@pytest.mark.parametrize("static, params, message", [
    (dict(profile="madhusudhan"), dict(log_p1=-9.0),
     r"^madhusudhan: the pressures must be ordered log10 ptop \(-8\) <= log_p1 \(-9\)"),
    (dict(profile="madhusudhan"), dict(log_p1=1.0), r"log_p1 \(1\) <= log_p3 \(0.5\)"),
    (dict(profile="madhusudhan"), dict(log_p2=1.0), r"log_p2 \(1\) <= log_p3$"),
    (dict(profile="madhusudhan"), dict(alpha1=0.0), "^alpha1 must be positive, got 0$"),
    (dict(profile="madhusudhan"), dict(alpha2=0.05, log_p1=-4.0, log_p2=-2.0),
     "temperature profile is not finite and positive"),
    (dict(profile="madhusudhan"), dict(isothermal=1000.0), "^unknown parameter 'isothermal'"),
    (dict(profile="nodes", profile_nodes=3), dict(t_node1=-5.0),
     "^t_node1 must be positive, got -5$"),
    (dict(profile="nodes", profile_nodes=3), dict(t_node3=900.0),
     "^unknown parameter 't_node3'; did you mean t_node2"),
    (dict(profile="nodes"), dict(t0=900.0), "^unknown parameter 't0'"),
    (dict(profile="isothermal"), {}, "^the isothermal profile needs its temperature"),
    (dict(profile="nodes", profile_nodes=1), None, "^profile_nodes must be at least 2, got 1$"),
    (dict(profile="madhusudhan_seager"), None, "^profile must be one of guillot, isothermal"),
])
def test_bad_profiles_are_refused(static, params, message):
    with pytest.raises(ValueError, match=message):
        model = ForwardModel("transmission", **static, **SMALL)
        model(**params)


def _help(parser):
    return " ".join(parser.format_help().split())


def test_every_command_takes_the_profiles_and_their_parameters(tmp_path, capsys):
    choices = "--profile {guillot,isothermal,madhusudhan,nodes}"
    for build in (spectrum.build_parser, grid_cli.build_parser, retrieve.build_parser):
        text = _help(build())
        assert choices in text and "--profile-nodes N" in text
    # the spectrum: a node's temperature by --set
    out = tmp_path / "spectrum"
    assert spectrum.main(["--profile", "nodes", "--profile-nodes", "3", "--set",
                          "t_node0=700", "--set", "t_node2=1700", "--layers", "30",
                          "--resolution", "300", "--no-plot", "--output", str(out)]) == 0
    with np.load(out / "spectrum.npz") as saved:
        t = saved["temperature"]
        assert t[0] == pytest.approx(700.0) and t[-1] == pytest.approx(1700.0)
    assert "nodes 700..1700 K" in capsys.readouterr().out
    # the grid: the profile's parameters as axes and fixed values
    parser = grid_cli.build_parser("exokern-grid")
    args = parser.parse_args([str(tmp_path / "g.zarr"), "--profile", "madhusudhan", "--axis",
                              "log_p1=-3,-2", "--set", "alpha2=0.4", "--layers", "20"])
    grid, model, fixed = grid_cli._parse(parser, args)
    assert model.profile == "madhusudhan" and grid.names == ("log_p1",) and fixed["alpha2"] == 0.4
    # the retrieval: priors over them, a configuration file's [model]; a point the profile
    # refuses is outside the prior (zero likelihood), a point it takes is not
    pytest.importorskip("nautilus")
    config = tmp_path / "run.toml"
    config.write_text('[model]\nprofile = "madhusudhan"\nlayers = 20\nresolution = 300.0\n')
    parser = retrieve.build_parser("exokern-retrieve")
    args = parser.parse_args(["--config", str(config), "--free", "log_p1=uniform:-6:2",
                              "--free", "t0=uniform:500:1500", "--output",
                              str(tmp_path / "r")])
    problem = retrieve.problem_of(args)
    assert problem.model.profile == "madhusudhan" and list(problem.priors.names) == ["log_p1", "t0"]
    assert problem.likelihood([1.0, 800.0]) == -math.inf  # log_p1 deeper than log_p3 = 0.5
    assert math.isfinite(problem.likelihood([-2.0, 800.0]))
    assert not (tmp_path / "r").exists()


@pytest.mark.parametrize("profile, nodes, temperatures", [
    ("guillot", 0, ("isothermal",)),
    ("madhusudhan", 0, ("t0",)),
    ("nodes", 3, ("t_node0", "t_node1", "t_node2")),
])
def test_the_default_run_frees_the_profiles_temperatures(profile, nodes, temperatures):
    """A run given no priors frees the temperatures its profile has (the isothermal one's
    range), and the problem it makes holds them."""
    from exokern.retrieval import problem as problems
    from exokern.retrieval.priors import split_specs

    specs = problems.default_priors("free", profile, nodes)
    settings = problems.check_settings(dict(profile=profile, profile_nodes=max(nodes, 2),
                                            layers=20, resolution=300.0))
    made = problems.make_problem(settings, *split_specs(specs))
    assert [n for n in made.priors.names if n in temperatures or n == "isothermal"] == \
        list(temperatures)
