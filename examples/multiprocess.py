"""kelmon across processes: every process joins one JAX job (jax.distributed), loads the
model itself, prepares and evaluates its share of the devices; the shares are gathered and
compared with one process evaluating all of them.

    python examples/multiprocess.py                     # two processes on this machine
    python examples/multiprocess.py --worker 0 --processes 2 --coordinator HOST:PORT
                                                        # one such line on each machine

Model and batch ids belong to one process: each process loads and prepares its own."""
from __future__ import annotations

import argparse
import socket
import subprocess
import sys

DEVICES = 96
TIMEOUT = 120  # seconds: no process waits longer for the others


def device_rows(diode):
    """Parameter rows and voltages of all devices (the same in every process)."""
    import numpy as np

    count = DEVICES
    rows = diode.params(count, area=np.linspace(0.5, 3.0, count), Rs=np.linspace(0.0, 20.0, count),
                        bulk_grounded=np.arange(count) % 2)
    bias = np.linspace(0.3, 0.8, count)
    voltages = np.stack([bias, np.zeros(count), 0.9 * bias, np.zeros(count)], axis=1)
    return rows, voltages


def evaluate_share(diode, rows, voltages):
    import jax

    with diode.prepare(rows) as batch:
        out = jax.jit(batch.evaluate)(voltages)
        return [jax.device_get(x) for x in out]


def worker(process_id: int, processes: int, coordinator: str) -> int:
    import jax

    jax.config.update("jax_enable_x64", True)
    jax.config.update("jax_cpu_collectives_implementation", "gloo")
    jax.distributed.initialize(coordinator_address=coordinator, num_processes=processes,
                               process_id=process_id, initialization_timeout=TIMEOUT)
    import numpy as np
    from jax.experimental import multihost_utils

    import kelmon_jax as kj

    diode = kj.load(kj.example_model("diode"), analysis="ac")
    rows, voltages = device_rows(diode)
    share = np.array_split(np.arange(DEVICES), processes)[process_id]
    mine = evaluate_share(diode, rows[share], voltages[share])
    gathered = [np.concatenate(list(multihost_utils.process_allgather(x)), axis=0) for x in mine]
    identical = True
    if process_id == 0:
        alone = evaluate_share(diode, rows, voltages)
        identical = all(np.array_equal(a.view(np.uint64), b.view(np.uint64))
                        for a, b in zip(gathered, alone))
        print(f"{processes} processes ({jax.process_count()} in the job, "
              f"{len(jax.devices())} devices), {DEVICES} diodes, "
              f"{len(share)} per process: gathered results identical to one process: {identical}")
    jax.distributed.shutdown()
    return 0 if identical else 1


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def launch(processes: int) -> int:
    coordinator = f"127.0.0.1:{free_port()}"
    command = [sys.executable, __file__, "--processes", str(processes), "--coordinator",
               coordinator, "--worker"]
    children = [subprocess.Popen(command + [str(k)], stdout=subprocess.PIPE, text=True)
                for k in range(processes)]
    status = 0
    for child in children:
        try:
            out, _ = child.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            for other in children:
                other.kill()
            print("a process did not finish in time", file=sys.stderr)
            return 1
        sys.stdout.write(out)
        status = status or child.returncode
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--worker", type=int, help="this process's id (0 coordinates)")
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--coordinator", help="HOST:PORT of process 0")
    args = parser.parse_args()
    if DEVICES % args.processes:  # every share the same size, as gathering needs
        parser.error(f"the process count must divide {DEVICES}")
    if args.worker is None:
        return launch(args.processes)
    return worker(args.worker, args.processes, args.coordinator)


if __name__ == "__main__":
    sys.exit(main())
