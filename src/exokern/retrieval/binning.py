"""The model averaged over the bins of an observed spectrum."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from exokern import _quadra

Array = npt.NDArray[np.float64]


class Binning:
    """The model averaged over each data bin: the mean over wavelength of the model's linear
    interpolant across the bin, integrated by the trapezoidal rule (`_quadra.cumtrapz`).

    The model's samples and the bins' edges make one grid in increasing wavelength; the model
    is interpolated at the edges, integrated once along the whole grid, and each bin's integral
    is the difference of the running integral at its two edges, divided by its width."""

    def __init__(self, wavelength: Array, low: Array, high: Array) -> None:
        wl = np.asarray(wavelength, dtype=np.float64)
        descending = len(wl) > 1 and wl[0] > wl[-1]
        lam = wl[::-1] if descending else wl
        if len(lam) < 2 or not np.all(np.diff(lam) > 0):
            raise ValueError("the model's wavelengths must be strictly monotonic")
        outside = (low < lam[0]) | (high > lam[-1])
        if np.any(outside):
            i = int(np.argmax(outside))
            raise ValueError(f"bin {i + 1} ({low[i]:g} .. {high[i]:g} micron) lies outside "
                             f"the model's wavelengths ({lam[0]:g} .. {lam[-1]:g} micron)")
        self.descending = descending
        grid = np.unique(np.concatenate([lam, low, high]))
        j = np.clip(np.searchsorted(lam, grid, side="right") - 1, 0, len(lam) - 2)
        self._j = j
        self._t = (grid - lam[j]) / (lam[j + 1] - lam[j])
        self._h = np.diff(grid)
        self._lo = np.searchsorted(grid, low)
        self._hi = np.searchsorted(grid, high)
        self._width = high - low

    def __call__(self, values: Array) -> Array:
        """The bin means of the model `values` (given at the model's wavelengths)."""
        y = values[::-1] if self.descending else values
        j, t = self._j, self._t
        on_grid = y[j] + t * (y[j + 1] - y[j])
        running = np.empty(len(on_grid))  # one per call: a model may serve several threads
        _quadra.cumtrapz(running, on_grid, self._h, math.inf)
        mean: Array = (running[self._hi] - running[self._lo]) / self._width
        return mean


# A Gaussian's full width at half maximum over its standard deviation, 2 sqrt(2 ln 2), and the
# reach of the line-spread function in standard deviations.
FWHM_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))
REACH = 4.0


class LineSpread:
    """An instrument's line-spread function on the model's wavelengths: a Gaussian of full
    width at half maximum wavelength / `resolving_power`, cut at REACH standard deviations.

    Each model sample spreads its share of the spectrum's integral over its neighbours by the
    Gaussian centred on it (its own width), normalised over the grid's trapezoid weights: the
    trapezoidal integral over wavelength is kept (to rounding), at the grid's ends too, and on
    a uniform grid away from its ends each sample is the Gaussian-weighted mean of its
    neighbours. The weights are formed once, with exokern's exponential (the same bits in every
    process)."""

    def __init__(self, wavelength: Array, resolving_power: float) -> None:
        if not (math.isfinite(resolving_power) and resolving_power > 0):
            raise ValueError(f"the resolving power must be finite and positive, got "
                             f"{resolving_power:g}")
        wl = np.asarray(wavelength, dtype=np.float64)
        self.descending = len(wl) > 1 and wl[0] > wl[-1]
        lam = wl[::-1] if self.descending else wl
        if len(lam) < 2 or not np.all(np.diff(lam) > 0):
            raise ValueError("the model's wavelengths must be strictly monotonic")
        n = len(lam)
        step = np.diff(lam)
        weight = np.empty(n)  # the trapezoid rule's weight of each sample
        weight[0], weight[-1] = 0.5 * step[0], 0.5 * step[-1]
        weight[1:-1] = 0.5 * (step[:-1] + step[1:])
        sigma = lam / (resolving_power * FWHM_SIGMA)
        reach = np.searchsorted(lam, lam + REACH * sigma, side="right") - 1 - np.arange(n)
        back = np.arange(n) - np.searchsorted(lam, lam - REACH * sigma, side="left")
        self.width = int(max(reach.max(), back.max()))
        k = np.arange(-self.width, self.width + 1)
        target = np.arange(n)[:, None] + k[None, :]  # (sample, offset): where it spreads to
        inside = (target >= 0) & (target < n)
        at = np.clip(target, 0, n - 1)
        z = (lam[at] - lam[:, None]) / sigma[:, None]
        near = inside & (np.abs(z) <= REACH)
        arg = np.where(near, -0.5 * z * z, 0.0)
        gauss = np.where(near, _quadra._exp(arg.ravel()).reshape(arg.shape), 0.0)
        norm = np.sum(gauss * weight[at], axis=1)
        # spread[j, k]: the share of sample j's (value times weight) that lands on j + k, per
        # unit of the target's weight
        self._spread = gauss * (weight / norm)[:, None]
        self._inside = inside
        self._weight = weight

    def __call__(self, values: Array) -> Array:
        """The spectrum `values` (at the model's wavelengths) seen through the instrument."""
        y = values[::-1] if self.descending else values
        n = len(y)
        out = np.zeros(n)
        for col, k in enumerate(range(-self.width, self.width + 1)):
            lo, hi = max(0, -k), min(n, n - k)
            out[lo + k:hi + k] += y[lo:hi] * self._spread[lo:hi, col]
        return out[::-1] if self.descending else out
