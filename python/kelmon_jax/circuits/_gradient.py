"""Derivatives of a circuit's DC solution by the implicit function theorem: at the
solution F(x, p) = 0, so J dx = -(dF/dp) dp with J the circuit's Jacobian there. One
sparse factorization serves forward mode (J solves) and reverse mode (J^T solves through
jax.lax.custom_linear_solve), so d V(out) / d p for every device parameter p costs one
adjoint solve plus the devices' parameter sensitivities, never one solve per parameter.

What may be differentiated: the sources' dc values, the linear resistors' ohms and the
real device parameters given values per group, at those values (the engine's
sensitivities step each device's set-up from its rows with the values given).

The rule's own derivative is the implicit rule's again: the solution inside the rule
goes through the rule, the Jacobian is differentiable in the operating point, the
resistors and the parameters (see _small_signal), and the parameter term in the
operating point; so a gain (a derivative in a source) differentiates in the widths.
Twice in the parameters needs d2I/dp2, which is refused."""
from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_derivatives import SymbolicZero

from . import _small_signal


def linear_part(pc, x, linear_g):
    """The linear entries' part of the residual (or, with their C values, of the charges):
    value x column voltage into each row."""
    rows, cols = pc._linear.rows, pc._linear.cols
    size = pc.num_unknowns
    voltages = jnp.concatenate([x, jnp.zeros(1)])[np.where(cols < 0, size, cols)]
    return jnp.zeros(size).at[np.where(rows < 0, size, rows)].add(linear_g * voltages,
                                                                  mode="drop")


def _theta_residual(pc, x, volts, amps, ohms):
    """The parts of F at x that depend on sources and resistors."""
    linear_g, _ = pc.linear_values(ohms)
    return linear_part(pc, x, linear_g) + pc.source_vector(volts, amps)


def _device_term(pc, x, params, tangents):
    """sum over devices of dF/dp dp for the parameters given values (params: {group:
    {name: values}}, tangents alike), at the solution x and those values."""
    size = pc.num_unknowns
    out = jnp.zeros(size)
    for (group, batch), node_map in zip(pc.batches.items(), pc.numbering.node_maps):
        given = params.get(group, {})
        names = real_names(pc, group, given)
        if not names:
            continue
        voltages = jnp.where(node_map >= 0, x[np.maximum(node_map, 0)], 0.0)
        at = {name: jax.lax.stop_gradient(values) for name, values in given.items()}
        sens = jax.lax.stop_gradient(batch.parameter_sensitivities(
            voltages, names, analysis="dc", at=at).currents)
        dp = jnp.stack([tangents[group][name] for name in names], axis=1)  # (devices, names)
        per_node = jnp.einsum("dkn,dk->dn", sens, dp)
        target = np.where(node_map < 0, size, node_map)
        out = out.at[target].add(per_node, mode="drop")
    return out


def real_names(pc, group: str, names) -> tuple[str, ...]:
    """The real parameters among names (the others, given as values, take no derivative)."""
    model = pc.batches[group].model
    return tuple(name for name in names if model.parameter(name).type == "real")


def refuse_integer_tangents(pc, params, tangents) -> None:
    """A derivative in a parameter that is not real (TYPE, a switch) is refused."""
    for group, given in params.items():
        model = pc.batches[group].model
        for name in given:
            kind = model.parameter(name).type
            if kind != "real" and not isinstance(tangents[group][name], SymbolicZero):
                raise TypeError(f"{group}: {name!r} is an {kind} parameter: only real "
                                f"parameters have derivatives (give it as a constant)")


def _zeros_for(primal, tangent):
    return jnp.zeros_like(primal) if isinstance(tangent, SymbolicZero) else tangent


_SECOND_IN_PARAMETERS = (
    "kelmon differentiates the DC solution once with respect to device parameters and then "
    "again with respect to the sources, the resistors or the operating point, but not twice "
    "with respect to device parameters (that needs d2I/dp2, which the engine's "
    "sensitivities do not give): take a central difference of the first derivative over "
    "circuits prepared with the parameter stepped")


