"""Benchmark: a transmission model of two limbs against the same model of one, at a retrieval's
size (50 layers, 694 wavenumbers: 10 000-20 000 cm^-1 at R = 1000, four synthetic tables and
the Na and K lines, as `bench/chemistry.py --part forward` makes them). Each evaluation gives
the two limbs different temperatures; the tables are read once, when the model is made.

    python bench/limbs.py            # five rounds of 20 calls of each (a few seconds)
    python bench/limbs.py --quick    # one round: a smoke run of the script itself

The contenders are timed in interleaved rounds, in this process's CPU time; the medians per
call and their ratio are printed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chemistry import write_tables  # noqa: E402

from exokern.model import ForwardModel  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round")
    rounds = 1 if parser.parse_args().quick else 5
    with tempfile.TemporaryDirectory() as folder:
        static = dict(layers=50, resolution=1000.0, wn_min=10000.0, wn_max=20000.0,
                      molecules=write_tables(folder))
        one = ForwardModel("transmission", **static)
        two = ForwardModel("transmission", limbs=2, **static)
    temperatures = np.linspace(900.0, 1500.0, 20)

    def single() -> None:
        for t in temperatures:
            one(isothermal=t)

    def double() -> None:
        for t in temperatures:
            two(isothermal_morning=t, isothermal_evening=t + 400.0)

    single()
    double()
    times: dict[str, list[float]] = {"one": [], "two": []}
    for _ in range(rounds):
        for name, run in (("one", single), ("two", double)):
            start = time.process_time()
            run()
            times[name].append((time.process_time() - start) / len(temperatures))
    one_ms, two_ms = (1e3 * statistics.median(times[k]) for k in ("one", "two"))
    print(f"transmission, 50 layers x {len(one.wn)} wavenumbers, 4 tables:")
    print(f"  one limb      {one_ms:8.3f} ms per call")
    print(f"  two limbs     {two_ms:8.3f} ms per call ({two_ms / one_ms:.2f} x)")


if __name__ == "__main__":
    main()
