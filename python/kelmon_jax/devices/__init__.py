"""The devices floor: compiled OSDI models loaded and evaluated from JAX, one device or
thousands in one engine call (stateless, or prepared batches set up once), with their
Jacobians, charges, limiting, noise, parameter derivatives and operating points.

Its solvers are for people who keep their own circuit representation and bring their own
residual: solve_dc (any residual, differentiable implicitly), and Assembler with
newton_dc (device outputs stamped into a dense system, Newton with the models'
limiting). For everything else, describe the circuit with kelmon_jax.circuits.Circuit."""
from ._arrays import ANALYSES
from ._assembly import Assembler
from ._batch import Batch
from ._calls import Evaluation, Residual
from ._limiting import (FATAL, FINISH, LIMITED, STOP, LimitedEvaluation, SparseLimitedEvaluation,
                        limited)
from ._model import LoadError, Model, load
from ._newton import NewtonSolution, newton_dc
from ._noise import Noise
from ._operating_point import OperatingPoint
from ._parameters import (OperatingPointVariable, Parameter, ParameterError, ParameterWarning,
                          SetupError)
from ._root import solve_dc
from ._sensitivity import Sensitivities
from ._sparse import SparseEvaluation, SparsePattern
from ._structure import Node, NoiseSource

__all__ = ["ANALYSES", "Assembler", "Batch", "Evaluation", "FATAL", "FINISH", "LIMITED",
           "LimitedEvaluation", "LoadError", "Model", "NewtonSolution", "Node", "Noise",
           "NoiseSource", "OperatingPoint", "OperatingPointVariable", "Parameter",
           "ParameterError", "ParameterWarning", "Residual", "STOP", "Sensitivities",
           "SetupError", "SparseEvaluation", "SparseLimitedEvaluation", "SparsePattern", "limited",
           "load", "newton_dc", "solve_dc"]