def _parameter_term(pc, wrt, x, params, dparams):
    """_device_term at x, and its derivative in x (dG/dp dp dx, which an outer derivative
    of the implicit rule needs) through _parameter_slopes: zero in value, so that the
    first derivative pays nothing for it."""
    term = _device_term(pc, jax.lax.stop_gradient(x), params, dparams)
    size = pc.num_unknowns
    slopes = _parameter_slopes(pc, wrt, x, params)
    for k, (group, node_map) in enumerate(zip(pc.batches, pc.numbering.node_maps)):
        for name in slopes.get(group, {}):
            per_node = slopes[group][name] * dparams[group][name][:, None]
            term = term.at[np.where(node_map < 0, size, node_map)].add(per_node, mode="drop")
    return term


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1))
def _parameter_slopes(pc, wrt, x, params):
    """{group: {name: zeros (devices, nodes)}} whose tangent in x is d(dI/dp)/dx dx =
    dG/dp dv per device, from the devices set up with p stepped; refused in params (d2I/dp2
    is not available)."""
    del x, params
    return {group: {name: jnp.zeros((pc.batches[group].num_devices,
                                     pc.batches[group].model.num_nodes))
                    for name in real_names(pc, group, names)}
            for group, names in wrt}


def _parameter_slopes_jvp(pc, wrt, primals, tangents):
    x, params = primals
    dx, d_params = tangents
    if not _small_signal._is_zero(d_params):
        raise TypeError(_SECOND_IN_PARAMETERS)
    out = _parameter_slopes(pc, wrt, x, params)
    if _small_signal._is_zero(dx):
        return out, jax.tree.map(jnp.zeros_like, out)
    index = {group: k for k, group in enumerate(pc.batches)}
    tangent = {}
    for group, names in wrt:
        k = index[group]
        voltages = _small_signal.device_voltages(pc, k, x)
        moved = _small_signal.device_voltages(pc, k, dx)
        tangent[group] = {}
        own = _small_signal.devices(pc, group, 0, params[group])
        for name in real_names(pc, group, names):
            slope = _small_signal.at_values(
                lambda devices, v: _small_signal.parameter_differences(
                    pc, group, 0, name, lambda b, u: b.evaluate(u).conductances, v, devices),
                own, voltages)
            tangent[group][name] = jnp.einsum("drc,dc->dr", slope, moved)
    return out, tangent


_parameter_slopes.defjvp(_parameter_slopes_jvp, symbolic_zeros=True)


@functools.partial(jax.custom_jvp, nondiff_argnums=(0, 1))
def implicit_solution(pc, wrt, x, volts, amps, ohms, params):
    """x (a converged solution, taken as given) made differentiable in the sources,
    resistors and device parameters given values (params: {group: {name: values}}) by the
    implicit function theorem."""
    return x


def _implicit_jvp(pc, wrt, primals, tangents):
    x, volts, amps, ohms, params = primals
    _, dvolts, damps, dohms, dparams = tangents
    # The solution through this rule once more: a derivative of this derivative then sees
    # x move with the inputs, and the Jacobian below (differentiable in x, the resistors
    # and the parameters) moves with it.
    x = implicit_solution(pc, wrt, jax.lax.stop_gradient(x), volts, amps, ohms, params)
    theta = (volts, amps, ohms)
    d_theta = tuple(_zeros_for(p, t) for p, t in zip(theta, (dvolts, damps, dohms)))
    _, d_f = jax.jvp(lambda *t: _theta_residual(pc, x, *t), theta, d_theta)
    if not _small_signal._is_zero(dparams):
        refuse_integer_tangents(pc, params, dparams)
        d_f = d_f + _parameter_term(pc, wrt, x, params,
                                    jax.tree.map(_zeros_for, params, dparams))
    linear_g, linear_c = pc.linear_values(ohms)
    g, _ = _small_signal.matrices(pc, 0, wrt, x, params, linear_g, linear_c)
    return x, pc.solver("dc").solve(g, -d_f)


implicit_solution.defjvp(_implicit_jvp, symbolic_zeros=True)
