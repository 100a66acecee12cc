"""Benchmark: equilibrium chemistry of a 50-layer profile, exokern against Cantera.

    python bench/chemistry.py            # five repeats of each (about a minute)
    python bench/chemistry.py --quick    # one repeat: a smoke run of the script itself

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
"""

from __future__ import annotations

import argparse
import statistics
import time
from typing import Callable

import numpy as np

from exokern import thermo
from exokern.chemistry import equilibrium


def cantera_gas():  # type: ignore[no-untyped-def]
    """Cantera's ideal gas of exokern's species and data (reference pressure 1 bar)."""
    import cantera as ct

    data = thermo.thermo()
    names = list(data.elements) + ["E"]
    species = []
    for j, name in enumerate(data.species):
        s = ct.Species(name, {e: n for e, n in zip(names, data.atoms[j]) if n != 0})
        c = data.coef[j]
        s.thermo = ct.NasaPoly2(data.tmin, data.tmax, 1e5, np.r_[c[0], c[8:15], c[1:8]])
        species.append(s)
    return ct.Solution(thermo="ideal-gas", species=species)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one repeat")
    args = parser.parse_args()
    repeats = 1 if args.quick else 5

    pressure = np.logspace(-6.0, 2.0, 50)
    temperature = 900.0 + 1300.0 / (1.0 + (1.0 / pressure) ** 0.5)
    data = thermo.thermo()
    gas = cantera_gas()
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


if __name__ == "__main__":
    main()
