"""Equilibrium chemistry (exokern.chemistry.equilibrium and its kernel, _equilibrium.solve):
against Cantera's Gibbs minimisation over the same species and data, the conservation of the
elements and of charge, the solar CO = CH4 boundary of the literature, and bad input."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

import exokern
from exokern import _equilibrium, safety, thermo
from exokern.chemistry import equilibrium
from helpers import assert_rejects

DATA = thermo.thermo()
T_GRID = np.linspace(300.0, 4000.0, 9)
P_GRID = np.logspace(-8.0, 3.0, 6)


def mole_fractions(t, p, metallicity=0.0, c_to_o=None):
    """The equilibrium as an array (states, species)."""
    x = equilibrium(t, p, metallicity, c_to_o)
    return np.stack([x[s].ravel() for s in DATA.species], axis=1)


@pytest.fixture(scope="module")
def cantera_gas():
    pytest.importorskip("cantera")
    return thermo.cantera_gas()


TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "nasa7.py"


@pytest.mark.skipif(not TOOL.exists(), reason="tools/ is not beside the tests")
def test_shipped_data_are_the_nasa_polynomials():
    # The generator, run on Cantera's copy of the NASA Glenn database, gives the shipped file's
    # every species line (the header names the Cantera version it was read from).
    pytest.importorskip("cantera")
    made = subprocess.run([sys.executable, str(TOOL)], capture_output=True, text=True,
                          timeout=120, check=True).stdout
    shipped = thermo.DATA.read_text()

    def rows(text):
        return [line for line in text.splitlines() if line and not line.startswith("#")]

    assert rows(made) == rows(shipped)


@pytest.mark.parametrize("metallicity, c_to_o", [(-2.0, 0.1), (-2.0, 2.0), (0.0, None),
                                                 (1.0, 1.0), (3.0, 0.1), (3.0, 2.0)])
def test_agrees_with_cantera(cantera_gas, metallicity, c_to_o):
    # Every species above 1e-12 within 1e-6 relative of Cantera's equilibrate, its VCS solver
    # at rtol 1e-15 (at C/O = 1 the water left over by CO is a difference of nearly equal
    # abundances, which Cantera's default tolerance does not resolve to 1e-6; its element
    # potential solver, tried first by default, gives up slowly at that tolerance).
    gas = cantera_gas
    abundance = dict(zip(DATA.elements, thermo.abundances(DATA.elements, metallicity, c_to_o)))
    for p in P_GRID:
        got = mole_fractions(T_GRID, np.full_like(T_GRID, p), metallicity, c_to_o)
        for t, x in zip(T_GRID, got):
            gas.TPX = t, p * 1e5, abundance
            gas.equilibrate("TP", solver="vcs", rtol=1e-15, max_steps=10000)
            ref = gas.X
            seen = (ref > 1e-12) | (x > 1e-12)
            rel = np.abs(x[seen] - ref[seen]) / ref[seen]
            worst = np.flatnonzero(seen)[rel.argmax()]
            assert rel.max() < 1e-6, (t, p, DATA.species[worst], x[worst], ref[worst])


STATES = [
    # a profile through the whole range, hot to cold and back (warm starts)
    (np.r_[np.linspace(4000, 300, 40), np.linspace(300, 4000, 40)],
     np.r_[np.logspace(3, -8, 40), np.logspace(-8, 3, 40)]),
    # the corners, each from a cold start
    (np.array([300.0]), np.array([1e-8])),
    (np.array([300.0]), np.array([1e3])),
    (np.array([4000.0]), np.array([1e-8])),
    (np.array([4000.0]), np.array([1e3])),
]


@pytest.mark.parametrize("metallicity, c_to_o", [(-2.0, 0.1), (0.0, None), (3.0, 2.0),
                                                 (0.5, 10.0)])
@pytest.mark.parametrize("t, p", STATES)
def test_conserves_elements_and_charge(t, p, metallicity, c_to_o):
    x = mole_fractions(t, p, metallicity, c_to_o)
    assert np.all(np.isfinite(x)) and np.all(x >= 0)
    assert np.allclose(x.sum(axis=1), 1.0, rtol=0, atol=1e-13)
    b = thermo.abundances(DATA.elements, metallicity, c_to_o)
    atoms = x @ DATA.atoms[:, :-1]
    share = atoms / atoms.sum(axis=1, keepdims=True)
    assert np.max(np.abs(share / (b / b.sum()) - 1)) < 1e-12
    electrons = x @ DATA.atoms[:, -1]
    charges = x @ np.abs(DATA.atoms[:, -1])
    assert np.all(np.abs(electrons) <= 1e-12 * charges)


def test_profile_equals_states_solved_alone():
    # Warm starts (each layer from the one before) reach the same equilibrium as cold ones.
    t = np.linspace(500.0, 3000.0, 12)
    p = np.logspace(-6.0, 2.0, 12)
    profile = mole_fractions(t, p, 1.0, 0.8)
    alone = np.vstack([mole_fractions(t[i:i + 1], p[i:i + 1], 1.0, 0.8) for i in range(12)])
    seen = alone > 1e-12
    assert np.max(np.abs(profile[seen] / alone[seen] - 1)) < 1e-9


@pytest.mark.parametrize("path", exokern.simd_paths())
def test_every_vector_path_gives_the_same_bits(path):
    t = np.linspace(300.0, 4000.0, 40)
    p = np.logspace(-8.0, 3.0, 40)
    b = thermo.abundances(DATA.elements, 1.0, 0.9)
    want = _equilibrium.solve(DATA.coef, DATA.atoms, b, t, p)
    before = _equilibrium._set_simd(path)
    try:
        got = _equilibrium.solve(DATA.coef, DATA.atoms, b, t, p)
    finally:
        _equilibrium._set_simd(before)
    assert np.array_equal(got, want)


def test_solar_co_ch4_boundary():
    # Lodders & Fegley (2002, Icarus 155, 393) put CO = CH4 for solar gas near 1100 K at
    # 1 bar, moving to higher temperature with pressure; their abundances (Lodders 2003) are
    # not quite Asplund et al.'s (2009).
    t = np.linspace(700.0, 2200.0, 1501)
    found = []
    for p in (0.1, 1.0, 10.0):
        x = equilibrium(t, p)
        r = np.log(x["CO"] / x["CH4"])
        i = np.flatnonzero(np.diff(np.sign(r)))
        assert len(i) == 1
        found.append(t[i[0]])
    assert abs(found[1] - 1100.0) < 100.0
    assert found[0] < found[1] < found[2]


def test_shapes_and_names():
    t = np.full((3, 4), 1200.0)
    x = equilibrium(t, np.logspace(-2, 1, 4))
    assert set(x) == set(DATA.species)
    assert {"H2O", "CO", "CO2", "CH4", "C2H2", "C2H4", "HCN", "NH3", "N2", "H2S", "SO2",
            "COS", "Na", "K", "H", "H2", "He", "OH", "e-", "TiO", "VO", "SiO", "Fe"} <= set(x)
    assert all(v.shape == (3, 4) for v in x.values())
    assert np.allclose(x["CO"][0], x["CO"][2], rtol=1e-12)


@pytest.mark.parametrize("args, match", [
    ((np.array([200.0]), 1.0), r"temperature must lie within 300-5000 K .*got 200"),
    ((np.array([np.nan]), 1.0), r"temperature must lie within .*got nan"),
    ((np.array([1000.0, 1000.0]), np.array([1.0, 0.0])), r"pressure must be positive .*got 0"),
    ((np.array([1000.0]), np.inf), r"pressure must be positive and finite, got inf"),
    ((np.ones((2, 3)) * 1000, np.ones(2)), r"pressure of shape \(2,\) does not broadcast"),
    ((np.array([1000.0]), 1.0, np.nan), r"metallicity must be a finite number"),
    ((["1000"], 1.0), r"temperature must hold real numbers, got dtype <U4"),
    ((np.array([1000.0]), 1j), r"pressure must hold real numbers, got dtype complex128"),
    ((np.array([1000.0]), 1.0, 0.0, -0.5), r"c_to_o must be a positive finite number"),
])
def test_refuses_bad_states(args, match):
    with pytest.raises(ValueError, match=match):
        equilibrium(*args)


def test_refuses_a_result_beyond_the_memory_limit():
    safety.set_memory_limit(1e-3)
    try:
        with pytest.raises(safety.TooLarge, match=r"the equilibrium of 1000 states needs about "
                                                  r"4.18 MB of memory, more than the 1.02 MB"):
            equilibrium(np.full(1000, 1000.0), 1.0)
    finally:
        safety.set_memory_limit(None)


C, A = DATA.coef, DATA.atoms
AB = thermo.abundances(DATA.elements, 0.0, None)
T1, P1 = np.array([1000.0]), np.array([1.0])
NO_ATOM = np.delete(A, DATA.species.index("He"), axis=0), np.delete(C, DATA.species.index("He"), 0)


@pytest.mark.parametrize("args, exc, match", [
    ((C[:, :14], A, AB, T1, P1), ValueError, r"solve: coef must have 15 columns"),
    ((C, A[:, :-1], AB, T1, P1), ValueError,
     rf"solve: atoms must have shape \({len(C)}, {len(AB) + 1}\)"),
    ((C, A, AB, T1, np.ones(2)), ValueError, r"pressure must have as many elements"),
    ((C, A, AB, np.array([-1.0]), P1), ValueError, r"temperature\[0\] must be positive"),
    ((C, A, AB, T1, np.array([np.nan])), ValueError, r"pressure\[0\] must be positive"),
    ((C, A, np.r_[AB[:-1], 0.0], T1, P1), ValueError,
     rf"abundance\[{len(AB) - 1}\] must be positive"),
    ((C, A + 0.5, AB, T1, P1), ValueError, r"atoms\[0, 0\] must be a whole number"),
    ((NO_ATOM[1], NO_ATOM[0], AB, T1, P1), ValueError, r"element 1 has no neutral atom"),
    ((C.astype(np.float32), A, AB, T1, P1), TypeError, r"coef must have dtype float64"),
    ((C, A, list(AB), T1, P1), TypeError, r"abundance must be a numpy.ndarray"),
])
def test_kernel_refuses_bad_arguments(args, exc, match):
    assert_rejects(_equilibrium.solve, args, exc, match)


def test_no_convergence_is_an_error_not_nan():
    # Data whose Gibbs energy overflows at the state: the solver stops within its bounds and
    # names the layer.
    coef = C.copy()
    coef[DATA.species.index("He"), [5, 12]] = 1e300
    with pytest.raises(ArithmeticError, match=r"solve: no equilibrium found at layer 0 "
                                              r"\(T = 1000 K, P = 1 bar\)"):
        _equilibrium.solve(coef, A, AB, np.array([1000.0, 1200.0]), np.array([1.0, 1.0]))


def test_releases_the_lock():
    from test_hostile import _lock_share

    t = np.tile(np.linspace(300.0, 4000.0, 200), 5)
    p = np.tile(np.logspace(-8.0, 3.0, 200), 5)
    assert _lock_share(lambda: _equilibrium.solve(C, A, AB, t, p)) > 0.2


HOT = (np.array([4000.0, 3900.0]), np.array([1e-2, 1e-2]))
OVERFLOW = C.copy()
OVERFLOW[DATA.species.index("He"), [5, 12]] = 1e300


@pytest.mark.parametrize("args, exc", [
    ((C, A, AB, *HOT), None),
    ((C, A, np.r_[AB[:-1], -1.0], *HOT), ValueError),
    ((OVERFLOW, A, AB, *HOT), ArithmeticError),
], ids=["solved", "refused", "not-converged"])
def test_calls_keep_references_and_memory(args, exc):
    # As tests/test_lifetimes.py holds the other modules' methods to.
    from test_lifetimes import assert_flat, refcounts

    before = refcounts(args)

    def call():
        if exc is None:
            _equilibrium.solve(*args)
            return
        try:
            _equilibrium.solve(*args)
        except exc:
            return
        raise AssertionError("solve did not raise")
    assert_flat(call, "solve")
    assert refcounts(args) == before
