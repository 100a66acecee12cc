"""Shared helpers for the test suite: bad-input assertions, array layouts, native libraries,
a bound on the time of tests that start engines."""

import contextlib
import ctypes
import faulthandler
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from reference import c_library


def assert_rejects(func, args, exc, match):
    """Calling func(*args) raises exc matching `match`, and leaves every array argument
    byte-for-byte as it was."""
    before = [a.tobytes() if isinstance(a, np.ndarray) else None for a in args]
    with pytest.raises(exc, match=match):
        func(*args)
    for i, (arg, old) in enumerate(zip(args, before)):
        if old is not None:
            assert arg.tobytes() == old, f"argument {i} was changed"


def _filler(a):
    """A value for the gaps between strided elements that no correct kernel reads."""
    return np.nan if a.dtype.kind == "f" else -123456


def layouts1(a):
    """(name, view) pairs holding the values of the 1-D array a in other memory layouts."""
    a = np.asarray(a)
    padded = np.full(2 * len(a) + 1, _filler(a), dtype=a.dtype)
    padded[1::2] = a
    rev = a[::-1].copy()[::-1]
    return [("contiguous", a.copy()), ("strided", padded[1::2]), ("reversed", rev)]


def layouts2(a):
    """(name, view) pairs holding the values of the 2-D array a in other memory layouts."""
    a = np.asarray(a)
    rows, cols = a.shape
    padded = np.full((2 * rows + 1, 3 * cols + 1), _filler(a), dtype=a.dtype)
    padded[1::2, 2::3] = a
    flipped = a[::-1, ::-1].copy()[::-1, ::-1]
    return [
        ("c-order", np.ascontiguousarray(a)),
        ("f-order", np.asfortranarray(a)),
        ("transposed", a.T.copy().T),
        ("sliced", padded[1::2, 2::3]),
        ("reversed", flipped),
    ]


def native(module):
    """The shared library of an extension module, for calling its exported functions."""
    return ctypes.PyDLL(module.__file__)


def flush_c_stdout():
    """Flush the C library's stdout so that capfd sees what printf wrote."""
    c_library().fflush(None)


@contextlib.contextmanager
def bounded(seconds):
    """A hang of the engines in this process ends the test run with every thread's traceback
    after `seconds`, instead of waiting for ever."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def assert_refused(run, *words):
    """A refusal: status 2, one line on stderr, no traceback."""
    assert run.returncode == 2, (run.returncode, run.stderr)
    lines = run.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in run.stderr, run.stderr
    for word in words:
        assert word in lines[0], lines[0]


def interrupted(cwd, args, checkpoint):
    """The retrieval of `args`, run in `cwd`, killed (SIGKILL) once its file `checkpoint`
    exists; the test skipped where the run finished first."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, "-m", "exokern.retrieval", *args], cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 120
        while not checkpoint.exists() and proc.poll() is None:
            assert time.monotonic() < deadline, "no checkpoint was written"
            time.sleep(0.02)
        time.sleep(0.3)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
    if not checkpoint.exists():
        pytest.skip("the run finished before it could be killed")
