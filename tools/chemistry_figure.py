"""The README's figure of equilibrium chemistry: the main species' mixing ratios through a hot
Jupiter's atmosphere (the forward model's default Guillot profile at 50 layers) at solar and
100 times solar metallicity, each at solar C/O and at C/O = 1.

    python tools/chemistry_figure.py docs/chemistry.png
"""

from __future__ import annotations

import argparse

from exokern import atmosphere as atm
from exokern.chemistry import equilibrium
from exokern.cli import plots
from exokern.model import ForwardModel

SPECIES = ("H2O", "CO", "CH4", "CO2", "NH3", "N2", "HCN", "C2H2", "H2S", "Na", "K", "TiO")
CASES = {"[M/H] = 0, C/O = 0.55 (solar)": (0.0, None), "[M/H] = 0, C/O = 1": (0.0, 1.0),
         "[M/H] = 2, C/O = 0.55": (2.0, None), "[M/H] = 2, C/O = 1": (2.0, 1.0)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", help="the PNG to write")
    path = parser.parse_args().path
    model = ForwardModel(layers=50)
    pressure = model.pressure / atm.BAR
    defaults = model.parameter_set.defaults()
    temperature = model.temperatures({k: v for k, v in defaults.items() if v is not None})
    cases = {label: equilibrium(temperature, pressure, metallicity, c_to_o)
             for label, (metallicity, c_to_o) in CASES.items()}
    with open(path, "wb") as stream:
        plots.abundances(stream, "Equilibrium chemistry along the default Guillot profile "
                         "(no condensation, no quench)", pressure, temperature, cases, SPECIES)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
