"""Work against precision of the transient on the suite's circuits (bench/suite.py): for
each circuit and relative tolerance, the package's simulator (vacask, 1 thread) and kelmon
(1 and 2 threads) run in turn, and each run's error against a reference is set against its
time. Printed as a table and drawn as one panel per circuit (error over seconds, log-log,
a curve per host), the figure by which the transient is judged.

    python bench/work_precision.py [--circuits rc graetz ring chain c6288]
                                   [--reltols 1e-2 1e-3 1e-4 1e-5] [--plot FILE] [--json FILE]

The error, per circuit: rc, the largest difference of v(out) from the closed form (the
ramps' responses superposed) over the swing; graetz and mul, the largest difference of the
output from the reference at the run's own points over its swing; ring, the period's
relative error; chain and c6288, the largest difference of the outputs' 50 % crossings
(seconds). The reference is the simulator at a tight tolerance (cached in build/suite by
suite_reference.py); kelmon at the same tight tolerance is run once and its distance from
it printed, so that the reference is shown to be both hosts' answer.

Times: the simulator's whole run (its process: parsing, operating point, transient), and
kelmon's compiled transient (operating point and integration; the compile is printed
apart). Runs are interleaved, so that the machine's load falls on both alike; each figure
is one run. The chain and c6288 take long in the simulator at tight tolerances (c6288 at
1e-5: most of an hour on this machine).
"""
from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import time

import numpy as np

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
import suite  # noqa: E402
import suite_reference as runs  # noqa: E402

# The reference's reltol per circuit: as tight as the simulator completes in reasonable time.
REFERENCE = {"rc": None, "graetz": "1e-6", "mul": "1e-6", "ring": "1e-6", "chain": "1e-5",
             "c6288": "1e-5"}
DEFAULT_CIRCUITS = ("rc", "graetz", "ring", "chain", "c6288")
# What the simulator takes for 1e-3 (its default): the cached run under "default".
SIMULATOR_DEFAULT = 1e-3


# ---- errors ---------------------------------------------------------------------------------------

def rc_exact(times: np.ndarray) -> np.ndarray:
    """v(out) of suite.rc(): a pulse train of 1 us edges, 1 ms wide, every 2 ms, into 1 ms."""
    tau, rise, width, period = 1e-3, 1e-6, 1e-3, 2e-3

    def ramp(start):
        s = np.maximum(times - start, 0.0)
        return (s + tau * np.expm1(-s / tau)) / rise

    out = np.zeros_like(times)
    for start in np.arange(0.0, times[-1] + period, period):
        out += ramp(start) - ramp(start + rise) - ramp(start + rise + width) + \
            ramp(start + 2 * rise + width)
    return out


def at_points(times, signal, ref_times, ref_signal) -> float:
    """The largest difference of signal from the reference at the run's own points (the
    dense reference taken linearly between its points), over the reference's swing."""
    inside = (times >= ref_times[0]) & (times <= ref_times[-1])
    values = np.interp(times[inside], ref_times, ref_signal)
    return float(np.max(np.abs(signal[inside] - values)) / np.ptp(ref_signal))


def crossing_times(circuit: suite.SuiteCircuit, run: dict) -> dict[str, float]:
    return {name: value for name, value in circuit.measure(run["time"], run["waves"]).items()
            if "crossing" in name}


def error(circuit: suite.SuiteCircuit, run: dict, reference: dict | None) -> float:
    """The circuit's one error figure (see the module's docstring); nan for a failed run."""
    if run["message"] or len(run["time"]) < 2:
        return math.nan
    if circuit.name == "rc":
        return float(np.max(np.abs(run["waves"]["out"] - rc_exact(run["time"]))))
    if circuit.name == "ring":
        mine = circuit.measure(run["time"], run["waves"])["period"]
        theirs = circuit.measure(reference["time"], reference["waves"])["period"]
        return abs(mine - theirs) / theirs
    if circuit.name in ("chain", "c6288"):
        mine, theirs = crossing_times(circuit, run), crossing_times(circuit, reference)
        return max(abs(mine[name] - theirs[name]) for name in theirs)
    signals = circuit.signals(run["waves"])
    return max(at_points(run["time"], signals[name], reference["time"], ref)
               for name, ref in circuit.signals(reference["waves"]).items())


UNITS = {"rc": "V of a 1 V swing", "graetz": "of the swing", "mul": "of the swing",
         "ring": "of the period", "chain": "s", "c6288": "s"}


# ---- runs ----------------------------------------------------------------------------------------

def simulator(circuit: suite.SuiteCircuit, reltol: float) -> dict:
    tag = "default" if reltol == SIMULATOR_DEFAULT else f"{reltol:g}"
    return runs.vacask_run(circuit, tag, {}, fresh=True)


def kelmon_settings(pc, circuit: suite.SuiteCircuit, reltol: float) -> dict:
    tran = circuit.analysis
    bound = 0 if tran.max_step is None else tran.stop / tran.max_step
    points = max(1_000_000, int(1.5 * bound))
    settings = dict(step=tran.step, outputs=circuit.outputs, max_points=points,
                    max_steps=20 * points, reltol=reltol)
    if tran.max_step is not None:
        settings["max_step"] = tran.max_step
    if tran.zero_start:
        settings["initial"] = np.zeros(pc.num_unknowns)
    return settings


