"""The registry: every parameter of the forward model and every setting of a run, declared once.

A *parameter* is a physical quantity a model is evaluated at, one number per evaluation: it may
be free in a retrieval or an axis of a grid. A *setting* is a static choice, fixed when a model
or a run is made: the grids of pressure and wavenumber, the geometry, the sampler's live
points. Each entry holds its name, its unit (UDUNITS spelling, "1" for a pure number, but for
dex), its default, its valid range and a one-line description; what an evaluation gives has
its names and units beside the files that hold it (`exokern.archive.QUANTITIES`). The
forward model checks its parameters and settings with the entries; the commands build their
options and help from them, the grid checks its axes and the retrieval its priors against
them, and the README's table of parameters is printed from them (`python -m exokern.params`).

One unit per parameter, everywhere: radii in cm, pressures in bar, temperatures in K,
abundances in dex relative to solar. A command that offers a convenience unit names it in the
option (`exokern-spectrum --rplanet-rjup`).

Some parameters exist only for some models: a `Family` makes one parameter per member of a
model's set of species (the Na and K abundances `na` and `k` are such a family over the alkali
atoms, the molecules' mixing ratios `log_<molecule>` another: `molecule_parameter` and
`molecule_of` are its naming rule), and `parameters_for` gives the parameters of one model.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Any, Callable, Iterator, Mapping, Optional, Sequence, Union

import numpy as np

from exokern import atmosphere as atm
from exokern import radiation as rad
from exokern import thermo
from exokern.errors import suggestion
from exokern.opacity import alkali

Value = Optional[float]


def numbers(params: Mapping[str, Value]) -> dict[str, float]:
    """The parameters of `params` that are set, as numbers: a parameter that is never unset
    reads as a float, one that may be unset through `.get` (None where it is)."""
    return {name: value for name, value in params.items() if value is not None}


def _real(name: str, value: object) -> float:
    """`value` as a finite float, or a ValueError naming `name`."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number:g}")
    return number


@dataclass(frozen=True)
class Bounds:
    """A valid range: `minimum` (itself excluded when `exclusive`, as for a positive quantity)
    and `maximum`, either of them absent. `too_large` phrases a value above the maximum, with
    the fields {name}, {value} and {limit}."""

    minimum: Optional[float] = None
    exclusive: bool = False
    maximum: Optional[float] = None
    too_large: str = "{name} must be at most {limit:g}, got {value:g}"

    def check(self, name: str, number: float) -> None:
        low = self.minimum
        if low is not None and (number <= low if self.exclusive else number < low):
            if low == 0.0:
                raise ValueError(f"{name} must be positive, got {number:g}" if self.exclusive
                                 else f"{name} must not be negative, got {number:g}")
            raise ValueError(f"{name} must be {'above' if self.exclusive else 'at least'} "
                             f"{low:g}, got {number:g}")
        if self.maximum is not None and number > self.maximum:
            raise ValueError(self.too_large.format(name=name, value=number, limit=self.maximum))

    def text(self) -> str:
        """The range for a table: "> 0", ">= 2", "<= 5.527", "any"."""
        parts = []
        if self.minimum is not None:
            parts.append(f"{'>' if self.exclusive else '>='} {self.minimum:g}")
        if self.maximum is not None:
            parts.append(f"<= {self.maximum:.4g}")
        return ", ".join(parts) or "any"


POSITIVE = Bounds(0.0, exclusive=True)
NONNEGATIVE = Bounds(0.0)
FRACTION = Bounds(0.0, maximum=1.0)
ANY = Bounds()


@dataclass(frozen=True)
class Parameter:
    """A physical parameter of an evaluation. `default` None means unset (its `unset` says what
    is used then); `free` and `axis` say whether it may be free in a retrieval and an axis of a
    grid."""

    name: str
    unit: str
    default: Value
    description: str
    bounds: Bounds = ANY
    unset: str = ""
    free: bool = True
    axis: bool = True

    def check(self, value: object) -> Value:
        """The value as a float, or None where the parameter may be unset; ValueError naming
        the parameter otherwise."""
        if value is None and self.unset:
            return None
        number = _real(self.name, value)
        self.bounds.check(self.name, number)
        return number


