"""Heap allocations per evaluated device in steady state (run with the counting
allocator preloaded; benchmark.py does that)."""
import ctypes
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import kelmon_c  # noqa: E402
import model_builds  # noqa: E402

counter = ctypes.c_uint64.in_dll(ctypes.CDLL(sys.argv[1]), "kelmon_bench_allocations")


def allocations(call) -> int:
    call()  # warm: scratch grows, the pool starts
    before = counter.value
    call()
    return counter.value - before


def main():
    path = model_builds.build("diode")
    meta = kelmon_c.load(path)
    lines = ["heap allocations per call in steady state (devices: count):"]
    for label, devices in (("N", 4096), ("2N", 8192)):
        params = np.full((devices, meta.num_params), np.nan)
        voltages = np.tile([0.7, 0.0, 0.65, 0.05], (devices, 1))
        handle = kelmon_c.setup_batch(meta.model_id, params)
        out = kelmon_c.outputs(devices, 4, 2)
        handle_count = allocations(lambda: kelmon_c.eval_handle(handle, voltages, 2, out=out))
        stateless_count = allocations(
            lambda: kelmon_c.eval_stateless(meta.model_id, voltages, params, 2, out=out))
        lines.append(f"  {label} = {devices}: handle {handle_count}, stateless {stateless_count}")
        kelmon_c.lib.osdi_free_handle_ffi(handle)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
