"""The package's simulator (vacask) on the benchmark circuits: inverter chains and the
16 x 16 array multiplier of PSP 103.4 devices (cmos_circuits.py), operating point from a
cold start with the simulator's own options, on 1 and 2 threads. Prints, from its own
statistics, per circuit and thread count: Newton iterations and solver calls (more than
one when it steps gshunt or sources), milliseconds per iteration (whole iteration, device
evaluation and loading, sparse factor and solve; the simulator's wall times), an estimate
of its CPU time per iteration (all threads together), the operating point's total, and the process's wall and
CPU time; then whether every output sits at its expected logic level.
Runs interleave the thread counts; each row is the run with the least time per iteration.

    .venv/bin/python bench/vacask_baseline.py [--repeats N] [--chains 1000 5000]
        [--bits 16] [--operands A B ...] [--threads 1 2]

The machine is shared: CPU seconds well below wall seconds mean the run waited for a core.
"""
from __future__ import annotations

import argparse
import random

import cmos_circuits as cmos
import vacask_side

COLUMNS = ("circuit", "devices", "unknowns", "thr", "iters", "calls", "ms/it", "eval ms",
           "lin ms", "cpu ms/it", "op s", "wall s", "cpu s", "logic")
WIDTHS = (26, 7, 8, 3, 5, 5, 7, 7, 6, 9, 6, 6, 6, 5)


def row(name: str, circuit: cmos.CmosCircuit, run: vacask_side.Run) -> tuple:
    stats = run.stats["op"]
    per = 1e3 / stats.iterations
    logic = "ok" if run.levels(circuit) == circuit.expected else "WRONG"
    return (name, circuit.num_devices, run.system["unknowns"], run.system["threads"],
            stats.iterations, stats.newton_calls, f"{stats.ms_per_iteration:.2f}",
            f"{stats.load_seconds * per:.2f}", f"{stats.linear_seconds * per:.2f}",
            f"{cpu_per_iteration(run) * 1e3:.2f}", f"{stats.newton_seconds:.2f}", f"{run.seconds:.2f}", f"{run.cpu_seconds:.2f}",
            logic)


def cpu_per_iteration(run: vacask_side.Run) -> float:
    """An estimate of the CPU seconds of one iteration: the process's CPU time in the
    share the operating point took of its wall time. On a busy machine closer to the
    simulator's own cost than the wall time; the same as it on an idle one."""
    stats = run.stats["op"]
    return run.cpu_seconds * stats.newton_seconds / run.seconds / stats.iterations


def print_row(values) -> None:
    print("  ".join(str(v).rjust(w) for v, w in zip(values, WIDTHS)), flush=True)


def circuits(args) -> dict[str, cmos.CmosCircuit]:
    """The chains, the multiplier at all ones and at each operand pair (one random pair
    unless given)."""
    found = {f"chain {n}": cmos.inverter_chain(n) for n in args.chains}
    rng = random.Random(args.seed)
    values = args.operands or [rng.randrange(1 << args.bits) for _ in range(2)]
    for a, b in [(None, None), *zip(values[::2], values[1::2])]:
        label = "ones" if a is None else f"{a:#x}*{b:#x}"
        found[f"mult {args.bits}x{args.bits} {label}"] = cmos.array_multiplier(args.bits, a, b)
    return found


def best_runs(circuit: cmos.CmosCircuit, threads: list[int], repeats: int) -> dict:
    """The run with the least time per iteration for each thread count, interleaved."""
    best: dict[int, vacask_side.Run] = {}
    for _ in range(repeats):
        for count in threads:
            run = vacask_side.simulate(circuit, options=vacask_side.SIMULATOR_DEFAULTS,
                                       threads=count)
            if count not in best or (run.stats["op"].ms_per_iteration
                                     < best[count].stats["op"].ms_per_iteration):
                best[count] = run
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--chains", type=int, nargs="*", default=[1000, 5000])
    parser.add_argument("--bits", type=int, default=16)
    parser.add_argument("--operands", type=int, nargs="*", default=[],
                        help="pairs a b for the multiplier besides all ones "
                             "(default: one random pair)")
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 2])
    parser.add_argument("--seed", type=int, default=26)
    args = parser.parse_args()
    print_row(COLUMNS)
    for name, circuit in circuits(args).items():
        for run in best_runs(circuit, args.threads, args.repeats).values():
            print_row(row(name, circuit, run))


if __name__ == "__main__":
    main()
