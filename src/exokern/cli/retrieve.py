"""The retrieval command: posterior and evidence of the forward model's parameters from an
observed spectrum, or, given no data, an injection-recovery run on a synthetic hot Jupiter.

    exokern-retrieve                               # injection-recovery, local processes
    exokern-retrieve spectrum.csv --config run.toml
    exokern-retrieve niriss.csv prism.csv --free offset_2=uniform:-500:500   # two datasets
    mpiexec -n 5 exokern-retrieve spectrum.csv --mpi
    exokern-retrieve spectrum.csv --scheduler tcp://10.0.0.1:8786

Options override the configuration file, which overrides the defaults; every setting, however
it arrives, is checked by the registry. The run writes into `--output`: retrieval.npz
(weighted samples, log-evidence, the data and the model's bands), corner.png, bands.png and,
for an injection, injected.csv (the synthetic data, readable as input), and retrieval.nc (the
posterior as an ArviZ InferenceData). A checkpoint, retrieval.checkpoint (nautilus:
retrieval.checkpoint.h5), is kept there while the run goes and removed once the results are
written; running the same command again after an interruption resumes from it.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib.util
import os
import shutil
import sys
import warnings
from typing import Any, Callable, Mapping, Optional, Sequence

import numpy as np

from exokern import __version__, engines, safety
from exokern import params as registry
from exokern.cli import common, options, plots
from exokern.retrieval import problem as problems
from exokern.retrieval import results
from exokern.safety import UntrustedFile
from exokern.retrieval.data import read_column, read_spectrum, write_spectrum
from exokern.retrieval.likelihood import OBSERVABLES
from exokern.retrieval.priors import parse_prior, split_specs
from exokern.retrieval import samplers
from exokern.retrieval.posterior import Posterior, draws
from exokern.retrieval.samplers import CheckpointMismatch, checkpoint_files, sample

CHECKPOINT = "retrieval.checkpoint"
TABLES = ("molecules", "cia", *options.SWITCHES)
# The configuration file's sections and the settings each holds ("file" is the data's path).
SECTIONS: dict[str, tuple[str, ...]] = {
    "data": ("file", "units", "limb", "columns", "covariance"),
    "model": ("geometry", "layers", "ptop", "pbottom", "resolution", "wn_min", "wn_max",
              "angles", "tstar", "star_spectrum", "molecules", "cia", "rayleigh", "alkali",
              "profile", "profile_nodes", "chemistry", "limbs"),
    "sampler": ("seed", *samplers.SETTINGS),
    "injection": ("noise",),
}


def load_config(path: str) -> dict[str, Any]:
    """The settings of a TOML configuration file, flattened ("data.file" becomes "data",
    the parameters' table "parameters"); raises ValueError for an unknown key or a wrong type."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - Python 3.9/3.10
        import tomli as tomllib
    try:
        with open(path, "rb") as stream:
            table = tomllib.load(stream)
    except OSError as err:
        raise ValueError(f"cannot read --config {path}: {err.strerror}") from None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as err:
        raise ValueError(f"{path}: {err}") from None
    flat: dict[str, Any] = {}
    for section, value in table.items():
        if section == "data":  # [data], or [[data]] for several datasets
            entries = value if isinstance(value, list) else [value]
            flat["datasets"] = [_dataset_entry(path, entry, k)
                                for k, entry in enumerate(entries, 1)]
            continue
        if section == "parameters":
            if not isinstance(value, dict):
                raise ValueError(f"{path}: [parameters] must be a table")
            flat["parameters"] = value
            continue
        keys = SECTIONS.get(section)
        if keys is None or not isinstance(value, dict):
            raise ValueError(f"{path}: unknown section {section!r} (known: "
                             f"{', '.join(list(SECTIONS) + ['parameters'])})")
        for key, item in value.items():
            if key not in keys:
                raise ValueError(f"{path}: unknown key {key!r} in [{section}] (known: "
                                 f"{', '.join(keys)})")
            kind = (str if key == "file" else float if key == "tstar"
                    else problems.setting(key).kind)
            if kind is float and isinstance(item, int) and not isinstance(item, bool):
                item = float(item)
            if not isinstance(item, kind) or (isinstance(item, bool) and kind is not bool):
                raise ValueError(f"{path}: [{section}] {key} must be {kind.__name__}, got "
                                 f"{item!r}")
            here = os.path.dirname(os.path.abspath(path))
            if key == "file":  # paths are relative to the file
                item, key = os.path.join(here, str(item)), "data"
            elif key == "star_spectrum":
                item = os.path.join(here, str(item))
            elif key == "molecules" and isinstance(item, dict):
                item = {k: os.path.join(here, v) for k, v in item.items()}
            elif key == "cia" and isinstance(item, list):
                item = [os.path.join(here, v) if v.endswith(".cia") else v for v in item]
            flat[key] = item
    return flat


@dataclasses.dataclass(frozen=True)
class Source:
    """A dataset as given: its file, its values' units, the limb whose share of the depth it
    holds (None: the whole terminator), and the columns to read from a file of several
    spectra (None: the file's own)."""

    path: str
    units: Optional[str] = None
    limb: Optional[str] = None
    columns: Optional[tuple[int, ...]] = None
    covariance: Optional[tuple[int, int]] = None  # the partner dataset, the file's column


def _limb(text: Any, where: str) -> str:
    if text not in registry.LIMBS:
        raise ValueError(f"{where}: the limb must be one of {', '.join(registry.LIMBS)}, got "
                         f"{text!r}")
    return str(text)


def _columns(value: Any, where: str) -> tuple[int, ...]:
    if (not isinstance(value, (list, tuple)) or len(value) not in (3, 4) or not all(
            isinstance(k, int) and not isinstance(k, bool) and k >= 0 for k in value)):
        raise ValueError(f"{where}: the columns must be 3 or 4 column numbers from 0 (the "
                         f"wavelength, [its width,] the value and its error), got {value!r}")
    return tuple(value)


def _dataset_entry(path: str, entry: Any, k: int) -> Source:
    """A [[data]] table: its file (relative to the configuration file) and settings."""
    if not isinstance(entry, dict) or not isinstance(entry.get("file"), str):
        raise ValueError(f"{path}: [data] number {k} needs a file = \"...\"")
    unknown = sorted(set(entry) - set(SECTIONS["data"]))
    if unknown:
        raise ValueError(f"{path}: unknown key {unknown[0]!r} in [[data]] number {k} (known: "
                         f"{', '.join(SECTIONS['data'])})")
    units = entry.get("units")
    if units is not None:
        units = problems.setting("units").check(units)
    where = f"{path}: [[data]] number {k}"
    return Source(os.path.join(os.path.dirname(os.path.abspath(path)), entry["file"]), units,
                  _limb(entry["limb"], where) if "limb" in entry else None,
                  _columns(entry["columns"], where) if "columns" in entry else None,
                  _covariance(entry["covariance"], where) if "covariance" in entry else None)


def _covariance(value: Any, where: str) -> tuple[int, int]:
    if (not isinstance(value, (list, tuple)) or len(value) != 2 or not all(
            isinstance(k, int) and not isinstance(k, bool) for k in value)
            or value[0] < 1 or value[1] < 0):
        raise ValueError(f"{where}: the covariance must be the partner dataset's number and "
                         f"the column (from 0) of the covariances, got {value!r}")
    return int(value[0]), int(value[1])


def _numbered(text: str) -> tuple[int, str]:
    """argparse type of --limb and --columns: N=TEXT, N a dataset's number."""
    number, sep, rest = text.partition("=")
    if not sep or not number.strip().isdigit() or int(number) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not N=... with N a dataset's number "
                                         "(1, 2, ...)")
    return int(number), rest.strip()


