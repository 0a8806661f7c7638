"""kelmon benchmark: cost per device against the physical floor of the interface.

Prints, for the linear test model (overhead-dominated) and a heavy diode (about the cost
of a compact model), ns per device and devices per second of

    model floor      the library's own routines in a tight native loop, no engine
    floor            model floor + writing the dense output rows once
    handle           batched_osdi_eval_handle_ffi (full)
    handle-residual  batched_osdi_residual_eval_handle_ffi
    setup floor      set-up of every device + floor (what a stateless call must pay)
    stateless        batched_osdi_eval_ffi
    jax              jitted jax.ffi.ffi_call of the handle handler
    naive            jax.pure_callback into Python, device by device through ctypes

for several batch sizes with 1 and 2 worker threads, then the memory of a large handle and
the heap allocations per device in steady state. All rows are measured in this run.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import model_builds  # noqa: E402

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402

import kelmon  # noqa: E402

jax.config.update("jax_enable_x64", True)
HEAVY_REPEAT = 400
MODELS = {
    "linear": model_builds.LINEAR + ["KELMON_NO_OBSERVATION"],
    "heavy": model_builds.DIODE + [f"KELMON_DIODE_REPEAT={HEAVY_REPEAT}", "KELMON_NO_OBSERVATION"],
}
VOLTAGES = {"linear": [0.7, 0.1], "heavy": [0.7, 0.0, 0.65, 0.05]}


def build_native(name: str, source: str, compiler: list[str], libraries=()) -> pathlib.Path:
    folder = model_builds.cache_dir()
    target = folder / f"{name}.so"
    sources = [ROOT / "bench" / source, ROOT / "engine" / "loading" / "osdi_abi.h"]
    if not target.exists() or target.stat().st_mtime < max(s.stat().st_mtime for s in sources):
        subprocess.run([*compiler, "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
                        f"-I{ROOT / 'engine' / 'loading'}", str(ROOT / "bench" / source),
                        "-o", str(target), *libraries], check=True)
    return target


def native_timing():
    prefix = pathlib.Path(sys.prefix)
    path = build_native("native_timing", "native_timing.cpp",
                        ["g++", "-std=c++20", f"-I{prefix / 'include'}"],
                        [f"-L{prefix / 'lib'}", f"-Wl,-rpath,{prefix / 'lib'}", "-ltbb"])
    library = ctypes.CDLL(str(path))
    dp, vp = ctypes.POINTER(ctypes.c_double), ctypes.c_void_p
    signatures = {
        "bench_open": (ctypes.c_int, [ctypes.c_char_p]),
        "bench_prepare": (None, [ctypes.c_size_t, dp, ctypes.c_size_t, dp]),
        "bench_limit_threads": (None, [ctypes.c_int]),
        "bench_prepare_rows": (None, [ctypes.c_size_t, dp, ctypes.c_size_t, dp]),
        "bench_library_floor": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
        "bench_instance_setup_floor": (ctypes.c_double, [dp, ctypes.c_size_t, vp,
                                                         ctypes.c_size_t, ctypes.c_int,
                                                         ctypes.c_int]),
        "bench_library_floor_reactive": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
        "bench_model_floor": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
        "bench_floor": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
        "bench_setup_floor": (ctypes.c_double, [dp, ctypes.c_size_t, ctypes.c_int, ctypes.c_int]),
        "bench_handle": (ctypes.c_double, [vp, ctypes.c_uint64, ctypes.c_int, ctypes.c_int]),
        "bench_stateless": (ctypes.c_double, [vp, ctypes.c_uint32, dp, ctypes.c_size_t,
                                              ctypes.c_int]),
        "bench_block_bytes": (ctypes.c_size_t, []),
        "bench_sparse_handle": (ctypes.c_double, [vp, ctypes.c_uint64, ctypes.c_size_t,
                                                  ctypes.c_size_t, ctypes.c_int]),
        "bench_compute": (ctypes.c_double, [ctypes.c_int, ctypes.c_int]),
    }
    for name, (restype, argtypes) in signatures.items():
        getattr(library, name).restype = restype
        getattr(library, name).argtypes = argtypes
    return library


STARTED = time.monotonic()
BELOW_FLOOR = "  < below its floor: the machine was noisy; not a result"


def below_floor(ratio: float) -> str:
    """The warning for a row faster than the floor it is measured against: no code beats
    the library's own routines, so such a figure shows disturbance, not kelmon."""
    return BELOW_FLOOR if ratio < 1.0 else ""


