"""Reverse-mode derivatives of a transient by the discrete adjoint of the steps it took:
the accepted step sequence held fixed (times, methods), every accepted point's system

    F_n = f(x_n, theta) + s_n(theta) + qdot_n = 0,
    qdot_n = a0 q(x_n) + a1 q(x_{n-1}) + a2 q(x_{n-2}) + b qdot_{n-1}

(backward Euler a0 = -a1 = 1/h, b = 0; trapezoidal a0 = -a1 = 2/h, b = -1; Gear 2 with
its variable-step coefficients, b = 0) is differentiated backwards from the last point:

    (G_n + a0 C_n)^T lambda_n = -dL/dx_n - C_n^T (a0 b' nu' + a1' nu' + a2'' nu'')
    nu_n = lambda_n + b' nu',     rho_n = a0 nu_n + a1' nu' + a2'' nu''

(primes: the coefficients of the steps after n, nu their adjoints of qdot), one transposed
KLU solve per accepted point with the devices evaluated again at that point (G, C, and
each device's currents and charges, from which the parameters' forward differences go); the
derivative in theta gathers lambda_n^T df/dtheta + rho_n^T dq/dtheta over the points, and
the start's unknowns get dL/dx_0 + C_0^T rho_0 (which an operating point carries on to the
sources and parameters by its own implicit rule). Why not a differentiation through the
solver's loop: it would store every Newton iteration and differentiate the step-size
control; the discrete adjoint needs the accepted points alone (the trajectory, stored by
the forward run: max_points x unknowns values) and one solve per point, less than the
forward run's Newton iterations."""
from __future__ import annotations

from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from . import _gradient, _small_signal

TRANSIENT = 2
_BE, _TRAP, _GEAR = 0, 1, 2


class Inputs(NamedTuple):
    """What a transient is differentiated in: the start's unknowns, the sources' values,
    the linear resistors' ohms and capacitors' farads, and device parameters
    {group: {name: values per device}} (at the values the devices were set up with)."""

    x0: jax.Array
    volts: jax.Array
    amps: jax.Array
    ohms: jax.Array
    farads: jax.Array
    params: dict


class Trajectory(NamedTuple):
    """What the forward run keeps for the adjoint: the accepted points' times, unknowns
    and methods, and how many there are."""

    times: jax.Array
    x: jax.Array
    methods: jax.Array
    count: jax.Array


def coefficients(times, methods, count):
    """Per accepted point n (n >= 1) its step's (a0, a1, a2, b); zeros at n = 0 and past
    the last point."""
    h = jnp.concatenate([jnp.ones(1), jnp.diff(times)])
    h_prev = jnp.concatenate([jnp.ones(1), h[:-1]])
    ratio = h / h_prev
    gear = ((1 + 2 * ratio) / (h * (1 + ratio)), -(1 + ratio) / h, ratio ** 2 / ((1 + ratio) * h),
            jnp.zeros_like(h))
    euler = (1 / h, -1 / h, jnp.zeros_like(h), jnp.zeros_like(h))
    trap = (2 / h, -2 / h, jnp.zeros_like(h), -jnp.ones_like(h))
    n = jnp.arange(times.shape[0])
    valid = (n >= 1) & (n < count)
    out = []
    for k in range(4):
        value = jnp.where(methods == _TRAP, trap[k], jnp.where(methods == _GEAR, gear[k], euler[k]))
        out.append(jnp.where(valid, value, 0.0))
    return jnp.stack(out, axis=1)  # (points, 4)


def _transposed_times(pc, values, w):
    """M^T w for pattern values of M."""
    return jnp.zeros(pc.num_unknowns).at[pc.cols].add(values * w[pc.rows])


def _theta_terms(pc, x, inputs: Inputs, devices, lam, rho):
    """lambda^T dF/dtheta + rho^T dq/dtheta at unknowns x for the sources (a value moves
    its source's whole waveform), the linear elements and the device parameters (devices:
    what _at_point gives for each group there)."""

    def linear(volts, amps, ohms, farads):
        g, c = pc.linear_values(ohms, farads)
        residual = _gradient.linear_part(pc, x, g) + pc.source_vector(volts, amps)
        return jnp.dot(lam, residual) + jnp.dot(rho, _gradient.linear_part(pc, x, c))

    grads = jax.grad(linear, argnums=(0, 1, 2, 3))(inputs.volts, inputs.amps, inputs.ohms,
                                                  inputs.farads)
    return grads, _device_terms(pc, inputs.params, devices, lam, rho)


class _Group(NamedTuple):
    """A device group at one point: its devices (at the parameter values given), their
    voltages, their outputs there, and the time."""

    devices: _small_signal.Devices
    voltages: jax.Array
    outputs: _small_signal.Sparse
    time: tuple


