# Sourced by the CI scripts: work from the clone's root, with a scratch folder that is removed
# on exit, and a helper for fresh virtual environments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[1]}")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# fresh_venv DIR: a new virtual environment in DIR with a current pip.
fresh_venv() {
    python3 -m venv "$1"
    "$1/bin/python" -m pip install -q --upgrade pip
}

# The tests that can differ between numpy releases, Pythons, builds and vector paths: the
# kernels, their bindings and the packaging. The rest (the model, the commands, grids and
# retrievals, pure Python over the kernels) runs once, in the first environment of .ci/run.
kernel_tests=(tests/test_alkali.py tests/test_bad_input.py tests/test_cheader.py
              tests/test_chemistry.py tests/test_exp.py tests/test_forward.py tests/test_frame.py
              tests/test_hostile.py tests/test_kelvo.py tests/test_lifetimes.py tests/test_native.py
              tests/test_opacity_kernel.py tests/test_packaging.py tests/test_properties.py
              tests/test_quadra.py tests/test_simpson.py tests/test_utils.py)
# ... and at the declared floors of every dependency, the tests of what uses them.
floor_tests=("${kernel_tests[@]}" tests/test_model.py tests/test_opacity.py tests/test_cia.py
             tests/test_data.py tests/test_spectrum.py tests/test_retrieval.py
             tests/test_nautilus_speedups.py tests/test_readme.py)

# stage NAME: a heading with the minutes since the start, for the run's time by stage.
stage() {
    echo "=== $1 (at $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s) ==="
}