def free(text: str) -> tuple[str, str]:
    """argparse type of --free: NAME=KIND:LOW:HIGH as the name and its prior's text, which
    must read as a prior (`exokern.retrieval.priors.parse_prior`)."""
    name, sep, spec = text.partition("=")
    name = name.strip()
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=KIND:LOW:HIGH")
    try:
        parse_prior(name, spec)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None
    return name, spec


def build_parser(prog: Optional[str] = None) -> common.Parser:
    defaults = problems.default_settings()
    p = common.Parser(
        prog=prog,
        description="Retrieve the forward model's parameters and the Bayesian evidence from "
                    "an observed spectrum by nested sampling (nautilus, dynesty or UltraNest), "
                    "on local processes, MPI ranks or a dask cluster. Without DATA: an "
                    "injection-recovery run on a synthetic hot-Jupiter transmission spectrum. "
                    "Parameters take the forward model's units (K, dex, cm2 g-1, cm, bar).")
    p.add_argument("data", nargs="*", metavar="DATA",
                   help="the spectrum: CSV or plain text, columns wavelength (micron), width, "
                        "value, error, or a header naming low, high, value, error, its "
                        "wavelengths in micron unless it names nm, angstrom or cm-1; several "
                        "are fitted together, dataset 1, 2, ... in their order, each with "
                        "its offset_N, error_scale_N and resolving_power_N")
    p.add_argument("--config", metavar="TOML",
                   help="a configuration file: [data] (or [[data]], one per dataset), [model], "
                        "[parameters], [sampler]")
    units = problems.setting("units")
    p.add_argument("--units", action="append", default=[], type=options.chosen(units.choices),
                   metavar="{" + ",".join(units.choices) + "}",
                   help=f"{units.description} (default: {units.default}); once for every "
                        "dataset, or once per dataset in their order")
    for flag, metavar, text in (
            ("--limb", "N=LIMB", "dataset N holds one limb's share of the depth ("
             f"{' or '.join(registry.LIMBS)}; half that limb's own depth, as limb-resolved fits "
             "give them): fitted against that limb of a model of two limbs"),
            ("--covariance", "N=M,K", "dataset N's errors correlate bin by bin with dataset M's "
             "(the same bins), the covariances in column K (from 0) of N's file, in the "
             "values' units squared (a limb-resolved fit's two limbs)"),
            ("--columns", "N=I,J,K", "read dataset N from the columns I, J, K (from 0: the "
             "wavelength, the value and its error; four with the width) of a file of several "
             "spectra")):
        p.add_argument(flag, action="append", default=[], type=_numbered, metavar=metavar,
                       help=f"{text}; repeat for more")
    m = p.add_argument_group("forward model")
    m.add_argument("--tstar", type=options.converter(registry.TSTAR), metavar="K",
                   help=f"{registry.TSTAR.description}, in K (default: "
                        f"{registry.TSTAR.default:g}); the same as --set tstar=K")
    options.add_settings(m, [k for k in SECTIONS["model"] if k not in (*TABLES, "tstar")],
                         defaults, unset=True, choices={"geometry": tuple(OBSERVABLES)},
                         notes={"wn_min": "default: from the data",
                                "wn_max": "default: from the data"})
    options.table_options(m)
    m.add_argument("--free", action=options.Once, others=("set",), default=[], type=free,
                   metavar="NAME=KIND:LOW:HIGH",
                   help="a free parameter and its prior, KIND uniform or log-uniform; repeat "
                        f"(default: {', '.join(problems.DEFAULT_PRIORS)}); error_scale fits a "
                        "factor on the uncertainties")
    options.set_option(m, "a fixed parameter, e.g. --set rstar=6.47e10; repeat for more "
                          "(default: the model's defaults)", others=("free",))
    s = p.add_argument_group("sampler")
    options.add_settings(s, [problems.setting(name) for name in (*SECTIONS["sampler"], "noise")],
                         defaults, unset=True)
    e = p.add_argument_group("engine (default: local processes)")
    where = options.engine_options(e, "local worker processes (1: this process)")
    where.add_argument("--mpi", action="store_true",
                       help="the ranks of the MPI job (run under mpiexec -n N)")
    where.add_argument("--dask", action="store_true",
                       help="an embedded dask cluster of --workers processes")
    o = p.add_argument_group("output")
    o.add_argument("--output", default="retrieval", metavar="DIR",
                   help="folder for the files and the checkpoint (default: %(default)s)")
    o.add_argument("--checkpoint-every", type=options.positive_float, default=60.0,
                   metavar="SECONDS", help="save the sampler this often (default: %(default)g)")
    o.add_argument("--restart", action="store_true",
                   help="start afresh, replacing a checkpoint in --output")
    o.add_argument("--no-plot", action="store_true", help="write the numbers only")
    o.add_argument("--compare", action="append", default=[], metavar="NAME",
                   help="also sample the model without the free parameter NAME (a molecule's "
                        "log_<molecule> takes the molecule out) and report the Bayes factor; "
                        "repeat for more")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return p


