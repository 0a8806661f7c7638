"""What the benchmark programs share: the native timing library (bench/native_timing.cpp,
built on first use), progress lines on standard error, the warning for a figure below its
floor and the timing of jitted calls."""
from __future__ import annotations

import ctypes
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import model_builds  # noqa: E402

import jax  # noqa: E402

import kelmon  # noqa: E402

jax.config.update("jax_enable_x64", True)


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


def best_seconds(function, *args, rounds: int = 3) -> float:
    """The fastest of `rounds` calls of a jitted function, after one that compiles it."""
    jax.block_until_ready(function(*args))
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        jax.block_until_ready(function(*args))
        best = min(best, time.perf_counter() - start)
    return best
