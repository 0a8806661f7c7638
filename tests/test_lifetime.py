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


def wait_until(condition, what):
    """Polls a condition the test itself drives; the bound only keeps a broken engine
    from hanging the run."""
    deadline = time.monotonic() + 120
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting until {what}"
        time.sleep(0.001)


def blocked_in_kernel(native_id: int) -> bool:
    stat = pathlib.Path(f"/proc/self/task/{native_id}/stat")
    try:
        return stat.read_text().rsplit(")", 1)[1].split()[0] in "SD"
    except (FileNotFoundError, IndexError):
        return False


def test_freeing_waits_for_a_running_evaluation(load_model, threshold):
    threshold("100000")  # serial: the evaluation runs on its own thread only
    meta, library = load_model("diode")
    voltages, params = diode_batch(2, seed=3)
    handle = kelmon_c.setup_batch(meta.model_id, params)
    expected = kelmon_c.eval_handle(handle, voltages, 2)
    out = kelmon_c.outputs(2, 4, 2)
    seen_when_freed = {}
    free_returned = threading.Event()
    free_thread_id = []

    def evaluate():
        kelmon_c.eval_handle(handle, voltages, 2, out=out)

    def free():
        free_thread_id.append(threading.get_native_id())
        lib.osdi_free_handle_ffi(handle)
        # What the evaluating call had written when freeing came back: all of it, if
        # freeing waited for the evaluation to finish.
        seen_when_freed.update({name: array.copy() for name, array in out.items()})
        free_returned.set()

    library.hold_evaluations(True)
    evaluating = threading.Thread(target=evaluate)
    freeing = threading.Thread(target=free)
    try:
        evaluating.start()
        wait_until(lambda: library.evaluations_entered() >= 1, "the evaluation is in the library")
        freeing.start()
        # Let the evaluation go once freeing has blocked (or, were it broken, returned).
        wait_until(lambda: free_returned.is_set()
                   or (free_thread_id and blocked_in_kernel(free_thread_id[0])),
                   "freeing has blocked or returned")
    finally:
        library.hold_evaluations(False)
        evaluating.join()
        freeing.join()
    for name in expected:
        np.testing.assert_array_equal(seen_when_freed[name], expected[name])
        np.testing.assert_array_equal(out[name], expected[name])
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
