"""The commands' figures, drawn from plain arrays into a PNG stream (matplotlib, the `plot`
extra; its figures are made without pyplot, so no window and no global state)."""

from __future__ import annotations

import math
from typing import IO, Any, Mapping, Optional, Sequence

import numpy as np
import numpy.typing as npt

from exokern.errors import require
from exokern.opacity import alkali
from exokern.radiation import planck

Array = npt.NDArray[np.float64]


def _figure(**options: Any) -> Any:
    return require("matplotlib.figure", "plot", "a figure").Figure(**options)


def _inside(wl: Array, centre: float) -> bool:
    return bool(wl.min() <= centre <= wl.max())


def _mark_lines(ax: Any, wl: Array) -> None:
    """The alkali lines inside the wavelengths `wl` (micron), each doublet named."""
    for sp in alkali.SPECIES:
        inside = [1e4 / wn0 for wn0 in sp.wn0 if _inside(wl, 1e4 / wn0)]
        for line in inside:
            ax.axvline(line, color="0.8", lw=0.6, zorder=0)
        if inside:
            ax.annotate(sp.name, (float(np.mean(inside)), 1.0),
                        xycoords=("data", "axes fraction"), xytext=(0, -12),
                        textcoords="offset points", ha="center", fontsize=9)


def _mark_features(ax: Any, features: Sequence[tuple[str, float]]) -> None:
    """Name each molecular absorption feature at its centre (wavelength in micron), under the
    top."""
    for name, wl in features:
        ax.axvline(wl, color="C4", lw=0.5, alpha=0.5, zorder=0)
        ax.annotate(name, (wl, 1.0), xycoords=("data", "axes fraction"), xytext=(0, -24),
                    textcoords="offset points", ha="center", fontsize=7, color="C4")


def _zoomed(wl: Array) -> list[tuple[alkali.Species, Any]]:
    """The alkali doublets inside the wavelengths `wl` (micron), each with the samples of its
    close-up (nm)."""
    found = []
    for sp in alkali.SPECIES:
        centre = 1e7 / np.array(sp.wn0)
        span = max(2.5 * float(np.ptp(centre)), 1.0)
        sel = np.abs(1e3 * wl - centre.mean()) < span
        if sel.any() and any(_inside(wl, c / 1e3) for c in centre):
            found.append((sp, sel))
    return found


def _zoom(ax: Any, wl: Array, values: Array, species: alkali.Species, sel: Any, ylabel: str,
          color: str) -> None:
    ax.plot(1e3 * wl[sel], values[sel], lw=0.8, color=color)
    ax.set_xlabel(f"{species.name} D wavelength (nm, vacuum)")
    ax.set_ylabel(ylabel)


def _column(grid: Any, rows: int, count: int) -> list[Any]:
    """The places of `count` close-ups in the first `rows` rows of `grid`'s right column: a row
    each, or the one close-up over them all."""
    if count == 1:
        return [grid[:rows, 1]]
    return [grid[row, 1] for row in range(count)]


def _levels(ax: Any, wl: Array, level: Array, p_bar: Array, ylabel: str) -> None:
    """The pressure (bar) at which a level lies per wavelength, the model's top up."""
    ax.semilogy(wl, level, lw=0.7, color="C2")
    ax.set_ylim(p_bar[-1], p_bar[0])
    ax.set_ylabel(ylabel)
    ax.set_xlabel("wavelength (µm)")
    ax.set_xlim(wl.min(), wl.max())


