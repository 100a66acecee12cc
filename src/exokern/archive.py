"""What an evaluation gives, as files hold it: the quantities' names, units and descriptions
(`QUANTITIES`), the CF attributes of a variable (`cf_attributes`, for the grid's store too),
and a result's archive of one geometry, as numpy arrays (`arrays`: spectrum.npz,
transmission.npz) and as an xarray Dataset in netCDF 4 (`dataset`, `netcdf`: spectrum.nc,
transmission.nc).

The files hold pressures in bar, as the options and the parameters give them (`pref`); a
`exokern.result.Result` holds them in barye, as the model computes, and they are converted
here. Radii and heights stay in cm.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Any, Union

from exokern import __version__
from exokern import params as registry
from exokern.atmosphere import BAR
from exokern.errors import MissingDependency, require
from exokern.model import ForwardModel
from exokern.result import Result


@dataclass(frozen=True)
class Quantity:
    """A quantity an evaluation gives, or an axis of its arrays: a name, a unit and a one-line
    description, as for a parameter."""

    name: str
    unit: str
    description: str


QUANTITIES: dict[str, Quantity] = {q.name: q for q in (
    Quantity("wn", "cm-1", "wavenumber"),
    Quantity("wavelength", "um", "wavelength (1e4 / wn)"),
    Quantity("flux", "erg s-1 cm-1", "emergent flux per unit wavenumber"),
    Quantity("tb", "K", "brightness temperature of the emergent flux"),
    Quantity("intensity", "erg s-1 cm-1 sr-1", "emergent intensity per unit wavenumber"),
    Quantity("mu", "1", "cosine of the viewing angle (Gauss-Legendre node)"),
    Quantity("weights", "1", "Gauss-Legendre weight of the viewing cosine"),
    Quantity("band_flux", "erg s-1 cm-2", "emergent flux integrated over the band"),
    Quantity("pressure", "bar", "pressure of the layer"),
    Quantity("temperature", "K", "temperature of the layer"),
    Quantity("z", "cm", "altitude of the layer above the bottom of the model"),
    Quantity("ideep", "1", "index of the deepest layer reached (optical depth taumax)"),
    Quantity("p_photosphere", "bar", "pressure at vertical optical depth 2/3"),
    Quantity("depth", "1", "transit depth"),
    Quantity("radius", "cm", "effective radius of the planet"),
    Quantity("p_probed", "bar", "pressure the limb is probed at (chord optical depth 0.56)"),
    Quantity("radii", "cm", "radius of the layer"),
    Quantity("scale_height", "cm", "scale height at the median temperature"),
    Quantity("status", "1", "state of the cell's computation"),
    Quantity("reason", "1", "why the cell failed (empty where it did not)"),
)}

# The registry's unit spellings that UDUNITS (and so CF readers) does not know: an abundance in
# dex is a pure number, the log10 of a ratio; UDUNITS has no fractional powers, and would read
# Madhusudhan & Seager's K-1/2 as half of K-1.
UDUNITS = {"dex": "1", "K-1/2": "1"}


Entry = Union[registry.Parameter, registry.Setting, Quantity]


def cf_attributes(entry: Entry) -> dict[str, str]:
    """The CF attributes of a variable holding `entry`: `units` in UDUNITS spelling and
    `long_name`; a unit UDUNITS spells otherwise is kept in `exokern_unit`."""
    attrs = {"units": UDUNITS.get(entry.unit, entry.unit) or "1",
             "long_name": entry.description}
    if entry.unit in UDUNITS:
        attrs["exokern_unit"] = entry.unit
    return attrs


# Each geometry's archive: its file's name and its arrays, in the order they are written.
NAMES = {"emission": "spectrum", "transmission": "transmission"}
KEYS = {
    "emission": ("wn", "wavelength", "flux", "tb", "intensity", "mu", "weights", "pressure",
                 "temperature", "z", "ideep", "p_photosphere", "band_flux"),
    "transmission": ("wn", "wavelength", "depth", "radius", "p_probed", "pressure",
                     "temperature", "radii", "scale_height"),
}
# The arrays a Result holds in barye and the files in bar.
PRESSURES = ("pressure", "p_photosphere", "p_probed")
# The dimensions of each array of the netCDF files; the parameters are scalar coordinates.
DIMS = {"wn": ("wn",), "wavelength": ("wn",), "flux": ("wn",), "tb": ("wn",),
        "intensity": ("mu", "wn"), "mu": ("mu",), "weights": ("mu",), "pressure": ("pressure",),
        "temperature": ("pressure",), "z": ("pressure",), "ideep": ("wn",),
        "p_photosphere": ("wn",), "band_flux": (), "depth": ("wn",), "radius": ("wn",),
        "p_probed": ("wn",), "radii": ("pressure",), "scale_height": ()}
COORDS = ("wn", "wavelength", "mu", "pressure")
NETCDF = "a netCDF spectrum"
# xarray writes netCDF 4 into memory through h5netcdf from this release on
XARRAY_FLOOR = (2025, 8)


def geometries(res: Result) -> tuple[str, ...]:
    """The geometries of a result's archives: emission, transmission or both."""
    return ("emission", "transmission") if res.geometry == "both" else (res.geometry,)


