"""One model under the threads that share it, and runs whose tables or posterior do not fit.

A dask worker's threads share the model it cached: each thread's spectra must be those of the
model evaluated alone, bit for bit. The tables' rows and the posterior's draws take memory the
layers' arrays do not show: a run that cannot hold them is refused in one line before any work
(commands in a subprocess with a timeout, under a capped address space, as in
test_hostile_runs.py)."""

import concurrent.futures
import itertools
import json
import os
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")
resource = pytest.importorskip("resource")

from exokern.grid import run as grid_run  # noqa: E402
from exokern.model import ForwardModel  # noqa: E402
from exokern.retrieval.posterior import LEVELS, Draws  # noqa: E402
from helpers import assert_refused, bounded  # noqa: E402
from test_opacity import write_cia, write_xsec  # noqa: E402

TEMPERATURES = np.linspace(600.0, 2400.0, 12)  # across every node of the tables below
# small, so that the Python share of an evaluation (where threads switch) is large
STATIC = dict(layers=10, resolution=100.0, wn_min=3000.0, wn_max=15000.0, angles=4)
CAP = 3 * 2**30  # the address space of a capped command


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """A molecule's table of 4 pressures x 5 temperatures with cross sections that differ at
    every node, and a collision pair's file of 4 temperatures."""
    folder = tmp_path_factory.mktemp("tables")
    rng = np.random.default_rng(7)
    wn = np.linspace(2000.0, 20000.0, 400)
    sigma = 10.0 ** rng.uniform(-24.0, -20.0, (4, 5, len(wn)))
    h2o = write_xsec(folder / "H2O.h5", sigma, p=(1e-6, 1e-3, 1.0, 1e2),
                     t=(500.0, 900.0, 1400.0, 2000.0, 3000.0), wn=wn)
    cia = write_cia(folder / "H2-H2.cia", (400.0, 1000.0, 1800.0, 3000.0), wn[::4],
                    10.0 ** rng.uniform(-46.0, -44.0, len(wn[::4])))
    return dict(molecules={"H2O": h2o}, cia=[cia])


def _arrays(model, temperature, by_source):
    result = model.evaluate({"isothermal": float(temperature)}, sources=by_source)
    found = dict(result.outputs())
    if by_source:
        found.update({f"source {k}": v for k, v in result.sources.items()})
    return found


@pytest.mark.parametrize("by_source", [False, True], ids=["together", "by source"])
def test_threads_sharing_a_model_give_the_serial_spectra(tables, by_source):
    """Eight threads evaluate one model (both geometries) 3000 times at temperatures that
    change at every call, switching as often as the interpreter lets them: each spectrum is
    the serial one, bit for bit. (Threads that shared what a call located on the tables gave
    a dozen wrong spectra here, without an error.)"""
    model = ForwardModel("both", **STATIC, **tables)
    serial = [_arrays(ForwardModel("both", **STATIC, **tables), t, by_source)
              for t in TEMPERATURES]
    order = np.random.default_rng(3).permutation(np.tile(np.arange(len(TEMPERATURES)), 250))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            found = list(pool.map(lambda k: (k, _arrays(model, TEMPERATURES[k], by_source)),
                                  order))
    finally:
        sys.setswitchinterval(interval)
    wrong = [TEMPERATURES[k] for k, arrays in found
             if any(not np.array_equal(v, serial[k][name]) for name, v in arrays.items())]
    assert not wrong, f"{len(wrong)} of {len(found)} evaluations differ, first at {wrong[0]} K"


def test_a_dask_worker_of_four_threads_gives_the_serial_grid(tables):
    """The grid's own task (1920 cells) on a worker of 4 threads (in this process, its
    messages passed in memory): the threads share the model the worker cached, and every cell
    is the serial one."""
    distributed = pytest.importorskip("distributed")
    model = ForwardModel("both", **STATIC, **tables)
    description = json.dumps(model.describe())
    rows = TEMPERATURES[np.random.default_rng(5).permutation(
        np.tile(np.arange(len(TEMPERATURES)), 160))][:, None]
    blocks = np.array_split(rows, 32)
    serial = [grid_run.compute_block(model, ["isothermal"], block, {}) for block in blocks]
    with bounded(300), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=4, processes=False,
                                     dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        futures = [client.submit(grid_run._compute_task, description, ["isothermal"], block,
                                 {}, pure=False) for block in blocks]
        distributed.wait(futures, timeout=240)
        found = client.gather(futures)
    for got, want in zip(found, serial):
        assert list(got["status"]) == list(want["status"]) and not any(got["reasons"])
        for name in model.outputs:
            assert np.array_equal(got["outputs"][name], want["outputs"][name]), name


# ---- memory --------------------------------------------------------------------------------

def _capped():
    resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP))



