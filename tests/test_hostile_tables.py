"""The table files against a careful but hostile user: a molecule named as no molecule is, a
table of another molecule, a folder given as a pattern, a source given twice, a file that is
HDF5 in name only, and a table replaced under its name while a grid or a retrieval waits to be
resumed. Each command runs in a subprocess with a timeout; each refusal is one line, exit 2,
nothing made or changed."""

import os
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from exokern.model import ForwardModel  # noqa: E402
from exokern.opacity import TableError  # noqa: E402
from exokern.opacity.identity import Changed  # noqa: E402
from helpers import assert_refused, interrupted  # noqa: E402
from test_opacity import write_cia, write_xsec  # noqa: E402

WN = np.linspace(500.0, 40000.0, 80)  # wider than any model here
SMALL = ["--layers", "20", "--resolution", "200"]
FREE = ["--workers", "1", "--no-plot", "--free", "isothermal=uniform:800:2000",
        "--free", "log_H2O=uniform:-6:-2"]
SAMPLERS = {"dynesty": ["--sampler", "dynesty", "--live", "40", "--dlogz", "1", "--batch", "4"],
            "nautilus": ["--sampler", "nautilus", "--live", "60", "--effective", "300"],
            "ultranest": ["--sampler", "ultranest", "--live", "40", "--dlogz", "1"]}


