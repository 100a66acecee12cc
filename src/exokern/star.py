"""The star behind a transit: its spots and faculae, and spectra of its surface read from files.

A transit measures the planet's shadow against the part of the disk its chord crosses. Spots
and faculae outside the chord make the disk as a whole dimmer or brighter than that part, and
the observed depth is the planet's true depth D = (Rp/Rs)^2 times the contamination factor
(the transit light source effect; Rackham, Apai & Giampapa 2018, ApJ 853, 122, eq. 3)

    D_obs = D / (1 - f_spot (1 - S_spot/S_phot) - f_fac (1 - S_fac/S_phot)),

with f the fractions of the stellar disk outside the chord that spots and faculae cover, and S
the spectra of the photosphere, the spots and the faculae. Only ratios of spectra enter.

Spectra are surface fluxes per unit wavenumber, erg s^-1 cm^-2 (cm^-1)^-1: a blackbody's is
pi B(wn, T) (`exokern.radiation.planck`), a file's is read by `read_spectrum` and averaged
onto the model's wavenumbers by `on_grid`; wavenumbers are in cm^-1, wavelengths in micron.
"""

from __future__ import annotations

import math
import re
from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

from exokern import tabular
from exokern._quadra import cumtrapz
from exokern.radiation import planck

Array = npt.NDArray[np.float64]


def contamination(wn: npt.ArrayLike, tstar: float, spot_fraction: float = 0.0,
                  spot_temperature: Optional[float] = None, facula_fraction: float = 0.0,
                  facula_temperature: Optional[float] = None,
                  photosphere: Optional[npt.ArrayLike] = None, spot: Optional[npt.ArrayLike] = None,
                  facula: Optional[npt.ArrayLike] = None) -> Array:
    """The factor 1 / (1 - f_spot (1 - S_spot/S_phot) - f_fac (1 - S_fac/S_phot)) on the
    transit depth at the wavenumbers `wn` (cm^-1), by spots covering `spot_fraction` and
    faculae covering `facula_fraction` of the disk outside the transit chord.

    Each spectrum S is the blackbody at its temperature (`tstar` for the photosphere, K), or
    the array given for it on `wn` (surface fluxes in one unit; see `read_spectrum` and
    `on_grid`). A fraction of 0 leaves its term out, and its temperature unread: with both
    fractions 0 the factor is 1.0 exactly, so that `depth * factor` is `depth`.

    Raises ValueError for fractions outside [0, 1] or summing above 1, a temperature missing
    or not positive where its fraction is nonzero and no spectrum is given, a spectrum not of
    the length of `wn`, not finite or negative (the photosphere's not positive), and a factor
    that is not finite and positive."""
    wn = np.asarray(wn, dtype=np.float64)
    parts = _components(wn, tstar, spot_fraction, spot_temperature, facula_fraction,
                        facula_temperature, photosphere, spot, facula)
    return np.ones(len(wn)) if parts is None else parts[2]


def disk_flux(wn: npt.ArrayLike, tstar: float, spot_fraction: float = 0.0,
              spot_temperature: Optional[float] = None, facula_fraction: float = 0.0,
              facula_temperature: Optional[float] = None,
              photosphere: Optional[npt.ArrayLike] = None, spot: Optional[npt.ArrayLike] = None,
              facula: Optional[npt.ArrayLike] = None) -> Array:
    """The surface flux of the whole disk, (1 - f_spot - f_fac) S_phot + f_spot S_spot + f_fac
    S_fac, at the wavenumbers `wn` (cm^-1), with the components as `contamination` takes
    them: what an emission spectrum's planet-to-star ratio divides by. With both fractions 0
    it is S_phot itself (pi B(wn, tstar), or `photosphere`). ValueError as `contamination`."""
    wn = np.asarray(wn, dtype=np.float64)
    parts = _components(wn, tstar, spot_fraction, spot_temperature, facula_fraction,
                        facula_temperature, photosphere, spot, facula)
    if parts is None:
        return _surface(wn, "photosphere", photosphere, "tstar", tstar, "the star shines",
                        positive=True)
    phot, surfaces, _ = parts
    flux = (1.0 - spot_fraction - facula_fraction) * phot
    for fraction, surface in surfaces:
        flux = flux + fraction * surface
    return flux


