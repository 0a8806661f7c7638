"""What kj.load("model.va") costs: the first call (compile, store in the cache, load),
a second call in the same process (cache hit), and the first call of a new process on the
filled cache (cache hit in a fresh interpreter, as when a script is run again).

    python bench/va_cache.py [MODEL.va] [--repeat N]

Without a source, tests/va/diode_rs.va is used. The cache is a temporary folder
(XDG_CACHE_HOME), never the user's. Prints milliseconds, the median of N rounds; the
machine is shared, so read the orders of magnitude.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Run in a new process: kj.load on a filled cache, timed from inside the interpreter.
NEW_PROCESS = """
import sys, time
import kelmon_jax as kj
start = time.perf_counter()
kj.load(sys.argv[1])
print((time.perf_counter() - start) * 1e3)
"""


def load_ms(source: str) -> float:
    import kelmon_jax as kj

    start = time.perf_counter()
    kj.load(source)
    return (time.perf_counter() - start) * 1e3


def new_process_ms(source: str) -> float:
    done = subprocess.run([sys.executable, "-c", NEW_PROCESS, source], check=True,
                          capture_output=True, text=True)
    return float(done.stdout.split()[-1])


def round_ms(source: str) -> tuple[float, float, float]:
    with tempfile.TemporaryDirectory() as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        first, second = load_ms(source), load_ms(source)
        return first, second, new_process_ms(source)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", nargs="?", default=str(ROOT / "tests" / "va" / "diode_rs.va"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rounds = [round_ms(args.source) for _ in range(args.repeat)]
    print(f"kj.load({pathlib.Path(args.source).name!r}), median of {args.repeat} rounds:")
    for label, values in zip(("first call (compile and load)", "second call (cache hit)",
                              "new process, filled cache"), zip(*rounds)):
        print(f"  {label:32s} {statistics.median(values):9.2f} ms")


if __name__ == "__main__":
    main()