def command(name, args, cwd, timeout=120, env=None, **kw):
    environment = {k: v for k, v in os.environ.items() if k != "EXOKERN_TABLES"}
    environment.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
                       DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s", **(env or {}))
    return subprocess.run([sys.executable, "-m", f"exokern.{name}", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout, env=environment, **kw)


def run_of(name):
    """The arguments that make `name` (spectrum, grid, retrieval) run with its output in out."""
    return {"spectrum": [*SMALL, "--no-plot", "--output", "out"],
            "grid": [*SMALL, "--workers", "1", "--axis", "isothermal=800,900", "out"],
            "retrieval": [*SMALL, *FREE, *SAMPLERS["dynesty"], "--output", "out"]}[name]


def snapshot(folder):
    """Every file under `folder` with its size and time of modification, every folder's name;
    the runs' lock files left out (a refused run may clear a killed run's stale lock)."""
    found = {}
    for root, dirs, names in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = "folder"
        for name in names:
            if name.startswith(".") and name.endswith(".lock"):
                continue
            path = os.path.join(root, name)
            stat = os.lstat(path)
            found[os.path.relpath(path, folder)] = (stat.st_size, stat.st_mtime_ns)
    return found


@pytest.fixture
def tables(tmp_path):
    """A folder of tables: H2O's, a table of H2O under CO2's name, H2-H2's absorption."""
    folder = tmp_path / "tables"
    folder.mkdir()
    write_xsec(folder / "H2O_test.h5", 1e-22, wn=WN, name="H2O")
    write_xsec(folder / "CO2_test.h5", 1e-22, wn=WN, name="H2O", array_name=True)
    write_cia(folder / "H2-H2.cia", [500.0, 3000.0], np.linspace(100.0, 40000.0, 40), 1e-45)
    return folder


# ---- a molecule is a formula whose mass is known ------------------------------------------

@pytest.mark.parametrize("name, program, words", [
    ("../outside/etc", "spectrum", ["'../outside/etc' is not a chemical formula"]),
    ("H*", "grid", ["'H*' is not a chemical formula"]),
    ("h2o", "retrieval-nautilus", ["'h2o' is not a chemical formula"]),
    ("pcloud", "retrieval-dynesty", ["'pcloud' is not a chemical formula"]),
    ("haze", "grid", ["'haze' is not a chemical formula"]),
    ("HDO", "retrieval-dynesty", ["the formula HDO holds D"]),
    ("HDO", "retrieval-nautilus", ["the formula HDO holds D"]),
    ("H2", "spectrum", ["H2 is the filling gas with He"]),
    ("He", "retrieval-nautilus", ["He is the filling gas with H2"]),
])
def test_a_molecule_is_a_formula_whose_mass_is_known(tmp_path, tables, name, words, program):
    outside = tmp_path / "outside"
    outside.mkdir()
    write_xsec(outside / "etc_x.h5", 1e-22, wn=WN, name="H2O")
    table = str(tables / "H2O_test.h5")
    with pytest.raises(ValueError, match=words[0].replace("*", r"\*")):
        ForwardModel("transmission", layers=20, resolution=200, molecules={name: table})
    name_of, _, sampler = program.partition("-")
    args = run_of(name_of)
    if sampler:
        args = [*SMALL, *FREE[:-2], *SAMPLERS[sampler], "--output", "out"]
    before = snapshot(tmp_path)
    for given in ([f"{name}={table}"], [name, "--tables", "tables"]):
        run = command(name_of, ["--molecule", *given, *args], tmp_path)
        assert_refused(run, *words)
        assert snapshot(tmp_path) == before


# ---- a table is its molecule's, a folder is a folder taken as it is named ----------------

def test_a_table_and_a_folder_are_what_they_are_given_as(tmp_path, tables):
    (tmp_path / "run1").mkdir()
    write_xsec(tmp_path / "run1" / "H2O_test.h5", 1e-22, wn=WN, name="H2O")
    (tmp_path / "plain").mkdir()
    cases = [
        (["--molecule", "CO2", "--tables", "tables"], {},
         ["CO2_test.h5 is a table of H2O (its mol_name), not of CO2; give it as H2O"]),
        (["--molecule", "CO2=tables/H2O_test.h5"], {}, ["is a table of H2O", "not of CO2"]),
        (["--molecule", "H2O", "--tables", "run[1]"], {}, ["run[1] (the folder of tables) "
                                                           "does not exist"]),
        (["--molecule", "H2O"], {"EXOKERN_TABLES": "run[1]"},
         ["run[1] (EXOKERN_TABLES) does not exist"]),
        (["--molecule", "H2O", "--tables", "tables/H2O_test.h5"], {},
         ["tables/H2O_test.h5 (the folder of tables) is not a folder"]),
        (["--molecule", "H2O=plain"], {}, ["plain is a folder, not the table of H2O"]),
        (["--cia", "plain"], {}, ["'plain' is not a pair's name A-B"]),
        (["--cia", "plain/"], {}, ["plain/ is a folder, not a collision-induced"]),
    ]
    before = snapshot(tmp_path)
    for args, env, words in cases:
        run = command("spectrum", [*args, *run_of("spectrum")], tmp_path, env=env)
        assert_refused(run, *words)
        assert snapshot(tmp_path) == before, args
    # a folder whose name holds pattern characters is that folder, and no other
    os.rename(tmp_path / "run1", tmp_path / "run[1]")
    (tmp_path / "run1").mkdir()
    run = command("spectrum", ["--molecule", "H2O", "--tables", "run[1]",
                               *run_of("spectrum")], tmp_path)
    assert run.returncode == 0, run.stderr
    run = command("spectrum", ["--molecule", "H2O", "--tables", "run1", "--output", "o2",
                               *run_of("spectrum")[:-2]], tmp_path)
    assert_refused(run, "no file for the molecule H2O in run1")


# ---- a source given twice -----------------------------------------------------------------

@pytest.mark.parametrize("program", ["spectrum", "grid", "retrieval"])
@pytest.mark.parametrize("args, words", [
    (["--molecule", "H2O=tables/H2O_test.h5", "--molecule", "H2O=tables/CO2_test.h5"],
     ["--molecule H2O is given twice"]),
    (["--molecule", "H2O=tables/H2O_test.h5", "--molecule", "CO2=tables/H2O_test.h5"],
     ["H2O_test.h5 is given for both H2O and CO2"]),
    (["--cia", "tables/H2-H2.cia", "--cia", "tables/H2-H2.cia"],
     ["H2-H2.cia is given twice"]),
    (["--tables", "tables", "--cia", "H2-H2", "--cia", "tables/../tables/H2-H2.cia"],
     ["H2-H2.cia is given twice"]),
])
def test_a_source_given_twice_is_refused(tmp_path, tables, program, args, words):
    os.symlink(tables, tmp_path / "linked")
    before = snapshot(tmp_path)
    run = command(program, [*args, *run_of(program)], tmp_path)
    assert_refused(run, *words)
    assert snapshot(tmp_path) == before


def test_a_pair_given_under_two_names_is_added_once(tmp_path, tables):
    os.symlink(tables / "H2-H2.cia", tmp_path / "again.cia")
    with pytest.raises(TableError, match="are the same file, given twice"):
        ForwardModel(cia=[str(tables / "H2-H2.cia"), str(tmp_path / "again.cia")])
    write_cia(tmp_path / "copy.cia", [500.0, 3000.0], np.linspace(100.0, 40000.0, 40), 1e-45)
    with pytest.raises(TableError, match="the pair H2-H2 is given twice"):
        ForwardModel(cia=[str(tables / "H2-H2.cia"), str(tmp_path / "copy.cia")])


# ---- a file that is HDF5 in name only -----------------------------------------------------

def _group(path):
    write_xsec(path, 1e-22, wn=WN)
    with h5py.File(path, "a") as f:
        del f["t"]
        f.create_group("t")


def _compound(path):
    write_xsec(path, 1e-22, wn=WN)
    with h5py.File(path, "a") as f:
        del f["p"]
        f.create_dataset("p", data=np.array([(1e-6, 1), (1e2, 2)], dtype=[("a", "f8"),
                                                                          ("b", "i4")]))


def _dangling(path):
    write_xsec(path, 1e-22, wn=WN)
    with h5py.File(path, "a") as f:
        del f["xsecarr"]
        f["xsecarr"] = h5py.ExternalLink("nowhere.h5", "/xsecarr")


def _loop(path):
    write_xsec(path, 1e-22, wn=WN)
    with h5py.File(path, "a") as f:
        del f["bin_edges"]
        f["bin_edges"] = h5py.SoftLink("/edges")
        f["edges"] = h5py.SoftLink("/bin_edges")


def _truncated(path):
    write_xsec(path, 1e-22, wn=WN)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def _folder(path):
    path.mkdir()


@pytest.mark.parametrize("make, words", [
    (_group, ["t is a group, not a dataset"]),
    (_compound, ["dataset p holds a compound type (a, b), not numbers"]),
    (_dangling, ["xsecarr is an external link (to /xsecarr in nowhere.h5)"]),
    (_loop, ["bin_edges is a link to /edges that leads nowhere or in a loop"]),
    (_truncated, ["the file is truncated"]),
    (_folder, ["is not a file (the one for the molecule H2O"]),
])
def test_a_malformed_table_is_named_in_one_line(tmp_path, make, words):
    (tmp_path / "tables").mkdir()
    path = tmp_path / "tables" / "H2O_bad.h5"
    make(path)
    with pytest.raises(TableError, match="H2O_bad.h5"):
        ForwardModel(molecules=str(tmp_path / "tables"))
    before = snapshot(tmp_path)
    given = ["--tables", "tables", "--molecule", "H2O"]
    if make is not _folder:
        given = ["--molecule", "H2O=tables/H2O_bad.h5"]
    run = command("spectrum", [*given, *run_of("spectrum")], tmp_path)
    assert_refused(run, "H2O_bad.h5", *words)
    assert snapshot(tmp_path) == before


# ---- a table replaced under its name -------------------------------------------------------

def _replace(tables, *, cia=False):
    """The H2O table (or the CIA file) replaced by one 3 % apart, under the same name."""
    if cia:
        write_cia(tables / "H2-H2.cia", [500.0, 3000.0], np.linspace(100.0, 40000.0, 40),
                  1.03e-45)
    else:
        write_xsec(tables / "H2O_test.h5", 1.03e-22, wn=WN, name="H2O")


@pytest.mark.parametrize("cia", [False, True], ids=["molecule", "cia"])
def test_a_grid_resumed_with_a_replaced_table_is_refused(tmp_path, tables, cia):
    pytest.importorskip("distributed")
    from exokern.cli import grid as grid_command
    from exokern.grid.store import create_store
    args = ["--molecule", "H2O", "--cia", "H2-H2", "--tables", "tables",
            *run_of("grid")[:-1], "grid.zarr"]
    parser = grid_command.build_parser("exokern-grid")
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        grid, model, fixed = grid_command._parse(parser, parser.parse_args(args))
    finally:
        os.chdir(cwd)
    # the store of that command made, none of its cells computed yet: an interrupted run
    create_store(str(tmp_path / "grid.zarr"), grid, model, fixed, 2)
    (tmp_path / ".grid.zarr.lock").touch()  # the lock every run leaves beside its store
    described = model.describe()
    _replace(tables, cia=cia)
    name = "H2-H2.cia" if cia else "H2O_test.h5"
    with pytest.raises(Changed, match=f"another {name}"):
        ForwardModel.from_description(described)
    before = snapshot(tmp_path)
    run = command("grid", args, tmp_path)
    assert_refused(run, f"grid.zarr holds a grid made with another {name}",
                   "its contents differ")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("sampler, name", [
    ("dynesty", "retrieval.checkpoint"),
    ("nautilus", "retrieval.checkpoint.h5"),
    ("ultranest", "retrieval.checkpoint.ultranest/results/points.hdf5"),
])
def test_a_retrieval_resumed_with_a_replaced_table_is_refused(tmp_path, tables, sampler,
                                                              name):
    pytest.importorskip(sampler)
    args = ["--molecule", "H2O", "--tables", "tables", *SMALL, *FREE, *SAMPLERS[sampler],
            "--checkpoint-every", "0.001", "--output", "out"]
    interrupted(tmp_path, args, tmp_path / "out" / name)
    if sampler == "dynesty":  # killed while writing its checkpoint through the temporary name
        (tmp_path / "out" / "retrieval.checkpoint.tmp").touch()
    _replace(tables)
    before = snapshot(tmp_path)
    run = command("retrieval", args, tmp_path, timeout=180)
    assert_refused(run, "is the checkpoint of a retrieval made with another H2O_test.h5",
                   "its contents differ")
    assert snapshot(tmp_path) == before