@dataclass(frozen=True)
class Setting:
    """A static choice: an integer, a number, one of `choices`, a flag (bool), a list of paths
    (list) or a mapping of names to paths (dict), with a default (None: unset, where
    `optional`). `flag` is the singular of the option that gives a list or mapping one entry
    at a time (--molecule NAME=FILE)."""

    name: str
    kind: type
    default: Any
    description: str
    unit: str = ""
    bounds: Bounds = ANY
    choices: tuple[str, ...] = ()
    optional: bool = False
    flag: str = ""

    def check(self, value: object) -> Any:
        """The value in its kind, or ValueError naming the setting."""
        if value is None and self.optional:
            return None
        if self.kind is bool:
            if not isinstance(value, (bool, np.bool_)):
                raise ValueError(f"{self.name} must be true or false, got {value!r}")
            return bool(value)
        if self.kind is dict:
            if value is None:
                return {}
            if not isinstance(value, Mapping) or not all(
                    isinstance(k, str) and isinstance(v, str) for k, v in value.items()):
                raise ValueError(f"{self.name} must map names to file paths, got {value!r}")
            return dict(value)
        if self.kind is list:
            if isinstance(value, str) or not isinstance(value, Sequence) or not all(
                    isinstance(v, str) for v in value):
                raise ValueError(f"{self.name} must be a list of file paths, got {value!r}")
            return list(value)
        if self.kind is str and not self.choices:  # a path
            if not isinstance(value, str) or not value:
                raise ValueError(f"{self.name} must be a file path, got {value!r}")
            return value
        if self.choices:
            if value not in self.choices:
                raise ValueError(f"{self.name} must be one of {', '.join(self.choices)}, got "
                                 f"{value!r}")
            return value
        if self.kind is int:
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                raise ValueError(f"{self.name} must be an integer, got {type(value).__name__}")
            number = int(value)
            self.bounds.check(self.name, number)
            return number
        number_f = _real(self.name, value)
        self.bounds.check(self.name, number_f)
        return number_f


@dataclass(frozen=True)
class Family:
    """Parameters made one per member of a model's set: `make(member)` gives the member's."""

    label: str
    make: Callable[[Any], Parameter]

    def members(self, members: Sequence[Any]) -> list[Parameter]:
        return [self.make(m) for m in members]


# ---- the forward model's parameters --------------------------------------------------------

PROFILE = ("logkappa", "logg1", "logg2", "alpha", "tirr", "tint")
_G = atm.GUILLOT_PARAMS

# The temperature profile and the gas.
ATMOSPHERE: tuple[Parameter, ...] = (
    Parameter("logkappa", "1", _G[0], "log10 of the profile's thermal opacity in cm2 g-1"),
    Parameter("logg1", "1", _G[1], "log10 of the visible-to-thermal opacity ratio, channel 1"),
    Parameter("logg2", "1", _G[2], "log10 of the visible-to-thermal opacity ratio, channel 2"),
    Parameter("alpha", "1", _G[3], "share of the irradiation in channel 1"),
    Parameter("tirr", "K", _G[4], "irradiation temperature", NONNEGATIVE),
    Parameter("tint", "K", _G[5], "internal temperature", NONNEGATIVE),
    Parameter("isothermal", "K", None, "temperature of an isothermal atmosphere", POSITIVE,
              unset="the profile"),
    Parameter("gravity", "cm s-2", atm.GRAVITY, "gravity at the reference radius", POSITIVE),
    Parameter("mean_mass", "amu", None, "mean molecular mass of the gas", POSITIVE,
              unset="from the composition"),
)