def emission(stream: IO[bytes], title: str, wn: Array, flux: Array, tb: Array,
             p_photosphere: Array, pressure: Array, temperature: Array,
             features: Sequence[tuple[str, float]] = ()) -> None:
    """Flux, brightness temperature and photosphere pressure against wavelength, close-ups of
    the doublets inside the wavelengths and the temperature-pressure profile (pressures in
    bar); the molecules' absorption `features` (name, wavelength in micron) named."""
    wl = 1e4 / wn
    zooms = _zoomed(wl)
    fig = _figure(figsize=(10, 7.2), dpi=100, layout="constrained")
    grid = fig.add_gridspec(3, 2, width_ratios=(3, 1.25))
    ax_flux = fig.add_subplot(grid[0, 0])
    ax_tb = fig.add_subplot(grid[1, 0], sharex=ax_flux)
    ax_ph = fig.add_subplot(grid[2, 0], sharex=ax_flux)
    # without a close-up, the profile takes the whole column
    ax_tp = fig.add_subplot(grid[2, 1] if zooms else grid[:, 1], sharey=ax_ph)
    ax_zooms = [fig.add_subplot(where) for where in _column(grid, 2, len(zooms))]

    tmin, tmax = temperature.min(), temperature.max()
    for t, style in ((tmax, ":"), (tmin, "--")):
        ax_flux.semilogy(wl, math.pi * planck(wn, [t])[0], style, color="0.5",
                         lw=0.8, label=f"$\\pi B$ at {t:.0f} K")
    ax_flux.semilogy(wl, flux, lw=0.7, color="C0", label="emergent flux")
    ax_flux.set_ylabel("flux (erg s$^{-1}$ cm$^{-2}$ / cm$^{-1}$)")
    ax_flux.legend(fontsize=8, loc="lower right")
    ax_flux.set_title(title, fontsize=10, loc="left")

    ax_tb.plot(wl, tb, lw=0.7, color="C3")
    ax_tb.set_ylabel("brightness temperature (K)")
    _mark_lines(ax_tb, wl)
    _mark_features(ax_tb, features)

    _levels(ax_ph, wl, p_photosphere, pressure, r"pressure at $\tau = 2/3$ (bar)")

    for ax, (sp, sel) in zip(ax_zooms, zooms):
        _zoom(ax, wl, tb, sp, sel, "T$_b$ (K)", "C3")

    ax_tp.semilogy(temperature, pressure, color="C1")
    ax_tp.set_xlabel("temperature (K)")
    ax_tp.set_ylabel("pressure (bar)")
    ax_tp.tick_params(labelleft=True)
    fig.savefig(stream, format="png")


def transmission(stream: IO[bytes], title: str, wn: Array, depth: Array, radius: Array,
                 p_probed: Array, pressure: Array, scale_height: float, rstar: float,
                 features: Sequence[tuple[str, float]] = ()) -> None:
    """Transit depth in ppm against wavelength with the Na and K lines marked and a second axis
    in scale heights above the continuum's radius, close-ups of the doublets inside the
    wavelengths, and the pressure the limb is probed at (radii and heights in cm, pressures in
    bar); the molecules' absorption `features` (name, wavelength in micron) named."""
    wl = 1e4 / wn
    ppm = 1e6 * depth
    base = float(np.percentile(radius, 5.0))

    def to_heights(d: Any) -> Any:
        return (rstar * np.sqrt(np.maximum(d, 0.0) / 1e6) - base) / scale_height

    def to_ppm(h: Any) -> Any:
        return 1e6 * ((base + h * scale_height) / rstar) ** 2

    zooms = _zoomed(wl)
    fig = _figure(figsize=(10, 6.4), dpi=100, layout="constrained")
    grid = fig.add_gridspec(2, 2, width_ratios=(3, 1.25), height_ratios=(1.4, 1))
    # without a close-up, the spectrum takes the whole width
    ax_d = fig.add_subplot(grid[0, 0] if zooms else grid[0, :])
    ax_p = fig.add_subplot(grid[1, 0] if zooms else grid[1, :], sharex=ax_d)
    ax_zooms = [fig.add_subplot(where) for where in _column(grid, 2, len(zooms))]

    ax_d.plot(wl, ppm, lw=0.7, color="C0")
    ax_d.set_ylabel("transit depth (ppm)")
    ax_d.set_title(title, fontsize=10, loc="left")
    heights = ax_d.secondary_yaxis("right", functions=(to_heights, to_ppm))
    heights.set_ylabel(f"scale heights above the continuum (H = {scale_height / 1e5:.0f} km)")
    _mark_lines(ax_d, wl)
    _mark_features(ax_d, features)

    _levels(ax_p, wl, p_probed, pressure, r"pressure probed, chord $\tau = 0.56$ (bar)")

    for ax, (sp, sel) in zip(ax_zooms, zooms):
        _zoom(ax, wl, ppm, sp, sel, "transit depth (ppm)", "C0")
    fig.savefig(stream, format="png")


class _Weighted:
    """Weighted samples as dynesty's corner plot reads its results."""

    def __init__(self, samples: Array, weights: Array) -> None:
        self._samples = samples
        self._weights = weights

    def __getitem__(self, key: str) -> Array:
        if key != "samples":
            raise KeyError(key)
        return self._samples

    def importance_weights(self) -> Array:
        return self._weights