def problem_of(args: argparse.Namespace) -> problems.Problem:
    """The problem of the options, over the configuration file, over the defaults; the models
    to compare it with are checked here too."""
    config = load_config(args.config) if args.config else {}
    settings = {k: v for k, v in config.items() if k in problems.SETTINGS}
    settings.update({k: getattr(args, k) for k in problems.SETTINGS
                     if k not in TABLES and k != "units" and getattr(args, k, None) is not None})
    given = options.tables(args)
    settings.update({k: v for k, v in given.items() if v or k in options.SWITCHES})
    if args.data:
        sources = [Source(path) for path in args.data]
    elif "datasets" in config:
        sources = list(config["datasets"])
    else:
        sources = []
    for option, pairs in (("--limb", args.limb), ("--columns", args.columns),
                          ("--covariance", args.covariance)):
        for number, text in pairs:
            if number > len(sources):
                raise ValueError(f"{option} {number}={text}: there are {len(sources)} "
                                 "datasets")
            where = f"{option} {number}={text}"
            numbers = [int(k) if k.strip().isdigit() else k for k in text.split(",")]
            change = ({"limb": _limb(text, where)} if option == "--limb" else
                      {"columns": _columns(numbers, where)} if option == "--columns" else
                      {"covariance": _covariance(numbers, where)})
            sources[number - 1] = dataclasses.replace(sources[number - 1], **change)
    units = list(args.units)
    if len(units) > 1 and len(units) != len(sources):
        raise ValueError(f"--units is given {len(units)} times for {len(sources)} dataset"
                         f"{'s' if len(sources) != 1 else ''}: give it once, or once per "
                         "dataset")
    if len(units) == 1:
        settings["units"] = units[0]
    checked = problems.check_settings(settings)
    if len({(os.path.realpath(d.path), d.columns) for d in sources}) < len(sources):
        raise ValueError("a dataset is given twice")
    # each dataset's units: --units once for all or once each, else its table's, else the default
    unit_of = [units[k] if len(units) > 1 else units[0] if units
               else source.units or checked["units"] for k, source in enumerate(sources)]
    data = []
    for k, source in enumerate(sources):
        unit = unit_of[k]
        try:
            found = read_spectrum(source.path, unit, source.columns)
        except OSError as err:
            raise ValueError(f"cannot read {source.path}: {err.strerror}") from None
        data.append(dataclasses.replace(found, limb=source.limb) if source.limb else found)
    for k, source in enumerate(sources):  # each correlation from its covariances
        if source.covariance is None:
            continue
        partner, column = source.covariance
        if not 1 <= partner <= len(data) or partner == k + 1:
            raise ValueError(f"dataset {k + 1}'s covariance names dataset {partner}, not "
                             "another dataset of the retrieval")
        covariance = read_column(source.path, column) * registry.UNITS[unit_of[k]] ** 2
        if len(covariance) != len(data[k]):
            raise ValueError(f"dataset {k + 1}: {len(covariance)} covariances for "
                             f"{len(data[k])} bins")
        rho = covariance / (data[k].error * data[partner - 1].error)
        if not np.all(np.abs(rho) < 1.0):
            bad = int(np.argmax(~(np.abs(rho) < 1.0)))
            raise ValueError(f"dataset {k + 1}, bin {bad + 1}: a covariance of "
                             f"{covariance[bad]:g} makes a correlation of {rho[bad]:g}, "
                             "beyond -1 .. 1")
        data[k] = dataclasses.replace(data[k], correlated=(partner, rho))
    specs: dict[str, Any] = dict(config.get("parameters", {}))
    if not data and not specs and not args.free:
        specs = problems.default_priors(checked["chemistry"], checked["profile"],
                                        checked["profile_nodes"], checked["alkali"])
    for tstar in (config.get("tstar"), args.tstar):  # --tstar: the parameter, fixed
        if tstar is not None and "tstar" not in dict(args.free):
            specs["tstar"] = tstar
    specs.update(args.free)
    specs.update(args.set)
    if not specs:
        raise ValueError("no free parameters: give --free NAME=KIND:LOW:HIGH or "
                         "[parameters] in --config")
    priors, fixed = split_specs(specs)
    problem = problems.make_problem(checked, priors, fixed, data or None)
    for name in args.compare:
        if name not in problem.priors.names:
            raise ValueError(f"--compare {name}: {name} is not a free parameter (free: "
                             f"{', '.join(problem.priors.names)})")
    return problem


