"""Resident memory of a large prepared batch, measured in a fresh process."""
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import kelmon  # noqa: E402


def resident_bytes() -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def main():
    devices, path, block_bytes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    meta = kelmon.load_osdi_library(path)
    params = np.full((devices, meta.num_params), np.nan)
    params.fill(np.nan)  # resident before the measurement starts
    before = resident_bytes()
    handle = kelmon.osdi_setup_batch(meta.model_id, devices, meta.num_params, params.ctypes.data)
    grown = resident_bytes() - before
    need = devices * block_bytes
    print(f"memory: a {devices}-device handle of the heavy model grew the resident set by "
          f"{grown / 2**20:.1f} MiB; its blocks need {need / 2**20:.1f} MiB "
          f"({grown / need:.2f} x)")
    kelmon.osdi_free_handle(handle)


if __name__ == "__main__":
    main()
