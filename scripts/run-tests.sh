#!/usr/bin/env bash
# Builds kelmon into .venv and runs every test.
KELMON_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/setup-venv.sh"
cd "$KELMON_ROOT"
exec "$PYTHON" -m pytest -q tests "$@"
