"""One Newton run on a prepared circuit, shared by the DC operating point and the
transient analysis: every iteration one engine call (all devices, summed onto the
pattern), one sparse solve, a step bound per unknown, and a test on both the step and the
residual. The system solved is

    F(x) = currents + limit_rhs + lam sources + shunt x + alpha (charges + limit_rhs_charges)
           + history = 0,     J = G + alpha C + shunt I,

(the shunt on every voltage unknown as linear entries the engine sums with the others),

so that DC (alpha = 0) and an implicit integration step (alpha = its coefficient, history
the rest of the companion model) are the same loop. Failures end the run with a status,
never with an exception inside jit."""
from __future__ import annotations

import dataclasses
from typing import NamedTuple

import jax
import jax.numpy as jnp

from . import _klu
from ..devices._limiting import mode as limiting_mode

# Why a run stopped.
RUNNING = -1
CONVERGED = 0
NO_CONVERGENCE = 1  # the iterations ran out
SINGULAR = 2  # an empty row or column: `problem` is the unknown that floats
NOT_FINITE = 3  # a device gave a value that is not finite: `problem` is the device
FATAL = 4  # a device ran $fatal: `problem` is the device
STATUS_TEXT = {CONVERGED: "converged", NO_CONVERGENCE: "did not converge",
               SINGULAR: "singular matrix", NOT_FINITE: "a value is not finite",
               FATAL: "a device ran $fatal"}


@dataclasses.dataclass(frozen=True)
class NewtonOptions:
    """Tolerances as in SPICE: a step is small when |dx| <= reltol max(|x|, |x + dx|) +
    vntol (voltages) or + abstol (branch currents); a residual is small when |F| <= reltol
    x (the largest current through the unknown: summed into it, or at a device's internal
    node the largest at that device's terminals) + abstol (vntol for branch equations).
    max_step bounds each voltage's step (volts). limiting: the models' own voltage
    limiting. solver: "klu" (sparse LU) or "dense" (for small circuits)."""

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
    """A run's loop state. limit: whether the next iteration limits (off for one
    iteration after a step that passed the test while a device still limited, so that the
    answer is the model's own). charges: the last evaluation's, carried to x along C (an
    integrator's history without an evaluation of its own); bound_step: the last
    evaluation's."""

    k: jax.Array
    x: jax.Array
    states: jax.Array
    status: jax.Array
    problem: jax.Array
    limit: jax.Array
    charges: jax.Array
    bound_step: jax.Array


def solve_linear(pc, solver: str, values, rhs):
    if solver == "dense":
        return jnp.linalg.solve(pc.dense(values), rhs)
    return pc.lu.solve(values, rhs)


def _linear_step(pc, options: NewtonOptions, analysis: int, values, rhs):
    """(solution, the unknown whose equation fails when the matrix is singular, else -1)."""
    if options.solver == "dense":
        return solve_linear(pc, "dense", values, rhs), jnp.asarray(-1, jnp.int64)
    x, status = pc.solver(analysis).solve_with_status(values, rhs)
    return x, jnp.where(status[0] == _klu.SINGULAR, status[1], -1)


def _status(ev, floating, dx):
    """(status, problem) of an iteration that has not converged; floating: an unknown
    whose row or column is empty or whose equation the factorization found dependent."""
    fatal, bad = ev.summary[2], ev.summary[3]
    status = jnp.where(fatal >= 0, FATAL, jnp.where(bad >= 0, NOT_FINITE, jnp.where(
        floating >= 0, SINGULAR, jnp.where(jnp.isfinite(dx).all(), RUNNING, NOT_FINITE))))
    problem = jnp.where(fatal >= 0, fatal, jnp.where(bad >= 0, bad, floating))
    return status, problem


def _step(pc, options: NewtonOptions, analysis: int, system: System, run: Run, first):
    """The next loop state after one iteration at run.x."""
    ev = pc._engine(analysis).call(run.x, limiting_mode(options.limiting and run.limit, first),
                                   system.time, system.linear_g, system.linear_c, run.states)
    voltage = jnp.arange(pc.num_unknowns) < pc.num_voltage_unknowns
    sources = system.lam * system.sources
    # Loaded for DC, the devices give no charges: nothing reactive to carry (a transient
    # step evaluates them for the transient analysis).
    dynamic = analysis != 0
    reactive = system.alpha * (ev.charges + ev.limit_rhs_charges) if dynamic else 0.0
    residual = ev.currents + ev.limit_rhs + sources + reactive + system.history
    values = ev.g + system.alpha * ev.c if dynamic else ev.g
    # KLU names the unknown of a singular matrix itself; the dense solver does not.
    empty = (_klu.empty_line(values, pc.rows, pc.cols, pc.num_unknowns)
             if options.solver == "dense" else jnp.asarray(-1, jnp.int64))
    stop = (empty >= 0) | (ev.summary[2] >= 0) | (ev.summary[3] >= 0)
    dx, dependent = jax.lax.cond(
        stop, lambda: (jnp.zeros_like(run.x), jnp.asarray(-1, jnp.int64)),
        lambda: _linear_step(pc, options, analysis, values, -residual))
    floating = jnp.maximum(empty, dependent)
    bound = jnp.where(voltage, options.max_step, jnp.inf)
    dx = jnp.clip(dx, -bound, bound)
    x = run.x + dx
    step_ok = jnp.abs(dx) <= options.reltol * jnp.maximum(jnp.abs(run.x), jnp.abs(x)) + \
        jnp.where(voltage, options.vntol, options.abstol)
    scale = ev.scale + jnp.abs(sources) + jnp.abs(reactive) + jnp.abs(system.history)
    residual_ok = jnp.abs(residual) <= options.reltol * scale + \
        jnp.where(voltage, options.abstol, options.vntol)
    small = step_ok.all() & residual_ok.all() & ~stop
    limited = ev.summary[1] > 0
    status, problem = _status(ev, floating, dx)
    status = jnp.where(small & ~limited, CONVERGED, status)
    moved = (status == RUNNING) | (status == CONVERGED)
    if dynamic:
        moved_charges = jax.ops.segment_sum(ev.c * dx[pc.cols], pc.rows, pc.num_unknowns,
                                            indices_are_sorted=True)
        charges = ev.charges + ev.limit_rhs_charges + jnp.where(moved, moved_charges, 0.0)
    else:
        charges = ev.charges
    return Run(run.k + 1, jnp.where(moved, x, run.x), ev.states, status, problem,
               ~(small & limited), charges, ev.bound_step)


def newton(pc, options: NewtonOptions, analysis: int, system: System, x0, states0,
           first_iteration) -> Run:
    """Newton from x0 (device states states0) until converged, stopped, or
    options.max_iterations; first_iteration (may be traced): whether the models may start
    their limiting afresh on the run's first iteration. The status is never RUNNING."""

    system = system._replace(linear_g=pc.with_shunt(system.linear_g, system.shunt))

    def body(run: Run) -> Run:
        return _step(pc, options, analysis, system, run, first_iteration & (run.k == 0))

    def running(run: Run):
        return (run.status == RUNNING) & (run.k < options.max_iterations)

    start = Run(jnp.asarray(0), x0, states0, jnp.asarray(RUNNING), jnp.asarray(-1, jnp.int64),
                jnp.asarray(True), jnp.zeros_like(x0), jnp.asarray(jnp.inf, x0.dtype))
    run = jax.lax.while_loop(running, body, start)
    return run._replace(status=jnp.where(run.status == RUNNING, NO_CONVERGENCE, run.status))
