"""A real multi-process run: two processes joined by jax.distributed on this machine, each
evaluating its share; the gathered results equal one process's bit for bit."""
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.jax
SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "examples" / "multiprocess.py"


def test_two_processes_equal_one():
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert "2 processes (2 in the job, 2 devices), 96 diodes, 48 per process: gathered results " \
           "identical to one process: True" in done.stdout
