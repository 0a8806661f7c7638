"""The DC operating point of a prepared circuit: Newton's method on the assembled sparse
system inside jax.lax.while_loop, with the models' voltage limiting, a step bound per
unknown and a test on both the step and the residual; when plain Newton fails from its
start, shunt-conductance (gmin) stepping and then source stepping, as SPICE hosts do.
Everything runs under jit; a failure is reported in the solution, not raised."""
from __future__ import annotations

import dataclasses
import functools
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from . import _klu
from ._limiting import mode as limiting_mode

# Why a solve stopped.
CONVERGED = 0
NO_CONVERGENCE = 1  # the iterations ran out (continuation included)
SINGULAR = 2  # an empty row or column: `problem` is the unknown that floats
NOT_FINITE = 3  # a device gave a value that is not finite: `problem` is the device
FATAL = 4  # a device ran $fatal: `problem` is the device
STATUS_TEXT = {CONVERGED: "converged", NO_CONVERGENCE: "did not converge",
               SINGULAR: "singular matrix", NOT_FINITE: "a device value is not finite",
               FATAL: "a device ran $fatal"}


@dataclasses.dataclass(frozen=True)
class DcOptions:
    """Newton's settings. Tolerances as in SPICE: a step is small when |dx| <= reltol
    max(|x|, |x + dx|) + vntol (volts) or + abstol (branch currents); a residual is small
    when |F| <= reltol x (the largest current summed into it) + abstol. max_step bounds
    each voltage's step (volts); gshunt is a conductance from every voltage unknown to
    ground (0: none, the default)."""

    reltol: float = 1e-3
    vntol: float = 1e-6
    abstol: float = 1e-12
    max_step: float = 0.5
    max_iterations: int = 100  # per Newton run
    max_total: int = 1000  # over all runs of the continuation
    gshunt: float = 0.0
    limiting: bool = True
    stepping: bool = True  # gmin and source stepping when plain Newton fails
    solver: str = "klu"  # or "dense"
    gmin_start: float = 1e-2
    gmin_factor: float = 10.0


@jax.tree_util.register_dataclass
@dataclasses.dataclass(frozen=True)
class DcSolution:
    """x: the unknowns; states: the devices' limiting states there; iterations: Newton
    iterations in all; converged; status (CONVERGED, NO_CONVERGENCE, SINGULAR, NOT_FINITE,
    FATAL) and problem (the unknown or device it concerns, -1 for none); gmin_steps and
    source_steps: continuation steps taken (0 when plain Newton converged)."""

    x: jax.Array
    states: jax.Array
    iterations: jax.Array
    converged: jax.Array
    status: jax.Array
    problem: jax.Array
    gmin_steps: jax.Array
    source_steps: jax.Array
    circuit: object = dataclasses.field(metadata=dict(static=True), default=None)

    def voltage(self, node: str) -> jax.Array:
        return self.x[self.circuit.unknown(node)]

    def current(self, source: str) -> jax.Array:
        """The current through a voltage source, flowing from its plus node through it."""
        return self.x[self.circuit.unknown(f"{source}:branch")]

    def message(self) -> str:
        """What happened, by name (outside jit)."""
        return self.circuit.explain(self)


class _Run(NamedTuple):
    """One Newton run's loop state."""

    k: jax.Array
    x: jax.Array
    states: jax.Array
    status: jax.Array  # -1 while running
    problem: jax.Array


def _solve_linear(pc, options: DcOptions, values, rhs):
    if options.solver == "dense":
        return jnp.linalg.solve(pc.dense(values), rhs)
    return pc.lu.solve(values, rhs)


class _System(NamedTuple):
    """What one run solves: sources scaled by lam, a shunt g on voltage unknowns."""

    sources: jax.Array
    linear_g: jax.Array
    linear_c: jax.Array
    lam: jax.Array
    shunt: jax.Array


