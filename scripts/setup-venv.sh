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

# pip's line for each package it fetches, as "  fetching NAME" (a first run fetches for
# minutes; later runs find everything installed and say nothing).
FETCHING='s/^ *Collecting \([^ ;]*\).*/  fetching \1/p'

# The build tools: pip's whole output in build/setup.log, shown when the install fails.
install_build_tools() {
    local log="$KELMON_ROOT/build/setup.log"
    mkdir -p "$KELMON_ROOT/build"
    if ! { "$PYTHON" -m pip install --progress-bar off --upgrade pip \
           && build_requirements | "$PYTHON" -m pip install --progress-bar off -r /dev/stdin; } \
        2>&1 | tee "$log" | sed -u -n -e "$FETCHING"; then
        tail -n 40 "$log"
        echo "kelmon: installing the build tools failed; pip's output is in $log" >&2
        return 1
    fi
}

# Of pip's and Ninja's output, the packages fetched and the compiler steps: Ninja's
# "[3/52] Building CXX object CMakeFiles/x.dir/engine/a.cpp.o" as "  [3/52] engine/a.cpp.o"
# (the sanitizer builds show their steps the same way).
show_steps() {
    sed -u -n -e "$FETCHING" -e 's/ [^ ]*site-packages\// /' \
        -e 's/^ *\(\[[0-9]*\/[0-9]*\]\) [A-Za-z ]* \(CMakeFiles\/[^/]*\.dir\/\)\{0,1\}\([^ ]*\)$/  \1 \3/p'
}

# The first build takes minutes: show the packages fetched and the compiler steps as
# they happen and keep pip's whole output in a log, shown in full when the install fails.
install_kelmon() {
    local log="$KELMON_ROOT/build/install.log"
    mkdir -p "$KELMON_ROOT/build"
    echo "kelmon: building and installing into .venv (log: build/install.log)"
    if ! "$PYTHON" -m pip install -v --progress-bar off --no-build-isolation \
        "$KELMON_ROOT[$KELMON_EXTRAS]" 2>&1 \
        | tee "$log" | show_steps; then
        tail -n 80 "$log"
        echo "kelmon: the install failed; the whole output is in $log" >&2
        return 1
    fi
}

VENV="$KELMON_ROOT/.venv"
PYTHON="$VENV/bin/python"
if [ ! -x "$PYTHON" ]; then
    "$(find_python)" -m venv "$VENV"
    echo "kelmon: created .venv; installing pip and the build tools into it (first run only):" \
        $(build_requirements | tr '\n' ' ')
fi
export PATH="$VENV/bin:$PATH"
# Build requirements go into the venv so that rebuilds reuse them and the CMake build
# directory; the package is built and installed again whenever anything that goes into
# the build has changed since its last install (see install-stamp.sh).
source "$KELMON_ROOT/scripts/install-stamp.sh"
INSTALL_KEY=$(install_key)
if install_is_current "$INSTALL_KEY"; then
    echo "kelmon: .venv is up to date (nothing that goes into the build changed since its" \
         "last install; KELMON_REBUILD=1 installs again)"
else
    begin_install
    install_build_tools
    install_kelmon
    record_install "$INSTALL_KEY"
fi
