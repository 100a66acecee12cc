"""Where a model finds its tables: the files named, or found by a molecule's name or a pair's in
a folder (the one given, else the environment variable EXOKERN_TABLES). exokern ships no line
data; a table that is not found is one line naming what was looked for and where to get it.
"""

from __future__ import annotations

import glob
import os
from typing import Mapping, Optional, Sequence, Union

from exokern import chemistry
from exokern.opacity import TableError, xsec

ENVIRONMENT = "EXOKERN_TABLES"
WHERE_XSEC = "ExoMol's cross sections, https://www.exomol.com/data/data-types/xsec_VO/"
WHERE_CIA = "HITRAN's collision-induced absorption, https://hitran.org/cia/"
# ExoMol names its files by isotopologue: the main one of each common molecule.
ISOTOPOLOGUES = {
    "H2O": "1H2-16O", "CO2": "12C-16O2", "CO": "12C-16O", "CH4": "12C-1H4", "NH3": "14N-1H3",
    "SO2": "32S-16O2", "HCN": "1H-12C-14N", "H2S": "1H2-32S", "C2H2": "12C2-1H2",
    "TiO": "48Ti-16O", "VO": "51V-16O", "FeH": "56Fe-1H", "PH3": "31P-1H3", "SiO": "28Si-16O",
    "OH": "16O-1H", "CS": "12C-32S", "NO": "14N-16O",
}


def folder(given: Optional[str] = None) -> Optional[str]:
    """The folder to search: the one given, else EXOKERN_TABLES, else none. TableError where
    it is not a folder."""
    place = given or os.environ.get(ENVIRONMENT) or None
    if place is not None and not os.path.isdir(place):
        where = "the folder of tables" if given else ENVIRONMENT
        state = "is not a folder" if os.path.exists(place) else "does not exist"
        raise TableError(f"{place} ({where}) {state}")
    return place


def _search(stems: Sequence[str], suffixes: Sequence[str], where: Optional[str], what: str,
            source: str) -> str:
    """The one file of the folder named a stem then a suffix (a glob pattern: "_*.h5"); the
    folder and the stems are taken literally."""
    place = folder(where)
    if place is None:
        raise TableError(f"no file given for {what} and no folder to look in: give NAME=FILE, "
                         f"or a folder of tables (--tables or {ENVIRONMENT}); get them from "
                         f"{source}")
    patterns = [glob.escape(stem) + suffix for stem in stems for suffix in suffixes]
    found = sorted({f for p in patterns for f in glob.glob(os.path.join(glob.escape(place), p))})
    if not found:
        raise TableError(f"no file for {what} in {place} (looked for {', '.join(patterns)}); "
                         f"get it from {source}")
    if len(found) > 1:
        raise TableError(f"{len(found)} files for {what} in {place} ({', '.join(found)}); "
                         "name the one to use")
    if not os.path.isfile(found[0]):
        raise TableError(f"{found[0]} is not a file (the one for {what} in {place})")
    return found[0]


def molecule_file(name: str, where: Optional[str] = None) -> str:
    """The cross-section table of molecule `name` (a formula: `exokern.chemistry`) in the
    folder."""
    chemistry.check_molecule(name)
    stems = [name] + ([ISOTOPOLOGUES[name]] if name in ISOTOPOLOGUES else [])
    return _search(stems, ["_*.h5", "__*.h5"], where, f"the molecule {name}", WHERE_XSEC)


def check_pair(pair: str) -> tuple[str, str]:
    """The two constituents of a pair's name ("H2-He"), each a formula; ValueError
    otherwise."""
    parts = pair.split("-")
    if len(parts) != 2:
        raise ValueError(f"{pair!r} is not a pair's name A-B (H2-H2, H2-He)")
    for part in parts:
        try:
            chemistry.atoms(part)
        except ValueError as err:
            raise ValueError(f"the pair {pair!r}: {err}") from None
    return parts[0], parts[1]


