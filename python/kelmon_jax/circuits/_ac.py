"""Small-signal analyses of a prepared circuit at an operating point: AC (G + jwC on the
circuit's one pattern, every frequency factored by KLU with the symbolic analysis the DC
solve uses) and noise (one transposed solve per frequency carries every source to the
output: z = (G + jwC)^-T e_out, and a source of density S between unknowns a and b adds
|z_a - z_b|^2 S to the output's density; sources are uncorrelated, so powers add)."""
from __future__ import annotations

import dataclasses

import jax
import jax.numpy as jnp
import numpy as np

_BOLTZMANN = 1.380649e-23  # J/K, for the linear resistors' thermal noise
_AC = 1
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


def _matrices(pc, x, frequencies, parameters):
    """G + jwC values (frequencies, nnz) with the devices evaluated for AC at x, at the
    parameter values (columns, values, by group) of PreparedCircuit._parameters."""
    columns, values, _ = parameters
    ev = pc._evaluate(x, None, False, False, _AC, (0.0, 0.0), None, None, columns, values)
    omega = 2 * jnp.pi * jnp.asarray(frequencies, jnp.float64)
    return ev.g[None, :] + 1j * omega[:, None] * ev.c[None, :]


def _solve_all(pc, solver: str, x, frequencies, rhs, transpose: bool, parameters):
    """(frequencies, unknowns): the system at every frequency solved for rhs (unknowns,),
    a few frequencies per call; NaN where a matrix is singular."""
    frequencies = jnp.atleast_1d(jnp.asarray(frequencies, jnp.float64))
    count = frequencies.shape[0]
    padded = -(-count // _CHUNK) * _CHUNK
    chunks = jnp.pad(frequencies, (0, padded - count), mode="edge").reshape(-1, _CHUNK)
    rhs = jnp.broadcast_to(jnp.asarray(rhs, jnp.complex128), (_CHUNK, pc.num_unknowns))

    def one(chunk):
        values = _matrices(pc, x, chunk, parameters)
        if solver == "dense":
            dense = jax.vmap(pc.dense)(values)
            dense = jnp.swapaxes(dense, -1, -2) if transpose else dense
            return jnp.linalg.solve(dense, rhs[..., None])[..., 0]
        return pc.solver(_AC).solve(values, rhs, transpose=transpose)

    return jax.lax.map(one, chunks).reshape(padded, -1)[:count]


def ac(pc, x, frequencies, excitation, solver: str, parameters) -> AcSolution:
    rhs = pc.ac_excitation() if excitation is None else excitation
    frequencies = jnp.atleast_1d(jnp.asarray(frequencies, jnp.float64))
    return AcSolution(frequencies,
                      _solve_all(pc, solver, x, frequencies, rhs, False, parameters), pc)


def _with_ground(z):
    """z (frequencies, unknowns) with a zero column for ground (index -1)."""
    return jnp.concatenate([z, jnp.zeros((z.shape[0], 1), z.dtype)], axis=1)


def _densities(batch, voltages, frequencies, given):
    """(devices, frequencies, sources) densities of a group's sources: its prepared
    devices', or where parameters are given values ({name: values}), devices set up from
    its rows with those values."""
    if not given:
        return batch.noise(voltages, frequencies, analysis=_AC).densities
    model = batch.model.for_analysis(_AC)
    rows = jnp.asarray(batch._rows)
    for name, values in given.items():
        rows = rows.at[:, model.parameter(name).index].set(values)
    return model.noise(voltages, frequencies, rows).densities


def _device_noise(pc, x, frequencies, z, by_group):
    """Per device group (frequencies, devices): the output density from its sources."""
    contributions = {}
    for (name, batch), node_map in zip(pc.batches.items(), pc.numbering.node_maps):
        model = batch.model
        if not model.noise_sources:
            contributions[name] = jnp.zeros((frequencies.shape[0], batch.num_devices))
            continue
        voltages = jnp.where(node_map >= 0, x[np.maximum(node_map, 0)], 0.0)
        densities = _densities(batch, voltages, frequencies, by_group.get(name))  # (D, F, S)
        nodes = batch.for_analysis(_AC).noise_nodes  # (D, S, 2), model nodes, -1 ground
        rows = np.arange(batch.num_devices)[:, None]
        unknowns = np.where(nodes >= 0, node_map[rows[..., None], np.maximum(nodes, 0)], -1)
        transfer = z[:, unknowns[..., 0]] - z[:, unknowns[..., 1]]  # (F, D, S)
        power = jnp.abs(transfer) ** 2 * jnp.moveaxis(densities, 1, 0)
        contributions[name] = power.sum(axis=-1)
    return contributions


def _resistor_noise(pc, z, temperature: float):
    plus, minus = pc.numbering.ends["resistors"]
    ohms = jnp.asarray(pc.elements["resistors"].values)
    transfer = z[:, plus] - z[:, minus]
    return jnp.abs(transfer) ** 2 * (4 * _BOLTZMANN * temperature / ohms)


def noise(pc, x, frequencies, output: str, temperature: float, solver: str,
          parameters) -> NoiseSolution:
    frequencies = jnp.atleast_1d(jnp.asarray(frequencies, jnp.float64))
    selector = np.zeros(pc.num_unknowns)
    selector[pc.unknown(output)] = 1.0
    z = _with_ground(_solve_all(pc, solver, x, frequencies, selector, True, parameters))
    devices = _device_noise(pc, x, frequencies, z, parameters[2])
    resistors = _resistor_noise(pc, z, temperature)
    total = sum(part.sum(axis=1) for part in devices.values()) + resistors.sum(axis=1)
    gain = z[:, :-1] @ jnp.asarray(pc.ac_excitation())
    return NoiseSolution(frequencies, total, devices, resistors, gain)
