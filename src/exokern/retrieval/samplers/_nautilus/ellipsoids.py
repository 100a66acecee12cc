"""nautilus's ellipsoids, fitted here with its own arithmetic.

nautilus fits each ellipsoid by Khachiyan's algorithm (a hundred rounds of up to twenty rank-one
steps, each inverting the 11 x 11 moment matrix through LAPACK), and a bound fits some ten to
twenty: 8 s of a ten-parameter run in the sampling process, while the workers wait. Most of it
is the bookkeeping around the steps. `enclosing_ellipsoid` takes the same steps with the same
operations in the same order, bit for bit nautilus's result, without that bookkeeping.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from exokern.errors import require

Array = npt.NDArray[np.float64]


def enclosing_ellipsoid(points: Array, n_max: int = 100,
                        n_batch: int = 20) -> tuple[Array, Array, Array]:
    """nautilus's approximate minimum-volume ellipsoid around `points` (n, dimensions):
    its centre c, the matrix A of (x - c)^T A (x - c) <= 1 and A's inverse, bit for bit.
    Khachiyan's algorithm over the points lifted by a unit coordinate: each round scores every
    point against the inverse moment matrix and steps towards the `n_batch` best in turn (each
    scored again after the first step), `n_max` rounds."""
    lapack = require("scipy.linalg.lapack", "retrieval", "nautilus")
    potrf, potri = lapack.dpotrf, lapack.dpotri
    n_points, n_dim = points.shape
    lifted = n_dim + 1
    q = np.append(points, np.ones(shape=(n_points, 1)), axis=1)
    u = np.repeat(1.0 / n_points, n_points)
    # in C order whatever the points' order (nautilus stacks one outer product per point):
    # the scores below sum over its rows in the order of its memory
    q_outer = np.multiply(q[:, :, np.newaxis], q[:, np.newaxis, :], order="C")
    diagonal = np.arange(lifted), np.arange(lifted)

    def inverse(m: Array) -> Array:
        # the upper triangle of the inverse (the lower one zero), made symmetric: the sum
        # with its transpose, the diagonal, counted twice there, set back (d + d - d is d)
        upper = potri(potrf(m)[0])[0]
        full: Array = upper + upper.T
        full[diagonal] = upper[diagonal]
        return full

    for i in range(n_max):
        if i % 1000 == 0:
            v = np.einsum('ji,j,jk', q, u, q)
            v_inv = inverse(v)
        g_all = np.einsum('ijk,jk', q_outer, v_inv)
        first = True
        for j in np.argsort(g_all)[-n_batch:][::-1]:
            g = g_all[j] if first else np.einsum('jk,jk', q_outer[j], v_inv)
            first = False
            if g < lifted:
                continue
            a = (g - lifted) / (lifted * (g - 1))
            v = v * (1 - a) + a * q_outer[j]
            v_inv = inverse(v)
            u *= 1 - a
            u[j] += a

    c = np.atleast_1d(np.average(points, weights=u, axis=0))
    a_inv = np.atleast_2d(np.cov(points, aweights=u, rowvar=False, bias=True))
    a_matrix: Array = np.asarray(np.linalg.inv(a_inv), dtype=np.float64)
    scale = np.amax(np.einsum('...i,ij,...j', points - c, a_matrix, points - c))
    a_matrix /= scale
    a_inv *= scale
    return c, a_matrix, a_inv