# The temperature profiles, each in one sentence (`profile_parameters` names their parameters).
# Guillot's parameters are always the model's (logkappa also sets the grey continuum without
# tables), and with that profile `isothermal`, when set, makes the atmosphere isothermal.
PROFILES: dict[str, str] = {
    "guillot": "Guillot (2010)'s irradiated Eddington profile with two visible channels and a "
               "thermal one, at the reference gravity; `isothermal`, when set, replaces it",
    "isothermal": "one temperature, `isothermal`, in every layer",
    "madhusudhan": "Madhusudhan & Seager (2009)'s three layers, exponential in the square root "
                   "of the temperature above P1 and between P1 and P3, isothermal below P3, "
                   "continuous at both, P0 the top of the model",
    "nodes": "a free profile through `profile_nodes` temperatures evenly spaced in log pressure "
             "from the top of the model to its bottom, a monotone cubic (PCHIP) in ln P between "
             "them: smooth, and never beyond its two nodes' temperatures between them",
}

# Madhusudhan & Seager (2009)'s parameters (the pressures in log10 bar, as commonly fitted).
MADHUSUDHAN: tuple[Parameter, ...] = (
    Parameter("t0", "K", 800.0, "temperature at the top of the model (madhusudhan profile)",
              POSITIVE),
    Parameter("alpha1", "K-1/2", 0.6, "ln P per square root of kelvin above P1 (madhusudhan "
              "profile)", POSITIVE),
    Parameter("alpha2", "K-1/2", 0.5, "ln P per square root of kelvin from P1 to P3 "
              "(madhusudhan profile)", POSITIVE),
    Parameter("log_p1", "1", -2.0, "log10 pressure (bar) of the top of layer 2 (madhusudhan "
              "profile)"),
    Parameter("log_p2", "1", -3.0, "log10 pressure (bar) of layer 2's coolest point, a "
              "thermal inversion where deeper than P1 (madhusudhan profile)"),
    Parameter("log_p3", "1", 0.5, "log10 pressure (bar) of the top of the isothermal layer 3 "
              "(madhusudhan profile)"),
)

# The default temperature of a node of the free profile.
DEFAULT_NODE_TEMPERATURE = 1200.0
_NODE = "t_node"


def node_parameter(k: Union[int, str]) -> str:
    """The name of the temperature of the free profile's node k (0 at the top): t_node0."""
    return f"{_NODE}{k}"


def node_of(name: str) -> Optional[int]:
    """The node whose temperature the parameter `name` is (2 for t_node2), or None."""
    digits = name[len(_NODE):]
    if not name.startswith(_NODE) or not digits.isdigit() or digits != str(int(digits)):
        return None
    return int(digits)


def _node_temperature(k: Union[int, str]) -> Parameter:
    return Parameter(node_parameter(k), "K", DEFAULT_NODE_TEMPERATURE,
                     f"temperature at node {k} of the nodes profile, counted from the top",
                     POSITIVE)


NODES = Family("the nodes of the free profile", _node_temperature)


def profile_parameters(profile: str, nodes: int = 0) -> tuple[str, ...]:
    """The names of the parameters of the temperature profile `profile` (one of PROFILES),
    `nodes` the free profile's node count."""
    if profile == "guillot":
        return PROFILE
    if profile == "isothermal":
        return ("isothermal",)
    if profile == "madhusudhan":
        return tuple(p.name for p in MADHUSUDHAN)
    return tuple(node_parameter(k) for k in range(nodes))


def _abundance(species: alkali.Species) -> Parameter:
    return Parameter(
        species.name.lower(), "dex", 0.0, f"{species.name} abundance relative to solar",
        Bounds(maximum=alkali.max_dex(species),
               too_large=f"{{name}} = {{value:g}} dex puts more {species.name} atoms than gas "
                         "particles (at most {limit:+.2f})"))


ALKALI = Family("the alkali atoms", _abundance)

# The default mixing ratio of a molecule whose table a model holds.
DEFAULT_LOG_VMR = -4.0
_LOG = "log_"


