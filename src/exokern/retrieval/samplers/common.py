"""What every sampler's module shares: the settings every sampler takes, a run's identity for
its checkpoint, and the checks a checkpoint passes before it is resumed."""

from __future__ import annotations

import json
import os
import re
from typing import Any, Callable, Optional

from exokern import safety
from exokern.opacity import identity
from exokern.params import Bounds, Setting
from exokern.retrieval.likelihood import Likelihood
from exokern.retrieval.priors import Priors

# Called as a run goes with the sampler's iteration, the likelihood calls so far and what is
# left to do, in the sampler's own terms ("dlogz 0.41").
Progress = Callable[[int, int, str], None]

LIVE = Setting("live", int, None, "live points (where not given: the sampler's own number)",
               bounds=Bounds(10.0), optional=True)
MAX_CALLS = Setting("max_calls", int, None, "stop after this many likelihood calls",
                    bounds=Bounds(1.0), optional=True)
DLOGZ = Setting("dlogz", float, 0.5, "stop when the evidence still to come is below this in "
                "ln Z", bounds=Bounds(0.0, exclusive=True))

# The attribute of a checkpoint that records which run it belongs to.
RUN_KEY = "exokern_run"


class CheckpointMismatch(ValueError):
    """A checkpoint that belongs to another retrieval."""


def run_key(likelihood: Likelihood, priors: Priors, settings: dict[str, Any]) -> str:
    """What makes two runs the same run: the likelihood, the priors and the sampler's
    settings (not the engine, which does not change the results)."""
    return repr((likelihood.description, priors.priors, sorted(settings.items())))


def mismatch(path: str, found: Optional[str] = None, *,
             changed: Optional[str] = None) -> CheckpointMismatch:
    """The error for a checkpoint at `path` of another run (or one that cannot be read:
    `found` says why; or one made with a table file that has changed since: `changed` names
    it, as `changed_table` or `exokern.opacity.identity.Changed` does)."""
    if changed is not None:
        return CheckpointMismatch(f"{path} is the checkpoint of a retrieval made with "
                                  f"{changed}; remove it or write elsewhere")
    if found is not None:
        return CheckpointMismatch(f"cannot resume from {path}: {found}")
    return CheckpointMismatch(f"{path} is the checkpoint of another retrieval (other data, "
                              "priors, model or sampler settings); remove it or write "
                              "elsewhere")


def changed_table(stored: Any, likelihood: Likelihood) -> Optional[str]:
    """The words naming a table file of the likelihood's model whose contents differ from
    those the run key `stored` (`run_key`'s text) records for the same path, or None."""
    if not isinstance(stored, str):
        return None
    for path, ident in likelihood.model.table_files.items():
        # The record as the key holds it: JSON in the likelihood's description, inside the
        # key's repr (which doubles backslashes and escapes the quotes alike either way).
        label = repr(json.dumps(path))[1:-1]
        record = re.search(re.escape(label) + r': \{"bytes": (\d+), "sha256": "([0-9a-f]+)"\}',
                           stored)
        if record is None:
            continue
        then = {"bytes": int(record.group(1)), "sha256": record.group(2)}
        if then != ident.describe():
            return identity.mismatch(path, then, ident.describe())
    return None


def prepare(path: Optional[str], *stale: str) -> bool:
    """Check the folder of a checkpoint at `path` and clear what a killed run may have left
    at the temporary names `stale`; whether there is a checkpoint to resume (then trusted)."""
    if path is None:
        return False
    safety.check_checkpoint_folder(path)
    for name in stale:
        safety.clear_stale(name)
    if not os.path.exists(path):
        return False
    safety.check_trusted(path)
    return True