def _engine(args: argparse.Namespace, mpi_pool: Optional[engines.Pool]) -> Any:
    if mpi_pool is not None:
        return contextlib.nullcontext(mpi_pool)
    if args.mpi:  # without mpi4py: engines.mpi says what to install
        return engines.mpi()
    if args.scheduler or args.scheduler_file:
        return engines.dask(args.scheduler, args.scheduler_file)
    if args.dask:
        return engines.dask(workers=args.workers)
    workers = args.workers or os.cpu_count() or 1
    return engines.serial() if workers == 1 else engines.processes(workers)


def _progress_of(bar: Any, interrupts: engines.HeldInterrupts) -> samplers.Progress:
    def update(iteration: int, calls: int, status: str) -> None:
        interrupts.check()
        bar.n = iteration
        bar.set_postfix_str(f"calls {calls}, {status}", refresh=False)
        bar.update(0)
    return update


def _figures(problem: problems.Problem, post: Posterior,
             band: Mapping[str, Any]) -> list[tuple[str, Callable[[Any], None]]]:
    truths = [problem.truths.get(name) for name in post.names] if problem.truths else None
    title = (f"exokern retrieval of {problem.data.source}: ln Z = {post.logz:.2f} +- "
             f"{post.logzerr:.2f}" + ("; truths in red" if truths else ""))
    d = problem.data
    label = OBSERVABLES[problem.settings["geometry"]]
    heading = f"posterior of {len(post.names)} parameters ({', '.join(post.names)})"
    if len(heading) > 90:
        heading = f"posterior of {len(post.names)} parameters"
    known = problem.parameter_set
    labels = [(name, known[name].unit) for name in post.names]
    like = problem.likelihood
    offsets = like.offsets(post.quantiles([0.5])[0])  # each dataset's at its median
    return [("corner.png", lambda stream: plots.corner(stream, title, post.samples,
                                                        post.weights, labels, truths)),
            ("bands.png", lambda stream: plots.bands(
                stream, heading, label, problem.model.wavelength, band, d.low, d.high,
                d.value, d.error, os.path.basename(d.source), like.part,
                [os.path.basename(p.source) + (f" ({p.limb} limb)" if p.limb else "")
                 for p in problem.datasets], offsets,
                fine=not any(p.limb for p in problem.datasets)))]


