"""Lifetimes: handles and per-thread scratch come and go without growing memory, a handle
freed during an evaluation outlives that evaluation, and a kelmon_jax batch closed under
compiled work lets the work dispatched to it complete (what runs later is told the batch
was closed)."""
import os
import pathlib
import threading
import time

import numpy as np
import pytest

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


# ---- batches of kelmon_jax closed under compiled work ----------------------------------------

CLOSED = r"OSDI handle id \d+ is not a live batch handle: its batch was closed \(or never prepared\)"


def jax_in_64_bits():
    """JAX imported by the tests that use it: the ThreadSanitizer run leaves them out."""
    import jax

    jax.config.update("jax_enable_x64", True)
    return jax


@pytest.mark.jax
def test_closing_a_batch_waits_for_work_dispatched_to_it(model_path, monkeypatch):
    """The issue's example: the VBIC stage solved by a jitted newton_dc (limiting off), called
    again and its batches closed at once. The call first evaluates a hand-written diode held
    inside its library, so its computation has certainly been dispatched and not yet reached
    the VBIC batches when close() is called; close() releases the hold as it starts waiting
    (its waiting function wrapped), and the solve must then complete as before."""
    jax = jax_in_64_bits()
    import jax.numpy as jnp

    import kelmon_jax as kj
    from kelmon_jax.devices import _batch
    from zoo_circuits import NodalSystem, load_zoo_model, vbic_common_emitter

    gate_model = kj.load(model_path("diode"))
    gate = gate_model.prepare(gate_model.params(1))
    library = kelmon_c.ModelLibrary(model_path("diode"))
    circuit = vbic_common_emitter(0.9)
    models = {name: load_zoo_model(name, analysis="dc", temperature=circuit.temperature,
                                   simparams=circuit.simparams) for name in circuit.libraries}
    system = NodalSystem(circuit, models)
    devices = list(zip(system.batches, system.assemblers))

    @jax.jit
    def solve(sources):
        held = gate.evaluate(jnp.zeros((1, gate_model.num_nodes))).currents
        start = jnp.zeros(system.size) + 0.0 * held.sum()  # the solve waits for the hold
        return kj.newton_dc(devices, system.incidence, sources, start, limiting=False)

    sources = jnp.asarray(system.source_volts)
    expected = jax.block_until_ready(solve(sources))
    assert bool(expected.converged)

    def release_then_wait():
        library.hold_evaluations(False)
        wait()

    wait = _batch._wait_for_dispatched
    monkeypatch.setattr(_batch, "_wait_for_dispatched", release_then_wait)
    dispatched = {}
    library.hold_evaluations(True)
    # Dispatched from another thread: were the call to run inline, this thread would not
    # hang with it but fail below.
    caller = threading.Thread(target=lambda: dispatched.setdefault("solution", solve(sources)))
    try:
        caller.start()
        wait_until(lambda: "solution" in dispatched, "the call returned with its work pending")
        system.close()
    finally:
        library.hold_evaluations(False)
        caller.join()
        gate.close()
    solution = dispatched["solution"]
    for got, want in zip(solution, expected):
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


def handle_calls():
    """Every kind of engine call a prepared batch makes, each as batch, voltages -> result."""
    return {
        "evaluate": lambda b, v: b.evaluate(v),
        "residual": lambda b, v: b.residual(v),
        "sparse": lambda b, v: b.sparse(v),
        "operating point": lambda b, v: b.operating_point(v),
        "limited": lambda b, v: b.evaluate_limited(v, limiting=False),
        "sparse limited": lambda b, v: b.sparse_limited(v, limiting=False),
        "sensitivities": lambda b, v: b.parameter_sensitivities(v, ("is",)),
        "noise": lambda b, v: b.noise(v, [1.0, 1e3]),
    }


@pytest.mark.jax
@pytest.mark.parametrize("kind", handle_calls())
def test_a_compiled_call_that_outlived_its_batch_says_it_was_closed(kind):
    jax = jax_in_64_bits()
    import jax.numpy as jnp

    import kelmon_jax as kj
    from zoo import compile_va

    model = kj.load(compile_va("diode_rs"))
    batch = model.prepare(model.params(2, rs=10.0))
    call = jax.jit(lambda v: handle_calls()[kind](batch, v))
    voltages = jnp.full((2, model.num_nodes), 0.3)
    jax.block_until_ready(call(voltages))
    batch.close()
    with pytest.raises(Exception, match=CLOSED):
        jax.block_until_ready(call(voltages))


@pytest.mark.jax
def test_a_failed_result_still_held_does_not_stop_another_close():
    jax = jax_in_64_bits()
    import jax.numpy as jnp

    import kelmon_jax as kj
    from zoo import compile_va

    model = kj.load(compile_va("diode_rs"))
    batch = model.prepare(model.params(2, rs=10.0))

    @jax.jit
    def work(voltages, weights):  # arithmetic enough that XLA dispatches it asynchronously
        return batch.evaluate(voltages + 0.0 * (weights @ weights).sum()).currents

    voltages, weights = jnp.full((2, model.num_nodes), 0.3), jnp.ones((64, 64))
    jax.block_until_ready(work(voltages, weights))
    batch.close()
    failed = work(voltages, weights)
    model.prepare(model.params(1)).close()  # waits past the failure, which stays its result's
    with pytest.raises(Exception, match=CLOSED):
        jax.block_until_ready(failed)
