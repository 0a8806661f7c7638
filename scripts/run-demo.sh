#!/usr/bin/env bash
# Builds kelmon into .venv and runs the JAX demo with the bundled diode model.
KELMON_EXTRAS=demo
source "$(dirname "${BASH_SOURCE[0]}")/setup-venv.sh"
cd "$KELMON_ROOT"
exec "$PYTHON" examples/demo.py "$@"
