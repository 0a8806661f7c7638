# Sourced by setup-venv.sh: whether .venv holds kelmon as the sources are now, so that a
# run skips a build and install that would change nothing. The stamp, build/install.stamp,
# holds the key of the last successful install (a hash of every file that goes into the
# build, of the venv and of the build's environment) and the extras installed with that
# key. An install in progress, or one that failed or was stopped, leaves
# build/install.pending, and no stamp counts while it is there. Needs KELMON_ROOT, VENV
# and KELMON_EXTRAS.

STAMP="$KELMON_ROOT/build/install.stamp"
PENDING="$KELMON_ROOT/build/install.pending"

# The files that go into the build and the install, NUL-separated: in a git checkout
# tracked and untracked ones that .gitignore does not exclude, elsewhere every file but
# caches and built models.
build_inputs() {
    local paths=(engine bindings python models CMakeLists.txt pyproject.toml
                 scripts/setup-venv.sh scripts/install-stamp.sh)
    if git -C "$KELMON_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$KELMON_ROOT" ls-files -z --cached --others --exclude-standard -- "${paths[@]}"
    else
        (cd "$KELMON_ROOT" && find "${paths[@]}" -type f ! -path '*/__pycache__/*' \
            ! -name '*.pyc' ! -path 'python/kelmon_jax/models/*' ! -path '*.egg-info/*' \
            -print0 2>/dev/null | sort -z)
    fi
}

# The key of an install from the sources as they are now.
install_key() {
    {
        # A venv made anew (another pyvenv.cfg) holds no kelmon, whatever build/ says.
        echo "venv $(stat -c '%i %.9Y' "$VENV/pyvenv.cfg" 2>/dev/null)"
        echo "environment ${CC:-}|${CXX:-}|${CFLAGS:-}|${CXXFLAGS:-}|${CMAKE_ARGS:-}"
        build_inputs | (cd "$KELMON_ROOT" && while IFS= read -r -d '' file; do
            [ -f "$file" ] && printf '%s\0' "$file"  # a tracked file deleted counts by name
        done | xargs -0 -r sha256sum)
        build_inputs | tr '\0' '\n'
    } | sha256sum | cut -d' ' -f1
}

# Whether the last install had this key and these extras (KELMON_REBUILD=1: never).
install_is_current() {
    local key=$1
    [ -z "${KELMON_REBUILD:-}" ] && [ ! -e "$PENDING" ] && [ -f "$STAMP" ] \
        && [ "$(head -n 1 "$STAMP")" = "$key" ] \
        && tail -n +2 "$STAMP" | grep -qxF -- "$KELMON_EXTRAS"
}

begin_install() {
    mkdir -p "$(dirname "$PENDING")"
    : > "$PENDING"
}

# After a successful install with this key: the key, and the extras installed with it
# (added to those of earlier installs with the same key).
record_install() {
    local key=$1 extras=$KELMON_EXTRAS
    if [ -f "$STAMP" ] && [ "$(head -n 1 "$STAMP")" = "$key" ]; then
        extras=$(tail -n +2 "$STAMP"; echo "$KELMON_EXTRAS")
    fi
    printf '%s\n%s\n' "$key" "$(printf '%s\n' "$extras" | sort -u)" > "$STAMP"
    rm -f "$PENDING"
}
