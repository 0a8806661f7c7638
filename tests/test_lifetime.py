"""Lifetimes: handles and per-thread scratch come and go without growing memory, and a
handle freed during an evaluation outlives that evaluation."""
import os
import pathlib
import threading
import time

import numpy as np

import kelmon_c
from kelmon_c import lib
from test_evaluation import diode_batch

UNDER_SANITIZER = "KELMON_SANITIZER_RUN" in os.environ  # quarantines make RSS meaningless


def resident_bytes() -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def report_growth(label, before, after):
    print(f"{label}: resident {before / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB")
    if not UNDER_SANITIZER:
        assert after - before < 4 * 2**20, f"{label} grew by {(after - before) / 2**20:.1f} MiB"


def test_handle_cycles_keep_memory_flat(load_model, threshold):
    threshold("16")
    meta, _ = load_model("diode")
    voltages, params = diode_batch(64, seed=1)
    cycles = 300 if UNDER_SANITIZER else 3000

    def cycle():
        handle = kelmon_c.setup_batch(meta.model_id, params)
        kelmon_c.eval_handle(handle, voltages, 2)
        lib.osdi_free_handle_ffi(handle)

    for _ in range(50):
        cycle()
    before = resident_bytes()
    for _ in range(cycles):
        cycle()
    report_growth(f"{cycles} handle create/evaluate/free cycles", before, resident_bytes())


def test_thread_cycles_keep_memory_flat(load_model, threshold):
    threshold("100000")  # keep the work on the short-lived threads themselves
    meta, _ = load_model("diode")
    voltages, params = diode_batch(8, seed=2)
    rounds = 40 if UNDER_SANITIZER else 250

    def short_lived():
        kelmon_c.eval_stateless(meta.model_id, voltages, params, 2)

    def spawn_round():
        threads = [threading.Thread(target=short_lived) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    for _ in range(10):
        spawn_round()
    before = resident_bytes()
    for _ in range(rounds):
        spawn_round()
    report_growth(f"{rounds * 4} threads that used their scratch and exited", before,
                  resident_bytes())


def test_freeing_waits_for_a_running_evaluation(load_model, threshold):
    threshold("100000")  # serial: one slow evaluation on one thread
    meta, library = load_model("diode")
    voltages, params = diode_batch(20, seed=3)
    handle = kelmon_c.setup_batch(meta.model_id, params)
    expected = kelmon_c.eval_handle(handle, voltages, 2)
    library.observe_pool(sleep_us=3000)
    events = {}

    def evaluate():
        events["result"] = kelmon_c.eval_handle(handle, voltages, 2)
        events["evaluated"] = time.monotonic()

    def free():
        time.sleep(0.015)
        lib.osdi_free_handle_ffi(handle)
        events["freed"] = time.monotonic()

    try:
        workers = [threading.Thread(target=evaluate), threading.Thread(target=free)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        library.observe_pool(sleep_us=0)
    assert events["freed"] >= events["evaluated"]
    for name in expected:
        np.testing.assert_array_equal(events["result"][name], expected[name])
    assert lib.osdi_handle_num_devices(handle) == 0


def test_short_stress_run():
    import subprocess
    import sys

    seconds = os.environ.get("KELMON_STRESS_SECONDS", "3")
    done = subprocess.run([sys.executable, str(pathlib.Path(__file__).with_name("stress.py")),
                           "--seconds", seconds, "--threads", "4"],
                          capture_output=True, text=True, timeout=600)
    print(done.stdout.strip())
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert "mismatches 0; errors 0" in done.stdout