def progress(text: str) -> None:
    """What is being measured now, on standard error (the tables stay on standard output)."""
    minutes, seconds = divmod(int(time.monotonic() - STARTED), 60)
    print(f"[{minutes}:{seconds:02d}] measuring {text}", file=sys.stderr, flush=True)


def as_ptr(array: np.ndarray):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def engine_function(name: str) -> int:
    return ctypes.cast(getattr(ctypes.CDLL(kelmon.__file__), name), ctypes.c_void_p).value


def time_jax(function, argument, devices: int, repetitions: int, calls: int | None = None,
             per_call: int = 1) -> float:
    """Median ns per device (of per_call device evaluations per device and call)."""
    calls = calls or max(1, 20000 // devices)
    jax.block_until_ready(function(argument))
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(calls):
            jax.block_until_ready(function(argument))
        samples.append((time.perf_counter() - start) / (calls * devices * per_call) * 1e9)
    return float(np.median(samples))


def jax_handle_call(handle: int, devices: int, nodes: int, states: int):
    ids = np.array([handle], np.uint64)
    shapes = [jax.ShapeDtypeStruct(s, jnp.float64) for s in
              [(devices, nodes), (devices, nodes, nodes), (devices, nodes),
               (devices, nodes, nodes), (devices, states)]]
    state = jnp.zeros((devices, states))
    return jax.jit(lambda v: jax.ffi.ffi_call("kelmon_bench_eval_handle", shapes)(ids, v, state))


class NaiveEvaluator:
    """What a JAX user writes without kelmon: a host callback that walks the devices in
    Python and calls the library's routines through ctypes."""

    def __init__(self, model_path: pathlib.Path, devices: int):
        library = ctypes.CDLL(str(model_path))
        base = ctypes.addressof(ctypes.c_char.in_dll(library, "OSDI_DESCRIPTORS"))
        read32 = lambda off: ctypes.c_uint32.from_address(base + off).value  # noqa: E731
        read_fn = lambda off, kind: kind(ctypes.c_void_p.from_address(base + off).value)  # noqa
        self.nodes, self.states = read32(0x08), read32(0x68)
        self.model_size, self.instance_size = read32(0x78), read32(0x74)
        mapping, n = read32(0x60), self.nodes
        vp, dp = ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)
        self.eval = read_fn(0x98, ctypes.CFUNCTYPE(ctypes.c_uint32, vp, vp, vp, vp))
        setup_model = read_fn(0x88, ctypes.CFUNCTYPE(None, vp, vp, vp, vp))
        setup_instance = read_fn(0x90, ctypes.CFUNCTYPE(None, vp, vp, vp, ctypes.c_double,
                                                        ctypes.c_uint32, vp, vp))
        load = ctypes.CFUNCTYPE(None, vp, vp, dp)
        self.residual, self.jacobian = read_fn(0xA8, load), read_fn(0x108, load)
        self.num_resist = read32(0x100)
        entries = ctypes.c_void_p.from_address(base + 0x20).value
        self.positions = [ctypes.c_uint32.from_address(entries + 16 * k).value * n
                          + ctypes.c_uint32.from_address(entries + 16 * k + 4).value
                          for k in range(read32(0x18))
                          if ctypes.c_uint32.from_address(entries + 16 * k + 12).value & 4]
        names = (ctypes.c_char_p * 1)(None)
        self.paras = (ctypes.c_uint64 * 4)(ctypes.cast(names, ctypes.c_void_p).value, 0, 0, 0)
        self._names = names
        info = (ctypes.c_uint64 * 2)()
        self.models = [ctypes.create_string_buffer(self.model_size) for _ in range(devices)]
        self.instances = [ctypes.create_string_buffer(self.instance_size) for _ in range(devices)]
        for model, instance in zip(self.models, self.instances):
            (ctypes.c_uint32 * n).from_buffer(instance, mapping)[:] = list(range(n))
            setup_model(None, model, self.paras, info)
            setup_instance(None, instance, model, 300.0, read32(0x0C), self.paras, info)
        self.model_scratch = ctypes.create_string_buffer(self.model_size)
        self.instance_scratch = ctypes.create_string_buffer(self.instance_size)

    def __call__(self, voltages):
        voltages = np.asarray(voltages)
        devices, n = voltages.shape
        currents, conductances = np.zeros((devices, n)), np.zeros((devices, n * n))
        solve, residual = np.zeros(n + 1), np.zeros(n + 1)
        jacobian, states = np.zeros(self.num_resist), np.zeros(max(2 * self.states, 1))
        info = (ctypes.c_uint64 * 9)(*self.paras, 0, solve.ctypes.data, states.ctypes.data,
                                     states.ctypes.data + 8 * self.states, 0x9000 | 15)
        dp = ctypes.POINTER(ctypes.c_double)
        for d in range(devices):
            ctypes.memmove(self.model_scratch, self.models[d], self.model_size)
            ctypes.memmove(self.instance_scratch, self.instances[d], self.instance_size)
            solve[:n] = voltages[d]
            states[:] = 0.0
            self.eval(None, self.instance_scratch, self.model_scratch, info)
            residual[:] = 0.0
            self.residual(self.instance_scratch, self.model_scratch, residual.ctypes.data_as(dp))
            self.jacobian(self.instance_scratch, self.model_scratch, jacobian.ctypes.data_as(dp))
            currents[d] = residual[:n]
            np.add.at(conductances[d], self.positions, jacobian)
        return currents, conductances.reshape(devices, n, n)