def molecule_parameter(molecule: str) -> str:
    """The name of a molecule's parameter, the log10 of its mixing ratio: log_H2O for H2O."""
    return _LOG + molecule


def molecule_of(name: str) -> Optional[str]:
    """The molecule whose mixing ratio the parameter `name` is (H2O for log_H2O), or None for a
    parameter of no molecule (log_pcloud, log_p1 and every other one the registry names)."""
    if (not name.startswith(_LOG) or len(name) == len(_LOG) or name in MODEL_PARAMETERS
            or any(p.name == name for p in MADHUSUDHAN)):
        return None
    return name[len(_LOG):]


def _mixing_ratio(molecule: str) -> Parameter:
    return Parameter(
        molecule_parameter(molecule), "1", DEFAULT_LOG_VMR,
        f"log10 volume mixing ratio of {molecule}",
        Bounds(maximum=0.0, too_large="{name} = {value:g} is a mixing ratio above 1"))


MOLECULES = Family("the molecules of the tables", _mixing_ratio)

CONTINUUM = (Parameter("kappa", "cm2 g-1", None, "grey continuum opacity", NONNEGATIVE,
                       unset="10^logkappa without tables, 0 with"),)

CLOUDS: tuple[Parameter, ...] = (
    Parameter("log_pcloud", "1", None, "log10 pressure (bar) of an opaque grey deck's top",
              unset="no deck"),
    Parameter("cloud_fraction", "1", 1.0, "share of the terminator (transmission) or of the "
              "disk (emission) the deck covers, the rest clear (patchy clouds)", FRACTION),
    Parameter("log_haze", "1", None, "log10 of the haze's enhancement over H2 Rayleigh",
              unset="no haze"),
    Parameter("haze_slope", "1", -4.0, "power of the wavelength in the haze's extinction"),
)

# The gas in chemical equilibrium (`exokern.chemistry`), for a model made with
# chemistry="equilibrium" in place of the molecules' and the alkali atoms' own abundances. The
# ranges are those the equilibrium was checked over (the README's sweep).
METALLICITY = Parameter(
    "metallicity", "dex", 0.0, "[M/H]: every element heavier than He scaled from solar",
    Bounds(-4.0, maximum=4.0, too_large="{name} = {value:g} lies beyond the range the "
           "equilibrium is checked over (at most {limit:g})"))
C_TO_O = Parameter(
    "c_to_o", "1", None, "carbon-to-oxygen ratio by number", Bounds(0.01, maximum=10.0,
    too_large="{name} = {value:g} lies beyond the range the equilibrium is checked over "
    "(at most {limit:g})"), unset=f"solar, {thermo.SOLAR_C_TO_O:.2f}")
CHEMISTRY: tuple[Parameter, ...] = (
    METALLICITY, C_TO_O,
    Parameter("log_pquench", "1", None, "log10 pressure (bar) above which CH4, CO, CO2, H2O, "
              "NH3 and N2 keep their abundances there", unset="no quench"),
)

# The planet and the star, for the transmission.
GEOMETRY: tuple[Parameter, ...] = (
    Parameter("rplanet", "cm", atm.R_JUPITER, "planet radius at the reference pressure",
              POSITIVE),
    Parameter("rstar", "cm", atm.R_SUN, "stellar radius", POSITIVE),
    Parameter("pref", "bar", 0.1, "pressure at the planet radius", POSITIVE),
)

# The star's photosphere: its temperature (or, for its spectrum, a file: the retrieval's
# `star_spectrum`), a parameter of the retrieval's observable like the spots' and faculae's.
TSTAR = Parameter("tstar", "K", 5772.0, "temperature of the photosphere: the star of the "
                  "emission observable and the contrast of spots and faculae", POSITIVE,
                  axis=False)