def _at_point(pc, x, time, params, linear_g, linear_c):
    """(G, C on the pattern, {group: _Group}) at unknowns x and time: every device
    evaluated once per group, so that the same outputs serve the transposed solve and, as
    the base of forward differences, the parameters' terms."""
    slots = np.where(pc.linear_slots >= 0, pc.linear_slots, pc.num_nonzeros)
    g, c = _small_signal.scatter(pc, slots, linear_g), _small_signal.scatter(pc, slots, linear_c)
    groups = {}
    for k, name in enumerate(pc.batches):
        own = _small_signal.devices(pc, name, TRANSIENT, params.get(name))
        voltages = _small_signal.device_voltages(pc, k, x)
        out = _small_signal.at_values(lambda devices, v: devices.sparse_at(v, time), own,
                                      voltages)
        geo = _small_signal.geometry(pc, k, TRANSIENT)
        g += _small_signal.scatter(pc, geo.g_slots.ravel(), out.conductance_values.ravel())
        c += _small_signal.scatter(pc, geo.c_slots.ravel(), out.capacitance_values.ravel())
        groups[name] = _Group(own, voltages, out, time)
    return g, c, groups


def _device_terms(pc, params, groups, lam, rho):
    """{group: {name: per device lambda^T dI/dp + rho^T dQ/dp}} at a point (groups: its
    _Group per group; zeros for the parameters that are not real: they take no
    derivative). Forward differences from the point's own outputs: at the values the
    devices were set up with, of devices set up once beside them and kept with the
    circuit (one more evaluation of the group per parameter and point); at other values,
    of devices set up from rows in every evaluation."""
    out = {}
    for k, (name, batch) in enumerate(pc.batches.items()):
        given = params.get(name, {})
        if not given:
            continue
        out[name] = {p: jnp.zeros_like(v) for p, v in given.items()}
        names = tuple(p for p in given if batch.model.parameter(p).type == "real")
        if not names:
            continue
        node_map = pc.numbering.node_maps[k]
        at = np.maximum(node_map, 0)
        lam_nodes = jnp.where(node_map >= 0, lam[at], 0.0)  # (devices, nodes)
        rho_nodes = jnp.where(node_map >= 0, rho[at], 0.0)
        group = groups[name]
        base = (group.outputs.currents, group.outputs.charges)

        def residual(devices, volts, time=group.time):
            return devices.residual(volts, time)

        for p in names:
            currents, charges = _small_signal.at_values(
                lambda devices, volts, p=p, base=base: _small_signal.parameter_differences(
                    pc, name, TRANSIENT, p, residual, volts, devices, base=base),
                group.devices, group.voltages)
            out[name][p] = (jnp.einsum("dn,dn->d", currents, lam_nodes)
                            + jnp.einsum("dn,dn->d", charges, rho_nodes))
    return out


def _add(total, more):
    return jax.tree.map(jnp.add, total, more)


def backward(pc, trajectory: Trajectory, inputs: Inputs, outputs: np.ndarray, d_values, d_end):
    """The inputs' cotangents (an Inputs) from the cotangents of the recorded unknowns
    (outputs: their indices) at the accepted points (d_values: (points, outputs)) and of
    the unknowns at the last (d_end). Each point's cotangent is scattered from its row
    when the loop reaches it: a (points, unknowns) array would double the trajectory's
    memory."""
    times, xs, methods, count = trajectory
    coeff = coefficients(times, methods, count)
    last = count - 1

    def d_point(n):
        own = jnp.zeros(pc.num_unknowns).at[outputs].add(d_values[n])
        return jnp.where(n == last, own + d_end, own)

    size = pc.num_unknowns
    zero_theta = (jnp.zeros_like(inputs.volts), jnp.zeros_like(inputs.amps),
                  jnp.zeros_like(inputs.ohms), jnp.zeros_like(inputs.farads))
    zero_params = jax.tree.map(jnp.zeros_like, inputs.params)
    solver = pc.solver(TRANSIENT)
    linear_g, linear_c = pc.linear_values(inputs.ohms, inputs.farads)

    def at(n, k):
        return jnp.where(n < coeff.shape[0], coeff[jnp.minimum(n, coeff.shape[0] - 1), k], 0.0)

    def step(i, carry):
        nu1, nu2, theta, devices = carry
        n = last - i
        a0, b_next = coeff[n, 0], at(n + 1, 3)
        a1_next, a2_next2 = at(n + 1, 1), at(n + 2, 2)
        h = times[n] - times[n - 1]
        g, c, groups = _at_point(pc, xs[n], (times[n], h), inputs.params, linear_g, linear_c)
        coupling = a0 * b_next * nu1 + a1_next * nu1 + a2_next2 * nu2
        rhs = -d_point(n) - _transposed_times(pc, c, coupling)
        lam = solver.solve(g + a0 * c, rhs, transpose=True)
        nu = lam + b_next * nu1
        rho = a0 * nu + a1_next * nu1 + a2_next2 * nu2
        more_theta, more_devices = _theta_terms(pc, xs[n], inputs, groups, lam, rho)
        return nu, nu1, _add(theta, more_theta), _add(devices, more_devices)

    start = (jnp.zeros(size), jnp.zeros(size), zero_theta, zero_params)
    nu1, nu2, theta, devices = jax.lax.fori_loop(0, last, step, start)
    # The start: its charges enter the first two steps' formulas.
    rho0 = at(1, 1) * nu1 + at(2, 2) * nu2
    _, c0, groups0 = _at_point(pc, xs[0], (0.0, 0.0), inputs.params, linear_g, linear_c)
    d_x0 = d_point(0) + _transposed_times(pc, c0, rho0)
    more_theta, more_devices = _theta_terms(pc, xs[0], inputs, groups0, jnp.zeros(size), rho0)
    theta, devices = _add(theta, more_theta), _add(devices, more_devices)
    return Inputs(d_x0, *theta, devices)
