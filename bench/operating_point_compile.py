"""Compile time of jax.jit(batch.operating_point) for a model with many operating-point
variables, against returning every variable as an output of its own (what a dict of
columns costs XLA: one output slice per variable), and the time to read every variable
by name from the result outside jit.

    python bench/operating_point_compile.py [LIBRARY.osdi] [--devices N]

Without a library, the large test model (models/mosfet.c) is built and used. Prints
seconds; the machine is shared, so read the ratio.
"""
from __future__ import annotations

import argparse
import pathlib
import sys
import time

import jax
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import model_builds  # noqa: E402

import kelmon_jax as kj  # noqa: E402

jax.config.update("jax_enable_x64", True)


def compile_seconds(function, voltages) -> float:
    start = time.perf_counter()
    jax.jit(function).lower(voltages).compile()
    return time.perf_counter() - start


def read_all_seconds(point: kj.OperatingPoint) -> float:
    start = time.perf_counter()
    columns = [point[name] for name in point]
    jax.block_until_ready(columns)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", nargs="?", help="compiled model (default: the test MOSFET)")
    parser.add_argument("--devices", type=int, default=64)
    args = parser.parse_args()
    path = args.library or model_builds.build("mosfet")
    model = kj.load(path, analysis="dc")
    print(f"{model!r}, {len(model.operating_point_variables)} operating-point variables, "
          f"{args.devices} devices")
    voltages = np.zeros((args.devices, model.num_nodes))
    with model.prepare(model.params(args.devices)) as batch:
        rows = {
            "one array (batch.operating_point)": compile_seconds(batch.operating_point, voltages),
            "one variable (point['name'])": compile_seconds(
                lambda v: batch.operating_point(v)[model.operating_point_variables[0].name],
                voltages),
            "every variable its own output": compile_seconds(
                lambda v: dict(batch.operating_point(v)), voltages),
        }
        for label, seconds in rows.items():
            print(f"  compile, {label:36s} {seconds:8.3f} s")
        point = jax.jit(batch.operating_point)(voltages)
        print(f"  reading every variable by name, outside jit  {read_all_seconds(point):8.3f} s "
              f"(again: {read_all_seconds(point):.3f} s)")


if __name__ == "__main__":
    main()