# The star's spots and faculae outside the transit chord, which scale the transit depth by the
# light source effect (`exokern.star.contamination`); their fractions together at most 1.
# Parameters of the retrieval's observable, not of the planet's model: never an axis.
STAR: tuple[Parameter, ...] = (
    Parameter("spot_fraction", "1", 0.0, "fraction of the stellar disk outside the transit "
              "chord covered by spots", FRACTION, axis=False),
    Parameter("spot_temperature", "K", None, "temperature of the spots", POSITIVE,
              unset="no spots", axis=False),
    Parameter("facula_fraction", "1", 0.0, "fraction of the stellar disk outside the transit "
              "chord covered by faculae", FRACTION, axis=False),
    Parameter("facula_temperature", "K", None, "temperature of the faculae", POSITIVE,
              unset="no faculae", axis=False),
)


class ParameterSet(Mapping[str, Parameter]):
    """The parameters of one model, by name, in their declared order."""

    def __init__(self, parameters: Sequence[Parameter]) -> None:
        self._by_name = {p.name: p for p in parameters}
        if len(self._by_name) != len(parameters):
            raise ValueError("a parameter is declared twice")

    def __getitem__(self, name: str) -> Parameter:
        return self._by_name[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._by_name)

    def __len__(self) -> int:
        return len(self._by_name)

    def lookup(self, name: str) -> Parameter:
        """The parameter called `name`; otherwise a ValueError with the closest names, or the
        molecule whose table the model lacks, or all of them."""
        found = self._by_name.get(name)
        if found is None:
            molecule = molecule_of(name)
            hint = suggestion(name, list(self)) or (
                f" (the model holds no table of {molecule})" if molecule
                else f" (known: {', '.join(self)})")
            raise ValueError(f"unknown parameter {name!r}{hint}")
        return found

    def defaults(self) -> dict[str, Value]:
        return {name: p.default for name, p in self._by_name.items()}

    def check(self, values: Mapping[str, object]) -> dict[str, Value]:
        """Every value checked by its parameter (unknown names refused), in the given order."""
        return {name: self.lookup(name).check(value) for name, value in values.items()}

    def check_axes(self, names: Sequence[str]) -> None:
        """Refuse names that are not parameters, or not parameters a grid may vary."""
        for name in names:
            if not self.lookup(name).axis:
                raise ValueError(f"{name} cannot be an axis of a grid")


# A factor on every uncertainty of the data, fitted with the model's parameters; not a
# parameter of the model, so neither fixed nor an axis.
ERROR_SCALE = Parameter("error_scale", "1", None, "factor on every uncertainty of the data",
                        POSITIVE, unset="1", axis=False)

# Below this resolving power an instrument's line-spread function would reach across a good
# part of any model grid (and its weights hold grid size x width numbers).
MIN_RESOLVING_POWER = 10.0

# Each dataset of a retrieval (1, 2, ... in the order given): an offset added to its model, a
# factor on its uncertainties, and its instrument's resolving power. Parameters of the
# retrieval, not of the model: fixed or free, never an axis of a grid.
OFFSETS = Family("the datasets' offsets", lambda i: Parameter(
    f"offset_{i}", "ppm", 0.0, f"offset added to the model of dataset {i}", axis=False))
ERROR_SCALES = Family("the datasets' error scales", lambda i: Parameter(
    f"error_scale_{i}", "1", None, f"factor on the uncertainties of dataset {i}", POSITIVE,
    unset="1", axis=False))
RESOLVING_POWERS = Family("the datasets' instruments", lambda i: Parameter(
    f"resolving_power_{i}", "1", None, f"resolving power of dataset {i}'s instrument: a "
    "Gaussian line-spread function of full width wavelength / R before binning",
    Bounds(MIN_RESOLVING_POWER), unset="none", axis=False))
DATASET_FAMILIES = (OFFSETS, ERROR_SCALES, RESOLVING_POWERS)


def retrieval_parameters(count: int) -> ParameterSet:
    """The parameters of a retrieval beside its model's: `error_scale`, those of its `count`
    datasets, and the star's."""
    members = range(1, count + 1)
    return ParameterSet([ERROR_SCALE] + [p for family in DATASET_FAMILIES
                                         for p in family.members(members)] + [TSTAR, *STAR])


