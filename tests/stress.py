"""Concurrency stress run of the engine through its C interface.

Several threads at once load models, prepare and free batch handles, evaluate stateless
and prepared batches below and above the parallel threshold, read tables and print
reports, while another thread keeps changing TEVRA_PARALLEL_THRESHOLD. Every evaluation
is compared with a serial baseline computed before the threads start. The threshold is changed by
setting new values, never by unsetting it: the C library does not allow unsetenv or adding
a variable while other threads call getenv. Bounded in time and
in iterations; exits non-zero on any mismatch or error.

    python tests/stress.py --seconds 20 --threads 6
"""
from __future__ import annotations

import argparse
import collections
import os
import pathlib
import random
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import kelmon_c  # noqa: E402
import model_builds  # noqa: E402
from test_evaluation import diode_batch  # noqa: E402

import kelmon  # noqa: E402

# Values only: unsetting and setting again makes the C library reallocate the
# environment array under the engine's concurrent getenv, which no program may do.
THRESHOLDS = ["0", "8", "32", "100000", "+16"]


def set_threshold(value):
    if value is None:
        os.environ.pop("TEVRA_PARALLEL_THRESHOLD", None)
    else:
        os.environ["TEVRA_PARALLEL_THRESHOLD"] = value


def make_cases(diode_id, linear_id):
    """Inputs and their serial results: (model id, voltages, params, states, residual)."""
    set_threshold("100000000")
    cases = []
    for k, devices in enumerate((3, 17, 40, 96)):
        voltages, params = diode_batch(devices, seed=100 + k)
        for residual in (False, True):
            cases.append((diode_id, voltages, params, 2, residual))
    linear_params = np.full((50, 7), np.nan)
    linear_params[:, 0] = np.linspace(10.0, 1000.0, 50)
    cases.append((linear_id, np.random.default_rng(5).uniform(-1, 1, (50, 2)), linear_params, 0,
                  False))
    baselines = [kelmon_c.eval_stateless(m, v, p, s, r) for m, v, p, s, r in cases]
    return cases, baselines


class Stress:
    def __init__(self, seconds, max_operations):
        self.deadline = time.monotonic() + seconds
        self.max_operations = max_operations
        self.counts = collections.Counter()
        self.mismatches = 0
        self.errors: list[str] = []
        self.lock = threading.Lock()
        self.paths = {name: str(model_builds.build(name)) for name in ("diode", "linear")}
        self.diode_id = kelmon_c.load(self.paths["diode"]).model_id
        self.linear_id = kelmon_c.load(self.paths["linear"]).model_id
        self.cases, self.baselines = make_cases(self.diode_id, self.linear_id)

    def running(self):
        return time.monotonic() < self.deadline and sum(self.counts.values()) < self.max_operations

    def note(self, operation, mismatched=False):
        with self.lock:
            self.counts[operation] += 1
            self.mismatches += mismatched

    def check(self, out, baseline):
        return any(not np.array_equal(out[name], baseline[name]) for name in baseline)

    def stateless(self, rng):
        k = rng.randrange(len(self.cases))
        model_id, voltages, params, states, residual = self.cases[k]
        out = kelmon_c.eval_stateless(model_id, voltages, params, states, residual)
        self.note("stateless evaluations", self.check(out, self.baselines[k]))

    def handle(self, rng):
        k = rng.randrange(len(self.cases))
        model_id, voltages, params, states, residual = self.cases[k]
        handle = kelmon_c.setup_batch(model_id, params)
        self.note("handles prepared", handle == 0)
        for _ in range(rng.randrange(1, 4)):
            times = rng.randrange(1, 3)
            out = kelmon_c.eval_handle(handle, np.concatenate([voltages] * times), states,
                                       residual)
            expected = {name: np.concatenate([array] * times)
                        for name, array in self.baselines[k].items()}
            self.note("handle evaluations", self.check(out, expected))
        kelmon_c.lib.osdi_free_handle_ffi(handle)
        self.note("handles freed", kelmon_c.lib.osdi_handle_num_devices(handle) != 0)

    def load(self, rng):
        name = rng.choice(["diode", "linear"])
        meta = kelmon_c.load(self.paths[name], analysis=rng.randrange(3))
        self.note("loads", not meta.success)

    def tables(self, rng):
        model_id = rng.choice([self.diode_id, self.linear_id])
        names = kelmon.get_param_names(model_id)
        pairs = kelmon.get_resist_jac_pairs(model_id)
        self.note("table reads", len(names) not in (7, 10) or not pairs)

    def report(self, rng):
        kelmon.dump_model_info(rng.choice([self.diode_id, self.linear_id]))
        self.note("reports")

    def worker(self, seed):
        rng = random.Random(seed)
        operations = [self.stateless] * 4 + [self.handle] * 3 + [self.load, self.tables,
                                                                   self.report]
        try:
            while self.running():
                rng.choice(operations)(rng)
        except Exception as error:  # reported and counted as a failure
            with self.lock:
                self.errors.append(repr(error))

    def threshold_changer(self):
        rng = random.Random(0)
        while self.running():
            set_threshold(rng.choice(THRESHOLDS))
            self.note("threshold changes")
            time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description="kelmon concurrency stress run")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--max-operations", type=int, default=1_000_000)
    args = parser.parse_args()
    stress = Stress(args.seconds, args.max_operations)
    stdout = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the reports' text is not the point here
    try:
        threads = [threading.Thread(target=stress.worker, args=(seed,))
                   for seed in range(args.threads)]
        threads.append(threading.Thread(target=stress.threshold_changer))
        start = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - start
    finally:
        sys.stdout.flush()
        os.dup2(stdout, 1)
    total = sum(stress.counts.values())
    detail = ", ".join(f"{name} {count}" for name, count in sorted(stress.counts.items()))
    print(f"stress: {args.threads} threads for {elapsed:.1f} s, {total} operations ({detail}); "
          f"mismatches {stress.mismatches}; errors {len(stress.errors)}")
    for error in stress.errors[:5]:
        print("  error:", error)
    return 1 if stress.mismatches or stress.errors or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