def corner(stream: IO[bytes], title: str, samples: Array, weights: Array,
           labels: Sequence[tuple[str, str]], truths: Optional[Sequence[Optional[float]]]) -> None:
    """The posterior's one- and two-dimensional marginals (dynesty's corner plot of the
    weighted `samples`, whichever sampler drew them), with the truths of an injection.
    `labels` holds each parameter's name and unit; a parameter whose values reach 10^4 or
    stay below 10^-2 is drawn in a power of ten its label names ("rplanet (10^9 cm)"), and no
    axis takes an offset, whose text would cover a title."""
    plotting = require("dynesty.plotting", "retrieval", "the corner plot")
    powers = [_power(samples[:, k]) for k in range(samples.shape[1])]
    scale = np.array([10.0 ** -power for power in powers])
    names = [_label(name, unit, power) for (name, unit), power in zip(labels, powers)]
    if truths is not None:
        truths = [None if t is None else t * f for t, f in zip(truths, scale)]
    results = _Weighted(samples * scale, weights)
    n = len(names)
    fig = _figure(figsize=(2.2 * n + 1, 2.2 * n + 1))
    axes = np.array(fig.subplots(n, n, squeeze=False))
    plotting.cornerplot(results, labels=names, truths=truths,
                        quantiles=(0.02275, 0.5, 0.97725), show_titles=True,
                        title_quantiles=(0.15865, 0.5, 0.84135), title_fmt=".4g",
                        fig=(fig, axes))
    for k, ((name, _), label) in enumerate(zip(labels, names)):  # the titles name, the labels
        marginal = axes[k, k]                                     # say the unit
        marginal.set_title(marginal.get_title().replace(label, name, 1), fontsize="medium")
    ticker = require("matplotlib.ticker", "plot", "a figure")
    for ax in axes.flat:
        for axis in (ax.xaxis, ax.yaxis):
            formatter = axis.get_major_formatter()
            if isinstance(formatter, ticker.ScalarFormatter):
                formatter.set_useOffset(False)
    fig.subplots_adjust(top=0.93)
    fig.suptitle(title)
    fig.savefig(stream, format="png", dpi=90)


def _power(values: Array) -> int:
    """The power of ten a corner plot shows `values` in: 0 from 10^-2 to 10^4."""
    top = float(np.max(np.abs(values), initial=0.0))
    if not (math.isfinite(top) and top > 0.0) or 1e-2 <= top < 1e4:
        return 0
    return math.floor(math.log10(top))


def _label(name: str, unit: str, power: int) -> str:
    """An axis's label: the parameter's name, its unit and the power of ten its values are
    shown in."""
    parts = ([f"10$^{{{power}}}$"] if power else []) + ([unit] if unit not in ("", "1") else [])
    return f"{name} ({' '.join(parts)})" if parts else name


def bands(stream: IO[bytes], title: str, ylabel: str, wavelength: Array,
          band: Mapping[str, Array], low: Array, high: Array, value: Array, error: Array,
          source: str, part: Optional[npt.NDArray[Any]] = None, sources: Sequence[str] = (),
          offsets: Optional[Array] = None, fine: bool = True) -> None:
    """The data (bins `low`..`high` in micron, `value` and `error` as fractions) with the
    model's median and its 1- and 2-sigma bands, in ppm: averaged over the data's bins, as the
    likelihood compares them, over the model at its own resolution (faint). With several
    datasets (`part`: each bin's dataset, `sources` their names, `offsets` the offset fitted to
    each, as fractions), each in its colour, its offset taken from its data and its bands so
    that all stand on the model's scale. Without `fine` the model at its own resolution is
    left out (datasets of one limb's share of the depth, which it is not)."""
    scale = 1e6
    fig = _figure(figsize=(9, 4.8), layout="constrained")
    ax = fig.add_subplot()
    if fine:
        ax.plot(wavelength, scale * band["spectrum_median"], color="tab:blue", lw=0.5,
                alpha=0.35, label="median model")
    if part is None:
        part = np.zeros(len(low), dtype=int)
    several = int(part.max()) > 0
    colours = ["k", "tab:red", "tab:green", "tab:purple", "tab:brown", "tab:olive"]
    for i in range(int(part.max()) + 1):
        here = np.flatnonzero(part == i)
        shift = float(offsets[i]) if offsets is not None else 0.0
        lo, hi = low[here], high[here]
        order = np.argsort(0.5 * (lo + hi))
        centre = 0.5 * (lo + hi)[order]
        tone = "tab:orange" if not several else colours[i % len(colours)]
        first = i == 0
        for (lo_key, hi_key), alpha, text in ((("binned_lo2", "binned_hi2"), 0.2, "2 sigma"),
                                               (("binned_lo1", "binned_hi1"), 0.4, "1 sigma")):
            ax.fill_between(centre, scale * (band[lo_key][here][order] - shift),
                            scale * (band[hi_key][here][order] - shift), color=tone,
                            alpha=alpha, lw=0,
                            label=f"{text}, over the bins" if first else None)
        ax.plot(centre, scale * (band["binned_median"][here][order] - shift), color=tone,
                lw=1.0, label="median model over the bins" if first else None)
        name = sources[i] if sources else source
        if several and shift != 0.0:
            name += f" (offset {scale * shift:+.0f} ppm removed)"
        ax.errorbar(0.5 * (lo + hi), scale * (value[here] - shift), yerr=scale * error[here],
                    xerr=0.5 * (hi - lo), fmt="o", ms=3, color=colours[i % len(colours)],
                    lw=0.8, label=name)
    ax.set_xlim(low.min(), high.max())
    ax.set_xlabel("wavelength (micron)")
    ax.set_ylabel(f"{ylabel} (ppm)")
    ax.set_title(title)
    ax.legend(loc="best", fontsize="small")
    fig.savefig(stream, format="png", dpi=110)