def _sample(problem: problems.Problem, pool: engines.Pool, args: argparse.Namespace,
            checkpoint: str, label: str) -> tuple[Posterior, list[str]]:
    """Sample one problem with its settings, resuming its checkpoint; the posterior and what
    the sampler warned of."""
    s = problem.settings
    try:
        safety.check_checkpoint_folder(checkpoint)
    except UntrustedFile as err:
        raise common.Refused(str(err)) from None
    if args.restart:
        _remove(checkpoint)
    with common.progress(None, label, unit=" it") as bar, \
            engines.HeldInterrupts(urgent=True) as stop, \
            warnings.catch_warnings(record=True) as caught:
        # What the sampler warns of (a run stopped by --max-calls before it converged) goes
        # into the summary.
        warnings.simplefilter("always", UserWarning)
        try:
            post = sample(problem.likelihood, problem.priors, pool, checkpoint=checkpoint,
                          checkpoint_every=args.checkpoint_every,
                          progress=_progress_of(bar, stop), **problems.sampling(s))
        except CheckpointMismatch as err:  # found before any sampling: a refusal
            raise common.Refused(f"{err} (or pass --restart)") from None
        except UntrustedFile as err:
            raise common.Refused(str(err)) from None
    return post, [str(w.message) for w in caught]