def _components(wn: Array, tstar: float, spot_fraction: float,
                spot_temperature: Optional[float], facula_fraction: float,
                facula_temperature: Optional[float], photosphere: Optional[npt.ArrayLike],
                spot: Optional[npt.ArrayLike], facula: Optional[npt.ArrayLike]
                ) -> Optional[tuple[Array, list[tuple[float, Array]], Array]]:
    """The photosphere's surface flux, each spotted component's (its fraction and flux, where
    the fraction is nonzero) and the contamination factor, all checked as `contamination`
    says; None where both fractions are 0 (nothing else is then read)."""
    if wn.ndim != 1:
        raise ValueError(f"wn must be a 1-D array of wavenumbers, got {wn.ndim} dimensions")
    fractions = {"spot_fraction": spot_fraction, "facula_fraction": facula_fraction}
    for name, fraction in fractions.items():
        if not 0.0 <= fraction <= 1.0:
            raise ValueError(f"{name} must lie in [0, 1], got {fraction:g}")
    if spot_fraction + facula_fraction > 1.0:
        raise ValueError(f"spot_fraction + facula_fraction must be at most 1, got "
                         f"{spot_fraction:g} + {facula_fraction:g}")
    if spot_fraction == 0.0 and facula_fraction == 0.0:
        return None
    phot = _surface(wn, "photosphere", photosphere, "tstar", tstar, "a fraction is nonzero",
                    positive=True)
    denominator = np.ones(len(wn))
    surfaces = []
    for fraction, name, given, temperature in (
            (spot_fraction, "spot", spot, spot_temperature),
            (facula_fraction, "facula", facula, facula_temperature)):
        if fraction != 0.0:
            surface = _surface(wn, name, given, f"{name}_temperature", temperature,
                               f"{name}_fraction is {fraction:g}")
            surfaces.append((fraction, surface))
            with np.errstate(divide="ignore", invalid="ignore"):
                denominator -= fraction * (1.0 - surface / phot)
    with np.errstate(divide="ignore"):
        factor: Array = 1.0 / denominator
    bad = ~(np.isfinite(factor) & (factor > 0.0))
    if np.any(bad):
        i = int(np.argmax(bad))
        raise ValueError(f"the spots and faculae give a contamination factor of {factor[i]:g} "
                         f"at {1e4 / wn[i]:g} micron; a transit depth needs it finite and "
                         "positive")
    return phot, surfaces, factor


def _surface(wn: Array, name: str, given: Optional[npt.ArrayLike], temperature_name: str,
             temperature: Optional[float], needed_by: str, positive: bool = False) -> Array:
    """The surface flux of a component: the array `given` for it, checked, or the blackbody's,
    pi B(wn, T), at its temperature."""
    if given is not None:
        spectrum = np.asarray(given, dtype=np.float64)
        if spectrum.shape != wn.shape:
            raise ValueError(f"{name} must be a spectrum on the {len(wn)} wavenumbers of wn, "
                             f"got shape {spectrum.shape}")
        bad = ~(np.isfinite(spectrum) & ((spectrum > 0.0) if positive else (spectrum >= 0.0)))
        if np.any(bad):
            i = int(np.argmax(bad))
            sign = "positive" if positive else "not negative"
            raise ValueError(f"{name} must be finite and {sign} at every wavenumber, got "
                             f"{spectrum[i]:g} at {wn[i]:g} cm-1")
        return spectrum
    if temperature is None or not (0.0 < temperature < math.inf):
        raise ValueError(f"{temperature_name} must be positive (K) where {needed_by} and no "
                         f"{name} spectrum is given, got {temperature}")
    blackbody: Array = math.pi * planck(wn, temperature)[0]
    return blackbody


