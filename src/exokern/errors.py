"""The errors of a run that are not mistakes in a call, and the import of optional packages.

A `RunError` says, in one line, why a run cannot go on for a reason outside its arguments: an
engine that cannot be reached or whose worker died (`exokern.engines.EngineError`), a store
laid out for another run (`exokern.grid.StoreError`), an optional package that is not
installed (`MissingDependency`). The commands print it as their one-line error (status 1).
Bad arguments raise ValueError, as everywhere in Python; a mistyped name is answered with the
closest known ones (`suggestion`).
"""

from __future__ import annotations

import difflib
import importlib
from typing import Any, Mapping, Sequence, Union


class RunError(Exception):
    """A run that cannot go on; the message says why in one line."""


class MissingDependency(RunError):
    """An optional package a part of exokern needs is not installed."""


def require(module: str, extra: str, purpose: str) -> Any:
    """Import the optional `module`, or raise MissingDependency naming the extra that installs
    it: "`module` is missing: `purpose` needs pip install "exokern[`extra`]"."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingDependency(f"{module} is missing: {purpose} needs "
                                f'pip install "exokern[{extra}]"') from None


def suggestion(word: str, known: Union[Sequence[str], Mapping[str, str]]) -> str:
    """"; did you mean X?" naming the entries of `known` closest to a mistyped `word`, or ""
    where none is close. A mapping of `known` compares its keys and names their values
    (options compared without their dashes)."""
    shown = known if isinstance(known, Mapping) else {k: k for k in known}
    close = difflib.get_close_matches(word, list(shown), n=3, cutoff=0.7)
    return f"; did you mean {' or '.join(shown[c] for c in close)}?" if close else ""
