"""Molecular cross sections from the ExoMol tables in the HDF5 layout most retrieval codes share
(the "TauREx" files, `*.xsec.TauREx.h5`): datasets `p` (bar), `t` (K), `bin_edges` (the
wavenumbers of the samples, cm^-1, ascending), `xsecarr` (cm^2 per molecule, p x t x
wavenumber) and `mol_name`.

A table is read lazily with h5py: only the samples that bracket the wavenumbers a model needs,
never the whole file. It is then resampled onto the model's grid by sampling, the way retrieval
codes treat tables at resolving powers up to about 15 000: each model wavenumber takes the
table's own value at the sample nearest to it. The tables sample their lines: a model
wavenumber's transmittance is then that of a true frequency, and a bin's mean transmittance
the mean of such samples, without bias. Interpolating between two samples (or averaging the
cross section over a bin) would not be: the transmittance is convex in the cross section, so
a mean cross section overstates the absorption, by about 0.3 scale heights for H2O at
R = 1000 against a spectrum computed at the table's own resolution and then binned.

ExoMol publishes the tables at https://www.exomol.com/data/data-types/xsec_VO/ (one file per
molecule and line list, e.g. `1H2-16O__POKAZATEL__R15000_0.3-50mu.xsec.TauREx.h5`).
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from exokern import chemistry
from exokern.errors import require
from exokern.opacity import TableError, identity
from exokern.opacity.identity import Identity

Array = npt.NDArray[np.float64]

SUFFIX = ".h5"
DATASETS = ("p", "t", "bin_edges", "xsecarr")
_PRESSURE_UNITS = {"bar": 1.0, "pa": 1e-5, "mbar": 1e-3, "atm": 1.01325}
# One atom of an ExoMol isotopologue's name: mass number, element, count ("1H2" of 1H2-16O).
_ISOTOPE = re.compile(r"([1-9][0-9]*)([A-Z][a-z]?)([1-9][0-9]*)?")


@dataclass(frozen=True)
class XsecTable:
    """The part of a table a model reads: its pressure (bar) and temperature (K) nodes, the
    wavenumbers read and the cross sections there, `sigma[p, t, wavenumber]`; the molecule its
    `mol_name` names ("" where it names none) and the file's identity."""

    path: str
    name: str
    pressure: Array
    temperature: Array
    wn: Array
    sigma: Array
    identity: Optional[Identity] = None


def open_table(path: str) -> Any:
    """The HDF5 file at `path`, open for reading (an `h5py.File`, to be closed by the caller).
    TableError names the file when it is a folder, missing, unreadable or not HDF5 (a
    truncated file among them)."""
    h5py = require("h5py", "tables", "reading cross-section tables")
    if os.path.isdir(path):
        raise TableError(f"{path} is a folder, not a cross-section table")
    if not os.path.exists(path):
        raise TableError(f"{path}: no such file")
    try:
        return h5py.File(path, "r")
    except OSError as err:
        reason = str(err)
        if "truncated file" in reason:
            raise TableError(f"{path}: the file is truncated, not a whole HDF5 file ({err})") \
                from None
        if isinstance(err, PermissionError) or "ermission denied" in reason:
            raise TableError(f"{path}: cannot read it (permission denied)") from None
        raise TableError(f"{path}: not an HDF5 file ({err})") from None


def dataset(path: str, stream: Any, key: str) -> Any:
    """The dataset `key` of the open table `stream`, or None where there is no such name.
    TableError names the file and the dataset when the name is a group, a link that leads
    nowhere or in a loop, or data held outside the file (an external link, external storage,
    a virtual dataset: a table's identity is that of its one file)."""
    h5py = require("h5py", "tables", "reading cross-section tables")
    try:
        link = stream.get(key, getlink=True)
    except (KeyError, OSError, RuntimeError, ValueError, TypeError) as err:
        raise TableError(f"{path}: cannot read the name {key} ({err})") from None
    if link is None:
        return None
    if isinstance(link, h5py.ExternalLink):
        raise TableError(f"{path}: {key} is an external link (to {link.path} in "
                         f"{link.filename}); a table must hold its data itself")
    try:
        found = stream[key]
    except (KeyError, OSError, RuntimeError, ValueError) as err:
        target = f" to {link.path}" if isinstance(link, h5py.SoftLink) else ""
        raise TableError(f"{path}: {key} is a link{target} that leads nowhere or in a loop "
                         f"({err})") from None
    if not isinstance(found, h5py.Dataset):
        kind = "a group" if isinstance(found, h5py.Group) else "not a dataset"
        raise TableError(f"{path}: {key} is {kind}, not a dataset")
    if found.external or found.is_virtual:
        raise TableError(f"{path}: dataset {key} keeps its data in other files; a table must "
                         "hold its data itself")
    return found