def read_spectrum(path: str) -> tuple[Array, Array]:
    """Read a stellar spectrum from a two-column text or CSV file: the wavelengths (micron,
    ascending) and the surface flux per unit wavenumber (erg s^-1 cm^-2 (cm^-1)^-1).

    `#` starts a comment; fields are separated by commas or by blanks. The first column is the
    wavelength, the second the flux. Without a header they are in micron and in erg s^-1 cm^-2
    (cm^-1)^-1. A header row names the columns with their units, in parentheses or brackets or
    as the words after the name (``wavelength (Å), flux (erg/s/cm2/A)``, ``wave_nm flux [W m-2
    um-1]``, as model grids such as PHOENIX are exported):

    - the wavelength in micron (``um``, ``µm``), nm or angstrom (``A``, ``Å``), or as a
      wavenumber in cm-1; micron where the header states no unit;
    - the flux per unit wavelength (``erg/s/cm2/cm``, ``erg/s/cm2/A``, ``W/m2/um``, any
      energy per time, area and length) or per unit wavenumber (``erg/s/cm2/cm-1``); a header
      must state it. A flux per wavelength F_lambda becomes F_lambda lambda^2 per wavenumber.

    Wavelengths falling from row to row are reversed. Raises ValueError, naming the file and
    the line, for units this reader does not know, values that are not finite and positive,
    wavelengths that do not rise or fall strictly, and fewer than two rows; OSError when the
    file cannot be read."""
    # utf-8-sig: a byte-order mark (spreadsheets write one) is not part of the header
    with open(path, encoding="utf-8-sig", errors="replace") as stream:
        return parse_spectrum(stream.read().splitlines(), path)


def _stated_unit(name: str) -> Optional[str]:
    """The unit a column's name states: in parentheses or brackets, else the words after the
    name's first; None where it states none."""
    within = re.search(r"[(\[](.*)[)\]]", name)
    if within:
        return within[1].strip()
    words = name.replace("_", " ").split()
    return " ".join(words[1:]) if len(words) > 1 else None


def _units(names: Sequence[str], source: str, line: int) -> tuple[str, tabular.FluxUnit]:
    """The units of the wavelength and the flux columns that a header states."""
    if len(names) != 2:
        raise ValueError(f"{source}, line {line}: the header names {len(names)} columns, "
                         f"expected 2 (wavelength, flux): {', '.join(names)}")
    stated = _stated_unit(names[0])
    wave = "micron" if stated is None else tabular.wave_unit(stated)
    if wave is None:
        raise ValueError(f"{source}, line {line}: the column {names[0]!r} is in {stated}, a "
                         "unit this reader does not know for wavelengths (micron, nm, "
                         "angstrom, or cm-1 for wavenumbers)")
    stated = _stated_unit(names[1])
    if stated is None:
        raise ValueError(f"{source}, line {line}: the column {names[1]!r} states no unit; "
                         "name it with one, as flux (erg/s/cm2/A) or flux (erg/s/cm2/cm-1)")
    flux = tabular.flux_unit(stated)
    if flux is None:
        raise ValueError(f"{source}, line {line}: the column {names[1]!r} is in {stated}, a "
                         "unit this reader does not know for fluxes (energy per time, area "
                         "and wavelength, as erg/s/cm2/A or W/m2/um, or per wavenumber, as "
                         "erg/s/cm2/cm-1)")
    return wave, flux


def parse_spectrum(lines: Sequence[str], source: str = "spectrum") -> tuple[Array, Array]:
    """The wavelengths (micron, ascending) and fluxes per unit wavenumber of a stellar
    spectrum file's lines (see `read_spectrum`)."""
    rows = [(number, line) for number, line in
            ((n, raw.split("#", 1)[0].strip()) for n, raw in enumerate(lines, start=1)) if line]
    if not rows:
        raise ValueError(f"{source}: no data (expected two columns, wavelength and flux)")
    wave, flux = "micron", tabular.FluxUnit(1.0, per_wavenumber=True)
    if not all(tabular.is_number(f) for f in tabular.fields(rows[0][1])):
        wave, flux = _units(tabular.header_fields(rows[0][1]), source, rows[0][0])
        rows = rows[1:]
    if len(rows) < 2:
        raise ValueError(f"{source}: {len(rows)} row{'' if len(rows) == 1 else 's'} of data, "
                         "expected at least 2")
    table = np.empty((len(rows), 2))
    for i, (number, line) in enumerate(rows):
        fields = tabular.fields(line)
        if len(fields) != 2:
            raise ValueError(f"{source}, line {number}: {len(fields)} fields, expected 2 "
                             "(wavelength, flux)")
        for j, text in enumerate(fields):
            try:
                table[i, j] = float(text)
            except ValueError:
                raise ValueError(f"{source}, line {number}: {text!r} is not a number") from None
            if not 0.0 < table[i, j] < math.inf:
                raise ValueError(f"{source}, line {number}: the {('wavelength', 'flux')[j]} "
                                 f"must be finite and positive, got {text}")
    step = np.diff(table[:, 0])
    wrong = np.nonzero(~(step > 0) if step[0] > 0 else ~(step < 0))[0]
    if len(wrong):
        i = int(wrong[0]) + 1
        raise ValueError(f"{source}, line {rows[i][0]}: the wavelengths must rise or fall "
                         f"strictly; {table[i, 0]:g} follows {table[i - 1, 0]:g}")
    column = table[:, 0]
    wavelength = 1e4 / column if wave == tabular.WAVENUMBER else column / tabular.PER_MICRON[wave]
    value = flux.factor * table[:, 1]
    if not flux.per_wavenumber:
        # F_wn = F_lambda |d lambda / d wn| = F_lambda lambda^2, lambda in cm
        value *= (1e-4 * wavelength) ** 2
    if wavelength[0] > wavelength[-1]:
        wavelength, value = wavelength[::-1].copy(), value[::-1].copy()
    return wavelength, value


