"""Chemical equilibrium of an ideal gas."""

import numpy as np
from numpy.typing import NDArray

def solve(
    coef: NDArray[np.float64],
    atoms: NDArray[np.float64],
    abundance: NDArray[np.float64],
    temperature: NDArray[np.float64],
    pressure: NDArray[np.float64],
    /,
) -> NDArray[np.float64]:
    """Equilibrium mole fractions (layers, species) of an ideal gas at each (temperature (K),
    pressure (bar)), layer by layer, each starting from the one before.

    `coef` (species, 15): NASA-7 polynomials, tmid then a1..a7 below it and a1..a7 from it.
    `atoms` (species, elements + 1): atoms of each element in each species, the last column
    the electrons (-1 for a cation); every element needs its neutral atom. `abundance`
    (elements): element abundances by number, positive. ArithmeticError where a layer does not
    converge; ValueError for any argument that does not make a system or a state.
    """

# The vector path of this module's kernels (see exokern.simd()).
_simd: str
_simd_paths: tuple[str, ...]

def _set_simd(name: str, /) -> str: ...
