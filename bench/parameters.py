"""Device parameters at any value inside jit, and many instances in one engine call:

  1. set-up: the 16 x 16 array multiplier (8 096 PSP 103.4 transistors, bench/cmos_circuits.py)
     prepared, and what of prepare() the devices' set-up is; the engine setting up again
     every transistor after all widths moved, and one after one width moved (the set-up
     alone, osdi_circuit_instances_ready_ffi), against the floor: the library's own
     setup_instance on the same devices (their instance parameters written through access
     first), in a native loop on the pool; target at most 1.2 x the floor. The same changes
     inside a jitted evaluation: its time less that of an evaluation at unchanged widths.
  2. Monte Carlo: 16 samples of the multiplier's operating point, every width moved by up
     to +-5 % at random, in one vmap, against one sample's solve; target at most 12 x.
  3. bridges: 1 000 transients of the Graetz bridge of bench/suite.py (two periods of its
     50 Hz sine, steps of at most 50 us), each with its own diodes' saturation current and
     load capacitor, in one vmap against a jitted call per transient one after the other,
     and against the package's simulator running the netlists one after another (50 of
     them timed, scaled to 1 000).

A program that prints figures and the distance to each target; the machine is shared, so
each figure is the best of a few rounds.

    python bench/parameters.py [--rounds N] [--only setup|montecarlo|bridges]
"""
from __future__ import annotations

import argparse
import ctypes
import pathlib
import resource
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

import benchmark as bench  # noqa: E402
import circuits  # noqa: E402
import cmos_circuits as cmos  # noqa: E402
import suite  # noqa: E402
import kelmon  # noqa: E402
import kelmon_jax as kj  # noqa: E402

jax.config.update("jax_enable_x64", True)

SETUP_TARGET, MONTE_CARLO_TARGET = 1.2, 12.0
SAMPLES, BRIDGES = 16, 1000


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


class Timed:
    """The best wall time of a few rounds, and the cores this process had in it (its CPU
    time over the wall time: the machine is shared, and a parallel run on one core free is
    no parallel run)."""

    def __init__(self, function, rounds: int):
        self.seconds, self.cores = float("inf"), 0.0
        for _ in range(rounds):
            start, cpu = time.perf_counter(), cpu_seconds()
            function()
            wall = time.perf_counter() - start
            if wall < self.seconds:
                self.seconds, self.cores = wall, (cpu_seconds() - cpu) / wall


def best_seconds(function, rounds: int) -> float:
    return Timed(function, rounds).seconds


def distance(ratio: float, target: float) -> str:
    verdict = "meets" if ratio <= target else "MISSES"
    return f"{verdict} the target {target:g} x ({ratio / target:.2f} of it)"


class Ready:
    """osdi_circuit_instances_ready_ffi on one prepared circuit's DC engine, through ctypes:
    the engine's set-up of instance 0 at the widths given, nothing else."""

    def __init__(self, pc, group: str, name: str):
        self.lib = ctypes.CDLL(kelmon.__file__)
        self.lib.osdi_circuit_instances_ready_ffi.restype = ctypes.c_uint32
        self.circuit_id = pc._engine(0).circuit_id
        batch = list(pc.batches).index(group)
        index = pc.batches[group].model.parameter(name).index
        self.columns = np.array([[batch, index]], np.uint32)
        self.refusal = np.zeros(4, np.int64)

    def __call__(self, values: np.ndarray) -> None:
        values = np.ascontiguousarray(values, np.float64)
        status = self.lib.osdi_circuit_instances_ready_ffi(
            ctypes.c_uint64(self.circuit_id), ctypes.c_size_t(1), ctypes.c_size_t(1),
            ctypes.c_void_p(self.columns.ctypes.data), ctypes.c_void_p(values.ctypes.data),
            ctypes.c_void_p(self.refusal.ctypes.data))
        assert status == 0, (status, self.refusal)


def alternating(call, first, second, rounds: int, per_round: int = 6) -> float:
    """Seconds per call of call(v) with v alternating between first and second: every call
    sets up what differs between them."""
    call(first), call(second)

    def run():
        for k in range(per_round):
            call(second if k % 2 else first)

    return best_seconds(run, rounds) / per_round


def floor_seconds(timing, pc, widths, devices, rounds: int) -> float:
    """The native floor for setting up the listed devices again at these widths."""
    (batch,) = pc.batches.values()
    rows = np.ascontiguousarray(batch._rows.copy())
    rows[:, batch.model.parameter("W").index] = widths
    voltages = np.zeros((rows.shape[0], batch.model.num_nodes))
    timing.bench_open(circuits.library_path().encode())
    timing.bench_prepare_rows(rows.shape[0], bench.as_ptr(rows), rows.shape[1],
                              bench.as_ptr(voltages))
    timing.bench_limit_threads(2)
    listed = np.ascontiguousarray(devices, np.uint32)
    ns = min(timing.bench_instance_setup_floor(bench.as_ptr(rows), rows.shape[1],
                                               listed.ctypes.data, len(listed), 2, 5)
             for _ in range(rounds))
    return ns * len(listed) * 1e-9


