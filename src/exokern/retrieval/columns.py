"""What the header of a spectrum file says: the role of each column by its name, the units a
name states, and the columns of a file without a header (see `exokern.retrieval.data`)."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Optional, Sequence

from exokern.params import UNITS
from exokern.tabular import WAVENUMBER, wave_unit


class DataError(ValueError):
    """A spectrum file that cannot be read; the message names the file and the line."""


# The plain names; a header they describe fully is read by them alone.
_ALIASES = {
    "wavelength": ("wavelength", "wl", "lambda", "wave"),
    "width": ("width", "bin_width", "dwl"),
    "low": ("low", "wl_low", "wavelength_low", "lo", "min"),
    "high": ("high", "wl_high", "wavelength_high", "hi", "max"),
    "value": ("value", "depth", "transit_depth", "fpfs", "flux_ratio"),
    "error": ("error", "err", "sigma", "uncertainty"),
}
_COLUMN = {alias: name for name, aliases in _ALIASES.items() for alias in aliases}

# The centre's names, as a wavelength and as a wavenumber (and as the first word of an edge's
# or a width's name: wl_low, wn_err).
_CENTRES = ("wavelength", "wave", "wl", "lambda")
_WAVENUMBERS = ("wavenumber", "wavenumbers", "wave_number", "wn")
_FULL_WIDTHS = ("width", "bin_width", "binwidth", "bin_size", "binsize", "dwl")
_HALF_WIDTHS = ("half_width", "halfwidth", "bin_half_width", "half_bin_width")
_EDGES = {"low": "low", "lo": "low", "min": "low", "high": "high", "hi": "high", "max": "high"}
_DEPTHS = ("value", "depth", "transit_depth", "fpfs", "flux_ratio")
_RATIOS = ("rp_rs", "rprs", "rp/rs", "rp/r*")
_ERRORS = ("error", "err", "sigma", "uncertainty")
_UNIT_WORDS = {"ppm": "ppm", "percent": "percent", "%": "percent"}
_WAVELENGTH_KEYS = ("wavelength", "width", "low", "high")

# Units of length or frequency that a name may carry outside parentheses and that this
# reader does not take: named so that a column is refused for its unit, not misread.
_OTHER_UNITS = ("mm", "cm", "millimeter", "millimeters", "millimetre", "millimetres",
                "centimeter", "centimeters", "centimetre", "centimetres", "meter", "meters",
                "metre", "metres", "hz", "ghz", "thz", "ev", "kev")


def _length_word(word: str) -> bool:
    """Whether a word of a name (outside parentheses) is a unit of length or wavenumber; "A"
    and "AA" count only inside parentheses or brackets, where they can be nothing else."""
    return word in _OTHER_UNITS or (word not in ("a", "aa") and wave_unit(word) is not None)


@dataclass(frozen=True)
class Column:
    """What a column's name says: its role (wavelength, width, low, high, value, error), the
    unit of value it states, whether it holds half widths, whether it is (the error of) a ratio
    of radii (None: an error that does not say of what), the unit of wavelength it states as
    written (`length`), and whether it is named as a wavenumber."""

    key: str
    unit: Optional[str] = None
    half: bool = False
    ratio: Optional[bool] = False
    length: Optional[str] = None
    wavenumber: bool = False


@dataclass(frozen=True)
class Columns:
    """The columns of a file: their indices, names and what the names say, by role, and the
    unit of each wavelength column that the header states (micron for one it leaves out)."""

    index: dict[str, int]
    name: dict[str, str]
    column: dict[str, Column]
    units: dict[str, str] = field(default_factory=dict)


def value_of(base: str) -> Optional[Column]:
    if base in _DEPTHS:
        return Column("value")
    if base in _RATIOS:
        return Column("value", ratio=True)
    if base == "dppm":
        return Column("value", unit="ppm")
    return None


def classify(name: str) -> Optional[Column]:
    """The role of a header's name, or None for a column to ignore."""
    text = name.strip().lower().replace("%", " % ")
    stated: list[str] = []

    def drop(match: re.Match[str]) -> str:
        stated.append(match.group(1).strip())
        return " "

    text = re.sub(r"[(\[]([^)\]]*)[)\]]", drop, text)
    words = text.replace("_", " ").split()
    within = [w for group in stated for w in group.split()]
    units = [_UNIT_WORDS[w] for w in within + words if w in _UNIT_WORDS]
    # the unit of wavelength: a group in parentheses or brackets that is no unit of value,
    # else a word of unit in the name itself
    lengths = [g for g in stated if g and not all(w in _UNIT_WORDS for w in g.split())]
    lengths += [w for w in words if _length_word(w)]
    length = lengths[0] if lengths else None
    base = "_".join(w for w in words if w not in _UNIT_WORDS and not _length_word(w))
    unit = units[0] if units else None
    if not base:
        return Column("value", unit=unit) if unit else None
    if base in _CENTRES or base in _WAVENUMBERS:
        return Column("wavelength", length=length, wavenumber=base in _WAVENUMBERS)
    rest, wavenumber = base, False
    for centre in _WAVENUMBERS + _CENTRES:
        if base.startswith(centre + "_"):
            rest, wavenumber = base[len(centre) + 1:], centre in _WAVENUMBERS
            if rest in _ERRORS:
                return Column("width", half=True, length=length, wavenumber=wavenumber)
            break
    if rest in _FULL_WIDTHS or rest in _HALF_WIDTHS:
        return Column("width", half=rest in _HALF_WIDTHS, length=length,
                      wavenumber=wavenumber)
    if rest in _EDGES:
        return Column(_EDGES[rest], length=length, wavenumber=wavenumber)
    value = value_of(base)
    if value is not None:
        return Column("value", unit=unit or value.unit, ratio=value.ratio)
    if base in _ERRORS:
        return Column("error", unit=unit, ratio=None)
    for suffix in _ERRORS:
        if base.endswith("_" + suffix):
            value = value_of(base[:-len(suffix) - 1])
            if value is not None:
                return Column("error", unit=unit or value.unit, ratio=value.ratio)
    return None


