"""The forward model: one object made from the static choices of a run, evaluated for one set of
physical parameters at a time, for the emission spectrum, the transmission spectrum or both.

    >>> from exokern.model import ForwardModel
    >>> model = ForwardModel("transmission", layers=60, resolution=2000.0)
    >>> out = model.spectrum(tirr=1400.0, na=0.5)        # {"depth": ..., "radius": ...}
    >>> result = model(tirr=1400.0, na=0.5)              # the outputs and their diagnostics
    >>> result.transmission.p_probed                     # per geometry: .emission, .transmission

The static choices (pressure grid, wavenumber grid, viewing angles, geometry, optical-depth
cut-off) are fixed when the model is made, and what depends on them alone is computed then.
Both they and the parameters are those of the registry (`exokern.params`), which checks them.
An evaluation runs the pipeline, top of the atmosphere first:

1. temperatures on the log-spaced pressure grid, in the static choice `profile`'s family
   (`_kelvo.guillot`, `_kelvo.isothermal`, Madhusudhan & Seager's or a free profile through
   nodes: `ForwardModel.temperatures`);
   the gas: the molecules' mixing ratios, H2 and He filling the rest, or with chemistry
   "equilibrium" every layer's gas in chemical equilibrium and its mean molecular mass
   (`exokern.chemistry`);
2. extinction (`exokern.opacity`, shared by both geometries): the Na and K resonance doublets
   (`_alkali.alkali_cross_section`), a grey continuum, the molecules' cross-section tables,
   collision-induced absorption and Rayleigh scattering (`_opacity.table_extinction`), a haze;
   an opaque cloud deck cuts the atmosphere at its top;
3. one hydrostatic atmosphere for both geometries: the layers' radii above the reference
   radius in gravity falling as 1/r^2 (`exokern.atmosphere.radii`, `_quadra.cumtrapz`);
4. emission: the path lengths between those radii, the vertical optical depth of every layer
   (`_quadra.cumoptdepth`), Planck emission (`_forward.planck`), the emergent intensity at
   Gauss-Legendre cosines (`_quadra.intensity`) and the flux over the outward hemisphere;
5. transmission: on the same radii, the chords' optical depths and the transit depth
   (`_forward.transit_depth`, one call for every ray and wavelength); see
   `exokern.transmission` for the geometry and the formula.

The diagnostics (brightness temperature, photosphere, pressure probed, band flux, scale height)
are computed when a result's attribute is first read, not by the evaluation.

A model holds only numbers and strings and opens no files once made. `describe()` gives it as a
short JSON-able description and `ForwardModel.from_description` makes the same model from one:
that is how it travels to worker processes, on this machine or another (its pickle is the same),
and the same parameters give the same bits there. The description records every table file's
size and SHA-256 (`exokern.opacity.identity`): a model made from it where a file differs (a
table replaced under the same name) refuses to be made, naming the file.
"""

from __future__ import annotations

import dataclasses
import json
import math
import time
from typing import Any, Callable, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from exokern import _quadra
from exokern import atmosphere as atm
from exokern import chemistry
from exokern import params as registry
from exokern import radiation as rad
from exokern import safety
from exokern import transmission as tr
from exokern.chemistry import FILLER, Gas
from exokern.opacity import clouds, files, identity
from exokern.opacity.alkali import SPECIES as ATOMS
from exokern.opacity.extinction import Extinction, Opacity
from exokern.opacity.identity import Identity
from exokern.opacity.tabulated import footprint
from exokern.result import Emission, Result, Transmission

Array = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intc]
Value = Optional[float]
# The gas's mixing ratios: one number per constituent, or one per layer (chemistry
# "equilibrium"); its mean molecular mass likewise.
Mixture = dict[str, Union[float, Array]]

OUTPUTS = {
    "emission": ("flux", "tb"),
    "transmission": ("depth", "radius"),
    "both": ("flux", "tb", "depth", "radius"),
}

_EMISSION_STAGES = ("optical depth", "intensity")
_TRANSMISSION_STAGES = ("radii", "chords and transit depth")
STAGES = {
    "emission": ("atmosphere", "extinction") + _EMISSION_STAGES,
    "transmission": ("atmosphere", "extinction") + _TRANSMISSION_STAGES,
    "both": ("atmosphere", "extinction") + _EMISSION_STAGES + _TRANSMISSION_STAGES,
}


