"""The zarr store of a grid: its layout, the check that it belongs to a run, the one run that
writes it at a time, and the writer.

The store is laid out before any task runs, through xarray, in zarr's format 2 with
consolidated metadata, so that any xarray (and netCDF-C's zarr mode) opens it quietly in one
read. A grid made of axes has one dimension per axis, in the order given, each axis a
coordinate; a grid made of cells (a CSV file) has the dimension `cell`, each parameter a
coordinate along it. Then `wn`, with `wavelength` beside it: one variable per output of the
geometry (`flux`, `tb`, `depth`, `radius`), and per cell a `status` (0 to do, 1 done, 2
failed, documented by `flag_values` and `flag_meanings`) and the `reason` of a failure
(fixed-width UTF-8 bytes, which every netCDF and xarray reader takes). Every variable carries
`units` (UDUNITS spelling) and `long_name` (`exokern.archive.cf_attributes`); the attributes
hold the run's configuration, the model's description, the exokern version and, in `history`,
the command line of every run. Each block is written when it arrives, data first and status
after, so a cell marked done is complete.

A run takes its store through `Store`: a new one laid out (`Store.create`), or an existing one
checked and resumed (`Store.resume`), its run recorded either way, and written by its `Writer`.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import math
import os
import shutil
import tempfile
from typing import Any, Iterator, Mapping, Optional, Sequence

import numpy as np
import numpy.typing as npt

from exokern import __version__, archive, safety
from exokern.engines import HeldInterrupts
from exokern.errors import RunError, require
from exokern.grid.cells import Grid
from exokern.model import ForwardModel
from exokern.opacity import identity

Cells = npt.NDArray[Any]  # indices of cells, in the order of the grid (the first axis slowest)

TODO, DONE, FAILED = 0, 1, 2
FLAG_MEANINGS = "to_do done failed"
CONFIG_ATTR = "exokern_grid"
VERSION_ATTR = "exokern_version"
MODEL_ATTR = "exokern_model"
LAYOUT_ATTR = "exokern_layout"
# 1: one dimension per axis (or `cell`), zarr format 2, consolidated metadata, CF attributes.
LAYOUT = 1
# The reasons of failures are kept to this many bytes of UTF-8 (the summary prints them whole).
REASON_BYTES = 256
PURPOSE = "the grid job"


class StoreError(RunError):
    """A store that is not a grid's, or was laid out for another run."""


class StoreMismatch(StoreError):
    """A store the run will not write, found before any work: not a grid's, of another
    exokern, laid out for another run (another grid, model, fixed values or table files), or
    held by a run still writing it."""


def config(grid: Grid, model: ForwardModel, fixed: Mapping[str, Optional[float]]) -> str:
    """What a store records of its run: the grid, the model's static choices, the fixed
    values and the identity of every table file the model read."""
    return json.dumps(dict(grid=grid.describe(), model=model.describe()["static"],
                           fixed=dict(fixed), tables=identity.describe(model.table_files)),
                      sort_keys=True)


