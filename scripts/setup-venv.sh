# Sourced by the run-* scripts: creates .venv with CPython 3.12 or newer (from
# pyenv when it is not the active Python) and installs kelmon into it. Everything
# the build needs besides a C/C++ compiler, CMake and Ninja included, comes from
# PyPI into the venv, whose bin/ then leads PATH.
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

# The build requirements of pyproject.toml plus the CMake it asks for and Ninja.
build_requirements() {
    "$PYTHON" - "$KELMON_ROOT/pyproject.toml" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    project = tomllib.load(file)
cmake = project["tool"]["scikit-build"]["cmake"]["version"]
print("\n".join(project["build-system"]["requires"] + ["cmake" + cmake, "ninja"]))
EOF
}

# The first build takes minutes: show the compiler steps as they happen and keep
# pip's whole output in a log, shown in full when the install fails.
install_kelmon() {
    local log="$KELMON_ROOT/build/install.log"
    mkdir -p "$KELMON_ROOT/build"
    echo "kelmon: building and installing into .venv (log: build/install.log)"
    if ! "$PYTHON" -m pip install -v --no-build-isolation "$KELMON_ROOT[$KELMON_EXTRAS]" 2>&1 \
        | tee "$log" | sed -u -n -e 's/ [^ ]*site-packages\// /' \
        -e 's/^ *\(\[[0-9]*\/[0-9]*\]\) [A-Za-z ]* \(CMakeFiles\/[^/]*\.dir\/\)\{0,1\}\([^ ]*\)$/  \1 \3/p'; then
        tail -n 80 "$log"
        echo "kelmon: the install failed; the whole output is in $log" >&2
        return 1
    fi
}

VENV="$KELMON_ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
    echo "kelmon: creating .venv and installing the build tools (first run only)"
    "$(find_python)" -m venv "$VENV"
fi
PYTHON="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"
"$PYTHON" -m pip install --quiet --upgrade pip
# Build requirements go into the venv so that rebuilds reuse them and the
# CMake build directory; the package itself is rebuilt on every run.
build_requirements | "$PYTHON" -m pip install --quiet -r /dev/stdin
install_kelmon
