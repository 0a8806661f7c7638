"""One Newton run on a prepared circuit, shared by the DC operating point and the
transient analysis. The whole run happens in one engine call: every iteration evaluates
every device (summed onto the circuit's pattern), solves with KLU, bounds the step per
voltage unknown and tests both the step and the residual, without a trip back to XLA (two
calls and a loop's bookkeeping per iteration cost more than a small circuit's devices).
The system solved is

    F(x) = currents + limit_rhs + lam sources + shunt x + alpha (charges + limit_rhs_charges)
           + history = 0,     J = G + alpha C + shunt I,

(the shunt on every voltage unknown as linear entries the engine sums with the others),

so that DC (alpha = 0) and an implicit integration step (alpha = its coefficient, history
the rest of the companion model) are the same run. Failures end the run with a status,
never with an exception inside jit."""
from __future__ import annotations

import dataclasses
from typing import NamedTuple

import jax
import jax.numpy as jnp

from ..devices._arrays import refusing
from . import _columns

# Why a run stopped.
RUNNING = -1
CONVERGED = 0
NO_CONVERGENCE = 1  # the iterations ran out: `problem` is the unknown furthest off
SINGULAR = 2  # an empty row or column: `problem` is the unknown that floats
NOT_FINITE = 3  # a device gave a value that is not finite: `problem` is the device
FATAL = 4  # a device ran $fatal: `problem` is the device
STATUS_TEXT = {CONVERGED: "converged", NO_CONVERGENCE: "did not converge",
               SINGULAR: "singular matrix", NOT_FINITE: "a value is not finite",
               FATAL: "a device ran $fatal"}
_NOT_DIFFERENTIABLE = (
    "a Newton run in the engine (kj.transient_step, or an integrator built on it) does not "
    "differentiate with respect to its system or start: differentiate the operating point "
    "(solve_dc, whose derivative is implicit) or the small-signal analyses (ac, noise) "
    "instead")
# The engine's flags for a run (KELMON_NEWTON_*).
_LIMITING, _DENSE, _DYNAMIC, _FIRST_ITERATION = 1, 2, 4, 8


@dataclasses.dataclass(frozen=True)
class NewtonOptions:
    """Tolerances as in SPICE: a step is small when |dx| <= reltol max(|x|, |x + dx|) +
    vntol (voltages) or + abstol (branch currents); a residual is small when |F| <= reltol
    x (the largest current through the unknown: summed into it, or at a device's internal
    node the largest at that device's terminals; the sources and the capacitive current) +
    abstol (vntol for branch equations). max_step bounds each voltage's step (volts; inf:
    no bound). limiting: the models' own voltage limiting. solver: "klu" (sparse LU) or
    "dense" (for small circuits)."""

    reltol: float = 1e-3
    vntol: float = 1e-6
    abstol: float = 1e-12
    max_step: float = 0.5
    max_iterations: int = 100
    limiting: bool = True
    solver: str = "klu"

    def __post_init__(self):
        if self.solver not in ("klu", "dense"):
            raise ValueError(f'solver must be "klu" or "dense", got {self.solver!r}')
        for name in ("reltol", "vntol", "abstol", "max_step"):
            if not getattr(self, name) > 0:
                raise ValueError(f"{name} must be positive, got {getattr(self, name)}")
        if self.max_iterations < 1:
            raise ValueError(f"max_iterations must be at least 1, got {self.max_iterations}")


class System(NamedTuple):
    """What a run solves (see the module's docstring); time is (t, dt) for the models."""

    sources: jax.Array
    linear_g: jax.Array
    linear_c: jax.Array
    lam: jax.Array
    shunt: jax.Array
    alpha: jax.Array
    history: jax.Array
    time: jax.Array


class Run(NamedTuple):
    """A run's end: k iterations, the unknowns x and the devices' states there, its status
    and the unknown or device it concerns (problem, -1 for none), the last evaluation's
    charges carried to x along C (an integrator's history without an evaluation of its
    own) and the smallest $bound_step any device asked for."""

    k: jax.Array
    x: jax.Array
    states: jax.Array
    status: jax.Array
    problem: jax.Array
    charges: jax.Array
    bound_step: jax.Array


def settings(pc, options: NewtonOptions, analysis: int) -> jax.Array:
    """The engine's settings operand for runs on pc's circuit of `analysis`."""
    flags = ((_LIMITING if options.limiting else 0) | (_DENSE if options.solver == "dense" else 0)
             | (_DYNAMIC if analysis != 0 else 0))
    return jnp.asarray([options.reltol, options.vntol, options.abstol, options.max_step,
                        options.max_iterations, pc.num_voltage_unknowns, flags], jnp.float64)


def newton(pc, options: NewtonOptions, analysis: int, system: System, x0, states0,
           first_iteration, columns=None, values=None) -> Run:
    """Newton from x0 (device states states0) until converged, stopped, or
    options.max_iterations; first_iteration (may be traced): whether the models may start
    their limiting afresh on the run's first iteration; columns and values: the device
    parameters at values of their own (PreparedCircuit._parameters; none by default). The
    status is never RUNNING. Under vmap the runs go to the engine in one call."""
    if columns is None:
        columns, values = _columns.NONE, _columns.no_values()
    linear_g = pc.with_shunt(system.linear_g, system.shunt)
    sources = system.lam * system.sources
    first = jnp.asarray(first_iteration, bool).astype(jnp.uint32).reshape(1)
    run = refusing(pc._engine(analysis).newton(columns), _NOT_DIFFERENTIABLE)
    x, states, charges, bound, outcome = run(
        settings(pc, options, analysis), jnp.asarray(values, jnp.float64)[None], sources[None],
        linear_g[None], jnp.asarray(system.linear_c, jnp.float64)[None],
        jnp.asarray(system.alpha, jnp.float64).reshape(1),
        jnp.broadcast_to(jnp.asarray(system.history, jnp.float64), x0.shape)[None],
        jnp.asarray(system.time, jnp.float64).reshape(1, 2), first, x0[None], states0[None])
    return Run(outcome[0, 2], x[0], states[0], outcome[0, 0], outcome[0, 1], charges[0],
               bound[0])
