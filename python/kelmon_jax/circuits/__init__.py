"""The circuits floor: a circuit described as data (devices of the models below, linear
elements, sources), prepared once (devices set up, unknowns numbered, the sparse pattern
assembled in the engine), then analysed inside jit: the DC operating point, AC, noise and
the transient, with derivatives."""
from ._ac import AcSolution, NoiseSolution
from ._circuit import GROUND, Circuit
from ._dc import DcOptions, DcSolution
from ._prepared import CircuitEvaluation, PreparedCircuit
from ._transient import (TransientOptions, TransientResult, breakpoints, integration,
                         source_values, transient, truncation_factor)
from ._transient import step as transient_step
from ._waveforms import Pulse, Pwl, Sine, Waveform

__all__ = ["AcSolution", "Circuit", "CircuitEvaluation", "DcOptions", "DcSolution", "GROUND",
           "NoiseSolution", "PreparedCircuit", "Pulse", "Pwl", "Sine", "TransientOptions",
           "TransientResult", "Waveform", "breakpoints", "integration", "source_values",
           "transient", "transient_step", "truncation_factor"]
