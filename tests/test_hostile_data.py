"""The retrieval command against data and settings that read as something else: wavelength
columns in other units, priors the model refuses throughout, two runs on one output folder.
Commands run in a subprocess with a timeout (the helpers of test_hostile_runs)."""

import os
import subprocess
import sys

import numpy as np
import pytest

from exokern.retrieval.data import parse_spectrum
from helpers import assert_refused
from test_hostile_runs import SMALL, retrieve

# ---- wavelength columns in the unit their names state -------------------------------------

# Two bins, 0.59 .. 0.61 and 0.61 .. 0.63 micron (600 nm = 0.6 micron = 6000 angstrom), and two
# of 100 cm-1 about 5000 cm-1 = 2 micron, edges 1e4 / 5050 and 1e4 / 4950 micron.
NEAR = ([0.59, 0.61], [0.61, 0.63])
TWO = ([1e4 / 5050, 1e4 / 4950], [1e4 / 4950, 1e4 / 4850])


@pytest.mark.parametrize("head, rows, bins", [
    ("wavelength (nanometers),width (nanometers)", ["600,20", "620,20"], NEAR),
    ("wavelength (nanometre),bin_width", ["600,20", "620,20"], NEAR),
    ("wavelength nm,width", ["600,20", "620,20"], NEAR),
    ("wavelength [A],width [A]", ["6000,200", "6200,200"], NEAR),
    ("Wavelength (Å),Width (Å)", ["6000,200", "6200,200"], NEAR),
    ("wavelength (µm),width (nm)", ["0.6,20", "0.62,20"], NEAR),
    ("wl_low (um),wl_high (um)", ["0.59,0.61", "0.61,0.63"], NEAR),
    ("wavenumber (cm-1),width", ["5000,100", "4900,100"], TWO),
    ("wn_low (cm⁻¹),wn_high (cm⁻¹)", ["4950,5050", "4850,4950"], TWO),
    ("wn,wn_err", ["5000,50", "4900,50"], TWO),
])
def test_a_wavelength_column_is_read_in_the_unit_its_name_states(head, rows, bins):
    lines = [f"{head},depth,err"] + [f"{r},0.01,0.0001" for r in rows]
    found = parse_spectrum(lines, "data.csv")
    assert np.allclose(found.low, bins[0], rtol=1e-13, atol=0)
    assert np.allclose(found.high, bins[1], rtol=1e-13, atol=0)
    assert np.array_equal(found.value, [0.01, 0.01])


@pytest.mark.parametrize("head, words", [
    ("wavelength (mm),width (mm)", "the column 'wavelength (mm)' is in mm, a unit this reader "
                                   "does not know"),
    ("wavelength (cm),width", "the column 'wavelength (cm)' is in cm"),
    ("wavelength,width (furlongs)", "the column 'width (furlongs)' is in furlongs"),
    ("wavenumber (nm),width", "names a wavenumber but is in nm, a unit of length"),
    ("wavelength (um),wn_err (cm-1)", "mix a wavenumber and a wavelength"),
])
def test_a_wavelength_unit_not_known_is_refused_in_one_line(tmp_path, head, words):
    data = f"{head},depth,err\n0.6,0.02,0.01,0.0001\n0.62,0.02,0.01,0.0001\n"
    (tmp_path / "data.csv").write_text(data)
    run = retrieve(["data.csv", *SMALL, "--output", "out"], tmp_path, timeout=60)
    assert_refused(run, "data.csv, line 1: ", words)
    assert os.listdir(tmp_path) == ["data.csv"]
    assert (tmp_path / "data.csv").read_text() == data


# ---- priors the model refuses throughout ---------------------------------------------------

@pytest.mark.parametrize("sampler", ["dynesty", "nautilus", "ultranest"])
def test_a_prior_the_model_refuses_throughout_is_refused_for_every_sampler(tmp_path, sampler):
    # under the default Guillot profile, kappa = 1e400 makes the temperature infinite: the model
    # refuses every point of the prior (each edge alone, which check_prior_edges lets pass)
    pytest.importorskip(sampler)
    run = retrieve(["--layers", "20", "--resolution", "300", "--workers", "1", "--no-plot",
                    "--sampler", sampler, "--free", "logkappa=uniform:400:500", "--output",
                    "out"], tmp_path, timeout=120)
    assert_refused(run, "the likelihood is zero wherever the priors were tried",
                   "logkappa = 450", "the temperature profile is not finite")
    assert not os.listdir(tmp_path)


# ---- one run per output folder -------------------------------------------------------------

HOLD = """
import sys
from exokern.safety import one_writer
with one_writer(sys.argv[1], remove=True):
    print("held", flush=True)
    sys.stdin.read()
"""


@pytest.mark.parametrize("args", [["--sampler", "dynesty"], ["--sampler", "nautilus"],
                                  ["--sampler", "dynesty", "--restart"]])
def test_a_second_run_on_an_output_folder_in_use_is_refused(tmp_path, args):
    """While another process holds the folder as a run does, a second run is refused in one
    line and removes or writes nothing (the first's checkpoint least of all)."""
    pytest.importorskip("fcntl")
    out = tmp_path / "out"
    out.mkdir()
    first = {"retrieval.npz": b"the first run's results",
             "retrieval.checkpoint": b"the first run's checkpoint",
             "retrieval.nautilus.h5": b"the first run's checkpoint"}
    for name, content in first.items():
        (out / name).write_bytes(content)
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(out / ".exokern.lock")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        run = retrieve([*SMALL, *args, "--output", "out"], tmp_path, timeout=120)
    finally:
        holder.communicate("", timeout=30)
    assert holder.returncode == 0
    assert_refused(run, "another run is writing into --output out")
    assert {f.name: f.read_bytes() for f in out.iterdir()} == first