def setup_section(pc, model, prepare_seconds: float, timing, rounds: int) -> None:
    (batch,) = pc.batches.values()
    count = batch.num_devices
    start = time.perf_counter()
    model.prepare(batch._rows).close()
    handle_seconds = time.perf_counter() - start
    widths = pc.parameter_values("m", "W")
    w1, w2 = widths * 1.01, widths * 0.99
    one = w1.copy()
    one[count // 2] *= 1.02
    all_floor = floor_seconds(timing, pc, w1, np.arange(count), rounds)
    one_floor = floor_seconds(timing, pc, one, [count // 2], rounds)
    print(f"  prepare(): {prepare_seconds:.2f} s; the devices' set-up in it (Model.prepare of "
          f"the rows, model and instance): {handle_seconds:.2f} s; the instances' set-up "
          f"alone (the floor below): {1e3 * all_floor:.1f} ms = "
          f"{100 * all_floor / prepare_seconds:.1f} % of prepare()")
    ready = Ready(pc, "m", "W")
    all_seconds = alternating(ready, w1, w2, rounds)
    one_seconds = alternating(ready, w1, one, rounds, per_round=200)
    same_seconds = alternating(ready, w1, w1, rounds, per_round=200)
    ratio = all_seconds / all_floor
    print(f"  all {count} widths moved: the engine sets them up in {1e3 * all_seconds:.1f} ms; "
          f"floor {1e3 * all_floor:.1f} ms: {ratio:.2f} x, {distance(ratio, SETUP_TARGET)}")
    ratio_one = one_seconds / one_floor
    print(f"  one width moved: {1e6 * one_seconds:.1f} us a call; floor {1e6 * one_floor:.1f} us: "
          f"{ratio_one:.2f} x, {distance(ratio_one, SETUP_TARGET)}; a call at unchanged widths "
          f"(the comparison of all {count} with the workspace's, the lease and this ctypes "
          f"call) takes {1e6 * same_seconds:.1f} us of it, the set-up "
          f"{1e6 * (one_seconds - same_seconds):.1f} us = "
          f"{(one_seconds - same_seconds) / one_floor:.2f} x the floor")
    x = pc.solve_dc().x
    evaluate = jax.jit(lambda w: pc.evaluate(x, params={"m": {"W": w}}).g[0])
    w1j, w2j, onej = jnp.asarray(w1), jnp.asarray(w2), jnp.asarray(one)

    def jitted(w):
        jax.block_until_ready(evaluate(w))

    unchanged = alternating(jitted, w1j, w1j, rounds)
    for label, other in (("all widths", w2j), ("one width", onej)):
        moved = alternating(jitted, w1j, other, rounds)
        print(f"  inside jit, {label} moved: an evaluation takes {1e3 * moved:.2f} ms against "
              f"{1e3 * unchanged:.2f} ms at unchanged widths: {1e3 * (moved - unchanged):.2f} "
              f"ms for the set-up")


def montecarlo_section(pc, rounds: int) -> None:
    widths = pc.parameter_values("m", "W")
    rng = np.random.default_rng(2026)
    samples = widths * (1 + 0.05 * rng.uniform(-1, 1, (SAMPLES + rounds + 1, len(widths))))
    solve = jax.jit(lambda w: pc.solve_dc(params={"m": {"W": w}}))
    many = jax.jit(jax.vmap(lambda w: pc.solve_dc(params={"m": {"W": w}})))
    first = solve(jnp.asarray(samples[0]))
    jax.block_until_ready(first.x)
    fresh = iter(range(1, rounds + 1))  # each at widths not seen before: set-up included
    single = Timed(lambda: jax.block_until_ready(solve(jnp.asarray(samples[next(fresh)])).x),
                   rounds)
    batch = jnp.asarray(samples[rounds + 1:])
    result = many(batch)
    jax.block_until_ready(result.x)
    shifted = jnp.asarray(samples[rounds + 1:] * 1.001)  # other widths: set-up included
    state = {"k": 0}

    def mapped():
        state["k"] += 1
        jax.block_until_ready(many(shifted if state["k"] % 2 else batch).x)

    timed = Timed(mapped, rounds)
    one, all_ = single.seconds, timed.seconds
    converged = int(np.sum(np.asarray(result.converged)))
    iterations = np.asarray(result.iterations)
    ratio = all_ / one
    work = (all_ * timed.cores) / (one * single.cores)
    print(f"  one sample: {1e3 * one:.0f} ms ({int(first.iterations)} Newton iterations, on "
          f"{single.cores:.2f} cores); {SAMPLES} samples in one vmap: {1e3 * all_:.0f} ms "
          f"({converged} of {SAMPLES} converged, {iterations.min()} to {iterations.max()} "
          f"iterations, on {timed.cores:.2f} cores): {ratio:.1f} x, "
          f"{distance(ratio, MONTE_CARLO_TARGET)}; in CPU time {work:.1f} x")
    spread = np.asarray(result.x).std(axis=0).max()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(f"  the samples' largest standard deviation of a node: {1e3 * spread:.1f} mV; "
          f"peak memory of this process: {peak:.2f} GB")


def simulator_bridges(circuit, saturation, farads, period: float, count: int) -> float:
    """Seconds for the package's simulator to run the first `count` bridges' netlists one
    after another, each with its own load capacitor and diodes' is (a model parameter
    there: the four diodes' mean in each netlist's card), a process each, as a netlist per
    instance is run."""
    import dataclasses

    import vacask_side

    analysis = dataclasses.replace(circuit.analysis, stop=2 * period, step=1e-6, max_step=50e-6)
    start = time.perf_counter()
    for k in range(count):
        card = circuit.cards["d"]
        bridge = dataclasses.replace(
            circuit, analysis=analysis,
            cards={"d": dataclasses.replace(card, params={**card.params,
                                                          "is": float(saturation[k].mean())})},
            capacitors=dataclasses.replace(circuit.capacitors, values=(float(farads[k, 0]),)))
        vacask_side.host.run_netlist(suite.netlist(bridge), ["tran.raw"], arguments=["-n", "1"])
    return time.perf_counter() - start


def bridges_section(rounds: int, simulated: int = 50) -> None:
    circuit = suite.graetz()
    period = 1 / 50
    with suite.kelmon_circuit(circuit).prepare() as pc:
        rng = np.random.default_rng(50)
        saturation = float(suite.RECTIFIER["is"]) * rng.uniform(0.8, 1.2, (BRIDGES, 4))
        farads = 100e-6 * rng.uniform(0.8, 1.2, (BRIDGES, 1))

        def run(is_, c):
            out = kj.transient(pc, 2 * period, step=1e-6, max_step=50e-6,
                               params={"d": {"is": is_}}, capacitances=c,
                               outputs=["outp", "outn"], max_points=20_000)
            return out.x, out.status, out.accepted

        single = jax.jit(run)
        many = jax.jit(jax.vmap(run))
        jax.block_until_ready(single(saturation[0], farads[0]))
        jax.block_until_ready(many(saturation, farads))

        def loop():
            return [jax.block_until_ready(single(s, c)) for s, c in zip(saturation, farads)]

        def mapped():
            return jax.block_until_ready(many(saturation, farads))

        looped = Timed(loop, max(1, rounds // 2))
        vmapped = Timed(mapped, rounds)
        loop_seconds, vmap_seconds = looped.seconds, vmapped.seconds
        x, status, accepted = (np.asarray(a) for a in mapped())
        ones = loop()
        difference = max(np.abs(np.asarray(o[0]) - x[k]).max() for k, o in enumerate(ones))
        print(f"  {BRIDGES} transients one by one: {loop_seconds:.2f} s "
              f"({1e3 * loop_seconds / BRIDGES:.2f} ms each, on {looped.cores:.2f} cores); in "
              f"one vmap: {vmap_seconds:.2f} s ({1e3 * vmap_seconds / BRIDGES:.2f} ms each, on "
              f"{vmapped.cores:.2f} cores): {loop_seconds / vmap_seconds:.2f} x faster")
        theirs = simulator_bridges(circuit, saturation, farads, period, simulated) * (
            BRIDGES / simulated)
        print(f"  the package's simulator, {simulated} of the netlists one after another, "
              f"scaled to {BRIDGES}: {theirs:.1f} s ({theirs / vmap_seconds:.1f} x the vmap)")
        print(f"  {int(np.sum(status == 0))} of {BRIDGES} completed, {accepted.min()} to "
              f"{accepted.max()} steps each; the vmap's end points against the loop's: "
              f"largest difference {difference:.1e} V")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="", help="setup, montecarlo or bridges")
    args = parser.parse_args()
    sections = [s for s in ("setup", "montecarlo", "bridges") if args.only in s]
    print(f"kelmon_jax from {pathlib.Path(kj.__file__).parent}, {kj.num_threads()} threads "
          "(0: all cores)")
    if "setup" in sections or "montecarlo" in sections:
        model = kj.load(circuits.library_path(), analysis="dc", temperature=cmos.TEMPERATURE,
                        simparams=cmos.SIMPARAMS)
        description = circuits.kelmon_circuit(cmos.array_multiplier(16), model)
        start = time.perf_counter()
        pc = description.prepare()
        prepare_seconds = time.perf_counter() - start
        print(f"16 x 16 array multiplier: {pc}")
        if "setup" in sections:
            print("set-up of moved widths:")
            setup_section(pc, model, prepare_seconds, bench.native_timing(), args.rounds)
        if "montecarlo" in sections:
            print(f"Monte Carlo, {SAMPLES} samples of the operating point:")
            montecarlo_section(pc, args.rounds)
        pc.close()
    if "bridges" in sections:
        print(f"Graetz bridges, {BRIDGES} transients of two periods:")
        bridges_section(args.rounds)


if __name__ == "__main__":
    main()
