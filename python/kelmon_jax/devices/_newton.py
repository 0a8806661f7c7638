"""The DC operating point of a circuit of prepared batches by Newton's method with the
models' voltage limiting, inside jax.lax.while_loop, differentiable at the solution.

The circuit: devices stamped through Assemblers (see Assembler), plus a linear part
`linear @ x - sources` (resistors, voltage-source branches of modified nodal analysis).
Each iteration evaluates every batch at the unknowns x with the states of the previous
iteration, and solves (sum of G + linear) dx = -(sum of currents + limit_rhs + linear @ x -
sources): the residual and Jacobian come from the limited voltages, and limit_rhs makes
the linear model consistent at x. It stops once no device limited and the step is
small."""
from __future__ import annotations

from typing import NamedTuple, Sequence

import jax
import jax.numpy as jnp

from ._assembly import Assembler
from ._limiting import limited


class NewtonSolution(NamedTuple):
    x: jax.Array  # the unknowns at the solution (or where the iterations ran out)
    iterations: jax.Array  # evaluations made
    converged: jax.Array  # bool: stopped by the test, not by max_iterations


class _Loop(NamedTuple):
    k: jax.Array
    x: jax.Array
    states: tuple
    done: jax.Array
    checking: jax.Array  # evaluate without limiting: the last step passed the test, limited


def _stamp(devices, x, states, limiting: bool, first):
    """(residual without the linear part, Jacobian, any device limited, new states)."""
    size = x.shape[0]
    f, J = jnp.zeros(size), jnp.zeros((size, size))
    any_limited, new_states = jnp.asarray(False), []
    for (batch, system), old in zip(devices, states):
        out = batch.evaluate_limited(system.node_voltages(x), old, limiting=limiting,
                                     first_iteration=first, analysis="dc")
        f = f + system.vector(out.currents + out.limit_rhs)
        J = J + system.matrix(out.conductances)
        any_limited = any_limited | limited(out.flags).any()
        new_states.append(out.states)
    return f, J, any_limited, tuple(new_states)


def _small(dx, x, rtol: float, atol: float):
    return jnp.max(jnp.abs(dx)) <= rtol * jnp.max(jnp.abs(x)) + atol


def _iterate(devices, linear, sources, x0, limiting, max_iterations, rtol, atol):
    # A junction that carries no current (a model's unused parasitic one) can keep its
    # limited value creeping towards its true voltage in pnjlim's logarithmic steps for
    # many iterations, each flagged as limited, while x no longer moves. A step that passes
    # the test with some device limited is therefore checked by one iteration without
    # limiting: the model's own Newton step at x. Only an iteration in which no device
    # limited ends the run; when the check fails, limiting goes on from the states it had.
    def body(loop: _Loop) -> _Loop:
        use_limits = ~loop.checking if limiting else False
        f, J, any_limited, states = _stamp(devices, loop.x, loop.states, use_limits,
                                           loop.k == 0)
        dx = jnp.linalg.solve(J + linear, -(f + linear @ loop.x - sources))
        small = _small(dx, loop.x, rtol, atol)
        states = jax.tree.map(lambda old, new: jnp.where(loop.checking, old, new), loop.states,
                              states)
        checking = any_limited & small & ~loop.checking if limiting else jnp.asarray(False)
        return _Loop(loop.k + 1, loop.x + dx, states, ~any_limited & small, checking)

    def running(loop: _Loop):
        return ~loop.done & (loop.k < max_iterations)

    states = tuple(jnp.zeros((system.node_index.shape[0], batch.model.num_states))
                   for batch, system in devices)
    start = _Loop(jnp.asarray(0), x0, states, jnp.asarray(False), jnp.asarray(False))
    return jax.lax.while_loop(running, body, start)


def _residual(devices, linear, sources, x):
    f = linear @ x - sources
    for batch, system in devices:
        f = f + system.vector(batch.residual(system.node_voltages(x), analysis="dc").currents)
    return f


def newton_dc(devices: Sequence[tuple[object, Assembler]], linear, sources, x0=None, *,
              limiting: bool = True, max_iterations: int = 100, rtol: float = 1e-12,
              atol: float = 1e-15) -> NewtonSolution:
    """The unknowns x where sum of device currents + linear @ x = sources. devices:
    (Batch, Assembler) pairs; linear: (U, U); sources: (U,); x0: the start (zeros).
    Limiting on by default; the step test is max|dx| <= rtol max|x| + atol. Works under
    jit; x is differentiable with respect to sources and linear (implicit function
    theorem at the solution, from the models' Jacobians)."""
    devices = tuple(devices)
    linear = jnp.asarray(linear, jnp.float64)
    sources = jnp.asarray(sources, jnp.float64)
    x0 = jnp.zeros(sources.shape[0]) if x0 is None else jnp.asarray(x0, jnp.float64)

    def solve(_, start):
        loop = jax.lax.stop_gradient(_iterate(devices, linear, sources, start, limiting,
                                              max_iterations, rtol, atol))
        return loop.x, (loop.k, loop.done)

    def tangent_solve(g, y):
        return jnp.linalg.solve(jax.jacfwd(g)(y), y)

    x, (iterations, done) = jax.lax.custom_root(
        lambda x: _residual(devices, linear, sources, x), x0, solve, tangent_solve,
        has_aux=True)
    return NewtonSolution(x, iterations, done)