def time_naive(model_path, devices: int, repetitions: int) -> float:
    naive = NaiveEvaluator(model_path, devices)
    n = naive.nodes
    shapes = (jax.ShapeDtypeStruct((devices, n), jnp.float64),
              jax.ShapeDtypeStruct((devices, n, n), jnp.float64))
    function = jax.jit(lambda v: jax.pure_callback(naive, shapes, v))
    voltages = jnp.ones((devices, n)) * 0.5
    return time_jax(function, voltages, devices, repetitions)


def measure_model(name, timing, sizes, repetitions, naive_devices):
    path = model_builds.build(f"bench-{name}", MODELS[name])
    meta = kelmon.load_osdi_library(str(path))
    assert meta.success, kelmon.get_last_error()
    timing.bench_open(str(path).encode())
    n, states = meta.num_nodes, meta.num_states
    param_row = np.full(meta.num_params, np.nan)
    voltages_row = np.array(VOLTAGES[name])
    handle_full, handle_residual = (engine_function("batched_osdi_eval_handle_ffi"),
                                    engine_function("batched_osdi_residual_eval_handle_ffi"))
    stateless = engine_function("batched_osdi_eval_ffi")
    rows = []
    for threads in (1, 2):
        timing.bench_limit_threads(threads)
        for devices in sizes:
            progress(f"{name}: {devices} devices, {threads} thread{'s' if threads > 1 else ''}")
            reps = repetitions if devices < 100_000 else max(3, repetitions // 2)
            timing.bench_prepare(devices, as_ptr(param_row), meta.num_params, as_ptr(voltages_row))
            params = np.tile(param_row, (devices, 1))
            handle = kelmon.osdi_setup_batch(meta.model_id, devices, meta.num_params,
                                             params.ctypes.data)
            figures = {
                "model floor": timing.bench_model_floor(threads, reps),
                "floor": timing.bench_floor(threads, reps),
                "handle": timing.bench_handle(handle_full, handle, 0, reps),
                "handle-residual": timing.bench_handle(handle_residual, handle, 1, reps),
                "setup floor": timing.bench_setup_floor(as_ptr(param_row), meta.num_params,
                                                        threads, reps),
                "stateless": timing.bench_stateless(stateless, meta.model_id, as_ptr(params),
                                                    meta.num_params, reps),
            }
            call = jax_handle_call(handle, devices, n, states)
            figures["jax"] = time_jax(call, jnp.tile(jnp.asarray(voltages_row), (devices, 1)),
                                      devices, reps)
            kelmon.osdi_free_handle(handle)
            rows.append((threads, devices, figures))
    timing.bench_limit_threads(2)
    progress(f"{name}: the naive host, {naive_devices} devices")
    naive = time_naive(path, naive_devices, max(3, repetitions // 3))
    return meta, rows, naive


def print_table(name, rows, naive, naive_devices):
    print(f"\n=== {name} model ===")
    print(f"{'row':<16}{'threads':>8}{'devices':>9}{'ns/device':>12}{'devices/s':>13}"
          f"{'x floor':>9}")
    floors = {"handle": "floor", "handle-residual": "floor", "jax": "floor",
              "stateless": "setup floor", "floor": "floor", "setup floor": "setup floor",
              "model floor": "model floor"}
    for threads, devices, figures in rows:
        for row, ns in figures.items():
            ratio = ns / figures[floors[row]]
            print(f"{row:<16}{threads:>8}{devices:>9}{ns:>12.1f}{1e9 / ns:>13.3g}{ratio:>9.2f}"
                  f"{below_floor(ratio)}")
        print()
    print(f"{'naive':<16}{'2':>8}{naive_devices:>9}{naive:>12.1f}{1e9 / naive:>13.3g}")
    jax_16k = [f["jax"] for t, d, f in rows if d == 16384]
    if jax_16k:
        print(f"naive / jax at 16 384 devices: {naive / min(jax_16k):.0f} x per device")


def memory_report(timing):
    path = model_builds.build("bench-heavy", MODELS["heavy"])
    timing.bench_open(str(path).encode())
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "handle_memory.py"), "131072",
                           str(path), str(timing.bench_block_bytes())],
                          capture_output=True, text=True)
    print("\n" + (done.stdout or done.stderr).rstrip())


