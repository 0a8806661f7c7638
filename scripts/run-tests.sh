#!/usr/bin/env bash
# Builds kelmon into .venv and runs the tests: every one, or those the arguments name
# (pytest's own arguments: files, -k, -x ...).
KELMON_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/setup-venv.sh"
cd "$KELMON_ROOT"
exec "$PYTHON" -m pytest -q "$@"  # pyproject.toml: testpaths = tests
