"""The benchmark's tables flag every figure below the floor it is measured against: no
evaluation beats the library's own routines, so such a figure shows a noisy machine."""
import pathlib
import re
import sys
import types

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
import benchmark  # noqa: E402
import large_model  # noqa: E402

WARNING = "< below its floor: the machine was noisy; not a result"


def rows_of(printed: str, names) -> dict[str, list[str]]:
    """The table's lines of the named rows (name, threads, devices, figures...)."""
    table: dict[str, list[str]] = {}
    for line in printed.splitlines():
        row = re.match(r"(\S.*?)\s+\d+\s+\d+\s+\d", line)
        if row and row.group(1) in names:
            table.setdefault(row.group(1), []).append(line)
    return table


def large_model_figures(handle: float) -> dict[str, float]:
    return {"model floor": 100.0, "handle": handle, "handle-residual": 150.0,
            "sparse handle": 69.0, "jit dense": 300.0, "jit dense loop": 250.0,
            "jit sparse": 120.0, "jit sparse loop": 110.0, "compute": 10.0}


def test_large_model_rows_below_the_model_floor_are_flagged(capsys):
    model = types.SimpleNamespace(num_nodes=3, resist_jac_pairs=((0, 0),), react_jac_pairs=(),
                                  num_params=2)
    results = [(1, 256, large_model_figures(handle=77.0)), (2, 256, large_model_figures(200.0))]
    large_model.print_report("test", model, (1, 0), results)
    printed = capsys.readouterr().out
    table = rows_of(printed, ["handle", "sparse handle", "model floor", "jit dense"])
    assert [line.endswith(WARNING) for line in table["handle"]] == [True, False]
    assert all(line.endswith(WARNING) for line in table["sparse handle"])  # 0.69
    assert not any(WARNING in line for line in table["model floor"] + table["jit dense"])
    assert "sparse handle / model floor 0.69 (below the floor: noise);" in printed


@pytest.mark.parametrize("stateless, flagged", [(40.0, True), (400.0, False)])
def test_benchmark_rows_below_their_floor_are_flagged(capsys, stateless, flagged):
    figures = {"model floor": 10.0, "floor": 20.0, "handle": 30.0, "handle-residual": 25.0,
               "setup floor": 50.0, "stateless": stateless, "jax": 35.0}
    benchmark.print_table("test", [(1, 1024, figures)], naive=1000.0, naive_devices=256)
    table = rows_of(capsys.readouterr().out, ["stateless", "handle", "jax"])
    assert table["stateless"][0].endswith(WARNING) == flagged
    assert not any(WARNING in line for line in table["handle"] + table["jax"])