def bin_edges(wn: npt.ArrayLike) -> Array:
    """The edges of the bins of the model's wavenumbers (cm^-1, ascending, uniform in ln wn):
    neighbouring bins meet midway in ln wn, the outer edges half a step beyond the ends."""
    wn = np.asarray(wn, dtype=np.float64)
    middle = np.sqrt(wn[:-1] * wn[1:])
    edges: Array = np.concatenate([[wn[0] * wn[0] / middle[0]], middle,
                                   [wn[-1] * wn[-1] / middle[-1]]])
    return edges


def on_grid(wavelength: npt.ArrayLike, flux: npt.ArrayLike, wn: npt.ArrayLike) -> Array:
    """The spectrum (`wavelength` in micron, ascending; `flux` per unit wavenumber) averaged
    over each bin of the model's wavenumbers `wn` (cm^-1, ascending; `bin_edges`), in the
    spectrum's unit.

    The spectrum is taken as linear in wavenumber between its samples and integrated exactly
    (the trapezoidal rule on its samples and the bins' edges together), so that each bin's
    mean times its width is the spectrum's integral over the bin, and the bins together hold
    the spectrum's integral over their span. Raises ValueError where the bins reach beyond the
    spectrum, naming both ranges."""
    wl = np.asarray(wavelength, dtype=np.float64)
    values = np.asarray(flux, dtype=np.float64)
    wn = np.asarray(wn, dtype=np.float64)
    if wl.ndim != 1 or values.shape != wl.shape or len(wl) < 2:
        raise ValueError(f"wavelength and flux must be 1-D arrays of one length, at least 2, "
                         f"got shapes {wl.shape} and {values.shape}")
    if not np.all(np.diff(wl) > 0):
        raise ValueError("wavelength must rise strictly (as read_spectrum gives it)")
    if wn.ndim != 1 or len(wn) < 2 or not (wn[0] > 0 and np.all(np.diff(wn) > 0)):
        raise ValueError("wn must be at least 2 positive wavenumbers rising strictly")
    edges = bin_edges(wn)
    x, y = 1e4 / wl[::-1], values[::-1]
    if edges[0] < x[0] or edges[-1] > x[-1]:
        raise ValueError(f"the model's bins span {1e4 / edges[-1]:g} .. {1e4 / edges[0]:g} "
                         f"micron ({edges[0]:g} .. {edges[-1]:g} cm-1), beyond the spectrum's "
                         f"{wl[0]:g} .. {wl[-1]:g} micron")
    # the samples from the last at or below the lowest edge to the first at or above the highest
    first = int(np.searchsorted(x, edges[0], side="right")) - 1
    last = int(np.searchsorted(x, edges[-1], side="left")) + 1
    x, y = x[first:last], y[first:last]
    grid = np.unique(np.concatenate([x, edges]))
    running = np.empty(len(grid))
    cumtrapz(running, np.interp(grid, x, y), np.diff(grid), math.inf)
    integral = running[np.searchsorted(grid, edges[1:])] - running[np.searchsorted(grid,
                                                                                    edges[:-1])]
    mean: Array = integral / np.diff(edges)
    return mean
