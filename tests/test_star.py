"""exokern.star: the transit depth's contamination by unocculted spots and faculae against its
closed form and limits, stellar spectra read in the units model grids are written in, and
their means over the model's wavenumber bins."""

import numpy as np
import pytest
from scipy import constants, integrate

from exokern import star

# 2 h c^2 (erg cm^2 s^-1) and h c / k (cm K) from scipy's CODATA values
C1 = 2.0 * constants.h * constants.c**2 * 1e11
C2 = constants.h * constants.c / constants.k * 1e2
WN = 2000.0 * np.exp(np.arange(300) / 100.0)  # the model's grid: 5 .. 0.25 micron, R = 100
TSTAR = 5772.0


def planck_wn(wn, t):
    """Blackbody intensity per unit wavenumber, erg s^-1 cm^-2 sr^-1 (cm^-1)^-1."""
    return C1 * wn**3 / (np.exp(C2 * wn / t) - 1.0)


@pytest.mark.parametrize("fs, ts, ff, tf", [(0.1, 3000.0, 0.0, None), (0.4, 5000.0, 0.0, None),
                                            (0.02, 2500.0, 0.1, 6100.0)])
def test_factor_is_its_closed_form(fs, ts, ff, tf):
    phot = planck_wn(WN, TSTAR)
    faculae = ff * (1.0 - planck_wn(WN, tf) / phot) if ff else 0.0
    expected = 1.0 / (1.0 - fs * (1.0 - planck_wn(WN, ts) / phot) - faculae)
    got = star.contamination(WN, TSTAR, fs, ts, ff, tf)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)


@pytest.mark.parametrize("kwargs", [{}, {"spot_temperature": 3000.0, "facula_temperature": 6500.0},
                                    {"photosphere": np.zeros(len(WN)), "spot": -WN}])
def test_no_spots_no_faculae_leave_the_depth_bit_for_bit(kwargs, rng):
    depth = rng.uniform(0.01, 0.03, len(WN))
    factor = star.contamination(WN, TSTAR, 0.0, facula_fraction=0.0, **kwargs)
    assert np.all(factor == 1.0)
    assert (depth * factor).tobytes() == depth.tobytes()


@pytest.mark.parametrize("f, kwargs, expected, rtol", [
    (0.3, {"spot_temperature": TSTAR}, 1.0, 0),  # spots as bright as the photosphere
    (0.3, {"spot": planck_wn(WN, 4000.0), "photosphere": planck_wn(WN, 4000.0)}, 1.0, 0),
    # a photosphere given as a surface flux, pi B, beside a spot's blackbody
    (0.3, {"spot_temperature": 4000.0, "photosphere": np.pi * planck_wn(WN, 4000.0)}, 1.0, 1e-12),
    (0.3, {"spot_temperature": 1.0}, 1.0 / 0.7, 0),  # dark spots: the rest of the disk shines
    (0.3, {"spot_temperature": 30.0}, 1.0 / 0.7, 1e-15),  # cold spots, nearly dark
    (0.9, {"spot": np.zeros(len(WN))}, 1.0 / (1.0 - 0.9), 0),
])
def test_limits(f, kwargs, expected, rtol):
    got = star.contamination(WN, TSTAR, f, **kwargs)
    np.testing.assert_allclose(got, expected, rtol=rtol, atol=0)


def _file(text):
    def read(tmp_path):
        path = tmp_path / "star.txt"
        path.write_text(text)
        return star.read_spectrum(str(path))
    return read


def _contamination(**kwargs):
    return lambda tmp_path: star.contamination(WN, **{"tstar": TSTAR, **kwargs})


