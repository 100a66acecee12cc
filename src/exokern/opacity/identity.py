"""What a table file is, beyond its path: its size and the SHA-256 of its bytes. A model records
the identity of every table it reads (`ForwardModel.describe`), so that a grid's store, a
retrieval's checkpoint and a worker rebuilding the model can tell a file replaced under the same
name (a new release of a line list, a corrected file) from the one the run began with.

A file's digest is kept per process with the file's status (device, inode, size, times of
modification and of change): a file rewritten or replaced changes its status, and is read
again.
"""

from __future__ import annotations

import hashlib
import os
import threading
from typing import Any, Mapping, NamedTuple

from exokern.opacity import TableError

_CHUNK = 2**20


class Changed(TableError):
    """A table file that is not the one a description recorded; `what` says which, in the
    words of `mismatch`."""

    def __init__(self, message: str, what: str) -> None:
        super().__init__(message)
        self.what = what


class Identity(NamedTuple):
    """A file's size in bytes and the SHA-256 of its contents (hexadecimal)."""

    size: int
    sha256: str

    def describe(self) -> dict[str, Any]:
        """As a model's description holds it."""
        return {"bytes": self.size, "sha256": self.sha256}

    def text(self) -> str:
        """For a message: its size and the start of its digest."""
        return f"{self.size} bytes, SHA-256 {self.sha256[:12]}"


Status = tuple[int, int, int, int, int]

_known: dict[str, tuple[Status, Identity]] = {}
_lock = threading.Lock()


def status(stat: os.stat_result) -> Status:
    """What changes when a file is rewritten or replaced."""
    return (stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns, stat.st_ctime_ns)


def of_bytes(data: bytes) -> Identity:
    """The identity of a file whose contents are `data`."""
    return Identity(len(data), hashlib.sha256(data).hexdigest())


def of_file(path: str) -> tuple[Identity, Status]:
    """The identity of the file at `path` and its status when it was read (to check, once the
    file has been read, that it did not change meanwhile: `unchanged`). OSError propagates."""
    key = os.path.abspath(path)
    with open(path, "rb") as stream:
        before = status(os.fstat(stream.fileno()))
        with _lock:
            known = _known.get(key)
        if known is not None and known[0] == before:
            return known[1], before
        digest = hashlib.sha256()
        size = 0
        while True:
            chunk = stream.read(_CHUNK)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
    found = Identity(size, digest.hexdigest())
    with _lock:
        _known[key] = (before, found)
    return found, before


def unchanged(path: str, before: Status) -> None:
    """Refuse (TableError) a file whose status is no longer `before`: it changed while it was
    read."""
    try:
        now = status(os.stat(path))
    except OSError as err:
        raise TableError(f"{path}: the file went away while it was read ({err.strerror})") \
            from None
    if now != before:
        raise TableError(f"{path} changed while it was read; read it again once it is whole")


def describe(files: Mapping[str, Identity]) -> dict[str, dict[str, Any]]:
    """The identities of files by path, as a description holds them."""
    return {path: ident.describe() for path, ident in files.items()}


def differing(described: Mapping[str, Any], files: Mapping[str, Identity]) -> list[str]:
    """The paths of `files` whose identity is not the one `described` (a description's record,
    by path) gives them: the files that changed since the description was made. A path the
    record does not hold is not among them."""
    found = []
    for path, ident in files.items():
        record = described.get(path)
        if record is not None and record != ident.describe():
            found.append(path)
    return found


def _text(record: Any) -> str:
    try:
        return Identity(int(record["bytes"]), str(record["sha256"])).text()
    except (KeyError, TypeError, ValueError):
        return repr(record)


def mismatch(path: str, then: Any, now: Any) -> str:
    """The words that say the file at `path` is not the one recorded: "another H2-H2.cia (its
    contents differ: ...)", from the record made then and the one of the file now (records as
    `Identity.describe` gives them)."""
    return (f"another {os.path.basename(path)} (its contents differ: {_text(then)} recorded, "
            f"{_text(now)} in {path})")
