"""The simulator's runs of a suite circuit (bench/suite.py) at given relative tolerances,
cached, with its statistics, the circuit's measurements, and their error against a run at
a tight tolerance (the reference).

    python bench/suite_reference.py --circuit NAME [--reltol default 1e-4 ...]
                                    [--reference 1e-6] [--option name=value ...] [--fresh]

A reltol of "default" leaves the simulator's own (1e-3); the published settings (step, stop,
maxstep) are the circuit's. Each run goes to build/suite/<circuit>-vacask-<reltol>.npz (the
options in the name when given) and is read from there next time for the same netlist
(--fresh: run again); a run the simulator aborts is cached with its message. The simulator runs on 1 thread;
seconds are the whole process's wall time, Newton seconds its transient's Newton solver.
"""
from __future__ import annotations

import argparse
import hashlib
import math
import pathlib
import sys
import time

import numpy as np

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
import suite  # noqa: E402
import vacask_side  # noqa: E402

CACHE = BENCH.parent / "build" / "suite"
STATS = ("accepted_points", "rejected_points", "iterations", "newton_seconds")


def tag(reltol: str, options: dict[str, float]) -> str:
    return "-".join([reltol, *(f"{name}={value:g}" for name, value in sorted(options.items()))])


def cache_path(circuit: str, host: str, reltol: str, options=None) -> pathlib.Path:
    return CACHE / f"{circuit}-{host}-{tag(reltol, options or {})}.npz"


def save(path: pathlib.Path, times, waves: dict, figures: dict, message: str = "",
         key: str = "") -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, time=np.asarray(times), message=message, key=key,
             **{f"v:{name}": np.asarray(values) for name, values in waves.items()},
             **{f"n:{name}": value for name, value in figures.items()})


def load(path: pathlib.Path) -> dict:
    """{'time', 'waves': {output: volts}, 'figures': {counter: value}, 'message', 'key'}."""
    with np.load(path) as data:
        return {"time": data["time"], "message": str(data["message"]),
                "key": str(data["key"]) if "key" in data.files else "",
                "waves": {key[2:]: data[key] for key in data.files if key.startswith("v:")},
                "figures": {key[2:]: float(data[key]) for key in data.files
                            if key.startswith("n:")}}


def vacask_run(circuit: suite.SuiteCircuit, reltol: str, options: dict[str, float],
               fresh: bool = False) -> dict:
    """The simulator's run, from the cache when there for the same netlist."""
    path = cache_path(circuit.name, "vacask", reltol, options)
    settings = {**options, **({} if reltol == "default" else {"reltol": float(reltol)})}
    text = suite.netlist(circuit, settings)
    # The libraries' folder left out, so that another installation reads the same cache.
    key = hashlib.sha256(text.replace(vacask_side.host._package().MOD_DIR, "").encode()
                         ).hexdigest()[:16]
    if path.exists() and not fresh and load(path)["key"] == key:
        return load(path)
    start = time.perf_counter()
    try:
        raws, log = vacask_side.host.run_netlist(text, ["tran.raw"], timeout=7200,
                                                 arguments=["-n", "1"])
    except vacask_side.host.SimulatorError as error:
        output = str(error).split("--- output\n")[-1]
        reason = [line for line in output.splitlines() if "abort" in line.lower()
                  or "error" in line.lower() or "too small" in line.lower()]
        save(path, [], {}, {"seconds": time.perf_counter() - start},
             "; ".join(reason[-3:]) or output[-500:], key)
        return load(path)
    seconds = time.perf_counter() - start
    stats = vacask_side.parse_stats(log)[-1]
    vectors = raws["tran.raw"]
    save(path, vectors["time"].real, {node: vectors[node].real for node in circuit.outputs},
         {"seconds": seconds, **{name: getattr(stats, name) for name in STATS}}, key=key)
    return load(path)


def errors(circuit: suite.SuiteCircuit, run: dict, reference: dict) -> dict[str, float]:
    """The run's measurements, each with its difference from the reference's; the waveform
    errors of the circuit's signals relative to their swing."""
    if run["message"] or reference["message"]:
        return {}
    mine = circuit.measure(run["time"], run["waves"])
    theirs = circuit.measure(reference["time"], reference["waves"])
    found = {}
    for name, value in mine.items():
        found[name] = value
        found[f"  error of {name}"] = abs(value - theirs[name])
    signals = circuit.signals(run["waves"])
    for name, ref in circuit.signals(reference["waves"]).items():
        found[f"waveform error of {name} / swing"] = suite.waveform_error(
            run["time"], signals[name], reference["time"], ref)
    return found


def describe(label: str, run: dict) -> str:
    figures = run["figures"]
    if run["message"]:
        return f"{label}: failed after {figures.get('seconds', math.nan):.1f} s: {run['message']}"
    counts = ", ".join(f"{name} {figures[name]:.6g}" if name.endswith("seconds") else
                       f"{name} {int(figures[name])}" for name in STATS if name in figures)
    return f"{label}: {counts}, {figures['seconds']:.2f} s wall"


def print_errors(found: dict[str, float]) -> None:
    for name, value in found.items():
        text = f"{int(value):#x}" if name.startswith("product") and math.isfinite(value) \
            else f"{value:.6g}"
        print(f"    {name}: {text}")


def options_of(pairs: list[str]) -> dict[str, float]:
    return {name: float(value) for name, value in (pair.split("=", 1) for pair in pairs)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--circuit", choices=sorted(suite.CIRCUITS), required=True)
    parser.add_argument("--reltol", nargs="+", default=["default"],
                        help='relative tolerances ("default": the simulator\'s own)')
    parser.add_argument("--reference", default="1e-6", help="the reference's reltol")
    parser.add_argument("--option", action="append", default=[],
                        help="another simulator option, name=value (all runs)")
    parser.add_argument("--fresh", action="store_true", help="run again even when cached")
    args = parser.parse_args()
    circuit = suite.CIRCUITS[args.circuit]()
    options = options_of(args.option)
    print(f"{circuit.title}: {circuit.num_devices} devices, {circuit.analysis}")
    reference = vacask_run(circuit, args.reference, options, args.fresh)
    print(describe(f"vacask reltol {args.reference} (reference)", reference))
    if not reference["message"]:
        print_errors(circuit.measure(reference["time"], reference["waves"]))
    for reltol in args.reltol:
        if reltol == args.reference:
            continue
        run = vacask_run(circuit, reltol, options, args.fresh)
        print(describe(f"vacask reltol {reltol}", run))
        print_errors(errors(circuit, run, reference))


if __name__ == "__main__":
    main()
