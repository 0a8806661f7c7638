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


from ._newton import (CONVERGED, FATAL, NO_CONVERGENCE, NOT_FINITE, SINGULAR,
                              STATUS_TEXT, NewtonOptions, Run, System, newton)


@dataclasses.dataclass(frozen=True)
class DcOptions(NewtonOptions):
    """Newton's settings (see NewtonOptions) and the continuation's: gshunt is a
    conductance from every voltage unknown to ground (0: none, the default); stepping:
    gmin stepping, then source stepping, when plain Newton fails from its start;
    max_total bounds the iterations of all runs together."""

    max_total: int = 1000
    gshunt: float = 0.0
    stepping: bool = True
    gmin_start: float = 1e-2
    gmin_factor: float = 10.0


@jax.tree_util.register_dataclass
@dataclasses.dataclass(frozen=True)
class DcSolution:
    """x: the unknowns; states: the devices' limiting states there; iterations: Newton
    iterations in all; converged; status (CONVERGED, NO_CONVERGENCE, SINGULAR, NOT_FINITE,
    FATAL) and problem (the unknown or device it concerns, -1 for none); gmin_steps and
    source_steps: continuation steps taken (0 when plain Newton converged); resistances and
    params: what it was solved with, which ac and noise at this point take by default."""

    x: jax.Array
    states: jax.Array
    iterations: jax.Array
    converged: jax.Array
    status: jax.Array
    problem: jax.Array
    gmin_steps: jax.Array
    source_steps: jax.Array
    circuit: object = dataclasses.field(metadata=dict(static=True), default=None)
    # What it was solved with, for the analyses at this point (ac, noise).
    resistances: jax.Array | None = None
    params: dict | None = None

    def voltage(self, node: str) -> jax.Array:
        return self.x[self.circuit.unknown(node)]

    def current(self, source: str) -> jax.Array:
        """The current through a voltage source, flowing from its plus node through it."""
        return self.x[self.circuit.unknown(f"{source}:branch")]

    def message(self) -> str:
        """What happened, by name (outside jit)."""
        return self.circuit.explain(self)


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
    # $fatal is not something stepping cures; a singular matrix may be (identical devices
    # cancelling at a cold start), and a floating node is found again at its end.
    final = ok | (c.status == FATAL) | (not options.stepping)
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


def _advance(options: DcOptions, c: _Continuation, run: Run, x0, states0) -> _Continuation:
    """The next state of the continuation after one of its runs."""
    ok = run.status == CONVERGED
    c = c._replace(iterations=c.iterations + run.k, status=run.status, problem=run.problem,
                   runs=c.runs + 1, last_x=run.x, x=jnp.where(ok, run.x, c.x),
                   states=jnp.where(ok, run.states, c.states))
    phases = [functools.partial(f, options, c, ok, x0, states0) for f in (_plain, _gmin, _source)]
    return jax.lax.switch(jnp.minimum(c.phase, 2), phases)


def solve(pc, options: DcOptions, x0, sources, linear_g, linear_c, states0, columns=None,
          values=None) -> DcSolution:
    """The operating point from x0 (see DcOptions); sources, linear values as
    PreparedCircuit.source_vector and linear_values give them; columns and values: device
    parameters at values of their own (PreparedCircuit._parameters)."""

    def system(c: _Continuation) -> System:
        shunt = jnp.where(c.phase == 1, c.shunt, options.gshunt)
        lam = jnp.where(c.phase == 2, c.lam, 1.0)
        zero = jnp.asarray(0.0)
        return System(sources, linear_g, linear_c, lam, shunt, zero, jnp.zeros_like(x0),
                      jnp.zeros(2))

    def body(c: _Continuation) -> _Continuation:
        run = newton(pc, options, 0, system(c), c.x, c.states, False, columns, values)
        return _advance(options, c, run, x0, states0)

    def going(c: _Continuation):
        return (c.phase < 3) & (c.iterations < options.max_total)

    zero, f64 = jnp.asarray(0), (lambda v: jnp.asarray(v, jnp.float64))
    start = _Continuation(zero, x0, states0, x0, f64(0.0), f64(jnp.inf), f64(options.gmin_factor),
                          f64(1.0), f64(-1.0), f64(0.1), zero, jnp.asarray(NO_CONVERGENCE),
                          jnp.asarray(-1, jnp.int64), zero, zero, zero)
    # The first run, the only one whose models may start their limiting afresh, before the
    # loop: under vmap every run's settings are then the same for all instances, and each
    # run of the loop is one engine call for all of them.
    run = newton(pc, options, 0, system(start), x0, states0, True, columns, values)
    first = _advance(options, start, run, x0, states0)
    c = jax.lax.while_loop(going, body, first)
    # Cut short by max_total in the middle of stepping, the last run converged at a shunt
    # or a source scale that is not the circuit's: no operating point.
    # The unknown it names: the largest, which a node without a DC path becomes as the
    # shunt that holds it falls.
    cut_short = (c.phase < 3) & (c.status == CONVERGED)
    status = jnp.where(cut_short, NO_CONVERGENCE, c.status)
    converged = status == CONVERGED
    x = jnp.where(converged, c.x, c.last_x)
    problem = jnp.where(cut_short, jnp.argmax(jnp.abs(c.last_x)).astype(jnp.int64), c.problem)
    return DcSolution(x, c.states, c.iterations, converged, status, problem,
                      c.gmin_steps, c.source_steps, pc)