def parameters_for(atoms: Sequence[alkali.Species] = alkali.SPECIES,
                   molecules: Sequence[str] = (), profile: str = "guillot",
                   nodes: int = 0, chemistry: str = "free") -> ParameterSet:
    """The parameters of a model whose extinction holds the alkali `atoms` and the tables of
    the `molecules`, of temperature profile `profile` (the free one with `nodes` nodes):
    `isothermal` only with the guillot and isothermal profiles; the abundances free, or with
    `chemistry` "equilibrium" those of the gas in equilibrium (`CHEMISTRY`)."""
    shape = (MADHUSUDHAN if profile == "madhusudhan" else
             tuple(NODES.members(range(nodes))) if profile == "nodes" else ())
    temperature = tuple(p for p in ATMOSPHERE if not (shape and p.name == "isothermal"))
    gas = (tuple(ALKALI.members(atoms)) + tuple(MOLECULES.members(molecules))
           if chemistry == "free" else CHEMISTRY)
    return ParameterSet(temperature + shape + gas + CONTINUUM + CLOUDS + GEOMETRY)


# The halves of the terminator a model of two limbs gives each its own atmosphere: any
# parameter may be given for one of them by its name and the limb's, `isothermal_evening`;
# the name alone holds for both.
LIMBS = ("morning", "evening")


def limb_parameter(name: str, limb: str) -> str:
    """The name of the parameter `name` for the limb `limb` (`LIMBS`)."""
    return f"{name}_{limb}"


def per_limb(parameters: ParameterSet) -> ParameterSet:
    """The parameters of a model of two limbs: each of `parameters`, and its own for each limb
    (unset: the parameter's value)."""
    twins = [replace(p, name=limb_parameter(p.name, limb), default=None,
                     description=f"{p.description}, on the {limb} limb",
                     unset=f"{p.name}'s value")
             for limb in LIMBS for p in parameters.values()]
    return ParameterSet(list(parameters.values()) + twins)


MODEL_PARAMETERS = parameters_for()


# ---- settings ------------------------------------------------------------------------------

GEOMETRIES = ("emission", "transmission", "both")
CHEMISTRIES = ("free", "equilibrium")
UNITS = {"fraction": 1.0, "percent": 1e-2, "ppm": 1e-6}

# The forward model's static choices, in the order of its signature.
MODEL_SETTINGS: tuple[Setting, ...] = (
    Setting("geometry", str, "emission", "which spectra the model computes",
            choices=GEOMETRIES),
    Setting("layers", int, 100, "number of layers, log-spaced in pressure", bounds=Bounds(2.0)),
    Setting("ptop", float, 1e-8, "pressure at the top of the model", "bar", POSITIVE),
    Setting("pbottom", float, 1e2, "pressure at the bottom of the model", "bar", POSITIVE),
    Setting("wn_min", float, 10000.0, "lowest wavenumber (1 micron)", "cm-1", POSITIVE),
    Setting("wn_max", float, 20000.0, "highest wavenumber (0.5 micron)", "cm-1", POSITIVE),
    Setting("resolution", float, 20000.0, "resolving power wn/dwn of the wavenumber grid",
            "1", POSITIVE),
    Setting("angles", int, 8, "number of Gauss-Legendre cosines of the emergent intensity",
            bounds=Bounds(1.0, maximum=200.0)),
    Setting("taumax", float, rad.TAUMAX, "optical depth at which a wavelength's integration "
            "stops", "1", POSITIVE),
    Setting("molecules", dict, None, "cross-section tables, a molecule's name to its file "
            "(or a folder of them)", flag="molecule"),
    Setting("cia", list, (), "collision-induced absorption files, one per pair", flag="cia"),
    Setting("rayleigh", bool, True, "Rayleigh scattering by H2 and He"),
    Setting("alkali", bool, True, "the Na and K resonance lines (their abundances na and k "
            "parameters)"),
    Setting("profile", str, "guillot", "family of the temperature profile",
            choices=tuple(PROFILES)),
    Setting("profile_nodes", int, 5, "number of nodes of the nodes profile",
            bounds=Bounds(2.0, maximum=100.0)),
    Setting("chemistry", str, "free", "the gas: each molecule's and alkali's abundance a "
            "parameter (free), or chemical equilibrium at metallicity and c_to_o",
            choices=CHEMISTRIES),
    Setting("limbs", int, 1, "halves of the terminator with an atmosphere each (2: morning "
            "and evening, parameters by limb as isothermal_evening; transmission)",
            bounds=Bounds(1.0, maximum=2.0)),
)