def grid_size(wn_min: float, wn_max: float, resolution: float) -> float:
    """Number of wavenumbers of the grid (a float: it may be astronomically large, or inf)."""
    span = resolution * math.log(wn_max / wn_min)
    return math.floor(span) + 1.0 if math.isfinite(span) else math.inf


# Seconds per unit of work at the speed of a current laptop core (an estimate, within a factor
# of a few): an exponential of the emergent intensity, a term of the chord optical depths, a
# wing sample of a line in a layer.
_EXP_SECONDS = 6e-9
_TERM_SECONDS = 1.5e-9
_LINE_SECONDS = 5e-8


def cost(geometry: str, layers: int, nwave: float, angles: int) -> tuple[float, float]:
    """Bytes of memory and seconds of computing that an evaluation of this size needs, roughly:
    six (layer, wavenumber) arrays of doubles and the intensity per angle; the line wings of
    four lines in every layer, one exponential per layer, angle and wavenumber for the emission,
    and layers^2 / 2 terms per wavenumber for the chords of the transmission."""
    cells = float(layers) * nwave
    memory = 8.0 * (6.0 * cells + 2.0 * angles * nwave)
    seconds = 4 * cells * _LINE_SECONDS
    if geometry in ("emission", "both"):
        seconds += cells * angles * _EXP_SECONDS
    if geometry in ("transmission", "both"):
        seconds += 0.5 * layers * cells * _TERM_SECONDS
        memory += 8.0 * 2.0 * cells
    return memory, seconds


# Static choices that older descriptions lack, left out of a description at these values (their
# defaults): the description of such a model, and the checkpoints and grids that hold one, stay
# what they were.
LATER: dict[str, Any] = {"alkali": True}


