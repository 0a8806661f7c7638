"""The README's main job runs end to end and converges."""
import pathlib
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.jax
DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demo_solves_the_ladder_and_writes_the_plot(tmp_path):
    done = subprocess.run([sys.executable, str(DEMO), str(tmp_path)], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    final = float(re.search(r"final\s+(\S+)", done.stdout).group(1))
    assert final < 1e-12
    norms = [float(x) for x in re.findall(r"^\s+\d+\s+(\S+)$", done.stdout, re.M)]
    assert norms[-1] < 1e-10 and norms[-2] < 1e-6  # the last steps converge quadratically
    for picture in ("diode_iv.png", "bode.png", "rectifier.png", "noise.png"):
        assert (tmp_path / picture).stat().st_size > 10_000
    assert "RC step, trapezoidal" in done.stdout and "Bode plot saved" in done.stdout
    for picture in ("diode_fit.png", "inverter_sizing.png"):  # parameters through DC solves
        assert (tmp_path / picture).stat().st_size > 10_000
    assert "noise spectrum saved" in done.stdout
    assert "ring oscillator waveforms saved" in done.stdout
    assert (tmp_path / "ring_oscillator.png").stat().st_size > 10_000
