"""Derivatives of a circuit's DC solution by the implicit function theorem: at the
solution F(x, p) = 0, so J dx = -(dF/dp) dp with J the circuit's Jacobian there. One
sparse factorization serves forward mode (J solves) and reverse mode (J^T solves through
jax.lax.custom_linear_solve), so d V(out) / d p for every device parameter p costs one
adjoint solve plus the devices' parameter sensitivities, never one solve per parameter.

What may be differentiated: the sources' dc values, the linear resistors' ohms and the
real device parameters given values per group, at those values (the engine's
sensitivities step each device's set-up from its rows with the values given)."""
from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_derivatives import SymbolicZero


def _linear_residual(pc, x, linear_g):
    """The linear entries' part of the residual: value x column voltage into each row."""
    rows, cols = pc._linear.rows, pc._linear.cols
    size = pc.num_unknowns
    voltages = jnp.concatenate([x, jnp.zeros(1)])[np.where(cols < 0, size, cols)]
    return jnp.zeros(size).at[np.where(rows < 0, size, rows)].add(linear_g * voltages,
                                                                  mode="drop")


def _theta_residual(pc, x, volts, amps, ohms):
    """The parts of F at x that depend on sources and resistors."""
    linear_g, _ = pc.linear_values(ohms)
    return _linear_residual(pc, x, linear_g) + pc.source_vector(volts, amps)


def _device_term(pc, x, params, tangents):
    """sum over devices of dF/dp dp for the parameters given values (params: {group:
    {name: values}}, tangents alike, SymbolicZero where a value is constant), at the
    solution x and those values."""
    size = pc.num_unknowns
    out = jnp.zeros(size)
    for (group, batch), node_map in zip(pc.batches.items(), pc.numbering.node_maps):
        given = params.get(group, {})
        moving = [name for name in given if not isinstance(tangents[group][name], SymbolicZero)]
        if not moving:
            continue
        for name in moving:
            if batch.model.parameter(name).type != "real":
                raise TypeError(f"{group}: {name!r} is an {batch.model.parameter(name).type} "
                                f"parameter: only real parameters have derivatives (give it "
                                f"as a constant)")
        voltages = jnp.where(node_map >= 0, x[np.maximum(node_map, 0)], 0.0)
        at = {name: jax.lax.stop_gradient(values) for name, values in given.items()}
        sens = jax.lax.stop_gradient(batch.parameter_sensitivities(
            voltages, tuple(moving), analysis="dc", at=at).currents)
        dp = jnp.stack([tangents[group][name] for name in moving], axis=1)  # (devices, names)
        per_node = jnp.einsum("dkn,dk->dn", sens, dp)
        target = np.where(node_map < 0, size, node_map)
        out = out.at[target].add(per_node, mode="drop")
    return out


def _zeros_for(primal, tangent):
    return jnp.zeros_like(primal) if isinstance(tangent, SymbolicZero) else tangent


@functools.partial(jax.custom_jvp, nondiff_argnums=(0,))
def implicit_solution(pc, x, volts, amps, ohms, params):
    """x (a converged solution, taken as given) made differentiable in the sources,
    resistors and device parameters given values (params: {group: {name: values}}) by the
    implicit function theorem."""
    return x


def _implicit_jvp(pc, primals, tangents):
    x, volts, amps, ohms, params = primals
    _, dvolts, damps, dohms, dparams = tangents
    x = jax.lax.stop_gradient(x)
    theta = (volts, amps, ohms)
    d_theta = tuple(_zeros_for(p, t) for p, t in zip(theta, (dvolts, damps, dohms)))
    _, d_f = jax.jvp(lambda *t: _theta_residual(pc, x, *t), theta, d_theta)
    d_f = d_f + _device_term(pc, x, params, dparams)
    constant = jax.lax.stop_gradient((ohms, params))
    values = jax.lax.stop_gradient(pc.evaluate(x, resistances=constant[0], params=constant[1]).g)

    def matvec(t):
        return jnp.zeros(pc.num_unknowns).at[pc.rows].add(values * t[pc.cols])

    dx = jax.lax.custom_linear_solve(
        matvec, -d_f,
        solve=lambda _, b: pc.solver("dc").solve(values, b),
        transpose_solve=lambda _, b: pc.solver("dc").solve(values, b, transpose=True))
    return x, dx


implicit_solution.defjvp(_implicit_jvp, symbolic_zeros=True)
