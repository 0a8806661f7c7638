"""The README's main job runs end to end and converges."""
import pathlib
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.jax
ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo.py"
PICTURES = {"diode_iv.png", "bode.png", "rectifier.png", "diode_fit.png", "inverter_sizing.png",
            "noise.png", "ring_oscillator.png", "multiplier.png", "chain_sizing.png"}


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
    # Every section under a numbered header, every picture announced as it is written and
    # named in the README's description of the demo.
    headers = [int(number) for number in re.findall(r"^== (\d+)\. \S.* ==$", done.stdout, re.M)]
    assert headers == list(range(1, 12))
    assert re.search(r"outputs spell (0x[0-9A-F]{8}), A x B = \1", done.stdout)
    delays = re.search(r"gradient steps in one jit .*: delay (\S+) ps -> (\S+) ps", done.stdout)
    assert float(delays.group(2)) < 0.8 * float(delays.group(1))  # the sizing shortens it
    written = {path.name for path in tmp_path.glob("*.png")}
    announced = re.findall(r" saved to (\S+)$", done.stdout, re.M)
    assert written == PICTURES and len(announced) == len(written)
    assert {pathlib.Path(path).name for path in announced} == written
    assert all(pathlib.Path(path).parent == tmp_path for path in announced)
    readme = (ROOT / "README.md").read_text()
    demo = readme[readme.index("Run the demo"):readme.index("Run all tests")]
    assert [name for name in sorted(PICTURES) if f"`{name}`" not in demo] == []


def test_the_ladder_is_solved_on_its_sparse_pattern():
    """The ladder's Newton loop carries no dense matrix of its unknowns: each iteration
    factors the sparse system (an O(n^3) dense factorization made the section take
    seconds for 602 unknowns)."""
    import jax
    import jax.numpy as jnp

    sys.path.insert(0, str(DEMO.parent))
    import demo
    import kelmon_jax as kj

    diode = kj.load(kj.example_model("diode"), analysis="dc")
    with demo.ladder(diode).prepare() as prepared:
        n = prepared.num_unknowns
        solve = demo.newton_solver(prepared)
        program = str(jax.make_jaxpr(solve)(jnp.zeros(n)))
        assert n > 600 and f"{n}]" in program and f"{n},{n}]" not in program
        x, iterations, _, final = solve(jnp.zeros(n).at[prepared.unknown("in")].set(5.0))
        assert float(final) < 1e-12 and 5 < int(iterations) < 30