def header(names: Sequence[str], source: str, line: int) -> Columns:
    plain = {j: _COLUMN[n.strip().lower()] for j, n in enumerate(names)
             if n.strip().lower() in _COLUMN}
    keys = list(plain.values())
    roles = set(keys)
    if len(keys) == len(roles) and {"value", "error"} <= roles and (
            {"wavelength", "width"} <= roles or {"low", "high"} <= roles):
        found = {j: Column(key) for j, key in plain.items()}
    else:
        found = {j: c for j, c in ((j, classify(n)) for j, n in enumerate(names))
                 if c is not None}
    index: dict[str, int] = {}
    for j, column in found.items():
        if column.key in index:
            raise DataError(f"{source}, line {line}: the header names the {column.key} twice")
        index[column.key] = j
    has_centre = {"wavelength", "width"} <= set(index)
    has_edges = {"low", "high"} <= set(index)
    missing = [k for k in ("value", "error") if k not in index]
    if not (has_centre or has_edges):
        missing.insert(0, "wavelength and width (or low and high)")
    if missing:
        raise DataError(f"{source}, line {line}: the header lacks {', '.join(missing)} "
                        f"(found: {', '.join(names)})")
    if has_edges:
        index.pop("wavelength", None)
        index.pop("width", None)
    value, error = found[index["value"]], found[index["error"]]
    if error.ratio is not None and error.ratio != value.ratio:
        raise DataError(f"{source}, line {line}: the error column "
                        f"{names[index['error']].strip()!r} is not the error of the value "
                        f"column {names[index['value']].strip()!r}")
    named = {k: names[j].strip() for k, j in index.items()}
    said = {k: found[j] for k, j in index.items()}
    return Columns(index, named, said, _wave_units(named, said, source, line))


def _wave_units(named: dict[str, str], column: dict[str, Column], source: str,
                line: int) -> dict[str, str]:
    """The unit of each wavelength column in use that the header states: the unit its name
    writes (cm-1 for a name of wavenumber that writes none), else the one unit the other
    wavelength columns state. Refuses a unit this reader does not know, a wavenumber in a
    unit of length, and wavenumbers beside wavelengths."""
    keys = [k for k in _WAVELENGTH_KEYS if k in named]
    units: dict[str, str] = {}
    for key in keys:
        length, name = column[key].length, named[key]
        if length is None:
            if column[key].wavenumber:
                units[key] = WAVENUMBER
            continue
        unit = wave_unit(length)
        if unit is None:
            raise DataError(f"{source}, line {line}: the column {name!r} is in {length}, a "
                            "unit this reader does not know for wavelengths (micron, nm, "
                            "angstrom, or cm-1 for wavenumbers)")
        if column[key].wavenumber and unit != WAVENUMBER:
            raise DataError(f"{source}, line {line}: the column {name!r} names a wavenumber "
                            f"but is in {length}, a unit of length")
        units[key] = unit
    stated = set(units.values())
    if WAVENUMBER in stated and len(stated) > 1:
        wn = next(k for k in keys if units.get(k) == WAVENUMBER)
        other = next(k for k in keys if units.get(k, WAVENUMBER) != WAVENUMBER)
        raise DataError(f"{source}, line {line}: the columns {named[wn]!r} and "
                        f"{named[other]!r} mix a wavenumber and a wavelength")
    if len(stated) == 1:
        units.update(dict.fromkeys(keys, stated.pop()))
    return units


def headerless(first: Sequence[str], rows: int, source: str, line: int) -> Columns:
    if len(first) == 3 and rows < 2:
        raise DataError(f"{source}, line {line}: 3 columns without a header and a single row; "
                        "the bins' edges lie midway between neighbouring centres, which takes "
                        "two rows at least")
    if len(first) not in (3, 4):
        raise DataError(f"{source}, line {line}: {len(first)} columns without a "
                        "header; expected 4 (wavelength, width, value, error) or a header "
                        "naming the columns")
    keys = ("wavelength", "width", "value", "error") if len(first) == 4 else (
        "wavelength", "value", "error")
    return Columns({k: j for j, k in enumerate(keys)}, {k: k for k in keys},
                   {k: Column(k) for k in keys})


def scales(columns: Columns, scale: float, source: str, line: int,
            notes: list[str]) -> tuple[float, float]:
    """The factors that turn the value and error columns into fractions: a unit their names
    state (an error naming none takes its value's), else `scale`."""
    asked = next((unit for unit, factor in UNITS.items() if factor == scale), f"{scale:g}")
    value, error = columns.column["value"], columns.column["error"]
    error_from = "error" if error.unit is not None else "value"
    factors = []
    for what, key, unit in (("values", "value", value.unit),
                            ("errors", error_from, error.unit or value.unit)):
        if unit is None:
            factors.append(scale)
            continue
        factor, name = UNITS[unit], columns.name[key]
        if scale != 1.0 and factor != scale:
            raise DataError(f"{source}, line {line}: the column {name!r} is in {unit}, but the "
                            f"units given are {asked}")
        if factor != scale:
            notes.append(f"{what} in {unit} from the column name {name}")
        factors.append(factor)
    return factors[0], factors[1]
