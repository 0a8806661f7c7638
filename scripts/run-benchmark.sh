#!/usr/bin/env bash
# Builds kelmon into .venv and prints the benchmark table (several minutes; pass --quick
# for a shorter run).
KELMON_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/setup-venv.sh"
cd "$KELMON_ROOT"
exec "$PYTHON" bench/benchmark.py "$@"
