"""JAX-native use of kelmon: load a compiled OSDI model, build parameter rows by
name, and evaluate devices inside jit, vmap and grad.

    import kelmon_jax as kj
    diode = kj.load(kj.example_model("diode"), analysis="dc")
    out = diode.evaluate(voltages, diode.params(len(voltages), Is=1e-14))

The raw module ``kelmon`` stays available for everything this layer builds on.
"""
from __future__ import annotations

import pathlib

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
# Verilog-A sources compiled and cached
from ._compile import CompileError, clear_cache, compile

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
           # Verilog-A sources compiled and cached
           "CompileError", "clear_cache", "compile"]


def example_model(name: str) -> pathlib.Path:
    """Path of a model library shipped with kelmon ("diode" or "resistor")."""
    path = pathlib.Path(__file__).with_name("models") / f"{name}.osdi"
    if not path.exists():
        raise FileNotFoundError(f"no bundled model {name!r} at {path}")
    return path