class Layout:
    """Where the cells of a grid lie in its store: the dimensions of the cells (`dims`), their
    lengths (`shape`) and the chunk along each (`chunks`). Cell i of the grid is the element
    `numpy.unravel_index(i, shape)`."""

    def __init__(self, dims: Sequence[str], shape: Sequence[int],
                 chunks: Sequence[int]) -> None:
        self.dims, self.shape = tuple(dims), tuple(int(n) for n in shape)
        self.chunks = tuple(int(c) for c in chunks)
        # Cells in a run of this many, starting at a multiple of it, inside one chunk, form a
        # box: the block of one axis's chunk with every axis after it whole.
        outer = next((k for k, c in enumerate(self.chunks) if c > 1), len(self.chunks))
        self.row = math.prod(self.chunks[outer + 1:]) if outer < len(self.chunks) else 1

    @classmethod
    def of(cls, grid: Grid, cells_per_chunk: int) -> "Layout":
        """The layout of a new store: chunks of at most `cells_per_chunk` cells (one at
        least) that are runs of consecutive cells, whole along the last axes."""
        if grid.axes is None:
            return cls(("cell",), (len(grid),), (min(cells_per_chunk, len(grid)),))
        shape = [len(v) for v in grid.axes.values()]
        chunks, inner = [1] * len(shape), 1
        for k in reversed(range(len(shape))):
            if inner * shape[k] > cells_per_chunk:
                chunks[k] = max(1, cells_per_chunk // inner)
                break
            chunks[k], inner = shape[k], inner * shape[k]
        return cls(tuple(grid.axes), shape, chunks)

    def index(self, cells: Cells) -> tuple[npt.NDArray[np.intp], ...]:
        return tuple(np.unravel_index(np.asarray(cells, dtype=np.intp), self.shape))

    def chunk_of(self, cells: Cells) -> npt.NDArray[np.intp]:
        """The number of the chunk that holds each cell."""
        counts = tuple(-(-n // c) for n, c in zip(self.shape, self.chunks))
        where = tuple(i // c for i, c in zip(self.index(cells), self.chunks))
        return np.asarray(np.ravel_multi_index(where, counts), dtype=np.intp)


def create_store(path: str, grid: Grid, model: ForwardModel,
                 fixed: Mapping[str, Optional[float]], chunk: int) -> Layout:
    """Lay out a new store: coordinates, empty outputs, every cell to do; chunks of at most
    `chunk` cells. Returns its layout."""
    xr, da = require("xarray", "grid", PURPOSE), require("dask.array", "grid", PURPOSE)
    layout = Layout.of(grid, chunk)
    parameters = model.parameter_set
    nwave = len(model.wn)
    data: dict[str, Any] = {
        name: (layout.dims + ("wn",), da.full(layout.shape + (nwave,), np.nan,
                                              chunks=layout.chunks + (nwave,)))
        for name in model.outputs}
    data["status"] = (layout.dims, np.full(layout.shape, TODO, dtype=np.int8))
    data["reason"] = (layout.dims, np.full(layout.shape, b"", dtype=f"S{REASON_BYTES}"))
    if grid.axes is not None:
        coords: dict[str, Any] = {name: (name, np.array(values, dtype=float))
                                  for name, values in grid.axes.items()}
    else:
        coords = {name: ("cell", grid.values[:, j].copy()) for j, name in enumerate(grid.names)}
    coords["wn"] = ("wn", model.wn)
    coords["wavelength"] = ("wn", model.wavelength)
    ds = xr.Dataset(data, coords=coords)
    for name in ds.variables:
        entry = (parameters[str(name)] if name in parameters
                 else archive.QUANTITIES[str(name)])
        ds[name].attrs.update(archive.cf_attributes(entry))
    ds["status"].attrs.update(flag_values=np.array([TODO, DONE, FAILED], dtype=np.int8),
                              flag_meanings=FLAG_MEANINGS)
    ds.attrs.update({CONFIG_ATTR: config(grid, model, fixed), VERSION_ATTR: __version__,
                     LAYOUT_ATTR: LAYOUT, "geometry": model.geometry,
                     MODEL_ATTR: json.dumps(model.describe(), sort_keys=True),
                     "title": f"exokern grid of {model.geometry} spectra"})
    # The outputs are laid out, not written: a cell not yet done reads as the arrays' fill
    # value, NaN.
    encoding: dict[str, Any] = {name: {"_FillValue": np.nan} for name in model.outputs}
    encoding.update(status={"chunks": layout.chunks}, reason={"chunks": layout.chunks})
    ds.to_zarr(path, mode="w-", compute=False, encoding=encoding, zarr_format=2,
               consolidated=False)
    # The reasons are bytes on disk and text to a reader (xarray decodes them by this).
    group = require("zarr", "grid", PURPOSE).open_group(path, mode="r+")
    group["reason"].attrs["_Encoding"] = "utf-8"
    return layout


def record_run(path: str, command: str) -> None:
    """Add the run's command line to the store's `history`, with the time, and consolidate
    the store's metadata."""
    zarr = require("zarr", "grid", PURPOSE)
    group = zarr.open_group(path, mode="r+", use_consolidated=False)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    earlier = str(group.attrs.get("history", ""))
    group.attrs["history"] = (earlier + "\n" if earlier else "") + f"{now} {command}"
    zarr.consolidate_metadata(path)


def open_grid(path: str) -> Any:
    """The grid at `path` as an xarray Dataset (lazy, dask-backed): one dimension per axis
    then `wn` for a grid of axes, (`cell`, `wn`) for a grid of cells; `xarray.open_zarr`, with
    the consolidated metadata every run leaves (read one by one while a new store is laid
    out)."""
    xr = require("xarray", "grid", PURPOSE)
    consolidated = os.path.exists(os.path.join(path, ".zmetadata"))
    return xr.open_zarr(path, consolidated=consolidated)


def check_store(path: str, expected: str) -> tuple[Any, Layout]:
    """The status of every cell of an existing store (in the grid's order) and its layout,
    after making sure it was laid out for the configuration `expected` by this version, and
    takes writes."""
    ds = open_grid(path)
    stored = ds.attrs.get(CONFIG_ATTR)
    if stored is None:
        raise StoreMismatch(f"{path} exists and is not an exokern grid store")
    version = ds.attrs.get(VERSION_ATTR)
    if version != __version__:
        raise StoreMismatch(f"{path} was written by exokern {version}, this is {__version__}: "
                            "its cells would not match; use a new store")
    layout = ds.attrs.get(LAYOUT_ATTR)
    if layout != LAYOUT:
        raise StoreMismatch(f"{path} has a layout ({layout}) this exokern cannot write; use "
                            "the exokern that made it or a new store")
    old, new = json.loads(stored), json.loads(expected)
    old.setdefault("tables", {})  # a store of a model without tables may not record them
    if old != new:
        then, now = old["tables"], new.get("tables") or {}
        for name in now:  # a table of the run's replaced under its name
            if name in then and then[name] != now[name]:
                raise StoreMismatch(f"{path} holds a grid made with "
                                    f"{identity.mismatch(name, then[name], now[name])}; use a "
                                    "new store, or the file it was made with")
        what = [k for k in new if old.get(k) != new.get(k)]
        detail = {"grid": "the grid", "model": "the static choices",
                  "fixed": "the fixed values", "tables": "the table files"}
        differing = " and ".join(detail.get(k, k) for k in what) or "the configuration"
        verb = "differ" if len(what) > 1 else "differs"
        raise StoreMismatch(f"{path} holds a grid of another configuration ({differing} "
                            f"{verb}); use a new store or the command that made it")
    try:  # a store that takes no writes (read-only, full) says so before any work
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as err:
        raise ValueError(f"cannot write to the store {path}: {err.strerror}") from None
    status = ds["status"]
    chunks = status.encoding.get("chunks", status.shape)
    return (np.asarray(status.values).ravel(),
            Layout(status.dims, status.shape, chunks))


def check_space(path: str, needed: float, what: str) -> None:
    """Refuse (ValueError) a store of `needed` bytes where its folder has less free space."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        free = float(shutil.disk_usage(folder).free)
    except OSError:
        return  # a folder that is not there yet says so when the store is made
    if needed > free:
        raise ValueError(f"{what} needs about {safety.size_text(needed)} on disk, more than "
                         f"the {safety.size_text(free)} free in {folder}")


@contextlib.contextmanager
def locked(path: str) -> Iterator[None]:
    """Hold the store's lock (a file beside it) for a whole run: a second run on the same
    store is refused (StoreMismatch) instead of writing the same cells."""
    folder, name = os.path.split(os.path.abspath(path))
    lock = os.path.join(folder, f".{name}.lock")
    with contextlib.ExitStack() as stack:
        try:
            stack.enter_context(safety.one_writer(lock))
        except safety.InUse:
            raise StoreMismatch(f"another run is writing {path}; wait for it to end (or stop it), "
                             "then run again to resume") from None
        except OSError as err:
            raise StoreError(f"cannot lock {path} ({lock}: {err.strerror})") from None
        yield


class Store:
    """A grid's store as a run holds it: its `path`, its `layout` and the `status` of every
    cell, in the grid's order."""

    def __init__(self, path: str, layout: Layout, status: Any) -> None:
        self.path, self.layout, self.status = path, layout, status

    @classmethod
    def resume(cls, path: str, expected: str, command: str) -> Optional["Store"]:
        """The store at `path`, checked against the configuration `expected` (`check_store`)
        and its run `command` recorded; None where there is no store yet."""
        if not os.path.exists(path):
            return None
        status, layout = check_store(path, expected)
        record_run(path, command)
        return cls(path, layout, status)

    @classmethod
    def create(cls, path: str, grid: Grid, model: ForwardModel,
               fixed: Mapping[str, Optional[float]], chunk: int, command: str) -> "Store":
        """A new store laid out for the run (`create_store`), its run `command` recorded."""
        layout = create_store(path, grid, model, fixed, chunk)
        record_run(path, command)
        return cls(path, layout, np.full(len(grid), TODO, dtype=np.int8))

    def todo(self) -> Cells:
        """The cells not done, in the grid's order."""
        return np.flatnonzero(self.status != DONE)

    def writer(self, outputs: Sequence[str]) -> "Writer":
        return Writer(self.path, outputs, self.layout)


class Writer:
    """The arrays of a laid-out store, opened once for the run's writes. The layout (and every
    read) goes through xarray; the blocks are written into the zarr arrays directly, which
    costs the client a fifth of what a region write through xarray does (it opens the store
    and checks its variables on every call), on a core the workers need."""

    def __init__(self, path: str, outputs: Sequence[str], layout: Layout) -> None:
        group = require("zarr", "grid", PURPOSE).open_group(path, mode="r+",
                                                            use_consolidated=False)
        self.layout = layout
        self.outputs = {name: group[name] for name in outputs}
        self.reason, self.status = group["reason"], group["status"]

    def write(self, cells: Cells, result: Mapping[str, Any]) -> None:
        """Write the results of `cells` (indices, ascending): the outputs first, then the
        status, so that a cell marked done has its data. Other cells keep what they hold.
        Ctrl-C waits for the write to end."""
        index = self.layout.index(cells)
        low = [int(i.min()) for i in index]
        box = tuple(slice(lo, int(i.max()) + 1) for lo, i in zip(low, index))
        shape = tuple(s.stop - s.start for s in box)
        whole = math.prod(shape) == len(cells)  # the cells fill the box, in its order
        inside = tuple(i - lo for i, lo in zip(index, low))
        reasons = np.array([_clip(r) for r in result["reasons"]], dtype=f"S{REASON_BYTES}")

        def put(array: Any, values: Any) -> None:
            if whole:
                array[box] = values.reshape(shape + values.shape[1:])
            else:  # scattered cells of a resumed chunk: the box is read and written back
                held = array[box]
                held[inside] = values
                array[box] = held

        with HeldInterrupts():
            for name, array in self.outputs.items():
                put(array, np.asarray(result["outputs"][name]))
            put(self.reason, reasons)
            put(self.status, np.asarray(result["status"], dtype=np.int8))


def _clip(reason: str) -> bytes:
    """`reason` in UTF-8, cut to REASON_BYTES at a character's boundary."""
    return reason.encode()[:REASON_BYTES].decode(errors="ignore").encode()
