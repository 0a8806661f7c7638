"""kelmon's transient (kj.transient) of a suite circuit (bench/suite.py) with the published
settings and kelmon's own tolerances, against the simulator's cached reference of
suite_reference.py (run that first).

    python bench/suite_kelmon.py --circuit NAME [--reference 1e-6] [--reltol R]
                                 [--threads 1] [--again]

Step, stop and maxstep are the circuit's (without a published maxstep, kelmon's default);
a circuit that starts from zeros gets initial= zeros. The output buffers hold 1.5 times the
points the published maxstep asks for (at least a million). Seconds: the first call, compiling
included; --again times a second call too. The result goes to
build/suite/<circuit>-kelmon-<reltol>.npz.
"""
from __future__ import annotations

import argparse
import math
import pathlib
import sys
import time

import jax
import numpy as np

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
import suite  # noqa: E402
import suite_reference as reference_runs  # noqa: E402

import kelmon_jax as kj  # noqa: E402

jax.config.update("jax_enable_x64", True)


def buffers(analysis: suite.Analysis) -> int:
    bound = 0 if analysis.max_step is None else analysis.stop / analysis.max_step
    return max(1_000_000, int(1.5 * bound))


def run(pc, circuit: suite.SuiteCircuit, options: dict):
    tran = circuit.analysis
    settings = dict(step=tran.step, outputs=circuit.outputs, max_points=buffers(tran),
                    max_steps=4 * buffers(tran), **options)
    if tran.max_step is not None:
        settings["max_step"] = tran.max_step
    if tran.zero_start:
        settings["initial"] = np.zeros(pc.num_unknowns)
    start = time.perf_counter()
    result = kj.transient(pc, tran.stop, **settings)
    jax.block_until_ready(result)
    return result, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--circuit", choices=sorted(suite.CIRCUITS), required=True)
    parser.add_argument("--reference", default="1e-6", help="the simulator run's reltol")
    parser.add_argument("--reltol", type=float, default=None, help="(kelmon's default)")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--again", action="store_true", help="time a second call too")
    args = parser.parse_args()
    circuit = suite.CIRCUITS[args.circuit]()
    options = {} if args.reltol is None else {"reltol": args.reltol}
    kj.set_num_threads(args.threads)
    with suite.kelmon_circuit(circuit).prepare() as pc:
        installed = pathlib.Path(kj.__file__).parent
        print(f"{circuit.title}: {pc!r}; kelmon_jax of {installed} (installed "
              f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime(installed.stat().st_mtime))} UTC)")
        result, seconds = run(pc, circuit, options)
        print(f"kelmon ({args.threads} thread(s)): {result.message()}; {seconds:.2f} s "
              f"(first call, compiling included)")
        if args.again:
            result, seconds = run(pc, circuit, options)
            print(f"kelmon again: {seconds:.2f} s")
        times, _ = result.waveform(circuit.outputs[0])
        waves = {node: result.waveform(node)[1] for node in circuit.outputs}
        completed = bool(result.completed)
    figures = {"accepted_points": int(result.accepted), "rejected_points": int(result.rejected),
               "failed": int(result.failed), "iterations": int(result.iterations),
               "seconds": seconds}
    tag = "default" if args.reltol is None else f"{args.reltol:g}"
    path = reference_runs.cache_path(circuit.name, "kelmon", tag)
    reference_runs.save(path, times, waves, figures, "" if completed else result.message())
    ref_path = reference_runs.cache_path(circuit.name, "vacask", args.reference)
    if not ref_path.exists():
        print(f"no reference at {ref_path}: run suite_reference.py --circuit {circuit.name} "
              f"--reference {args.reference}")
        return
    reference = reference_runs.load(ref_path)
    print(reference_runs.describe(f"vacask reltol {args.reference} (reference)", reference))
    mine = reference_runs.load(path)
    if not completed and len(times) > 1:  # what it did get, up to where it stopped
        print(f"measured up to t = {times[-1]:.4g} s of {circuit.analysis.stop:g} s")
        mine["message"] = ""
    reference_runs.print_errors(reference_runs.errors(circuit, mine, reference)
                                if len(times) > 1 else {})


if __name__ == "__main__":
    main()