def kelmon(pc, circuit: suite.SuiteCircuit, reltol: float, threads: int) -> tuple[dict, float]:
    """(the run as the simulator's are kept, compile seconds)."""
    import jax
    import kelmon_jax as kj

    kj.set_num_threads(threads)
    settings = kelmon_settings(pc, circuit, reltol)
    start = time.perf_counter()
    jax.block_until_ready(kj.transient(pc, circuit.analysis.stop, **settings))
    first = time.perf_counter() - start
    start = time.perf_counter()
    result = jax.block_until_ready(kj.transient(pc, circuit.analysis.stop, **settings))
    seconds = time.perf_counter() - start
    times = result.waveform(circuit.outputs[0])[0]
    run = {"time": times, "waves": {node: result.waveform(node)[1] for node in circuit.outputs},
           "message": "" if bool(result.completed) else result.message(),
           "figures": {"seconds": seconds, "accepted_points": int(result.accepted),
                       "rejected_points": int(result.rejected),
                       "iterations": int(result.iterations)}}
    return run, max(first - seconds, 0.0)


# ---- the table and the picture -------------------------------------------------------------------

def row(circuit: str, host: str, reltol: float, run: dict, err: float) -> dict:
    figures = run["figures"]
    return {"circuit": circuit, "host": host, "reltol": reltol, "error": err,
            "seconds": figures.get("seconds", math.nan),
            "points": int(figures.get("accepted_points", -1)),
            "rejected": int(figures.get("rejected_points", -1)),
            "iterations": int(figures.get("iterations", -1)), "message": run["message"]}


def print_row(r: dict) -> None:
    failed = f"  FAILED: {r['message'][:90]}" if r["message"] else ""
    per = 1e6 * r["seconds"] / r["iterations"] if r["iterations"] > 0 else math.nan
    print(f"  {r['host']:<16} reltol {r['reltol']:<6g} {r['points']:>9} pts {r['rejected']:>7} rej "
          f"{r['iterations']:>9} it {r['seconds']:>9.3f} s ({per:8.2f} us/it)  "
          f"error {r['error']:.3g}{failed}", flush=True)


def draw(rows: list[dict], path: pathlib.Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    circuits = list(dict.fromkeys(r["circuit"] for r in rows))
    columns = min(3, len(circuits))
    lines = -(-len(circuits) // columns)
    figure, axes = plt.subplots(lines, columns, figsize=(5.2 * columns, 4.2 * lines),
                                squeeze=False)
    styles = {"vacask": ("k", "o"), "kelmon 1 thread": ("tab:blue", "s"),
              "kelmon 2 threads": ("tab:orange", "^")}
    for ax, name in zip(axes.ravel(), circuits):
        for host, (color, marker) in styles.items():
            mine = [r for r in rows if r["circuit"] == name and r["host"] == host
                    and math.isfinite(r["error"]) and r["error"] > 0]
            if not mine:
                continue
            ax.loglog([r["seconds"] for r in mine], [r["error"] for r in mine], marker=marker,
                      color=color, label=host)
            for r in mine:
                ax.annotate(f"{r['reltol']:g}", (r["seconds"], r["error"]), fontsize=7,
                            textcoords="offset points", xytext=(4, 3), color=color)
        ax.set_title(name)
        ax.set_xlabel("time of the run (s)")
        ax.set_ylabel(f"error ({UNITS.get(name, '')})")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    for ax in axes.ravel()[len(circuits):]:
        ax.set_visible(False)
    figure.suptitle("Transient: error against run time, labels the reltol (lower left is better)")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    print(f"wrote {path}")


# ---- the benchmark --------------------------------------------------------------------------------

def reference_of(circuit: suite.SuiteCircuit) -> dict | None:
    tag = REFERENCE.get(circuit.name)
    if tag is None:
        return None
    print(f"  reference: the simulator at reltol {tag} (cached; computing it may take long)",
          flush=True)
    return runs.vacask_run(circuit, tag, {})


def benchmark(name: str, reltols: list[float], threads: list[int], rows: list[dict]) -> None:
    import kelmon_jax as kj

    circuit = suite.CIRCUITS[name]()
    print(f"{circuit.title} ({name}): {circuit.num_devices} devices; error in "
          f"{UNITS.get(name, '')}", flush=True)
    reference = reference_of(circuit)
    with suite.kelmon_circuit(circuit).prepare() as pc:
        if reference is not None:
            tight = float(REFERENCE[name])
            run, _ = kelmon(pc, circuit, tight, max(threads))
            print(f"  kelmon at the reference's reltol {tight:g}: error {error(circuit, run, reference):.3g}"
                  f" against the simulator's ({run['figures']['accepted_points']} points)",
                  flush=True)
        for reltol in reltols:
            theirs = simulator(circuit, reltol)
            rows.append(row(name, "vacask", reltol, theirs, error(circuit, theirs, reference)))
            print_row(rows[-1])
            for count in threads:
                mine, compile_seconds = kelmon(pc, circuit, reltol, count)
                host = f"kelmon {count} thread{'s' if count > 1 else ''}"
                rows.append(row(name, host, reltol, mine, error(circuit, mine, reference)))
                print_row(rows[-1])
            print(f"  (kelmon's compile: {compile_seconds:.2f} s, not in its times)", flush=True)
    del kj


def main() -> None:
    import jax
    jax.config.update("jax_enable_x64", True)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--circuits", nargs="+", default=list(DEFAULT_CIRCUITS),
                        choices=sorted(suite.CIRCUITS))
    parser.add_argument("--reltols", nargs="+", type=float, default=[1e-2, 1e-3, 1e-4, 1e-5])
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    parser.add_argument("--plot", type=pathlib.Path,
                        default=BENCH.parent / "build" / "bench" / "work_precision.png")
    parser.add_argument("--json", type=pathlib.Path,
                        default=BENCH.parent / "build" / "bench" / "work_precision.json")
    args = parser.parse_args()
    rows: list[dict] = []
    for name in args.circuits:
        benchmark(name, args.reltols, args.threads, rows)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(rows, indent=1))
    draw(rows, args.plot)


if __name__ == "__main__":
    main()