def _newton_step(pc, options: DcOptions, system: _System, x, states, first):
    """(dx, new states, converged, status, problem) of one iteration at x."""
    engine = pc._engine(0)
    ev = engine.call(x, limiting_mode(options.limiting, first), jnp.zeros(2), system.linear_g,
                     system.linear_c, states)
    voltage = jnp.arange(pc.num_unknowns) < pc.num_voltage_unknowns
    shunt = jnp.where(voltage, system.shunt, 0.0)
    sources = system.lam * system.sources
    residual = ev.currents + ev.limit_rhs + sources + shunt * x
    values = ev.g.at[pc.diagonal].add(shunt)
    floating = _klu.empty_line(values, pc.rows, pc.cols, pc.num_unknowns)
    bad_device = jnp.maximum(ev.summary[2], ev.summary[3])
    stop = (floating >= 0) | (bad_device >= 0)
    dx = jax.lax.cond(stop, lambda: jnp.zeros_like(x),
                      lambda: _solve_linear(pc, options, values, -residual))
    bound = jnp.where(voltage, options.max_step, jnp.inf)
    dx = jnp.clip(dx, -bound, bound)
    x_new = x + dx
    step_ok = jnp.abs(dx) <= options.reltol * jnp.maximum(jnp.abs(x), jnp.abs(x_new)) + \
        jnp.where(voltage, options.vntol, options.abstol)
    scale = ev.scale + jnp.abs(sources) + jnp.abs(shunt * x)
    residual_ok = jnp.abs(residual) <= options.reltol * scale + \
        jnp.where(voltage, options.abstol, options.vntol)
    converged = step_ok.all() & residual_ok.all() & (ev.summary[1] == 0) & ~stop
    status = jnp.where(ev.summary[2] >= 0, FATAL,
                       jnp.where(ev.summary[3] >= 0, NOT_FINITE,
                                 jnp.where(floating >= 0, SINGULAR,
                                           jnp.where(jnp.isfinite(dx).all(), -1, NOT_FINITE))))
    problem = jnp.where(ev.summary[2] >= 0, ev.summary[2],
                        jnp.where(ev.summary[3] >= 0, ev.summary[3], floating))
    status = jnp.where(converged, CONVERGED, status)
    return x_new, ev.states, status, problem


def _newton_run(pc, options: DcOptions, system: _System, x0, states0, first_overall):
    """Newton from x0 until converged, stopped, or max_iterations."""

    def body(run: _Run) -> _Run:
        first = first_overall & (run.k == 0)
        x, states, status, problem = _newton_step(pc, options, system, run.x, run.states, first)
        keep = (status == -1) | (status == CONVERGED)
        return _Run(run.k + 1, jnp.where(keep, x, run.x), states, status, problem)

    def running(run: _Run):
        return (run.status == -1) & (run.k < options.max_iterations)

    start = _Run(jnp.asarray(0), x0, states0, jnp.asarray(-1), jnp.asarray(-1, jnp.int64))
    run = jax.lax.while_loop(running, body, start)
    status = jnp.where(run.status == -1, NO_CONVERGENCE, run.status)
    return run._replace(status=status)


class _Continuation(NamedTuple):
    """The outer loop: phase 0 plain Newton, 1 gmin stepping, 2 source stepping, 3 done."""

    phase: jax.Array
    x: jax.Array  # the last converged point: the next run's start
    states: jax.Array
    last_x: jax.Array  # where the last run ended
    shunt: jax.Array  # gmin stepping: the next run's shunt, the last that converged, the ratio
    shunt_done: jax.Array
    factor: jax.Array
    lam: jax.Array  # source stepping: the next run's scale, the last that converged, the step
    lam_done: jax.Array
    step: jax.Array
    iterations: jax.Array
    status: jax.Array
    problem: jax.Array
    gmin_steps: jax.Array
    source_steps: jax.Array
    runs: jax.Array


# Below this shunt a gmin step goes straight to the final one.
_SMALLEST_SHUNT = 1e-13


def _plain(options: DcOptions, c: _Continuation, ok, x0, states0) -> _Continuation:
    # A floating node or $fatal is not something stepping cures.
    final = ok | (c.status == SINGULAR) | (c.status == FATAL) | (not options.stepping)
    return c._replace(phase=jnp.where(final, 3, 1),
                      shunt=jnp.asarray(max(options.gmin_start, options.gshunt), jnp.float64),
                      shunt_done=jnp.asarray(jnp.inf), factor=jnp.asarray(options.gmin_factor))


