"""Benchmark: equilibrium chemistry of a 50-layer profile, exokern against Cantera; and the
forward model with its gas in equilibrium against the same model with constant abundances.

    python bench/chemistry.py            # five repeats of each (about a minute)
    python bench/chemistry.py --quick    # one repeat: a smoke run of the script itself
    python bench/chemistry.py --part forward    # the forward model's part alone

A hot Jupiter's profile of 50 layers (a Guillot-like temperature from 900 K at 1e-6 bar to
2200 K at 100 bar, solar and 10x solar metallicity) is solved by
    exokern   exokern.chemistry.equilibrium over the 50 layers in one call (its first layer from
              a cold start, each other from the one above)
    cantera   Cantera's ideal gas of the same species (274) and thermodynamic data, equilibrate
              ("TP") at each of the 50 states, from the element abundances each time: once
              with its defaults (rtol 1e-9), once with the VCS solver at rtol 1e-15, the
              setting that reaches exokern's accuracy (1e-13 in the element balances)
The contenders are timed in interleaved repeats (one call of each per round), after one call
of exokern's that reads its data file, in this process's CPU time (the machine is shared);
medians, and their ratios printed. Cantera is needed (pip install cantera); exokern never
imports it.

The forward model at a retrieval's size: transmission, 50 layers, 694 wavenumbers (10 000-20 000
cm^-1 at R = 1000), four tables (H2O, CH4, CO, CO2: synthetic ones written to a temporary folder,
their cross sections random over 10 pressures x 12 temperatures, for the time does not depend
on their values) and the Na and K lines, made with chemistry="equilibrium" and with "free". The
free model takes each molecule at the median of its equilibrium profile; both are called over
the same 20 temperature profiles (tirr 1200-1600 K) per round, as a retrieval changes them on
every call. Medians of the rounds' CPU time per call, their ratio, and the equilibrium's own
share (the kernel's time in the same calls).
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from typing import Callable

import numpy as np

from exokern import thermo
from exokern.chemistry import equilibrium


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one repeat")
    parser.add_argument("--part", choices=("cantera", "forward"), help="that part alone")
    args = parser.parse_args()
    repeats = 1 if args.quick else 5
    if args.part != "cantera":
        forward(repeats)
    if args.part == "forward":
        return

    pressure = np.logspace(-6.0, 2.0, 50)
    temperature = 900.0 + 1300.0 / (1.0 + (1.0 / pressure) ** 0.5)
    data = thermo.thermo()
    gas = thermo.cantera_gas()
    for metallicity in (0.0, 1.0):
        abundance = dict(zip(data.elements, thermo.abundances(data.elements, metallicity, None)))

        def ours() -> None:
            equilibrium(temperature, pressure, metallicity)

        def theirs(settings: dict[str, object]) -> Callable[[], None]:
            def run() -> None:
                for t, p in zip(temperature, pressure):
                    gas.TPX = t, p * 1e5, abundance
                    gas.equilibrate("TP", **settings)
            return run

        contenders = {"exokern": ours, "cantera (defaults)": theirs({}),
                      "cantera (vcs, rtol 1e-15)": theirs({"solver": "vcs", "rtol": 1e-15,
                                                           "max_steps": 10000})}
        times: dict[str, list[float]] = {name: [] for name in contenders}
        ours()  # the data file read, the module loaded
        for _ in range(repeats):
            for name, call in contenders.items():
                start = time.process_time()
                call()
                times[name].append(time.process_time() - start)
        median = {name: statistics.median(v) for name, v in times.items()}
        print(f"[M/H] = {metallicity:+.0f}, 50 layers, {len(data.species)} species:")
        for name, t in median.items():
            ratio = t / median["exokern"]
            print(f"  {name:28s} {t * 1e3:9.2f} ms   {ratio:8.1f} x exokern's time")


def write_tables(folder: str) -> dict[str, str]:
    """Four synthetic cross-section tables in the TauREx layout (needs h5py)."""
    import h5py

    rng = np.random.default_rng(1)
    wn = np.linspace(9000.0, 21000.0, 3000)
    p, t = np.logspace(-6.0, 2.0, 10), np.linspace(300.0, 3000.0, 12)
    paths = {}
    for name in ("H2O", "CH4", "CO", "CO2"):
        path = os.path.join(folder, f"{name}.h5")
        with h5py.File(path, "w") as f:
            f.create_dataset("p", data=p).attrs["units"] = "bar"
            f.create_dataset("t", data=t)
            f.create_dataset("bin_edges", data=wn)
            f.create_dataset("xsecarr", data=10.0 ** rng.uniform(-24, -20, (10, 12, len(wn))))
            f.create_dataset("mol_name", data=name)
        paths[name] = path
    return paths


def forward(repeats: int) -> None:
    """The forward model with chemistry against the same model with constant abundances."""
    from exokern import _equilibrium
    from exokern.model import ForwardModel

    with tempfile.TemporaryDirectory() as folder:
        static = dict(layers=50, resolution=1000.0, wn_min=10000.0, wn_max=20000.0,
                      molecules=write_tables(folder))
        chem = ForwardModel("transmission", chemistry="equilibrium", **static)
        free = ForwardModel("transmission", **static)
    tirrs = np.linspace(1200.0, 1600.0, 20)
    gas = chem.mixture(dict(chem.defaults, tirr=1400.0, metallicity=0.5))
    logs = {f"log_{m}": float(np.log10(np.median(gas[m]))) for m in chem.molecules}
    solve = _equilibrium.solve
    spent = [0.0]

    def timed(*args: object) -> object:
        start = time.process_time()
        try:
            return solve(*args)  # type: ignore[arg-type]
        finally:
            spent[0] += time.process_time() - start

    def with_chemistry() -> None:
        for t in tirrs:
            chem(tirr=t, metallicity=0.5)

    def constant() -> None:
        for t in tirrs:
            free(tirr=t, **logs)

    with_chemistry()
    constant()
    times: dict[str, list[float]] = {"chemistry": [], "constant": [], "kernel": []}
    _equilibrium.solve = timed  # type: ignore[assignment]
    try:
        for _ in range(repeats):
            spent[0] = 0.0
            start = time.process_time()
            with_chemistry()
            times["chemistry"].append((time.process_time() - start) / len(tirrs))
            times["kernel"].append(spent[0] / len(tirrs))
            start = time.process_time()
            constant()
            times["constant"].append((time.process_time() - start) / len(tirrs))
    finally:
        _equilibrium.solve = solve
    median = {name: statistics.median(v) for name, v in times.items()}
    print(f"forward model, transmission, 50 layers x {len(chem.wn)} wavenumbers, 4 tables:")
    print(f"  constant abundances     {median['constant'] * 1e3:9.3f} ms per call")
    print(f"  chemistry equilibrium   {median['chemistry'] * 1e3:9.3f} ms per call "
          f"({median['chemistry'] / median['constant']:.2f} x; the equilibrium's kernel "
          f"{median['kernel'] * 1e3:.3f} ms of it)")


if __name__ == "__main__":
    main()
