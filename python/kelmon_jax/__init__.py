"""JAX-native use of kelmon: load a compiled OSDI model, build parameter rows by
name, and evaluate devices inside jit, vmap and grad.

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

from ._assembly import Assembler
from ._calls import Evaluation, Residual
from ._batch import Batch
from ._model import ANALYSES, LoadError, Model, load
from ._operating_point import OperatingPoint
from ._parameters import (OperatingPointVariable, Parameter, ParameterError, ParameterWarning,
                          SetupError)
from ._sparse import SparseEvaluation, SparsePattern
from ._structure import Node, NoiseSource
# voltage limiting and eval's return flags
from ._limiting import (FATAL, FINISH, LIMITED, STOP, LimitedEvaluation, SparseLimitedEvaluation,
                        limited)
from ._newton import NewtonSolution, newton_dc
# parameter sensitivities
from ._dc import solve_dc
from ._sensitivity import Sensitivities
# noise evaluation
from ._noise import Noise
# circuits
from ._circuit import GROUND, Circuit
from ._prepared_circuit import CircuitEvaluation, PreparedCircuit
from ._circuit_dc import DcOptions, DcSolution
from ._circuit_ac import AcSolution, NoiseSolution
# Verilog-A sources compiled and cached
from ._compile import CompileError, clear_cache, compile
# the transient analysis
from ._waveforms import Pulse, Pwl, Sine, Waveform
from ._transient import (TransientOptions, TransientResult, breakpoints, integration,
                         source_values, transient, truncation_factor)
from ._transient import step as transient_step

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