def abundances(stream: IO[bytes], title: str, pressure: Array, temperature: Array,
               cases: Mapping[str, Mapping[str, Array]], species: Sequence[str]) -> None:
    """The volume mixing ratios of `species` against pressure (bar), one panel per case (a
    mapping of each species to its ratios per layer), beside the temperature profile (K)
    they share."""
    fig = _figure(figsize=(11, 6.4), layout="constrained")
    columns = math.ceil(len(cases) / 2)
    grid = fig.add_gridspec(2, columns + 1, width_ratios=[1.0] * columns + [0.55])
    first = None
    for k, (label, mixture) in enumerate(cases.items()):
        ax = fig.add_subplot(grid[k % 2, k // 2], sharex=first, sharey=first)
        first = first or ax
        for j, name in enumerate(species):
            ax.loglog(mixture[name], pressure, color=f"C{j % 10}",
                      ls="-" if j < 10 else "--", lw=1.2, label=name)
        ax.set_title(label, fontsize=10)
        ax.set_xlim(1e-12, 1.0)
        ax.invert_yaxis() if k == 0 else None
        ax.grid(alpha=0.3, lw=0.5)
        if k % 2 == 1 or k == len(cases) - 1:
            ax.set_xlabel("volume mixing ratio")
        if k < 2:
            ax.set_ylabel("pressure (bar)")
    assert first is not None
    ax = fig.add_subplot(grid[:, columns], sharey=first)
    ax.semilogy(temperature, pressure, color="k")
    # the species' key where the profile leaves room: cool and deep
    ax.legend(*first.get_legend_handles_labels(), loc="lower left", fontsize=7, ncol=2)
    ax.set_xlabel("temperature (K)")
    ax.grid(alpha=0.3, lw=0.5)
    fig.suptitle(title)
    fig.savefig(stream, format="png", dpi=110)


def intervals(stream: IO[bytes], title: str, runs: Mapping[str, Mapping[str, Array]],
              units: Mapping[str, str]) -> None:
    """The posteriors of several retrievals side by side: for each parameter (a panel), each
    run's median with its 68 % and 95 % intervals. `runs` maps a run's label to its
    parameters' five quantiles (2.3, 15.9, 50, 84.1 and 97.7 %); a run without a parameter
    leaves its row empty."""
    names = list(dict.fromkeys(name for run in runs.values() for name in run))
    fig = _figure(figsize=(3.0 * min(len(names), 4), 1.2 + 0.45 * len(runs) *
                           math.ceil(len(names) / 4)), layout="constrained")
    columns = min(len(names), 4)
    rows = math.ceil(len(names) / columns)
    colours = ["k", "tab:red", "tab:blue", "tab:green", "tab:purple"]
    for k, name in enumerate(names):
        ax = fig.add_subplot(rows, columns, k + 1)
        for row, (label, run) in enumerate(runs.items()):
            if name not in run:
                continue
            q = run[name]
            y = len(runs) - 1 - row
            tone = colours[row % len(colours)]
            ax.plot([q[0], q[4]], [y, y], color=tone, lw=1.0)
            ax.plot([q[1], q[3]], [y, y], color=tone, lw=3.5, solid_capstyle="butt")
            ax.plot([q[2]], [y], "o", color="w", mec=tone, ms=5)
        ax.set_yticks(range(len(runs)))
        ax.set_yticklabels(list(runs)[::-1] if k % columns == 0 else [], fontsize="small")
        ax.set_ylim(-0.7, len(runs) - 0.3)
        unit = units.get(name, "")
        ax.set_xlabel(name + (f" ({unit})" if unit not in ("", "1") else ""), fontsize="small")
        ax.tick_params(labelsize="small")
    fig.suptitle(title)
    fig.savefig(stream, format="png", dpi=110)