def command(module, args, cwd, timeout=240):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run([sys.executable, "-m", module, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, env=env, preexec_fn=_capped)


def _large_table(path, name):
    """A table of ExoMol's size (22 pressures x 27 temperatures x 2e5 wavenumbers), of which
    only the header is written: its chunks read as their fill value."""
    n = 200000
    with h5py.File(path, "w") as f:
        f["p"] = np.logspace(-5.0, 2.0, 22)
        f["t"] = np.linspace(300.0, 3000.0, 27)
        f["bin_edges"] = np.linspace(100.0, 30000.0, n)
        f.create_dataset("xsecarr", shape=(22, 27, n), dtype="f8", chunks=(1, 1, n),
                         fillvalue=1e-25)
        f["mol_name"] = name


# 1e5 wavenumbers from 1000 to 10000 cm^-1: three such tables hold 1.3 GB on them
WIDE = ["--layers", "20", "--wn-min", "1000", "--wn-max", "10000", "--resolution", "43430",
        "--molecule", "H2O=H2O.h5", "--molecule", "CO=CO.h5"]
THREE = [*WIDE, "--molecule", "CH4=CH4.h5"]
FREE = ["--free", "isothermal=uniform:800:2000", "--free", "logkappa=uniform:-5:-1"]
MODEL = "a model of 20 layers x 1e+05 wavenumbers with 3 tables (1.33 GB on its wavenumbers)"


@pytest.mark.parametrize("module, args, words, made", [
    ("exokern.spectrum", [*THREE, "--no-plot", "--output", "out"], MODEL, "out"),
    ("exokern.retrieval", [*THREE, *FREE, "--workers", "1", "--no-plot", "--output", "out"],
     MODEL, "out"),
    ("exokern.grid", [*THREE, "--workers", "1", "--axis", "isothermal=800:900:2",
                      "grid.zarr"], MODEL, "grid.zarr"),
    # two tables fit one model, not the grid's worker's copy beside it
    ("exokern.grid", [*WIDE, "--workers", "1", "--axis", "isothermal=800:900:2",
                      "grid.zarr"], "in a local worker and in this process", "grid.zarr"),
])
def test_tables_beyond_the_memory_are_refused_before_they_are_read(tmp_path, module, args,
                                                                   words, made):
    for name in ("H2O", "CO", "CH4"):
        _large_table(tmp_path / f"{name}.h5", name)
    before = sorted(os.listdir(tmp_path))
    run = command(module, [*args, "--memory-limit", "2"], tmp_path)
    assert_refused(run, words, "needs about", "more than the 2 GB")
    assert sorted(os.listdir(tmp_path)) == before and not (tmp_path / made).exists()


def test_tables_within_the_estimate_are_read_in_the_capped_space(tmp_path):
    """The estimate that refuses them above holds: under the capped address space, with no
    limit of its own, the same model reads its tables and writes its spectrum."""
    for name in ("H2O", "CO", "CH4"):
        _large_table(tmp_path / f"{name}.h5", name)
    run = command("exokern.spectrum", [*THREE, "--no-plot", "--output", "out"], tmp_path)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out" / "spectrum.npz").exists()


@pytest.mark.parametrize("bins, resolution, sampler", [
    (300000, "300", ["--sampler", "dynesty", "--live", "40"]),  # the bins' share
    (300000, "300", ["--sampler", "nautilus", "--live", "60"]),
    (2000, "5e5", ["--sampler", "dynesty", "--live", "40"]),  # the wavenumbers' share
])
def test_a_posterior_beyond_the_memory_is_refused_before_sampling(tmp_path, bins, resolution,
                                                                  sampler):
    """The draws of the posterior over the data's bins (its bands and its file) are estimated
    with the data: refused before a point is sampled, nothing written."""
    pytest.importorskip(sampler[1])
    edges = np.exp(np.linspace(0.0, np.log(5.0), bins + 1))
    with open(tmp_path / "data.csv", "w") as stream:
        stream.write("wavelength,width,depth,error\n")
        stream.writelines(f"{(a + b) / 2!r},{b - a!r},0.0121,1e-4\n"
                          for a, b in zip(edges[:-1].tolist(), edges[1:].tolist()))
    args = ["data.csv", "--layers", "20", "--resolution", resolution, "--workers", "1", *FREE,
            *sampler, "--no-plot", "--output", "out"]
    run = command("exokern.retrieval", args, tmp_path, timeout=120)
    assert_refused(run, "the posterior's 400 draws of a model of", f"over {bins} bins",
                   "this run may take")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("draws, columns", [(400, 9000), (7, 4096), (1, 3), (400, 1)])
def test_the_bands_are_numpy_percentiles_of_all_draws(draws, columns):
    """Made a block of columns at a time, the bands are numpy's percentiles of the whole
    stack of draws, bit for bit; ties and repeated values included."""
    rng = np.random.default_rng(draws + columns)
    spectra = rng.standard_normal((draws, columns))
    spectra[:, ::5] = 1.0
    binned = np.round(rng.standard_normal((draws, columns + 1)), 1)
    bands = Draws(np.zeros((draws, 1)), spectra, binned).bands()
    for (which, stack), (name, level) in itertools.product(
            (("spectrum", spectra), ("binned", binned)), LEVELS.items()):
        assert np.array_equal(bands[f"{which}_{name}"], np.percentile(stack, level, axis=0))
