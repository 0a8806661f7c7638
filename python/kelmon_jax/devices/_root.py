"""A DC solve that JAX differentiates by the implicit function theorem: Newton's method
inside jax.lax.custom_root, so derivatives of the solution with respect to anything the
residual closes over (device parameters named in wrt, source values) cost one linear
solve with the residual's Jacobian at the solution, not a pass back through every
Newton step."""
from __future__ import annotations

from typing import Callable

import jax
import jax.numpy as jnp


def _newton(f: Callable, x0, iterations: int, tolerance: float, max_step: float):
    """x with f(x) = 0 from x0: Newton steps, each scaled down to at most max_step on
    any unknown, until the largest step is below tolerance (or the iterations run out)."""

    def step(state):
        x, _, count = state
        dx = jnp.linalg.solve(jax.jacfwd(f)(x), -f(x))
        largest = jnp.max(jnp.abs(dx))
        dx = dx * jnp.minimum(1.0, max_step / jnp.maximum(largest, 1e-300))
        return x + dx, largest, count + 1

    def going(state):
        _, largest, count = state
        return (largest > tolerance) & (count < iterations)

    x, _, _ = jax.lax.while_loop(going, step, (x0, jnp.inf, 0))
    return x


def _tangent_solve(linearized: Callable, y):
    """Solves linearized(t) = y; the matrix is the residual's Jacobian at the solution,
    read off the linearization (no new device evaluation)."""
    return jnp.linalg.solve(jax.jacfwd(linearized)(y), y)


def solve_dc(f: Callable, x0, *, iterations: int = 100, tolerance: float = 1e-13,
             max_step: float = 0.2) -> jax.Array:
    """The root of f (unknowns (n,) -> residuals (n,)) by Newton's method from x0, with
    steps of at most max_step (volts) on any unknown. Differentiable (jvp, vjp, grad,
    jacfwd, jacrev; under jit and vmap) with respect to every value f closes over,
    implicitly: d x = -J^-1 (d f / d closed-over) with J the Jacobian at the solution.
    For device parameters, let f evaluate its models with wrt naming them."""
    x0 = jnp.asarray(x0, jnp.float64)
    return jax.lax.custom_root(
        f, x0, lambda g, x: _newton(g, x, iterations, tolerance, max_step), _tangent_solve)
