"""Command-line options made from the registry (`exokern.params`): each option's name, type,
check, unit and help come from its entry, and its default from the registry unless a command
gives its own (a grid's coarser resolution, a retrieval's 50 layers), declared once in that
command. A value is checked by the registry's own code as it is parsed, so a bad one is
refused in one line before anything runs: "argument --layers: layers must be at least 2, got
1".

A parameter is given the same way to every command, `--set NAME=VALUE` (repeatable), with the
registry's name and unit; its text is parsed by argparse (`assignment`), its name checked by
the model once the model is made. A parameter given twice is refused (`Once`).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
from typing import Any, Callable, Mapping, Optional, Sequence, Union

from exokern import chemistry
from exokern import params as registry
from exokern import safety
from exokern.errors import suggestion
from exokern.opacity import files

Entry = Union[registry.Setting, registry.Parameter]

# Units that are not a word: their options' metavars (a word is its own, in capitals).
_METAVARS = {"cm-1": "WN", "cm s-2": "G", "cm2 g-1": "CM2G"}


def flag(name: str) -> str:
    """The option of a registry name: "wn_min" is --wn-min."""
    return "--" + name.replace("_", "-")


def shown(value: Any) -> str:
    """A default as the help shows it."""
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


def converter(entry: Entry, name: Optional[str] = None,
              scale: float = 1.0) -> Callable[[str], Any]:
    """argparse type of an entry: the text parsed in the entry's kind (an unparsable text gets
    argparse's own "invalid int value"), then checked by the entry; `scale` converts a
    convenience unit into the entry's (the check then names the option's own unit)."""
    kind: type = entry.kind if isinstance(entry, registry.Setting) else float

    def convert(text: str) -> Any:
        value = kind(text)
        try:
            if scale != 1.0:
                # checked in the option's own unit, under the option's name
                number = dataclasses.replace(entry, name=name or entry.name).check(value)
                return None if number is None else number * scale
            return entry.check(value)
        except ValueError as err:
            raise argparse.ArgumentTypeError(str(err)) from None

    convert.__name__ = kind.__name__
    return convert


def _help(entry: Entry, default: Any, unit: Optional[str] = None) -> str:
    unit = entry.unit if unit is None else unit
    text = entry.description + (f", in {unit}" if unit not in ("", "1") else "")
    if default is None and isinstance(entry, registry.Parameter) and entry.unset:
        return f"{text} (default: unset, {entry.unset})"
    return f"{text} (default: {shown(default)})" if default is not None else text


def add_settings(group: Any, names: Sequence[Union[str, registry.Setting]],
                 defaults: Optional[Mapping[str, Any]] = None, unset: bool = False,
                 choices: Optional[Mapping[str, Sequence[str]]] = None,
                 notes: Optional[Mapping[str, str]] = None) -> None:
    """Options for the settings `names` (the registry's, or entries declared elsewhere, as the
    samplers' are), with their defaults or those of `defaults`.
    With `unset`, every option defaults to None (the command then resolves its own defaults,
    as the retrieval does with a configuration file) while the help still shows the default.
    `choices` narrows a setting's choices; `notes` adds to an option's help."""
    defaults, choices, notes = defaults or {}, choices or {}, notes or {}
    for entry in names:
        setting = entry if isinstance(entry, registry.Setting) else registry.setting(entry)
        name = setting.name
        default = defaults.get(name, setting.default)
        text = _help(setting, default) if name not in notes else (
            f"{setting.description}{_unit(setting)} ({notes[name]})")
        options: dict[str, Any] = dict(default=None if unset else default, help=text)
        if setting.kind is bool:
            options.update(action=argparse.BooleanOptionalAction)
        elif setting.kind in (dict, list):
            # one entry per option, repeated; the command makes the setting of them (`tables`)
            options.update(action="append", default=[],
                           metavar="NAME[=FILE]" if setting.kind is dict else "FILE",
                           help=f"{setting.description.split(',')[0]}: repeat for more")
        elif setting.choices:
            allowed = tuple(choices.get(name, setting.choices))
            options.update(type=chosen(allowed), metavar="{" + ",".join(allowed) + "}")
        else:
            options.update(type=converter(setting), metavar=_metavar(setting))
        group.add_argument(flag(setting.flag or name), dest=name, **options)


def _unit(entry: Entry) -> str:
    return f", in {entry.unit}" if entry.unit not in ("", "1") else ""


def _metavar(entry: Entry) -> str:
    if isinstance(entry, registry.Setting) and entry.kind is int:
        return "N"
    if isinstance(entry, registry.Setting) and entry.kind is str:
        return "FILE"
    return _METAVARS.get(entry.unit, entry.unit.upper() if entry.unit.isalpha() else "X")


def chosen(allowed: Sequence[str]) -> Callable[[str], str]:
    """argparse type of a choice among `allowed`: argparse's "invalid choice" otherwise, with
    the closest choices."""
    def choice(text: str) -> str:
        if text not in allowed:
            raise argparse.ArgumentTypeError(
                f"invalid choice: {text!r} (choose from {', '.join(allowed)})"
                + suggestion(text, allowed))
        return text
    return choice


def argument(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    """argparse type of a library's parser of a text: its ValueError is argparse's one-line
    error."""
    def convert(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as err:
            raise argparse.ArgumentTypeError(str(err)) from None
    return convert


def assignment(text: str) -> tuple[str, float]:
    """argparse type of --set: NAME=VALUE as the name and the number."""
    name, sep, value = text.partition("=")
    name = name.strip()
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    try:
        return name, float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: {value!r} is not a number") from None


class Once(argparse.Action):
    """Appends a (name, value) pair to the list of its destination, refusing a name this
    list, or that of an option in `others`, already holds: a parameter is given once."""

    def __init__(self, option_strings: Sequence[str], dest: str,
                 others: Sequence[str] = (), **kwargs: Any) -> None:
        super().__init__(option_strings, dest, **kwargs)
        self.others = tuple(others)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: Optional[str] = None) -> None:
        name = values[0]
        for dest in (self.dest,) + self.others:
            if any(given == name for given, _ in getattr(namespace, dest, None) or []):
                raise argparse.ArgumentError(self, f"{name} is given twice")
        setattr(namespace, self.dest, list(getattr(namespace, self.dest, None) or []) + [values])


def set_option(group: Any, help: str, others: Sequence[str] = ()) -> None:
    """--set NAME=VALUE, repeatable, into the list `set` of (name, value) pairs."""
    group.add_argument("--set", action=Once, others=others, default=[], type=assignment,
                       metavar="NAME=VALUE", help=help)


def add_aliases(group: Any, parameters: Sequence[registry.Parameter],
                convenience: Optional[Mapping[str, tuple[str, str, float]]] = None) -> None:
    """Options of their own for the `parameters` (--tirr 1400 is --set tirr=1400), into the
    list of --set. A parameter of `convenience` gets the option NAME-SUFFIX in that unit
    instead: {"rplanet": ("rjup", "R_Jup", R_JUPITER)} makes --rplanet-rjup, default 1."""
    convenience = convenience or {}
    for parameter in parameters:
        name, default = parameter.name, parameter.default
        option, label, unit, scale, metavar = name, None, None, 1.0, _metavar(parameter)
        if name in convenience:
            suffix, unit, scale = convenience[name]
            option = label = f"{name}_{suffix}"
            metavar = suffix.upper()
            default = default / scale if default is not None else None
        group.add_argument(flag(option), dest="set", action=Once, default=[],
                           type=_named(name, converter(parameter, label, scale)),
                           metavar=metavar, help=_help(parameter, default, unit))


def _named(name: str, convert: Callable[[str], Any]) -> Callable[[str], tuple[str, Any]]:
    def pair(text: str) -> tuple[str, Any]:
        return name, convert(text)
    pair.__name__ = convert.__name__
    return pair


# The sources switched on or off (--rayleigh/--no-rayleigh, --alkali/--no-alkali).
SWITCHES = ("rayleigh", "alkali")


def table_options(group: Any) -> None:
    """The sources of a model's extinction: --molecule NAME[=FILE], --cia FILE|PAIR (both
    repeatable), --rayleigh/--no-rayleigh, --alkali/--no-alkali, and --tables DIR, where names
    are looked up."""
    add_settings(group, ["molecules", "cia", "rayleigh", "alkali"])
    group.add_argument("--tables", metavar="DIR",
                       help=f"a folder of tables, where --molecule NAME and --cia PAIR are "
                            f"found (default: ${files.ENVIRONMENT})")


def tables(args: Any) -> dict[str, Any]:
    """The static choices of the table options: molecules as a mapping of names to files (a
    name alone found in --tables), the collision pairs' files (a pair's name found there).
    ValueError for a molecule given twice, a name that is not a molecule's formula, or a
    --tables that is not a folder."""
    if args.tables is not None:
        files.folder(args.tables)
    molecules: dict[str, str] = {}
    for text in args.molecules or []:
        name, _, path = text.partition("=")
        name = name.strip()
        if name in molecules:
            raise ValueError(f"--molecule {name} is given twice")
        chemistry.check_molecule(name)
        molecules[name] = path.strip() or files.molecule_file(name, args.tables)
    pairs = [text if ("." in os.path.basename(text) or os.sep in text)
             else files.cia_file(text, args.tables) for text in args.cia or []]
    found: dict[str, Any] = dict(molecules=molecules, cia=pairs)
    for name in SWITCHES:
        if getattr(args, name) is not None:
            found[name] = getattr(args, name)
    return found


def engine_options(group: Any, local: str) -> Any:
    """Where a command runs: a running dask scheduler (by address or scheduler file), or the
    workers this machine starts (`local` says which). Returns the group of mutually exclusive
    engines, for a command that offers more."""
    where = group.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running dask scheduler, e.g. tcp://10.0.0.1:8786")
    where.add_argument("--scheduler-file", metavar="FILE",
                       help="the scheduler file of a running cluster (dask-jobqueue, dask-mpi)")
    group.add_argument("--workers", type=positive_int, metavar="N",
                       help=f"{local} (default: one per core)")
    memory_option(group)
    return where


def memory_option(group: Any) -> None:
    """--memory-limit: the memory a run may take, instead of what the machine allows."""
    group.add_argument("--memory-limit", type=positive_float, metavar="GB",
                       help="memory the run may take, in GiB; larger runs are refused before "
                            "they start (default: this machine's memory and limits)")


def check_workers(memory: float, count: int) -> None:
    """Refuse (`exokern.safety.TooLarge`) `count` local worker processes that each build a
    model of `memory` bytes beside this process's, when together they do not fit (0: the
    work runs in this process)."""
    if count > 0:
        safety.check_memory((count + 1) * memory,
                            f"a model of {safety.size_text(memory)} in "
                            + (f"each of {count} local workers" if count > 1
                               else "a local worker") + " and in this process")


def positive_int(text: str) -> int:
    """argparse type: a positive integer."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def positive_float(text: str) -> float:
    """argparse type: a positive finite number."""
    value = float(text)
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value
