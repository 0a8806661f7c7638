"""Small-signal analyses of a prepared circuit at an operating point: AC (G + jwC on the
circuit's one pattern, every frequency factored by KLU with the symbolic analysis the DC
solve uses) and noise (one transposed solve per frequency carries every source to the
output: z = (G + jwC)^-T e_out, and a source of density S between unknowns a and b adds
|z_a - z_b|^2 S to the output's density; sources are uncorrelated, so powers add).

Both differentiate through the solves (the adjoint of a solve is a solve with the
transposed matrix) and the devices' G, C and noise densities as functions of the
operating point and the parameters (_small_signal)."""
from __future__ import annotations

import dataclasses

import jax
import jax.numpy as jnp
import numpy as np

from . import _small_signal

_BOLTZMANN = 1.380649e-23  # J/K, for the linear resistors' thermal noise
AC = _AC = 1  # the analysis code of the devices set up for AC
_CHUNK = 16  # frequencies factored together: enough to amortise a call, little memory


@jax.tree_util.register_dataclass
@dataclasses.dataclass(frozen=True)
class AcSolution:
    """x: (frequencies, unknowns) complex small-signal unknowns for the sources' ac
    magnitudes."""

    frequencies: jax.Array
    x: jax.Array
    circuit: object = dataclasses.field(metadata=dict(static=True), default=None)

    def voltage(self, node: str) -> jax.Array:
        return self.x[:, self.circuit.unknown(node)]

    def current(self, source: str) -> jax.Array:
        return self.x[:, self.circuit.unknown(f"{source}:branch")]


@jax.tree_util.register_dataclass
@dataclasses.dataclass(frozen=True)
class NoiseSolution:
    """The noise density at the output (V^2/Hz, or A^2/Hz for a branch current) per
    frequency, and what each part contributes: per device group (frequencies, devices),
    per linear resistor (frequencies, resistors). gain: the output's small-signal response
    to the sources' ac magnitudes (the input-referred density is output / |gain|^2)."""

    frequencies: jax.Array
    output: jax.Array
    devices: dict
    resistors: jax.Array
    gain: jax.Array


def _solve_all(pc, solver: str, g, c, frequencies, rhs, transpose: bool):
    """(frequencies, unknowns): G + jwC at every frequency solved for rhs (unknowns,), a
    few frequencies per call; NaN where a matrix is singular. Differentiable in g, c, the
    frequencies and rhs (the adjoint of each solve is a transposed solve)."""
    count = frequencies.shape[0]
    # As few padded frequencies as the chunks allow: each costs a factorization.
    size = -(-count // -(-count // _CHUNK))
    padded = -(-count // size) * size
    chunks = jnp.pad(frequencies, (0, padded - count), mode="edge").reshape(-1, size)
    rhs = jnp.broadcast_to(jnp.asarray(rhs, jnp.complex128), (size, pc.num_unknowns))

    def one(chunk):
        omega = 2 * jnp.pi * chunk
        values = g[None, :] + 1j * omega[:, None] * c[None, :]
        if solver == "dense":
            dense = jax.vmap(pc.dense)(values)
            dense = jnp.swapaxes(dense, -1, -2) if transpose else dense
            return jnp.linalg.solve(dense, rhs[..., None])[..., 0]
        return pc.solver(_AC).solve(values, rhs, transpose=transpose)

    return jax.lax.map(one, chunks).reshape(padded, -1)[:count]


def frequencies(values):
    """Frequencies as a float64 array of one axis."""
    values = jnp.asarray(values, jnp.float64)
    if values.ndim > 1:
        raise ValueError(f"frequencies must be a scalar or one axis, got shape {values.shape}")
    return jnp.atleast_1d(values)


def ac(pc, x, frequencies, rhs, solver: str, linear, params, wrt) -> AcSolution:
    """The response to rhs at every frequency; linear: the linear entries' (G, C) values,
    params and wrt the device parameters to differentiate (see _small_signal)."""
    frequencies = jnp.atleast_1d(jnp.asarray(frequencies, jnp.float64))
    g, c = _small_signal.matrices(pc, _AC, wrt, x, params, *linear)
    return AcSolution(frequencies, _solve_all(pc, solver, g, c, frequencies, rhs, False), pc)


def _with_ground(z):
    """z (frequencies, unknowns) with a zero column for ground (index -1)."""
    return jnp.concatenate([z, jnp.zeros((z.shape[0], 1), z.dtype)], axis=1)


def _device_noise(pc, densities, frequencies, z):
    """Per device group (frequencies, devices): the output density from its sources."""
    contributions = {}
    for (name, batch), node_map in zip(pc.batches.items(), pc.numbering.node_maps):
        if name not in densities:
            contributions[name] = jnp.zeros((frequencies.shape[0], batch.num_devices))
            continue
        nodes = batch.for_analysis(_AC).noise_nodes  # (D, S, 2), model nodes, -1 ground
        rows = np.arange(batch.num_devices)[:, None]
        unknowns = np.where(nodes >= 0, node_map[rows[..., None], np.maximum(nodes, 0)], -1)
        transfer = z[:, unknowns[..., 0]] - z[:, unknowns[..., 1]]  # (F, D, S)
        power = jnp.abs(transfer) ** 2 * jnp.moveaxis(densities[name], 1, 0)
        contributions[name] = power.sum(axis=-1)
    return contributions


def _resistor_noise(pc, z, ohms, temperature: float):
    plus, minus = pc.numbering.ends["resistors"]
    transfer = z[:, plus] - z[:, minus]
    return jnp.abs(transfer) ** 2 * (4 * _BOLTZMANN * temperature / ohms)


def noise(pc, x, frequencies, output: int, temperature: float, solver: str, linear, ohms,
          excitation, params, wrt) -> NoiseSolution:
    """The output noise (see NoiseSolution); output: the unknown's index; ohms: the linear
    resistors' values (their thermal noise); excitation: the sources' ac right-hand side
    (the gain); the rest as in ac."""
    frequencies = jnp.atleast_1d(jnp.asarray(frequencies, jnp.float64))
    selector = np.zeros(pc.num_unknowns)
    selector[output] = 1.0
    g, c = _small_signal.matrices(pc, _AC, wrt, x, params, *linear)
    z = _with_ground(_solve_all(pc, solver, g, c, frequencies, selector, True))
    densities = _small_signal.densities(pc, _AC, wrt, x, params, frequencies)
    devices = _device_noise(pc, densities, frequencies, z)
    resistors = _resistor_noise(pc, z, ohms, temperature)
    total = sum(part.sum(axis=1) for part in devices.values()) + resistors.sum(axis=1)
    gain = z[:, :-1] @ jnp.asarray(excitation, jnp.complex128)
    return NoiseSolution(frequencies, total, devices, resistors, gain)
