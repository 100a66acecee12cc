"""Plain-text tables of numbers as the field writes them: the fields of a row, what reads as a
number, and the units of wavelength and of spectral flux that a column's name states. The
readers of observed spectra (`exokern.retrieval.data`) and of stellar spectra (`exokern.star`)
share them."""

from __future__ import annotations

import re
import unicodedata
from typing import NamedTuple, Optional

# The units of the wavelength columns, as the field writes them: each length's units per
# micron (dividing by a power of ten rounds once), and WAVENUMBER (cm-1), whose values become
# wavelengths as 1e4 / wavenumber.
WAVENUMBER = "cm-1"
PER_MICRON = {"micron": 1.0, "nm": 1e3, "angstrom": 1e4}
_WAVE_UNITS = {
    # the micro sign and the Greek mu
    **dict.fromkeys(("micron", "microns", "micrometer", "micrometers", "micrometre",
                     "micrometres", "um", "µm", "μm"), "micron"),
    **dict.fromkeys(("nm", "nanometer", "nanometers", "nanometre", "nanometres"), "nm"),
    **dict.fromkeys(("a", "aa", "å", "angstrom", "angstroms", "ångström", "ångströms"),
                    "angstrom"),
    **dict.fromkeys(("cm-1", "1/cm", "/cm", "kayser"), WAVENUMBER),
}


def fields(line: str) -> list[str]:
    """The fields of a row: separated by commas where it holds one, else by blanks."""
    return [f.strip() for f in line.split(",")] if "," in line else line.split()


def header_fields(line: str) -> list[str]:
    """The names of a header row: separated by commas where it holds one, else by blanks, a
    unit in parentheses or brackets staying with the name before it ("wave (Å) flux [W m-2
    um-1]" names two columns)."""
    if "," in line:
        return fields(line)
    names: list[str] = []
    for word in re.findall(r"[(\[][^)\]]*(?:[)\]][^\s(\[]*)?|[^\s(\[]+", line):
        if word[0] in "([" and names:
            names[-1] += " " + word
        else:
            names.append(word)
    return names


def is_number(text: str) -> bool:
    """Whether a field reads as a number (NaN and infinities included: a row of data, not a
    header)."""
    return bool(re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|[+-]?(nan|inf|infinity)",
                             text, re.IGNORECASE))


def wave_unit(text: str) -> Optional[str]:
    """The unit of wavelength (micron, nm, angstrom) or wavenumber (cm-1) that `text` writes,
    or None for one this reader does not know."""
    unit = unicodedata.normalize("NFC", text).lower().replace(" ", "")
    for power in ("⁻¹", "^{-1}", "^-1", "**-1"):
        unit = unit.replace(power, "-1")
    return _WAVE_UNITS.get(unit.replace("$", ""))


class FluxUnit(NamedTuple):
    """A unit of spectral flux: the `factor` into erg s^-1 cm^-2 per cm of wavelength, or per
    cm^-1 of wavenumber where `per_wavenumber`."""

    factor: float
    per_wavenumber: bool


# The words of a unit of flux, each as (factor into cgs, powers of energy, time, length).
_LENGTHS_CM = {"cm": 1.0, "centimeter": 1.0, "centimetre": 1.0, "m": 1e2, "meter": 1e2,
               "metre": 1e2, "mm": 0.1, "millimeter": 0.1, "millimetre": 0.1}
_FLUX_WORDS = {
    **dict.fromkeys(("erg", "ergs"), (1.0, 1, 0, 0)),
    **dict.fromkeys(("j", "joule", "joules"), (1e7, 1, 0, 0)),
    **dict.fromkeys(("w", "watt", "watts"), (1e7, 1, -1, 0)),
    **dict.fromkeys(("s", "sec", "second", "seconds"), (1.0, 0, 1, 0)),
}
_SUPERSCRIPTS = str.maketrans("⁻⁺⁰¹²³⁴⁵⁶⁷⁸⁹", "-+0123456789")
_TOKEN = re.compile(r"[a-zåµμ]+[+-]?\d*|\)[+-]?\d*|\d+|[(/]|\S")
_WORD = re.compile(r"([a-zåµμ]+)([+-]?\d*)")


def _flux_word(word: str) -> Optional[tuple[float, int, int, int]]:
    """The factor into cgs and the powers of energy, time and length of one word of a unit."""
    if word in _FLUX_WORDS:
        return _FLUX_WORDS[word]
    if word in _LENGTHS_CM:
        return (_LENGTHS_CM[word], 0, 0, 1)
    length = wave_unit(word)
    if length in PER_MICRON:
        return (1e-4 / PER_MICRON[length], 0, 0, 1)
    return None


def _powers(tokens: list[str]) -> Optional[list[tuple[str, int]]]:
    """The words of a unit with their powers ("erg/(s cm2)" -> erg 1, s -1, cm -2): "/" divides
    by the word or parenthesised group after it, a group may carry a power ("(cm-1)-1")."""
    at = 0

    def product(sign: int) -> list[tuple[str, int]]:
        nonlocal at
        out: list[tuple[str, int]] = []
        while at < len(tokens) and not tokens[at].startswith(")"):
            power = sign
            if tokens[at] == "/":
                power, at = -sign, at + 1
            token = tokens[at] if at < len(tokens) else ""
            at += 1
            if token == "(":
                inner = product(1)
                close = tokens[at] if at < len(tokens) else ""
                at += 1
                outer = int(close[1:] or "1") if re.fullmatch(r"\)[+-]?\d*", close) else 0
                if outer == 0:
                    raise ValueError(close)
                out += [(word, p * outer * power) for word, p in inner]
            elif token != "1":
                match = _WORD.fullmatch(token)
                if match is None:
                    raise ValueError(token)
                out.append((match[1], power * int(match[2] or "1")))
        return out

    try:
        words = product(1)
    except ValueError:
        return None
    return words if at == len(tokens) else None


def flux_unit(text: str) -> Optional[FluxUnit]:
    """The unit of spectral flux that `text` writes, per unit wavelength (erg/s/cm2/cm,
    erg/s/cm2/A, W/m2/um, erg s-1 cm-2 Å-1, ...) or per unit wavenumber (erg/s/cm2/cm-1), by
    its dimensions: energy per time, per area, per length or per wavenumber. None for text
    that is not such a unit (a flux per steradian, per hertz, or a word this reader does not
    know)."""
    unit = unicodedata.normalize("NFC", text).lower().translate(_SUPERSCRIPTS)
    for mark in ("^{", "}", "^", "**", "$"):
        unit = unit.replace(mark, "")
    for times in ("*", "·", "⋅", "."):
        unit = unit.replace(times, " ")
    words = _powers(_TOKEN.findall(unit))
    if not words:
        return None
    factor, energy, time, length = 1.0, 0, 0, 0
    for word, power in words:
        known = _flux_word(word)
        if known is None:
            return None
        factor *= known[0] ** power
        energy, time, length = (energy + power * known[1], time + power * known[2],
                                length + power * known[3])
    # erg s^-1 cm^-2 cm^-1 per wavelength, erg s^-1 cm^-2 (cm^-1)^-1 per wavenumber
    if energy != 1 or time != -1 or length not in (-3, -1):
        return None
    return FluxUnit(factor, length == -1)