def arrays(res: Result, geometry: str) -> dict[str, Any]:
    """The arrays of a result's archive of `geometry` (see `KEYS`), pressures in bar; that of
    the transmission also holds `rplanet` and `rstar` (cm) and `pref` (bar), the parameters
    its radii need."""
    part = res.emission if geometry == "emission" else res.transmission
    found: dict[str, Any] = {}
    for key in KEYS[geometry]:
        value = getattr(res, key) if hasattr(res, key) else getattr(part, key)
        found[key] = value / BAR if key in PRESSURES else value
    if geometry == "transmission":
        given = registry.numbers(res.params)
        found.update(rplanet=given["rplanet"], rstar=given["rstar"], pref=given["pref"])
    return found


def dataset(model: ForwardModel, res: Result, geometry: str, command: str) -> Any:
    """A result's archive of `geometry` as an xarray Dataset with the names, units and
    descriptions of the grid's store: the arrays of `DIMS` over wavenumber, viewing cosine and
    layer pressure, the parameters as scalar coordinates, the model's description and the
    command line in the attributes."""
    xr = require("xarray", "netcdf", NETCDF)
    variables: dict[str, Any] = {}
    for name, values in arrays(res, geometry).items():
        if name in DIMS:
            variables[name] = xr.Variable(DIMS[name], values, cf_attributes(QUANTITIES[name]))
    for name, value in res.params.items():
        if value is not None:
            variables[name] = xr.Variable((), value, cf_attributes(model.parameter_set[name]))
    coords = {n: v for n, v in variables.items() if n in COORDS or n in res.params}
    ds = xr.Dataset({n: v for n, v in variables.items() if n not in coords}, coords=coords)
    ds.attrs.update({"title": f"exokern {geometry} spectrum", "geometry": geometry,
                     "exokern_version": __version__, "history": command,
                     "exokern_model": json.dumps(model.describe(), sort_keys=True)})
    return ds


def check_netcdf() -> None:
    """MissingDependency where xarray or h5netcdf is missing, or xarray is older than the
    netCDF files need."""
    for module in ("xarray", "h5netcdf"):
        require(module, "netcdf", NETCDF)
    version = require("xarray", "netcdf", NETCDF).__version__
    found = tuple(int(part) for part in re.findall(r"\d+", version)[:2])
    if found < XARRAY_FLOOR:
        raise MissingDependency(f"xarray {version} is older than the "
                                f"{XARRAY_FLOOR[0]}.{XARRAY_FLOOR[1]} {NETCDF} needs: pip "
                                'install "exokern[netcdf]"')


def netcdf(model: ForwardModel, res: Result, geometry: str, command: str) -> bytes:
    """A result's archive of `geometry` in netCDF 4 (`dataset`), the bytes of its file."""
    return bytes(dataset(model, res, geometry, command).to_netcdf(engine="h5netcdf"))
