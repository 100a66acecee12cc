"""The README's figure of a joint retrieval: each parameter's posterior (median, 68 % and 95 %
intervals) from each dataset alone and from all of them together, read from the runs'
retrieval.npz.

    python tools/joint_figure.py docs/wasp39b_joint.png "NIRISS SOSS=niriss" \
        "NIRSpec PRISM=prism" "both, offset free=joint"
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from exokern import params as registry
from exokern.cli import plots


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", help="the PNG to write")
    parser.add_argument("runs", nargs="+", metavar="LABEL=FOLDER",
                        help="a run's label and its output folder, in the figure's order")
    args = parser.parse_args()
    runs = {}
    for entry in args.runs:
        label, _, folder = entry.partition("=")
        with np.load(os.path.join(folder, "retrieval.npz")) as archive:
            names = [str(n) for n in archive["names"]]
            runs[label] = {n: archive["quantiles"][:, k] for k, n in enumerate(names)}
    known = {**registry.parameters_for(molecules=("H2O",)), **registry.retrieval_parameters(9)}
    units = {name: known[name].unit for run in runs.values() for name in run if name in known}
    with open(args.path, "wb") as stream:
        plots.intervals(stream, "WASP-39b: each dataset alone and both together", runs, units)
    print(f"wrote {args.path}")


if __name__ == "__main__":
    main()