def _numbers(path: str, key: str, data: Any) -> None:
    """Refuse a dataset that does not hold numbers (a compound type, strings, an empty
    dataspace)."""
    if data.shape is None:
        raise TableError(f"{path}: dataset {key} is empty (no dataspace)")
    if data.dtype.kind not in "fiu":
        kind = (f"a compound type ({', '.join(data.dtype.names)})" if data.dtype.names
                else f"values of type {data.dtype}")
        raise TableError(f"{path}: dataset {key} holds {kind}, not numbers")


def _read(path: str, key: str, data: Any, where: Any = Ellipsis) -> Array:
    """The values of the dataset `key` at `where`, as float64."""
    try:
        return np.asarray(data[where], dtype=np.float64)
    except (OSError, ValueError, TypeError, RuntimeError) as err:
        raise TableError(f"{path}: cannot read dataset {key} ({err})") from None


def _axis(path: str, name: str, values: Array) -> Array:
    if values.ndim != 1 or len(values) == 0:
        raise TableError(f"{path}: dataset {name} must be a non-empty list of values, got "
                         f"shape {values.shape}")
    if not (np.all(np.isfinite(values)) and np.all(values > 0)):
        raise TableError(f"{path}: dataset {name} must hold finite positive values")
    if len(values) > 1 and not np.all(np.diff(values) > 0):
        raise TableError(f"{path}: dataset {name} must ascend")
    return values


def read_xsec(path: str, wn_min: float, wn_max: float,
              molecule: Optional[str] = None) -> XsecTable:
    """The samples of the table at `path` that cover wn_min..wn_max (cm^-1), and one beyond
    each end where the table has it. TableError names the file when it is not such a table
    (`open_table`, `dataset`), when it does not cover the range, or when its `mol_name` names
    another molecule than `molecule` (where given)."""
    if os.path.isdir(path):
        raise TableError(f"{path} is a folder, not a cross-section table")
    try:
        ident, before = identity.of_file(path)
    except FileNotFoundError:
        raise TableError(f"{path}: no such file") from None
    except OSError as err:
        raise TableError(f"{path}: cannot read it ({err.strerror or err})") from None
    with open_table(path) as stream:
        found = {k: dataset(path, stream, k) for k in DATASETS}
        missing = [k for k, v in found.items() if v is None]
        if missing:
            raise TableError(f"{path}: not a cross-section table in the TauREx layout (no "
                             f"dataset {', '.join(missing)})")
        for key, data in found.items():
            _numbers(path, key, data)
        name = molecule_name(stream, path)
        if molecule is not None and name:
            check_molecule(path, name, molecule)
        try:
            units = found["p"].attrs.get("units", "bar")
        except (OSError, RuntimeError, TypeError, ValueError) as err:
            raise TableError(f"{path}: cannot read the units of dataset p ({err})") from None
        units = units.decode(errors="replace") if isinstance(units, bytes) else str(units)
        if units.lower() not in _PRESSURE_UNITS:
            raise TableError(f"{path}: pressures in {units!r}, which exokern does not know "
                             f"(known: {', '.join(_PRESSURE_UNITS)})")
        pressure = _axis(path, "p", _read(path, "p", found["p"])) * _PRESSURE_UNITS[units.lower()]
        temperature = _axis(path, "t", _read(path, "t", found["t"]))
        wn = _axis(path, "bin_edges", _read(path, "bin_edges", found["bin_edges"]))
        sigma = found["xsecarr"]
        if sigma.shape != (len(pressure), len(temperature), len(wn)):
            raise TableError(f"{path}: xsecarr has shape {sigma.shape}, expected (p, t, "
                             f"wavenumber) = ({len(pressure)}, {len(temperature)}, {len(wn)})")
        if not (wn[0] <= wn_min and wn_max <= wn[-1]):
            raise TableError(f"{path} covers {wn[0]:.6g} .. {wn[-1]:.6g} cm^-1; the model needs "
                             f"{wn_min:.6g} .. {wn_max:.6g} cm^-1")
        first = max(int(np.searchsorted(wn, wn_min, side="right")) - 1, 0)
        last = min(int(np.searchsorted(wn, wn_max, side="left")) + 1, len(wn))
        values = _read(path, "xsecarr", sigma, np.s_[:, :, first:last])
    if not (np.all(np.isfinite(values)) and np.all(values >= 0)):
        raise TableError(f"{path}: the cross sections must be finite and not negative")
    identity.unchanged(path, before)
    return XsecTable(path, name, pressure, temperature, wn[first:last].copy(), values, ident)


@dataclass(frozen=True)
class XsecShape:
    """The shape of a table as its header gives it: its pressure and temperature nodes, its
    samples in all and those `read_xsec` reads for a range, and the bytes of one stored
    cross section."""

    pressures: int
    temperatures: int
    samples: int
    read: int
    itemsize: int