def allocation_report():
    preload = build_native("count_allocations", "count_allocations.c", ["gcc"])
    env = dict(os.environ, LD_PRELOAD=str(preload))
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "allocations.py"), str(preload)],
                          env=env, capture_output=True, text=True)
    print("\n" + (done.stdout or done.stderr).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repetitions")
    args = parser.parse_args()
    sizes = [1, 1024, 16384] if args.quick else [1, 32, 1024, 16384, 131072]
    repetitions = 3 if args.quick else 7
    jax.ffi.register_ffi_target("kelmon_bench_eval_handle", kelmon.batched_osdi_eval_handle(),
                                platform="cpu")
    timing = native_timing()
    print(f"kelmon benchmark: {os.cpu_count()} cores, medians of {repetitions} repetitions, "
          f"heavy diode repeats its exponential {HEAVY_REPEAT} times")
    naive_devices = 256
    for name in MODELS:
        meta, rows, naive = measure_model(name, timing, sizes, repetitions, naive_devices)
        print_table(f"{name} ({meta.num_nodes} nodes)", rows, naive, naive_devices)
    import large_model

    for label, path, row_of in large_model.large_models():
        large_model.print_report(label, *large_model.measure(
            timing, path, row_of, [256, 2048] if args.quick else [256, 2048, 16384], repetitions,
            label=label))
    memory_report(timing)
    allocation_report()


if __name__ == "__main__":
    main()