def cia_file(pair: str, where: Optional[str] = None) -> str:
    """The collision-induced absorption file of a pair ("H2-H2") in the folder."""
    check_pair(pair)
    return _search([pair], [".cia", "_*.cia"], where, f"the pair {pair}", WHERE_CIA)


def molecules_in(place: str) -> dict[str, str]:
    """Every cross-section table of a folder (*.h5), by the molecule its `mol_name` names (a
    table without one is passed over). TableError names a file that is not a table, or a
    second table of a molecule."""
    found: dict[str, str] = {}
    for path in sorted(glob.glob(os.path.join(glob.escape(place), "*" + xsec.SUFFIX))):
        with xsec.open_table(path) as stream:
            mol_name = xsec.molecule_name(stream, path)
        if not mol_name:
            continue
        name = xsec.formula_of(path, mol_name)
        try:
            chemistry.check_molecule(name)
        except ValueError as err:
            raise TableError(f"{path}: its mol_name {mol_name!r} names no molecule exokern "
                             f"takes ({err})") from None
        if name in found:
            raise TableError(f"{place} holds two tables of {name}: {found[name]} and {path}")
        found[name] = path
    if not found:
        raise TableError(f"{place} holds no cross-section table (*.h5 with a mol_name)")
    return found


def resolve_molecules(molecules: Union[None, str, Mapping[str, str]]) -> dict[str, str]:
    """A model's molecules: a mapping of names (formulas: `exokern.chemistry.check_molecule`)
    to files as given (a file "" found in EXOKERN_TABLES), or every table of a folder; paths
    made absolute. A file given for two molecules is refused."""
    if molecules is None:
        return {}
    if isinstance(molecules, str):
        if not os.path.isdir(molecules):
            raise TableError(f"{molecules} is not a folder of tables (give a mapping of "
                             "molecules to files, or a folder)")
        molecules = molecules_in(molecules)
    resolved: dict[str, str] = {}
    for name, path in molecules.items():
        chemistry.check_molecule(name)
        path = path or molecule_file(name)
        if os.path.isdir(path):
            raise TableError(f"{path} is a folder, not the table of {name}")
        if not os.path.isfile(path):
            raise TableError(f"{path}: no such file (the table of {name}; get it from "
                             f"{WHERE_XSEC})")
        resolved[name] = os.path.abspath(path)
    _once(list(resolved.items()))
    return resolved


def resolve_pairs(pairs: Union[str, Sequence[str]]) -> list[str]:
    """A model's collision-induced absorption files, made absolute (a bare pair name such as
    "H2-He" is found in EXOKERN_TABLES). A file given twice is refused."""
    if isinstance(pairs, str):
        pairs = [pairs]
    resolved = []
    for path in pairs:
        if not os.path.exists(path) and not path.endswith(".cia") and os.sep not in path:
            path = cia_file(path)
        if os.path.isdir(path):
            raise TableError(f"{path} is a folder, not a collision-induced absorption file")
        if not os.path.isfile(path):
            raise TableError(f"{path}: no such file (get it from {WHERE_CIA})")
        resolved.append(os.path.abspath(path))
    _once([("", path) for path in resolved])
    return resolved


def _once(paths: Sequence[tuple[str, str]]) -> None:
    """Refuse a file given twice, under one path or two (a link, a path of its folder's):
    `paths` are (what it is given as, path) pairs, what it is given as "" for a pair's
    file."""
    seen: dict[tuple[int, int], tuple[str, str]] = {}
    for label, path in paths:
        stat = os.stat(path)
        key = (stat.st_dev, stat.st_ino)
        if key in seen:
            label_before, before = seen[key]
            if label:
                raise TableError(f"{path} is given for both {label_before} and {label}: a table "
                                 "is one molecule's")
            same = (f"{path} is given twice" if before == path
                    else f"{before} and {path} are the same file, given twice")
            raise TableError(f"{same}: a pair's absorption is added once")
        seen[key] = (label, path)