def read_shape(path: str, wn_min: float, wn_max: float) -> Optional[XsecShape]:
    """The shape of the table at `path` and of what `read_xsec` reads of it for wn_min..wn_max
    (cm^-1): from its datasets' shapes and a bisection of its wavenumbers (a few values read),
    no cross section read. None where the file is not such a table (`read_xsec` says why)."""
    h5py = require("h5py", "tables", "reading cross-section tables")
    try:
        with h5py.File(path, "r") as stream:
            p, t, edges, sigma = (stream[k] for k in ("p", "t", "bin_edges", "xsecarr"))
            if p.ndim != 1 or t.ndim != 1 or edges.ndim != 1 or len(edges) == 0:
                return None
            n = len(edges)
            first = max(_bisect(edges, wn_min, right=True) - 1, 0)
            last = min(_bisect(edges, wn_max, right=False) + 1, n)
            return XsecShape(len(p), len(t), n, max(last - first, 0), sigma.dtype.itemsize)
    except (OSError, KeyError, TypeError, ValueError, AttributeError, RuntimeError):
        return None


def _bisect(values: Any, x: float, right: bool) -> int:
    """`np.searchsorted(values, x, side)` of an ascending dataset, reading log2(n) values."""
    lo, hi = 0, len(values)
    while lo < hi:
        mid = (lo + hi) // 2
        v = float(values[mid])
        if v < x or (right and v == x):
            lo = mid + 1
        else:
            hi = mid
    return lo


def molecule_name(stream: Any, path: str = "") -> str:
    """The `mol_name` of an open table ("" where it has none): a string, or (as ExoMol writes
    it) an array of one. TableError where it is not text."""
    path = path or str(getattr(stream, "filename", "the table"))
    data = dataset(path, stream, "mol_name")
    if data is None:
        return ""
    if data.shape is None or data.dtype.kind not in "SOU":
        raise TableError(f"{path}: dataset mol_name holds {data.dtype}, not the molecule's "
                         "name")
    try:
        name = data[()]
    except (OSError, ValueError, TypeError, RuntimeError) as err:
        raise TableError(f"{path}: cannot read dataset mol_name ({err})") from None
    if isinstance(name, np.ndarray):
        name = name.reshape(-1)[0] if name.size else ""
    text = name.decode(errors="replace") if isinstance(name, bytes) else str(name)
    return text.strip()


def formula_of(path: str, name: str) -> str:
    """The molecule a table's `mol_name` names: a formula as it is, an ExoMol isotopologue
    ("1H2-16O") as its formula ("H2O") when every atom is its element's most abundant isotope;
    TableError, naming the file, for a rarer isotopologue ("13C-16O")."""
    formula, rare = "", []
    for part in name.split("-"):
        match = _ISOTOPE.fullmatch(part)
        known = chemistry.ELEMENTS.get(match.group(2)) if match is not None else None
        if match is None or known is None:
            return name
        mass, element, count = match.groups()
        if int(mass) != known[1]:
            rare.append(f"{mass}{element}")
        formula += element + (count or "")
    if rare:
        raise TableError(f"{path} is a table of {name}, an isotopologue of {formula} other than "
                         f"the main one ({', '.join(rare)}); exokern takes the main "
                         "isotopologues' tables")
    return formula


def check_molecule(path: str, name: str, molecule: str) -> None:
    """Refuse the table at `path`, whose `mol_name` is `name`, given as `molecule`, unless it
    is that molecule's table."""
    found = formula_of(path, name)
    if found != molecule:
        try:
            hint = f"; give it as {chemistry.check_molecule(found)}"
        except ValueError:
            hint = ""
        raise TableError(f"{path} is a table of {name} (its mol_name), not of {molecule}{hint}")


def nearest(grid: Array, wn: Array) -> npt.NDArray[np.intp]:
    """The index of the sample of the ascending `grid` nearest to each of `wn` (the lower one
    on a tie)."""
    j = np.clip(np.searchsorted(grid, wn), 1, len(grid) - 1)
    return np.where(wn - grid[j - 1] <= grid[j] - wn, j - 1, j)


def resample(table: XsecTable, wn: Array) -> Array:
    """The table sampled at the model's wavenumbers `wn` (inside the table's range): one row
    per (pressure, temperature) node, in that order, shape (p t, len(wn))."""
    rows = table.sigma.reshape(-1, table.sigma.shape[-1])
    if len(table.wn) == 1:
        return np.repeat(rows, len(wn), axis=1)
    # take gives the rows in C order at once (rows[:, j] would be F order, and copied)
    return np.take(rows, nearest(table.wn, wn), axis=1)
