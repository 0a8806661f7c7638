"""JAX-native use of kelmon, on two floors: devices (kelmon_jax.devices: load a compiled
OSDI model, build parameter rows by name, evaluate devices inside jit, vmap and grad) and
circuits above them (kelmon_jax.circuits: describe a circuit, prepare it, analyse it).
Every public name of both, and of the Verilog-A compiler, is here.

    import kelmon_jax as kj
    diode = kj.load(kj.example_model("diode"), analysis="dc")
    out = diode.evaluate(voltages, diode.params(len(voltages), Is=1e-14))

The raw module ``kelmon`` stays available for everything this layer builds on.
"""
from __future__ import annotations

import pathlib

import kelmon

from . import _versions

# Before anything else: an older jax fails on the imports below, or later, less clearly.
_versions.require_supported(_versions.installed())

from .circuits import (GROUND, AcSolution, Circuit, CircuitEvaluation, DcOptions, DcSolution,
                       NoiseSolution, PreparedCircuit, Pulse, Pwl, Sine, TransientOptions,
                       TransientResult, Waveform, breakpoints, integration, source_values,
                       transient, transient_step, truncation_factor)
from .compiler import CompileError, clear_cache, compile
from .devices import (ANALYSES, FATAL, FINISH, LIMITED, STOP, Assembler, Batch, Evaluation,
                      LimitedEvaluation, LoadError, Model, NewtonSolution, Node, Noise,
                      NoiseSource, OperatingPoint, OperatingPointVariable, Parameter,
                      ParameterError, ParameterWarning, Residual, Sensitivities, SetupError,
                      SparseEvaluation, SparseLimitedEvaluation, SparsePattern, limited, load,
                      newton_dc, solve_dc)

__all__ = ["ANALYSES", "Assembler", "Batch", "Evaluation", "LoadError", "Model", "Node",
           "NoiseSource", "OperatingPoint", "OperatingPointVariable", "Parameter",
           "ParameterError", "ParameterWarning", "Residual", "SetupError", "SparseEvaluation",
           "SparsePattern", "example_model", "load",
           # voltage limiting and eval's return flags
           "FATAL", "FINISH", "LIMITED", "STOP", "LimitedEvaluation", "NewtonSolution",
           "SparseLimitedEvaluation", "limited", "newton_dc",
           # parameter sensitivities
           "Sensitivities", "solve_dc",
           # noise evaluation
           "Noise",
           # circuits
           "GROUND", "Circuit", "CircuitEvaluation", "PreparedCircuit", "DcOptions", "DcSolution",
           "AcSolution", "NoiseSolution", "set_num_threads",
           "num_threads",
           # Verilog-A sources compiled and cached
           "CompileError", "clear_cache", "compile",
           # the transient analysis
           "Pulse", "Pwl", "Sine", "TransientOptions", "TransientResult", "Waveform",
           "breakpoints", "integration", "source_values", "transient", "transient_step",
           "truncation_factor"]


def example_model(name: str) -> pathlib.Path:
    """Path of a model library shipped with kelmon ("diode" or "resistor")."""
    path = pathlib.Path(__file__).with_name("models") / f"{name}.osdi"
    if not path.exists():
        raise FileNotFoundError(f"no bundled model {name!r} at {path}")
    return path


def set_num_threads(count: int) -> None:
    """How many threads the engine evaluates on: 1 keeps every batch on the calling thread,
    0 (the default) uses all cores; KELMON_NUM_THREADS in the environment sets it at start.
    Results are the same bits for every count."""
    if count < 0:
        raise ValueError(f"the number of threads must be 0 (all cores) or more, got {count}")
    kelmon.set_num_threads(int(count))


def num_threads() -> int:
    """The engine's thread count as set (0: all cores)."""
    return kelmon.get_num_threads()