def _gmin(options: DcOptions, c: _Continuation, ok, x0, states0) -> _Continuation:
    """Dynamic gmin stepping: the shunt falls by `factor` per converged run, the factor
    grows back after successes and shrinks to its fourth root after a failure."""
    target = options.gshunt
    at_target = c.shunt <= target
    factor = jnp.where(ok, jnp.minimum(c.factor * jnp.sqrt(c.factor), options.gmin_factor),
                       jnp.sqrt(jnp.sqrt(c.factor)))
    lower = c.shunt / factor
    next_ok = jnp.where(lower < _SMALLEST_SHUNT, target, jnp.maximum(lower, target))
    give_up = ~ok & (jnp.isinf(c.shunt_done) | (factor < 1.00005))
    return c._replace(phase=jnp.where(ok & at_target, 3, jnp.where(give_up, 2, 1)),
                      shunt=jnp.where(ok, next_ok, c.shunt_done / factor),
                      shunt_done=jnp.where(ok, c.shunt, c.shunt_done), factor=factor,
                      x=jnp.where(give_up, x0, c.x), states=jnp.where(give_up, states0, c.states),
                      gmin_steps=c.gmin_steps + 1, lam=jnp.asarray(0.0),
                      lam_done=jnp.asarray(-1.0), step=jnp.asarray(0.1))


def _source(options: DcOptions, c: _Continuation, ok, x0, states0) -> _Continuation:
    """Source stepping: all sources scaled by lam from 0 to 1, the step doubling after a
    converged run and quartered after a failure."""
    step = jnp.where(ok, jnp.minimum(2 * c.step, 1.0), c.step / 4)
    lam_done = jnp.where(ok, c.lam, c.lam_done)
    give_up = ~ok & ((c.lam_done < 0) | (step < 1e-6))
    return c._replace(phase=jnp.where((ok & (c.lam >= 1.0)) | give_up, 3, 2),
                      lam=jnp.minimum(lam_done + step, 1.0), lam_done=lam_done, step=step,
                      source_steps=c.source_steps + 1)


def _advance(options: DcOptions, c: _Continuation, run: _Run, x0, states0) -> _Continuation:
    """The next state of the continuation after one of its runs."""
    ok = run.status == CONVERGED
    c = c._replace(iterations=c.iterations + run.k, status=run.status, problem=run.problem,
                   runs=c.runs + 1, last_x=run.x, x=jnp.where(ok, run.x, c.x),
                   states=jnp.where(ok, run.states, c.states))
    phases = [functools.partial(f, options, c, ok, x0, states0) for f in (_plain, _gmin, _source)]
    return jax.lax.switch(jnp.minimum(c.phase, 2), phases)


def solve(pc, options: DcOptions, x0, sources, linear_g, linear_c, states0) -> DcSolution:
    """The operating point from x0 (see DcOptions); sources, linear values as
    PreparedCircuit.source_vector and linear_values give them."""

    def system(c: _Continuation) -> _System:
        shunt = jnp.where(c.phase == 1, c.shunt, options.gshunt)
        lam = jnp.where(c.phase == 2, c.lam, 1.0)
        return _System(sources, linear_g, linear_c, lam, shunt)

    def body(c: _Continuation) -> _Continuation:
        run = _newton_run(pc, options, system(c), c.x, c.states, c.runs == 0)
        return _advance(options, c, run, x0, states0)

    def going(c: _Continuation):
        return (c.phase < 3) & (c.iterations < options.max_total)

    zero, f64 = jnp.asarray(0), (lambda v: jnp.asarray(v, jnp.float64))
    start = _Continuation(zero, x0, states0, x0, f64(0.0), f64(jnp.inf), f64(options.gmin_factor),
                          f64(1.0), f64(-1.0), f64(0.1), zero, jnp.asarray(NO_CONVERGENCE),
                          jnp.asarray(-1, jnp.int64), zero, zero, zero)
    c = jax.lax.while_loop(going, body, start)
    converged = c.status == CONVERGED
    x = jnp.where(converged, c.x, c.last_x)
    return DcSolution(x, c.states, c.iterations, converged, c.status, c.problem,
                      c.gmin_steps, c.source_steps, pc)