# A retrieval's settings besides the model's and its sampler's (`exokern.retrieval.samplers`):
# the data, the star, the random seed, the injection.
RETRIEVAL_SETTINGS: tuple[Setting, ...] = (
    Setting("units", str, "fraction", "units of the data's values and errors",
            choices=tuple(UNITS)),
    Setting("star_spectrum", str, None, "the photosphere's spectrum in place of a blackbody "
            "at tstar (the parameter): a file of wavelength and flux columns, as model grids (PHOENIX) are "
            "exported", optional=True),
    Setting("seed", int, 1, "random seed", bounds=Bounds(0.0)),
    Setting("noise", float, 40.0, "noise of the injected data", "ppm", POSITIVE),
)

SETTINGS: dict[str, Setting] = {s.name: s for s in MODEL_SETTINGS + RETRIEVAL_SETTINGS}


def setting(name: str) -> Setting:
    return SETTINGS[name]


def model_defaults() -> dict[str, Any]:
    """The forward model's static choices at their defaults."""
    return {s.name: s.check(s.default) for s in MODEL_SETTINGS}


# ---- the README's table --------------------------------------------------------------------

def table() -> str:
    """The parameters, then the forward model's static choices, as the README's Markdown
    tables."""
    rows = ["| parameter | unit | default | range | description |",
            "|---|---|---|---|---|"]
    listed = list(MODEL_PARAMETERS.values())
    listed.insert(listed.index(MODEL_PARAMETERS["kappa"]), _mixing_ratio("<molecule>"))
    at = listed.index(MODEL_PARAMETERS["gravity"])
    listed[at:at] = list(MADHUSUDHAN) + [_node_temperature("<k>")]
    at = listed.index(MODEL_PARAMETERS["kappa"])
    listed[at:at] = [replace(p, description=f"{p.description} (chemistry equilibrium)")
                     for p in CHEMISTRY]
    retrieval = [ERROR_SCALE] + [family.make("<N>") for family in DATASET_FAMILIES] + [TSTAR,
                                                                                      *STAR]
    for p in listed + retrieval:
        default = f"{p.default:g}" if p.default is not None else f"unset: {p.unset}"
        where = "" if p.axis else " (retrieval only)"
        rows.append(f"| `{p.name}` | {p.unit} | {default} | {p.bounds.text()} | "
                    f"{p.description}{where} |")
    rows += ["", "| static choice | unit | default | range | description |",
             "|---|---|---|---|---|"]
    for s in MODEL_SETTINGS:
        valid = (", ".join(s.choices) if s.choices else s.bounds.text()
                 if s.kind in (int, float) else "")
        default = (f"{s.default:g}" if isinstance(s.default, float) else
                   "none" if s.default in (None, ()) else str(s.default).lower())
        rows.append(f"| `{s.name}` | {s.unit} | {default} | {valid} | "
                    f"{s.description} |")
    rows += ["", "| profile | parameters | description |", "|---|---|---|"]
    for name, text in PROFILES.items():
        names = (profile_parameters(name) if name != "nodes" else
                 (node_parameter(0), "...", node_parameter("<N-1>")))
        rows.append(f"| `{name}` | {', '.join(f'`{n}`' if n != '...' else n for n in names)} "
                    f"| {text} |")
    return "\n".join(rows)


if __name__ == "__main__":
    print(table())