def _remove(checkpoint: str) -> None:
    """Every file (or folder, as UltraNest's) a run with the checkpoint `checkpoint` leaves,
    and what a run killed while writing one left (the folder is this run's: it holds its
    lock)."""
    files = checkpoint_files(checkpoint)
    for path in [*files, *(part for f in files for part in safety.unfinished(f))]:
        with contextlib.suppress(OSError):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


def execute(problem: problems.Problem, pool: engines.Pool, args: argparse.Namespace) -> int:
    """Sample (and sample each model compared), write the files, print the summary; the
    output folder is the caller's to make and hold (`common.output_folder`)."""
    nested = [(name, problems.without(problem, name)) for name in args.compare]
    writers: list[tuple[str, Callable[[Any], None]]] = []
    s = problem.settings
    if problem.injected:
        comments = [f"synthetic {OBSERVABLES['transmission']} by exokern {__version__}: "
                    + ", ".join(f"{k} = {v:g}" for k, v in
                                problems.injected_truths(s["chemistry"]).items()),
                    f"{s['noise']:g} ppm Gaussian noise, seed {s['seed']}"]
        writers.append((os.path.join(args.output, "injected.csv"),
                        lambda stream: write_spectrum(stream, problem.data, comments)))
    checkpoints = [os.path.join(args.output, CHECKPOINT)]
    post, warned = _sample(problem, pool, args, checkpoints[0], "nested sampling")
    compared = []
    for name, reduced in nested:
        checkpoints.append(os.path.join(args.output, f"without-{name}.checkpoint"))
        run, more = _sample(reduced, pool, args, checkpoints[-1], f"without {name}")
        compared.append((name, run))
        warned += more
    drawn = draws(problem.likelihood, post, pool, seed=s["seed"])
    band = drawn.bands()
    writers.append((os.path.join(args.output, "retrieval.npz"),
                    common.npz(results.arrays(problem, post, band, compared))))
    writers.append((os.path.join(args.output, "retrieval.nc"),
                    lambda stream: stream.write(results.inference_data(problem, post, drawn,
                                                                       compared))))
    note = "; ".join(dict.fromkeys(warned))
    if not args.no_plot:
        writers += [(os.path.join(args.output, name), write)
                    for name, write in _figures(problem, post, band)]
    files = common.write_files(writers)
    # The results are written: the checkpoints have served.
    for checkpoint in checkpoints:
        _remove(checkpoint)
    print(results.summary(problem, post, files, note, compared))
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Command-line entry of exokern-retrieve; returns the exit status (0 done, 1 the run
    failed, 2 bad options or data, 130 interrupted)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    prog = common.prog_name("exokern.retrieval")
    # --mpi is read before the other options: every rank runs the command, and the ranks other
    # than 0 serve evaluations until rank 0 is done, whatever rank 0 makes of the rest.
    first = common.Parser(prog=prog, add_help=False)
    first.add_argument("--mpi", action="store_true")
    if first.parse_known_args(argv)[0].mpi and importlib.util.find_spec("mpi4py") is not None:
        def under_mpi() -> int:
            with engines.mpi() as pool:
                if pool is None:
                    return 0
                return _main(prog, argv, pool)
        return common.run(prog, under_mpi)
    return _main(prog, argv, None)


def _main(prog: str, argv: Sequence[str], mpi_pool: Optional[engines.Pool]) -> int:
    parser = build_parser(prog)
    args = parser.parse_args(argv)

    def body() -> int:
        safety.set_memory_limit(args.memory_limit)
        try:
            problem = problem_of(args)
            if not (mpi_pool or args.mpi or args.scheduler or args.scheduler_file):
                workers = args.workers or os.cpu_count() or 1  # as _engine counts them
                options.check_workers(problem.model.memory,
                                      workers if args.dask or workers > 1 else 0)
        except ValueError as err:
            parser.error(str(err))
        # the folder held before any worker starts: a second run on it stops at once
        with common.output_folder(args.output), _engine(args, mpi_pool) as pool:
            return execute(problem, pool, args)

    return common.run(prog, body)
