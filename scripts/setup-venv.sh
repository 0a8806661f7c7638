# Sourced by the run-* scripts: creates .venv with CPython 3.12 or newer (from
# pyenv when it is not the active Python) and installs kelmon into it.
set -euo pipefail
KELMON_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

find_python() {
    local candidate version
    local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
    for candidate in python3.12 python3.13 python3.14 python3 \
        $(ls -d "$pyenv_root"/versions/3.1[2-9]*/bin/python3 2>/dev/null | sort -rV); do
        version=$("$candidate" -c 'import sys; print(sys.version_info >= (3, 12))' 2>/dev/null) || continue
        if [ "$version" = True ]; then command -v "$candidate"; return 0; fi
    done
    echo "kelmon needs CPython 3.12 or newer; none found on PATH or under $pyenv_root" >&2
    return 1
}

VENV="$KELMON_ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
    "$(find_python)" -m venv "$VENV"
fi
PYTHON="$VENV/bin/python"
"$PYTHON" -m pip install --quiet --upgrade pip
# Build requirements go into the venv so that rebuilds reuse them and the
# CMake build directory; the package itself is rebuilt on every run.
"$PYTHON" -m pip install --quiet scikit-build-core nanobind jax jaxlib tbb-devel
"$PYTHON" -m pip install --quiet --no-build-isolation "$KELMON_ROOT[$KELMON_EXTRAS]"