REFUSALS = [
    (_contamination(spot_fraction=-0.1, spot_temperature=3000.0), r"spot_fraction must lie in "
     r"\[0, 1\], got -0.1"),
    (_contamination(facula_fraction=1.5), r"facula_fraction must lie in \[0, 1\], got 1.5"),
    (_contamination(spot_fraction=np.nan), r"spot_fraction must lie in \[0, 1\], got nan"),
    (_contamination(spot_fraction=0.6, facula_fraction=0.5), r"spot_fraction \+ "
     r"facula_fraction must be at most 1, got 0.6 \+ 0.5"),
    (_contamination(spot_fraction=0.1), "spot_temperature must be positive .K. where "
     "spot_fraction is 0.1 and no spot spectrum is given, got None"),
    (_contamination(facula_fraction=0.1, facula_temperature=0.0), "facula_temperature must be "
     "positive .* got 0.0"),
    (_contamination(spot_fraction=0.1, spot_temperature=np.nan), "spot_temperature .* got nan"),
    (_contamination(tstar=-5.0, spot_fraction=0.1, spot_temperature=3000.0), "tstar must be "
     "positive"),
    (_contamination(spot_fraction=1.0, spot_temperature=1.0), "contamination factor of inf at "
     "5 micron"),
    (_contamination(spot_fraction=0.1, spot=np.ones(3)), "spot must be a spectrum on the 300 "
     r"wavenumbers of wn, got shape \(3,\)"),
    (_contamination(spot_fraction=0.1, spot=-WN), "spot must be finite and not negative"),
    (_contamination(spot_fraction=0.1, spot=WN, photosphere=0 * WN), "photosphere must be "
     "finite and positive"),
    (_file("wavelength (mm), flux (erg/s/cm2/A)\n1, 2\n2, 3\n"), "line 1: the column "
     "'wavelength .mm.' is in mm, a unit this reader does not know for wavelengths"),
    (_file("wl (um)  flux (erg/s/cm2/Hz)\n1 2\n2 3\n"), "column 'flux .erg/s/cm2/Hz.' is in "
     "erg/s/cm2/Hz, a unit this reader does not know for fluxes"),
    (_file("wavelength, flux\n1, 2\n2, 3\n"), "the column 'flux' states no unit"),
    (_file("# a comment\n1 2\n2 -3\n"), "line 3: the flux must be finite and positive, got -3"),
    (_file("1 2\n2 inf\n"), "line 2: the flux must be finite and positive, got inf"),
    (_file("0 2\n1 3\n"), "line 1: the wavelength must be finite and positive, got 0"),
    (_file("1 2\n3 2\n2 2\n"), "line 3: the wavelengths must rise or fall strictly; 2 follows 3"),
    (_file("1 2\n1 2\n"), "line 2: the wavelengths must rise or fall strictly"),
    (_file("wavelength (um), flux (erg/s/cm2/cm-1)\n1, 2\n"), "1 row of data, expected at "
     "least 2"),
    (_file("# nothing\n"), "no data"),
    (_file("1 2 3\n2 3 4\n"), "line 1: 3 fields, expected 2"),
    (lambda tmp_path: star.on_grid([1.0, 2.0], [1.0, 1.0], WN), "the model's bins span "
     r"0.250183 .. 5.02506 micron \(1990.02 .. 39970.7 cm-1\), beyond the spectrum's 1 .. 2 "
     "micron"),
]


@pytest.mark.parametrize("call, match", REFUSALS)
def test_refusals(call, match, tmp_path):
    with pytest.raises(ValueError, match=match):
        call(tmp_path)


WL = np.geomspace(0.3, 5.0, 60)  # micron
PER_CM = C1 / (1e-4 * WL) ** 5 / (np.exp(C2 / (1e-4 * WL * TSTAR)) - 1.0)  # per cm of wavelength


@pytest.mark.parametrize("header, wave, flux", [
    ("wavelength (nm), flux (erg/s/cm2/A)", 1e3 * WL, 1e-8 * PER_CM),
    ("wave [Å]   flux [erg s-1 cm-2 Å-1]", 1e4 * WL, 1e-8 * PER_CM),
    ("wavelength (µm),flux (W m^-2 µm^-1)", WL, 1e-7 * PER_CM),
    ("lambda_um, flux_W/m2/um", WL, 1e-7 * PER_CM),
    ("WAVE (A), FLUX (erg/s/cm^2/cm)", 1e4 * WL, PER_CM),  # PHOENIX's own units
    ("wavenumber (cm-1), flux (erg/s/cm2/cm-1)", 1e4 / WL, planck_wn(1e4 / WL, TSTAR)),
    ("", WL, planck_wn(1e4 / WL, TSTAR)),  # no header: micron and per wavenumber
])
@pytest.mark.parametrize("falling", [False, True])
def test_reader_converts_units(header, wave, flux, falling, tmp_path):
    rows = [f"{w:.17g}{',' if ',' in header else ' '}{f:.17g}" for w, f in zip(wave, flux)]
    path = tmp_path / "phoenix.txt"
    path.write_text("\n".join(["# a blackbody at 5772 K", header] + rows[::-1 if falling else 1]))
    wl, per_wn = star.read_spectrum(str(path))
    np.testing.assert_allclose(wl, WL, rtol=1e-15, atol=0)
    np.testing.assert_allclose(per_wn, planck_wn(1e4 / WL, TSTAR), rtol=1e-12, atol=0)


def _linear(wn):
    return 3.0 + 2e-4 * wn


@pytest.mark.parametrize("function, samples, integral, rtol", [
    # linear in wavenumber at irregular samples: the mean over a bin is exact
    (_linear, np.sort(np.r_[1.0, 2.5, np.random.default_rng(5).uniform(1.0, 2.5, 40)]),
     lambda lo, hi: 3.0 * (hi - lo) + 1e-4 * (hi**2 - lo**2), 1e-12),
    (lambda wn: planck_wn(wn, TSTAR), np.geomspace(1.0, 2.5, 20000),
     lambda lo, hi: integrate.quad(planck_wn, lo, hi, args=(TSTAR,), epsrel=1e-12)[0], 1e-7),
])
def test_on_grid_conserves_each_bins_integral(function, samples, integral, rtol):
    wn = 4100.0 * np.exp(np.arange(120) / 150.0)  # 2.44 .. 1.11 micron
    lnwn = np.log(wn)
    middle = np.exp(0.5 * (lnwn[:-1] + lnwn[1:]))
    step = lnwn[1] - lnwn[0]
    edges = np.concatenate([[np.exp(lnwn[0] - step / 2)], middle, [np.exp(lnwn[-1] + step / 2)]])
    mean = star.on_grid(samples, function(1e4 / samples), wn)
    expected = [integral(lo, hi) for lo, hi in zip(edges[:-1], edges[1:])]
    np.testing.assert_allclose(mean * np.diff(edges), expected, rtol=rtol, atol=0)