class ForwardModel:
    """A forward model for fixed static choices; call it with physical parameters.

    `geometry` is "emission", "transmission" or "both"; `layers` log-spaced pressures from
    `ptop` to `pbottom` (bar); wavenumbers from `wn_min` to `wn_max` (cm^-1) at resolving power
    `resolution`; `angles` Gauss-Legendre cosines for the emergent intensity; each wavelength's
    integration stops beyond optical depth `taumax`. With `chemistry` "free" every molecule's
    and alkali's abundance is a parameter, constant with height; with "equilibrium" the gas is
    in chemical equilibrium in every layer at the parameters `metallicity`, `c_to_o` and
    `log_pquench` (`exokern.chemistry.Gas`), and so is its mean molecular mass. The extinction
    takes the cross-section tables of `molecules` (a mapping of each molecule's name to its
    file, or a folder of tables; see `exokern.opacity.files`), the collision-induced
    absorption files `cia`, with `rayleigh` scattering by H2 and He, and with `alkali` the Na
    and K resonance lines (without them, no `na` or `k` parameter). The temperature
    `profile` is one of the registry's `PROFILES` (the free one through `profile_nodes`
    nodes), and its parameters are the model's. Bad choices raise ValueError (a table that
    cannot be read, `exokern.opacity.TableError`, names its file).

    `parameter_set` holds the model's parameters (`exokern.params`); `defaults` their values
    when an evaluation leaves them out, which a caller may change. `memory` is the estimate of
    the bytes the model takes with an evaluation (`cost`, and its tables' share, `footprint`),
    checked against the memory a run may take (`exokern.safety.check_memory`) before any table
    is read.
    """

    def __init__(self, geometry: str = "emission", *, layers: int = 100, ptop: float = 1e-8,
                 pbottom: float = 1e2, wn_min: float = 10000.0, wn_max: float = 20000.0,
                 resolution: float = 20000.0, angles: int = 8,
                 taumax: float = rad.TAUMAX,
                 molecules: Union[None, str, Mapping[str, str]] = None,
                 cia: Sequence[str] = (), rayleigh: bool = True, alkali: bool = True,
                 profile: str = "guillot", profile_nodes: int = 5, chemistry: str = "free",
                 limbs: int = 1) -> None:
        given = dict(geometry=geometry, layers=layers, ptop=ptop, pbottom=pbottom,
                     wn_min=wn_min, wn_max=wn_max, resolution=resolution, angles=angles,
                     taumax=taumax, molecules=files.resolve_molecules(molecules),
                     cia=files.resolve_pairs(cia), rayleigh=rayleigh, alkali=alkali,
                     profile=profile, profile_nodes=profile_nodes, chemistry=chemistry,
                     limbs=limbs)
        static: dict[str, Any] = {s.name: s.check(given[s.name])
                                  for s in registry.MODEL_SETTINGS}
        if static["ptop"] >= static["pbottom"]:
            raise ValueError(f"ptop ({ptop:g}) must be below pbottom ({pbottom:g})")
        if static["wn_min"] >= static["wn_max"]:
            raise ValueError(f"wn_min ({wn_min:g}) must be below wn_max ({wn_max:g})")
        if static["limbs"] == 2 and static["geometry"] != "transmission":
            raise ValueError(f"two limbs need geometry transmission, got {geometry!r}")
        nwave = grid_size(static["wn_min"], static["wn_max"], static["resolution"])
        if nwave < 3:
            raise ValueError("the wavenumber grid would hold fewer than 3 samples; raise "
                             "resolution or widen wn_min..wn_max")
        # The tables' rows on the model's wavenumbers, and what reading one of them takes,
        # from the files' headers: refused before a table is read.
        tables = footprint(static["molecules"], static["cia"], static["rayleigh"],
                           static["wn_min"], static["wn_max"], nwave)
        self.memory: float = static["limbs"] * cost(static["geometry"], static["layers"], nwave,
                                                    static["angles"])[0] + tables.total
        what = f"a model of {static['layers']} layers x {nwave:.3g} wavenumbers"
        count = len(static["molecules"]) + len(static["cia"])
        if count:
            what += (f" with {count} table{'s' if count > 1 else ''} "
                     f"({safety.size_text(tables.block)} on its wavenumbers)")
        safety.check_memory(self.memory, what)
        self.alkali: bool = static["alkali"]
        self.static = static
        self.geometry: str = static["geometry"]
        self.pressure: Array = atm.pressure_grid(static["layers"], static["ptop"],
                                                 static["pbottom"])
        lnp = np.log(self.pressure)
        self._log_pressure = (lnp, np.diff(lnp))
        self.wn: Array = rad.wavenumber_grid(static["wn_min"], static["wn_max"],
                                             static["resolution"])
        self.wavelength: Array = 1e4 / self.wn
        self.mu, self.weights = rad.gauss_cosines(static["angles"])
        self._mu2 = 2.0 * self.mu  # seen through twice the optical depth (doubled_optical_depth)
        self.extinction = Extinction(self.wn, static["molecules"], static["cia"],
                                     static["rayleigh"], self.alkali)
        self.molecules: tuple[str, ...] = tuple(static["molecules"])
        self.profile: str = static["profile"]
        # In equilibrium the gas gives every molecule of a table, Na and K, H2 and He per layer.
        self._gas: Optional[Gas] = None
        if static["chemistry"] == "equilibrium":
            self._gas = Gas(self.molecules + tuple(sp.name for sp in ATOMS) + FILLER)
        # One limb's parameters; with two limbs each parameter has a twin per limb too.
        self._one_limb = registry.parameters_for(atoms=ATOMS if self.alkali else (),
                                                 molecules=self.molecules, profile=self.profile,
                                                 nodes=static["profile_nodes"],
                                                 chemistry=static["chemistry"])
        self.limbs: int = static["limbs"]
        self.parameter_set = (self._one_limb if self.limbs == 1
                              else registry.per_limb(self._one_limb))
        self.defaults: dict[str, Value] = self.parameter_set.defaults()
        # The defaults last checked and their checked values, replaced together (one
        # assignment): threads that share a model read either pair whole.
        self._defaults_memo: tuple[dict[str, Value], dict[str, Value]] = ({}, {})
        self.outputs: tuple[str, ...] = OUTPUTS[self.geometry]
        self.stages: tuple[str, ...] = STAGES[self.geometry]

    # ---- the wire format ---------------------------------------------------------------------

    @property
    def table_files(self) -> dict[str, Identity]:
        """The identity (size, SHA-256) of every table file the model read, by path."""
        return dict(self.extinction.tables.files)

    def describe(self) -> dict[str, Any]:
        """The model as a short JSON-able description: its static choices, its parameters'
        defaults and the identity of every table file it read (`table_files`).
        `ForwardModel.from_description` makes the same model from it."""
        static = {k: v for k, v in self.static.items() if not (k in LATER and v == LATER[k])}
        return {"static": static, "defaults": dict(self.defaults),
                "table_files": identity.describe(self.table_files)}

    @classmethod
    def from_description(cls, description: Union[str, Mapping[str, Any]]) -> "ForwardModel":
        """The model of a description (`describe()`'s, or its JSON text). Its tables must be
        the files described: a file whose contents differ from the description's record of
        it raises `exokern.opacity.identity.Changed` (a TableError), naming it; a description
        without records is not checked."""
        d = json.loads(description) if isinstance(description, str) else description
        model = cls(**d["static"])
        records = d.get("table_files") or {}
        read = model.table_files
        for path in identity.differing(records, read):
            what = identity.mismatch(path, records[path], read[path].describe())
            raise identity.Changed(f"the model was described with {what}", what)
        model.defaults.update(model.parameter_set.check(d.get("defaults", {})))
        return model

    def __reduce__(self) -> tuple[Any, ...]:
        # A pickle carries the description alone and the receiver rebuilds the arrays: the
        # message stays small, and the arrays are the receiver's own, aligned for the kernels
        # (dask and pickle protocol 5 may hand over arrays on unaligned buffers).
        return (ForwardModel.from_description, (self.describe(),))

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self.static.items() if k != "geometry")
        return f"ForwardModel({self.geometry!r}, {args})"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, ForwardModel) and self.static == other.static
                and self.table_files == other.table_files)

    def __hash__(self) -> int:
        return hash(json.dumps(self.static, sort_keys=True))

    # ---- evaluation --------------------------------------------------------------------------

    def parameters(self, **params: Union[Value, int]) -> dict[str, Value]:
        """The full parameter set: the defaults updated with `params`, each checked by the
        registry. Raises ValueError naming an unknown parameter or a bad value."""
        return self._checked(params)[0]

    def _checked(self, params: Mapping[str, Union[Value, int]]
                 ) -> tuple[dict[str, Value], Mixture]:
        """The full parameter set and the gas's mixing ratios (none yet in equilibrium, where
        they follow the temperatures). The defaults are checked once (again whenever a caller
        has changed them), the given parameters on every call."""
        seen, checked = self._defaults_memo
        if self.defaults != seen:
            seen = dict(self.defaults)
            checked = self.parameter_set.check(seen)
            self._defaults_memo = (seen, checked)
        full = dict(checked)
        full.update(self.parameter_set.check(params))
        given = registry.numbers(full)
        rplanet, rstar = given["rplanet"], given["rstar"]
        if self.geometry != "emission" and not rstar > rplanet:
            raise ValueError(f"rstar ({rstar:g} cm) must be larger than rplanet "
                             f"({rplanet:g} cm)")
        if self._gas is not None or self.limbs == 2:  # in equilibrium, or each limb's own
            return full, {}
        return full, self.mixture(full)  # mixing ratios that sum above 1 are refused here

    def mixture(self, p: Mapping[str, Value]) -> Mixture:
        """The gas's volume mixing ratios for the parameters `p`: the molecules', then H2 and
        He (`exokern.chemistry.composition`); in equilibrium those and Na and K, per layer, at
        the temperatures of `p`."""
        if self._gas is not None:  # they follow the temperatures: the evaluation's
            return self.evaluate(p).mixture
        given = registry.numbers(p)
        return dict(chemistry.composition({m: 10.0 ** given[registry.molecule_parameter(m)]
                                           for m in self.molecules}))

    def _equilibrium(self, given: Mapping[str, float], temperature: Array
                     ) -> tuple[Mixture, Array]:
        """The gas in equilibrium in every layer and its mean molecular mass."""
        assert self._gas is not None
        found, mean_mass = self._gas(temperature, self.pressure / atm.BAR,
                                     given["metallicity"], given.get("c_to_o"),
                                     given.get("log_pquench"))
        return dict(found), mean_mass

    def temperatures(self, p: Mapping[str, float]) -> Array:
        """The temperature of every layer (K) in the model's profile for the parameters `p`
        (those set): Guillot's (`isothermal` kelvin everywhere where set), the isothermal one,
        Madhusudhan & Seager's (`exokern.atmosphere.madhusudhan_seager`, which refuses
        pressures out of order) or the nodes' (`exokern.atmosphere.nodes`). ValueError for an
        isothermal profile without `isothermal`."""
        profile, isothermal = self.profile, p.get("isothermal")
        if profile == "isothermal" and isothermal is None:
            raise ValueError("the isothermal profile needs its temperature: set isothermal")
        if profile == "madhusudhan":
            t0, a1, a2, p1, p2, p3 = (p[n] for n in registry.profile_parameters(profile))
            return atm.madhusudhan_seager(self.pressure, t0, a1, a2, p1, p2, p3,
                                          self.static["ptop"])
        if profile == "nodes":
            return atm.nodes(self.pressure, [p[n] for n in registry.profile_parameters(
                profile, self.static["profile_nodes"])])
        shape = [p[n] for n in registry.PROFILE]
        return atm.temperatures(self.pressure, shape, p["gravity"], isothermal)

    def spectrum(self, **params: Union[Value, int]) -> dict[str, Array]:
        """The outputs alone (`outputs` names them), for the parameters given (the others at
        their defaults)."""
        return self(**params).outputs()

    def __call__(self, **params: Union[Value, int]) -> Result:
        """Evaluate the model for the parameters given (the others at their defaults)."""
        return self.evaluate(params)

    def evaluate(self, params: Mapping[str, Union[Value, int]],
                 stage: Optional[Callable[[str], None]] = None,
                 sources: bool = False) -> Result:
        """Evaluate the model for the parameter set `params`; `stage`, when given, is called
        with the name of each stage (see `stages`) as it completes. With `sources`, the result
        also holds every source's own extinction (`Result.sources`)."""
        p, mixture = self._checked(params)
        # Extreme parameters may overflow along the way; what matters is whether the outputs
        # come out finite, which is checked at the end.
        with np.errstate(all="ignore"):
            if self.limbs == 1:
                return self._evaluate(p, mixture, stage, sources)
            return self._two_limbs(p, stage, sources)

    def _two_limbs(self, p: dict[str, Value], stage: Optional[Callable[[str], None]],
                   by_source: bool) -> Result:
        """Each limb's atmosphere on its own, its parameters those given for it or else the
        common ones; the transit depth is the mean of the two limbs' depths (each the depth of
        a terminator all of that limb), the other outputs the morning's. `Result.limbs` holds
        each limb's own result."""
        found = {}
        for limb in registry.LIMBS:
            own = {name: p[registry.limb_parameter(name, limb)] for name in self._one_limb}
            mine = {name: value if value is not None else p[name] for name, value in own.items()}
            mixture = self.mixture(mine) if self._gas is None else {}
            found[limb] = self._evaluate(mine, mixture, stage, by_source)
        morning, evening = found["morning"], found["evening"]
        assert morning.transmission is not None and evening.transmission is not None
        depth = 0.5 * (morning.transmission.depth + evening.transmission.depth)
        mean = dataclasses.replace(morning.transmission, depth=depth, clear=None)
        result = Result(self.geometry, p, self.wn, self.wavelength, self.pressure,
                        morning.temperature, morning.mixture, morning.mean_mass, morning.kappa,
                        morning.skipped, morning._clamping, morning.sources, morning.times,
                        None, mean, self.molecules)
        result.limbs = found
        return result

    def _evaluate(self, p: dict[str, Value], mixture: Mixture,
                  stage: Optional[Callable[[str], None]], by_source: bool) -> Result:
        times: dict[str, float] = {}
        clock = time.perf_counter()

        def lap(name: str) -> None:
            nonlocal clock
            now = time.perf_counter()
            times[name] = now - clock
            clock = now
            if stage is not None:
                stage(name)

        given = registry.numbers(p)
        gravity = given["gravity"]
        pressure = self.pressure
        temperature = self.temperatures(given)
        if not np.all(np.isfinite(temperature) & (temperature > 0)):
            raise ValueError("the temperature profile is not finite and positive everywhere; "
                             "check the profile parameters")
        mean_mass: Union[float, Array, None] = None
        if self._gas is not None:
            mixture, mean_mass = self._equilibrium(given, temperature)
        lap("atmosphere")

        if "mean_mass" in given:
            mean_mass = given["mean_mass"]
        elif mean_mass is None:
            mean_mass = chemistry.mean_mass({k: float(v) for k, v in mixture.items()})
        opacity = self.extinction(pressure, temperature, given, mixture, mean_mass, by_source)
        lap("extinction")

        deck = clouds.deck(pressure, given.get("log_pcloud"))
        # Patchy clouds: the deck over a share f of the terminator (or disk), the rest clear,
        # both from the one atmosphere; f = 1 is the deck alone, f = 0 the clear atmosphere.
        share = given.get("cloud_fraction", 1.0)
        if deck is not None and share == 0.0:
            deck = None
        patchy = deck is not None and share < 1.0
        # One atmosphere for both geometries.
        r = atm.radii(pressure, temperature, gravity, given["rplanet"], given["pref"] * atm.BAR,
                      mean_mass, self._log_pressure)
        emission = transmission = None
        if self.geometry in ("emission", "both"):
            emission = self._emission(opacity, temperature, r, deck, lap)
            if patchy:
                clear = self._emission(opacity, temperature, r, None, lap)
                emission = dataclasses.replace(
                    emission, flux=share * emission.flux + (1.0 - share) * clear.flux,
                    intensity=share * emission.intensity + (1.0 - share) * clear.intensity,
                    clear=clear)
        if self.geometry in ("transmission", "both"):
            transmission = self._transmission(opacity, temperature, r, given, mean_mass, deck,
                                              lap)
            if patchy:
                seen = self._transmission(opacity, temperature, r, given, mean_mass, None,
                                          lap)
                transmission = dataclasses.replace(
                    transmission, depth=share * transmission.depth + (1.0 - share) * seen.depth,
                    clear=seen)
        result = Result(self.geometry, p, self.wn, self.wavelength, pressure, temperature,
                        mixture, mean_mass, opacity.kappa, opacity.skipped, opacity.clamping,
                        opacity.sources, times, emission, transmission, self.molecules)
        # The other outputs (tb, radius) are finite where these are.
        checked = ([("flux", emission.flux)] if emission is not None else []) + (
            [("depth", transmission.depth)] if transmission is not None else [])
        for name, values in checked:
            if not np.isfinite(values).all():
                raise ValueError(f"the {name} spectrum is not finite for these parameters")
        return result

    def _emission(self, opacity: Opacity, temperature: Array, r: Array,
                  deck: Optional[clouds.Deck], lap: Callable[[str], None]) -> Emission:
        ext, rc, pressure = opacity.ext, r, self.pressure
        if deck is not None:  # the atmosphere ends at the deck's top, which emits
            ext, rc, temperature = deck.cut(ext), deck.cut(r), deck.cut(temperature)
            pressure = deck.cut(pressure)
        tau2, ideep = rad.doubled_optical_depth(ext, atm.path_intervals(rc),
                                                self.static["taumax"])
        lap("optical depth")
        # The layers below every wavelength's bottom are never read: no emission for them.
        bb = rad.planck(self.wn, temperature[:int(ideep.max()) + 1])
        intensity = _quadra.intensity(tau2, ideep, bb, self._mu2, 0)
        flux = rad.hemisphere_flux(intensity, self.mu, self.weights)
        lap("intensity")
        return Emission(flux, intensity, self.mu, self.weights, r - r[-1], ideep, tau2, self.wn,
                        pressure)

    def _transmission(self, opacity: Opacity, temperature: Array, r: Array,
                      p: Mapping[str, float], mean_mass: Union[float, Array],
                      deck: Optional[clouds.Deck],
                      lap: Callable[[str], None]) -> Transmission:
        rstar, gravity = p["rstar"], p["gravity"]
        if not r[0] < rstar:
            raise ValueError(f"the atmosphere's top ({r[0]:g} cm) reaches beyond rstar "
                             f"({rstar:g} cm)")
        ext, rc, pressure = opacity.ext, r, self.pressure
        if deck is not None:  # the disc inside the deck's top is opaque
            ext, rc, pressure = deck.cut(ext), deck.cut(r), deck.cut(pressure)
        lap("radii")
        taumax = self.static["taumax"]
        depth, _, ideep = tr.transit(ext, rc, rstar, taumax, chords=False)
        lap("chords and transit depth")
        return Transmission(depth, r, ideep, ext, rc, pressure, temperature, gravity, mean_mass,
                            rstar, taumax)
