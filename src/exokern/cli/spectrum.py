"""Emission and transmission spectra of a hot Jupiter, computed with the exokern kernels.

    exokern-spectrum [options]        (or python -m exokern.spectrum)

The command is a thin layer over `exokern.model.ForwardModel`: its options are the model's
static choices and parameters (from the registry, `exokern.params`: `--set NAME=VALUE`, as on
every command, and exokern 0.1.0's options of their own for some), it evaluates the model once
and writes what the library makes of the result. `--geometry` chooses the spectrum: the
emission spectrum of the dayside (the default), the transmission spectrum seen during a
transit, or both from one evaluation.

The emission run writes spectrum.npz (the numbers), spectrum.nc (the same in netCDF 4, with
their units and descriptions, when xarray and h5netcdf are there: `exokern.archive`) and
spectrum.png (the figure, when matplotlib is there); the transmission run transmission.npz,
transmission.nc and transmission.png. Each file is written whole or not at all. A one-screen
summary of the result and its diagnostics (`exokern.result.Result`) goes to standard output.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import shlex
import sys
import time
from typing import IO, Any, Callable, Optional, Sequence

import numpy as np

from exokern import __version__, archive, safety
from exokern import params as registry
from exokern.atmosphere import R_JUPITER, R_SUN
from exokern.cli import common, options, plots
from exokern.errors import MissingDependency
from exokern.model import ForwardModel, cost, grid_size
from exokern.result import Result

Writers = list[tuple[str, Callable[[IO[bytes]], None]]]

# What a run may cost before it is refused: the memory its arrays take, and the time its kernels
# need (`exokern.model.cost`).
MAX_BYTES = 4 * 2**30
MAX_SECONDS = 3600.0

STATIC = ("layers", "ptop", "pbottom", "profile", "profile_nodes", "chemistry", "limbs",
          "wn_min", "wn_max", "resolution", "angles")
# The parameters with options of their own besides --set NAME=VALUE, as exokern 0.1.0 had them:
# the profile's irradiation and internal temperatures, an isothermal atmosphere, the gravity,
# the alkali abundances, the grey opacity, the reference pressure, and the radii in the units
# of the field (an option of its own a convenience unit).
ALIASES = ("tirr", "tint", "isothermal", "gravity", "na", "k", "kappa", "rplanet", "rstar",
           "pref")
CONVENIENCE = {"rplanet": ("rjup", "R_Jup", R_JUPITER), "rstar": ("rsun", "R_Sun", R_SUN)}


def build_parser(prog: Optional[str] = None) -> common.Parser:
    """The command's options: the model's static choices and its parameters (--set, and the
    options of `ALIASES`)."""
    p = common.Parser(
        prog=prog,
        description="Emission and transmission spectra of a hot Jupiter through the exokern "
                    "kernels: the Na and K resonance lines, molecules from cross-section "
                    "tables, collision-induced absorption, Rayleigh scattering, a grey "
                    "continuum, a cloud deck and a haze. Writes spectrum.npz/.nc/.png "
                    "(emission) and transmission.npz/.nc/.png into --output.")
    options.add_settings(p, ["geometry"])
    g = p.add_argument_group(
        "parameters", "any parameter of the model by --set NAME=VALUE, in the units of the "
        "table of parameters (python -m exokern.params); a few also by options of their own")
    options.set_option(g, "a parameter of the model, e.g. --set log_H2O=-3 --set "
                          "log_pcloud=-2; repeat for more (default: the model's defaults)")
    profile = " ".join(options.shown(registry.MODEL_PARAMETERS[n].default)
                       for n in registry.PROFILE)
    g.add_argument("--params", type=float, nargs=6,
                   metavar=tuple(n.upper() for n in registry.PROFILE),
                   help="the six parameters of the three-channel Eddington profile at once "
                        f"(default: {profile}); --set or the option of one replaces its value")
    options.add_aliases(g, [registry.MODEL_PARAMETERS[n] for n in ALIASES], CONVENIENCE)
    a = p.add_argument_group("atmosphere")
    options.add_settings(a, STATIC[:7])
    s = p.add_argument_group("spectrum")
    options.add_settings(s, STATIC[7:])
    options.table_options(p.add_argument_group("opacity tables"))
    o = p.add_argument_group("output")
    o.add_argument("--output", default=".", metavar="DIR",
                   help="folder for the files (default: current folder)")
    o.add_argument("--no-plot", action="store_true", help="write the numbers only")
    options.memory_option(o)
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return p


def _check_size(parser: common.Parser, args: argparse.Namespace) -> None:
    """Refuse a run too large for this machine before anything is allocated."""
    nwave = grid_size(args.wn_min, args.wn_max, args.resolution)
    if not 3 <= nwave:  # the model says why
        return
    memory, seconds = cost(args.geometry, args.layers, nwave, args.angles)
    size = f"{args.layers} layers x {nwave:.3g} wavenumbers x {args.angles} angles"
    if memory > MAX_BYTES:
        parser.error(f"{size} is too large: it needs about {memory / 2**30:.3g} GiB (limit "
                     f"{MAX_BYTES / 2**30:.0f} GiB); reduce --layers, --resolution or the "
                     "wavenumber range")
    if seconds > MAX_SECONDS:
        what = ("--layers (the chords cost layers^2)" if args.geometry != "emission"
                else "--layers, --angles")
        parser.error(f"{size} is too large: it would take about {seconds / 3600:.3g} hours "
                     f"(limit {MAX_SECONDS / 3600:.0f}); reduce {what}, --resolution or the "
                     "wavenumber range")


def _span(value: Any, form: str = ".3g") -> str:
    """A number, or the range of a quantity that varies over the layers."""
    values = np.asarray(value)
    if values.ndim == 0 or values.min() == values.max():
        return format(float(values.flat[0]), form)
    return f"{format(float(values.min()), form)}..{format(float(values.max()), form)}"


def _params(args: argparse.Namespace) -> dict[str, Optional[float]]:
    """The parameters the options give: --params, then --set and the parameters' own options,
    each of which replaces its value."""
    params: dict[str, Optional[float]] = {}
    if args.params is not None:
        params.update(zip(registry.PROFILE, args.params))
    params.update(args.set)
    return params


def _summary(model: ForwardModel, res: Result, files: Sequence[str], total: float,
             note: str) -> str:
    t, p, static = res.temperature, registry.numbers(res.params), model.static
    profile = (f"isothermal {p['isothermal']:g} K" if "isothermal" in p
               else f"{model.profile} {t.min():.0f}..{t.max():.0f} K")
    wl = res.wavelength
    kind = {"emission": "emission spectrum", "transmission": "transmission spectrum",
            "both": "emission and transmission spectra"}[res.geometry]
    sources = ((["Na, K resonance lines"] if model.alkali else [])
               + (["grey continuum"] if res.kappa > 0 else [])
               + list(model.molecules)
               + [s.name for s in model.extinction.tables.sources if s.kind == "cia"]
               + (["Rayleigh"] if model.static["rayleigh"] else []))
    angles = f"; {static['angles']} angles" if res.geometry != "transmission" else ""
    alkalis = ("" if "na" not in p and "metallicity" not in p else
               f"[Na/H] = {p['na']:+.2f}, [K/H] = {p['k']:+.2f} dex; " if "na" in p else
               f"equilibrium at [M/H] = {p['metallicity']:+.2f}, C/O "
               + ("solar" if p.get("c_to_o") is None else f"{p['c_to_o']:.3g}")
               + ("" if p.get("log_pquench") is None
                  else f", quenched above 10^{p['log_pquench']:g} bar") + "; ")
    out = [
        f"exokern {__version__}: {kind} ({', '.join(sources)})",
        f"  atmosphere  {len(t)} layers, {static['ptop']:g} .. {static['pbottom']:g} bar, "
        f"{profile}, g = {p['gravity']:g} cm s^-2",
        f"  spectrum    {len(wl)} wavenumbers, {res.wn[0]:.0f} .. {res.wn[-1]:.0f} cm^-1 "
        f"({wl.min():.3f} .. {wl.max():.3f} um), R = {static['resolution']:g}{angles}",
        f"  opacity     {alkalis}grey "
        f"{res.kappa:.3g} cm^2 g^-1" + (f"; left out: {', '.join(res.skipped)}"
                                         if res.skipped else ""),
        "  gas         " + ", ".join(f"{k} {_span(v)}" for k, v in res.mixture.items())
        + f"; mean mass {_span(res.mean_mass, '.4g')} u",
    ]
    for geometry, part in res.shares().items():
        out.append(f"  sources     {geometry}, where it forms: "
                   + ", ".join(f"{k} {100 * v:.0f} %" for k, v in part if v >= 0.005))
    for name, clamped in res.clamped.items():
        out.append(f"  clamped     {name}: {clamped.text()} (taken at the table's edge)")
    if res.geometry != "transmission":
        e = res.emission
        out.append(f"  emission    Tb {e.tb.min():.0f} .. {e.tb.max():.0f} K (continuum "
                   f"median {res.continuum(e.tb):.0f} K); band flux {e.band_flux:.4g} "
                   "erg s^-1 cm^-2")
    if res.geometry != "emission":
        tr = res.transmission
        out.append(f"  transit     depth {1e6 * tr.depth.min():.0f} .. "
                   f"{1e6 * tr.depth.max():.0f} ppm; lines rise up to {res.rise():.1f} H "
                   f"above the continuum (H = {tr.scale_height / 1e5:.0f} km, R_p "
                   f"{p['rplanet'] / R_JUPITER:g} R_Jup at {p['pref']:g} bar, R_s "
                   f"{p['rstar'] / R_SUN:g} R_Sun)")
    out.append("  time        " + ", ".join(f"{k} {v:.2f} s" for k, v in res.times.items())
               + f"; total {total:.2f} s")
    out += [f"  wrote       {f}" for f in files]
    if note:
        out.append(f"  note        {note}")
    return "\n".join(out)


def _files(model: ForwardModel, res: Result, folder: str,
           command: Optional[str] = None) -> tuple[Writers, Writers]:
    """The archives and the figures of a result, as (path, writer) pairs; the archives in
    netCDF too when a `command` line is given for their history."""
    static, p = model.static, registry.numbers(res.params)
    features = res.features()
    files: Writers = []
    figures: Writers = []
    head = f"{len(res.temperature)} layers, R = {static['resolution']:g}, "
    for geometry in archive.geometries(res):
        name = os.path.join(folder, archive.NAMES[geometry])
        arrays = archive.arrays(res, geometry)
        files.append((f"{name}.npz", common.npz(arrays)))
        if command is not None:
            files.append((f"{name}.nc", _netcdf(model, res, geometry, command)))
        if geometry == "emission":
            title = head + (f"isothermal {p['isothermal']:g} K" if "isothermal" in p else
                            f"T$_{{irr}}$ = {p['tirr']:g} K, T$_{{int}}$ = {p['tint']:g} K"
                            if model.profile == "guillot" else f"{model.profile} profile")
            figure = _emission_figure(title, arrays, features[geometry])
        else:
            title = (head + f"R$_p$ = {p['rplanet'] / R_JUPITER:g} R$_J$ at {p['pref']:g} "
                     f"bar, R$_s$ = {p['rstar'] / R_SUN:g} R$_\\odot$")
            figure = _transmission_figure(title, arrays, features[geometry])
        figures.append((f"{name}.png", figure))
    return files, figures


def _netcdf(model: ForwardModel, res: Result, geometry: str,
            command: str) -> Callable[[IO[bytes]], None]:
    def write(stream: IO[bytes]) -> None:
        stream.write(archive.netcdf(model, res, geometry, command))
    return write


def _emission_figure(title: str, a: dict[str, Any],
                     features: Sequence[tuple[str, float]]) -> Callable[[IO[bytes]], None]:
    return lambda stream: plots.emission(stream, title, a["wn"], a["flux"], a["tb"],
                                         a["p_photosphere"], a["pressure"], a["temperature"],
                                         features)


def _transmission_figure(title: str, a: dict[str, Any],
                         features: Sequence[tuple[str, float]]) -> Callable[[IO[bytes]], None]:
    return lambda stream: plots.transmission(stream, title, a["wn"], a["depth"], a["radius"],
                                             a["p_probed"], a["pressure"], a["scale_height"],
                                             a["rstar"], features)


def _run(parser: common.Parser, args: argparse.Namespace) -> int:
    start = time.perf_counter()
    safety.set_memory_limit(args.memory_limit)
    try:
        model = ForwardModel(args.geometry, **{name: getattr(args, name) for name in STATIC},
                             **options.tables(args))
        for name, _ in args.set:  # a mistyped name says so before anything runs
            model.parameter_set.lookup(name)
        with common.progress(len(model.stages), "spectrum") as bar:
            res = model.evaluate(_params(args), stage=lambda name: bar.update(1), sources=True)
    except ValueError as err:
        parser.error(str(err))
    common.make_folder(args.output)
    notes: list[str] = []
    command: Optional[str] = args.command
    try:
        archive.check_netcdf()
    except MissingDependency as err:
        notes.append(f"no netCDF files: {err}")
        command = None
    writers, figures = _files(model, res, args.output, command)
    plotted = False
    if not args.no_plot:
        if importlib.util.find_spec("matplotlib") is None:
            notes.append('no figure: matplotlib is missing (pip install "exokern[plot]")')
        else:
            clock = time.perf_counter()
            writers += figures
            plotted = True
    files = common.write_files(writers)
    if plotted:
        res.times["figure"] = time.perf_counter() - clock
    print(_summary(model, res, files, time.perf_counter() - start, "; ".join(notes)))
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Command-line entry: parse the options, evaluate the model, write the files, print a
    summary. Returns the exit status."""
    prog = common.prog_name("exokern.spectrum")
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    args.command = " ".join([prog, shlex.join(argv)])
    _check_size(parser, args)
    return common.run(prog, lambda: _run(parser, args))
